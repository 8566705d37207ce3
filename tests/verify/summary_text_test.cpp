/*
 * Tests the plain-text summary rendered from an ArchiveManifest, both as a returned string and as
 * the SUMMARY.txt written into an archive folder. The tests start from one fixed drive manifest,
 * change a few fields, and compare the resulting text with literal wording, so a change to a
 * phrase, a plural or a space in the renderer shows up here. One test pins a whole document, while
 * the table-driven ones look for fragments that must or must not appear. The last tests write to
 * temporary folders, because there the closing lines depend on what the archive folder holds.
 */
#include "verify/summary_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_support.h"

namespace tvn {
namespace {

// Baseline for the tests: a drive capture with no read errors, provenance, signature, snapshots or
// notes set, so a test that needs an optional line adds it itself. The expected strings below
// repeat these values, so changing one here means changing those too.
ArchiveManifest summaryDriveManifest() {
    ArchiveManifest m;
    m.tool_name = "tolvane-cli";
    m.tool_version = "2.5.1";
    m.capture_date_utc = "2024-03-01T10:00:00Z";
    m.machine = "bench";
    m.host_os = "Debian GNU/Linux 12";
    m.label = "Old laptop";
    m.archive_id = "0b8f0c5e-0000-4000-8000-000000000001";
    m.model = "WDC WD5000";
    m.serial = "WX123";
    m.bus_type = "SATA";
    // 1048576 is 1024 * 1024, which the summary prints as "1.00 MiB (1048576 bytes, 512-byte
    // sectors)". raw_image_size repeats the number because the text prints the drive and the raw
    // image separately.
    m.size_bytes = 1048576;
    m.sector_size = 512;
    m.compression = "zstd";
    m.compression_level = 12;
    m.raw_image_size = 1048576;
    m.raw_image_sha256 = std::string(64, 'a');
    // Only the number of chunks matters to these tests: one default-constructed entry gives "in 1
    // piece", and the "no chunks" case expects "in 0 pieces".
    m.chunks.resize(1);
    m.par2_redundancy_percent = 100;
    // This field has three states: true gives the "generated at 100% redundancy" line, while the
    // cases below set it to false or reset it, and each state has its own wording.
    m.par2_generated = true;
    m.consistency_result = "locked-and-dismounted";
    return m;
}

// Builds a snapshot record from the two fields the snapshot cases vary; everything else in it
// keeps its default.
ArchiveManifest::SnapshotRecord snapshot(const char* source, bool bitlocker) {
    ArchiveManifest::SnapshotRecord record;
    record.source = source;
    record.bitlocker = bitlocker;
    return record;
}

// Compares the entire document, so section order, blank lines and indentation are pinned as well
// as wording. The other tests can then look at fragments only.
TEST(ArchiveSummary, DriveWithProvenanceAndNotesIsTheWholeText) {
    ArchiveManifest m = summaryDriveManifest();
    m.provenance.owner = "Ada";
    m.provenance.in_use_from = "2009";
    m.provenance.in_use_to = "2015";
    m.provenance.why_archived = "estate";
    m.source_health_assessment = "stable-observed";
    m.signature_scheme = "cms-detached-v1";
    m.signature_file = "manifest.toml.p7s";
    m.signature_signer_fingerprint = "ab12";
    // The embedded newline shows how notes are laid out: the two-space indent goes before the
    // first line only, so "line two" starts at the left margin in the expected text.
    m.notes = "line one\nline two";
    const std::string expected =
        "TOLVANE ARCHIVE SUMMARY\n"
        "=======================\n"
        "\n"
        "What this is\n"
        "  A complete, sector-by-sector copy of a drive, made 2024-03-01T10:00:00Z on bench (Debian "
        "GNU/Linux 12)\n"
        "  with tolvane-cli 2.5.1.\n"
        "  Label: Old laptop\n"
        "  Capture id: 0b8f0c5e-0000-4000-8000-000000000001\n"
        "\n"
        "Whose drive, and why it was kept\n"
        "  Owner: Ada\n"
        "  In use: from 2009 to 2015\n"
        "  Why kept: estate\n"
        "\n"
        "The drive\n"
        "  Model: WDC WD5000\n"
        "  Serial: WX123\n"
        "  Bus: SATA\n"
        "  Size: 1.00 MiB (1048576 bytes, 512-byte sectors)\n"
        "\n"
        "What was captured\n"
        "  Raw image: 1.00 MiB (1048576 bytes) in 1 piece, compressed with zstd level 12.\n"
        "  Unreadable regions: None: every sector of the drive was read.\n"
        "  Source consistency: locked-and-dismounted\n"
        "  Drive health at capture: stable-observed (see drive-health.toml)\n"
        "\n"
        "Hashes\n"
        "  Raw image SHA-256: " +
        std::string(64, 'a') +
        "\n"
        "  Every file in this folder is listed with its SHA-256 in MANIFEST.sha256.\n"
        "  PAR2 recovery data: generated at 100% redundancy\n"
        "  Manifest signed: yes, fingerprint ab12 (manifest.toml.p7s)\n"
        "\n"
        "How to read it\n"
        "  RECOVERY.md in this folder explains, step by step, how to check and\n"
        "  reassemble this archive with ordinary tools (zstd, sha256sum, par2),\n"
        "  with or without Tolvane. The format specifications are in specs/.\n"
        "\n"
        "Notes\n"
        "  line one\nline two\n";
    EXPECT_EQ(renderArchiveSummaryText(m), expected);
}

// Covers the wording for an archive made from an image file, then removes metadata step by step to
// show which parts of the container line are optional.
TEST(ArchiveSummary, ImageFileNamesItsContainerAndMetadata) {
    ArchiveManifest m = summaryDriveManifest();
    m.source_kind = "image-file";
    m.source_image_path = "/srv/disk.E01";
    m.container_format = "e01";
    m.map_file = "disk.map";
    m.disk_uuid = "1234";
    m.examiner = "Kim";
    m.physical_sector_size = 4096;
    const std::string text = renderArchiveSummaryText(m);
    // The fragment spans several lines, so this also checks that they follow one another directly.
    // It stops after "made " because the date and machine are covered by the whole-text test.
    EXPECT_NE(text.find("  This archive was made from an image file, not from the drive.\n"
                        "  The image: /srv/disk.E01 (e01) (its rescue map, disk.map, supplied the unreadable "
                        "regions below)\n"
                        "  Container metadata: set GUID 1234, physical sector size 4096 B, examiner Kim\n"
                        "  A sector-by-sector archive imported from an image file, made "),
              std::string::npos)
        << text;

    // The same disk_uuid value is labelled by container format: "set GUID 1234" for e01 becomes
    // "disk UUID 1234" for vhdx. A physical sector size of 0 counts as unknown and drops out of
    // the list.
    m.container_format = "vhdx";
    m.physical_sector_size = 0;
    EXPECT_NE(renderArchiveSummaryText(m).find("Container metadata: disk UUID 1234, examiner Kim\n"),
              std::string::npos);
    // With the sector size already 0, clearing these two leaves nothing to list, and the whole
    // line must go rather than remain as a bare heading.
    m.disk_uuid.clear();
    m.examiner.clear();
    EXPECT_EQ(renderArchiveSummaryText(m).find("Container metadata"), std::string::npos);
}

TEST(ArchiveSummary, EdgeCasesOfCountsAndOptionalLines) {
    // Each row edits a fresh baseline, then names text that must appear and, optionally, text that
    // must not. The change member is a plain function pointer, so the lambdas here cannot capture
    // anything.
    const struct {
        const char* name;
        void (*change)(ArchiveManifest&);
        const char* present;
        const char* absent;
    } cases[] = {
        {"one region",
         [](ArchiveManifest& m) {
             m.read_errors = {{0, 512}};
         },
         "  Unreadable regions: 1 region, 512 B (512 bytes) in all, archived as zeros and listed in "
         "manifest.toml.\n",
         "A complete,"},
        {"two regions",
         [](ArchiveManifest& m) {
             // The two entries are identical on purpose: they are counted and summed as they
             // stand, not merged, so 512 + 512 gives "2 regions, 1.00 KiB (1024 bytes)".
             m.read_errors = {{0, 512}, {0, 512}};
         },
         "2 regions, 1.00 KiB (1024 bytes) in all", nullptr},
        {"regions change the opening",
         [](ArchiveManifest& m) {
             m.read_errors = {{0, 512}};
         },
         "  A sector-by-sector copy of a drive (with recorded unreadable regions), made ", nullptr},
        {"no chunks", [](ArchiveManifest& m) { m.chunks.clear(); }, " in 0 pieces,", nullptr},
        {"empty date", [](ArchiveManifest& m) { m.capture_date_utc.clear(); }, "made  on bench", nullptr},
        {"missing identity",
         [](ArchiveManifest& m) {
             m.model.clear();
             m.machine.clear();
         },
         "  Model: (not recorded)\n", nullptr},
        {"rescue none", [](ArchiveManifest& m) { m.rescue_mode = "none"; }, "Hashes", "Rescue reads"},
        {"rescue one pass",
         [](ArchiveManifest& m) {
             m.rescue_mode = "gentle";
             // One pass checks the singular "1 pass"; the "rescue no passes" row leaves the count
             // at its default and expects "0 passes".
             m.rescue_passes = 1;
         },
         "  Rescue reads: gentle mode, 1 pass, 0 B recovered on retry, 0 B never read.\n", nullptr},
        {"rescue no passes", [](ArchiveManifest& m) { m.rescue_mode = "thorough"; },
         "thorough mode, 0 passes,", nullptr},
        {"generated absent", [](ArchiveManifest& m) { m.par2_generated.reset(); },
         "  PAR2 recovery data: not recorded by the capture (an older archive; look for recovery/ or .par2 "
         "files)\n",
         nullptr},
        {"generated false", [](ArchiveManifest& m) { m.par2_generated = false; },
         "  PAR2 recovery data: not built during the capture. It can be added afterwards", nullptr},
        {"signature without file", [](ArchiveManifest& m) { m.signature_scheme = "cms-detached-v1"; },
         "  Manifest signed: yes, fingerprint  ()\n", nullptr},
        {"only the end of use", [](ArchiveManifest& m) { m.provenance.in_use_to = "2020"; },
         "  In use: until 2020\n", "Owner"},
        {"no provenance", [](ArchiveManifest&) {},
         "  Capture id: 0b8f0c5e-0000-4000-8000-000000000001\n\nThe drive\n", "Whose drive"},
        {"affected files", [](ArchiveManifest& m) { m.affected_files.resize(1); },
         "  Files overlapping unreadable regions: 1 file (listed in manifest.toml)\n", nullptr},
        {"all shadow copies",
         [](ArchiveManifest& m) { m.consistency_snapshots = {snapshot("shadow-copy", false)}; },
         "  Each volume was read from its own shadow copy", "Volume snapshots"},
        {"mixed snapshots",
         [](ArchiveManifest& m) {
             // One shadow copy and one raw read give the mixed wording, and the BitLocker flag on
             // the raw record adds the sentence that must follow directly on the next line.
             m.consistency_snapshots = {snapshot("shadow-copy", false), snapshot("raw", true)};
         },
         "  Volume snapshots: some volumes were read from shadow copies and others directly from the disk; "
         "see "
         "manifest.toml for each volume.\n  A BitLocker volume was read raw",
         nullptr},
        {"no snapshots", [](ArchiveManifest&) {}, "Source consistency", "BitLocker"},
    };
    for (const auto& c : cases) {
        ArchiveManifest m = summaryDriveManifest();
        c.change(m);
        const std::string text = renderArchiveSummaryText(m);
        EXPECT_NE(text.find(c.present), std::string::npos) << c.name << "\n" << text;
        // A null absent means there is nothing to rule out. The check must come first, since
        // std::string::find must not be given a null pointer.
        if (c.absent != nullptr) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
        }
    }
}

TEST(ArchiveSummary, WithoutNotesEndsWithTheSpecificationsLine) {
    const std::string text = renderArchiveSummaryText(summaryDriveManifest());
    const std::string last = "  with or without Tolvane. The format specifications are in specs/.\n";
    // This has to be a fatal assertion: if the text were shorter than the expected line, the
    // unsigned subtraction below would wrap and substr would throw std::out_of_range.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(ArchiveSummary, WriteReplacesTheFileWhole) {
    test::TempDir dir;
    test::writeFile(dir / "SUMMARY.txt", "old");
    writeArchiveSummary(dir.path(), summaryDriveManifest());
    // The temporary folder has no specs/, so the written file must match the rendering for missing
    // specifications. Comparing the full content also proves that nothing of "old" survives.
    EXPECT_EQ(test::readFile(dir / "SUMMARY.txt"),
              renderArchiveSummaryText(summaryDriveManifest(), FormatSpecifications::missing));
    // The folder "missing" was never created, so the write must report failure by throwing instead
    // of creating the folder or returning quietly.
    EXPECT_THROW(writeArchiveSummary(dir / "missing", summaryDriveManifest()), std::exception);
}

// The summary points to specs/ only when the archive folder holds a copy there:
// a capture whose engine found no specifications has none.
TEST(ArchiveSummary, NamesSpecsOnlyWhenTheArchiveHoldsThem) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        std::function<void(const fs::path& archive, const fs::path& outside)> make;
        bool named;
    } cases[] = {
        {"no specs folder", [](const fs::path&, const fs::path&) {}, false},
        {"an empty specs folder",
         [](const fs::path& a, const fs::path&) { fs::create_directory(a / "specs"); }, false},
        {"a specs folder holding a link",
         [](const fs::path& a, const fs::path& outside) {
             fs::create_directory(a / "specs");
             // The link points to a file that exists in the outside folder, so the expected false
             // comes from its being a link, not from a broken target.
             fs::create_symlink(outside / "rfc.txt", a / "specs" / "rfc.txt");
         },
         false},
        {"specs, a link to a folder elsewhere",
         [](const fs::path& a, const fs::path& outside) {
             fs::create_directory_symlink(outside, a / "specs");
         },
         false},
        {"a specs folder holding a file",
         [](const fs::path& a, const fs::path&) {
             fs::create_directory(a / "specs");
             test::writeFile(a / "specs" / "rfc.txt", "text");
         },
         true},
    };
    const std::string claim = "The format specifications are in specs/.";
    for (const auto& c : cases) {
        // Both folders are new for each row, so a specs/ entry made by one case cannot affect the
        // next.
        test::TempDir archive;
        test::TempDir outside;
        test::writeFile(outside / "rfc.txt", "text");
        c.make(archive.path(), outside.path());
        writeArchiveSummary(archive.path(), summaryDriveManifest());
        const std::string text = test::readFile(archive / "SUMMARY.txt");
        EXPECT_EQ(text.find(claim) != std::string::npos, c.named) << c.name << "\n" << text;
        // The baseline has no notes, so the text ends with this section. Checking the ending as
        // well as the claim shows that, without specifications, the last sentence closes neatly
        // after "Tolvane." with no leftover text.
        EXPECT_TRUE(text.ends_with(c.named ? "  with or without Tolvane. " + claim + "\n"
                                           : "reassemble this archive with ordinary tools (zstd, sha256sum, "
                                             "par2),\n  with or without Tolvane.\n"))
            << c.name;
    }
}

}  // namespace
}  // namespace tvn
