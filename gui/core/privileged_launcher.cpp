#include "core/privileged_launcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

namespace tolvane {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

bool isPlainIdentifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

PrivilegedLaunchError PrivilegedLaunchError::notAvailable(const std::string& text) {
    return PrivilegedLaunchError(Kind::NotAvailable, 0, text);
}

PrivilegedLaunchError PrivilegedLaunchError::failed(int status, const std::string& output) {
    const std::string detail = trimmed(output);
    return PrivilegedLaunchError(Kind::Failed, status,
                                 "The privileged launch failed (status " + std::to_string(status) + ")" +
                                     (detail.empty() ? "." : ": " + detail));
}

PrivilegedLaunchError PrivilegedLaunchError::untransportableArgument(const std::string& text) {
    return PrivilegedLaunchError(Kind::UntransportableArgument, 0,
                                 "An argument contains a character that cannot be passed to a "
                                 "privileged command (NUL): " +
                                     quotedLiteral(text));
}

PrivilegedLaunchError PrivilegedLaunchError::cancelledByUser() {
    return PrivilegedLaunchError(Kind::CancelledByUser, 0,
                                 "The administrator prompt was cancelled. Nothing was started.");
}

PrivilegedLaunchError PrivilegedLaunchError::untrustedEngine(const std::string& reason) {
    return PrivilegedLaunchError(Kind::UntrustedEngine, 0, reason);
}

std::string quotedLiteral(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char code[16];
                    std::snprintf(code, sizeof code, "\\u{%X}",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string untrustedForRoot(const std::filesystem::path& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return path.string() + " cannot be resolved: " + ec.message();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return real.string() + " cannot be examined";
    if (!S_ISREG(st.st_mode)) return real.string() + " is not a regular file";
    for (auto at = real;; at = at.parent_path()) {
        if (::stat(at.c_str(), &st) != 0) return at.string() + " cannot be examined";
        if (st.st_uid != 0) return at.string() + " is not owned by root";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return at.string() + " is writable by group or others";
        if (at == at.parent_path()) break;
    }
    return {};
}

std::string untrustedEngineText(const std::filesystem::path& path) {
    const std::string why = untrustedForRoot(path);
    if (why.empty()) return {};
    return "The engine at " + path.string() + " cannot run with administrator rights: " + why +
           ". Install Tolvane where root owns every folder and no other user can write to any of them, "
           "such as /usr/local (sudo cmake --install build --prefix /usr/local).";
}

bool isPolkitAgentName(const std::string& comm) {
    // polkitd is the authority and polkit-agent-helper-1 (cut to 15 bytes) the
    // helper an agent starts; neither asks anyone for a password.
    if (comm == "polkitd" || comm.starts_with("polkit-agent-he")) return false;
    if (comm.find("polkit") != std::string::npos || comm.find("policykit") != std::string::npos) return true;
    return comm == "gnome-shell" || comm == "cinnamon";
}

namespace {

// Whether a process under procRoot, of uid when one is given, has a comm that matches.
bool anyProcess(const std::filesystem::path& procRoot, std::optional<std::uint32_t> uid,
                const std::function<bool(const std::string&)>& matches) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info {};
        if (::stat(it->path().c_str(), &info) != 0 || (uid && info.st_uid != *uid)) continue;
        const int fd = ::open((it->path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) continue;
        std::string comm(buffer, static_cast<std::size_t>(n));
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (matches(comm)) return true;
    }
    return false;
}

// A D-Bus address value with its %-escapes decoded; nothing when an escape is
// not two hexadecimal digits.
std::optional<std::string> unescapeBusValue(std::string_view value) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = digit(value[i + 1]);
        const int low = digit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool somethingListensAt(const BusSocket& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte and is not terminated.
    const std::size_t offset = socket.abstract ? 1 : 0;
    if (socket.name.empty() || (!socket.abstract && socket.name.find('\0') != std::string::npos) ||
        offset + socket.name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, socket.name.data(), socket.name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socket.name.size() +
                                               (socket.abstract ? 0 : 1));
    // Non-blocking: a bus too busy to take the connection (EAGAIN) is still there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
                           errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return connected;
}

}  // namespace

std::vector<BusSocket> unixBusSockets(std::string_view addresses, bool* otherTransports) {
    std::vector<BusSocket> sockets;
    if (otherTransports) *otherTransports = false;
    std::size_t start = 0;
    while (start <= addresses.size()) {
        std::size_t end = addresses.find(';', start);
        if (end == std::string_view::npos) end = addresses.size();
        const std::string_view address = addresses.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = address.find(':');
        if (address.empty() || colon == std::string_view::npos) continue;
        if (address.substr(0, colon) != "unix") {
            if (otherTransports) *otherTransports = true;
            continue;
        }
        // key=value pairs separated by commas; path= or abstract= names the socket.
        std::optional<BusSocket> named;
        bool wellFormed = true;
        std::string_view pairs = address.substr(colon + 1);
        while (wellFormed && !pairs.empty()) {
            const std::size_t comma = pairs.find(',');
            const std::string_view pair = pairs.substr(0, comma);
            pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
            const std::size_t equals = pair.find('=');
            const auto value =
                equals == std::string_view::npos ? std::nullopt : unescapeBusValue(pair.substr(equals + 1));
            if (!value) {
                wellFormed = false;
                break;
            }
            const std::string_view key = pair.substr(0, equals);
            if (key != "path" && key != "abstract") continue;
            // Two names in one address is no address.
            if (named) wellFormed = false;
            named = BusSocket{*value, key == "abstract"};
        }
        if (!wellFormed || !named || named->name.empty()) continue;
        sockets.push_back(std::move(*named));
    }
    return sockets;
}

std::string BusSocket::describe() const { return abstract ? "the abstract socket " + name : name; }

bool polkitAgentRunning(std::uint32_t uid, const std::filesystem::path& procRoot) {
    return anyProcess(procRoot, uid, isPolkitAgentName);
}

std::shared_ptr<PkexecExecutor> PkexecExecutor::fromEnvironment() {
    const char* named = std::getenv("TOLVANE_ADMIN_PROMPT");
    if (named == nullptr || *named == '\0') return std::make_shared<PkexecExecutor>();
    const std::filesystem::path program(named);
    // Whoever may replace the prompt program could fake the password prompt.
    std::string why = program.is_absolute() ? untrustedForRoot(program) : "it is not an absolute path";
    if (!why.empty())
        why = "TOLVANE_ADMIN_PROMPT names " + program.string() + ", which Tolvane does not use: " + why + ".";
    return std::make_shared<PkexecExecutor>(program, Places{}, why);
}

bool PkexecExecutor::isAvailable() const {
    return refusal_.empty() && ::access(program_.c_str(), X_OK) == 0 && missingAuthority().empty();
}

std::string PkexecExecutor::missingAuthority() const {
    // A stand-in prompt program asks no polkit service.
    if (program_ != defaultProgram) return {};
    std::vector<BusSocket> sockets;
    bool otherTransports = false;
    std::string where;
    if (!places_.systemBusSocket.empty()) {
        sockets.push_back({places_.systemBusSocket.string(), false});
    } else if (const char* list = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); list && *list) {
        sockets = unixBusSockets(list, &otherTransports);
        if (sockets.empty()) where = std::string("the address ") + list;
    } else {
        sockets.push_back({"/run/dbus/system_bus_socket", false});
    }
    // A bus reached by another transport is not probed here: pkexec may still reach it.
    if (!otherTransports && std::none_of(sockets.begin(), sockets.end(), [](const BusSocket& socket) {
            return somethingListensAt(socket);
        })) {
        for (const BusSocket& socket : sockets) where += (where.empty() ? "" : " or ") + socket.describe();
        return "The polkit service cannot be reached: no system message bus answers at " + where +
               ", so pkexec cannot ask for an administrator password. Start it with: sudo systemctl start "
               "dbus polkit";
    }
    std::error_code ec;
    if (!anyProcess(places_.procRoot, std::nullopt,
                    [](const std::string& comm) { return comm == "polkitd"; }) &&
        !std::filesystem::exists(places_.busServices / "org.freedesktop.PolicyKit1.service", ec))
        return "The polkit service (polkitd) is not running and the system bus cannot start it, so pkexec "
               "cannot ask for an administrator password. Install and start it with: sudo apt install "
               "polkitd && sudo systemctl start polkit";
    return {};
}

std::string PkexecExecutor::problem() const {
    if (!refusal_.empty()) return refusal_;
    if (::access(program_.c_str(), X_OK) != 0) {
        if (program_ != defaultProgram)
            return program_.string() + " cannot be run: " + std::strerror(errno) + ".";
        return "pkexec is not installed, so Tolvane cannot ask for an administrator password. Install it "
               "with: sudo apt install pkexec polkitd";
    }
    if (program_ != defaultProgram) return {};
    struct stat info {};
    if (::stat(program_.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & S_ISUID) == 0)
        return "pkexec at " + program_.string() +
               " is not set-user-id root, so it cannot ask for an administrator password. Reinstall it "
               "with: sudo apt install --reinstall pkexec";
    if (const std::string authority = missingAuthority(); !authority.empty()) return authority;
    if (!polkitAgentRunning(static_cast<std::uint32_t>(::getuid()), places_.procRoot))
        return "No polkit authentication agent is running in your desktop session, so pkexec cannot show "
               "its password prompt. Install the one for your desktop (for example policykit-1-gnome, "
               "lxpolkit or mate-polkit) and log in again.";
    return {};
}

std::vector<std::string> PkexecExecutor::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{program_.string()};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

PrivilegedLaunchError PkexecExecutor::failureFromExit(int status, const std::string& errorText) const {
    if (status == 126) return PrivilegedLaunchError::cancelledByUser();
    // 127: not authorised, often because no agent could ask.
    if (status == 127)
        if (const std::string missing = problem(); !missing.empty())
            return PrivilegedLaunchError::failed(status, errorText + "\n" + missing);
    return PrivilegedLaunchError::failed(status, errorText);
}

bool PrefixExecutor::isAvailable() const {
    return !prefix_.empty() && ::access(prefix_[0].c_str(), X_OK) == 0;
}

std::vector<std::string> PrefixExecutor::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = prefix_;
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

PrivilegedLaunchError PrefixExecutor::failureFromExit(int status, const std::string& errorText) const {
    return PrivilegedLaunchError::failed(status, errorText);
}

std::vector<std::string> AdministratorPromptLauncher::buildCommand(const PrivilegedLaunchRequest& request,
                                                                   bool withVariables) {
    std::vector<std::string> argv;
    if (withVariables) {
        // env sets the variables for the engine alone; the prompt clears the rest.
        argv.push_back("/usr/bin/env");
        for (const auto& [name, value] : request.environment) argv.push_back(name + "=" + value);
    }
    argv.push_back(request.executable.string());
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    return argv;
}

PrivilegedLaunchResult AdministratorPromptLauncher::launch(const PrivilegedLaunchRequest& request) {
    // Root runs only an engine that nobody but root can replace.
    if (const std::string why = untrustedEngineText(request.executable); !why.empty())
        throw PrivilegedLaunchError::untrustedEngine(why);
    PrivilegedLaunchRequest resolved = request;
    resolved.executable = std::filesystem::canonical(request.executable);
    // env would take a program path holding "=" for one more variable.
    if (resolved.executable.string().find('=') != std::string::npos)
        throw PrivilegedLaunchError::untrustedEngine(
            "The engine at " + resolved.executable.string() +
            " cannot run with administrator rights: its path contains '='.");
    std::vector<std::string> texts{resolved.executable.string()};
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    for (const auto& [name, value] : request.environment) {
        if (!isPlainIdentifier(name)) throw PrivilegedLaunchError::untransportableArgument(name);
        texts.push_back(value);
    }
    for (const auto& text : texts) {
        // Line breaks pass fine in an argument vector; only NUL cannot.
        if (text.find('\0') != std::string::npos) throw PrivilegedLaunchError::untransportableArgument(text);
    }
    SpawnOptions options;
    options.argv = executor_->wrap(buildCommand(resolved, executor_->carriesVariables()));
    options.environment = currentEnvironment();
    options.stdoutFd = request.stdoutFd;
    options.stderrFd = request.stderrFd;
    // Its own group, so a kill reaches the engine behind any prompt program
    // that stays in between.
    options.newProcessGroup = true;
    auto process = ChildProcess::spawn(options);
    const auto pid = static_cast<std::int32_t>(process->pid());
    return {std::move(process), pid};
}

void AdministratorPromptLauncher::terminate(std::int32_t processIdentifier) {
    const auto run =
        runAndCapture(executor_->wrap({"/bin/kill", "-KILL", "--", "-" + std::to_string(processIdentifier)}),
                      currentEnvironment());
    if (run.status != 0) throw executor_->failureFromExit(run.status, run.err);
}

PrivilegedLaunchError AdministratorPromptLauncher::failureFromExit(int status,
                                                                   const std::string& errorText) const {
    return executor_->failureFromExit(status, errorText);
}

}  // namespace tolvane
