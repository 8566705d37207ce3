// tvn-as-user: the one way root's test run and root's tests enter another
// account (the test user), which is taken for hostile.
//   tvn-as-user [--deadline SECONDS] [--mark] USER [--] COMMAND [ARGUMENT]...
//   tvn-as-user --filter [--mark USER]
//   tvn-as-user --relay [--mark WORDS] FIFO
//   tvn-as-user --may-change USER [--folders] [--prune PATH]... [--] PATH...
// Run as root, it runs COMMAND as USER (its groups, its group and user ids,
// all three of each, checked), with HOME, USER and LOGNAME that user's (SHELL
// stays the caller's: a system account's is nologin, which `script -c` would
// run), without the variables that name a caller of root's (SUDO_*,
// PKEXEC_UID), in a session of its own without a terminal, with /dev/null for
// input and no other descriptor of its caller's: its output and errors go into
// files of root's that no name leads to, which only it holds for writing, each
// in a memory filesystem of its own that holds no more than 64 MiB, however
// long a copy of that descriptor is kept. What COMMAND writes there is passed
// on to this program's own output and errors as it comes, through a whitelist
// (tests/support/text_whitelist.h), at most 64 MiB of each. No process of USER's holds a descriptor, pipe or
// terminal of the caller's, so none can hold the caller's reading or write to it. This program waits for
// COMMAND in a way the caller's signals interrupt, and every process COMMAND started (however it left its
// group or session: they are this program's descendants, which it adopts when their parents end) ends with
// it: when COMMAND ends, when its deadline passes (900 s unless given), when this program gets SIGINT,
// SIGTERM, SIGHUP or SIGQUIT (after which it ends by that signal), and when its caller ends (it gets SIGTERM
// then). Its status is COMMAND's, or 128 + N when signal N ended it; 124 when the deadline passed; 125 when
// it could not run COMMAND as USER (the reason on its errors); 126 and 127 when COMMAND could not be executed
// or found.
// --mark: every line of what COMMAND wrote begins with "USER| ", so that none
// passes for a line of the caller's own.
// --filter passes its input to its output through the whitelist alone (with
// --mark USER, each line marked as USER's).
// --relay passes what is written into FIFO on to its output through the
// whitelist until every writer has closed it, or until it gets SIGUSR1: then
// it passes on what the FIFO holds and ends. Nothing a writer writes ends it.
// With --mark WORDS, each line begins with "WORDS| ": what root's own
// commands wrote, which may quote another account, never stands at the start
// of a line of the caller's.
// --may-change prints the first file or folder of the PATHs' trees (each
// walked whole without following a link, but the PRUNEd paths), or of the
// folders above each PATH, that USER may change, and nothing when there is
// none: one USER owns, or one it may write (as the kernel judges it for USER's
// ids and groups: modes, groups and ACL entries alike, whether or not USER can
// reach it by its path); a sticky folder above a PATH counts only if USER owns
// it. With --folders, only the PATHs and the folders above them, each judged
// so. It judges in this process, root's own, which takes USER's ids for its
// filesystem access alone and never runs anything: no process of USER's can
// trace, signal or answer for it. Its status is 0 when it judged (125: it
// could not, with the reason).
// It includes nothing of the project's but the whitelist beside it: scripts/test
// builds it on its own, before anything else of the clone, to check the clone.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/mount.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text_whitelist.h"

namespace {

using tvn::test::TextWhitelist;

constexpr std::uint64_t kShownLimit = std::uint64_t{64} << 20;
// What one of COMMAND's streams may hold unread, then and after.
constexpr std::uint64_t kHeldLimit = std::uint64_t{64} << 20;
constexpr long kDefaultDeadline = 900;
constexpr long kLongestDeadline = 7L * 24 * 3600;
constexpr int kCannotRun = 125;
constexpr int kDeadlinePassed = 124;

void say(const std::string& text) {
    const std::string line = "tvn-as-user: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void usage() {
    say("usage: tvn-as-user [--deadline SECONDS] [--mark] USER [--] COMMAND [ARGUMENT]... | "
        "tvn-as-user --filter [--mark USER] | tvn-as-user --relay [--mark WORDS] FIFO | "
        "tvn-as-user --may-change USER [--folders] [--prune PATH]... [--] PATH...");
    std::exit(kCannotRun);
}

// Writes all of text; false when the reader is gone.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Puts a mark at the start of every line of text passed through it (none when
// the mark is empty), so that another account's lines never start as the
// caller's own do.
class LineMarker {
public:
    explicit LineMarker(std::string mark) : mark_(std::move(mark)) {}

    std::string marked(std::string_view text) {
        if (mark_.empty()) return std::string(text);
        std::string out;
        out.reserve(text.size() + mark_.size());
        for (const char c : text) {
            if (atStart_) out += mark_;
            out.push_back(c);
            atStart_ = c == '\n';
        }
        return out;
    }
    // A line end where the text stopped inside a marked line, so that what the
    // caller writes next starts a line of its own.
    std::string finished() {
        if (mark_.empty() || atStart_) return {};
        atStart_ = true;
        return "\n";
    }

private:
    std::string mark_;
    bool atStart_ = true;
};

std::string markOf(const std::string& user) { return user.empty() ? std::string() : user + "| "; }

int filterStandardInput(const std::string& markedAs) {
    TextWhitelist filter;
    LineMarker marker(markOf(markedAs));
    char buffer[65536];
    std::string out;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 || !writeAll(STDOUT_FILENO, marker.finished()) ? 1 : 0;
        out.clear();
        filter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), out);
        if (!writeAll(STDOUT_FILENO, marker.marked(out))) return 1;
    }
}

// --relay: see the top. SIGUSR1 is taken as a request before anything else, so
// that it never ends this program before it has passed on what was written.
int relayFifo(const char* fifo, const std::string& markedAs) {
    sigset_t told;
    sigemptyset(&told);
    sigaddset(&told, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &told, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &told, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without waiting for a writer: one may never come.
    const int in = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (signals < 0 || in < 0) {
        say(std::string("cannot relay ") + fifo + ": " + std::strerror(errno));
        return 1;
    }
    TextWhitelist filter;
    LineMarker marker(markOf(markedAs));
    char buffer[65536];
    std::string out;
    bool stopping = false;
    // Once told to stop, what the FIFO holds then (a writer still there may
    // write on: what it writes past a bound is left).
    std::uint64_t left = std::uint64_t{64} << 20;
    const auto ended = [&] { return writeAll(STDOUT_FILENO, marker.finished()) ? 0 : 1; };
    for (;;) {
        pollfd watch[2] = {{in, POLLIN, 0}, {signals, POLLIN, 0}};
        if (!stopping && ::poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (watch[1].revents != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stopping = true;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (stopping) return ended();
            continue;
        }
        if (n < 0) return 1;
        if (n == 0) return ended();  // every writer has gone
        out.clear();
        filter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), out);
        if (!writeAll(STDOUT_FILENO, marker.marked(out))) return 1;
        if (stopping) {
            if (left <= static_cast<std::uint64_t>(n)) return ended();
            left -= static_cast<std::uint64_t>(n);
        }
    }
}

// Descriptors 0 to 2 open, so that no file this program opens takes their place.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) std::exit(kCannotRun);
}

// A filesystem of this program's own in memory, of at most `bytes`, that no
// path leads to (tmpfs, made and never attached to the tree): a file there
// never holds more, whoever writes into it and for however long. -1 where
// the kernel makes none (no right to, or no such calls).
int detachedFilesystem(std::uint64_t bytes) {
    const int made = static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
    if (made < 0) return -1;
    const std::string size = std::to_string(bytes);
    int root = -1;
    if (::syscall(SYS_fsconfig, made, FSCONFIG_SET_STRING, "size", size.c_str(), 0) == 0 &&
        ::syscall(SYS_fsconfig, made, FSCONFIG_SET_STRING, "nr_inodes", "16", 0) == 0 &&
        ::syscall(SYS_fsconfig, made, FSCONFIG_SET_STRING, "mode", "0700", 0) == 0 &&
        ::syscall(SYS_fsconfig, made, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        root = static_cast<int>(::syscall(SYS_fsmount, made, FSMOUNT_CLOEXEC,
                                          MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
    ::close(made);
    return root;
}

// A file of root's for one of COMMAND's streams, without a name (O_TMPFILE), so
// that nobody reaches it but through a descriptor: in a filesystem of its own
// the size of the limit, so that what a copy of COMMAND's descriptor writes
// after the run can never outgrow it; where the kernel makes no such
// filesystem, in the temporary folder; or, where no folder offers unnamed
// files, made in a folder of its own (mode 0700) and its name removed at once.
int unnamedFile() {
    if (const int own = detachedFilesystem(kHeldLimit); own >= 0) {
        const int fd = ::openat(own, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ::close(own);  // the filesystem lasts as long as the file
        if (fd >= 0) return fd;
    }
    std::vector<std::string> folders;
    if (const char* given = std::getenv("TMPDIR"); given != nullptr && given[0] == '/')
        folders.emplace_back(given);
    folders.emplace_back("/tmp");
    folders.emplace_back("/dev/shm");
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    for (const std::string& folder : folders) {
        std::string made = folder + "/tvn-as-user.XXXXXX";
        if (::mkdtemp(made.data()) == nullptr) continue;
        const std::string name = made + "/output";
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        ::unlink(name.c_str());
        ::rmdir(made.c_str());
        if (fd >= 0) return fd;
    }
    say(std::string("cannot make a file for the output: ") + std::strerror(errno));
    std::exit(kCannotRun);
}

// The end COMMAND writes into: write-only, appending.
int writingEnd(int file) {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    const int fd = ::open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd >= 0 ? fd : ::fcntl(file, F_DUPFD_CLOEXEC, 3);
}

void closeFrom(int lowest) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
    std::vector<int> open;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (fd >= lowest && entry->d_name[0] != '.') open.push_back(fd);
        }
        ::closedir(folder);
    } else {
        for (int fd = lowest; fd < 65536; ++fd) open.push_back(fd);
    }
    for (const int fd : open) ::close(fd);
}

struct Account {
    std::string name;
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// In the forked child, still root: becomes USER and runs COMMAND.
[[noreturn]] void becomeAndRun(const Account& account, int out, int err, pid_t keeper, char** command) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    const auto fail = [&](const char* what) {
        const int error = errno;
        const std::string line = "tvn-as-user: cannot run " + std::string(command[0]) + " as " +
                                 account.name + ": " + what + ": " + std::strerror(error) + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(kCannotRun);
    };
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0)
        fail("its standard descriptors");
    closeFrom(3);
    if (::setsid() < 0) fail("setsid");
    if (::initgroups(account.name.c_str(), account.gid) != 0) fail("initgroups");
    if (::setresgid(account.gid, account.gid, account.gid) != 0) fail("setresgid");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) fail("setresuid");
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
        egid != account.gid || sgid != account.gid || (account.uid != 0 && ::setresuid(0, 0, 0) == 0)) {
        errno = EPERM;
        fail("its ids");
    }
    // Ends with this program, should it be killed outright (the setting went
    // with the change of ids).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(kCannotRun);
    ::setenv("HOME", account.home.c_str(), 1);
    ::setenv("USER", account.name.c_str(), 1);
    ::setenv("LOGNAME", account.name.c_str(), 1);
    for (const char* caller : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID"})
        ::unsetenv(caller);
    ::execvp(command[0], command);
    const int error = errno;
    const std::string line =
        "tvn-as-user: cannot run " + std::string(command[0]) + ": " + std::strerror(error) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(error == ENOENT ? 127 : 126);
}

// The parent of each process, from /proc; zombies apart.
struct ProcessTable {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, bool> zombie;
};

bool readStat(pid_t pid, pid_t& parent, char& state) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    // The command's name may hold anything; the fields follow its last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) return false;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
    parent = ppid;
    return true;
}

ProcessTable readProcessTable() {
    ProcessTable table;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return table;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        pid_t parent = 0;
        char state = 0;
        if (!readStat(static_cast<pid_t>(pid), parent, state)) continue;
        table.parent[static_cast<pid_t>(pid)] = parent;
        table.zombie[static_cast<pid_t>(pid)] = state == 'Z';
    }
    ::closedir(proc);
    return table;
}

// Whether pid, as /proc now has it, descends from self.
bool descendsFrom(pid_t pid, pid_t self) {
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        pid_t parent = 0;
        char state = 0;
        if (!readStat(pid, parent, state)) return false;
        if (parent == self) return true;
        pid = parent;
    }
    return false;
}

// Kills pid, checked to descend from self once a descriptor holds it (so that
// an id reused meanwhile is never hit).
void killDescendant(pid_t pid, pid_t self) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (!descendsFrom(pid, self)) {
        if (handle >= 0) ::close(handle);
        return;
    }
    if (handle >= 0) {
        ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        ::close(handle);
    } else {
        ::kill(pid, SIGKILL);
    }
}

// Ends every process that descends from this one and reaps them all: this
// program adopts each whose parent ends (it is their subreaper), so none
// escapes by leaving its group or session. Sets *status for COMMAND's pid.
void endEverything(pid_t command, int* status) {
    const pid_t self = ::getpid();
    for (;;) {
        const ProcessTable table = readProcessTable();
        std::vector<pid_t> living;
        std::vector<pid_t> reach{self};
        std::map<pid_t, std::vector<pid_t>> children;
        for (const auto& [pid, parent] : table.parent) children[parent].push_back(pid);
        while (!reach.empty()) {
            const pid_t next = reach.back();
            reach.pop_back();
            for (const pid_t child : children[next]) {
                if (!table.zombie.at(child)) living.push_back(child);
                reach.push_back(child);
            }
        }
        for (const pid_t pid : living) killDescendant(pid, self);
        // Something ends after the kill: waited for, then looked at afresh.
        int ended = 0;
        const pid_t reaped = ::waitpid(-1, &ended, 0);
        if (reaped < 0) {
            if (errno == EINTR) continue;
            return;  // no child is left
        }
        if (reaped == command && status != nullptr) *status = ended;
    }
}

// One of COMMAND's streams, passed on from its file as it grows.
struct Stream {
    Stream(int fromFile, int toFd, const char* what, const std::string& mark)
        : file(fromFile), to(toFd), name(what), marker(mark) {}

    int file;
    int to;
    const char* name;
    TextWhitelist filter;
    LineMarker marker;
    std::uint64_t offset = 0;
    std::uint64_t shown = 0;
    bool passing = true;  // the reader is there and the limit not reached

    // Passes on at most `budget` bytes; true when more may be waiting.
    bool pump(std::uint64_t budget) {
        char buffer[65536];
        std::string out;
        while (budget > 0) {
            const ssize_t n = ::pread(file, buffer, sizeof buffer, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // What was read takes no more room where the file lies.
            ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), n);
            offset += static_cast<std::uint64_t>(n);
            budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
            if (!passing) continue;
            out.clear();
            filter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), out);
            out = marker.marked(out);
            if (shown + out.size() > kShownLimit) {
                std::size_t keep = static_cast<std::size_t>(kShownLimit - shown);
                while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
                out.resize(keep);
                out +=
                    std::string("\n[tvn-as-user: the rest of its ") + name + ", past 64 MiB, is not shown]\n";
                passing = false;
            }
            shown += out.size();
            if (!writeAll(to, out)) passing = false;
        }
        return true;
    }
    void drain() {
        while (pump(std::uint64_t{1} << 20)) {
        }
        filter.finish();
        if (passing && !writeAll(to, marker.finished())) passing = false;
    }
};

int statusOf(int waited) {
    if (WIFEXITED(waited)) return WEXITSTATUS(waited);
    if (WIFSIGNALED(waited)) return 128 + WTERMSIG(waited);
    return kCannotRun;
}

// USER's entry, for root alone; nullptr, said why, for any other caller or no such user.
const passwd* accountForRoot(const std::string& user, const char* onlyRoot) {
    if (::geteuid() != 0) {
        say(onlyRoot);
        return nullptr;
    }
    errno = 0;
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr)
        say("no user " + user + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    return entry;
}

int runAs(const std::string& user, long deadline, bool mark, char** command) {
    const passwd* entry = accountForRoot(user, "only root enters another account");
    if (entry == nullptr) return kCannotRun;
    const Account account{entry->pw_name, entry->pw_dir, entry->pw_uid, entry->pw_gid};

    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    const pid_t caller = ::getppid();
    if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        say(std::string("cannot watch its processes: ") + std::strerror(errno));
        return kCannotRun;
    }
    if (::getppid() != caller) return kCannotRun;  // the caller is gone already

    const std::string marked = mark ? markOf(account.name) : std::string();
    Stream out(unnamedFile(), STDOUT_FILENO, "output", marked);
    Stream err(unnamedFile(), STDERR_FILENO, "errors", marked);
    const int outEnd = writingEnd(out.file);
    const int errEnd = writingEnd(err.file);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec when{};
    when.it_value.tv_sec = deadline;
    if (outEnd < 0 || errEnd < 0 || timer < 0 || ::timerfd_settime(timer, 0, &when, nullptr) != 0) {
        say(std::string("cannot set up the run: ") + std::strerror(errno));
        return kCannotRun;
    }
    // Told when either file grows; where it cannot be, both are looked at in turns.
    const int growth = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool watched = growth >= 0;
    for (const Stream* stream : {&out, &err}) {
        const std::string self = "/proc/self/fd/" + std::to_string(stream->file);
        watched = watched && ::inotify_add_watch(growth, self.c_str(), IN_MODIFY) >= 0;
    }

    const pid_t keeper = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        say(std::string("cannot fork: ") + std::strerror(errno));
        return kCannotRun;
    }
    if (child == 0) becomeAndRun(account, outEnd, errEnd, keeper, command);
    ::close(outEnd);
    ::close(errEnd);

    int waited = 0;
    bool ended = false;
    int endedBy = 0;      // a signal of the caller's
    bool late = false;    // the deadline passed
    bool more = false;    // output left to pass on
    bool broken = false;  // this program cannot go on waiting
    while (!ended && endedBy == 0 && !late) {
        pollfd watch[3] = {{signals, POLLIN, 0}, {timer, POLLIN, 0}, {watched ? growth : -1, POLLIN, 0}};
        if (::poll(watch, 3, more ? 0 : (watched ? -1 : 100)) < 0 && errno != EINTR) {
            say(std::string("cannot wait for its command: ") + std::strerror(errno));
            broken = true;
            break;
        }
        if (watch[2].revents != 0) {
            char events[4096];
            while (::read(growth, events, sizeof events) > 0) {
            }
        }
        more = out.pump(std::uint64_t{1} << 20);
        more = err.pump(std::uint64_t{1} << 20) || more;
        signalfd_siginfo info{};
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) {
                endedBy = static_cast<int>(info.ssi_signo);
                continue;
            }
            for (int status = 0;;) {
                const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
                if (reaped <= 0) break;
                if (reaped == child) {
                    waited = status;
                    ended = true;
                }
            }
        }
        // A command that ended as the deadline passed ended in time.
        if (watch[1].revents != 0 && !ended) late = true;
    }
    endEverything(ended ? -1 : child, ended ? nullptr : &waited);
    out.drain();
    err.drain();
    if (endedBy != 0) {
        ::signal(endedBy, SIG_DFL);
        sigset_t raised;
        sigemptyset(&raised);
        sigaddset(&raised, endedBy);
        ::raise(endedBy);
        ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);
        return 128 + endedBy;
    }
    if (late) {
        std::string words;
        for (char** word = command; *word != nullptr; ++word)
            words += (words.empty() ? "" : " ") + std::string(*word);
        std::string shown;
        TextWhitelist filter;
        filter.feed(words.substr(0, 200), shown);
        say(shown + " (as " + account.name + ") did not end within " + std::to_string(deadline) +
            " s: every process it started was ended");
        return kDeadlinePassed;
    }
    return broken ? kCannotRun : statusOf(waited);
}

// --may-change: see the top.
struct MayChange {
    std::string user;
    bool foldersOnly = false;
    std::vector<std::string> pruned;
    std::vector<std::string> paths;

    uid_t uid = 0;
    gid_t gid = 0;
    std::string found;
    std::string failed;

    int run() {
        const passwd* entry = accountForRoot(user, "only root judges for another account");
        if (entry == nullptr) return kCannotRun;
        uid = entry->pw_uid;
        gid = entry->pw_gid;
        // The account's groups for the whole process: root's own access goes by
        // its capabilities, which the groups do not touch.
        if (::initgroups(entry->pw_name, gid) != 0) {
            say(std::string("cannot take the groups of ") + user + ": " + std::strerror(errno));
            return kCannotRun;
        }
        if (uid == 0 || !asUser([] { return true; })) {
            say("cannot judge files as " + user + ": its ids cannot be taken here");
            return kCannotRun;
        }
        for (const std::string& path : paths) {
            if (foldersOnly) {
                judgeAbove(path);
            } else {
                walkTop(path);
                if (found.empty() && failed.empty()) judgeAbove(parentOf(path));
            }
            if (!found.empty() || !failed.empty()) break;
        }
        if (!failed.empty()) {
            say(failed);
            return kCannotRun;
        }
        if (!found.empty()) {
            std::string shown;
            TextWhitelist filter;
            filter.feed(found, shown);
            std::replace(shown.begin(), shown.end(), '\n', '?');
            std::replace(shown.begin(), shown.end(), '\t', '?');
            shown += '\n';
            if (!writeAll(STDOUT_FILENO, shown)) return kCannotRun;
        }
        return 0;
    }

    // Runs judge with the filesystem ids of the account (its groups are the
    // process's already), and root's again after; false when the ids could not
    // be taken or given back.
    template <typename Judge>
    bool asUser(const Judge& judge) {
        ::setfsgid(gid);
        ::setfsuid(uid);
        // Each call answers with the id before it: the second says whether the first held.
        const bool taken =
            static_cast<uid_t>(::setfsuid(uid)) == uid && static_cast<gid_t>(::setfsgid(gid)) == gid;
        const bool answer = taken && judge();
        ::setfsuid(0);
        ::setfsgid(0);
        const bool back = ::setfsuid(0) == 0 && ::setfsgid(0) == 0;
        if (!back) {
            say("cannot take root's ids back");
            std::exit(kCannotRun);
        }
        return taken && answer;
    }

    // Whether the account may write the file fd stands for, asked of the kernel
    // for that file alone (not the folders on the way to it).
    bool writable(int fd) {
        bool unknown = false;
        const bool yes = asUser([&] {
            if (::syscall(SYS_faccessat2, fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
            unknown = errno == ENOSYS || errno == EINVAL;
            return false;
        });
        if (unknown && failed.empty())
            failed = "this kernel cannot say what another user may write (faccessat2)";
        return yes;
    }

    static std::string parentOf(const std::string& path) {
        const std::size_t slash = path.find_last_of('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
    }

    bool isPruned(const std::string& path) const {
        return std::find(pruned.begin(), pruned.end(), path) != pruned.end();
    }

    // FOLDER and each folder above it: one the account owns, or (unless
    // sticky, where it may move only its own entries, which are then its own)
    // may write.
    void judgeAbove(std::string folder) {
        for (;;) {
            const int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat info {};
            if (fd < 0 || ::fstat(fd, &info) != 0) {
                failed = "cannot look at " + folder + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            // A link on the way: whoever made it may lead it elsewhere.
            const bool changeable = S_ISLNK(info.st_mode) || info.st_uid == uid ||
                                    ((info.st_mode & S_ISVTX) == 0 && writable(fd));
            ::close(fd);
            if (changeable) {
                found = folder;
                return;
            }
            if (folder == "/") return;
            folder = parentOf(folder);
        }
    }

    void walkTop(const std::string& top) {
        if (isPruned(top)) return;
        struct stat info {};
        if (::lstat(top.c_str(), &info) != 0) {
            failed = "cannot look at " + top + ": " + std::strerror(errno);
            return;
        }
        if (S_ISLNK(info.st_mode)) {
            found = top;  // a link in the place of the tree
            return;
        }
        const bool folderHere = S_ISDIR(info.st_mode);
        const int fd =
            ::open(top.c_str(), (folderHere ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) != folderHere) {
            failed = "cannot look into " + top + (fd < 0 ? std::string(": ") + std::strerror(errno) : "");
            if (fd >= 0) ::close(fd);
            return;
        }
        if (info.st_uid == uid || writable(fd)) {
            found = top;
        } else if (folderHere) {
            walk(fd, top, 0);
        }
        ::close(fd);
    }

    // Every entry below the folder fd stands for (at PATH), depth first.
    void walk(int folder, const std::string& path, int depth) {
        if (depth > 2048) {
            failed = path + " nests folders deeper than 2048 levels";
            return;
        }
        std::vector<std::string> names;
        {
            const int listing = ::dup(folder);
            DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
            if (entries == nullptr) {
                if (listing >= 0) ::close(listing);
                failed = "cannot list " + path + ": " + std::strerror(errno);
                return;
            }
            ::rewinddir(entries);
            errno = 0;
            while (const dirent* entry = ::readdir(entries)) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
            }
            const int error = errno;
            ::closedir(entries);
            if (error != 0) {
                failed = "cannot list " + path + ": " + std::strerror(error);
                return;
            }
        }
        for (const std::string& name : names) {
            const std::string at = (path == "/" ? "" : path) + "/" + name;
            if (isPruned(at)) continue;
            struct stat info {};
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                failed = "cannot look at " + at + ": " + std::strerror(errno);
                return;
            }
            if (info.st_uid == uid) {
                found = at;
                return;
            }
            // A link's own modes mean nothing; who may replace it is its folder's question.
            if (S_ISLNK(info.st_mode)) continue;
            const bool folderHere = S_ISDIR(info.st_mode);
            const int fd = ::openat(folder, name.c_str(),
                                    (folderHere ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                failed = "cannot open " + at + ": " + std::strerror(errno);
                return;
            }
            if (writable(fd)) {
                found = at;
            } else if (folderHere) {
                walk(fd, at, depth + 1);
            }
            ::close(fd);
            if (!found.empty() || !failed.empty()) return;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    int at = 1;
    if (at < argc && std::string_view(argv[at]) == "--filter") {
        if (argc == 4 && std::string_view(argv[2]) == "--mark" && argv[3][0] != '\0')
            return filterStandardInput(argv[3]);
        if (argc != 2) usage();
        return filterStandardInput("");
    }
    if (at < argc && std::string_view(argv[at]) == "--relay") {
        if (argc == 5 && std::string_view(argv[2]) == "--mark" && argv[3][0] != '\0')
            return relayFifo(argv[4], argv[3]);
        if (argc != 3 || argv[2][0] == '-') usage();
        return relayFifo(argv[2], "");
    }
    if (at < argc && std::string_view(argv[at]) == "--may-change") {
        if (argc < 3 || argv[2][0] == '-') usage();
        MayChange check;
        check.user = argv[2];
        for (at = 3; at < argc; ++at) {
            const std::string_view word = argv[at];
            if (word == "--folders") {
                check.foldersOnly = true;
            } else if (word == "--prune" && at + 1 < argc && argv[at + 1][0] == '/') {
                check.pruned.emplace_back(argv[++at]);
            } else if (word == "--") {
                ++at;
                break;
            } else {
                break;
            }
        }
        if (at >= argc) usage();
        for (; at < argc; ++at) {
            if (argv[at][0] != '/') usage();
            check.paths.emplace_back(argv[at]);
        }
        return check.run();
    }
    long deadline = kDefaultDeadline;
    bool mark = false;
    for (bool more = true; more && at < argc;) {
        const std::string_view word = argv[at];
        if (word == "--deadline") {
            if (at + 1 >= argc) usage();
            char* end = nullptr;
            errno = 0;
            deadline = std::strtol(argv[at + 1], &end, 10);
            if (errno != 0 || end == argv[at + 1] || *end != '\0' || deadline <= 0 ||
                deadline > kLongestDeadline)
                usage();
            at += 2;
        } else if (word == "--mark") {
            mark = true;
            ++at;
        } else {
            more = false;
        }
    }
    if (at >= argc || argv[at][0] == '-') usage();
    const std::string user = argv[at++];
    if (at < argc && std::string_view(argv[at]) == "--") ++at;
    if (at >= argc) usage();
    return runAs(user, deadline, mark, argv + at);
}
