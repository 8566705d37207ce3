#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tvn {

// Child processes: the one way the engine starts another program (or itself).
// The child starts in the engine's memory, the starting thread waiting until it
// has exec'd, so a large engine starts children as fast as a small one. No shell is involved and no
// descriptor of the engine reaches the child except its three standard streams, and no signal
// disposition or blocked signal of the engine either. A child is killed when the thread that started
// it ends (PR_SET_PDEATHSIG), so a killed engine leaves no worker running; a child that stays root
// takes root's file system ids back before that signal is set, so exec does not clear it.

struct ProcessOptions {
    // Directory the child starts in; empty keeps the engine's.
    std::string workingDirectory;
    // Child's standard output goes to a pipe read by the engine; its standard
    // input becomes /dev/null.
    bool captureOutput = false;
    // With captureOutput, the child's standard error joins the same pipe.
    bool mergeStderr = false;
    // An open descriptor the child reads as its standard input (it stays open
    // here); -1: as captureOutput says.
    int standardInput = -1;
    // When the engine runs as root: the child runs as the user behind the root
    // process (groups, group and user taken by the engine itself before exec, so
    // the child still ends with the engine), with that user's HOME, USER and
    // LOGNAME and no XDG_ variables. Ignored otherwise.
    bool runAsInvokingUser = false;
    // With runAsInvokingUser, a root engine that knows no invoking user (a root
    // shell, a timer) runs the child as the system's unprivileged account
    // "nobody" instead of refusing. Only for a child that reads nothing by name.
    bool nobodyWithoutInvokingUser = false;
    // "NAME=value" entries for the child's environment, each in place of the
    // engine's variable of that name (and of what runAsInvokingUser sets).
    std::vector<std::string> environment;
    // Receives each piece of captured output as it arrives, on the calling
    // thread. When empty, captured output is collected in ProcessResult::output.
    std::function<void(const char* data, std::size_t size)> onOutput;
    // Most bytes of captured output accepted in total; the largest value means no limit.
    std::uint64_t outputLimit = std::numeric_limits<std::uint64_t>::max();
    // Child leads a process group of its own; cancellation is watched while
    // reading and waiting, and every signal goes to the whole group.
    bool supervise = false;
    // Time-out of each wait for output, and pause between exit checks.
    std::uint32_t pollIntervalMs = 200;
    // Time between SIGTERM and SIGKILL after a cancel.
    std::uint32_t killGraceMs = 5000;
};

// The options of a worker the engine starts to read outside bytes for its
// caller: run as the invoking user, its standard output captured up to
// `outputLimit` bytes (standard error passed through), supervised so that a
// cancel ends it.
ProcessOptions workerProcessOptions(std::uint64_t outputLimit);

struct ProcessResult {
    // 0 to 255 the exit status; 128 + N when killed by signal N; -1 for a stopped child.
    int exitCode = -1;
    // Captured bytes when captureOutput is set and onOutput is empty.
    std::string output;
};

// Starts `program` (a path; PATH is not searched) with `arguments` after the
// program name and the engine's environment, and blocks until it has ended.
// A non-zero exit code is not an error. Throws ToolError when the child cannot
// be started, its output exceeds the limit ("child output exceeds its limit"),
// or waiting fails; throws CancelledError for a cancel of a supervised child.
// In every error path while output is read, and on a cancel, the child has been
// killed and reaped before the error leaves this function. Exceptions thrown by
// onOutput kill the child and pass on.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

// Why a root engine cannot start a child as the invoking user when it knows none,
// and what the person at the screen should do.
inline constexpr const char* kNoInvokingUserMessage =
    "Tolvane reads what is inside an archived image as an ordinary user, never as root, and cannot tell "
    "which user started it (it was started as root, not through sudo or pkexec). Start the app, or run "
    "tolvane-cli, as your own user: it asks for an administrator password itself where it needs one.";

// Throws ToolError(kNoInvokingUserMessage) where runProcess would refuse to start
// a child as the invoking user because a root engine knows none; returns for a
// run as an ordinary user. Lets a command refuse before it makes anything.
void requireInvokingUserForChildren();

}  // namespace tvn
