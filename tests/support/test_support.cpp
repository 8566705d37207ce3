/*
 * Gives tests throwaway folders, child processes whose output they can read, and a changed
 * environment that is put back afterwards. Programs get their environment from this process at the
 * moment they are started, so a SharedTemporaryFolder or ScopedCaller reaches only those started
 * while it stands. TempDirs are entered in one list under a lock, with the id of their maker, so
 * that a forked copy can tell its own folders from its parent's. Copies made by fork leave without
 * running destructors, since those would remove folders the parent still uses. Exit statuses
 * follow the shell's rule: the program's own code, or 128 plus the number of the signal that ended
 * it.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/runs_as_root.h"
#include "support/system_tools.h"
#include "support/tree_output.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/read_only_file.h"

extern char** environ;

namespace tvn::test {

namespace {

// The TempDirs standing, each with the process that made it.
struct MadeFolders {
    std::mutex lock;
    // The process id matters after a fork: the copy inherits the whole list, with entries for
    // folders that belong to its parent.
    std::vector<std::pair<std::filesystem::path, pid_t>> folders;
};

MadeFolders& madeFolders() {
    static MadeFolders* made = new MadeFolders;  // outlives every static TempDir
    return *made;
}

// Removes a test's folder even where what a test ran in it (an extraction
// keeping a disc's modes, a test of refusals) left folders without write or
// search permission for their owner: root removes those anyway, an ordinary
// user only once they are opened. Links are never followed.
void removeTree(const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    // Every call here takes an error code, because ~TempDir runs this and must not throw. What
    // still cannot be removed at the end is left behind.
    std::error_code ec;
    fs::remove_all(top, ec);
    if (!ec || !fs::exists(fs::symlink_status(top, ec))) return;
    // Opens folders from the top down: a folder gets its owner's permissions before it is listed,
    // and only then are its subfolders known. With top/a at mode 0500 and top/a/b at 0000, a is
    // opened, b is found in it and queued, then b is opened.
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        // Looks at the entry itself, not at what a link names, so that the change of permissions
        // below never reaches a folder outside the tree.
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) pending.push_back(it->path());
    }
    fs::remove_all(top, ec);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root folder.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/tvn-test-XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so `pattern` holds the real name
    // afterwards. The folder is open to its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    MadeFolders& made = madeFolders();
    std::lock_guard guard(made.lock);
    made.folders.emplace_back(path_, ::getpid());
}

// _Exit runs no destructors, so the folders that the child made itself are removed here by hand.
// Entries with another id came from the parent by fork, and the parent still uses those folders.
void endDeathTestChild(int status) {
    MadeFolders& made = madeFolders();
    {
        std::lock_guard guard(made.lock);
        for (const auto& [folder, maker] : made.folders) {
            if (maker == ::getpid()) removeTree(folder);
        }
    }
    std::_Exit(status);
}

namespace {

// A folder of the user's own for its temporary files, made on first use in this
// process's temporary folder and removed when the process ends; made again if
// it went with a temporary folder it was made in (a SharedTemporaryFolder's).
const std::filesystem::path& userTemporaryFolder(const std::string& user) {
    // The lock is held for the whole call, which keeps two threads from making a folder for the
    // same user, and from disturbing each other's getpwnam result within this function.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TempDir>> made;
    std::lock_guard guard(lock);
    std::unique_ptr<TempDir>& folder = made[user];
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(folder->path(), ec)) {
        const passwd* account = ::getpwnam(user.c_str());
        if (account == nullptr) throw std::runtime_error("no user " + user);
        auto fresh = std::make_unique<TempDir>();
        // The new folder belongs to the caller with mode 0700, so the user could not even enter it
        // without this. If it fails, `fresh` removes the folder and the map keeps its old entry,
        // so that the next call tries again.
        if (::chown(fresh->path().c_str(), account->pw_uid, account->pw_gid) != 0)
            throw std::runtime_error("cannot give " + fresh->path().string() + " to " + user);
        folder = std::move(fresh);
    }
    return folder->path();
}

}  // namespace

std::vector<std::string> asUser(const std::string& user, std::vector<std::string> argv) {
    // The temporary folder given, where the user may write to it; else the
    // user's own (a root run's is root's alone).
    std::vector<std::string> words = asUserWords(user);
    // The word after an sh -c script becomes its $0 and the rest become "$@". For {"ls", "-l"} the
    // shell thus gets the user's folder as $0 and runs ls -l. Passing them as words keeps spaces
    // and quotes in them intact, and exec puts the program in the shell's place, so its exit
    // status is the program's own.
    words.insert(
        words.end(),
        {"sh", "-c", "if [ ! -w \"${TMPDIR:-/tmp}\" ]; then TMPDIR=$0; export TMPDIR; fi; exec \"$@\"",
         userTemporaryFolder(user).string()});
    argv.insert(argv.begin(), words.begin(), words.end());
    return argv;
}

std::vector<std::string> asTestUser(std::vector<std::string> argv) {
    // runsAsRoot also reports the current test as skipped when a root run's list does not name it,
    // so a test that calls this counts as one that asks.
    if (!tvn::test::runsAsRoot()) return argv;
    return asUser("tolvane-test", std::move(argv));
}

std::string mkfsBtrfsScript() { return std::string(TVN_SUPPORT_DIR) + "/mkfs-btrfs.sh"; }

std::vector<std::string> mkfsBtrfs(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"bash", mkfsBtrfsScript()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Builds a fixture once for all the processes that share the build folder. The first to get the
// lock builds it; the others wait in flock, then find the stamp and return. A build that throws
// leaves no stamp, so the next caller clears the partial folder and starts again.
std::filesystem::path sharedFixture(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& build) {
    namespace fs = std::filesystem;
    const fs::path root = treeOutput(TVN_BUILD_DIR) / "test-fixtures";
    fs::create_directories(root);
    const fs::path dir = root / name;
    const fs::path stamp = root / (name + ".done");
    // Close-on-exec matters here: a program started by `build` that outlived it would otherwise
    // inherit the descriptor and keep the lock held.
    const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock fixture " + name);
    // Closing the descriptor gives up the lock on every way out, an exception from `build`
    // included.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Looked at only under the lock; before it, another process might still be building.
    if (fs::exists(stamp)) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    build(dir);
    // Written last, so that its presence means the build came to its end.
    std::ofstream(stamp) << "built\n";
    return dir;
}

TempDir::~TempDir() {
    {
        MadeFolders& made = madeFolders();
        std::lock_guard guard(made.lock);
        // The entry goes before the folder does, and the lock is released before the removal,
        // which may take long.
        std::erase_if(made.folders, [&](const auto& entry) { return entry.first == path_; });
    }
    removeTree(path_);
}

SharedTemporaryFolder::SharedTemporaryFolder() {
    // `saved_` stays empty when TMPDIR was unset, so that the destructor unsets it again rather
    // than leaving an empty value.
    if (const char* given = std::getenv("TMPDIR")) saved_ = given;
    // The mode of /tmp: every user may make files here, and the sticky bit keeps users from
    // removing one another's.
    if (::chmod(dir_.path().c_str(), 01777) != 0)
        throw std::runtime_error("cannot open " + dir_.path().string());
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

// Members are destroyed after this body, so TMPDIR has stopped naming `dir_` by the time it goes.
SharedTemporaryFolder::~SharedTemporaryFolder() {
    if (saved_) {
        ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

const std::filesystem::path& processScratch() {
    // Made on the first call, in whatever temporary folder is in force then, and removed when the
    // process exits normally.
    static const TempDir scratch;
    return scratch.path();
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& extraEnvironment) {
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec keeps the parent's ends out of the child; the copies that dup2 makes at 0, 1
    // and 2 stay open. A child holding the write end of its own input would never see that input
    // end.
    if (::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) || ::pipe2(inPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // posix_spawnp wants writable strings, hence the copy. `cargs` points into `args`, so `args`
    // must not change until the program has started; the same holds for `env` and `cenv`.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // An extra NAME=value replaces the inherited NAME: programs read the first
    // entry of a name, so an appended duplicate would never be seen.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // With LANG=C and HOME=/root inherited and LANG=C.UTF-8 given, the child gets HOME=/root and
    // LANG=C.UTF-8.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const bool replaced =
            std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                        [&](const std::string& extra) { return nameOf(extra) == nameOf(entry); });
        if (!replaced) env.push_back(entry);
    }
    for (const auto& e : extraEnvironment) env.push_back(e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    // The parent then closes its copies of the child's ends: while it held a write end itself,
    // reading that pipe would never come to an end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawnp returns its error number instead of setting errno.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    std::size_t written = 0;
    // With nothing to send, the input is closed at once, so a program that reads it sees the end
    // straight away.
    if (input.empty()) {
        ::close(inPipe[1]);
        inPipe[1] = -1;
    }
    CommandResult result;
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    // Counts the two output pipes only, so the loop ends when both are closed, whether or not all
    // the input was taken. A background process that keeps the child's output open keeps the loop
    // going too.
    int open = 2;
    while (open > 0) {
        const nfds_t count = inPipe[1] >= 0 ? 3 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and the
            // pipe is retired. poll skips entries whose descriptor is negative.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        if (inPipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(inPipe[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                ::close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
    }
    // Comes before waitpid: a child that has closed its outputs but still reads its input needs to
    // see the end of it to finish.
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Starts the program and returns while it runs, with its input and output on pipes. Its error
// output is not redirected and goes where the test's own goes.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnvironment) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // An extra NAME=value replaces the inherited NAME: programs read the first
    // entry of a name, so an appended duplicate would never be seen.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const bool replaced =
            std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                        [&](const std::string& extra) { return nameOf(extra) == nameOf(entry); });
        if (!replaced) env.push_back(entry);
    }
    for (const auto& e : extraEnvironment) env.push_back(e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    // No destructor runs for an object whose constructor throws, so both pipe ends are closed
    // here.
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    // Once waited for, the id may belong to another process, so the kill is sent only before that.
    // wait() then collects the child, which would otherwise stay as a zombie.
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

// Reads may cut lines anywhere, so `pending_` carries what follows a newline over to the next
// call. If one read brings "ready\nst" and the next "ep\n", the calls return "ready" and "step".
std::string ChildProcess::readLine() {
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At the end of the output, an unfinished last line is returned as it is, and later calls
        // return an empty string. An empty result can thus be a blank line or the end.
        if (n <= 0) {
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// To be called only before wait() has returned, since the id may be given to another process
// afterwards.
void ChildProcess::signal(int signalNumber) { ::kill(pid_, signalNumber); }

void ChildProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// The status is kept because the system hands it out once; later calls return the stored one. The
// pipes stay open, so a child that reads to the end of its input needs closeInput() first, or this
// never returns.
int ChildProcess::wait() {
    if (waited_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// The watch stands from here on and the kernel queues events until they are read, so construct
// this before the child starts writing. It covers files directly in `folder`, not those in its
// subfolders.
FolderWriteWatch::FolderWriteWatch(const std::filesystem::path& folder)
    : watch_(::inotify_init1(IN_CLOEXEC)) {
    if (watch_ < 0 || ::inotify_add_watch(watch_, folder.c_str(), IN_MODIFY) < 0)
        throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
}

FolderWriteWatch::~FolderWriteWatch() {
    if (watch_ >= 0) ::close(watch_);
}

bool FolderWriteWatch::killAtFirstWrite(ChildProcess& child, const std::string& name) {
    // A pidfd becomes readable when its process ends, so one poll can wait for a write and for the
    // child's end together.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (exited < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    bool killed = false;
    // Room for 16 events with names of the greatest length, aligned because the bytes are read as
    // inotify_event.
    alignas(inotify_event) char events[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (!killed) {
        pollfd fds[2] = {{watch_, POLLIN, 0}, {exited, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 && errno != EINTR) break;
        if (fds[0].revents == 0) break;  // the child ended first
        const ssize_t n = ::read(watch_, events, sizeof events);
        // One read may bring several events of differing size: a fixed head, then `len` bytes of
        // name padded with zeros.
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (!killed && event->len > 0 && name == event->name) {
                child.signal(SIGKILL);
                // Means that the write was seen and the signal sent; a child that had just ended
                // by itself gives true as well.
                killed = true;
            }
        }
    }
    ::close(exited);
    child.wait();
    return killed;
}

bool untilConclusive(int attempts, const std::function<bool()>& attempt) {
    for (int i = 0; i < attempts; ++i) {
        if (attempt()) return true;
        // A failed check ends the attempts, so that a later one cannot cover it. False therefore
        // means either a failure or that no attempt was conclusive.
        if (::testing::Test::HasFailure()) return false;
    }
    return false;
}

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ToolError& error) {
        return error.what();
    } catch (const std::exception& error) {
        // The prefix keeps another exception with the same text from passing for the expected
        // ToolError. Anything not derived from std::exception goes on to the caller.
        return std::string("(not a ToolError) ") + error.what();
    }
    return "(no error)";
}

namespace {
// The variables in which sudo and pkexec tell a program who called it.
constexpr const char* kCallerVariables[] = {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"};
}  // namespace

ScopedCaller::ScopedCaller(const std::vector<std::string>& entries) {
    // All four are cleared before `entries` are set, so that a test run under sudo does not mix
    // its real caller with the one it plays.
    for (const char* name : kCallerVariables) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    for (const std::string& entry : entries) {
        // Split at the first '=', so a value may hold more of them.
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) throw std::invalid_argument("not NAME=value: " + entry);
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    detail::forgetInvokingUser();
}

ScopedCaller::~ScopedCaller() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    detail::forgetInvokingUser();
}

std::vector<std::string> testUserSudoVariables() {
    const passwd* user = ::getpwnam("tolvane-test");
    if (user == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
    return {"SUDO_UID=" + std::to_string(user->pw_uid), "SUDO_GID=" + std::to_string(user->pw_gid),
            "SUDO_USER=tolvane-test"};
}

std::string cliPath() {
#ifdef TVN_CLI_PATH
    return TVN_CLI_PATH;
#else
    // A bare name, which runCommand then looks up on PATH.
    return "tolvane-cli";
#endif
}

CommandResult engine(const std::vector<std::string>& words) {
    std::vector<std::string> argv{cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv);
}

std::string jq(const std::string& filter, const std::string& input) {
    const CommandResult result = runCommand({"jq", "-r", filter}, input);
    // A failure is recorded but does not stop the test, and whatever jq printed is returned. That
    // text keeps its newline: `.a` on {"a":"x"} gives "x\n".
    EXPECT_EQ(result.status, 0) << result.err << input;
    return result.out;
}

bool haveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Searches the same folders that findSystemToolsToo adds, so the answer is the same for an
    // ordinary user as for root.
    std::stringstream dirs(withSystemToolFolders(path != nullptr ? path : "/usr/bin:/bin"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string readFile(const std::filesystem::path& path) {
    // Bounded only against a runaway: a missing or unreadable file reads as empty.
    return readFileBounded(path, std::uint64_t{1} << 32).bytes;
}

bool loopDetachedWithin(const std::string& name, std::int64_t attachedSeq, int seconds) {
    const std::filesystem::path seqFile = std::filesystem::path("/sys/block") / name / "diskseq";
    const auto detached = [&] {
        std::ifstream in(seqFile);
        std::int64_t seq = -1;
        // A number that is gone or cannot be read counts as detached. So does a different one: the
        // device has then been attached anew, perhaps by another process.
        return !(in >> seq) || seq != attachedSeq;
    };
    // Looked at again and again: the kernel sends its uevents for the detach
    // before it gives the device its new diskseq, and nothing announces the
    // last close that lets the detach happen.
    for (int look = 0; look < seconds * 50; ++look) {
        if (detached()) return true;
        ::usleep(20'000);
    }
    return detached();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void exitWithResultOf(const std::function<int()>& body) {
    int code = 99;
    try {
        code = body();
    } catch (...) {
        // Nothing may escape from here: in a forked copy the exception would travel up into the
        // test runner, and the copy would carry on with the parent's tests.
        code = 98;
    }
    // _exit skips the flushing of stdio along with the destructors, so buffered output is written
    // here first.
    std::fflush(nullptr);
    ::_exit(code);
}

int runInChild(const std::function<int()>& body) {
    // Text still buffered at the fork would be in both processes and be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The copy never goes past this line. It has only the thread that called fork, so `body` must
    // not need a lock that another thread may have held.
    if (pid == 0) exitWithResultOf(body);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only the low 8 bits of an exit code survive: a `body` that returns 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

WaitingCopy::WaitingCopy() {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // pause returns after a handled signal, hence the loop. The copy keeps open every
        // descriptor the parent had at the fork until the destructor kills it.
        for (;;) ::pause();
    }
}

WaitingCopy::~WaitingCopy() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// The child has been waited for, so its id names no process on return. The system may hand it out
// again later, so it should be used soon.
int goneProcessId() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void confineThisThreadToOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
    // Takes the lowest processor the thread may already use: with 2 and 3 allowed, 2. Choosing 0
    // outright would fail where it is not allowed. Threads and programs started afterwards inherit
    // the limit, and nothing here lifts it.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    if (first == CPU_SETSIZE) throw std::runtime_error("no processor in the affinity mask");
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
}

}  // namespace tvn::test
