#include "image/file_extraction.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "filesystems/file_image_source.h"
#include "image/fake_reader.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FakeReader;
using test::MemoryImageSource;
using test::PatternDecoder;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kImageBytes = 4 * kMiB;
const std::string kDigest(64, 'a');

std::byte imageByte(std::uint64_t offset) { return std::byte((offset * 7 + 3) % 251 + 1); }

std::vector<std::byte> imageBytes() {
    std::vector<std::byte> bytes(kImageBytes);
    for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = imageByte(i);
    return bytes;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

FileExtent imageExtent(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length) {
    FileExtent e;
    e.imageOffset = imageOffset;
    e.fileOffset = fileOffset;
    e.length = length;
    return e;
}

FileLayout residentLayout(const std::string& text) {
    FileLayout layout;
    for (const char c : text) layout.residentData.push_back(std::byte(c));
    return layout;
}

struct Extracted {
    std::string error;
    ExtractionCounts counts;
};

class FileExtraction : public ::testing::Test {
protected:
    Extracted extract(const std::string& selectedPath, bool skipUnsupported = false) {
        Extracted result;
        result.error = test::errorOf([&] {
            result.counts = extractImageFiles(source, reader, reader.find(selectedPath), out(), kDigest, 3,
                                              skipUnsupported);
        });
        return result;
    }
    fs::path out() const { return dir / "out"; }
    std::string report() const { return test::readFile(out() / "extraction-report.ndjson"); }

    test::TempDir dir;
    MemoryImageSource source{imageBytes()};
    FakeReader reader;
};

// Every extent kind in one file, with the report checked by jq and every
// output digest by sha256sum.
TEST_F(FileExtraction, WritesEveryExtentKindAndAReportThatToolsAgreeWith) {
    const std::uint64_t imageRun = 2 * kMiB + kMiB / 2;
    const std::uint64_t holeAt = 4 + imageRun;
    const std::uint64_t unavailableAt = holeAt + 5000;
    const std::uint64_t decodedAt = unavailableAt + 3000;
    const std::uint64_t decodedRun = kMiB + kMiB / 2 + 7;
    const std::uint64_t size = decodedAt + decodedRun + 1234;
    const std::uint64_t gapAt = kMiB - 10;  // inside the image run, across a 1 MiB piece

    FileLayout layout = residentLayout("HEAD");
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
    EXPECT_EQ(result.counts.bytes, size + 13);
    EXPECT_EQ(result.counts.skippedEntries, 0u);
    EXPECT_FALSE(fs::exists(out() / "INCOMPLETE.txt"));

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
    EXPECT_TRUE(test::readFile(out() / "files/docs/a.txt") == expected);
    EXPECT_EQ(test::readFile(out() / "files/docs/b.txt"), "");
    EXPECT_TRUE(fs::is_directory(out() / "files/empty"));
    EXPECT_TRUE(fs::is_empty(out() / "files/empty"));
    EXPECT_EQ(test::readFile(out() / "streams/1.bin"), "0123456789");
    EXPECT_EQ(test::readFile(out() / "streams/2.bin"), "xyz");

    const auto reportPath = (out() / "extraction-report.ndjson").string();
    const auto jq = test::runCommand({"jq", "-c", ".", reportPath});
    ASSERT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(lines(jq.out).size(), 8u);
    const auto order = test::runCommand(
        {"jq", "-r", "select(.path) | [.path, .kind, .stream_name // \"\"] | @tsv", reportPath});
    EXPECT_EQ(order.out,
              "docs\tdirectory\t\ndocs\tstream\ts1\ndocs/a.txt\tfile\t\ndocs/b.txt\tfile\t\n"
              "docs/b.txt\tstream\ts2\nempty\tdirectory\t\n");
    const auto ranges = test::runCommand(
        {"jq", "-c", "select(.path == \"docs/a.txt\") | [.gaps, .logical_zero_ranges, .state]", reportPath});
    EXPECT_EQ(ranges.out, "[[{\"offset\":" + std::to_string(unavailableAt) +
                              ",\"length\":3000},{\"offset\":" + std::to_string(gapAt) +
                              ",\"length\":20}],[{\"offset\":" + std::to_string(holeAt) +
                              ",\"length\":5000}],\"partial\"]\n");

    const auto outputs = test::runCommand(
        {"jq", "-r",
         "select(.output_sha256) | .output_sha256 + \"  \" + (.output_path // (\"files/\" + .path))",
         reportPath});
    ASSERT_EQ(lines(outputs.out).size(), 4u);
    const auto check =
        test::runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c", "sh", out().string()}, outputs.out);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(outputs.out.find(
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  files/docs/b.txt"),
              std::string::npos);
    EXPECT_EQ(lines(report()).back(),
              "{\"complete\":true,\"files\":2,\"incomplete_files\":1,\"streams\":2,\"incomplete_streams\":0,"
              "\"skipped_entries\":0}");
}

TEST_F(FileExtraction, ReportLinesHaveTheirExactForm) {
    reader.addFile("x.txt", 2, residentLayout("hi"));
    reader.addStream("x.txt", "com.apple.ResourceFork", 1, residentLayout("r"));
    ASSERT_EQ(extract("x.txt").error, "(no error)");
    const auto got = lines(report());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(
        got[0],
        "{\"schema\":\"tolvane-file-extraction-v1\",\"image_sha256\":\"" + kDigest +
            "\",\"volume\":3,\"filesystem\":\"fakefs\",\"selected_path\":\"x.txt\",\"gap_fill\":\"zero\"}");
    EXPECT_EQ(got[1],
              "{\"path\":\"x.txt\",\"kind\":\"file\",\"size\":2,\"state\":\"intact\",\"output_sha256\":"
              "\"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\",\"detail\":\"\","
              "\"modified_unix_seconds\":1700000000,\"gaps\":[],\"logical_zero_ranges\":[]}");
    EXPECT_EQ(got[2],
              "{\"path\":\"x.txt\",\"kind\":\"stream\",\"size\":1,\"state\":\"intact\",\"output_sha256\":"
              "\"454349e422f05297191ead13e21d3db520e5abef52055e4964b82fb213f593a1\",\"detail\":\"\","
              "\"stream_name\":\"com.apple.ResourceFork\",\"output_path\":\"streams/1.bin\","
              "\"modified_unix_seconds\":0,\"gaps\":[],\"logical_zero_ranges\":[]}");
    EXPECT_TRUE(fs::exists(out() / "files/x.txt"));
}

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

TEST(ExtractionReport, SkippedRecordsNameTheStreamOnlyForStreams) {
    EXPECT_EQ(skippedRecordLine("a/b", "stream", "s", "bad"),
              "{\"path\":\"a/"
              "b\",\"kind\":\"stream\",\"stream_name\":\"s\",\"state\":\"skipped\",\"detail\":\"bad\"}\n");
    EXPECT_EQ(skippedRecordLine("a", "directory", "", "why"),
              "{\"path\":\"a\",\"kind\":\"directory\",\"state\":\"skipped\",\"detail\":\"why\"}\n");
}

TEST_F(FileExtraction, RefusesInvalidReceiptFieldsAndLeavesNoFinalRecord) {
    const std::vector<ReceiptField> bad[] = {
        {{"Upper", "1"}}, {{"with-hyphen", "1"}}, {{"a b", "1"}}, {{"", "1"}},
        {{"ok", ""}},     {{"ok", "1,\"x\":2"}},  {{"ok", "-"}},
    };
    int n = 0;
    for (const auto& receipt : bad) {
        test::TempDir local;
        FakeReader r;
        r.addFile("f", 1, residentLayout("z"));
        r.useReceipt = true;
        r.receipt = receipt;
        const auto where = local / ("o" + std::to_string(n++));
        EXPECT_EQ(test::errorOf([&] { extractImageFiles(source, r, r.find("/"), where, kDigest, 1, false); }),
                  "invalid receipt field from filesystem reader")
            << receipt[0].key << "=" << receipt[0].value;
        EXPECT_TRUE(fs::exists(where / "INCOMPLETE.txt"));
        EXPECT_EQ(test::readFile(where / "extraction-report.ndjson").find("complete"), std::string::npos);
    }
    reader.useReceipt = true;
    reader.receipt = {{"fat_modified_date", "22817"}, {"fat_modified_time", "0"}, {"fat_attributes", "32"}};
    reader.addFile("f", 0);
    ASSERT_EQ(extract("/").error, "(no error)");
    EXPECT_NE(report().find(",\"detail\":\"\",\"fat_modified_date\":22817,\"fat_modified_time\":0,"
                            "\"fat_attributes\":32,\"gaps\":[]"),
              std::string::npos);
}

TEST_F(FileExtraction, DeepSelectionGetsItsParentsWithoutRecords) {
    reader.addDirectory("a", 10);
    reader.addDirectory("a/b", 11);
    reader.addFile("a/b/c.txt", 3, residentLayout("abc"));
    reader.addFile("a/other", 1, residentLayout("o"));
    const auto result = extract("a/b/c.txt");
    ASSERT_EQ(result.error, "(no error)");
    EXPECT_EQ(test::readFile(out() / "files/a/b/c.txt"), "abc");
    EXPECT_FALSE(fs::exists(out() / "files/a/other"));
    EXPECT_FALSE(fs::exists(out() / "streams"));
    EXPECT_EQ(lines(report()).size(), 3u);
    EXPECT_EQ(result.counts.files, 1u);
}

TEST_F(FileExtraction, UnsupportedEntriesFailBeforeAnythingOrAreSkipped) {
    reader.addDirectory("d", 10);
    reader.addFile("d/inner", 1, residentLayout("i"));
    reader.addFile("bad", 5).unsupportedReason = "ext symbolic links and special files are not extracted";
    reader.addFile("good", 1, residentLayout("g"));
    reader.addStream("good", "broken", 4, {});
    reader.entry("good").streams[0].unsupportedReason = "stream is compressed";
    reader.entry("d").file.unsupportedReason = "directory is encrypted";

    auto failed = extract("bad");
    EXPECT_EQ(failed.error, "bad: ext symbolic links and special files are not extracted");
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_EQ(extract("good").error, "invalid or unsupported named stream");
    EXPECT_FALSE(fs::exists(out()));
    try {
        extractImageFiles(source, reader, reader.find("bad"), out(), kDigest, 3, false);
        ADD_FAILURE() << "no error";
    } catch (const UnsupportedExtractionEntryError&) {
    }

    const auto one = extract("bad", true);
    ASSERT_EQ(one.error, "(no error)");
    EXPECT_EQ(one.counts.skippedEntries, 1u);
    EXPECT_EQ(one.counts.files + one.counts.bytes + one.counts.streams, 0u);
    EXPECT_TRUE(fs::is_empty(out() / "files"));
    EXPECT_EQ(lines(report()).size(), 3u);
    fs::remove_all(out());

    const auto all = extract("/", true);
    ASSERT_EQ(all.error, "(no error)");
    EXPECT_EQ(all.counts.skippedEntries, 3u);
    EXPECT_EQ(all.counts.files, 1u);
    EXPECT_FALSE(fs::exists(out() / "files/d"));
    const auto got = lines(report());
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2],
              "{\"path\":\"d\",\"kind\":\"directory\",\"state\":\"skipped\",\"detail\":\"directory is "
              "encrypted\"}");
    EXPECT_EQ(got[4],
              "{\"path\":\"good\",\"kind\":\"stream\",\"stream_name\":\"broken\",\"state\":\"skipped\","
              "\"detail\":\"stream is compressed\"}");
}

TEST_F(FileExtraction, RefusesHostileTreesAndLayoutsWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(FakeReader&)> build;
        std::string error;
        bool outputCreated;
    };
    const Case cases[] = {
        {"aliased directory",
         [](FakeReader& r) {
             auto d = r.addDirectory("d", 10);
             d.path = "d/loop";
             r.addChildRecord("d", d);
         },
         "aliased or cyclic directory tree", false},
        {"unsafe child path",
         [](FakeReader& r) {
             ImageFile evil;
             evil.path = "../escape";
             r.addChildRecord("", evil);
         },
         "unsafe image path", false},
        {"stream without a name",
         [](FakeReader& r) {
             r.addFile("f", 0);
             r.addStream("f", "", 1, {});
         },
         "invalid or unsupported named stream", false},
        {"stream marked as a directory",
         [](FakeReader& r) {
             r.addFile("f", 0);
             r.addStream("f", "s", 1, {});
             r.entry("f").streams[0].directory = true;
         },
         "invalid or unsupported named stream", false},
        {"size overflow",
         [](FakeReader& r) {
             r.addFile("f", 1ull << 63);
             r.addFile("g", 1ull << 63);
         },
         "extraction size overflow", false},
        {"more than the free space", [](FakeReader& r) { r.addFile("f", 1ull << 62); },
         "not enough free space for selected files", false},
        {"extents that leave a hole",
         [](FakeReader& r) {
             FileLayout l;
             l.extents.push_back(imageExtent(0, 1, 10));
             r.addFile("f", 11, l);
         },
         "non-contiguous extraction layout", true},
        {"decoder returns too much",
         [](FakeReader& r) {
             FileLayout l;
             l.extents.push_back(imageExtent(0, 0, 10));
             l.extents[0].decoder = std::make_shared<PatternDecoder>(1);
             r.addFile("f", 10, l);
         },
         "filesystem reader decoded the wrong number of bytes", true},
        {"extent beyond the image",
         [](FakeReader& r) {
             FileLayout l;
             l.extents.push_back(imageExtent(kImageBytes - 5, 0, 10));
             r.addFile("f", 10, l);
         },
         "invalid or oversized image read", true},
        {"extent whose end wraps",
         [](FakeReader& r) {
             FileLayout l;
             l.extents.push_back(imageExtent(~0ull - 4, 0, 10));
             r.addFile("f", 10, l);
         },
         "invalid or oversized image read", true},
    };
    for (const auto& c : cases) {
        test::TempDir local;
        FakeReader r;
        c.build(r);
        EXPECT_EQ(
            test::errorOf([&] { extractImageFiles(source, r, r.find("/"), local / "o", kDigest, 1, false); }),
            c.error)
            << c.name;
        EXPECT_EQ(fs::exists(local / "o"), c.outputCreated) << c.name;
        if (c.outputCreated) {
            EXPECT_TRUE(fs::exists(local / "o/INCOMPLETE.txt")) << c.name;
        }
    }
}

TEST_F(FileExtraction, OutputMustBeNewAndItsParentsRealDirectories) {
    fs::create_directory(out());
    test::writeFile(out() / "keep", "k");
    reader.addFile("f", 1, residentLayout("f"));
    EXPECT_EQ(extract("/").error, "extraction requires a new directory: " + out().string());
    EXPECT_EQ(test::readFile(out() / "keep"), "k");
    EXPECT_EQ(fs::directory_iterator(out())->path().filename(), "keep");

    test::writeFile(dir / "plain", "p");
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "plain/o", kDigest, 1, false);
              }),
              "extraction parent must be a real directory: " + (dir / "plain").string());
    const auto missing = test::errorOf(
        [&] { extractImageFiles(source, reader, reader.find("/"), dir / "no/such/o", kDigest, 1, false); });
    EXPECT_EQ(missing.rfind("(not a ToolError)", 0), 0u) << missing;

    // A relative output with a trailing slash is taken from the current directory.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    const auto relative = test::errorOf(
        [&] { extractImageFiles(source, reader, reader.find("/"), "rel/", kDigest, 1, false); });
    fs::current_path(cwd);
    EXPECT_EQ(relative, "(no error)");
    EXPECT_EQ(test::readFile(dir / "rel/files/f"), "f");
}

// A small tmpfs holds the output, so that free space is known and filling it
// harms nothing else.
TEST_F(FileExtraction, FreeSpaceEqualToThePlannedBytesIsEnough) {
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        GTEST_SKIP() << "this machine cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    struct statvfs st {};
    ASSERT_EQ(::statvfs(small.c_str(), &st), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;

    FakeReader tooBig;
    tooBig.addFile("f", available + 1);
    EXPECT_EQ(test::errorOf([&] {
                  extractImageFiles(source, tooBig, tooBig.find("/"), small / "o", kDigest, 1, false);
              }),
              "not enough free space for selected files");
    EXPECT_TRUE(fs::is_empty(small));

    // Exactly enough passes the check; the marker and the report then leave too
    // little room for the last bytes, which is reported as a write failure.
    FakeReader exact;
    exact.addFile("f", available);
    EXPECT_EQ(test::errorOf(
                  [&] { extractImageFiles(source, exact, exact.find("/"), small / "o", kDigest, 1, false); }),
              "failed writing extracted output (check free space)");
    EXPECT_TRUE(fs::exists(small / "o/INCOMPLETE.txt"));
}

TEST_F(FileExtraction, LongNamesAreShortenedAndTheReportKeepsTheFullName) {
    const std::string longDir = std::string(300, 'd');
    std::string longFile;
    for (int i = 0; i < 100; ++i) longFile += "\xC3\xA9%25";  // multi-byte characters and escapes
    reader.addDirectory(longDir, 10);
    reader.addFile(longDir + "/" + longFile, 2, residentLayout("ok"));
    reader.addFile(longDir + "/short", 1, residentLayout("s"));
    ASSERT_EQ(extract("/").error, "(no error)");

    const std::string dirName = hostComponentName(longDir);
    const std::string fileName = hostComponentName(longFile);
    EXPECT_EQ(test::readFile(out() / "files" / dirName / fileName), "ok");
    EXPECT_EQ(test::readFile(out() / "files" / dirName / "short"), "s");
    const auto reportPath = (out() / "extraction-report.ndjson").string();
    const auto paths = test::runCommand(
        {"jq", "-r", "select(.kind) | .path + \"\\t\" + (.output_path // \"-\")", reportPath});
    EXPECT_EQ(paths.out, longDir + "\tfiles/" + dirName + "\n" + longDir + "/" + longFile + "\tfiles/" +
                             dirName + "/" + fileName + "\n" + longDir + "/short\tfiles/" + dirName +
                             "/short\n");
}

TEST(HostComponentName, CutsLongNamesAtACharacterBoundary) {
    EXPECT_EQ(hostComponentName(std::string(255, 'x')), std::string(255, 'x'));
    const std::string cut = hostComponentName(std::string(256, 'x'));
    // sha256 of 256 'x' bytes, first 16 hex digits.
    const auto digest = test::runCommand({"sha256sum"}, std::string(256, 'x')).out.substr(0, 16);
    EXPECT_EQ(cut, std::string(238, 'x') + "~" + digest);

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
        EXPECT_EQ(got.size(), c.prefix + 17) << c.name;
    }
}

TEST_F(FileExtraction, LimitsDepthAndEntryCount) {
    std::string path;
    for (int depth = 1; depth <= 65; ++depth) {
        path += (path.empty() ? "" : "/") + std::string("d");
        reader.addDirectory(path, 100 + depth);
    }
    EXPECT_EQ(extract("/").error, "extraction exceeds its depth or entry limit");
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_EQ(extract("d").error, "(no error)");  // 64 levels below the selection
}

// 50 levels of 200-byte names make a path far beyond the host's 4,096-byte limit.
TEST_F(FileExtraction, WritesTreesDeeperThanTheHostPathLimit) {
    std::string path;
    for (int depth = 1; depth <= 50; ++depth) {
        path += (path.empty() ? "" : "/") + std::string(200, static_cast<char>('a' + depth % 26));
        reader.addDirectory(path, 100 + depth);
    }
    reader.addFile(path + "/leaf.txt", 3, residentLayout("end"));
    reader.addFile(path.substr(0, 201 * 3 - 1) + "/side.txt", 4, residentLayout("side"));
    const auto result = extract("/");
    ASSERT_EQ(result.error, "(no error)");
    EXPECT_EQ(result.counts.files, 2u);
    const auto found = test::runCommand(
        {"find", (out() / "files").string(), "-type", "f", "-size", "-5c", "-printf", "%d %f %s\n"});
    EXPECT_EQ(found.out, "51 leaf.txt 3\n4 side.txt 4\n");
}

TEST_F(FileExtraction, PlansAtMostOneHundredThousandEntries) {
    reader.addDirectory("big", 10);
    for (int i = 0; i < 99'999; ++i) reader.addFile("big/" + std::to_string(i), 0);
    const auto done = extract("/");
    ASSERT_EQ(done.error, "(no error)");
    EXPECT_EQ(done.counts.files, 99'999u);
    fs::remove_all(out());
    reader.addStream("big/99998", "s", 0, {});
    EXPECT_EQ(extract("/").error, "extraction exceeds its entry limit");
    EXPECT_FALSE(fs::exists(out()));

    FakeReader more;
    more.addDirectory("big", 10);
    for (int i = 0; i < 100'000; ++i) more.addFile("big/" + std::to_string(i), 0);
    EXPECT_EQ(
        test::errorOf([&] { extractImageFiles(source, more, more.find("/"), out(), kDigest, 1, false); }),
        "extraction exceeds its depth or entry limit");
    EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
}  // namespace tvn
