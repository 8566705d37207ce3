/*
 * Runs a program as root behind an administrator prompt and puts into words why that could not
 * happen. A launch first checks who owns the engine's resolved path, then checks the texts it was
 * given, builds one argument vector, lets the executor put its prompt program in front and spawns
 * the result. The executor also turns exit statuses into errors and looks on the machine for what
 * pkexec needs: its set-user-id bit, the bus socket, polkitd and an agent. terminate takes the
 * process identifier that launch returned and goes through the same executor, so it may prompt
 * again.
 */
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
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane {

namespace {

// Text of nothing but whitespace gives an empty string, which failed() relies on to end its
// message with a full stop instead of a colon.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Compares ASCII ranges, so the locale has no say: "LANG_1" passes, "1LANG", "A-B" and "" do not.
// launch insists on this because buildCommand joins name and value with "=": a "=" inside a name
// would move the start of the value, and env would read a leading "-" as an option.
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

// With status 3, an output of " \n" gives "(status 3)." and an output of "no\n" gives "(status 3):
// no".
PrivilegedLaunchError PrivilegedLaunchError::failed(int status, const std::string& output) {
    const std::string detail = trimmed(output);
    return PrivilegedLaunchError(Kind::Failed, status,
                                 "The privileged launch failed (status " + std::to_string(status) + ")" +
                                     (detail.empty() ? "." : ": " + detail));
}

PrivilegedLaunchError PrivilegedLaunchError::untransportableArgument(const std::string& text) {
    // what() is a C string, so a raw NUL would cut the message short; quotedLiteral writes it as a
    // backslash and a zero.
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

// Resolves links first, then walks from the file itself up to the root folder. For
// /usr/local/bin/x it examines x, /usr/local/bin, /usr/local, /usr and /, and the first one that
// fails gives the reason. Whoever can write to a folder can swap what lies in it, so checking the
// file alone would not do. A path that cannot be resolved or examined is refused too.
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
        // The root folder is its own parent; testing for that after the checks means "/" is
        // examined before the loop ends.
        if (at == at.parent_path()) break;
    }
    return {};
}

std::string untrustedEngineText(const std::filesystem::path& path) {
    const std::string why = untrustedForRoot(path);
    if (why.empty()) return {};
    return "The engine at " + path.string() + " cannot run with administrator rights: " + why +
           ". Install Tolvane where root owns every folder and no other user can write to any of them, "
           "such as /usr/local (run scripts/install in Tolvane's source folder).";
}

namespace {

// Whether a process under procRoot, of uid when one is given, matches; each
// match sees the process's folder.
bool anyProcess(const std::filesystem::path& procRoot, std::optional<std::uint32_t> uid,
                const std::function<bool(const std::filesystem::path&)>& matches) {
    std::error_code ec;
    // The error_code forms keep a missing or unreadable procRoot from throwing; the loop then ends
    // and the answer is "no match".
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process folders have names of digits only, so entries such as "self" or "meminfo" are
        // passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info {};
        // A process may exit between the listing and this call; its failed stat just skips it. The
        // folder's owner stands for the process's user.
        if (::stat(it->path().c_str(), &info) != 0 || (uid && info.st_uid != *uid)) continue;
        if (matches(it->path())) return true;
    }
    return false;
}

// Linux ends the name in comm with a line break, so "polkitd\n" is cut to "polkitd" before the
// comparison. The whole name must match, not a part of it. A process that has gone or cannot be
// read counts as no match.
bool commIs(const std::filesystem::path& process, std::string_view wanted) {
    const int fd = ::open((process / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view comm(buffer, static_cast<std::size_t>(n));
    while (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
    return comm == wanted;
}

// Whether the process's memory map names a file whose name starts with prefix
// (a shared library of any version); read in pieces, at most a budget's worth.
bool mapsFileStartingWith(const std::filesystem::path& process, std::string_view prefix) {
    const int fd = ::open((process / "maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::size_t kBudget = 64u << 20;  // far more than any process's map
    // The leading slash ties the match to the start of a file name, so
    // "/usr/lib/xlibpolkit-agent-1.so" does not count.
    const std::string needle = "/" + std::string(prefix);
    std::string window;
    std::vector<char> piece(kPiece);
    std::size_t total = 0;
    bool found = false;
    // Stops at the first match, at the end of the map, on a read error or once the budget is used
    // up. A read cut short by a signal is repeated.
    while (!found && total < kBudget) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        window.append(piece.data(), static_cast<std::size_t>(n));
        // The window holds the new piece behind the tail of the last one, so a name split as
        // "/libpolkit-ag" and "ent-1.so.0" is still found. The window never grows beyond one piece
        // plus the needle's length.
        found = window.find(needle) != std::string::npos;
        // Keep the tail a name cut between two pieces may start in.
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
    ::close(fd);
    return found;
}

bool somethingListensAt(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = socketPath.native();
    // A longer path would not fit. Requiring one spare byte leaves the zero from the initialiser
    // in place to end the path.
    if (name.empty() || name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Non-blocking: a bus too busy to take the connection (EAGAIN) is still there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // errno is read here, before close can change it.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                           errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return connected;
}

}  // namespace

bool polkitAgentLibraryLoaded(std::uint32_t uid, const std::filesystem::path& procRoot) {
    // Passing uid leaves out other users' processes: an agent in someone else's session is no sign
    // of one for this user.
    return anyProcess(procRoot, uid, [](const std::filesystem::path& process) {
        return mapsFileStartingWith(process, "libpolkit-agent-1.so");
    });
}

std::shared_ptr<PkexecExecutor> PkexecExecutor::fromEnvironment() {
    const char* named = std::getenv("TOLVANE_ADMIN_PROMPT");
    // An empty variable counts as unset and gives the system pkexec.
    if (named == nullptr || *named == '\0') return std::make_shared<PkexecExecutor>();
    const std::filesystem::path program(named);
    // Whoever may replace the prompt program could fake the password prompt.
    std::string why = program.is_absolute() ? untrustedForRoot(program) : "it is not an absolute path";
    if (!why.empty())
        why = "TOLVANE_ADMIN_PROMPT names " + program.string() + ", which Tolvane does not use: " + why + ".";
    // A refused program does not fall back to pkexec. The executor keeps the refusal, so
    // isAvailable is false and problem() tells the user what is wrong with the setting.
    return std::make_shared<PkexecExecutor>(program, Places{}, why);
}

std::string PkexecExecutor::missingAuthority() const {
    if (!somethingListensAt(places_.systemBusSocket))
        return "The polkit service cannot be reached: no system message bus answers at " +
               places_.systemBusSocket.string() +
               ", so pkexec cannot ask for an administrator password. Start it with: sudo systemctl start "
               "dbus polkit";
    std::error_code ec;
    // polkitd is looked for under any user, since it need not run as the caller. Either sign is
    // enough: a running daemon, or an activation file with which the bus can start one on demand.
    if (!anyProcess(places_.procRoot, std::nullopt,
                    [](const std::filesystem::path& process) { return commIs(process, "polkitd"); }) &&
        !std::filesystem::exists(places_.busServices / "org.freedesktop.PolicyKit1.service", ec))
        return "The polkit service (polkitd) is not running and the system bus cannot start it, so pkexec "
               "cannot ask for an administrator password. Install and start it with: sudo apt install "
               "polkitd && sudo systemctl start polkit";
    return {};
}

std::string PkexecExecutor::missingPrompt() const {
    // The refusal comes first, so a program that was turned down is not examined further. The
    // checks then go from the program itself to the services behind it, and the user reads about
    // the first obstacle only.
    if (!refusal_.empty()) return refusal_;
    if (::access(program_.c_str(), X_OK) != 0) {
        if (program_ != defaultProgram)
            return program_.string() + " cannot be run: " + std::strerror(errno) + ".";
        return "pkexec is not installed, so Tolvane cannot ask for an administrator password. Install it "
               "with: sudo apt install pkexec polkitd";
    }
    // A stand-in prompt program asks no polkit service.
    if (program_ != defaultProgram) return {};
    struct stat info {};
    // Without root as owner and the set-user-id bit, pkexec would run with the caller's own rights
    // and could not start anything as root.
    if (::stat(program_.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & S_ISUID) == 0)
        return "pkexec at " + program_.string() +
               " is not set-user-id root, so it cannot ask for an administrator password. Reinstall it "
               "with: sudo apt install --reinstall pkexec";
    return missingAuthority();
}

PromptProblem PkexecExecutor::promptProblem() const {
    // missingPrompt runs once and supplies both the text and the certainty. Calling isAvailable as
    // well would scan the processes a second time.
    if (std::string missing = missingPrompt(); !missing.empty()) return {std::move(missing), true};
    // The agent search matters only for the system pkexec; a replacement program brings its own
    // way of asking.
    if (program_ != defaultProgram ||
        polkitAgentLibraryLoaded(static_cast<std::uint32_t>(::getuid()), places_.procRoot))
        return {};
    return {noAgentFoundText, false};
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
    // Looks at the first word only, and access does not search PATH: a bare "sudo" would be looked
    // for in the current folder.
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

// With A=1 set, the result is /usr/bin/env, A=1, the engine and its arguments. Without variables
// the request's environment is left out altogether, not handed over in another way.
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
    // The resolved path is what was examined above, so that one is run and not a link leading to
    // it.
    resolved.executable = std::filesystem::canonical(request.executable);
    // env would take a program path holding "=" for one more variable.
    if (resolved.executable.string().find('=') != std::string::npos)
        throw PrivilegedLaunchError::untrustedEngine(
            "The engine at " + resolved.executable.string() +
            " cannot run with administrator rights: its path contains '='.");
    // Gathers whatever may enter the vector so that one loop can check it before anything is
    // spawned. Argument strings end at their first NUL, so text behind one would silently be lost.
    // Variable values are checked even when the executor does not carry them.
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
    // This environment is for the prompt program. The request's variables travel only inside the
    // argument vector, through env.
    options.environment = currentEnvironment();
    options.stdoutFd = request.stdoutFd;
    options.stderrFd = request.stderrFd;
    // Its own group, so a kill reaches the engine behind any prompt program
    // that stays in between.
    options.newProcessGroup = true;
    auto process = ChildProcess::spawn(options);
    // Read before the move below, which leaves process empty. The child leads its own group, so
    // this number also names the group that terminate kills.
    const auto pid = static_cast<std::int32_t>(process->pid());
    return {std::move(process), pid};
}

void AdministratorPromptLauncher::terminate(std::int32_t processIdentifier) {
    // A negative number makes kill address a whole process group: 4321 becomes "-4321". The "--"
    // before it keeps that from being read as an option. The identifier must therefore be a group
    // leader's, as the one from launch is.
    const auto run =
        runAndCapture(executor_->wrap({"/bin/kill", "-KILL", "--", "-" + std::to_string(processIdentifier)}),
                      currentEnvironment());
    // kill's own failures arrive here as well as the prompt's, for instance when the group has
    // already ended.
    if (run.status != 0) throw executor_->failureFromExit(run.status, run.err);
}

PrivilegedLaunchError AdministratorPromptLauncher::failureFromExit(int status,
                                                                   const std::string& errorText) const {
    return executor_->failureFromExit(status, errorText);
}

}  // namespace tolvane
