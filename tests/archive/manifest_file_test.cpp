/*
 * Exercises manifest writing and reading through real files in temporary directories, from both
 * ends. One filled manifest is written, read back and written again, and is also handed to
 * Python's TOML parser, so the output is judged by a reader other than the project's own. A
 * second, sparse manifest pins the exact text of the file. The remaining tests skip the writer and
 * feed hand-written text to readManifest, covering defaults, tolerated oddities and refusals with
 * their exact messages. Each test makes its own temporary directory, so they share no state and
 * can run in any order.
 */
#include "archive/manifest_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

using test::errorOf;

// A manifest with every table and every optional key filled.
ArchiveManifest fullManifest() {
    // Values are mostly kept away from what an absent key reads as, for instance sector size 4096
    // rather than 512, level 12 rather than 19 and redundancy 50 rather than 100. A key lost on
    // the way back then changes the second file in the round trip. New fields need a non-default
    // value here for the same reason.
    ArchiveManifest m;
    m.tool_name = "tolvane-cli";
    m.tool_version = "2.5.1";
    m.capture_date_utc = "2026-07-17T12:34:56Z";
    m.machine = "lab-host";
    // Mixes what a quoted TOML string has to escape (quotes, backslash, tab, control bytes 0x1b
    // and 0x7f) with a two-byte UTF-8 letter. The space after \x1b matters: a C++ hex escape takes
    // every hex digit that follows, so "\x1bend" would swallow the "e".
    m.label = std::string("Dad's \"old\" C:\\ drive\tbox \x1b end caf\xc3\xa9 \x7f");
    m.archive_id = "0c3f5f7e-8a4b-4c1d-9e2f-0123456789ab";
    // This equals the value of a missing key, so the round trip alone says little about it; other
    // tests use 3 and -7.
    m.physical_drive_number = -1;
    m.model = "WDC WD10EZEX";
    m.serial = "WD-1234";
    m.bus_type = "ImageFile";
    m.size_bytes = 1000204886016;
    m.sector_size = 4096;
    m.source_kind = "image-file";
    m.source_image_path = "/images/disk.E01";
    m.container_format = "e01";
    m.disk_uuid = "uuid-1";
    m.creator = "ewfacquire";
    m.physical_sector_size = 4096;
    m.source_md5 = "900150983cd24fb0d6963f7d28e17f72";
    m.source_sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    // One digest pair disagrees and the other agrees, so both check results pass through with
    // computed digests that fit them.
    m.source_md5_check = "mismatch";
    m.source_md5_computed = "d41d8cd98f00b204e9800998ecf8427e";
    m.source_sha1_check = "match";
    m.source_sha1_computed = "a9993e364706816aba3e25717850c26c9cd0d89d";
    m.case_number = "C-1";
    m.evidence_number = "E-2";
    m.examiner = "Ana";
    // Line breaks, including a final CR LF, must come back unchanged although the reader works
    // line by line.
    m.description = "line one\nline two\r\n";
    m.acquired_date = "2020-01-02T03:04:05Z";
    m.map_file = "/images/disk.map";
    m.compression_level = 12;
    m.compression_workers = 7;
    m.compression_long_distance = true;
    m.chunk_size = 4294967296;
    m.frame_span_bytes = 268435456;
    m.image_base_name = "image.img.zst";
    m.raw_image_sha256 = std::string(64, 'a');
    // Equals the sum of the raw bytes covered by the two chunks below: 4294967296 + 2147483648 =
    // 6442450944. The first chunk fills chunk_size exactly and the last one is shorter. The total
    // and the first chunk do not fit in 32 bits.
    m.raw_image_size = 6442450944;
    m.chunks = {{"image.img.zst.part0001", 1234, 4294967296, std::string(64, 'b')},
                {"image.img.zst.part0002", 567, 2147483648, std::string(64, 'c')}};
    m.consistency_requested = "strict";
    m.consistency_result = "strict";
    m.consistency_volumes = {{"sda1", "/mnt/a; /mnt/b", "locked-and-dismounted", "In use: backupd"},
                             {"sda2", "", "not-guarded", ""}};
    // The second snapshot is all empty strings, zeros and false, so blank fields in a repeated
    // table are covered next to filled ones.
    m.consistency_snapshots = {
        {"sda1", "/mnt/a", 1048576, 2048, "lvm", "2026-07-17T12:00:00Z", 4096, true, "taken"},
        {"sda2", "", 0, 0, "", "", 0, false, ""}};
    m.rescue_mode = "gentle";
    m.rescue_read_order = "allocated-priority-then-complete-sweep";
    m.rescue_priority_cached_bytes = 11;
    m.rescue_priority_failed_bytes = 12;
    m.rescue_passes = 2;
    m.rescue_recovered_bytes = 13;
    m.rescue_final_bad_bytes = 1024;
    m.rescue_timeouts = 3;
    m.source_health_file = "drive-health.toml";
    m.source_health_sha256 = std::string(64, 'd');
    m.source_health_assessment = "stable-observed";
    m.signature_scheme = "cms-detached-v1";
    m.signature_file = "manifest.toml.p7s";
    m.signature_signer_fingerprint = std::string(64, 'e');
    m.par2_redundancy_percent = 50;
    // Explicitly false, which differs from unset: the field is an optional, and an absent key
    // leaves it empty.
    m.par2_generated = false;
    // Two ranges of 512 and 4096 bytes; the Python test expects their count, 2, and their sum,
    // 4608.
    m.read_errors = {{512, 512}, {1048576, 4096}};
    m.affected_files = {{"/mnt/a", "Users/ana/thesis.docx", 100000, 512}};
    m.notes = "Found in the attic.\nSecond line.";
    m.provenance = {"Ana", "Tower PC", "2008", "2015", "estate", "photos and letters"};
    m.host_os = "Debian GNU/Linux 12";
    return m;
}

// Comparing the two files catches a key that is written but not read back, since the second file
// would then lack its value. It cannot catch a field the writer never emits, because both files
// would agree. The field checks against fresh values cover that for a selection of fields.
TEST(ManifestFile, RoundTripsEveryTableByteForByte) {
    TempDir a;
    TempDir b;
    writeManifest(a.path(), fullManifest());
    const ArchiveManifest read = readManifest(a.path());
    writeManifest(b.path(), read);
    EXPECT_EQ(readFile(a / "manifest.toml"), readFile(b / "manifest.toml"));

    const ArchiveManifest expected = fullManifest();
    EXPECT_EQ(read.label, expected.label);
    EXPECT_EQ(read.description, expected.description);
    EXPECT_EQ(read.notes, expected.notes);
    // ASSERT rather than EXPECT, because chunks[1] is indexed next and would be out of bounds in a
    // shorter list.
    ASSERT_EQ(read.chunks.size(), 2u);
    EXPECT_EQ(read.chunks[1].filename, "image.img.zst.part0002");
    EXPECT_EQ(read.chunks[1].raw_covered, 2147483648u);
    // Compared as an optional, so an unset value fails here instead of passing for false.
    EXPECT_EQ(read.par2_generated, std::optional<bool>(false));
    EXPECT_EQ(read.physical_sector_size, 4096u);
    EXPECT_EQ(read.consistency_snapshots.at(0).bitlocker, true);
    EXPECT_EQ(read.read_errors.at(1).offset, 1048576u);
    EXPECT_EQ(read.provenance.contents_summary, "photos and letters");
}

TEST(ManifestFile, WritesTomlThatPythonReadsWithTheSameValues) {
    TempDir dir;
    writeManifest(dir.path(), fullManifest());
    const std::string file = (dir / "manifest.toml").string();
    // First checks only that the file is valid TOML, so a syntax error shows up apart from a wrong
    // value. tomllib needs Python 3.11 or later and a file opened in binary mode.
    const auto parsed =
        runCommand({"python3", "-c", "import tomllib,sys; tomllib.load(open(sys.argv[1],\"rb\"))", file});
    EXPECT_EQ(parsed.status, 0) << parsed.err;

    // The strings are printed as hex of their UTF-8 bytes, because the description holds line
    // breaks and the label control bytes that would blur the line-based output.
    const char* dump =
        "import tomllib,sys\n"
        "d=tomllib.load(open(sys.argv[1],'rb'))\n"
        "print(d['capture']['label'].encode().hex())\n"
        "print(d['source_image']['description'].encode().hex())\n"
        "print(d['chunks'][1]['compressed_size'], d['read_errors']['count'], "
        "d['read_errors']['total_bytes_zeroed'])\n"
        "print(d['par2']['generated'], d['format']['compression_long_distance'], d['signature']['scheme'])\n";
    const auto values = runCommand({"python3", "-c", dump, file});
    ASSERT_EQ(values.status, 0) << values.err;
    const ArchiveManifest m = fullManifest();
    auto hex = [](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        // The unsigned type keeps the index in range: byte 0xc3 gives digits 12 and 3, "c3",
        // whereas a negative char shifted right would index before the table.
        for (unsigned char c : s) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    // The third line is the second chunk's compressed size, the number of error ranges and 512 +
    // 4096 = 4608. The booleans appear as Python prints them.
    EXPECT_EQ(values.out,
              hex(m.label) + "\n" + hex(m.description) + "\n567 2 4608\nFalse True cms-detached-v1\n");
}

TEST(ManifestFile, LaysOutADriveCaptureExactly) {
    // Only some fields are set, so the expected text also fixes the defaults (sector size 512,
    // level 19, one worker, redundancy 100) and which parts vanish when unset: label, the par2
    // generated key, and tables such as source_image and notes. Model, serial and bus type are
    // written even when empty.
    ArchiveManifest m;
    m.tool_name = "tolvane-cli";
    m.tool_version = "2.5.1";
    m.capture_date_utc = "2026-01-02T03:04:05Z";
    m.machine = "host";
    m.physical_drive_number = 3;
    m.size_bytes = 1048576;
    m.chunk_size = 4294967296;
    m.image_base_name = "image.img.zst";
    m.raw_image_size = 1048576;
    // The writer puts digests out as given, without checking their length, so short ones keep the
    // expected text readable.
    m.raw_image_sha256 = "ab";
    m.chunks = {{"image.img.zst.part0001", 100, 1048576, "cd"}};
    m.signature_scheme = "cms-detached-v1";
    m.signature_file = "manifest.toml.p7s";
    m.signature_signer_fingerprint = "ef";
    TempDir dir;
    writeManifest(dir.path(), m);
    EXPECT_EQ(readFile(dir / "manifest.toml"),
              "# Tolvane archive manifest\n"
              "# This file is PLAIN TEXT TOML. Readable without any tool.\n"
              "# See RECOVERY.md in this directory for manual recovery steps.\n"
              "\n"
              "[tool]\nname = \"tolvane-cli\"\nversion = \"2.5.1\"\n\n"
              "[capture]\ndate_utc = \"2026-01-02T03:04:05Z\"\nmachine = \"host\"\n\n"
              "[source_drive]\nphysical_drive_number = 3\nmodel = \"\"\nserial = \"\"\nbus_type = \"\"\n"
              "size_bytes = 1048576\nsector_size = 512\n\n"
              "[format]\nschema = \"tolvane-manifest-v1\"\ncompression = \"zstd\"\ncompression_level = 19\n"
              "compression_workers = 1\ncompression_long_distance = false\nframe_span_bytes = 0\n"
              "chunk_size = 4294967296\nimage_base_name = \"image.img.zst\"\n\n"
              "[integrity]\nraw_image_size = 1048576\nraw_image_sha256 = \"ab\"\n\n"
              "[par2]\nredundancy_percent = 100\n\n"
              "[[chunks]]\nfilename = \"image.img.zst.part0001\"\ncompressed_size = 100\n"
              "raw_covered = 1048576\nsha256 = \"cd\"\n\n"
              "\n[signature]\nscheme = \"cms-detached-v1\"\nfile = \"manifest.toml.p7s\"\n"
              "signer_fingerprint = \"ef\"\n");

    // A chunk ends with a blank line and the signature table brings its own leading newline, which
    // gives two blank lines when they meet. With notes in between, a single blank line stands on
    // each side, and the signature still comes last.
    m.notes = "n";
    writeManifest(dir.path(), m);
    const std::string withNotes = readFile(dir / "manifest.toml");
    EXPECT_NE(withNotes.find("sha256 = \"cd\"\n\n[notes]\ntext = \"n\"\n\n[signature]\n"), std::string::npos);
}

TEST(ManifestFile, ReadsMissingKeysAsTheirDefaults) {
    TempDir dir;
    // The headers are there but nearly all keys are not, and tables such as [tool] are missing
    // altogether. An absent schema reads as the v1 name, while an empty one is refused in a later
    // test.
    writeFile(dir / "manifest.toml",
              "[source_drive]\nmodel = \"x\"\n[format]\ncompression = \"zstd\"\n[par2]\n");
    const ArchiveManifest m = readManifest(dir.path());
    EXPECT_EQ(m.source_kind, "physical-drive");
    EXPECT_EQ(m.sector_size, 512u);
    EXPECT_EQ(m.physical_drive_number, -1);
    EXPECT_EQ(m.compression_level, 19);
    EXPECT_EQ(m.compression_workers, 1);
    EXPECT_EQ(m.par2_redundancy_percent, 100);
    EXPECT_FALSE(m.par2_generated.has_value());
    EXPECT_EQ(m.schema, "tolvane-manifest-v1");
}

TEST(ManifestFile, ToleratesWhatTheLineReaderIsMeantToTolerate) {
    TempDir dir;
    const std::string lf =
        "# comment\n[capture]\nlabel = bare \\u00E9 text\nmachine = \"a\\uD800b\\q\\\"\\\\\"\n"
        "[source_drive]\nphysical_drive_number = -7\nunknown = 1\n"
        "[chunks]\nfilename = \"ignored\"\n[[chunks]]\n[[chunks]]\n[mystery]\nlabel = \"no\"\nstray line\n"
        "[par2]\ngenerated = true\n";
    // Same text with each LF turned into CR LF. A carriage return left on the value would break
    // the number -7 and the boolean true.
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    for (const std::string& text : {lf, crlf}) {
        writeFile(dir / "manifest.toml", text);
        const ArchiveManifest m = readManifest(dir.path());
        EXPECT_EQ(m.label, "bare \xc3\xa9 text");
        EXPECT_EQ(m.machine, "a\\uD800bq\"\\");
        EXPECT_EQ(m.size_bytes, 0u);
        EXPECT_EQ(m.physical_drive_number, -7);
        // Each [[chunks]] header adds an entry even with no keys. Two entries without a filename
        // are not taken for duplicates, though a filename written as "" is refused.
        ASSERT_EQ(m.chunks.size(), 2u);
        EXPECT_EQ(m.chunks[0].filename, "");
        EXPECT_EQ(m.par2_generated, std::optional<bool>(true));
    }
}

TEST(ManifestFile, RefusesWhatCannotBeTrusted) {
    TempDir dir;
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[format]\nschema = \"\"\n", "manifest [format].schema must not be empty"},
        {"[format]\nschema = \"tolvane-manifest-v2\"\n",
         "unsupported manifest [format].schema: tolvane-manifest-v2"},
        {"[par2]\ngenerated = \"true\"\n", "invalid boolean for [par2].generated in manifest.toml"},
        {"[[capture_consistency.snapshots]]\nbitlocker = yes\n",
         "invalid boolean for [capture_consistency.snapshots].bitlocker in manifest.toml"},
        {"[source_drive]\nsector_size = 4294967296\n", "invalid sector_size in manifest.toml"},
        {"[tool]\n\n[[chunks]]\nfilename = \"../x\"\n",
         "manifest.toml line 4: [[chunks]] filename '../x' is not a plain relative path inside the archive"},
        {"[[chunks]]\nfilename = \"/etc/passwd\"\n",
         "manifest.toml line 2: [[chunks]] filename '/etc/passwd' is not a plain relative path inside the "
         "archive"},
        // Numbers are digits only (strtoull read "-1" as 2^64-1 and "1e3" as 1), within their type.
        {"[source_drive]\nsize_bytes = \"123\"\n",
         "manifest.toml line 2: [source_drive] size_bytes '\"123\"' is not an unsigned 64-bit integer"},
        {"[integrity]\nraw_image_size = -1\n",
         "manifest.toml line 2: [integrity] raw_image_size '-1' is not an unsigned 64-bit integer"},
        {"[format]\nchunk_size = 1e3\n",
         "manifest.toml line 2: [format] chunk_size '1e3' is not an unsigned 64-bit integer"},
        {"[format]\nchunk_size = 18446744073709551616\n",
         "manifest.toml line 2: [format] chunk_size '18446744073709551616' is not an unsigned 64-bit "
         "integer"},
        {"[source_drive]\nphysical_drive_number = -7 trailing\n",
         "manifest.toml line 2: [source_drive] physical_drive_number '-7 trailing' is not a signed 32-bit "
         "integer"},
        {"[source_drive]\nphysical_drive_number = 2147483648\n",
         "manifest.toml line 2: [source_drive] physical_drive_number '2147483648' is not a signed 32-bit "
         "integer"},
        {"[par2]\nredundancy_percent = -7\n",
         "manifest.toml line 2: [par2] redundancy_percent '-7' is not a percentage from 0 to 1000"},
        {"[par2]\nredundancy_percent = 1001\n",
         "manifest.toml line 2: [par2] redundancy_percent '1001' is not a percentage from 0 to 1000"},
        {"[[chunks]]\ncompressed_size = +5\n",
         "manifest.toml line 2: [[chunks]] compressed_size '+5' is not an unsigned 64-bit integer"},
        {"[format]\nschema = \"tolvane-manifest-v1\"\n[[chunks]]\nfilename = \"a\"\n[[chunks]]\nfilename = "
         "\"a\"\n",
         "manifest.toml lists the chunk a twice"},
        {"[[chunks]]\nfilename = \"\"\n",
         "manifest.toml line 2: [[chunks]] filename '' is not a plain relative path inside the archive"},
        {"[[chunks]]\nfilename = \"a/../../b\"\n",
         "manifest.toml line 2: [[chunks]] filename 'a/../../b' is not a plain relative path inside the "
         "archive"},
        {"[source_health]\nfile = \"../drive-health.toml\"\n",
         "manifest.toml line 2: [source_health] file '../drive-health.toml' is not a plain relative path "
         "inside the archive"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "manifest.toml", c.text);
        // The input is printed on failure because all cases share this one check.
        EXPECT_EQ(errorOf([&] { readManifest(dir.path()); }), c.error) << c.text;
    }

    // Unlike the messages above, the two below end with the full path, so the expected text is
    // built from it.
    const std::string file = (dir / "manifest.toml").string();
    std::filesystem::remove(file);
    EXPECT_EQ(errorOf([&] { readManifest(dir.path()); }),
              "failed to open manifest.toml for reading: " + file);

    // An oversized manifest is refused before it is read (a sparse file costs nothing).
    { std::ofstream out(file); }
    // resize_file needs an existing file, so the stream above creates an empty one and closes it
    // first. The size is one byte over the limit: 268435456 + 1 = 268435457.
    std::filesystem::resize_file(file, kMaxManifestBytes + 1);
    EXPECT_EQ(
        errorOf([&] { readManifest(dir.path()); }),
        "manifest.toml is too large to be a manifest (268435457 bytes; at most 268435456 are read): " + file);
}

TEST(ManifestFile, IgnoresAnOutOfRangePhysicalSectorSize) {
    TempDir dir;
    // The second value is 2^32, one more than 32 bits hold. It is skipped without an error, unlike
    // the same number for sector_size, and the earlier 4096 stays. Cutting it to 32 bits would
    // give 0 instead.
    writeFile(dir / "manifest.toml",
              "[source_image]\nphysical_sector_size = 4096\nphysical_sector_size = 4294967296\n");
    EXPECT_EQ(readManifest(dir.path()).physical_sector_size, 4096u);
}

}  // namespace
}  // namespace tvn
