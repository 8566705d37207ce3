/*
 * Range-checks the settings of a capture and converts them to and from the form the capture
 * journal stores. Validation looks at the option values alone, before any drive or file is opened.
 * Recording replaces "use the default" values with concrete numbers, so the options rebuilt for a
 * resume carry the numbers the capture started with. Recording and rebuilding mirror each other
 * field by field, so a setting added to one and not the other is lost on resume. Neither of them
 * calls the validation.
 */
#include "capture/archive_options.h"

#include <algorithm>

#include "archive/manifest_signature.h"
#include "sources/image_file_source.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {

// The names returned here are what the journal stores, and parseRescueMode must accept each of
// them or a resume fails. A value without its own case is stored as "none".
std::string rescueModeName(RescueMode mode) {
    switch (mode) {
        case RescueMode::gentle:
            return "gentle";
        case RescueMode::thorough:
            return "thorough";
        default:
            return "none";
    }
}

// The aliases do not survive a round trip: "aggressive" parses to thorough, which rescueModeName
// writes back as "thorough".
RescueMode parseRescueMode(std::string_view text) {
    if (text == "none" || text == "off") return RescueMode::none;
    if (text == "gentle") return RescueMode::gentle;
    if (text == "thorough" || text == "aggressive") return RescueMode::thorough;
    throw ToolError("unknown rescue mode '" + std::string(text) + "' (expected none, gentle, or thorough)");
}

void validateArchiveOptions(const ArchiveOptions& o) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is
    // above 22. Zero passes, because it stands for the default level that recordArchiveOptions
    // fills in.
    if (static_cast<unsigned>(o.zstdLevel) > static_cast<unsigned>(kMaxZstdLevel))
        throw ToolError("--zstd-level must be between 1 and 22");
    if (o.zstdThreads < 0) throw ToolError("--zstd-threads cannot be negative");
    if (o.zstdThreads > kMaxZstdThreads)
        throw ToolError("--zstd-threads must be at most " + std::to_string(kMaxZstdThreads));
    if (o.chunkSizeBytes == 0) throw ToolError("--chunk-size-gib must be greater than zero");
    // A span equal to the chunk size is allowed, and 0 passes too, since it asks for one frame per
    // chunk.
    if (o.frameSpanBytes > o.chunkSizeBytes)
        throw ToolError("--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk");
    // Checked even when recovery data is skipped, because the percentage is journaled either way.
    if (o.par2RedundancyPercent < 1 || o.par2RedundancyPercent > 100)
        throw ToolError("--par2-redundancy must be between 1 and 100");
    // A map describes an image another tool made; for a drive read now it would mark
    // sectors read correctly as unreadable.
    if (!o.mapFile.empty() && o.sourceImage.empty())
        throw ToolError("--map is accepted only with --from-image");
    // Refused here, before the archive folder exists.
    if (!o.sourceImage.empty() && o.consistencyMode == SourceConsistencyMode::snapshot)
        throw ToolError("snapshot consistency does not apply to an image file");
    // Only its form: the identity it names is looked up where the capture runs.
    if (!o.signer.empty()) (void)normalizeCertificateFingerprint(o.signer);
}

// Overwrites every option field it names, and clamps only the failure limit, so the options should
// have passed validateArchiveOptions first.
void recordArchiveOptions(const ArchiveOptions& o, const DriveInfo& source, CaptureJournal& journal) {
    CaptureStoredOptions& s = journal.options;
    s.compression = "zstd";
    // Zero is resolved here and not at resume, so the journal holds the level and worker count in
    // effect at the start, even if a resume runs where the default worker count differs.
    s.compression_level = o.zstdLevel == 0 ? ZstdEncoder::kDefaultLevel : o.zstdLevel;
    s.compression_workers = o.zstdThreads == 0 ? ZstdEncoder::defaultWorkerCount() : o.zstdThreads;
    // Three modes are folded into one flag: automatic is stored as true and comes back from the
    // journal as on.
    s.compression_long_distance = o.longDistanceMode != LongDistanceMode::off;
    s.chunk_size = o.chunkSizeBytes;
    s.frame_span_bytes = o.frameSpanBytes;
    s.image_base_name = std::string(kCaptureImageBaseName);
    s.par2_redundancy_percent = o.par2RedundancyPercent;
    s.skip_par2 = o.skipPar2;
    s.skip_verify = o.skipVerify;
    s.allow_system_drive = o.allowSystemDrive;
    s.skip_drive_health = o.skipDriveHealth;
    s.signer_fingerprint = o.signer;
    s.rescue_mode = rescueModeName(o.rescueMode);
    journal.rescue.mode = s.rescue_mode;
    s.allocation_priority = o.allocationPriority;
    // The journal field is unsigned, so a negative limit is raised to 0, which means never stop.
    // Without the clamp, -1 would turn into a limit of 4294967295.
    s.max_consecutive_block_failures = static_cast<std::uint32_t>(std::max(o.maxConsecutiveFailures, 0));
    s.snapshot_unlocked_bitlocker = o.snapshotUnlockedBitlocker;
    s.consistency_mode = sourceConsistencyModeName(o.consistencyMode);
    journal.consistency.requested_mode = s.consistency_mode;
    s.label = o.label;
    s.notes = o.notes;
    s.provenance_owner = o.provenance.owner;
    s.provenance_computer = o.provenance.computer;
    s.provenance_in_use_from = o.provenance.in_use_from;
    s.provenance_in_use_to = o.provenance.in_use_to;
    s.provenance_why_archived = o.provenance.why_archived;
    s.provenance_contents_summary = o.provenance.contents_summary;

    // Decided from the source record and not from the options. For a drive, the fields below are
    // written as empty or 0, and the empty source_image is what tells archiveOptionsFromJournal
    // that no image was used.
    const bool image = isImageFileSource(source);
    // The absolute path the source was opened from, so a resume finds it from any folder.
    s.source_image = image ? pathToUtf8(source.devicePath.empty() ? o.sourceImage : source.devicePath) : "";
    // Only the file name is kept, as a record of which map was used; it is not enough to open the
    // map again.
    s.source_map = image ? pathToUtf8(o.mapFile.filename()) : "";
    s.source_image_format = image ? source.containerFormat : "";
    s.source_image_disk_uuid = image ? source.diskUuid : "";
    s.source_image_creator = image ? source.creator : "";
    s.source_image_physical_sector_size = image ? source.physicalSectorSize : 0;
    s.source_image_md5 = image ? source.sourceMd5 : "";
    s.source_image_sha1 = image ? source.sourceSha1 : "";
    s.source_image_case_number = image ? source.caseNumber : "";
    s.source_image_evidence_number = image ? source.evidenceNumber : "";
    s.source_image_examiner = image ? source.examiner : "";
    s.source_image_description = image ? source.description : "";
    s.source_image_acquired_date = image ? source.acquiredDate : "";
}

ArchiveOptions archiveOptionsFromJournal(const CaptureJournal& journal) {
    const CaptureStoredOptions& s = journal.options;
    ArchiveOptions o;
    o.driveNumber = journal.source.drive_number;
    o.zstdLevel = s.compression_level;
    o.zstdThreads = s.compression_workers;
    o.longDistanceMode = s.compression_long_distance ? LongDistanceMode::on : LongDistanceMode::off;
    o.chunkSizeBytes = s.chunk_size;
    o.frameSpanBytes = s.frame_span_bytes;
    o.par2RedundancyPercent = s.par2_redundancy_percent;
    o.skipPar2 = s.skip_par2;
    o.skipVerify = s.skip_verify;
    o.allowSystemDrive = s.allow_system_drive;
    o.skipDriveHealth = s.skip_drive_health;
    o.signer = s.signer_fingerprint;
    // Throws ToolError for an unknown stored name, so an unreadable mode stops the resume instead
    // of quietly becoming none.
    o.rescueMode = parseRescueMode(s.rescue_mode);
    o.allocationPriority = s.allocation_priority;
    // The stored value is 32-bit unsigned and the option is a signed int, so anything above
    // 2147483647 is capped there instead of turning negative.
    o.maxConsecutiveFailures =
        static_cast<int>(std::min<std::uint32_t>(s.max_consecutive_block_failures, INT32_MAX));
    o.snapshotUnlockedBitlocker = s.snapshot_unlocked_bitlocker;
    o.consistencyMode = parseSourceConsistencyMode(s.consistency_mode);
    if (!s.source_image.empty()) o.sourceImage = utf8ToPath(s.source_image);
    o.label = s.label;
    o.notes = s.notes;
    o.provenance.owner = s.provenance_owner;
    o.provenance.computer = s.provenance_computer;
    o.provenance.in_use_from = s.provenance_in_use_from;
    o.provenance.in_use_to = s.provenance_in_use_to;
    o.provenance.why_archived = s.provenance_why_archived;
    o.provenance.contents_summary = s.provenance_contents_summary;
    return o;
}

}  // namespace tvn
