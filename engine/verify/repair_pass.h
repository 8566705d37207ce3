#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/chunk_record.h"

namespace tvn {

// The repair pass: brings an archive back to a state in which every chunk matches
// its manifest, every chunk has a healthy PAR2 set that agrees with the checksum
// list, the frame index agrees with the chunks, MANIFEST.sha256 is fresh, a
// verification succeeds and ARCHIVE_STATUS.txt says complete.

struct RepairPassResult {
    std::int32_t chunksOk = 0;            // passed the chunk check as they were
    std::int32_t chunksRepairedPar2 = 0;  // rebuilt from their PAR2 set
    std::int32_t chunksFromReplicas = 0;  // restored from a copy
    std::int32_t par2Created = 0;         // sets created or regenerated
    std::int32_t par2Skipped = 0;         // existing sets verified healthy and kept
    std::uint64_t replicasChecked = 0;    // replica folders given
};

// True when the chunk file named by the record exists, has the recorded size and
// the recorded SHA-256; otherwise false with the reason in `reason` ("missing chunk
// file: ...", "... size mismatch: ...", "... SHA-256 mismatch: ..."). Empties the
// reason on success.
bool chunkMatchesManifest(const std::filesystem::path& archive, const ChunkRecord& record,
                          std::string& reason);

// Repairs the archive: a damaged chunk is restored from the first replica that
// holds it intact, else from its own PAR2 set; missing, stale or unhealthy sets are
// rebuilt; the frame index is rebuilt (or removed when it cannot be); then
// MANIFEST.sha256 is rewritten under the rewrite guard taken at the start, the
// archive is verified (unless skipVerify) and only then the status is set to
// "complete". Replicas must be copies of the same archive (checked before anything
// is written). On any failure after the start, including a cancel, the status is
// "failed" with "repair failed: " + the reason and MANIFEST.sha256 is brought up to
// date for the files this pass changed, so the two agree; the error passes on.
RepairPassResult runRepairPass(const std::filesystem::path& archive,
                               const std::vector<std::filesystem::path>& replicas, bool skipVerify);

}  // namespace tvn
