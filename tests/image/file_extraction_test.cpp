/*
 * Runs extractImageFiles end to end and compares what it leaves on disk with what the test
 * described. In most tests a FakeReader describes the folders, files, streams and damage, an
 * in-memory image with a computable byte pattern supplies the data, and the call writes files,
 * named streams and a line-by-line JSON report into a folder that must not exist beforehand. The
 * results are then checked against exact strings and with outside tools such as jq, sha256sum,
 * find and 7zz, so the extractor is not judged by its own code alone. The last two tests read
 * through an ArchiveImageSource instead, the final one with real filesystems. Tests that need a
 * mount skip themselves, in whole or for one volume, where mounting is not possible.
 */
#include "image/file_extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "filesystems/file_image_source.h"
#include "image/archive_image_source.h"
#include "image/fake_reader.h"
#include "image/image_archive_fixture.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FakeReader;
using test::imageExtent;
using test::MemoryImageSource;
using test::PatternDecoder;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The length of the fixture's image. An extent must end within it, so tests that need more data
// than this repeat the same image range at several file offsets.
constexpr std::uint64_t kImageBytes = 4 * kMiB;
// 64 characters, the length of a SHA-256 in hex. The tests use it as a label that must come back
// unchanged in the report's header, and no image is hashed to get it.
const std::string kDigest(64, 'a');

// A volume as large as a test needs: its length only caps declared sizes.
ImageVolume testVolume(std::uint32_t number, std::uint64_t length = 1ull << 40) {
    // The default length of 2^40 bytes is far above the sizes declared in these tests, so the rule
    // for sizes past the volume stays out of the way unless a test passes a shorter length.
    ImageVolume volume;
    volume.number = number;
    volume.length = length;
    return volume;
}

// Gives values from 1 to 251 and never 0, so a zero in an output can only come from a hole, a gap
// or an unavailable range. Offset 0 gives 3 + 1 = 4, and offset 100 gives 703 % 251 + 1 = 202. The
// pattern repeats after 251 bytes, which divides none of the block or piece sizes used here, so
// data taken from a wrong block offset shows up.
std::byte imageByte(std::uint64_t offset) { return std::byte((offset * 7 + 3) % 251 + 1); }

std::vector<std::byte> imageBytes() {
    std::vector<std::byte> bytes(kImageBytes);
    for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = imageByte(i);
    return bytes;
}

// getline drops the newline and adds no empty line after a final one, so back() is the report's
// last record and size() is its number of records. Comparisons with skippedRecordLine, whose text
// ends in a newline, have to add it back.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Puts the content into the layout itself, with no extents and nothing read from the image. The
// size is not set here: the caller gives addFile or addStream a matching length.
FileLayout residentLayout(const std::string& text) {
    FileLayout layout;
    for (const char c : text) layout.residentData.push_back(std::byte(c));
    return layout;
}

// The outcome of one call. On success error is the text "(no error)", and after a failure counts
// keeps its default values because the assignment was never reached.
struct Extracted {
    std::string error;
    ExtractionCounts counts;
};

class FileExtraction : public ::testing::Test {
protected:
    // The lookup of the selected path happens inside the guarded call too, so a failure to find it
    // would land in error like a failure of the extraction. Tests must check error before they
    // trust the counts.
    Extracted extract(const std::string& selectedPath, bool skipUnsupported = false) {
        Extracted result;
        result.error = test::errorOf([&] {
            result.counts = extractImageFiles(source, reader, reader.find(selectedPath), out(), kDigest,
                                              testVolume(3), skipUnsupported);
        });
        return result;
    }
    // This folder is not created by the fixture, because extraction refuses a folder that already
    // exists. A test that extracts twice has to remove it in between.
    fs::path out() const { return dir / "out"; }
    std::string report() const { return test::readFile(out() / "extraction-report.ndjson"); }

    test::TempDir dir;
    // Each test gets its own image, reader and temporary folder, so entries added by one test are
    // not seen by another.
    MemoryImageSource source{imageBytes()};
    FakeReader reader;
};

// Every extent kind in one file, with the report checked by jq and every
// output digest by sha256sum.
TEST_F(FileExtraction, WritesEveryExtentKindAndAReportThatToolsAgreeWith) {
    // The offsets build on one another so that the extents meet without a break. The image run is
    // 2,621,440 bytes at file offset 4, the hole starts at 2,621,444, the unavailable range at
    // 2,626,444 and the decoded run at 2,629,444. A change to one length moves all that follow.
    const std::uint64_t imageRun = 2 * kMiB + kMiB / 2;
    const std::uint64_t holeAt = 4 + imageRun;
    const std::uint64_t unavailableAt = holeAt + 5000;
    const std::uint64_t decodedAt = unavailableAt + 3000;
    const std::uint64_t decodedRun = kMiB + kMiB / 2 + 7;
    // The last 1,234 bytes belong to no extent. They are part of the declared size of 4,203,549
    // bytes and must come out as zeros.
    const std::uint64_t size = decodedAt + decodedRun + 1234;
    // The gap covers file offsets 1,048,566 to 1,048,585, ten bytes on each side of the 1 MiB
    // mark, so blanking has to work when a gap is split between two pieces.
    const std::uint64_t gapAt = kMiB - 10;  // inside the image run, across a 1 MiB piece

    FileLayout layout = residentLayout("HEAD");
    // The arguments are image offset, file offset and length. The image offset of 100 differs from
    // the file offset of 4, so mixing up the two would give wrong bytes.
    layout.extents.push_back(imageExtent(100, 4, imageRun));
    FileExtent hole = imageExtent(0, holeAt, 5000);
    hole.zero = true;
    layout.extents.push_back(hole);
    FileExtent unavailable = imageExtent(0, unavailableAt, 3000);
    unavailable.unavailable = true;
    layout.extents.push_back(unavailable);
    FileExtent decoded = imageExtent(0, decodedAt, decodedRun);
    decoded.decoder = std::make_shared<PatternDecoder>();
    layout.extents.push_back(decoded);
    // The gaps are listed with the later one first, and the report is expected to keep that order.
    // The second one lies over bytes that the image run does supply, which must still be written
    // as zeros.
    layout.gaps = {{unavailableAt, 3000}, {gapAt, 20}};
    layout.state = FileState::partial;
    layout.detail = "unreadable bytes";

    reader.addDirectory("docs", 7);
    reader.addStream("docs", "s1", 10, residentLayout("0123456789"));
    reader.addFile("docs/a.txt", size, layout);
    reader.addFile("docs/b.txt", 0);
    reader.addStream("docs/b.txt", "s2", 3, residentLayout("xyz"));
    reader.addDirectory("empty", 8);

    const auto result = extract("/");
    ASSERT_EQ(result.error, "(no error)");
    EXPECT_EQ(result.counts.files, 2u);
    EXPECT_EQ(result.counts.incompleteFiles, 1u);
    EXPECT_EQ(result.counts.streams, 2u);
    EXPECT_EQ(result.counts.incompleteStreams, 0u);
    // Bytes are counted by declared size, holes and unreadable ranges included. The 13 are the two
    // streams, 10 and 3 bytes, while docs/b.txt adds nothing.
    EXPECT_EQ(result.counts.bytes, size + 13);
    EXPECT_EQ(result.counts.skippedEntries, 0u);
    // The marker must be gone after a successful run even though a file in it is incomplete: it
    // tells whether the run ended, not whether the data was whole.
    EXPECT_FALSE(fs::exists(out() / "INCOMPLETE.txt"));

    // Builds the expected file from the same pattern functions, in extent order: the resident
    // head, the image run with its gap blanked, 8,000 zeros for the hole and the unavailable
    // range, the decoded run, and the zeros of the uncovered tail.
    std::string expected = "HEAD";
    for (std::uint64_t i = 0; i < imageRun; ++i) {
        const std::uint64_t fileOffset = 4 + i;
        const bool onGap = fileOffset >= gapAt && fileOffset < gapAt + 20;
        expected.push_back(onGap ? '\0' : static_cast<char>(imageByte(100 + i)));
    }
    expected.append(5000 + 3000, '\0');
    for (std::uint64_t i = 0; i < decodedRun; ++i)
        expected.push_back(static_cast<char>(PatternDecoder::byteAt(i)));
    expected.append(1234, '\0');
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, more than 4 MB each,
    // when they differ.
    EXPECT_TRUE(test::readFile(out() / "files/docs/a.txt") == expected);
    EXPECT_EQ(test::readFile(out() / "files/docs/b.txt"), "");
    EXPECT_TRUE(fs::is_directory(out() / "files/empty"));
    EXPECT_TRUE(fs::is_empty(out() / "files/empty"));
    // Stream files are numbered from 1 in report order, whatever entry they belong to: the
    // folder's stream comes first and the one of docs/b.txt second. Their names appear in the
    // report alone.
    EXPECT_EQ(test::readFile(out() / "streams/1.bin"), "0123456789");
    EXPECT_EQ(test::readFile(out() / "streams/2.bin"), "xyz");

    const auto reportPath = (out() / "extraction-report.ndjson").string();
    const auto jq = test::runCommand({"jq", "-c", ".", reportPath});
    ASSERT_EQ(jq.status, 0) << jq.err;
    // Eight lines are the header, six records (three for docs and its file a.txt, two for b.txt,
    // one for the empty folder) and the closing line.
    EXPECT_EQ(lines(jq.out).size(), 8u);
    // The header and the closing line have no path field, so select drops them. A record for a
    // folder's or file's stream must follow directly after the record of its owner.
    const auto order = test::runCommand(
        {"jq", "-r", "select(.path) | [.path, .kind, .stream_name // \"\"] | @tsv", reportPath});
    EXPECT_EQ(order.out,
              "docs\tdirectory\t\ndocs\tstream\ts1\ndocs/a.txt\tfile\t\ndocs/b.txt\tfile\t\n"
              "docs/b.txt\tstream\ts2\nempty\tdirectory\t\n");
    // The hole is reported as a logical zero range, since its zeros are the file's real content,
    // while the unavailable range is reported as a gap. The 1,234 bytes after the last extent
    // appear in neither list.
    const auto ranges = test::runCommand(
        {"jq", "-c", "select(.path == \"docs/a.txt\") | [.gaps, .logical_zero_ranges, .state]", reportPath});
    EXPECT_EQ(ranges.out, "[[{\"offset\":" + std::to_string(unavailableAt) +
                              ",\"length\":3000},{\"offset\":" + std::to_string(gapAt) +
                              ",\"length\":20}],[{\"offset\":" + std::to_string(holeAt) +
                              ",\"length\":5000}],\"partial\"]\n");

    // Turns the report into a checklist for sha256sum. A stream record names its file in
    // output_path, and for an ordinary file the place follows from its path below files/. Folders
    // have no digest, which leaves four lines.
    const auto outputs = test::runCommand(
        {"jq", "-r",
         "select(.output_sha256) | .output_sha256 + \"  \" + (.output_path // (\"files/\" + .path))",
         reportPath});
    ASSERT_EQ(lines(outputs.out).size(), 4u);
    // The checklist goes in through standard input, and its relative names are resolved from the
    // output folder the shell changes to. The second "sh" fills $0, so that the folder arrives as
    // $1.
    const auto check =
        test::runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c", "sh", out().string()}, outputs.out);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // A file of zero bytes still gets a digest, so that a checker can cover it like the others.
    EXPECT_NE(outputs.out.find(
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  files/docs/b.txt"),
              std::string::npos);
    // The file with gaps is counted both as incomplete and as missing bytes, and not as
    // unconfirmed. The two causes are kept apart in the totals.
    EXPECT_EQ(lines(report()).back(),
              "{\"complete\":true,\"files\":2,\"incomplete_files\":1,\"missing_bytes_files\":1,"
              "\"unconfirmed_files\":0,\"streams\":2,\"incomplete_streams\":0,\"missing_bytes_streams\":0,"
              "\"unconfirmed_streams\":0,\"skipped_entries\":0,\"incomplete_folders\":0}");
}

// Pins field order and spacing, which the checks through jq cannot see. A change here changes the
// format for whoever reads the reports.
TEST_F(FileExtraction, ReportLinesHaveTheirExactForm) {
    reader.addFile("x.txt", 2, residentLayout("hi"));
    reader.addStream("x.txt", "com.apple.ResourceFork", 1, residentLayout("r"));
    ASSERT_EQ(extract("x.txt").error, "(no error)");
    const auto got = lines(report());
    // The header, the file, its stream and the closing line.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(
        got[0],
        "{\"schema\":\"tolvane-file-extraction-v1\",\"image_sha256\":\"" + kDigest +
            "\",\"volume\":3,\"filesystem\":\"fakefs\",\"selected_path\":\"x.txt\",\"gap_fill\":\"zero\"}");
    EXPECT_EQ(got[1],
              "{\"path\":\"x.txt\",\"kind\":\"file\",\"size\":2,\"state\":\"intact\",\"output_sha256\":"
              "\"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\",\"detail\":\"\","
              "\"modified_unix_seconds\":1700000000,\"gaps\":[],\"logical_zero_ranges\":[]}");
    // A stream's record shares the layout of a file's and adds stream_name and output_path between
    // the detail and the modification time. The path is the owner's, so path alone does not
    // identify a record.
    EXPECT_EQ(got[2],
              "{\"path\":\"x.txt\",\"kind\":\"stream\",\"size\":1,\"state\":\"intact\",\"output_sha256\":"
              "\"454349e422f05297191ead13e21d3db520e5abef52055e4964b82fb213f593a1\",\"detail\":\"\","
              "\"stream_name\":\"com.apple.ResourceFork\",\"output_path\":\"streams/1.bin\","
              "\"modified_unix_seconds\":0,\"gaps\":[],\"logical_zero_ranges\":[]}");
    EXPECT_TRUE(fs::exists(out() / "files/x.txt"));
}

// A folder's record carries the state of its listing; every folder whose
// listing is not intact is counted, the volume's root too (it gets a record
// only then), whatever the reader says of it: partial with its detail, a state
// no folder can have, or a failure to say.
TEST_F(FileExtraction, FoldersListedIncompletelyAreCountedAndRecorded) {
    reader.addDirectory("a", 2);
    reader.addDirectory("a/b", 3);
    // This number makes the reader fail when it is asked for the folder's layout. The folder must
    // still be extracted, with a record that says its listing state is unknown and why.
    reader.addDirectory("c", FakeReader::kFailingLayout);
    reader.addDirectory("d", 5);
    reader.addFile("a/b/f.txt", 2, residentLayout("ok"));
    const auto folder = [](FileState state, std::string detail) {
        FileLayout layout;
        layout.state = state;
        layout.detail = std::move(detail);
        return layout;
    };
    // The empty path is the volume's root. Its record, when there is one, has an empty path as
    // well, which jq still treats as present.
    reader.entry("").layout = folder(FileState::partial, "listed without a damaged entry");
    reader.entry("a/b").layout =
        folder(FileState::partial, "read through inode 12, which fails its checksum");
    // A folder can be intact or partial. Any other state is reported as partial with a standard
    // detail, and the empty detail given here is not used.
    reader.entry("d").layout = folder(FileState::missing, "");
    // Selecting the root counts four folders: the root itself, a/b, c and d. Selecting "a" or
    // "a/b" leaves just a/b to count. Selecting the file counts none, because the folders above a
    // selection are created without being examined or recorded, even if one of them was listed
    // incompletely.
    const struct {
        std::string selected;
        std::uint64_t incomplete;
        std::string records;  // path, state, detail of each folder record
    } cases[] = {
        {"/", 4,
         "\tpartial\tlisted without a damaged entry\na\tintact\t\n"
         "a/b\tpartial\tread through inode 12, which fails its checksum\n"
         "c\tpartial\tlisting state unknown: damaged extent tree\n"
         "d\tpartial\tfilesystem reader reported an inconsistent folder state\n"},
        {"a", 1, "a\tintact\t\na/b\tpartial\tread through inode 12, which fails its checksum\n"},
        {"a/b", 1, "a/b\tpartial\tread through inode 12, which fails its checksum\n"},
        {"a/b/f.txt", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        // Each selection needs a new output folder, and the previous round has just filled this
        // one.
        fs::remove_all(out());
        const Extracted got = extract(c.selected);
        ASSERT_EQ(got.error, "(no error)");
        EXPECT_EQ(got.counts.incompleteFolders, c.incomplete);
        EXPECT_EQ(got.counts.files, 1u);
        EXPECT_EQ(got.counts.incompleteFiles, 0u);
        const auto records =
            test::runCommand({"jq", "-r", "select(.kind == \"directory\") | [.path, .state, .detail] | @tsv",
                              (out() / "extraction-report.ndjson").string()});
        EXPECT_EQ(records.out, c.records);
        // The file lands at its full path from the volume's root in all four rounds, however deep
        // the selection starts.
        EXPECT_EQ(test::readFile(out() / "files/a/b/f.txt"), "ok");
        // The closing brace is part of the search text, so that a count of 1 cannot match the
        // start of a longer number.
        EXPECT_NE(
            lines(report()).back().find(",\"incomplete_folders\":" + std::to_string(c.incomplete) + "}"),
            std::string::npos);
    }
    // An intact folder's record, byte for byte.
    fs::remove_all(out());
    ASSERT_EQ(extract("a").error, "(no error)");
    // Index 1 is the first record after the header. Folders have no size, digest, gaps or zero
    // ranges in their records.
    EXPECT_EQ(lines(report())[1],
              "{\"path\":\"a\",\"kind\":\"directory\",\"state\":\"intact\",\"detail\":\"\","
              "\"modified_unix_seconds\":0}");
}

// A selection of the whole volume is written as an empty selected_path, and the line already ends
// in its newline.
TEST(ExtractionReport, HeaderOfAVolumeRoot) {
    EXPECT_EQ(
        extractionHeaderLine("d1", 2, "ext4", ""),
        "{\"schema\":\"tolvane-file-extraction-v1\",\"image_sha256\":\"d1\",\"volume\":2,\"filesystem\":"
        "\"ext4\",\"selected_path\":\"\",\"gap_fill\":\"zero\"}\n");
}

TEST(ExtractionReport, QuotesBytesAsTheFormatSays) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\n\x7f", "\"t\\u0009n\\u000a\\u007f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"\xC3\xA9/x", "\"\xC3\xA9/x\""},
        {"\xff\xfe", "\"\xff\xfe\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteReportText(c.in), c.out) << c.in;
}

// An empty stream name in a folder's record leaves the field out altogether instead of writing it
// empty. The state is the word "skipped", which no extracted entry carries, so tools can filter on
// it.
TEST(ExtractionReport, SkippedRecordsNameTheStreamOnlyForStreams) {
    EXPECT_EQ(skippedRecordLine("a/b", "stream", "s", "bad"),
              "{\"path\":\"a/"
              "b\",\"kind\":\"stream\",\"stream_name\":\"s\",\"state\":\"skipped\",\"detail\":\"bad\"}\n");
    EXPECT_EQ(skippedRecordLine("a", "directory", "", "why"),
              "{\"path\":\"a\",\"kind\":\"directory\",\"state\":\"skipped\",\"detail\":\"why\"}\n");
}

// Receipt fields are written into the record as bare numbers without quoting, so each key and
// value has to be checked first. The value 1,"x":2 would otherwise add a field of its own to the
// record. Keys with capitals, hyphens or blanks, empty keys, empty values and a lone minus sign
// are refused as well.
TEST_F(FileExtraction, RefusesInvalidReceiptFieldsAndLeavesNoFinalRecord) {
    const std::vector<ReceiptField> bad[] = {
        {{"Upper", "1"}}, {{"with-hyphen", "1"}}, {{"a b", "1"}}, {{"", "1"}},
        {{"ok", ""}},     {{"ok", "1,\"x\":2"}},  {{"ok", "-"}},
    };
    int n = 0;
    for (const auto& receipt : bad) {
        // Each bad receipt gets its own folder and reader, so that an output left by one case
        // cannot influence the next.
        test::TempDir local;
        FakeReader r;
        r.addFile("f", 1, residentLayout("z"));
        r.useReceipt = true;
        r.receipt = receipt;
        const auto where = local / ("o" + std::to_string(n++));
        EXPECT_EQ(test::errorOf([&] {
                      extractImageFiles(source, r, r.find("/"), where, kDigest, testVolume(1), false);
                  }),
                  "invalid receipt field from filesystem reader")
            << receipt[0].key << "=" << receipt[0].value;
        // The failure comes after the output folder was created, so the marker must stay, and the
        // report must lack the closing line with its "complete" field. A reader of the output can
        // tell from either that the run did not finish.
        EXPECT_TRUE(fs::exists(where / "INCOMPLETE.txt"));
        EXPECT_EQ(test::readFile(where / "extraction-report.ndjson").find("complete"), std::string::npos);
    }
    // The accepted case, with the fixture's own reader. The fields keep the order the reader gave
    // them and stand between the detail and the gaps.
    reader.useReceipt = true;
    reader.receipt = {{"fat_modified_date", "22817"}, {"fat_modified_time", "0"}, {"fat_attributes", "32"}};
    reader.addFile("f", 0);
    ASSERT_EQ(extract("/").error, "(no error)");
    EXPECT_NE(report().find(",\"detail\":\"\",\"fat_modified_date\":22817,\"fat_modified_time\":0,"
                            "\"fat_attributes\":32,\"gaps\":[]"),
              std::string::npos);
}

// Selecting a file creates the folders a and a/b on disk but gives neither a record, and its
// sibling a/other is left alone. Three lines remain: the header, the file and the closing line.
TEST_F(FileExtraction, DeepSelectionGetsItsParentsWithoutRecords) {
    reader.addDirectory("a", 10);
    reader.addDirectory("a/b", 11);
    reader.addFile("a/b/c.txt", 3, residentLayout("abc"));
    reader.addFile("a/other", 1, residentLayout("o"));
    const auto result = extract("a/b/c.txt");
    ASSERT_EQ(result.error, "(no error)");
    EXPECT_EQ(test::readFile(out() / "files/a/b/c.txt"), "abc");
    EXPECT_FALSE(fs::exists(out() / "files/a/other"));
    // The streams folder is made when there is a stream to write, so its absence is normal.
    EXPECT_FALSE(fs::exists(out() / "streams"));
    EXPECT_EQ(lines(report()).size(), 3u);
    EXPECT_EQ(result.counts.files, 1u);
}

// Covers both values of skipUnsupported for an entry selected by itself. With false, the call
// fails while it is still planning and creates nothing. With true, it finishes and records what it
// left out.
TEST_F(FileExtraction, UnsupportedEntriesFailBeforeAnythingOrAreSkipped) {
    reader.addDirectory("d", 10);
    reader.addFile("d/inner", 1, residentLayout("i"));
    reader.addFile("bad", 5).unsupportedReason = "ext symbolic links and special files are not extracted";
    reader.addFile("good", 1, residentLayout("g"));
    reader.addStream("good", "broken", 4, {});
    // A problem with one stream is tied to the stream and not to its file: when skipping is
    // allowed, good is still extracted and its stream alone is named as skipped.
    reader.entry("good").streams[0].unsupportedReason = "stream is compressed";
    reader.entry("d").file.unsupportedReason = "directory is encrypted";

    // The message starts with the entry's path. The output folder must not exist afterwards, which
    // lets the caller try again with the same folder.
    auto failed = extract("bad");
    EXPECT_EQ(failed.error, "bad: ext symbolic links and special files are not extracted");
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_EQ(extract("good").error, "invalid or unsupported named stream");
    EXPECT_FALSE(fs::exists(out()));
    // errorOf returns just the text, so the exception's type, which callers can use to tell this
    // case from other failures, needs a catch of its own.
    try {
        extractImageFiles(source, reader, reader.find("bad"), out(), kDigest, testVolume(3), false);
        ADD_FAILURE() << "no error";
    } catch (const UnsupportedExtractionEntryError&) {
    }

    const auto one = extract("bad", true);
    ASSERT_EQ(one.error, "(no error)");
    EXPECT_EQ(one.counts.skippedEntries, 1u);
    // The counts are unsigned, so their sum is zero exactly when each of them is zero.
    EXPECT_EQ(one.counts.files + one.counts.bytes + one.counts.streams, 0u);
    EXPECT_TRUE(fs::is_empty(out() / "files"));
    // The header, the skipped record and the closing line.
    EXPECT_EQ(lines(report()).size(), 3u);
    fs::remove_all(out());

    const auto all = extract("/", true);
    ASSERT_EQ(all.error, "(no error)");
    // The three are the folder d, the file bad and the stream broken. The file d/inner is not
    // counted, since a skipped folder is not entered.
    EXPECT_EQ(all.counts.skippedEntries, 3u);
    EXPECT_EQ(all.counts.files, 1u);
    EXPECT_FALSE(fs::exists(out() / "files/d"));
    const auto got = lines(report());
    // The order is header, good, then the skipped d, bad and broken, then the closing line.
    // Skipped records come after those of extracted entries, so index 2 is the first of them.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2],
              "{\"path\":\"d\",\"kind\":\"directory\",\"state\":\"skipped\",\"detail\":\"directory is "
              "encrypted\"}");
    EXPECT_EQ(got[4],
              "{\"path\":\"good\",\"kind\":\"stream\",\"stream_name\":\"broken\",\"state\":\"skipped\","
              "\"detail\":\"stream is compressed\"}");
}

// One damaged or hostile item among good ones: the good file is extracted, the
// bad one is named in the report with its reason and leaves no output behind.
TEST_F(FileExtraction, DamagedItemsAreSkippedWithTheirReasonAndTheRestIsExtracted) {
    // The build function adds one bad item to a reader that already holds good.txt. The other
    // fields say under which path, kind and reason the report must name it.
    struct Case {
        const char* name;
        std::function<void(FakeReader&)> build;
        std::string skippedPath;
        std::string kind;
        std::string reason;
    };
    const Case cases[] = {
        {"aliased directory",
         [](FakeReader& r) {
             // The copy keeps the number of d and changes its path, so folder d appears inside
             // itself. Without recognising a folder seen before, the walk would go round until it
             // met some other limit.
             auto d = r.addDirectory("d", 10);
             d.path = "d/loop";
             r.addChildRecord("d", d);
         },
         "d/loop", "directory", "aliased or cyclic directory tree"},
        {"unsafe child path",
         [](FakeReader& r) {
             // Joined to the output folder, this path would lead out of files/. It is refused
             // before anything is created, yet the report still shows it as the image gave it.
             ImageFile evil;
             evil.path = "../escape";
             r.addChildRecord("", evil);
         },
         "../escape", "file", "unsafe image path"},
        {"stream without a name",
         [](FakeReader& r) {
             r.addFile("f", 0);
             r.addStream("f", "", 1, {});
         },
         "f", "stream", "invalid or unsupported named stream"},
        {"stream marked as a directory",
         [](FakeReader& r) {
             r.addFile("f", 0);
             r.addStream("f", "s", 1, {});
             r.entry("f").streams[0].directory = true;
         },
         "f", "stream", "invalid or unsupported named stream"},
        {"extents that leave a hole",
         [](FakeReader& r) {
             FileLayout l;
             // The extent starts at file offset 1, so byte 0 of the 11 is covered by nothing. A
             // hole has to be stated with a zero extent. Leaving it out counts as damage, except
             // after the last extent.
             l.extents.push_back(imageExtent(0, 1, 10));
             r.addFile("f", 11, l);
         },
         "f", "file", "non-contiguous extraction layout"},
        {"decoder returns too much",
         [](FakeReader& r) {
             FileLayout l;
             l.extents.push_back(imageExtent(0, 0, 10));
             l.extents[0].decoder = std::make_shared<PatternDecoder>(1);
             r.addFile("f", 10, l);
         },
         "f", "file", "filesystem reader decoded the wrong number of bytes"},
        {"extent beyond the image",
         [](FakeReader& r) {
             FileLayout l;
             // Starts 5 bytes before the end of the image and asks for 10, so the second half lies
             // outside.
             l.extents.push_back(imageExtent(kImageBytes - 5, 0, 10));
             r.addFile("f", 10, l);
         },
         "f", "file", "invalid or oversized image read"},
        {"extent whose end wraps",
         [](FakeReader& r) {
             FileLayout l;
             // The start is 2^64 - 5, and adding the length of 10 wraps round to 5. A check that
             // compared that sum with the image's length would accept it, so the start and the
             // length have to be tested without overflowing.
             l.extents.push_back(imageExtent(~0ull - 4, 0, 10));
             r.addFile("f", 10, l);
         },
         "f", "file", "invalid or oversized image read"},
        {"a folder that cannot be listed",
         [](FakeReader& r) {
             r.addDirectory("d", 10);
             r.addFile("d/inside", 1, residentLayout("i"));
             // The folder is known but cannot be read, so it is counted once as skipped and
             // d/inside, which nobody could list, is not counted.
             r.failList("d", "ext directory block checksum mismatch");
         },
         "d", "directory", "ext directory block checksum mismatch"},
        {"a layout that cannot be read",
         [](FakeReader& r) { r.addFile("f", 10).id = FakeReader::kFailingLayout; }, "f", "file",
         "damaged extent tree"},
    };
    for (const auto& c : cases) {
        test::TempDir local;
        FakeReader r;
        r.addFile("good.txt", 4, residentLayout("good"));
        c.build(r);
        ExtractionCounts counts;
        ASSERT_EQ(test::errorOf([&] {
                      // skipUnsupported is false here, yet the extraction goes on: damage met
                      // inside a selected tree costs the damaged item and not the rest.
                      counts = extractImageFiles(source, r, r.find("/"), local / "o", kDigest, testVolume(1),
                                                 false);
                  }),
                  "(no error)")
            << c.name;
        EXPECT_EQ(test::readFile(local / "o/files/good.txt"), "good") << c.name;
        EXPECT_EQ(counts.skippedEntries, 1u) << c.name;
        EXPECT_FALSE(fs::exists(local / "o/INCOMPLETE.txt")) << c.name;
        const std::vector<std::string> got = lines(test::readFile(local / "o/extraction-report.ndjson"));
        // One case has a stream with a name to report, the others pass an empty one. The name
        // field is a char pointer, so it is compared with a std::string, because two pointers
        // would be compared by address.
        const std::string skipped =
            c.kind == "stream" && c.name == std::string("stream marked as a directory")
                ? skippedRecordLine(c.skippedPath, c.kind, "s", c.reason)
                : skippedRecordLine(c.skippedPath, c.kind, "", c.reason);
        ASSERT_GE(got.size(), 2u) << c.name;
        // The closing line is last and the skipped records stand directly before it, so the single
        // one is second from the end.
        EXPECT_EQ(got[got.size() - 2] + "\n", skipped) << c.name;
        // Nothing half-written stays behind for the skipped file.
        if (c.skippedPath == "f" && c.kind == "file") {
            // Some of these files fail while their data is being read or decoded, when an output
            // may already exist, so the extractor has to remove what it began.
            EXPECT_FALSE(fs::exists(local / "o/files/f")) << c.name;
        }
    }
}

// The output must be new so that old and extracted files cannot mix, and its parent must already
// be there. An existing folder is refused with its content untouched, a plain file as parent is
// refused, and missing parents are not created.
TEST_F(FileExtraction, OutputMustBeNewAndItsParentsRealDirectories) {
    fs::create_directory(out());
    test::writeFile(out() / "keep", "k");
    reader.addFile("f", 1, residentLayout("f"));
    EXPECT_EQ(extract("/").error, "extraction requires a new directory: " + out().string());
    EXPECT_EQ(test::readFile(out() / "keep"), "k");
    EXPECT_EQ(fs::directory_iterator(out())->path().filename(), "keep");

    test::writeFile(dir / "plain", "p");
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "plain/o", kDigest, testVolume(1),
                                    false);
              }),
              "extraction parent must be a real directory: " + (dir / "plain").string());
    // The message names the missing parent instead of the output, along with the system's error
    // number and text.
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "no/such/o", kDigest,
                                    testVolume(1), false);
              }),
              "cannot open the folder to extract into: " + (dir / "no/such").string() +
                  " (errno 2: No such file or directory)");

    // A relative output with a trailing slash is taken from the current directory.
    const auto cwd = fs::current_path();
    // The current directory belongs to the whole process. It is put back right after the call,
    // before the checks, so that later tests and the removal of the temporary folder are not
    // affected.
    fs::current_path(dir.path());
    const auto relative = test::errorOf(
        [&] { extractImageFiles(source, reader, reader.find("/"), "rel/", kDigest, testVolume(1), false); });
    fs::current_path(cwd);
    EXPECT_EQ(relative, "(no error)");
    EXPECT_EQ(test::readFile(dir / "rel/files/f"), "f");
}

// A small tmpfs holds the output, so that free space is known and filling it
// harms nothing else.
class SmallOutput {
public:
    // Mounting needs a privilege that many test machines do not give. A failure is remembered
    // instead of reported, and each test has to ask mounted() first and skip, or it would run on
    // the ordinary disk with no known limit.
    SmallOutput(const fs::path& at, const char* options, unsigned long flags = 0) : at_(at) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | flags, options) == 0;
    }
    ~SmallOutput() {
        // The detaching unmount works even if something still has a file open there. Objects of
        // this class are locals of a test, so they are destroyed before the fixture's temporary
        // folder, which could not be removed with a mount inside it.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::uint64_t available() const {
        struct statvfs st {};
        // Counts the blocks open to ordinary users, in units of f_frsize, which is the unit
        // statvfs counts blocks in. A failed call gives 0.
        return ::statvfs(at_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

// One extent from the start of the image. The length must stay within the 4 MiB image, which the 1
// MiB mounts used with it ensure.
FileLayout imageLayout(std::uint64_t length) {
    FileLayout layout;
    layout.extents.push_back(imageExtent(0, 0, length));
    return layout;
}

// The check counts the bytes that take space: holes do not.
TEST_F(FileExtraction, FreeSpaceEqualToThePlannedBytesIsEnough) {
    const SmallOutput small(dir / "small", "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "this machine cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    // Measured before anything is written, so both cases are built on the space the extractor
    // itself will find.
    const std::uint64_t available = small.available();

    // One byte more than is free. The check has to refuse it before it creates the output folder,
    // which is why the mount must still be empty.
    FakeReader tooBig;
    tooBig.addFile("f", available + 1, imageLayout(available + 1));
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, tooBig, tooBig.find("/"), dir / "small/o", kDigest, testVolume(1),
                                    false);
              }),
              "not enough free space for selected files");
    EXPECT_TRUE(fs::is_empty(dir / "small"));

    // Exactly enough passes the check; the marker and the report then leave too
    // little room for the last bytes, a write failure that names its reason.
    FakeReader exact;
    exact.addFile("f", available, imageLayout(available));
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, exact, exact.find("/"), dir / "small/o", kDigest, testVolume(1),
                                    false);
              }),
              "failed writing extracted output (check free space): " + (dir / "small/o/files/f").string() +
                  " (errno 28: No space left on device)");
    // After a failed write the output stays in place with its marker, unlike after a refusal
    // during planning, which leaves nothing.
    EXPECT_TRUE(fs::exists(dir / "small/o/INCOMPLETE.txt"));
}

// A file of 64 MiB that is almost all hole fits a 1 MiB folder, and its
// report's digest is that of all its bytes, zeros included.
TEST_F(FileExtraction, HolesAndUnreadableBytesAreLeftAsHoles) {
    const SmallOutput small(dir / "small", "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "this machine cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    // 64 times the size of the mount, so writing the zeros out would fail, and so would a space
    // check that counted them.
    const std::uint64_t hole = 64ull << 20;
    FileLayout layout = residentLayout("head");
    FileExtent zero = imageExtent(0, 4, hole);
    zero.zero = true;
    layout.extents.push_back(zero);
    layout.extents.push_back(imageExtent(100, 4 + hole, 5000));
    FileExtent unavailable = imageExtent(0, 4 + hole + 5000, 1 << 20);
    unavailable.unavailable = true;
    layout.extents.push_back(unavailable);
    // The first gap repeats the unavailable range. The second lies inside the 5,000 bytes of real
    // data, at positions 1,000 to 1,009, and is too small to become a hole, so those bytes have to
    // be written as zeros.
    layout.gaps = {{4 + hole + 5000, 1 << 20}, {4 + hole + 1000, 10}};
    layout.state = FileState::partial;
    const std::uint64_t size = 4 + hole + 5000 + (1 << 20) + 7;  // and 7 bytes past the last extent
    reader.addFile("sparse.bin", size, layout);
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(source, reader, reader.find("/"), dir / "small/o", kDigest,
                                             testVolume(1), false);
              }),
              "(no error)");
    const fs::path out = dir / "small/o/files/sparse.bin";
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes whatever the filesystem's block size is. About 5,000
    // bytes of data have to fit in 64 KiB, which leaves room for rounding up to whole pages and
    // none for a filled hole.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u * 1024);
    std::string data(5000, '\0');
    for (std::uint64_t i = 0; i < 5000; ++i) data[i] = static_cast<char>(imageByte(100 + i));
    std::fill(data.begin() + 1000, data.begin() + 1010, '\0');
    const int fd = ::open(out.c_str(), O_RDONLY);
    // Filled with 'x' so that bytes the read did not deliver could not pass for zeros from the
    // gap.
    std::string back(5000, 'x');
    ASSERT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(4 + hole)), 5000);
    ::close(fd);
    EXPECT_TRUE(back == data);
    // The volume here is 2^40 bytes long and the holes are far smaller, so their zeros are part of
    // the digest and sha256sum gets the same value from the finished file.
    EXPECT_EQ(test::runCommand({"jq", "-r", "select(.output_sha256) | .output_sha256",
                                (dir / "small/o/extraction-report.ndjson").string()})
                  .out,
              test::runCommand({"sha256sum", out.string()}).out.substr(0, 64) + "\n");
}

// Every entry that is not intact is incomplete, and so is one a reader calls
// intact while it lists gaps. Of those, gaps or data that cannot be located
// mean missing bytes, whatever else is wrong; every byte read through metadata
// that failed a check (partial without gaps) means unconfirmed. Files and named
// streams are counted alike, in the counts and in the report's final line.
TEST_F(FileExtraction, GapsMakeAnEntryIncompleteAndAFailedCheckAloneUnconfirmed) {
    // The last three numbers are what one file and one stream should add to each total. In each
    // case the incomplete count equals missing plus unconfirmed, since an incomplete entry falls
    // into one of the two.
    struct Case {
        const char* name;
        FileState state;
        std::vector<BadRegion> gaps;
        int incomplete;
        int missingBytes;
        int unconfirmed;
    };
    // The pair that matters most is "unconfirmed" and "gaps": the state is the same, and just the
    // list of gaps moves the entry from one total to the other. The last case shows that gaps
    // outweigh a reader's claim that the entry is intact.
    const Case cases[] = {
        {"intact", FileState::intact, {}, 0, 0, 0},
        {"unconfirmed", FileState::partial, {}, 1, 0, 1},
        {"gaps", FileState::partial, {{2, 3}}, 1, 1, 0},
        {"missing", FileState::missing, {{0, 8}}, 1, 1, 0},
        {"nowhere", FileState::metadataOnly, {{0, 8}}, 1, 1, 0},
        {"gaps called intact", FileState::intact, {{2, 3}}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileLayout layout = residentLayout("12345678");
        layout.state = c.state;
        layout.gaps = c.gaps;
        if (c.state != FileState::intact) layout.detail = "read through a record that fails its checksum";
        FakeReader tree;
        // The file and its stream share one layout, so a rule applied to files and forgotten for
        // streams shows as a difference between the two groups of counts.
        tree.addFile("f.bin", 8, layout);
        tree.addStream("f.bin", "s", 8, layout);
        // Each case writes to a folder of its own name, so nothing has to be removed between
        // rounds.
        const fs::path output = dir / c.name;
        ExtractionCounts counts;
        ASSERT_EQ(test::errorOf([&] {
                      counts = extractImageFiles(source, tree, tree.find("/"), output, kDigest, testVolume(1),
                                                 false);
                  }),
                  "(no error)");
        EXPECT_EQ(counts.files, 1u);
        EXPECT_EQ(counts.streams, 1u);
        EXPECT_EQ(counts.incompleteFiles, static_cast<std::uint64_t>(c.incomplete));
        EXPECT_EQ(counts.incompleteStreams, static_cast<std::uint64_t>(c.incomplete));
        EXPECT_EQ(counts.missingBytesFiles, static_cast<std::uint64_t>(c.missingBytes));
        EXPECT_EQ(counts.missingBytesStreams, static_cast<std::uint64_t>(c.missingBytes));
        EXPECT_EQ(counts.unconfirmedFiles, static_cast<std::uint64_t>(c.unconfirmed));
        EXPECT_EQ(counts.unconfirmedStreams, static_cast<std::uint64_t>(c.unconfirmed));
        const std::string n = std::to_string(c.incomplete);
        const std::string m = std::to_string(c.missingBytes);
        const std::string u = std::to_string(c.unconfirmed);
        EXPECT_EQ(lines(test::readFile(output / "extraction-report.ndjson")).back(),
                  "{\"complete\":true,\"files\":1,\"incomplete_files\":" + n +
                      ",\"missing_bytes_files\":" + m + ",\"unconfirmed_files\":" + u +
                      ",\"streams\":1,\"incomplete_streams\":" + n + ",\"missing_bytes_streams\":" + m +
                      ",\"unconfirmed_streams\":" + u + ",\"skipped_entries\":0,\"incomplete_folders\":0}");
    }
}

// A damaged FAT entry may claim gigabytes on a floppy: the file keeps its
// declared size with the reader's gap as a hole, nothing more is marked, and
// the gap's zeros, more than the volume holds, are not hashed (the detail and
// the output's digest say so).
TEST_F(FileExtraction, ADeclaredSizePastTheVolumeIsKeptAsAHole) {
    // The gap is 2,700,000,000 - 2,048 = 2,699,997,952 bytes, far above the volume's 1,474,560.
    // That comparison decides that the zeros are not hashed.
    const std::uint64_t volume = 1'474'560;
    const std::uint64_t declared = 2'700'000'000;
    FileLayout layout;
    layout.extents.push_back(imageExtent(0, 0, 2048));
    layout.gaps = {{2048, declared - 2048}};
    layout.state = FileState::partial;
    layout.detail = "short or cyclic FAT file chain";
    reader.addFile("claims.bin", declared, layout);
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  // This volume gets its real length instead of the huge default, because the
                  // length is what the holes are measured against.
                  counts = extractImageFiles(source, reader, reader.find("/"), out(), kDigest,
                                             testVolume(1, volume), false);
              }),
              "(no error)");
    const fs::path file = out() / "files/claims.bin";
    EXPECT_EQ(fs::file_size(file), declared);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);  // a hole
    EXPECT_EQ(counts.incompleteFiles, 1u);
    // The reader's detail is kept and the note about the digest is added after a semicolon. The
    // gap stays in gaps, and logical_zero_ranges stays empty because no zero extent was declared.
    EXPECT_EQ(
        test::runCommand({"jq", "-c", "select(.size) | [.size, .state, .gaps, .logical_zero_ranges, .detail]",
                          (out() / "extraction-report.ndjson").string()})
            .out,
        "[2700000000,\"partial\",[{\"offset\":2048,\"length\":2699997952}],[],\"short or cyclic FAT file "
        "chain; output_sha256 covers the bytes outside logical_zero_ranges and gaps: its holes of 2699997952 "
        "bytes, more than its volume holds, were not hashed\"]\n");
    // The 2,048 bytes of the extent are all that was hashed, so the digest in the report must
    // equal that of the file's head. Hashing the whole output would give another value.
    const std::string head = test::runCommand({"head", "-c", "2048", file.string()}).out;
    EXPECT_EQ(test::runCommand({"jq", "-r", "select(.size) | .output_sha256",
                                (out() / "extraction-report.ndjson").string()})
                  .out,
              test::runCommand({"sha256sum"}, head).out.substr(0, 64) + "\n");
}

// A tree past the walk's entry limit (damage that lists file data as folders)
// extracts what came first, names the folder it could not finish, and ends.
TEST_F(FileExtraction, ATreePastTheEntryLimitEndsWithTheUnfinishedFolderNamed) {
    reader.addDirectory("a", 7);
    for (int i = 0; i < 10; ++i) reader.addFile("a/f" + std::to_string(i), 1, residentLayout("x"));
    reader.addFile("z", 1, residentLayout("z"));
    ExtractionOptions options;
    // The folder takes one of the four entries and a/f0 to a/f2 take the rest. The walk then stops
    // inside a, so z, which follows it, is neither extracted nor named: the text of a's record
    // covers it by mentioning the folders above.
    options.entryLimit = 4;
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(source, reader, reader.find("/"), out(), kDigest, testVolume(3),
                                             false, options);
              }),
              "(no error)");
    // Reaching the limit is an ordinary end with a skipped record, so the marker is removed as
    // after a full run.
    EXPECT_FALSE(fs::exists(out() / "INCOMPLETE.txt"));
    EXPECT_EQ(counts.files, 3u);  // a, then a/f0 to a/f2
    EXPECT_EQ(counts.skippedEntries, 1u);
    EXPECT_FALSE(fs::exists(out() / "files/z"));
    EXPECT_NE(report().find("{\"path\":\"a\",\"kind\":\"directory\",\"state\":\"skipped\",\"detail\":"
                            "\"extraction exceeds its limit of 4 entries: the rest of this folder and of the "
                            "folders above it was not extracted\"}"),
              std::string::npos)
        << report();
}

// A read-only folder to extract into names the system's reason.
TEST_F(FileExtraction, AReadOnlyOutputFolderNamesTheReason) {
    // The mount point is created before the read-only mount is laid over it, so the first thing to
    // fail is the creation of the output folder inside.
    const SmallOutput readOnly(dir / "ro", "size=1m", MS_RDONLY);
    if (!readOnly.mounted()) GTEST_SKIP() << "this machine cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    reader.addFile("f", 1, residentLayout("f"));
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "ro/o", kDigest, testVolume(1),
                                    false);
              }),
              "cannot create extraction directory: " + (dir / "ro/o").string() +
                  " (errno 30: Read-only file system)");
}

TEST_F(FileExtraction, LongNamesAreShortenedAndTheReportKeepsTheFullName) {
    // Both names are longer than the 255 bytes that common Linux filesystems allow for one name:
    // the folder has 300 and the file 100 times 5, or 500.
    const std::string longDir = std::string(300, 'd');
    std::string longFile;
    for (int i = 0; i < 100; ++i) longFile += "\xC3\xA9%25";  // multi-byte characters and escapes
    reader.addDirectory(longDir, 10);
    reader.addFile(longDir + "/" + longFile, 2, residentLayout("ok"));
    reader.addFile(longDir + "/short", 1, residentLayout("s"));
    ASSERT_EQ(extract("/").error, "(no error)");

    // The expected names come from the function the extractor relies on. Its exact result is
    // checked in the test that follows, and this one checks that the folder on disk and the report
    // agree with it.
    const std::string dirName = hostComponentName(longDir);
    const std::string fileName = hostComponentName(longFile);
    EXPECT_EQ(test::readFile(out() / "files" / dirName / fileName), "ok");
    EXPECT_EQ(test::readFile(out() / "files" / dirName / "short"), "s");
    const auto reportPath = (out() / "extraction-report.ndjson").string();
    // output_path is written for a record whose place on disk differs from its path. That includes
    // longDir/short, whose own name was kept but whose folder was shortened. A missing field would
    // show as "-".
    const auto paths = test::runCommand(
        {"jq", "-r", "select(.kind) | .path + \"\\t\" + (.output_path // \"-\")", reportPath});
    EXPECT_EQ(paths.out, longDir + "\tfiles/" + dirName + "\n" + longDir + "/" + longFile + "\tfiles/" +
                             dirName + "/" + fileName + "\n" + longDir + "/short\tfiles/" + dirName +
                             "/short\n");
}

// Up to 255 bytes a name is kept as it is. A longer one becomes at most 238 bytes of the name, a
// "~" and 16 hex digits of the digest of the whole name, 255 in all, so that long names with the
// same beginning stay distinct.
TEST(HostComponentName, CutsLongNamesAtACharacterBoundary) {
    EXPECT_EQ(hostComponentName(std::string(255, 'x')), std::string(255, 'x'));
    const std::string cut = hostComponentName(std::string(256, 'x'));
    // sha256 of 256 'x' bytes, first 16 hex digits.
    const auto digest = test::runCommand({"sha256sum"}, std::string(256, 'x')).out.substr(0, 16);
    EXPECT_EQ(cut, std::string(238, 'x') + "~" + digest);

    // The prefix is where the cut must fall. After 237 letters, é occupies bytes 237 and 238, and
    // keeping 238 bytes would split it, so 237 remain. After 236 letters, %C3 occupies 236 to 238
    // and is dropped whole. After 235 letters it ends exactly at the limit and is kept, giving
    // 238.
    const struct {
        std::string name;
        std::size_t prefix;
    } cases[] = {
        {std::string(237, 'a') + "\xC3\xA9" + std::string(100, 'b'), 237},  // é straddles byte 238
        {std::string(236, 'a') + "%C3" + std::string(100, 'b'), 236},       // escape straddles the cut
        {std::string(237, 'a') + "%C3" + std::string(100, 'b'), 237},
        {std::string(235, 'a') + "%C3" + std::string(100, 'b'), 238},
    };
    for (const auto& c : cases) {
        const std::string got = hostComponentName(c.name);
        EXPECT_LE(got.size(), 255u) << c.name;
        EXPECT_EQ(got.substr(0, c.prefix), c.name.substr(0, c.prefix)) << c.name;
        EXPECT_EQ(got[c.prefix], '~') << c.name;
        // The "~" and the 16 digits add 17 bytes, so moving the cut back makes the name shorter
        // than 255 instead of filling it up.
        EXPECT_EQ(got.size(), c.prefix + 17) << c.name;
    }
}

// A folder chain deeper than 64 levels below the selection: the levels that fit
// are extracted, the first one beyond is named with the limit it hit.
TEST_F(FileExtraction, AFolderChainDeeperThanTheLimitIsCutThere) {
    std::string path;
    for (int depth = 1; depth <= 70; ++depth) {
        path += (path.empty() ? "" : "/") + std::string("d");
        // Each folder needs a number of its own, since a repeated one would be reported as a
        // cyclic tree before the depth limit came into play.
        reader.addDirectory(path, 100 + depth);
    }
    reader.addFile("top.txt", 3, residentLayout("top"));
    const auto result = extract("/");
    ASSERT_EQ(result.error, "(no error)");
    // Level 65 is skipped and never entered, so levels 66 to 70 are not known to the extraction
    // and do not count.
    EXPECT_EQ(result.counts.skippedEntries, 1u);
    EXPECT_EQ(test::readFile(out() / "files/top.txt"), "top");
    std::string deepest = "files";
    for (int depth = 1; depth <= 64; ++depth) deepest += "/d";
    EXPECT_TRUE(fs::is_directory(out() / deepest));
    EXPECT_FALSE(fs::exists(out() / (deepest + "/d")));
    const std::vector<std::string> got = lines(report());
    // The skipped path has 65 names of one letter and 64 slashes, which is 65 * 2 - 1 = 129
    // characters.
    EXPECT_EQ(
        got[got.size() - 2] + "\n",
        skippedRecordLine(path.substr(0, 65 * 2 - 1), "directory", "",
                          "extraction exceeds its depth limit of 64 folder levels below the selection"));
    fs::remove_all(out());
    // The limit counts from the selection and not from the volume's root. With "d" selected, the
    // folder that was one level too deep before is now level 64 and has to be written.
    EXPECT_EQ(extract("d").error, "(no error)");  // 64 levels below the selection
    EXPECT_TRUE(fs::exists(out() / (deepest + "/d")));
}

// 50 levels of 200-byte names make a path far beyond the host's 4,096-byte limit.
TEST_F(FileExtraction, WritesTreesDeeperThanTheHostPathLimit) {
    // 50 names of 200 bytes and 49 slashes make 10,049 bytes, more than one system call accepts as
    // a path. The extractor has to reach such places step by step from an open folder.
    std::string path;
    for (int depth = 1; depth <= 50; ++depth) {
        path += (path.empty() ? "" : "/") + std::string(200, static_cast<char>('a' + depth % 26));
        reader.addDirectory(path, 100 + depth);
    }
    reader.addFile(path + "/leaf.txt", 3, residentLayout("end"));
    // The first three levels take 3 * 200 + 2 = 602 characters. This file has the extractor come
    // back up from the deepest folder to a much higher one.
    reader.addFile(path.substr(0, 201 * 3 - 1) + "/side.txt", 4, residentLayout("side"));
    const auto result = extract("/");
    ASSERT_EQ(result.error, "(no error)");
    EXPECT_EQ(result.counts.files, 2u);
    // find walks down folder by folder, so it can reach files whose full path is too long to open.
    // It prints the depth below files/: 50 folders and the file make 51, and three folders and the
    // file make 4.
    const auto found = test::runCommand(
        {"find", (out() / "files").string(), "-type", "f", "-size", "-5c", "-printf", "%d %f %s\n"});
    EXPECT_EQ(found.out, "51 leaf.txt 3\n4 side.txt 4\n");
}

// More entries than one planned batch holds: the plan is streamed, batch after
// batch, and the report keeps planning order with the skipped records last.
TEST_F(FileExtraction, ASelectionLargerThanABatchIsPlannedAndWrittenInTurn) {
    std::string expected;
    for (int d = 0; d < 7; ++d) {
        const std::string folder = "dir" + std::to_string(d);
        reader.addDirectory(folder, 10 + d);
        expected += folder + "\tdirectory\n";
        for (int f = 0; f < 9; ++f) {
            const std::string name = folder + "/f" + std::to_string(f);
            // Successive files lie 3,000 bytes lower in the image and are 2,000 long, so their
            // ranges do not overlap. The first starts at 3,994,304 and the last, 186,000 lower, at
            // 3,808,304. Reading in image order therefore runs against planning order, and the
            // report has to keep the latter.
            const std::uint64_t at = static_cast<std::uint64_t>(d * 9 + f) * 3000;
            FileLayout layout;
            layout.extents.push_back(
                imageExtent(kImageBytes - 200'000 - at, 0, 2000));  // the image's order reversed
            reader.addFile(name, 2000, layout);
            expected += name + "\tfile\n";
            // A link in the middle of each folder gives skipped entries spread over many batches.
            // They are left out of expected, because their records must be held back until the
            // end.
            if (f == 4) {
                reader.addFile(folder + "/link", 0).unsupportedReason = "links are not extracted";
            }
        }
    }
    // Batches bounded by their count of entries, or by the memory their plans take.
    for (const ExtractionOptions& options : {ExtractionOptions{.batchEntries = 5, .decodeThreads = 2},
                                             ExtractionOptions{.batchBytes = 8 * 1024, .decodeThreads = 2}}) {
        // Both ways of bounding a batch run on the same tree and must give the same result, each
        // in a new output folder.
        fs::remove_all(out());
        ExtractionCounts counts;
        ASSERT_EQ(test::errorOf([&] {
                      counts = extractImageFiles(source, reader, reader.find("/"), out(), kDigest,
                                                 testVolume(1), true, options);
                  }),
                  "(no error)");
        EXPECT_EQ(counts.files, 63u);
        EXPECT_EQ(counts.skippedEntries, 7u);
        const auto reportPath = (out() / "extraction-report.ndjson").string();
        // Keeps the folders and files in the order they appear, without the header, the closing
        // line and the skipped records, and compares that with the order in which the tree was
        // built.
        EXPECT_EQ(
            test::runCommand(
                {"jq", "-r", "select(.state != \"skipped\" and .path) | [.path, .kind] | @tsv", reportPath})
                .out,
            expected);
        const std::vector<std::string> all = lines(report());
        // The header, 7 folders, 63 files, 7 skipped links and the closing line, 79 in all.
        ASSERT_EQ(all.size(), 1u + 7 + 63 + 7 + 1);
        for (std::size_t i = all.size() - 8; i + 1 < all.size(); ++i)
            EXPECT_NE(all[i].find("\"state\":\"skipped\""), std::string::npos) << all[i];
        const auto outputs = test::runCommand(
            {"jq", "-r", "select(.output_sha256) | .output_sha256 + \"  files/\" + .path", reportPath});
        EXPECT_EQ(test::runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c --quiet", "sh", out().string()},
                                   outputs.out)
                      .status,
                  0);
    }
}

// Outputs that pass the step at which flushes start ahead of the last one, one
// batch each: every file whole and the marker gone.
TEST_F(FileExtraction, OutputsPastTheFlushStepAreWrittenWhole) {
    for (int f = 0; f < 2; ++f) {
        FileLayout layout;
        // Five extents read the same 4 MiB image range to different places in the file, which
        // makes 20 MiB of output from a small image.
        for (std::uint64_t k = 0; k < 5; ++k)
            layout.extents.push_back(imageExtent(0, k * kImageBytes, kImageBytes));
        reader.addFile("big" + std::to_string(f), 5 * kImageBytes, layout);
    }
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(source, reader, reader.find("/"), out(), kDigest, testVolume(1),
                                             false, {.batchEntries = 1});
              }),
              "(no error)");
    EXPECT_EQ(counts.files, 2u);
    EXPECT_FALSE(fs::exists(out() / "INCOMPLETE.txt"));
    const auto outputs =
        test::runCommand({"jq", "-r", "select(.output_sha256) | .output_sha256 + \"  files/\" + .path",
                          (out() / "extraction-report.ndjson").string()});
    EXPECT_EQ(lines(outputs.out).size(), 2u);
    EXPECT_EQ(
        test::runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c --quiet", "sh", out().string()}, outputs.out)
            .status,
        0);
    // The digests prove that each file matches its own report line, but not that the content is
    // right. Comparing one of the files with the repeated image covers that.
    const std::vector<std::byte> image = imageBytes();
    const std::string once(reinterpret_cast<const char*>(image.data()), image.size());
    std::string whole;
    for (int k = 0; k < 5; ++k) whole += once;
    EXPECT_TRUE(test::readFile(out() / "files/big1") == whole);
}

// The old limit of 100,000 entries is gone: one more than it extracts in one call.
TEST_F(FileExtraction, MoreThanOneHundredThousandEntriesExtractInOneCall) {
    reader.addDirectory("big", 10);
    // Empty files need no data, so the test is about the number of entries and not about
    // throughput.
    for (int i = 0; i < 100'001; ++i) reader.addFile("big/" + std::to_string(i), 0);
    const auto done = extract("/");
    ASSERT_EQ(done.error, "(no error)");
    EXPECT_EQ(done.counts.files, 100'001u);
    EXPECT_FALSE(fs::exists(out() / "INCOMPLETE.txt"));
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// From an archive, one file's extraction decodes only the frame that holds it,
// and a whole selection decodes each frame at most once, whatever the order of
// its files in the image.
TEST(FileExtractionFromAnArchive, DecodesOnlyTheFramesThatHoldTheFiles) {
    test::TempDir dir;
    std::string raw(1 << 20, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(imageByte(i));
    // Frames of 256 KiB split the 1 MiB image into four, starting at 0, 256, 512 and 768 KiB.
    test::makeImageArchive(dir / "archive", raw, {.chunkRawBytes = 1 << 20, .frameSpan = 256 * 1024});
    FakeReader reader;
    // Each range of 100 KiB lies within one frame. In file order they need frames 3, 0, 2, 1 and
    // 0, so the first frame is wanted twice with two others in between.
    const std::uint64_t at[] = {800 * 1024, 10 * 1024, 600 * 1024, 300 * 1024, 100 * 1024};
    for (std::size_t i = 0; i < std::size(at); ++i) {
        FileLayout layout;
        layout.extents.push_back(imageExtent(at[i], 0, 100 * 1024));
        reader.addFile("f" + std::to_string(i), 100 * 1024, layout);
    }
    {
        ArchiveImageSource source(dir / "archive");
        ASSERT_EQ(test::errorOf([&] {
                      extractImageFiles(source, reader, reader.find("f0"), dir / "one", kDigest,
                                        testVolume(1), false);
                  }),
                  "(no error)");
        // The file at 800 KiB ends at 900 KiB and stays inside the last frame, so decoding one
        // frame is enough.
        EXPECT_LE(source.bytesDecoded(), 256u * 1024);
        EXPECT_EQ(test::readFile(dir / "one/files/f0"), raw.substr(800 * 1024, 100 * 1024));
    }
    // A new source starts with nothing decoded, so that the count for the whole selection does not
    // include the first extraction or profit from it.
    ArchiveImageSource source(dir / "archive");
    ASSERT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "all", kDigest, testVolume(1),
                                    false);
              }),
              "(no error)");
    // Reading in file order without keeping the first frame would decode five frames, 1.25 MiB,
    // and go past this bound of four.
    EXPECT_LE(source.bytesDecoded(), raw.size());
    for (std::size_t i = 0; i < std::size(at); ++i)
        EXPECT_EQ(test::readFile(dir / "all/files" / ("f" + std::to_string(i))),
                  raw.substr(at[i], 100 * 1024))
            << i;
}

// "sha256  ./path" of every regular file below a folder, sorted, leaving out
// what 7zz adds of a volume's own (the ext journal under [SYS], NTFS system
// files under [SYSTEM]).
std::string treeDigests(const fs::path& folder) {
    // Names are passed on with zero bytes between them because the test's folders and files
    // contain blanks. Sorting under LC_ALL=C gives one order on all machines, so two trees can be
    // compared as strings. The brackets in [SYS] are pattern characters to find and have to be
    // written as [[] and []].
    return test::runCommand({"sh", "-c",
                             "cd \"$1\" && find . \\( -path './[[]SYS[]]' -o -path './[[]SYSTEM[]]' \\) "
                             "-prune -o -type f -print0 | "
                             "LC_ALL=C sort -z | xargs -0r sha256sum",
                             "sh", folder.string()})
        .out;
}

// Copies a tree into an NTFS image through an ntfs-3g mount; false when FUSE
// mounts are unavailable here.
bool copyInWithNtfs3g(const fs::path& tree, const fs::path& image, const fs::path& mountPoint) {
    fs::create_directories(mountPoint);
    // The device is looked for first, so ntfs-3g is not started where it could not work. Nothing
    // is mounted yet when this returns false.
    if (!fs::exists("/dev/fuse") ||
        test::runCommand({"ntfs-3g", image.string(), mountPoint.string()}).status != 0)
        return false;
    const test::CommandResult copied =
        test::runCommand({"cp", "-r", tree.string() + "/.", mountPoint.string()});
    // Unmounted before either result is looked at, so a failed copy does not leave the mount
    // behind. The unmount also has to finish before the caller reads the image, as until then data
    // may not have reached it.
    const test::CommandResult unmounted = test::runCommand({"umount", mountPoint.string()});
    // Once the mount has worked, a failure is an error and not a reason to skip, because a
    // half-filled volume would make the comparisons meaningless.
    if (copied.status != 0 || unmounted.status != 0)
        throw std::runtime_error("filling the NTFS volume failed: " + copied.err + unmounted.err);
    return true;
}

// A whole real volume, archived in small frames and read with a small budget,
// several decoding workers and small batches, comes out as 7zz extracts the raw
// image: files of every size, text and random, empty (on NTFS, small ones kept
// in the file table), and one with holes.
TEST(FileExtractionFromAnArchive, AWholeVolumeMatchesWhat7zzExtractsFromTheRawImage) {
    enum class CopyIn { byMkfs, withMtools, withNtfs3g };
    struct Case {
        const char* name;
        std::uint64_t imageBytes;
        // The word TREE stands for the folder to copy in and is replaced by its path before the
        // command runs. mkfs.ext4 fills the volume by itself, while the other two need a copy step
        // afterwards.
        std::vector<std::string> mkfs;  // the image's path is appended
        CopyIn copyIn;
        bool peerCannotReadSparse = false;
    };
    const Case cases[] = {
        {"ext4", 24ull << 20, {"mkfs.ext4", "-q", "-F", "-N", "1024", "-d", "TREE"}, CopyIn::byMkfs},
        {"fat32", 40ull << 20, {"mkfs.vfat", "-F", "32"}, CopyIn::withMtools},
        {"ntfs", 24ull << 20, {"mkntfs", "-F", "-Q", "-q", "-c", "4096"}, CopyIn::withNtfs3g, true},
    };
    std::string notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path tree = dir / "tree";
        // Seven sizes around typical limits, from nothing through one byte less than 512 up to
        // several hundred thousand. Each folder has 14 files and (d + f) % 7 picks the size, so it
        // gets each size twice.
        const std::uint64_t sizes[] = {0, 1, 511, 4096, 5000, 70'000, 300'000};
        for (int d = 0; d < 12; ++d) {
            // Every third folder has a further level named inner. For the others, joining an empty
            // name adds just a trailing slash and the files go straight into the folder.
            const fs::path folder = tree / ("folder " + std::to_string(d)) / (d % 3 == 0 ? "inner" : "");
            fs::create_directories(folder);
            for (int f = 0; f < 14; ++f)
                test::writeFile(
                    folder / ("file " + std::to_string(f) + ".dat"),
                    test::makeData(f % 3 == 0 ? test::DataKind::random : test::DataKind::text,
                                   sizes[(d + f) % std::size(sizes)], static_cast<unsigned>(100 * d + f)));
        }
        {
            // Data, a hole, data, and a hole at the end.
            test::writeFile(tree / "sparse.bin", test::makeData(test::DataKind::random, 8192, 1));
            // Writing past the end and then extending the length leaves ranges that were never
            // written: 8 KiB of data, a hole up to 1 MiB, 4 KiB of data, and a hole up to 3 MiB.
            const int fd = ::open((tree / "sparse.bin").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string middle = test::makeData(test::DataKind::random, 4096, 2);
            ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 1 << 20), 4096);
            ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
            ::close(fd);
        }
        const fs::path image = dir / "volume.img";
        test::writeFile(image, "");
        // Growing an empty file sets the length of the volume without writing it, and the
        // formatting tools take the volume's size from that.
        fs::resize_file(image, c.imageBytes);
        std::vector<std::string> mkfs;
        for (const std::string& word : c.mkfs) mkfs.push_back(word == "TREE" ? tree.string() : word);
        mkfs.push_back(image.string());
        const test::CommandResult made = test::runCommand(mkfs);
        ASSERT_EQ(made.status, 0) << made.err;
        // A volume that cannot be filled here is noted and passed over, so the other kinds are
        // still tested.
        if (c.copyIn == CopyIn::withNtfs3g && !copyInWithNtfs3g(tree, image, dir / "mnt")) {
            notRun += std::string(" ") + c.name;
            continue;
        }
        if (c.copyIn == CopyIn::withMtools) {
            test::copyTreeIntoFat(image, test::sortedEntries(tree));
        }
        const test::CommandResult peer =
            test::runCommand({"7zz", "x", "-y", "-o" + (dir / "peer").string(), image.string()});
        // The expected list comes from the source tree, which neither 7zz nor the extractor has
        // touched.
        std::string expected = treeDigests(tree);
        // Makes sure the listing worked and the file with holes is in it, since two empty lists
        // would also compare equal.
        ASSERT_NE(expected.find("./sparse.bin"), std::string::npos);
        std::string peerSaw = expected;
        if (c.peerCannotReadSparse) {
            // 7zz stops with "Data Error" in an NTFS file whose written part ends
            // before its size; that file is checked against the source alone.
            EXPECT_NE((peer.out + peer.err).find("Data Error : sparse.bin"), std::string::npos)
                << peer.out << peer.err;
            // What 7zz left of this file is removed and its line is taken out of the list, so the
            // remaining files can still be compared exactly.
            fs::remove(dir / "peer/sparse.bin");
            std::istringstream lines(expected);
            peerSaw.clear();
            for (std::string line; std::getline(lines, line);)
                if (!line.ends_with("  ./sparse.bin")) peerSaw += line + "\n";
        } else {
            ASSERT_EQ(peer.status, 0) << peer.out << peer.err;
        }
        // Shows first that the image really holds the tree. If this fails, the fault is in
        // building the volume or in 7zz, and the extraction is not reached.
        ASSERT_EQ(treeDigests(dir / "peer"), peerSaw);  // the peer saw every file

        const std::string raw = test::readFile(image);
        test::makeImageArchive(dir / "archive", raw, {.chunkRawBytes = 8 << 20, .frameSpan = 512 * 1024});
        ArchiveImageSource source(dir / "archive", {.pageBytes = 64 * 1024, .cacheBytes = 64 << 20});
        const VolumeDiscovery discovery = discoverImageVolumes(source, 512);
        // The filesystem was made directly on the whole image, so exactly one volume has to be
        // found.
        ASSERT_EQ(discovery.volumes.size(), 1u);
        const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, discovery.volumes[0]);
        ExtractionCounts counts;
        ASSERT_EQ(test::errorOf([&] {
                      counts = extractImageFiles(source, *reader, reader->find("/"), dir / "out", kDigest,
                                                 discovery.volumes[0], false,
                                                 {.batchEntries = 64, .decodeThreads = 3});
                  }),
                  "(no error)");
        // 12 folders of 14 files and sparse.bin, 169 in all. Journals and system files of the
        // volume must not be counted.
        EXPECT_EQ(counts.files, 12u * 14 + 1);
        EXPECT_EQ(counts.incompleteFiles, 0u);
        EXPECT_FALSE(fs::exists(dir / "out/INCOMPLETE.txt"));
        // Compared with the source tree and not with the peer's output, so the NTFS file that 7zz
        // could not read is checked here as well.
        EXPECT_EQ(treeDigests(dir / "out/files"), expected);
        // Read after the extraction, so the peak includes the work of the decoding threads, which
        // has to stay within the same budget as the cached pages.
        EXPECT_LE(source.peakMemoryBytes(), source.cacheBytes());
        // FAT cannot store holes: the zeros were copied in as ordinary data, so there is no hole
        // to keep and the check below does not apply.
        if (c.copyIn == CopyIn::withMtools) continue;
        // The holes stay holes: the file takes little more than its 12 KiB of data.
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out/files/sparse.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3 << 20);
        // The file is 3 MiB long with 12 KiB of data. The bound of 256 KiB leaves room for how the
        // host allocates blocks and would still catch a hole written out as zeros.
        EXPECT_LT(st.st_blocks * 512, 256 * 1024);
    }
    // Comes after the loop, so that the volumes that could be built have been checked before the
    // test is marked as skipped.
    if (!notRun.empty()) GTEST_SKIP() << "FUSE mounts are unavailable; not run:" << notRun;
}

}  // namespace
}  // namespace tvn
