#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "sources/block_source.h"
#include "sources/container_image.h"
#include "sources/ewf_writer.h"
#include "sources/image_file_source.h"
#include "sources/image_fixture.h"
#include "sources/unprivileged.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

using test::runTool;

using test::errorOf;

std::string readAll(BlockSource& source) {
    std::string all;
    AlignedBuffer buffer(16u << 20, sourceBufferAlignment(source.sectorSize()));
    while (const std::uint64_t n = source.read(buffer.data(), buffer.size()))
        all.append(reinterpret_cast<const char*>(buffer.data()), n);
    return all;
}

// ewfinfo's "Name:\tvalue" lines, read with UTC times.
std::map<std::string, std::string> ewfinfo(const std::filesystem::path& first) {
    const auto result = test::runCommand({"ewfinfo", first.string()}, "", {"TZ=UTC"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> fields;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::size_t start = line.find_first_not_of(" \t");
        const std::size_t value = line.find_first_not_of(" \t", colon + 1);
        if (start >= colon || value == std::string::npos) continue;
        fields[line.substr(start, colon - start)] = line.substr(value);
    }
    return fields;
}

// ewfexport's raw image of a set: what any other EWF reader makes of it.
std::string ewfexport(const test::TempDir& dir, const std::filesystem::path& first) {
    const auto target = dir / "exported";
    runTool({"ewfexport", "-u", "-q", "-f", "raw", "-t", target.string(), first.string()});
    std::string bytes = test::readFile(target.string() + ".raw");
    std::filesystem::remove(target.string() + ".raw");
    std::filesystem::remove(target.string() + ".raw.info");
    return bytes;
}

std::string isoFromCtime(const std::string& text) {
    std::tm tm{};
    if (strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm) == nullptr) return "(unparsed " + text + ")";
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

void writeSet(const test::TempDir& dir, const std::string& base, const std::vector<std::string>& segments) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        char ext[32];
        std::snprintf(ext, sizeof ext, ".E%02zu", i + 1);
        test::writeFile(dir / (base + ext), segments[i]);
    }
}

TEST(E01Image, EwfacquireSetsReadLikeEwfexportAndCarryTheirCaseData) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir);
    const std::string rawBytes = test::readFile(raw);
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::size_t minSegments;
    } cases[] = {
        {"fast", {"-c", "deflate:fast", "-d", "sha1", "-S", "1MiB"}, 3},
        {"stored", {"-c", "none", "-S", "4MiB"}, 3},
        {"best, big chunks", {"-c", "deflate:best", "-b", "1024", "-d", "sha1"}, 1},
        {"empty blocks, small chunks", {"-c", "empty-block", "-b", "16", "-S", "2MiB"}, 2},
    };
    for (const auto& c : cases) {
        const auto target = dir / c.name / "evidence";
        std::filesystem::create_directories(target.parent_path());
        std::vector<std::string> argv{
            "ewfacquire",      "-u", "-q",   "-C", "CASE-42", "-e", "Ada Examiner", "-D",
            "test disk: ext4", "-E", "EV-7", "-N", "notes",   "-t", target.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(raw.string());
        runTool(argv);
        const auto first = target.string() + ".E01";
        const auto segments =
            static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                                                   std::filesystem::directory_iterator()));
        EXPECT_GE(segments, c.minSegments) << c.name;
        auto info = ewfinfo(first);
        const std::string exported = ewfexport(dir, first);
        EXPECT_TRUE(exported == rawBytes) << c.name;

        test::RunUnprivileged user(dir.path());
        const DriveInfo drive = describeImageFile(first);
        EXPECT_EQ(drive.containerFormat, "e01") << c.name;
        EXPECT_EQ(drive.sizeBytes, rawBytes.size()) << c.name;
        EXPECT_EQ(drive.sectorSize, 512u);
        EXPECT_EQ(drive.caseNumber, info["Case number"]) << c.name;
        EXPECT_EQ(drive.examiner, info["Examiner name"]) << c.name;
        EXPECT_EQ(drive.description, info["Description"]) << c.name;
        EXPECT_EQ(drive.evidenceNumber, info["Evidence number"]) << c.name;
        EXPECT_EQ(drive.creator, info["Software version used"]) << c.name;
        EXPECT_EQ(drive.acquiredDate, isoFromCtime(info["Acquisition date"])) << c.name;
        EXPECT_EQ(drive.sourceMd5, info["MD5"]) << c.name;
        EXPECT_EQ(drive.sourceSha1, info.count("SHA1") ? info["SHA1"] : "") << c.name;
        EXPECT_EQ(drive.caseNumber, "CASE-42");
        EXPECT_TRUE(drive.badRegions.empty());

        const auto source = openContainerImage(first);
        ASSERT_TRUE(source);
        EXPECT_TRUE(readAll(*source) == exported) << c.name;
        EXPECT_EQ(source->badBytes(), 0u);
    }
}

class E01Set : public ::testing::Test {
protected:
    void SetUp() override {
        raw_ = test::makeExt4Image(dir_);
        runTool({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-S", "1MiB", "-t", (dir_ / "ev").string(),
                 raw_.string()});
        ASSERT_TRUE(std::filesystem::exists(dir_ / "ev.E03"));
    }
    std::string open(const std::filesystem::path& path) {
        test::RunUnprivileged user(dir_.path());
        return errorOf([&] {
            const auto source = openContainerImage(path);
            readAll(*source);
        });
    }
    test::TempDir dir_;
    std::filesystem::path raw_;
};

TEST_F(E01Set, SegmentsMustFormOneSetInOneFolder) {
    std::filesystem::copy_file(dir_ / "ev.E01", dir_ / "renamed.bin");
    std::filesystem::copy_file(dir_ / "ev.E02", dir_ / "renamed.E02");
    EXPECT_EQ(open(dir_ / "renamed.bin"),
              "image container: segmented E01 import must start with the .E01 file");
    EXPECT_EQ(open(dir_ / "ev.E02"), "image container: invalid E01 segment header or sequence");

    // Lower-case extensions name lower-case segments.
    for (const char* ext : {".E01", ".E02", ".E03"}) {
        std::string lower = ext;
        lower[1] = 'e';
        std::filesystem::copy_file(dir_ / (std::string("ev") + ext), dir_ / (std::string("low") + lower));
    }
    EXPECT_EQ(open(dir_ / "low.e01"), "(no error)");

    std::filesystem::create_directory(dir_ / "elsewhere");
    std::filesystem::rename(dir_ / "ev.E02", dir_ / "elsewhere" / "ev.E02");
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: missing E01 segment");
    std::filesystem::create_symlink(dir_ / "elsewhere" / "ev.E02", dir_ / "ev.E02");
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: E01 segment resolves outside source folder");
}

TEST_F(E01Set, TruncatedOrDamagedSegmentsAreRefused) {
    const std::string second = test::readFile(dir_ / "ev.E02");
    test::writeFile(dir_ / "ev.E02", second.substr(0, second.size() / 2));
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: invalid E01 section size or forward link");
    test::writeFile(dir_ / "ev.E02", second.substr(0, second.size() - 30));
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: metadata or data range exceeds file or read budget");
    test::writeFile(dir_ / "ev.E02", second);
    EXPECT_EQ(open(dir_ / "ev.E01"), "(no error)");

    // A damaged descriptor, then damaged chunk data that only shows when read.
    std::string first = test::readFile(dir_ / "ev.E01");
    const std::size_t volume = first.find("volume");
    ASSERT_NE(volume, std::string::npos);
    std::string badDescriptor = first;
    badDescriptor[volume + 30] ^= 1;
    test::writeFile(dir_ / "ev.E01", badDescriptor);
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: E01 section descriptor checksum mismatch");
    const std::size_t sectors = first.find("sectors");
    ASSERT_NE(sectors, std::string::npos);
    // The first chunk (the mostly empty start of the filesystem) is compressed:
    // break its zlib header.
    first[sectors + 76] = 0;
    test::writeFile(dir_ / "ev.E01", first);
    EXPECT_EQ(open(dir_ / "ev.E01"), "E01 chunk: unsupported zlib header or preset dictionary");
}

TEST(E01Synthetic, OwnWriterIsReadByEwfexport) {
    test::TempDir dir;
    test::EwfSpec spec;
    spec.data = test::readFile(test::makeExt4Image(dir, 1u << 20, 100000)).substr(0, (1u << 20) - 3 * 512);
    spec.chunksPerSegment = 11;
    spec.headers = {
        {true,
         "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\nC1\tN1\tDesc\tExa\t\t9.9\tLinux\t1700000000\t\t0\n\n"}};
    for (const bool compress : {true, false}) {
        spec.compress = compress;
        const auto set = dir / (compress ? "z" : "s");
        std::filesystem::create_directory(set);
        writeSet(dir, (compress ? "z/img" : "s/img"), test::writeEwf(spec));
        EXPECT_TRUE(ewfexport(dir, set / "img.E01") == spec.data) << compress;
        auto info = ewfinfo(set / "img.E01");
        EXPECT_EQ(info["Case number"], "C1");
        EXPECT_EQ(info["Examiner name"], "Exa");

        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(set / "img.E01");
        ASSERT_TRUE(source);
        // The last chunk is shorter than the others.
        EXPECT_EQ(source->size(), spec.data.size());
        EXPECT_TRUE(readAll(*source) == spec.data) << compress;
        const ContainerMetadata meta = containerImageMetadata(*source);
        EXPECT_EQ(meta.caseNumber, "C1");
        EXPECT_EQ(meta.evidenceNumber, "N1");
        EXPECT_EQ(meta.description, "Desc");
        EXPECT_EQ(meta.creator, "9.9");
        EXPECT_EQ(meta.acquiredDate, "2023-11-14T22:13:20Z");
        EXPECT_EQ(meta.diskUuid, "76543210-ba98-fedc-0123-456789abcdef");
    }
}

TEST(E01Synthetic, AcquisitionErrorsHeadersAndHashes) {
    test::TempDir dir;
    test::EwfSpec base;
    base.data = std::string(64 * 512 * 3, '\x11');
    const std::string x(16, 'x'), y(16, 'y');
    const std::string header2A = "1\nmain\ne\tm\nA\t1700000000\n";
    const std::string headerB = "1\r\nmain\r\ne\tm\r\nB\t2023 11 14 22 13 20\r\n";
    const struct {
        const char* name;
        std::function<void(test::EwfSpec&)> edit;
        std::function<void(const BlockSource&, const ContainerMetadata&)> check;
    } cases[] = {
        {"overlapping errors merge",
         [](test::EwfSpec& s) {
             s.errors = {{15, 15}, {10, 10}, {100, 1}};
         },
         [](const BlockSource& src, const ContainerMetadata&) {
             EXPECT_EQ(src.badRegions(), (std::vector<BadRegion>{{5120, 10240}, {51200, 512}}));
             EXPECT_EQ(src.badBytes(), 0u);
         }},
        {"header2 wins over header, in either order",
         [&](test::EwfSpec& s) {
             s.headers = {{false, headerB}, {true, header2A}};
         },
         [](const BlockSource&, const ContainerMetadata& m) {
             EXPECT_EQ(m.examiner, "A");
             EXPECT_EQ(m.acquiredDate, "2023-11-14T22:13:20Z");
         }},
        {"header after header2",
         [&](test::EwfSpec& s) {
             s.headers = {{true, header2A}, {false, headerB}};
         },
         [](const BlockSource&, const ContainerMetadata& m) { EXPECT_EQ(m.examiner, "A"); }},
        {"header alone keeps a date with blanks as it is",
         [&](test::EwfSpec& s) {
             s.headers = {{false, headerB}};
         },
         [](const BlockSource&, const ContainerMetadata& m) {
             EXPECT_EQ(m.examiner, "B");
             EXPECT_EQ(m.acquiredDate, "2023 11 14 22 13 20");
         }},
        {"conflicting MD5s are dropped for good",
         [&](test::EwfSpec& s) {
             s.hashMd5s = {x};
             s.digests = {{y, std::string(20, 's')}, {x, std::string(20, 's')}};
         },
         [](const BlockSource&, const ContainerMetadata& m) {
             EXPECT_EQ(m.sourceMd5, "");
             EXPECT_EQ(m.sourceSha1, "7373737373737373737373737373737373737373");
         }},
        {"agreeing hashes are kept",
         [&](test::EwfSpec& s) {
             s.hashMd5s = {x};
             s.digests = {{x, std::string(20, '\0')}};
         },
         [](const BlockSource&, const ContainerMetadata& m) {
             EXPECT_EQ(m.sourceMd5, "78787878787878787878787878787878");
             EXPECT_EQ(m.sourceSha1, "");
         }},
    };
    for (const auto& c : cases) {
        test::EwfSpec spec = base;
        c.edit(spec);
        const auto set = dir / c.name;
        std::filesystem::create_directory(set);
        writeSet(dir, std::string(c.name) + "/img", test::writeEwf(spec));
        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(set / "img.E01");
        ASSERT_TRUE(source) << c.name;
        c.check(*source, containerImageMetadata(*source));
        EXPECT_TRUE(readAll(*source) == spec.data) << c.name;
    }
}

TEST(E01Synthetic, BrokenStructuresGiveTheirReasons) {
    test::TempDir dir;
    test::EwfSpec base;
    base.data = std::string(64 * 512 * 2, '\x22');
    const struct {
        const char* name;
        std::function<void(test::EwfSpec&)> edit;
        const char* message;
    } cases[] = {
        {"no mirror before the next section",
         [](test::EwfSpec& s) {
             s.omitTable2 = true;
             s.errors = {{1, 1}};
         },
         "image container: missing E01 mirrored table"},
        {"no mirror at the end", [](test::EwfSpec& s) { s.omitTable2 = true; },
         "image container: invalid E01 terminal section"},
        {"bad mirror", [](test::EwfSpec& s) { s.corruptTable2 = true; },
         "image container: E01 mirrored table disagrees"},
        {"error outside the disk",
         [](test::EwfSpec& s) {
             s.errors = {{250, 10}};
         },
         "image container: E01 acquisition-error region outside logical disk"},
        {"empty error",
         [](test::EwfSpec& s) {
             s.errors = {{2, 0}};
         },
         "image container: E01 acquisition-error region outside logical disk"},
    };
    for (const auto& c : cases) {
        test::EwfSpec spec = base;
        c.edit(spec);
        const auto set = dir / c.name;
        std::filesystem::create_directory(set);
        writeSet(dir, std::string(c.name) + "/img", test::writeEwf(spec));
        test::RunUnprivileged user(dir.path());
        EXPECT_EQ(errorOf([&] { openContainerImage(set / "img.E01"); }), c.message) << c.name;
    }
}

TEST(E01Synthetic, SegmentsPastNinetyNineUseLetters) {
    test::TempDir dir;
    test::EwfSpec spec;
    spec.sectorsPerChunk = 1;
    spec.chunksPerSegment = 1;
    spec.compress = false;
    spec.data = std::string(512 * 101, '\0');
    for (std::size_t i = 0; i < spec.data.size(); ++i) spec.data[i] = static_cast<char>(i / 512);
    const std::vector<std::string> segments = test::writeEwf(spec);
    ASSERT_EQ(segments.size(), 101u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        char ext[32];
        if (i + 1 <= 99) {
            std::snprintf(ext, sizeof ext, ".e%02zu", i + 1);
        } else {
            std::snprintf(ext, sizeof ext, ".ea%c", static_cast<char>('a' + (i + 1 - 100)));
        }
        test::writeFile(dir / (std::string("img") + ext), segments[i]);
    }
    {
        test::RunUnprivileged user(dir.path());
        const auto source = openContainerImage(dir / "img.e01");
        ASSERT_TRUE(source);
        EXPECT_TRUE(readAll(*source) == spec.data);
    }
    std::filesystem::rename(dir / "img.eab", dir / "img.e101");
    test::RunUnprivileged user(dir.path());
    EXPECT_EQ(errorOf([&] { openContainerImage(dir / "img.e01"); }), "image container: missing E01 segment");
}

}  // namespace
}  // namespace tvn
