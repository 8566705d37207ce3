#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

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

std::string readAllEwf(BlockSource& source) {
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

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}
std::uint64_t ewfLe64(const std::string& s, std::size_t at) {
    return le32(s, at) | std::uint64_t{le32(s, at + 4)} << 32;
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
        EXPECT_TRUE(readAllEwf(*source) == exported) << c.name;
        EXPECT_EQ(source->badBytes(), 0u);
    }
}

// Every format ewfacquire writes: the E01 layouts read as ewfexport reads them;
// the older layouts are refused with a sentence that says so and names ewfexport.
TEST(E01Image, EveryEwfacquireFormatReadsOrSaysWhyNot) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 2u << 20, 50000);
    const std::string rawBytes = test::readFile(raw);
    const std::string older = "export a raw image with ewfexport and import that";
    const struct {
        const char* format;
        const char* extension;
        std::string error;  // empty: reads
    } cases[] = {
        {"ftk", ".E01", ""},
        {"encase2", ".E01", ""},
        {"encase6", ".E01", ""},
        {"linen6", ".E01", ""},
        {"ewfx", ".e01", ""},
        {"encase1", ".E01",
         "image container: E01 table has no preceding sectors: its chunks lie inside the table section, the "
         "layout of EnCase 1 and other older EWF variants; " +
             older + " (in segment encase1.E01)"},
        {"ewf", ".e01",
         "image container: unsupported E01 volume section layout: the \"volume\" section holds 94 bytes, not "
         "1052 (an older EWF variant such as SMART or EnCase 1); " +
             older + " (in segment ewf.e01)"},
        {"smart", ".s01",
         "image container: EWF2, logical evidence and SMART containers are not supported; export a raw image "
         "first (ewfexport does this for Ex01 and S01 files)"},
    };
    for (const auto& c : cases) {
        const auto target = dir / c.format;
        runTool({"ewfacquire", "-u", "-q", "-f", c.format, "-c", "deflate:fast", "-t", target.string(),
                 raw.string()});
        const auto first = dir / (std::string(c.format) + c.extension);
        ASSERT_TRUE(std::filesystem::exists(first)) << c.format;
        EXPECT_TRUE(ewfexport(dir, first) == rawBytes) << c.format;
        test::RunUnprivileged user(dir.path());
        if (c.error.empty()) {
            const auto source = openContainerImage(first);
            ASSERT_TRUE(source) << c.format;
            EXPECT_TRUE(readAllEwf(*source) == rawBytes) << c.format;
        } else {
            EXPECT_EQ(errorOf([&] { openContainerImage(first); }), c.error) << c.format;
        }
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
            readAllEwf(*source);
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
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: missing E01 segment: ev.E02");
    std::filesystem::create_symlink(dir_ / "elsewhere" / "ev.E02", dir_ / "ev.E02");
    EXPECT_EQ(open(dir_ / "ev.E01"), "image container: E01 segment resolves outside source folder");
}

TEST_F(E01Set, TruncatedOrDamagedSegmentsAreRefused) {
    const std::string second = test::readFile(dir_ / "ev.E02");
    test::writeFile(dir_ / "ev.E02", second.substr(0, second.size() / 2));
    // The truncated segment is named, so the user knows which file to fetch again.
    EXPECT_EQ(open(dir_ / "ev.E01"),
              "image container: invalid E01 section size or forward link (in segment ev.E02)");
    test::writeFile(dir_ / "ev.E02", second.substr(0, second.size() - 30));
    EXPECT_EQ(open(dir_ / "ev.E01"),
              "image container: metadata or data range exceeds file or read budget (in segment ev.E02)");
    test::writeFile(dir_ / "ev.E02", second);
    EXPECT_EQ(open(dir_ / "ev.E01"), "(no error)");

    // A segment cut short after the set was opened is named when reading reaches it.
    {
        std::unique_ptr<BlockSource> source;
        {
            test::RunUnprivileged user(dir_.path());
            source = openContainerImage(dir_ / "ev.E01");
        }
        std::filesystem::resize_file(dir_ / "ev.E02", second.size() / 2);
        const std::string error = errorOf([&] { readAllEwf(*source); });
        EXPECT_TRUE(error.starts_with("image container: ") && error.ends_with(" (in segment ev.E02)"))
            << error;
    }
    test::writeFile(dir_ / "ev.E02", second);

    // A damaged descriptor, then damaged chunk data that only shows when read.
    std::string first = test::readFile(dir_ / "ev.E01");
    const std::size_t volume = first.find("volume");
    ASSERT_NE(volume, std::string::npos);
    std::string badDescriptor = first;
    badDescriptor[volume + 30] ^= 1;
    test::writeFile(dir_ / "ev.E01", badDescriptor);
    EXPECT_EQ(open(dir_ / "ev.E01"),
              "image container: E01 section descriptor checksum mismatch (in segment ev.E01)");
    const std::size_t sectors = first.find("sectors");
    ASSERT_NE(sectors, std::string::npos);
    // The first chunk (the mostly empty start of the filesystem) is compressed:
    // break its zlib header. Like a sector a drive cannot read, the chunk is
    // zero-filled and reported; the rest of the image still reads.
    first[sectors + 76] = 0;
    test::writeFile(dir_ / "ev.E01", first);
    test::RunUnprivileged user(dir_.path());
    const auto source = openContainerImage(dir_ / "ev.E01");
    const std::uint64_t chunk = 64 * 512;
    AlignedBuffer buffer(chunk, 4096);
    EXPECT_FALSE(source->readAt(0, buffer.data(), chunk, 0).ok);
    EXPECT_TRUE(source->readAt(chunk, buffer.data(), chunk, 0).ok);
    EXPECT_TRUE(source->badRegions().empty()) << "readAt records nothing";
    std::string expected = test::readFile(raw_);
    std::fill(expected.begin(), expected.begin() + chunk, '\0');
    EXPECT_TRUE(readAllEwf(*source) == expected);
    EXPECT_EQ(source->badRegions(), (std::vector<BadRegion>{{0, chunk}}));
    EXPECT_EQ(source->badBytes(), chunk);
}

// An ewfacquire set with one section's bytes changed, as other tools and
// damage leave them.
class E01Patched : public ::testing::Test {
protected:
    void SetUp() override {
        // Random bytes first (stored chunks, each with its Adler-32), then zeros (compressed chunks).
        raw_ = test::readFile(test::makeExt4Image(dir_, 4u << 20, 100000));
        std::string noise(1u << 20, '\0');
        std::uint32_t x = 12345;
        for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        raw_.replace(0, noise.size(), noise);
        test::writeFile(dir_ / "raw.img", raw_);
        runTool({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-d", "sha1", "-t", (dir_ / "ev").string(),
                 (dir_ / "raw.img").string()});
        set_ = test::readFile(dir_ / "ev.E01");
    }

    // The data offset of the first section of `type`.
    std::size_t sectionData(const std::string& type) const {
        const std::size_t at = set_.find(std::string(type) + std::string(16 - type.size(), '\0'));
        EXPECT_NE(at, std::string::npos) << type;
        return at + 76;
    }
    static void fixAdler(std::string& s, std::size_t from, std::size_t count) {
        const auto sum = static_cast<std::uint32_t>(
            ::adler32(1, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(count)));
        for (int i = 0; i < 4; ++i) s[from + count + i] = static_cast<char>(sum >> (8 * i));
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / (name + ".E01");
        test::writeFile(path, bytes);
        return path;
    }

    test::TempDir dir_;
    std::string raw_;
    std::string set_;
};

TEST_F(E01Patched, FtkDiskSectionAndOneDamagedTableCopyReadAsEwfexportReadsThem) {
    const std::size_t table = sectionData("table");
    const std::size_t table2 = sectionData("table2");
    const std::size_t volume = sectionData("volume") - 76;
    const struct {
        const char* name;
        std::function<void(std::string&)> patch;
        bool ewfexportReads;  // this libewf gives up on a damaged table header
    } cases[] = {
        {"disk",
         [&](std::string& s) {
             s.replace(volume, 16, std::string("disk") + std::string(12, '\0'));
             fixAdler(s, volume, 72);
         },
         true},
        {"table", [&](std::string& s) { s[table + 24 + 4 * 3 + 1] ^= 0x10; }, true},
        {"table-header", [&](std::string& s) { s[table + 8] ^= 0x01; }, false},
        {"table2", [&](std::string& s) { s[table2 + 24 + 4 * 3 + 1] ^= 0x10; }, true},
    };
    for (const auto& c : cases) {
        std::string bytes = set_;
        c.patch(bytes);
        const auto path = write(c.name, bytes);
        if (c.ewfexportReads) {
            EXPECT_TRUE(ewfexport(dir_, path) == raw_) << c.name;
        }
        test::RunUnprivileged user(dir_.path());
        const auto source = openContainerImage(path);
        ASSERT_TRUE(source) << c.name;
        EXPECT_TRUE(readAllEwf(*source) == raw_) << c.name;
        EXPECT_TRUE(source->badRegions().empty()) << c.name;
    }

    std::string both = set_;
    both[table + 24 + 1] ^= 0x10;
    both[table2 + 24 + 1] ^= 0x10;
    const auto path = write("both", both);
    test::RunUnprivileged user(dir_.path());
    EXPECT_EQ(
        errorOf([&] { openContainerImage(path); }),
        "image container: E01 table and its table2 mirror both fail their checksums (in segment both.E01)");
}

TEST_F(E01Patched, AFlippedChunkByteIsAnUnreadableRegionAndTheStoredHashesStayDeclared) {
    const std::size_t sectors = sectionData("sectors");
    const std::uint64_t chunk = 64 * 512;
    const struct {
        const char* name;
        std::size_t at;       // offset of the flipped byte in the file
        std::uint64_t index;  // chunk it belongs to
    } cases[] = {
        {"stored", sectors + 1000, 0},  // random data is stored with an Adler-32
        {"compressed", 0, 0},           // found below: the first compressed chunk
    };
    for (auto c : cases) {
        std::string bytes = set_;
        if (c.at == 0) {
            // The table entry with bit 31 set marks a compressed chunk.
            const std::size_t table = sectionData("table");
            const std::uint64_t base = ewfLe64(set_, table + 8);
            const std::uint32_t count = le32(set_, table);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint32_t entry = le32(set_, table + 24 + 4 * i);
                if ((entry & 0x80000000u) == 0) continue;
                c.index = i;
                c.at = static_cast<std::size_t>(base + (entry & 0x7FFFFFFFu) + 5);
                break;
            }
        }
        ASSERT_NE(c.at, 0u) << c.name << ": no such chunk";
        bytes[c.at] ^= 0x40;
        const auto path = write(c.name, bytes);
        test::RunUnprivileged user(dir_.path());
        const auto source = openContainerImage(path);
        std::string expected = raw_;
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(c.index * chunk), chunk, '\0');
        EXPECT_TRUE(readAllEwf(*source) == expected) << c.name;
        EXPECT_EQ(source->badRegions(), (std::vector<BadRegion>{{c.index * chunk, chunk}})) << c.name;
        EXPECT_EQ(source->badBytes(), chunk) << c.name;
    }

    // A stored MD5 that does not match is still what the set declares; the
    // capture compares it with the data (tested with the archive command).
    std::string bytes = set_;
    const std::size_t hash = sectionData("hash");
    bytes[hash] ^= 0x01;
    fixAdler(bytes, hash, 32);
    const std::size_t digest = sectionData("digest");
    bytes[digest] ^= 0x01;
    fixAdler(bytes, digest, 76);
    const auto path = write("md5", bytes);
    auto info = ewfinfo(dir_ / "ev.E01");
    test::RunUnprivileged user(dir_.path());
    const DriveInfo drive = describeImageFile(path);
    EXPECT_EQ(drive.sourceMd5.size(), 32u);
    EXPECT_NE(drive.sourceMd5, info["MD5"]);
    EXPECT_EQ(drive.sourceSha1, info["SHA1"]);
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
        EXPECT_TRUE(readAllEwf(*source) == spec.data) << compress;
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
        EXPECT_TRUE(readAllEwf(*source) == spec.data) << c.name;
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
         "image container: missing E01 mirrored table (in segment img.E01)"},
        {"no mirror at the end", [](test::EwfSpec& s) { s.omitTable2 = true; },
         "image container: invalid E01 terminal section (in segment img.E01)"},
        {"a mirror that passes its checksum but differs",
         [](test::EwfSpec& s) {
             s.corruptTable2 = true;
             s.rechecksumTable2 = true;
         },
         "image container: E01 mirrored table disagrees (in segment img.E01)"},
        {"both copies of the table fail their checksums",
         [](test::EwfSpec& s) {
             s.corruptTable = true;
             s.corruptTable2 = true;
         },
         "image container: E01 table and its table2 mirror both fail their checksums (in segment img.E01)"},
        {"an unknown section type is named", [](test::EwfSpec& s) { s.extraSections = {"ltree"}; },
         "image container: unsupported E01 section type \"ltree\" (in segment img.E01)"},
        {"error outside the disk",
         [](test::EwfSpec& s) {
             s.errors = {{250, 10}};
         },
         "image container: E01 acquisition-error region outside logical disk (in segment img.E01)"},
        {"empty error",
         [](test::EwfSpec& s) {
             s.errors = {{2, 0}};
         },
         "image container: E01 acquisition-error region outside logical disk (in segment img.E01)"},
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
        EXPECT_TRUE(readAllEwf(*source) == spec.data);
    }
    std::filesystem::rename(dir / "img.eab", dir / "img.e101");
    test::RunUnprivileged user(dir.path());
    EXPECT_EQ(errorOf([&] { openContainerImage(dir / "img.e01"); }),
              "image container: missing E01 segment: img.eab");
}

}  // namespace
}  // namespace tvn
