#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tvn {

namespace par2 {
enum class RecoveryCheck;
}

// The one door through which the engine makes, checks and uses recovery data:
// creation always runs the engine's own codec; verification and repair run it
// too, or an external PAR2 program the user named. The settings are written
// once by the command-line driver before any work starts and read without locks
// afterwards, also from worker threads.

// The recovery engine in use, as the doctor command reports it.
struct Par2EngineInfo {
    std::string path;          // the external program's absolute path; empty for the built-in codec
    std::string sha256;        // always empty
    std::string authenticode;  // "built-in" or "unattested"
    bool attested = true;
    bool user_override = false;
    std::string detail;  // one sentence
};

class Par2 {
public:
    Par2() = delete;

    // Percent progress of a creation, 0 to 100.
    using Progress = std::function<void(double percent)>;
    // (written PAR2 file, its SHA-256 as 64 lowercase hexadecimal digits)
    using WrittenFiles = std::vector<std::pair<std::filesystem::path, std::string>>;

    // An empty path brings the built-in codec back. Otherwise the path is made
    // absolute and must name a regular file (links followed); it is then used by
    // every later verify and repair, and a warning is logged. Throws ToolError
    // "failed to resolve --recovery-engine path: " or "--recovery-engine is not a
    // file: "; nothing is stored then.
    static void setRecoveryEngineOverride(const std::filesystem::path& path);
    static Par2EngineInfo engineInfo();

    // 0 brings the default back: half the hardware threads, at least 1, at most 16.
    static void setCreateThreads(std::uint32_t count);
    static std::uint32_t createThreads();
    // Whether a count was set (the user chose it), rather than the default applying.
    static bool createThreadsChosen();

    // Budget of the background recovery pipeline of a capture; 0 turns it off.
    // Once set, the stored value holds; before, detail::defaultPipelineMemoryBytes.
    static void setPipelineMemoryBytes(std::uint64_t bytes);
    static std::uint64_t pipelineMemoryBytes();

    // Builds the set of the one input file in `outputFolder` (created when
    // missing): the index file named after the input with ".par2" appended, and
    // its recovery volumes, holding at most fileCreationMemoryBytes() of the file
    // and its recovery slices. Throws ToolError; CancelledError "cancelled by user
    // during PAR2 creation" when the user cancels while it computes.
    static void create(const std::filesystem::path& outputFolder,
                       const std::vector<std::filesystem::path>& inputs, std::int32_t redundancyPercent,
                       const Progress& progress);
    // The same for the chunk file `chunkName` (a plain file name) in `folder`,
    // with `threads` (0: createThreads()) and within `memoryLimit` bytes (0:
    // fileCreationMemoryBytes()). When `written` is given, the files whose
    // SHA-256 was taken as they were written are appended to it: all of them
    // (index first) when the chunk was held whole, none when it was read a
    // column at a time.
    static void createFromFile(const std::filesystem::path& folder, const std::string& chunkName,
                               std::int32_t redundancyPercent, const Progress& progress,
                               std::uint32_t threads, std::uint64_t memoryLimit,
                               WrittenFiles* written = nullptr);
    // What a creation from a file may hold: the pipeline budget, or its default
    // when the pipeline is off.
    static std::uint64_t fileCreationMemoryBytes();
    // The same from the chunk file's bytes, recorded under `chunkName` (a plain
    // file name). When `written` is given, each file written is appended to it:
    // the index first, then the volumes. `threads` 0 means createThreads().
    static void createFromBytes(const std::filesystem::path& outputFolder, const std::string& chunkName,
                                const std::vector<std::uint8_t>& bytes, std::int32_t redundancyPercent,
                                const Progress& progress, WrittenFiles* written, std::uint32_t threads = 0);

    // True when every file the set protects is intact. A damaged or unusable set
    // gives false with one warning logged (none for the external program, whose
    // exit status alone decides). CancelledError passes; with an external
    // program, a failure to run it is thrown.
    static bool verify(const std::filesystem::path& setFile);
    // verify for a caller that has just checked every byte of the set's own
    // files by other means (an archive's SHA-256 inventory): the protected
    // files are checked against the set as always, but its recovery slices are
    // not hashed again. The external program, when one is named, verifies as
    // usual.
    static bool verifyCheckedSet(const std::filesystem::path& setFile);
    // verify with the verdict kept apart: damage that the set's intact recovery
    // data can repair is `repairable`; an external program's failure is `damaged`
    // (its exit status says no more).
    enum class SetHealth { intact, repairable, damaged };
    static SetHealth assess(const std::filesystem::path& setFile);
    // True when the protected files were repaired or needed nothing; otherwise
    // as verify, and `why`, when given, receives the reason.
    static bool repair(const std::filesystem::path& setFile, std::string* why = nullptr);

    // Older archives keep their sets in a `recovery` folder. Throws ToolError when
    // `recovery` is a symbolic link (never followed).
    static bool usesLegacyRecoveryFolder(const std::filesystem::path& archiveFolder);
    // archiveFolder/recovery for the older layout, else the archive folder.
    static std::filesystem::path recoveryDirectory(const std::filesystem::path& archiveFolder);
    // True when `folder` holds a non-empty regular file named chunkName + ".vol…"
    // with the extension ".par2"; the index file alone does not count. Throws
    // std::filesystem::filesystem_error when the listing breaks off.
    static bool hasRecoveryVolume(const std::filesystem::path& folder, const std::string& chunkName);
    // The file to name the chunk's set by: its index file when that is a regular
    // file, otherwise its first non-empty recovery volume by name (every volume
    // repeats the index packets), otherwise an empty path.
    static std::filesystem::path recoverySetFile(const std::filesystem::path& folder,
                                                 const std::string& chunkName);

private:
    static SetHealth assessWith(const std::filesystem::path& setFile, par2::RecoveryCheck recoveryCheck);
    static int runExternalOperation(const char* operation, const std::filesystem::path& setFile);
    static std::filesystem::path dataDirectoryFor(const std::filesystem::path& setFile);
};

namespace detail {
// The defaults and the creation shape, as pure functions of their inputs.
std::uint32_t defaultCreateThreads(unsigned hardwareThreads);                 // 0 = unknown
std::uint64_t defaultPipelineMemoryBytes(std::uint64_t physicalMemoryBytes);  // 0 = unknown
// About 2000 slices per file: between 4096 bytes and 16 MiB, a multiple of 4.
std::uint64_t par2SliceSizeFor(std::uint64_t dataBytes);
}  // namespace detail

}  // namespace tvn
