#pragma once

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tvn::test {

// Runs a program that must succeed; its output on success.
inline std::string runOrThrow(const std::vector<std::string>& argv) {
    const CommandResult result = runCommand(argv);
    if (result.status != 0) {
        std::string line;
        for (const auto& word : argv) line += word + " ";
        throw std::runtime_error(line + "failed with " + std::to_string(result.status) + ": " + result.err);
    }
    return result.out;
}

// The fingerprint `openssl x509 -fingerprint` prints, in lowercase digits only.
inline std::string opensslFingerprint(const std::filesystem::path& certificate, const std::string& digest) {
    const std::string out =
        runOrThrow({"openssl", "x509", "-in", certificate.string(), "-noout", "-fingerprint", "-" + digest});
    std::string digits;
    for (std::size_t i = out.find('=') + 1; i < out.size(); ++i) {
        const char c = out[i];
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(static_cast<char>(std::tolower(c)));
    }
    return digits;
}

// A test CA and a signing certificate issued by it, made by openssl req and
// openssl x509 (EC P-256: fast to generate). Keys are written mode 0600.
struct SigningFixture {
    TempDir dir;
    std::filesystem::path caCertificate = dir / "ca.pem";
    std::filesystem::path caKey = dir / "ca.key";
    std::filesystem::path signerCertificate = dir / "signer.crt";
    std::filesystem::path signerKey = dir / "signer.key";
    // A home directory whose identities folder holds what installIdentity puts there.
    std::filesystem::path home = dir / "home";
    std::filesystem::path identities = home / ".config" / "tolvane" / "identities";
    std::string caSha256;
    std::string signerSha1;
    std::string signerSha256;

    SigningFixture() {
        const std::string ec = "ec_paramgen_curve:prime256v1";
        runOrThrow({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                    caKey.string(), "-out", caCertificate.string(), "-subj", "/CN=Tolvane Test CA", "-days",
                    "30"});
        const std::string request = (dir / "signer.csr").string();
        runOrThrow({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                    signerKey.string(), "-out", request, "-subj", "/CN=Tolvane Test Signer"});
        runOrThrow({"openssl", "x509", "-req", "-in", request, "-CA", caCertificate.string(), "-CAkey",
                    caKey.string(), "-CAcreateserial", "-out", signerCertificate.string(), "-days", "30"});
        caSha256 = opensslFingerprint(caCertificate, "sha256");
        signerSha1 = opensslFingerprint(signerCertificate, "sha1");
        signerSha256 = opensslFingerprint(signerCertificate, "sha256");
        std::filesystem::create_directories(identities);
    }

    // Another signing certificate from the same CA: NAME.crt and NAME.key in the fixture folder.
    std::filesystem::path issueCertificate(const std::string& name, const std::string& commonName) const {
        const std::string key = (dir / (name + ".key")).string();
        const std::string request = (dir / (name + ".csr")).string();
        const std::filesystem::path certificate = dir / (name + ".crt");
        runOrThrow({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=" + commonName});
        runOrThrow({"openssl", "x509", "-req", "-in", request, "-CA", caCertificate.string(), "-CAkey",
                    caKey.string(), "-CAcreateserial", "-out", certificate.string(), "-days", "30"});
        return certificate;
    }

    // Copies a certificate and key into the identities folder as NAME.crt and NAME.key.
    void installIdentity(const std::string& name, const std::filesystem::path& certificate,
                         const std::filesystem::path& key) const {
        std::filesystem::copy_file(certificate, identities / (name + ".crt"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(key, identities / (name + ".key"),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((identities / (name + ".key")).c_str(), 0600);
    }
    void installSigner(const std::string& name = "signer") const {
        installIdentity(name, signerCertificate, signerKey);
    }

    // A detached DER signature made by openssl cms -sign outside the engine.
    void opensslSign(const std::filesystem::path& archive, bool embedContent = false) const {
        std::vector<std::string> argv{"openssl",  "cms",
                                      "-sign",    "-binary",
                                      "-in",      (archive / "manifest.toml").string(),
                                      "-signer",  signerCertificate.string(),
                                      "-inkey",   signerKey.string(),
                                      "-md",      "sha256",
                                      "-outform", "DER",
                                      "-out",     (archive / "manifest.toml.p7s").string()};
        if (embedContent) argv.push_back("-nodetach");
        runOrThrow(argv);
    }

    // The exit status of openssl cms -verify with the test CA as the only anchor.
    int opensslVerify(const std::filesystem::path& archive) const {
        return runCommand({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                           (archive / "manifest.toml.p7s").string(), "-content",
                           (archive / "manifest.toml").string(), "-CAfile", caCertificate.string(), "-out",
                           "/dev/null"})
            .status;
    }
};

}  // namespace tvn::test
