/*
 * Runs a program to its end and returns its status and both output streams, and gives tests a
 * temporary folder that is removed with its owner. The two work together: runProgram sends the
 * child's output to files in a folder the caller supplies, reads them back with slurp and deletes
 * them. Failures to set up a folder, write a file or start a program are thrown as runtime_error,
 * while a program that fails is reported through its status. The remaining helpers split output
 * into lines and make repeatable image data.
 */
#pragma once

// Small helpers of the app core's tests: run a program and collect its output,
// and a private temporary folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tolvane::test {

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A file that does not exist reads as empty text, not as an error.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. A failed open also leaves the stream in a failed state, so the check
// after the write catches it.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Owns its folder alone. Copying is deleted because the first copy destroyed would remove the
// folder under the other.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-gui-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string,
        // and it holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs argv with its output in files of dir (no shell involved) and waits.
inline ProgramRun runProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    // The names are fixed, so two runs at the same time need separate folders.
    const auto outPath = dir / ".run-stdout";
    const auto errPath = dir / ".run-stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input meets end of file at once and cannot wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files in place of pipes, a child with much output cannot block on a full pipe while the
    // parent waits for it.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // The pointers refer to argv's own strings, which outlive the call. argv must not be empty, as
    // its first word names the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path. It returns its error code
    // directly instead of setting errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    ProgramRun run;
    // A child ended by signal 9 gives 137, the form shells use.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

// Empty lines are dropped: "a\n\nb\n" gives "a" and "b". A last line without a newline is kept.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) lines.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A small image whose bytes are neither zero nor trivially compressible.
inline std::string imageBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The fixed start value makes the same size give the same bytes each time. It must not be
    // zero, because these shifts and XORs would then yield zero forever.
    std::uint32_t x = 2463534242u;
    // Only the first half is filled, with values from 0 to 6. For size 10, bytes 0 to 4 are set
    // and bytes 5 to 9 keep their zeros.
    for (std::size_t i = 0; i < size / 2; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x % 7);
    }
    return bytes;
}

}  // namespace tolvane::test
