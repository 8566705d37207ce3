#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

// Why the engine could not be located; what() is meant for the user.
class CliRunnerError : public std::runtime_error {
public:
    enum class Kind { NotFound, NotExecutable };
    static CliRunnerError notFound(std::vector<std::string> searched);
    static CliRunnerError notExecutable(const std::string& path);
    Kind kind() const { return kind_; }
    const std::vector<std::string>& searched() const { return searched_; }
    bool operator==(const CliRunnerError& other) const {
        return kind_ == other.kind_ && searched_ == other.searched_ && std::string(what()) == other.what();
    }

private:
    CliRunnerError(Kind kind, std::vector<std::string> searched, const std::string& text)
        : std::runtime_error(text), kind_(kind), searched_(std::move(searched)) {}
    Kind kind_;
    std::vector<std::string> searched_;
};

// The engine executable the app runs, found once at start-up. Searches beside
// the app's executable, where an installed copy keeps it
// (<prefix>/libexec/tolvane beside <prefix>/bin), in the build tree the app runs
// from, then in the build folders of a development tree above the app's folder
// and above the working directory.
class CliRunner {
public:
    static constexpr const char* executableName = "tolvane-cli";

    struct Candidate {
        std::filesystem::path path;
        // First listed by the climb from the working directory: anybody who
        // chose that directory chose the engine, so it never runs as root.
        bool fromWorkingDirectory = false;
    };

    // Throws CliRunnerError: notFound (nothing or a directory at the path) or notExecutable.
    explicit CliRunner(std::filesystem::path cliPath, bool fromWorkingDirectory = false);

    // The first candidate this user may execute; throws CliRunnerError.
    static CliRunner locate(const std::optional<std::filesystem::path>& executable);
    // buildTreeEngine: the build tree's engine, when the executable is that
    // build tree's app.
    static CliRunner locate(const std::optional<std::filesystem::path>& executable,
                            const std::filesystem::path& moduleDirectory,
                            const std::filesystem::path& workingDirectory,
                            const std::optional<std::filesystem::path>& buildTreeEngine = std::nullopt);
    // Ordered candidates without duplicates: beside the executable, the
    // installed layout's engine and the build tree's, then the climbs from the
    // executable's folder, the folder of the running program and the working
    // directory.
    static std::vector<Candidate> candidatePaths(
        const std::optional<std::filesystem::path>& executable, const std::filesystem::path& moduleDirectory,
        const std::filesystem::path& workingDirectory,
        const std::optional<std::filesystem::path>& buildTreeEngine = std::nullopt);

    const std::filesystem::path& cliPath() const { return cliPath_; }
    bool foundFromWorkingDirectory() const { return fromWorkingDirectory_; }

private:
    std::filesystem::path cliPath_;
    bool fromWorkingDirectory_;
};

}  // namespace tolvane
