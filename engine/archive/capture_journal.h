#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/chunk_record.h"

namespace tvn {

// The journal of a capture in progress (capture-state.toml): what a resume needs to
// continue from the last committed chunk without guessing. Members carry the names
// of their keys in the file. All records are plain values; strings hold UTF-8.

inline constexpr std::string_view kCaptureJournalFilename = "capture-state.toml";
inline constexpr std::string_view kCaptureImageBaseName = "image.img.zst";
// The largest journal the reader accepts (64 MiB; exactly this size still passes).
inline constexpr std::uint64_t kCaptureJournalMaxBytes = 67108864;

enum class CaptureState : std::uint32_t {
    initializing = 0,
    capturing = 1,
    paused = 2,
    failed = 3,
    finalizing = 4,
    complete = 5,
};

// The [source] section: what identifies the drive or image file being captured.
struct CaptureSourceIdentity {
    std::int32_t drive_number = -1;  // -1 for an image file
    std::string device_path;
    std::string model;
    std::string serial;
    std::string bus_type;  // exactly "ImageFile" marks an image-file source
    std::uint64_t size_bytes = 0;
    std::uint32_t sector_size = 0;
    std::string first_sample_sha256;  // lowercase hex, or empty when not taken
    std::string last_sample_sha256;

    bool operator==(const CaptureSourceIdentity&) const = default;
};

// The [options] section: the settings that produced the committed chunks.
struct CaptureStoredOptions {
    std::string compression = "zstd";
    std::int32_t compression_level = 19;
    std::int32_t compression_workers = 1;
    bool compression_long_distance = false;
    std::uint64_t chunk_size = 0;
    std::uint64_t frame_span_bytes = 0;  // 0: one frame per chunk
    std::string image_base_name{kCaptureImageBaseName};
    std::int32_t par2_redundancy_percent = 100;
    bool skip_par2 = false;
    bool skip_verify = false;
    bool allow_system_drive = false;
    bool skip_drive_health = false;
    std::string signer_fingerprint;
    std::string rescue_mode = "off";
    bool allocation_priority = false;
    std::uint32_t max_consecutive_block_failures = 0;
    bool snapshot_unlocked_bitlocker = false;
    std::string source_image;
    std::string source_image_format;
    std::string source_image_disk_uuid;
    std::string source_image_creator;
    std::uint32_t source_image_physical_sector_size = 0;
    std::string source_image_md5;
    std::string source_image_sha1;
    std::string source_image_case_number;
    std::string source_image_evidence_number;
    std::string source_image_examiner;
    std::string source_image_description;
    std::string source_image_acquired_date;
    std::string source_map;
    std::string consistency_mode = "strict";
    std::string label;
    std::string notes;
    std::string provenance_owner;
    std::string provenance_computer;
    std::string provenance_in_use_from;
    std::string provenance_in_use_to;
    std::string provenance_why_archived;
    std::string provenance_contents_summary;

    bool operator==(const CaptureStoredOptions&) const = default;
};

// One [[read_errors]] row: a source byte range that stayed unreadable.
struct CaptureReadError {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // at least 1
    std::uint32_t attempts = 0;
    std::string last_error;

    bool operator==(const CaptureReadError&) const = default;
};

// One [[snapshots]] row: how one volume of the source was made consistent.
struct SnapshotRange {
    std::string volume;
    std::string mount_points;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string source;
    std::string taken_utc;
    std::uint64_t from_raw_offset = 0;
    bool bitlocker = false;
    std::string detail;

    bool operator==(const SnapshotRange&) const = default;
};

// The [rescue] section: rescue and read-order statistics.
struct CaptureRescueStatistics {
    std::string mode = "off";
    std::uint32_t completed_passes = 0;
    std::uint64_t read_attempts = 0;
    std::uint64_t bytes_initially_unreadable = 0;
    std::uint64_t bytes_recovered = 0;
    std::uint64_t bytes_unrecoverable = 0;
    std::uint64_t timeouts = 0;
    // Empty, "allocated-priority-then-complete-sweep" or "sequential-allocation-unavailable".
    std::string read_order;
    std::uint64_t priority_cached_bytes = 0;
    std::uint64_t priority_failed_bytes = 0;
    std::string last_pass;
    std::string detail;

    bool operator==(const CaptureRescueStatistics&) const = default;
};

// The [consistency] section: what the source lock achieved.
struct CaptureConsistencyOutcome {
    std::string requested_mode = "strict";
    std::string effective_mode = "unknown";  // "pending" until the source lock has decided
    std::uint32_t volumes_discovered = 0;
    std::uint32_t volumes_locked = 0;
    std::uint32_t volumes_dismounted = 0;
    bool fully_consistent = false;
    bool degraded = false;
    std::string detail;

    bool operator==(const CaptureConsistencyOutcome&) const = default;
};

// The [transaction] section: the chunk being written, if any.
struct CaptureTransaction {
    bool active = false;
    std::uint64_t sequence = 0;  // 1-based number of the chunk being written
    std::uint64_t raw_offset = 0;
    std::uint64_t intended_raw_bytes = 0;
    std::string partial_filename;  // the temporary name it is written under
    std::string final_filename;    // its name once committed

    bool operator==(const CaptureTransaction&) const = default;
};

struct CaptureJournal {
    std::uint32_t schema_version = 1;
    std::string archive_id;  // lowercase canonical UUID
    std::string created_utc;
    std::string updated_utc;
    std::string machine;
    CaptureState state = CaptureState::initializing;
    std::string state_detail;
    CaptureSourceIdentity source;
    CaptureStoredOptions options;
    std::uint64_t raw_committed = 0;  // raw bytes covered by `chunks`
    std::vector<ChunkRecord> chunks;  // committed chunks in raw order
    std::vector<CaptureReadError> read_errors;
    std::vector<SnapshotRange> snapshots;
    CaptureRescueStatistics rescue;
    CaptureConsistencyOutcome consistency;
    CaptureTransaction transaction;
};

// "initializing", "capturing", "paused", "failed", "finalizing", "complete";
// "unknown" for any other value.
std::string_view captureStateName(CaptureState state);
// Exact, case-sensitive inverse of captureStateName. Throws ToolError
// "unsupported capture journal state: " + text.
CaptureState parseCaptureState(std::string_view text);

// Whether `current` is the source that `recorded` describes: equal size and sector
// size, then serial, model, bus type and the two sample fingerprints compared
// trimmed and case-folded, a field left empty in `recorded` matching anything. The
// drive number and device path are never compared. On a mismatch `why`, when
// given, receives the reason; on a match it is cleared. Never throws.
bool captureSourceMatches(const CaptureSourceIdentity& recorded, const CaptureSourceIdentity& current,
                          std::string* why = nullptr);

// A new random UUID in lowercase canonical form.
std::string generateArchiveId();
// archiveDirectory / "capture-state.toml".
std::filesystem::path captureJournalPath(const std::filesystem::path& archiveDirectory);

// True for a plain file name that is safe to join to the archive directory: not
// empty, not ending in a blank or a full stop, no byte below 0x20, no 0x7F and none
// of " * / : < > ? \ |. Bytes from 0x80 up are allowed.
bool isSafeFilename(std::string_view name);

// Checks the journal's internal consistency; throws ToolError naming the first
// broken rule.
void validateCaptureJournal(const CaptureJournal& journal);

// Validates, renders and durably replaces the journal of the archive directory; an
// invalid journal is never written and leaves the file on disk as it was. Throws
// ToolError.
void writeCaptureJournalAtomic(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal);

// Reads the journal of the archive directory strictly (unknown or duplicate keys,
// a byte-order mark, invalid UTF-8 and files over 64 MiB are refused), then
// validates it. Throws ToolError for every problem; never returns a partial record.
CaptureJournal readCaptureJournal(const std::filesystem::path& archiveDirectory);

}  // namespace tvn
