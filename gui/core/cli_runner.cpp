/*
 * Finds the engine executable by building an ordered list of candidate paths and taking the first
 * one this user may execute. The one-argument locate() collects the surroundings (running
 * program's folder, working directory, build tree) and passes them to the longer overload, which
 * walks the list from candidatePaths(). The constructor then tests the chosen path again, so a
 * CliRunner exists only for a path that passed both tests. When no candidate passes, the error
 * carries every path tried.
 */
#include "core/cli_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/build_layout.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Counts the starting folder itself, so a climb looks at that folder and at most nine above it.
constexpr int kClimbDirectories = 10;
// The layouts of a development tree: the usual build folders, and where this
// project's CMake build puts the engine.
constexpr const char* kBuildCandidates[] = {"build/tolvane-cli", "build/Release/tolvane-cli",
                                            "build/Debug/tolvane-cli", "build/engine/cli/tolvane-cli"};

// Purely textual, so symbolic links stay unresolved. "/a/b/../c/" becomes "/a/c"; the root "/" has
// no relative part and is kept as it is. Equal spellings matter because candidatePaths() compares
// strings to drop duplicates.
fs::path standardized(const fs::path& path) {
    fs::path p = path.lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // no trailing separator
    return p;
}

bool isExecutable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Empty when the link cannot be read; candidatePaths() then leaves this climb out.
fs::path runningProgramDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

}  // namespace

CliRunnerError CliRunnerError::notFound(std::vector<std::string> searched) {
    std::string text =
        "tolvane-cli not found. Tolvane cannot run without its engine; reinstall the application or build "
        "the engine with `cmake -S . -B build -G Ninja && cmake --build build --target tolvane-cli`. "
        "Searched:";
    for (std::size_t i = 0; i < searched.size(); ++i) text += (i == 0 ? "\n  " : "\n  ") + searched[i];
    return CliRunnerError(Kind::NotFound, std::move(searched), text);
}

CliRunnerError CliRunnerError::notExecutable(const std::string& path) {
    return CliRunnerError(Kind::NotExecutable, {path}, "tolvane-cli at " + path + " is not executable.");
}

CliRunner::CliRunner(fs::path cliPath, bool fromWorkingDirectory)
    : cliPath_(std::move(cliPath)), fromWorkingDirectory_(fromWorkingDirectory) {
    // Existence is tested before permission, since access() fails for a missing file too and would
    // report it as not executable. stat() follows links, so a link to a directory counts as not
    // found.
    struct stat st {};
    if (::stat(cliPath_.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        throw CliRunnerError::notFound({cliPath_.string()});
    if (!isExecutable(cliPath_)) throw CliRunnerError::notExecutable(cliPath_.string());
}

std::vector<CliRunner::Candidate> CliRunner::candidatePaths(const std::optional<fs::path>& executable,
                                                            const fs::path& moduleDirectory,
                                                            const fs::path& workingDirectory,
                                                            const std::optional<fs::path>& buildTreeEngine) {
    std::vector<Candidate> list;
    std::set<std::string> seen;
    const auto add = [&](const fs::path& path, bool fromWorkingDirectory) {
        const fs::path p = standardized(path);
        // The first listing of a path wins, together with its flag. The working directory is
        // therefore climbed last: a path also reached from the app's folder keeps false.
        if (seen.insert(p.string()).second) list.push_back({p, fromWorkingDirectory});
    };
    std::vector<std::pair<fs::path, bool>> roots;
    if (executable) {
        const fs::path folder = standardized(executable->parent_path());
        add(folder / executableName, false);
        add(folder / InstalledLayout::engineFromAppFolder, false);
        if (buildTreeEngine) add(*buildTreeEngine, false);
        roots.emplace_back(folder, false);
    }
    if (!moduleDirectory.empty()) roots.emplace_back(moduleDirectory, false);
    if (!workingDirectory.empty()) roots.emplace_back(workingDirectory, true);
    for (const auto& [root, fromWorkingDirectory] : roots) {
        fs::path dir = standardized(root);
        for (int level = 0; level < kClimbDirectories; ++level) {
            for (const char* name : kBuildCandidates) add(dir / name, fromWorkingDirectory);
            // Stops early at the top: the parent of "/" is "/" again, and the parent of a relative
            // "a" is empty. From "/x/y" the folders are "/x/y", "/x" and "/".
            const fs::path parent = dir.parent_path();
            if (parent == dir || parent.empty()) break;
            dir = parent;
        }
    }
    return list;
}

CliRunner CliRunner::locate(const std::optional<fs::path>& executable, const fs::path& moduleDirectory,
                            const fs::path& workingDirectory,
                            const std::optional<fs::path>& buildTreeEngine) {
    const auto candidates = candidatePaths(executable, moduleDirectory, workingDirectory, buildTreeEngine);
    for (const auto& c : candidates) {
        if (isExecutable(c.path)) return CliRunner(c.path, c.fromWorkingDirectory);
    }
    std::vector<std::string> searched;
    for (const auto& c : candidates) searched.push_back(c.path.string());
    throw CliRunnerError::notFound(std::move(searched));
}

CliRunner CliRunner::locate(const std::optional<fs::path>& executable) {
    std::error_code ec;
    // Fails when, for example, the directory has been deleted; an empty path is passed on then,
    // which skips that climb instead of ending the search.
    const fs::path cwd = fs::current_path(ec);
    std::optional<fs::path> buildTreeEngine;
    if (executable && BuildLayout::compiled().isBuildTreeApp(*executable))
        buildTreeEngine = BuildLayout::compiled().enginePath;
    return locate(executable, runningProgramDirectory(), ec ? fs::path() : cwd, buildTreeEngine);
}

}  // namespace tolvane
