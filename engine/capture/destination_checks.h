#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sources/drive_info.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

// What the engine finds out about the place an archive is to be written before
// it creates anything there, and the coded findings a capture and `doctor` act on.

// Facts about a destination. A fresh report has every flag false, every number 0
// and every text and list empty.
struct DestinationReport {
    std::filesystem::path path;              // the destination as given
    std::vector<std::int32_t> backingDisks;  // whole-disk numbers holding it, ascending
    bool diskKnown = false;                  // backing disks found completely, at least one
    bool remote = false;                     // a network filesystem
    bool sharesDiskWithSource = false;       // the source drive is among backingDisks
    bool writable = false;                   // the write probe succeeded
    std::string writeError;                  // why the probe failed; empty otherwise
    bool freeKnown = false;                  // the filesystem statistics could be read
    std::uint64_t freeBytes = 0;             // available to an unprivileged user
    std::uint64_t totalBytes = 0;
    std::string filesystem;                   // type name; "FAT (msdos)" for FAT
    std::uint64_t fileSizeLimit = 0;          // largest file; 0 when unlimited
    bool chunkTooLarge = false;               // fileSizeLimit is below the chunk size
    std::uint64_t estimatedArchiveBytes = 0;  // conservative size of the archive
    bool estimateKnown = false;
};

// One finding: a blocking one stops a capture unless overridden; an advisory one
// is only reported. The message is a sentence without a final full stop.
struct DestinationFinding {
    std::string code;
    bool advisory = false;
    std::string message;
};

// Emitted as a porcelain problem when the archive directory's path is taken.
struct ArchiveDirectoryProblem {
    std::string code;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
};

// The largest file a FAT filesystem holds.
inline constexpr std::uint64_t kFatFileSizeLimit = 4294967295;

// size + floor(size * percent / 100), percent clamped to 0..1000, computed
// without an intermediate product that can overflow: no compression assumed,
// recovery data added. 0 for a size of 0.
std::uint64_t conservativeArchiveBytes(std::uint64_t sourceBytes, int percent);

// Inspects the destination: its nearest existing ancestor's filesystem, the
// disks behind it, a write probe, whether the source drive (-1 for an image
// file) holds it, and the size estimate for a source of sourceBytes (0 when
// unknown). Never throws for an unusable destination: every failure becomes a
// fact of the report. The roots point the disk layer at another system (tests).
DestinationReport inspectDestination(const std::filesystem::path& destination, std::int32_t sourceDrive,
                                     std::uint64_t sourceBytes, int recoveryPercent,
                                     std::uint64_t chunkSizeBytes, const sysdisk::Roots& roots = {});

// The findings of a report, in their fixed order, each at most once.
std::vector<DestinationFinding> destinationFindings(const DestinationReport& report);

// The advisory "destination-shares-usb-controller" finding when the source's USB
// controller is known, the destination's disks are known and not the source's,
// and one of them hangs from the same controller.
std::optional<DestinationFinding> sharedUsbControllerFinding(const UsbLink& sourceLink,
                                                             const DestinationReport& report,
                                                             const sysdisk::Roots& roots = {});

// The problem of an archive directory path that is already taken (a dangling
// symbolic link counts); none when nothing is there. A status that cannot be
// read for another reason than absence throws std::filesystem::filesystem_error.
std::optional<ArchiveDirectoryProblem> existingArchiveDirectoryProblem(
    const std::filesystem::path& directory);

namespace detail {
// The path made absolute, then walked up to the nearest ancestor that exists (a
// status that cannot be read counts as missing); the root when none does.
std::filesystem::path existingAncestor(const std::filesystem::path& path);
// Fills the host facts of the report from the existing ancestor: statistics,
// filesystem, backing disks and the write probe.
void inspectDestinationHost(const std::filesystem::path& ancestor, const std::filesystem::path& destination,
                            DestinationReport& report, const sysdisk::Roots& roots);
}  // namespace detail

}  // namespace tvn
