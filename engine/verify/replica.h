#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/canonical_chunks.h"

namespace tvn {

// Copies (replicas) of one archive in different folders: deciding that folders
// hold the same archive (equal archive IDs), inspecting each copy's chunks against
// the canonical chunk list, and restoring one damaged or missing chunk of a copy
// from a healthy copy. Nothing is written to the source copies or to the target's
// metadata; a target chunk is only ever replaced by one rename of a complete,
// synced and re-hashed file.

enum class ReplicaChunkProblem : std::int32_t {
    missing = 0,
    sizeMismatch = 1,
    hashMismatch = 2,
    unusable = 3
};

// One chunk of one copy; `problem` and `detail` only mean something when not ok.
struct ChunkInspection {
    bool ok = false;
    ReplicaChunkProblem problem = ReplicaChunkProblem::missing;
    std::string detail;
};

struct ReplicaChunkIssue {
    std::string chunk;  // canonical file name
    ReplicaChunkProblem problem = ReplicaChunkProblem::missing;
    std::string detail;
};

struct ReplicaMemberReport {
    std::filesystem::path directory;  // canonical
    std::uint64_t chunksChecked = 0;
    std::vector<ReplicaChunkIssue> issues;  // chunk order; empty when every chunk is intact
};

struct ReplicaValidationReport {
    std::string archiveId;
    std::vector<ReplicaMemberReport> members;  // one per copy, in the order given
};

struct ReplicaRepairResult {
    std::string archiveId;                // the target's
    std::string chunk;                    // canonical name
    std::filesystem::path sourceReplica;  // the copy that supplied the chunk; empty when none did
    std::uint64_t bytesCopied = 0;
    bool restored = false;
};

// Validates the copies, the first being the reference: each must be an existing
// folder given once (same canonical path, or the same folder reached another way)
// with a readable manifest and the reference's archive ID. Damaged chunks become
// issues, not failures. Throws ToolError.
ReplicaValidationReport validateArchiveReplicas(const std::vector<std::filesystem::path>& archives);

// Restores chunk `name` of `target` from the first source copy that holds it
// intact. Returns restored false, touching nothing, when the target's chunk is
// already intact. Every source must be another folder holding the same archive.
// Throws ToolError when no source can supply it ("no healthy same-ID replica
// contains chunk ..." with each source's reason); CancelledError between 1 MiB
// reads. The repair temporary beside the chunk is removed on every failure.
ReplicaRepairResult repairArchiveChunkFromReplicas(const std::filesystem::path& target, std::string_view name,
                                                   const std::vector<std::filesystem::path>& replicas);

// Inspects one chunk in a canonical archive folder; never throws for a problem of
// the file (missing, not a direct regular file, resolving outside, wrong size or
// hash, unreadable).
ChunkInspection inspectChunk(const std::filesystem::path& archiveDirectory, const CanonicalChunk& chunk);

// The chunk whose name has the same relativePathKey as `name`. Throws ToolError
// "chunk is not listed in the target manifest: " + name.
const CanonicalChunk& findChunk(const std::vector<CanonicalChunk>& chunks, std::string_view name);

// archiveDirectory joined with the checked relative `name`, refused when its
// parent resolves outside the folder ("archive member path escapes the archive: ").
// The member itself need not exist.
std::filesystem::path safeArchiveMemberPath(const std::filesystem::path& archiveDirectory,
                                            std::string_view name);

// True when `path` (weakly canonical) lies in `directory` or is the folder itself.
bool pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& directory);

// A new, empty file ".tvn-repair-<pid>-<n>.tmp" beside `targetChunk`, created
// exclusively (never through a link) and removed when the object is destroyed
// unless it was handed over with release().
class RepairTemporary {
public:
    RepairTemporary(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~RepairTemporary();
    RepairTemporary(RepairTemporary&& other) noexcept;
    RepairTemporary(const RepairTemporary&) = delete;
    RepairTemporary& operator=(const RepairTemporary&) = delete;
    RepairTemporary& operator=(RepairTemporary&&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // Syncs and closes the file; throws ToolError "writing repair temporary".
    void finishWriting();
    // The file now belongs to the caller (it was renamed into place).
    void release() { armed_ = false; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool armed_ = true;
};

// Tries at most 128 names. Throws ToolError "could not allocate a unique repair
// temporary file" when all are taken, and "creating target-local repair temporary:
// " + path for any other failure.
RepairTemporary createRepairTemporary(const std::filesystem::path& targetChunk);

}  // namespace tvn
