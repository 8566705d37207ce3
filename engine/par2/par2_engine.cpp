/*
 * Routes each request to make, check or repair PAR2 recovery data either to the codec in par2 or
 * to an external program. Creation checks its input, derives slice size, threads and memory
 * through createOptionsFor, and goes to the codec. Verification and repair first look at the
 * stored external engine path, and dataDirectoryFor tells them where the protected file lies. All
 * of this reads one unlocked Settings object, so the setters must finish before worker threads
 * start. With the codec, a ToolError during verify or repair becomes a logged warning and a
 * negative answer, while a cancel passes through to the caller.
 */
#include "par2/par2_engine.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "par2/create.h"
#include "par2/repair.h"
#include "par2/set_reader.h"
#include "par2/verify.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/process.h"
#include "util/system.h"
#include "util/text.h"
#include "util/version.h"

namespace tvn {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

// Process-wide settings: written by the driver before any work, read-only afterwards.
struct Settings {
    std::filesystem::path externalEngine;  // empty: the built-in codec
    std::uint32_t createThreads = 0;       // 0: the default
    std::uint64_t pipelineMemoryBytes = 0;
    // Tells a chosen budget of 0, which turns the pipeline off, from one that was never set. The
    // thread count needs no such flag because 0 already means the default there.
    bool pipelineMemorySet = false;
};

// The object is built on the first call and handed out by reference without a lock, so a write
// that overlaps a read on another thread would be a data race.
Settings& settings() {
    static Settings values;
    return values;
}

// Threads of 0 are replaced here by the process-wide count, whereas a memoryLimit of 0 is passed
// on as it is; createFromBytes relies on that default.
par2::CreateOptions createOptionsFor(std::uint64_t dataBytes, std::int32_t redundancyPercent,
                                     std::uint32_t threads = 0, std::uint64_t memoryLimit = 0) {
    par2::CreateOptions options;
    options.sliceSize = detail::par2SliceSizeFor(dataBytes);
    options.redundancyPercent = redundancyPercent;
    // Zero makes shapeOf derive the count from redundancyPercent; any other value would take
    // precedence over the percentage.
    options.recoverySliceCount = 0;
    options.threads = threads != 0 ? threads : Par2::createThreads();
    options.memoryLimit = memoryLimit;
    return options;
}

// The codec reports fractions; a pending cancel ends the creation at its next
// report, before the caller hears of it.
par2::ProgressFunction progressWrapper(const Par2::Progress& progress) {
    // The lambda holds a reference to the caller's function, so it must not outlive it. The
    // creators below pass it straight into the codec call while their own parameter is still
    // alive. A fraction of 0.25 is reported as 25.
    return [&progress](double fraction) {
        throwIfCancelled("PAR2 creation");
        if (progress) progress(fraction * 100.0);
    };
}

// A chunk name becomes a file name inside the set and beside the chunk.
bool isPlainFileName(const std::string& name) {
    // "." and ".." name folders, a '/' would lead out of the intended folder, and an embedded NUL
    // would cut the name short in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool isRegularFile(const std::filesystem::path& path) {
    // The overload with an error code makes a missing or unreachable path answer false instead of
    // throwing. Links are followed.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

namespace detail {

// An unknown count (0) and a single thread both give 1. Halving rounds down, so 31 gives 15, and
// from 32 upwards the result stays at 16.
std::uint32_t defaultCreateThreads(unsigned hardwareThreads) {
    if (hardwareThreads < 2) return 1;
    if (hardwareThreads < 32) return hardwareThreads / 2;
    return 16;
}

// A quarter of the memory, so 16 GiB gives 4 GiB. At 96 GiB the quarter is exactly 24 GiB, so the
// cap takes over without a jump. Unknown memory counts as 16 GiB would.
std::uint64_t defaultPipelineMemoryBytes(std::uint64_t physicalMemoryBytes) {
    if (physicalMemoryBytes == 0) return 4 * kGiB;
    if (physicalMemoryBytes < 96 * kGiB) return physicalMemoryBytes / 4;
    return 24 * kGiB;
}

std::uint64_t par2SliceSizeFor(std::uint64_t dataBytes) {
    // Divides by 2000 and rounds up. Testing the remainder avoids adding 1999 first, which could
    // overflow for huge inputs. For 10000001 bytes this gives 5001, which the last line rounds to
    // 5004, making 1999 slices.
    std::uint64_t size = dataBytes / 2000 + (dataBytes % 2000 != 0 ? 1 : 0);
    // Up to 8192000 bytes the minimum applies and there are fewer than or exactly 2000 slices; a
    // file of 1048576 bytes gets 256.
    if (size <= 4096) size = 4096;
    // Above 33554432000 bytes the slices stop growing, so their number rises past 2000 instead,
    // and shapeOf refuses a file that would need more than kMaxSlices.
    if (size > 16777216) size = 16777216;
    // shapeOf refuses a size that is not a multiple of 4. Both bounds are multiples of 4
    // themselves, so rounding up cannot leave the range.
    return (size + 3) / 4 * 4;
}

}  // namespace detail

void Par2::setRecoveryEngineOverride(const std::filesystem::path& path) {
    if (path.empty()) {
        settings().externalEngine.clear();
        return;
    }
    std::error_code ec;
    // runExternalOperation starts the program with the set's folder as its working directory, so a
    // relative path must be resolved now, against the folder the user gave it in.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) throw ToolError("failed to resolve --recovery-engine path: " + ec.message());
    if (!isRegularFile(absolute)) throw ToolError("--recovery-engine is not a file: " + pathToUtf8(absolute));
    // Stored only after both checks, so a refused path leaves the previous engine in force.
    settings().externalEngine = absolute;
    // Only verify and repair call it out; recovery data is always made by the codec here.
    logWarn("UNATTESTED external recovery engine given: " + pathToUtf8(absolute) +
            ". It verifies and repairs recovery data in place of Tolvane's own PAR2 engine, so those "
            "results come from software Tolvane did not build; recovery data is always built by Tolvane's "
            "own engine.");
}

Par2EngineInfo Par2::engineInfo() {
    Par2EngineInfo info;
    const std::filesystem::path& external = settings().externalEngine;
    if (external.empty()) {
        info.authenticode = "built-in";
        info.attested = true;
        info.user_override = false;
        info.detail = std::string("Tolvane's own PAR2 engine, version ") + kToolVersion +
                      ". No external recovery executable is used or required.";
    } else {
        info.path = pathToUtf8(external);
        info.authenticode = "unattested";
        info.attested = false;
        info.user_override = true;
        info.detail =
            "user-supplied external recovery engine; it verifies and repairs in place of Tolvane's own "
            "engine, "
            "which still builds recovery data";
    }
    return info;
}

void Par2::setCreateThreads(std::uint32_t count) { settings().createThreads = count; }

std::uint32_t Par2::createThreads() {
    if (settings().createThreads != 0) return settings().createThreads;
    // Computed afresh on each call and not stored, so createThreadsChosen still answers false
    // afterwards.
    return detail::defaultCreateThreads(usableProcessors());
}

bool Par2::createThreadsChosen() { return settings().createThreads != 0; }

void Par2::setPipelineMemoryBytes(std::uint64_t bytes) {
    settings().pipelineMemoryBytes = bytes;
    // From here on even a stored 0 is returned as the budget instead of the default.
    settings().pipelineMemorySet = true;
}

std::uint64_t Par2::pipelineMemoryBytes() {
    if (settings().pipelineMemorySet) return settings().pipelineMemoryBytes;
    return detail::defaultPipelineMemoryBytes(physicalMemoryBytes());
}

void Par2::create(const std::filesystem::path& outputFolder, const std::vector<std::filesystem::path>& inputs,
                  std::int32_t redundancyPercent, const Progress& progress) {
    if (inputs.empty()) throw ToolError("Par2::create called with no inputs");
    if (inputs.size() > 1)
        throw ToolError("Tolvane creates one PAR2 set per file; asked for " + std::to_string(inputs.size()));
    ensureDirectory(outputFolder);
    const std::filesystem::path& input = inputs.front();
    std::filesystem::path indexFile = outputFolder / input.filename();
    // Appending keeps the input's own extension: "a.bin" becomes "a.bin.par2". Replacing the
    // extension would lose ".bin", and the chunk name could no longer be recovered from the set's
    // name.
    indexFile += ".par2";
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(input, ec);
    // The error is tested along with the size because a failed file_size returns a huge value, not
    // 0.
    if (ec || size == 0) throw ToolError("cannot size input for PAR2 creation: " + pathToUtf8(input));
    par2::create(input, indexFile, createOptionsFor(size, redundancyPercent, 0, fileCreationMemoryBytes()),
                 progressWrapper(progress));
}

void Par2::createFromFile(const std::filesystem::path& folder, const std::string& chunkName,
                          std::int32_t redundancyPercent, const Progress& progress, std::uint32_t threads,
                          std::uint64_t memoryLimit, WrittenFiles* written) {
    // Checked before the name is joined to the folder, so the input and the set files named after
    // it stay in that folder.
    if (!isPlainFileName(chunkName))
        throw ToolError("cannot create PAR2 for a chunk whose name is not a plain file name: " + chunkName);
    const std::filesystem::path input = folder / utf8ToPath(chunkName);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(input, ec);
    if (ec || size == 0) throw ToolError("cannot size input for PAR2 creation: " + pathToUtf8(input));
    std::vector<par2::WrittenFile> files;
    par2::create(input, folder / utf8ToPath(chunkName + ".par2"),
                 createOptionsFor(size, redundancyPercent, threads,
                                  memoryLimit != 0 ? memoryLimit : fileCreationMemoryBytes()),
                 progressWrapper(progress), written != nullptr ? &files : nullptr);
    if (written == nullptr) return;
    // Appends without clearing, so a caller can gather several sets in one list. It runs only
    // after the codec has returned; if creation throws, the caller's list is unchanged.
    for (par2::WrittenFile& file : files) written->emplace_back(std::move(file.path), std::move(file.sha256));
}

std::uint64_t Par2::fileCreationMemoryBytes() {
    const std::uint64_t budget = pipelineMemoryBytes();
    // A budget of 0 switches off the background pipeline, not creation from files, which still
    // needs a working amount and so falls back to the default.
    return budget != 0 ? budget : detail::defaultPipelineMemoryBytes(physicalMemoryBytes());
}

void Par2::createFromBytes(const std::filesystem::path& outputFolder, const std::string& chunkName,
                           const std::vector<std::uint8_t>& bytes, std::int32_t redundancyPercent,
                           const Progress& progress, WrittenFiles* written, std::uint32_t threads) {
    if (bytes.empty()) throw ToolError("cannot create PAR2 for an empty chunk: " + chunkName);
    if (!isPlainFileName(chunkName))
        throw ToolError("cannot create PAR2 for a chunk whose name is not a plain file name: " + chunkName);
    ensureDirectory(outputFolder);
    const std::filesystem::path indexFile = outputFolder / utf8ToPath(chunkName + ".par2");
    std::vector<par2::WrittenFile> files;
    // No memory limit is given here, unlike in createFromFile: the chunk is already held in memory
    // by the caller.
    par2::createFromBytes(bytes, chunkName, indexFile,
                          createOptionsFor(bytes.size(), redundancyPercent, threads),
                          progressWrapper(progress), written != nullptr ? &files : nullptr);
    if (written == nullptr) return;
    for (par2::WrittenFile& file : files) written->emplace_back(std::move(file.path), std::move(file.sha256));
}

// A repairable set also gives false; callers that need to tell it from a damaged one use assess.
bool Par2::verify(const std::filesystem::path& setFile) { return assess(setFile) == SetHealth::intact; }

bool Par2::verifyCheckedSet(const std::filesystem::path& setFile) {
    return assessWith(setFile, par2::RecoveryCheck::whenUsed) == SetHealth::intact;
}

Par2::SetHealth Par2::assess(const std::filesystem::path& setFile) {
    return assessWith(setFile, par2::RecoveryCheck::whenRead);
}

Par2::SetHealth Par2::assessWith(const std::filesystem::path& setFile, par2::RecoveryCheck recoveryCheck) {
    // A nonzero exit status of any kind counts as damaged, so `repairable` can come only from the
    // codec.
    if (!settings().externalEngine.empty())
        return runExternalOperation("verify", setFile) == 0 ? SetHealth::intact : SetHealth::damaged;
    const std::string name = pathToUtf8(setFile.filename());
    try {
        const par2::VerifyReport report = par2::verify(setFile, dataDirectoryFor(setFile), {}, recoveryCheck);
        if (report.allIntact) return SetHealth::intact;
        logWarn("PAR2 verify: " + report.summary + " (" + name + ")");
        return report.repairPossible ? SetHealth::repairable : SetHealth::damaged;
    } catch (const CancelledError&) {
        // Rethrown before the ToolError handler is tried, so a cancel reaches the caller and is
        // not reported as a damaged set.
        throw;
    } catch (const ToolError& error) {
        logWarn("PAR2 verify could not read the set (" + name + "): " + error.what());
        // A set that cannot be read offers no basis for a repair, so it is damaged and not
        // repairable. Exceptions other than ToolError are not caught and reach the caller.
        return SetHealth::damaged;
    }
}

bool Par2::repair(const std::filesystem::path& setFile, std::string* why) {
    const std::string name = pathToUtf8(setFile.filename());
    if (!settings().externalEngine.empty()) {
        const int status = runExternalOperation("repair", setFile);
        // `why` is written only on failure and keeps its old content on success, so callers must
        // go by the return value.
        if (status != 0 && why != nullptr)
            *why =
                "the external PAR2 engine exited with status " + std::to_string(status) + " (" + name + ")";
        return status == 0;
    }
    try {
        const par2::RepairReport report = par2::repair(setFile, dataDirectoryFor(setFile), {});
        if (report.success) return true;
        logWarn("PAR2 repair: " + report.summary + " (" + name + ")");
        if (why != nullptr) *why = report.summary + " (" + name + ")";
        return false;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        logWarn("PAR2 repair could not use the set (" + name + "): " + error.what());
        if (why != nullptr) *why = "could not use the set (" + name + "): " + error.what();
        return false;
    }
}

bool Par2::usesLegacyRecoveryFolder(const std::filesystem::path& archiveFolder) {
    // Not followed: a root run must not take a link the folder's owner planted
    // for the archive's own recovery folder.
    std::error_code ec;
    // A missing folder yields a status that is neither link nor directory, so the answer is false
    // and recoveryDirectory returns the archive folder itself.
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(archiveFolder / "recovery", ec);
    if (std::filesystem::is_symlink(status))
        throw ToolError(
            "refusing to use the recovery folder " + pathToUtf8(archiveFolder / "recovery") +
            ": it is a symbolic link, and recovery data is only read and written inside the archive");
    return std::filesystem::is_directory(status);
}

std::filesystem::path Par2::recoveryDirectory(const std::filesystem::path& archiveFolder) {
    return usesLegacyRecoveryFolder(archiveFolder) ? archiveFolder / "recovery" : archiveFolder;
}

namespace {

// The chunk's non-empty recovery volumes in `folder`, up to `limit` of them.
std::vector<std::filesystem::path> recoveryVolumes(const std::filesystem::path& folder,
                                                   const std::string& chunkName, std::size_t limit) {
    std::vector<std::filesystem::path> volumes;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return volumes;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return volumes;
    const std::string prefix = chunkName + ".vol";
    // This increment is the throwing form, so a listing that breaks off raises an error instead of
    // passing for a complete one. Stopping at `limit` spares hasRecoveryVolume the rest of the
    // folder.
    for (; it != std::filesystem::directory_iterator() && volumes.size() < limit; ++it) {
        const std::filesystem::path& path = it->path();
        const std::string name = pathToUtf8(path.filename());
        // The ".vol" in the prefix keeps out the index file and longer chunk names: for chunk "a"
        // the prefix "a.vol" matches "a.vol0+1.par2" but neither "a.par2" nor "a.bin.vol0+1.par2".
        if (!name.starts_with(prefix) || path.extension() != ".par2") continue;
        if (!isRegularFile(path)) continue;
        const std::uint64_t size = std::filesystem::file_size(path, ec);
        // A file that vanishes between the two checks sets the error code and is skipped. The next
        // successful call clears the code again.
        if (!ec && size != 0) volumes.push_back(path);
    }
    return volumes;
}

}  // namespace

bool Par2::hasRecoveryVolume(const std::filesystem::path& folder, const std::string& chunkName) {
    return !recoveryVolumes(folder, chunkName, 1).empty();
}

std::filesystem::path Par2::recoverySetFile(const std::filesystem::path& folder,
                                            const std::string& chunkName) {
    const std::filesystem::path index = folder / utf8ToPath(chunkName + ".par2");
    if (isRegularFile(index)) return index;
    // Directory order is unspecified, so all volumes are gathered before the smallest is chosen;
    // stopping at the first would make the result vary between runs.
    std::vector<std::filesystem::path> volumes = recoveryVolumes(folder, chunkName, SIZE_MAX);
    if (volumes.empty()) return {};
    // The comparison is by text, not by number, so "c.vol10+1.par2" comes before "c.vol2+1.par2".
    return *std::min_element(volumes.begin(), volumes.end());
}

int Par2::runExternalOperation(const char* operation, const std::filesystem::path& setFile) {
    // The program runs in the set's folder, so a relative set path is made whole first.
    const std::filesystem::path set = std::filesystem::absolute(setFile);
    ProcessOptions options;
    options.workingDirectory = set.parent_path().native();
    options.captureOutput = false;
    options.supervise = true;
    options.pollIntervalMs = 200;
    options.killGraceMs = 5000;
    // It reads and writes the archive's files by name: for a caller, with the caller's rights.
    options.runAsInvokingUser = invokingUserFileIdentityAdopted();
    // The data folder is derived from the absolute set path because the program runs in another
    // working directory. If /a/recovery/c.bin.par2 protects /a/c.bin, the program runs in
    // /a/recovery with the arguments verify, -B/a and c.bin.par2.
    const std::vector<std::string> arguments = {operation, "-B" + pathToUtf8(dataDirectoryFor(set)),
                                                pathToUtf8(set.filename())};
    return runProcess(settings().externalEngine, arguments, options).exitCode;
}

std::filesystem::path Par2::dataDirectoryFor(const std::filesystem::path& setFile) {
    const std::filesystem::path folder = setFile.parent_path();
    // A recovery volume protects the same chunk as its index file.
    const std::string name = par2::setStem(pathToUtf8(setFile.filename()));
    if (isRegularFile(folder / utf8ToPath(name))) return folder;
    // With no such file beside the set, the set is taken to lie in a subfolder such as `recovery`,
    // with its data one level up.
    return folder.parent_path();
}

}  // namespace tvn
