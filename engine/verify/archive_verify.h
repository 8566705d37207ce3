#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/sha256_inventory.h"

namespace tvn {

// The end-to-end check of one finished archive directory. It only reads.

// What verify and repair say of a chunk whose file is not the size its
// manifest record gives.
std::string chunkSizeMismatch(const std::string& chunkName, std::uint64_t recorded, std::uint64_t actual);

struct VerifySummary {
    std::uint64_t filesChecked = 0;      // files re-hashed against MANIFEST.sha256
    std::uint64_t par2Sets = 0;          // PAR2 base sets verified
    std::uint64_t par2Healthy = 0;       // of those, the sets found intact
    bool rawImageVerified = false;       // full mode: the decompressed image matched size and SHA-256
    std::string signature = "unsigned";  // the signature verdict's name (no trusted list is passed)
    bool frameIndexPresent = false;
    bool frameIndexMatches = false;
    std::uint64_t frameIndexFrames = 0;
    std::uint64_t seekTablesMatched = 0;  // chunks whose seek table equals their frames
};

// Checks, in this order: the manifest, the SHA-256 inventory, each chunk's
// size against the manifest's compressed_size, the drive-health
// evidence, the manifest signature (an invalid signature fails whether or not the
// manifest declares one), the PAR2 recovery sets against what the manifest claims,
// the frame index and each chunk's seek table against the frames found in the
// chunks (scanned at most once), and with fullHash the whole decompressed raw
// image. Logs each step; in porcelain mode reports progress in the phases
// "verify", "verify-frames", "verify-par2" and "verify-image". Throws ToolError
// with a complete sentence at the first failing check; CancelledError on cancel.
// What `alreadyChecked` (an earlier pass of checkArchiveAhead in this process)
// found, and is still as that pass read it, is not read again: the files it
// found matching are not hashed, and the recovery sets it found intact are
// counted healthy without their PAR2 check.
VerifySummary runVerify(const std::filesystem::path& archive, bool fullHash,
                        const CheckedArchive* alreadyChecked = nullptr);

// The check a user or a schedule runs (verify, health, scheduled-health):
// runVerify, refused before it starts and again after it ends while
// ARCHIVE_STATUS.txt says state=repairing. A repair that is running or was
// stopped part-way has not finished mending the archive, so the archive has
// not passed a check, whatever its files say. Throws as runVerify does.
VerifySummary runArchiveCheck(const std::filesystem::path& archive, bool fullHash);

}  // namespace tvn
