/*
 * Covers the life of a set of capture options: parsing a rescue mode's name, checking ranges, and
 * storing the options in the capture journal for a later resume. errorOf turns a thrown ToolError
 * into its text, so tables can compare refusals and successes alike. The round-trip tests go
 * through throughTheJournal, which records the options beside a source's identity, writes the
 * journal to a temporary directory, reads it back and rebuilds the options from what was read.
 * Those tests compare both the stored fields and the rebuilt options, since some values change
 * form or are dropped on the way.
 */
#include "capture/archive_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/capture_journal.h"
#include "capture/capture_source_drive.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// Gives the message of a ToolError, or an empty string when the call returns normally. Any other
// exception type passes through and fails the test that made the call.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

TEST(RescueMode, NamesAndAliases) {
    const struct {
        const char* text;
        RescueMode mode;
    } accepted[] = {{"none", RescueMode::none},
                    {"off", RescueMode::none},
                    {"gentle", RescueMode::gentle},
                    {"thorough", RescueMode::thorough},
                    {"aggressive", RescueMode::thorough}};
    // Aliases parse to the same mode as the canonical name, so "off" equals "none" and
    // "aggressive" equals "thorough"; rescueModeName gives back the canonical name.
    for (const auto& c : accepted) EXPECT_EQ(parseRescueMode(c.text), c.mode) << c.text;
    // Matching is exact: case counts, blanks are not trimmed, and an empty string is refused
    // rather than read as none. The message quotes the input as typed, so " thorough" shows its
    // leading space.
    for (const char* text : {"Gentle", "", "NONE", " thorough"}) {
        EXPECT_EQ(errorOf([&] { parseRescueMode(text); }),
                  std::string("unknown rescue mode '") + text + "' (expected none, gentle, or thorough)");
    }
    EXPECT_EQ(rescueModeName(RescueMode::gentle), "gentle");
    EXPECT_EQ(rescueModeName(RescueMode::thorough), "thorough");
    EXPECT_EQ(rescueModeName(RescueMode::none), "none");
    // A number cast into the enum that has no name of its own falls back to "none" instead of
    // failing.
    EXPECT_EQ(rescueModeName(static_cast<RescueMode>(9)), "none");
}

TEST(ArchiveOptions, DefaultsAreTheDocumentedOnes) {
    const ArchiveOptions o;
    EXPECT_EQ(o.driveNumber, -1);
    // 4294967296 is 4 GiB and the frame span below is 256 MiB, so a full chunk holds 16 frames by
    // default.
    EXPECT_EQ(o.chunkSizeBytes, 4294967296u);
    EXPECT_EQ(o.frameSpanBytes, 268435456u);
    EXPECT_EQ(o.par2RedundancyPercent, 100);
    EXPECT_EQ(o.maxConsecutiveFailures, 8);
    EXPECT_EQ(o.longDistanceMode, LongDistanceMode::automatic);
    EXPECT_EQ(o.consistencyMode, SourceConsistencyMode::strict);
    EXPECT_EQ(o.rescueMode, RescueMode::none);
    // The defaults must pass validation by themselves, because each case in the table below edits
    // a fresh default and expects only that edit to matter.
    EXPECT_NO_THROW(validateArchiveOptions(o));
}

TEST(ArchiveOptions, ValidationRangesInOrder) {
    // Limits are tried from both sides: 64 threads pass and 65 fail, level 22 passes and 23 fails.
    // Zero has a meaning of its own for the level and the frame span, but is refused for the chunk
    // size and the redundancy.
    const struct {
        const char* name;
        std::function<void(ArchiveOptions&)> edit;
        const char* message;  // "" passes
    } cases[] = {
        {"level 0 means the default", [](ArchiveOptions& o) { o.zstdLevel = 0; }, ""},
        {"level 22", [](ArchiveOptions& o) { o.zstdLevel = 22; }, ""},
        {"level 23", [](ArchiveOptions& o) { o.zstdLevel = 23; }, "--zstd-level must be between 1 and 22"},
        {"level -1", [](ArchiveOptions& o) { o.zstdLevel = -1; }, "--zstd-level must be between 1 and 22"},
        {"threads 64", [](ArchiveOptions& o) { o.zstdThreads = 64; }, ""},
        {"threads 65", [](ArchiveOptions& o) { o.zstdThreads = 65; }, "--zstd-threads must be at most 64"},
        {"threads -1", [](ArchiveOptions& o) { o.zstdThreads = -1; }, "--zstd-threads cannot be negative"},
        {"chunk 0", [](ArchiveOptions& o) { o.chunkSizeBytes = 0; },
         "--chunk-size-gib must be greater than zero"},
        {"frame span 0", [](ArchiveOptions& o) { o.frameSpanBytes = 0; }, ""},
        {"frame span equal to the chunk", [](ArchiveOptions& o) { o.frameSpanBytes = o.chunkSizeBytes; }, ""},
        {"frame span a MiB over", [](ArchiveOptions& o) { o.frameSpanBytes = o.chunkSizeBytes + (1 << 20); },
         "--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk"},
        {"redundancy 0", [](ArchiveOptions& o) { o.par2RedundancyPercent = 0; },
         "--par2-redundancy must be between 1 and 100"},
        {"redundancy 101", [](ArchiveOptions& o) { o.par2RedundancyPercent = 101; },
         "--par2-redundancy must be between 1 and 100"},
        {"redundancy 1", [](ArchiveOptions& o) { o.par2RedundancyPercent = 1; }, ""},
        // A drive read now must not take an earlier tool's map of unreadable sectors.
        {"map with a drive", [](ArchiveOptions& o) { o.mapFile = "rescue.map"; },
         "--map is accepted only with --from-image"},
        {"snapshot of an image",
         [](ArchiveOptions& o) {
             // Both edits are needed: the default consistency mode is strict, so an image alone
             // would not set off this refusal.
             o.sourceImage = "disk.img";
             o.consistencyMode = SourceConsistencyMode::snapshot;
         },
         "snapshot consistency does not apply to an image file"},
        {"map with an image",
         [](ArchiveOptions& o) {
             o.mapFile = "rescue.map";
             o.sourceImage = "disk.img";
         },
         ""},
        // Only the form of a signer: the identity is looked up where the capture runs.
        {"signer too short", [](ArchiveOptions& o) { o.signer = "ABCDEF"; },
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {"signer not hexadecimal", [](ArchiveOptions& o) { o.signer = std::string(39, 'a') + "x"; },
         "certificate fingerprint contains a non-hexadecimal character"},
        {"signer typed with a prefix, of no identity here",
         [](ArchiveOptions& o) { o.signer = "SHA1:" + std::string(40, 'A'); }, ""},
        {"first failure wins",
         [](ArchiveOptions& o) {
             // Two options are out of range at once, and the thread count is reported although the
             // redundancy was set first: the validator's own order decides, not the order of
             // assignment.
             o.par2RedundancyPercent = 0;
             o.zstdThreads = -3;
         },
         "--zstd-threads cannot be negative"},
    };
    for (const auto& c : cases) {
        ArchiveOptions o;
        c.edit(o);
        EXPECT_EQ(errorOf([&] { validateArchiveOptions(o); }), c.message) << c.name;
    }
}

// Supplies journal fields that do not come from the options. The times and the machine name are
// fixed; the archive id is generated anew on each call.
CaptureJournal freshJournal() {
    CaptureJournal journal;
    journal.archive_id = generateArchiveId();
    journal.created_utc = journal.updated_utc = "2025-01-01T00:00:00Z";
    journal.machine = "test-host";
    journal.state_detail = "capture initialized";
    journal.consistency.effective_mode = "pending";
    return journal;
}

// Describes an E01 image with a distinct value in each text field, so a value stored under the
// wrong name shows up wherever it is compared.
DriveInfo imageSource() {
    DriveInfo drive;
    drive.number = -1;
    drive.devicePath = "/srv/images/case 7/disk.E01";
    drive.model = "disk.E01";
    drive.bus = "ImageFile";
    drive.sizeBytes = 1 << 20;
    drive.containerFormat = "e01";
    drive.diskUuid = "76543210-ba98-fedc-0123-456789abcdef";
    drive.creator = "20140813";
    drive.sourceMd5 = std::string(32, 'a');
    drive.sourceSha1 = std::string(40, 'b');
    drive.caseNumber = "CASE-42";
    drive.evidenceNumber = "EV-7";
    drive.examiner = "Ada";
    drive.description = "a disk";
    drive.acquiredDate = "2023-11-14T22:13:20Z";
    return drive;
}

// The stored form survives the journal file itself: record, write, read, rebuild.
ArchiveOptions throughTheJournal(const ArchiveOptions& options, const DriveInfo& source,
                                 CaptureJournal* stored) {
    test::TempDir dir;
    CaptureJournal journal = freshJournal();
    journal.source = captureSourceIdentity(source);
    recordArchiveOptions(options, source, journal);
    writeCaptureJournalAtomic(dir.path(), journal);
    *stored = readCaptureJournal(dir.path());
    // Rebuilds from the copy read from disk, not from the journal in memory, so a field lost in
    // the file is lost here too.
    return archiveOptionsFromJournal(*stored);
}

TEST(ArchiveOptions, StoredFormRoundTripsThroughTheJournal) {
    ArchiveOptions o;
    o.driveNumber = -1;
    o.outputDirectory = "/archives";
    o.label = "Grandma's laptop";
    o.notes = "found in the attic\nsecond line";
    o.provenance = {"Ada", "ThinkPad T60", "2006", "2014", "estate", "photos"};
    o.provenanceDirectory = "/tmp/prov";
    // Level 0, worker count 0 and the automatic long-distance mode each ask for a choice to be
    // made; the journal holds the outcome, here level 12, the encoder's default worker count and
    // long distance on.
    o.zstdLevel = 0;
    o.zstdThreads = 0;
    o.longDistanceMode = LongDistanceMode::automatic;
    o.chunkSizeBytes = std::uint64_t{2} << 30;
    o.frameSpanBytes = 64u << 20;
    o.par2RedundancyPercent = 30;
    o.skipPar2 = true;
    o.skipVerify = true;
    o.allowSystemDrive = true;
    o.allowDestinationOnSource = true;
    o.allowLowSpace = true;
    o.rescueMode = RescueMode::thorough;
    o.allocationPriority = true;
    // Zero is stored as a real setting; treated as missing, it would come back as the default of
    // 8.
    o.maxConsecutiveFailures = 0;
    o.consistencyMode = SourceConsistencyMode::bestEffort;
    o.snapshotUnlockedBitlocker = true;
    o.skipDriveHealth = true;
    o.sourceImage = "disk.E01";
    o.mapFile = "/srv/maps/disk.map";
    // Much shorter than the 40 digits validation wants, yet kept as given: recording and
    // rebuilding do not apply that check.
    o.signer = "ab:cd";

    CaptureJournal stored;
    const ArchiveOptions back = throughTheJournal(o, imageSource(), &stored);
    EXPECT_EQ(stored.options.compression_level, 12);
    EXPECT_EQ(stored.options.compression_workers, ZstdEncoder::defaultWorkerCount());
    EXPECT_TRUE(stored.options.compression_long_distance);
    EXPECT_EQ(stored.options.rescue_mode, "thorough");
    EXPECT_EQ(stored.rescue.mode, "thorough");
    EXPECT_EQ(stored.options.consistency_mode, "best-effort");
    EXPECT_EQ(stored.consistency.requested_mode, "best-effort");
    // The path comes from the source record, not from the bare "disk.E01" in the options, while
    // the map below keeps only its file name.
    EXPECT_EQ(stored.options.source_image, "/srv/images/case 7/disk.E01");
    EXPECT_EQ(stored.options.source_map, "disk.map");
    EXPECT_EQ(stored.options.source_image_format, "e01");
    EXPECT_EQ(stored.options.source_image_case_number, "CASE-42");
    EXPECT_EQ(stored.options.source_image_acquired_date, "2023-11-14T22:13:20Z");
    EXPECT_EQ(stored.options.image_base_name, "image.img.zst");
    EXPECT_EQ(stored.options.compression, "zstd");

    EXPECT_EQ(back.driveNumber, -1);
    EXPECT_EQ(back.zstdLevel, 12);
    EXPECT_EQ(back.zstdThreads, ZstdEncoder::defaultWorkerCount());
    EXPECT_EQ(back.longDistanceMode, LongDistanceMode::on);  // auto resumes as on
    EXPECT_EQ(back.chunkSizeBytes, o.chunkSizeBytes);
    EXPECT_EQ(back.frameSpanBytes, o.frameSpanBytes);
    EXPECT_EQ(back.par2RedundancyPercent, 30);
    EXPECT_TRUE(back.skipPar2 && back.skipVerify && back.allowSystemDrive && back.skipDriveHealth);
    EXPECT_TRUE(back.allocationPriority && back.snapshotUnlockedBitlocker);
    EXPECT_EQ(back.rescueMode, RescueMode::thorough);
    EXPECT_EQ(back.maxConsecutiveFailures, 0);
    EXPECT_EQ(back.consistencyMode, SourceConsistencyMode::bestEffort);
    EXPECT_EQ(back.sourceImage, std::filesystem::path("/srv/images/case 7/disk.E01"));
    EXPECT_EQ(back.label, o.label);
    EXPECT_EQ(back.notes, o.notes);
    EXPECT_EQ(back.provenance.why_archived, "estate");
    EXPECT_EQ(back.provenance.contents_summary, "photos");
    EXPECT_EQ(back.signer, "ab:cd");
    // Not kept: a resume neither re-checks the destination nor copies provenance again.
    EXPECT_TRUE(back.outputDirectory.empty() && back.provenanceDirectory.empty() && back.mapFile.empty());
    EXPECT_FALSE(back.allowDestinationOnSource || back.allowLowSpace);
}

TEST(ArchiveOptions, DriveCapturesKeepNoImageFacts) {
    ArchiveOptions o;
    o.driveNumber = 4;
    o.longDistanceMode = LongDistanceMode::off;
    o.zstdLevel = 3;
    o.zstdThreads = 1;
    o.mapFile = "/somewhere/rescue.map";
    // Image settings are filled in on purpose, as is the drive's creator below: with a drive as
    // the source, none of them may reach the stored image fields.
    o.sourceImage = "/ignored.img";
    DriveInfo drive;
    drive.number = 4;
    drive.bus = "SATA";
    drive.devicePath = "/dev/sdb";
    drive.sizeBytes = 1 << 30;
    drive.creator = "not an image";
    CaptureJournal stored;
    const ArchiveOptions back = throughTheJournal(o, drive, &stored);
    EXPECT_EQ(stored.options.source_map, "");
    EXPECT_EQ(stored.options.source_image, "");
    EXPECT_EQ(stored.options.source_image_creator, "");
    EXPECT_FALSE(stored.options.compression_long_distance);
    EXPECT_EQ(stored.options.rescue_mode, "none");
    EXPECT_EQ(back.driveNumber, 4);
    EXPECT_EQ(back.longDistanceMode, LongDistanceMode::off);
    EXPECT_EQ(back.zstdLevel, 3);
    EXPECT_EQ(back.zstdThreads, 1);
    EXPECT_TRUE(back.sourceImage.empty());
}

TEST(ArchiveOptions, RebuildRefusesUnknownStoredModes) {
    CaptureJournal journal = freshJournal();
    recordArchiveOptions(ArchiveOptions{}, DriveInfo{}, journal);
    journal.options.rescue_mode = "Gentle";
    EXPECT_EQ(errorOf([&] { archiveOptionsFromJournal(journal); }),
              "unknown rescue mode 'Gentle' (expected none, gentle, or thorough)");
    // An accepted mode replaces "Gentle" so that the consistency mode is the only bad value left.
    // Its stored spelling is "best-effort" with a hyphen, and the underscore form is refused.
    journal.options.rescue_mode = "off";  // older journals wrote "off"
    journal.options.consistency_mode = "best_effort";
    EXPECT_EQ(errorOf([&] { archiveOptionsFromJournal(journal); }),
              "unsupported source consistency mode: best_effort");
}

}  // namespace
}  // namespace tvn
