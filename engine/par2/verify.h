#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvn::par2 {

// Verification of the data files one PAR 2.0 set protects.

enum class SliceState : std::uint32_t {
    good = 0,     // its CRC-32 and MD5 match the set
    damaged = 1,  // present, but a checksum differs
    missing = 2,  // the file is absent or ends before the slice starts
};

struct FileStatus {
    std::string name;            // from the file's description
    std::filesystem::path path;  // the data folder joined with `name`
    bool exists = false;         // a regular file (links followed) is at `path`
    bool intact = false;         // exactly as described
    std::uint64_t expectedSize = 0;
    std::uint64_t actualSize = 0;    // bytes read; 0 when absent
    std::vector<SliceState> slices;  // one per slice of the described length
    std::uint64_t goodSlices = 0;
    std::uint64_t damagedSlices = 0;
    std::uint64_t missingSlices = 0;
};

struct VerifyReport {
    bool allIntact = false;                     // no slice needs repair and every file is intact
    bool repairPossible = false;                // not allIntact, and enough recovery slices exist
    std::uint64_t recoverySlicesAvailable = 0;  // distinct recovery slices read
    std::uint64_t slicesNeedingRepair = 0;      // damaged + missing over all files
    std::uint64_t damagedPackets = 0;
    std::vector<FileStatus> files;  // one per recoverable file, in Main packet order
    std::string creator;
    std::string summary;  // one sentence for logs
};

// How a set's recovery slice packets are checked as the set is read.
enum class RecoveryCheck {
    // Each is hashed: recoveryExponents and damagedPackets count only intact ones.
    whenRead,
    // Those that follow one another from a file's start with a packet (or the
    // file's end) right after them are taken unhashed, for readRecoveryData to
    // check when one is used: a repair reads a few, and a verification whose
    // caller has just checked the set files' bytes by other means (an archive's
    // SHA-256 inventory) needs none of them hashed again.
    whenUsed,
};

// Reads the set that `setFile` belongs to (the file itself and the recovery
// volumes beside it named after its stem) and checks every recoverable file,
// looked up by name in `dataFolder`. `progress` (may be empty) receives the
// fraction of files checked. With RecoveryCheck::whenUsed, recovery slices
// counted available include those taken unhashed. Throws ToolError when the set
// cannot be used.
VerifyReport verify(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress,
                    RecoveryCheck recoveryCheck = RecoveryCheck::whenRead);

// The files of the set `setFile` belongs to, as verify reads them: the file
// itself when present, then the recovery volumes beside it named after its stem.
// Throws ToolError when there is none.
std::vector<std::filesystem::path> setFiles(const std::filesystem::path& setFile);

// Hands every byte of a file, in order, to another pass over it.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// verify's check of a set that protects one file, made in the same read as
// another pass over that file: the `size` bytes of `fd` (the file verify would
// check as `fileName` beside the set) are read once from the start, each piece
// handed to `take` in order, while other threads check its slices. Returns
// whether verify with RecoveryCheck::whenUsed would find the set all intact;
// nullopt when the set cannot be read, or does not protect exactly that one
// file of that size with a checksum for each slice (the bytes are handed over
// all the same). Throws ToolError when the file cannot be read whole;
// CancelledError on cancel.
std::optional<bool> checkWhileReading(const std::filesystem::path& setFile, const std::string& fileName,
                                      int fd, std::uint64_t size, const ByteSink& take);

}  // namespace tvn::par2
