#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/chunk_record.h"

namespace tvn {

inline constexpr const char* kArchiveManifestSchemaV1 = "tolvane-manifest-v1";

// The in-memory form of an archive's manifest.toml: a plain value with no behaviour.
// Every field starts from the default below, both in the capture and in the reader.
// An empty string means the value is absent; the writer then omits optional keys.
// Fields are named after their manifest keys (table noted where it is not obvious).
struct ArchiveManifest {
    struct ReadError {  // a source region left unreadable and zero-filled in the image
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    struct VolumeConsistencyRecord {  // what the source guard did with one volume
        std::string volume;
        std::string mount_paths;  // joined with "; "
        std::string result;       // "locked-and-dismounted", "locked" or "not-guarded"
        std::string detail;
    };
    struct SnapshotRecord {  // one volume range read from a snapshot
        std::string volume;
        std::string mount_paths;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::string source;
        std::string taken_utc;
        std::uint64_t from_raw_offset = 0;
        bool bitlocker = false;
        std::string detail;
    };
    struct AffectedFileRecord {  // a file on the source that overlaps unreadable regions
        std::string volume;
        std::string path;
        std::uint64_t file_size = 0;
        std::uint64_t bad_bytes = 0;
    };
    struct Provenance {  // the user's description of the drive
        std::string owner;
        std::string computer;
        std::string in_use_from;
        std::string in_use_to;
        std::string why_archived;
        std::string contents_summary;
    };

    // [tool]
    std::string tool_name;
    std::string tool_version;
    // [capture]
    std::string capture_date_utc;
    std::string machine;
    std::string label;
    std::string archive_id;
    // [source_drive]
    std::int32_t physical_drive_number = -1;
    std::string model;
    std::string serial;
    std::string bus_type;
    std::uint64_t size_bytes = 0;
    std::uint32_t sector_size = 512;
    std::string source_kind = "physical-drive";  // or "image-file"
    // [source_image]
    std::string source_image_path;
    std::string container_format;
    std::string disk_uuid;
    std::string creator;
    std::uint32_t physical_sector_size = 0;  // 0 = unknown
    std::string source_md5;
    std::string source_sha1;
    // The declared hashes checked against the imported data: "match" or
    // "mismatch" (empty when not checked), with what the data hashed to.
    std::string source_md5_check;
    std::string source_md5_computed;
    std::string source_sha1_check;
    std::string source_sha1_computed;
    std::string case_number;
    std::string evidence_number;
    std::string examiner;
    std::string description;
    std::string acquired_date;
    std::string map_file;
    // [format]
    std::string schema = kArchiveManifestSchemaV1;
    std::string compression = "zstd";
    std::int32_t compression_level = 19;
    std::int32_t compression_workers = 1;
    bool compression_long_distance = false;
    std::uint64_t chunk_size = 0;        // target raw bytes per chunk
    std::uint64_t frame_span_bytes = 0;  // raw bytes per frame; 0 = one frame per chunk
    std::string image_base_name;
    // [integrity]
    std::string raw_image_sha256;
    std::uint64_t raw_image_size = 0;
    // [[chunks]], in raw-image order (record order, never name order, is authoritative)
    std::vector<ChunkRecord> chunks;
    // [capture_consistency]
    std::string consistency_requested;
    std::string consistency_result;
    std::vector<VolumeConsistencyRecord> consistency_volumes;
    std::vector<SnapshotRecord> consistency_snapshots;
    // [rescue]; an empty mode means no [rescue] table
    std::string rescue_mode;
    std::string rescue_read_order;
    std::uint64_t rescue_priority_cached_bytes = 0;
    std::uint64_t rescue_priority_failed_bytes = 0;
    std::uint64_t rescue_passes = 0;
    std::uint64_t rescue_recovered_bytes = 0;
    std::uint64_t rescue_final_bad_bytes = 0;
    std::uint64_t rescue_timeouts = 0;
    // [source_health]
    std::string source_health_file;
    std::string source_health_sha256;
    std::string source_health_assessment;
    // [signature]; an empty scheme means unsigned
    std::string signature_scheme;
    std::string signature_file;
    std::string signature_signer_fingerprint;
    // [par2]
    std::int32_t par2_redundancy_percent = 100;
    std::optional<bool> par2_generated;  // absent: unknown (older manifests)
    // [[read_errors.regions]], in the order the capture listed them
    std::vector<ReadError> read_errors;
    // [[affected_files]]
    std::vector<AffectedFileRecord> affected_files;
    // [notes]
    std::string notes;
    // [provenance]
    Provenance provenance;
    // [host]
    std::string host_os;
};

}  // namespace tvn
