#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvn {

struct ArchiveManifest;

// How much of an archive its PAR2 recovery data covers, and building the sets a
// finished archive lacks. A chunk counts as covered only when its index file and
// at least one non-empty recovery volume are present and listed in
// MANIFEST.sha256: files written but never listed (an interrupted build) do not.

struct RecoveryCoverage {
    std::uint64_t total = 0;           // chunks the manifest lists
    std::uint64_t covered = 0;         // of those, chunks with a complete, listed set
    std::vector<std::string> missing;  // the other chunks' file names, in manifest order
    std::int32_t redundancy = 100;     // the manifest's PAR2 redundancy in percent

    // "complete" (also for no chunks), "partial" or "pending".
    std::string state() const;
    // One sentence, e.g. "recovery data 3 of 5 chunks (60%), 100% redundancy;
    // damage in the other 2 can be detected but not yet repaired from this archive".
    std::string describe() const;
};

// Throws the ToolError of the manifest or MANIFEST.sha256 reader.
RecoveryCoverage recoveryCoverage(const std::filesystem::path& archiveFolder);
// The same over a manifest already read from the folder; throws the ToolError
// of the MANIFEST.sha256 reader.
RecoveryCoverage recoveryCoverage(const std::filesystem::path& archiveFolder,
                                  const ArchiveManifest& manifest);

struct BuildRecoveryOutcome {
    RecoveryCoverage before;
    RecoveryCoverage after;
    std::uint64_t setsBuilt = 0;        // sets built and entered in MANIFEST.sha256
    std::string skipReason;             // not empty when the archive was not processed at all
    std::vector<std::string> problems;  // "chunk: reason" per chunk left without a set
};

// (chunks done, chunks pending at the start)
using BuildRecoveryProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Builds the set of every uncovered chunk of a finished archive (status
// "complete", no capture journal), holding the archive's capture log lock when
// archive.log exists. Each chunk is proven against the manifest and
// MANIFEST.sha256 first, its set is built in the hidden staging folder
// ".<archive name>.recovery-staging" beside the archive, moved in file by file
// and entered in MANIFEST.sha256 before the next chunk starts. A chunk that
// cannot be read or proven is reported in `problems` and the run goes on;
// archive-level failures throw ToolError, a cancel CancelledError.
BuildRecoveryOutcome buildRecoveryData(const std::filesystem::path& archiveFolder,
                                       const BuildRecoveryProgress& progress);

}  // namespace tvn
