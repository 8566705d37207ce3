/*
 * Runs a real HTTPS server in a python child process for as long as a C++ object lives.
 * Construction makes a folder, creates the certificates in it, writes the script there and starts
 * python, which reports its port through a pipe. After that the two sides share files: documents
 * written into the folder are served, and the script appends each GET and POST to a log that the
 * object reads back. Clients have to trust the generated CA certificate to connect with
 * verification.
 */
#pragma once

// A TLS server on 127.0.0.1 for the tests of the HTTPS client and the update
// check: a private CA and a server certificate made by openssl at start-up,
// python's ssl module serving a document folder plus a few fixed routes.
// Header-only so that the util and cli test programs can both use it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

// POSIX leaves this declaration to the program; the child gets the parent's environment through
// it.
extern char** environ;

namespace tvn::test {

// The arguments are the document folder, the log, the certificate and its key. Port 0 lets the
// system choose a free port, and the flush is needed because output to a pipe is buffered. /hop0
// leads through /hop1 to /hop4 and then to /current.json, five redirects in all. A POST is
// answered with its content type, a bar and its body.
inline constexpr const char* kHttpsServerScript = R"PY(
import http.server, os, ssl, sys

folder, log_path = sys.argv[1], sys.argv[2]

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        with open(log_path, "a") as log:
            log.write(self.command + " " + self.path + "\n")

    def do_GET(self):
        self.record()
        path = self.path
        port = self.server.server_address[1]
        if path == "/to-http":
            self.reply(302, headers=[("Location", "http://127.0.0.1:%d/current.json" % port)])
        elif path.startswith("/hop"):
            n = int(path[4:])
            self.reply(302, headers=[("Location", "/hop%d" % (n + 1) if n < 4 else "/current.json")])
        elif path == "/missing":
            self.reply(404, b"not here")
        else:
            name = os.path.join(folder, path.lstrip("/"))
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    self.reply(200, f.read())
            else:
                self.reply(404)

    def do_POST(self):
        self.record()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        kind = self.headers.get("Content-Type", "")
        self.reply(200, (kind + "|").encode() + body)

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class HttpsTestServer {
public:
    // The order matters: the script loads the certificate and key as it starts, so they must exist
    // before start().
    HttpsTestServer() {
        std::filesystem::create_directory(dir_ / "docs");
        makeCertificates();
        writeFile(dir_ / "server.py", kHttpsServerScript);
        start();
    }
    ~HttpsTestServer() {
        // A pid of -1 must not reach kill, where it would signal every process the caller may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Reaps the child, trying again when a signal interrupts the wait, so it has ended
            // before the folder member is destroyed.
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // A copy would kill and wait for the same child a second time.
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // The trust anchor a client needs: the private CA's certificate.
    std::filesystem::path caFile() const { return dir_ / "ca.crt"; }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    // Serves `body` at "/" + name.
    void serve(const std::string& name, const std::string& body) { writeFile(dir_ / "docs" / name, body); }
    // "METHOD /path" for every request received so far.
    std::vector<std::string> requests() const {
        // The script logs a request before replying to it, so one whose answer has arrived is in
        // this list.
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void run(const std::vector<std::string>& argv) {
        const CommandResult r = runCommand(argv);
        if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    }

    // Makes a self-signed CA, then a server key with a signing request, then the server
    // certificate signed by that CA.
    void makeCertificates() {
        const std::string d = dir_.path().string();
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             d + "/ca.key",
             "-out",
             d + "/ca.crt",
             "-days",
             "2",
             "-subj",
             "/CN=Tolvane Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        // -nodes leaves the key unencrypted, so python can load it without a passphrase.
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
        // Clients match an IP address against subjectAltName, not the common name, so the address
        // has to be given here.
        writeFile(dir_ / "server.ext",
                  "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile",
             d + "/server.ext"});
    }

    void start() {
        int out[2];
        // O_CLOEXEC closes both pipe ends in the child at exec, while the copy made on descriptor
        // 1 stays open as its standard output.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string d = dir_.path().string();
        std::vector<std::string> args{"python3",           d + "/server.py",  d + "/docs",
                                      d + "/requests.log", d + "/server.crt", d + "/server.key"};
        // These pointers refer into args, which must stay alive and unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // posix_spawnp returns its error instead of setting errno, and the pid is not to be relied
        // on after a failure.
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start python3");
        }
        // Blocks until python has bound its socket and printed the port. If python exits first,
        // the pipe ends, the line stays empty and atoi gives 0, which is refused below.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the test HTTPS server did not start");
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tvn::test
