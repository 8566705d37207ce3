#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/as_user_words.h"

namespace tvn::test {

// A fresh private folder under the temporary directory, removed with its contents
// (also by endDeathTestChild in the process that made it).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A folder as the shared temporary folder is (root's, and every user may make
// files there and remove only their own: mode 1777), made in this process's
// temporary folder and set as its TMPDIR while the object lives: for a root
// test whose engine acts for a user through the temporary folder (as sudo
// starts it, with /tmp), where a root run of scripts/test gives root's tests a
// temporary folder of root's alone. Before it goes, TMPDIR is put back.
class SharedTemporaryFolder {
public:
    SharedTemporaryFolder();
    ~SharedTemporaryFolder();
    SharedTemporaryFolder(const SharedTemporaryFolder&) = delete;
    SharedTemporaryFolder& operator=(const SharedTemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

// A folder of this test process's own under the temporary directory, made on
// first use and removed with its contents when the process ends: the place for
// files a test names itself, so that no two runs (of one user or of two) meet.
const std::filesystem::path& processScratch();

// Ends the child of a death test with status: removes first every TempDir this
// process made that still stands, since _Exit runs no destructor. A child of the
// "threadsafe" style runs the test from its start, so its folders are its own; a
// forked child made none, and its parent's stay.
[[noreturn]] void endDeathTestChild(int status);

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell); standard input is /dev/null
// unless input is given. Extra environment entries are "NAME=value".
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& extraEnvironment = {});

// A child process with piped standard input and output, for tests that talk to
// it while it runs (signals, markers). Standard error is inherited.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output without its line end; empty at end of output.
    std::string readLine();
    void signal(int signalNumber);
    void closeInput();
    // Exit status, or 128 + signal.
    int wait();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool waited_ = false;
    int status_ = -1;
};

// A folder watched for writes from its making on, so that a child started after
// it misses none. For tests that kill a run in the middle of its work.
class FolderWriteWatch {
public:
    explicit FolderWriteWatch(const std::filesystem::path& folder);
    ~FolderWriteWatch();
    FolderWriteWatch(const FolderWriteWatch&) = delete;
    FolderWriteWatch& operator=(const FolderWriteWatch&) = delete;

    // Kills `child` (SIGKILL) at its first write to `name` in the folder, then
    // waits for it; false, with nothing sent, when the child ended first.
    bool killAtFirstWrite(ChildProcess& child, const std::string& name);

private:
    int watch_ = -1;
};

// Makes `attempt` until one returns true, at most `attempts` times; true when
// one did. For an event a busy machine can bring too late to prove anything (a
// kill after the write it aimed at, a swap after the run's last write): such an
// attempt returns false and the next starts afresh. Stops at an attempt that
// failed a check: a failure is never tried away.
bool untilConclusive(int attempts, const std::function<bool()>& attempt);

// The text of the ToolError that action throws; "(no error)" when it throws none.
// Any other exception is reported with a prefix, so a wrong kind never passes.
std::string errorOf(const std::function<void()>& action);

// The caller a root run acts for, as code run in this test process sees it.
// The engine computes its caller once per process, so a test that names one
// for in-process code goes through this: it sets the entries given
// ("NAME=value") among SUDO_UID, SUDO_GID, SUDO_USER and PKEXEC_UID, unsets
// the others of the four, and has the caller computed afresh; its end puts the
// four back as they were and has the caller computed afresh again.
class ScopedCaller {
public:
    explicit ScopedCaller(const std::vector<std::string>& entries);
    ~ScopedCaller();
    ScopedCaller(const ScopedCaller&) = delete;
    ScopedCaller& operator=(const ScopedCaller&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// SUDO_UID, SUDO_GID and SUDO_USER naming the test user tolvane-test, as sudo
// sets them; throws std::runtime_error when the user is missing.
std::vector<std::string> testUserSudoVariables();

// The engine built beside the tests.
std::string cliPath();

// argv as an unprivileged user runs it: as the test user when this runs as root
// (asUser), else as it stands (the caller is an ordinary user already).
std::vector<std::string> asTestUser(std::vector<std::string> argv);

// argv as root runs it as `user` (asUserWords), with the temporary folder
// this process has (TMPDIR, or the one a caller gives in the environment) if
// that user may write to it, else with one of that user's own, made for it in
// this process's and removed when the process ends: a root run's temporary
// folder is root's alone, and a user's programs keep their temporary files
// where that user may.
std::vector<std::string> asUser(const std::string& user, std::vector<std::string> argv);

// Runs the built engine with these words.
CommandResult engine(const std::vector<std::string>& words);

// jq -r filter over input; a failing jq fails the test.
std::string jq(const std::string& filter, const std::string& input);

// True when a program of that name is on PATH or in a system tool folder
// (withSystemToolFolders).
bool haveTool(const std::string& name);

// A fixture folder built once per build tree and shared by every test process:
// the first caller runs build into a fresh folder under a lock, later callers (in
// this or other processes) get the finished folder. Change the name when what
// build makes changes.
std::filesystem::path sharedFixture(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& build);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Whether the loop device `name` (loop0), attached with disk sequence
// `attachedSeq`, is detached (the kernel gives it a new diskseq, or it is gone)
// before a bound only a failure reaches. `losetup -d` returns at once while
// another process has the device open (a parallel test probing drives), and
// the kernel detaches it when that process closes it.
bool loopDetachedWithin(const std::string& name, std::int64_t attachedSeq, int seconds = 30);

// Flips the bits of `mask` in one byte of a file (all of them by default).
inline void flipByte(const std::filesystem::path& file, std::uint64_t offset, unsigned char mask = 0xFF) {
    std::string bytes = readFile(file);
    bytes.at(offset) = static_cast<char>(static_cast<unsigned char>(bytes.at(offset)) ^ mask);
    writeFile(file, bytes);
}

// Runs body in a forked child (for process-wide state such as a cancel request,
// porcelain mode or a resource limit) and returns its exit status; the child
// exits with body's value (98 for an exception).
int runInChild(const std::function<int()>& body);
// In a forked child: runs body and ends the process with its result (98 when it
// throws), its output flushed.
[[noreturn]] void exitWithResultOf(const std::function<int()>& body);

// Confines the calling thread to the first processor it may run on; throws when
// the system refuses.
void confineThisThreadToOneProcessor();

// A forked copy of this test program that waits until the object goes, then is
// killed and reaped: a live process of this program, as an engine writing
// beside the code under test would be.
class WaitingCopy {
public:
    WaitingCopy();
    ~WaitingCopy();
    WaitingCopy(const WaitingCopy&) = delete;
    WaitingCopy& operator=(const WaitingCopy&) = delete;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// The id of a process of this program that has ended and been reaped.
int goneProcessId();

// The argument vector that runs mkfs.btrfs with these arguments, again when a
// loop device that another process detached meanwhile fails its mount check.
std::vector<std::string> mkfsBtrfs(const std::vector<std::string>& arguments);
// The script behind mkfsBtrfs, for shell text: it takes mkfs.btrfs's arguments.
std::string mkfsBtrfsScript();

// Debian's par2 verifying the recovery set of `file` in `folder`.
inline CommandResult verifyWithPar2(const std::filesystem::path& folder, const std::string& file) {
    return runCommand(
        {"par2", "verify", "-q", "-q", "-B" + folder.string(), (folder / (file + ".par2")).string()});
}

}  // namespace tvn::test
