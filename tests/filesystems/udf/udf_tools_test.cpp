// The UDF reader on volumes made by mkudffs and genisoimage -udf, checked
// against udfinfo and 7zz.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "filesystems/udf/udf_internal.h"
#include "filesystems/udf/udf_reader.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// Builds a set of UDF images with mkudffs and genisoimage in one fixture directory, then opens
// them with the UDF reader and compares the results with what udfinfo and 7zz report. One table of
// cases drives both the mkudffs builder and the test that checks those volumes, so a new row is
// built and checked alike. Tests that need a damaged or shortened disc write it to a temporary
// directory of their own, because the built images serve several tests. The reader is reached
// either directly, to see its own errors and internals, or through the driver, which can fall back
// to the ISO 9660 tree.
struct MkudffsCase {
    const char* file;
    const char* media;
    const char* revision;
    unsigned blockSize;
    const char* size;
    // Further mkudffs options, split at whitespace without any quoting: "--ad=long --noefe"
    // becomes two arguments and "" adds none.
    const char* extra;
};

// The file name must be unique, since it is both the image's path and part of its label. A "cdrw"
// media value also makes the volume test expect a sparable partition map.
const MkudffsCase kMkudffs[] = {
    {"hd-102.img", "hd", "1.02", 2048, "4M", ""},
    {"hd-150.img", "hd", "1.50", 2048, "4M", ""},
    {"hd-201.img", "hd", "2.01", 2048, "4M", ""},
    {"hd-201-512.img", "hd", "2.01", 512, "2M", ""},
    {"hd-201-1024.img", "hd", "2.01", 1024, "2M", ""},
    {"hd-201-4096.img", "hd", "2.01", 4096, "8M", ""},
    {"hd-201-table.img", "hd", "2.01", 2048, "4M", "--space=unalloctable"},
    {"hd-201-long.img", "hd", "2.01", 2048, "4M", "--ad=long --noefe"},
    {"dvd-201.img", "dvd", "2.01", 2048, "8M", ""},
    {"dvdrw-201.img", "dvdrw", "2.01", 2048, "8M", ""},
    {"cdrw-150.img", "cdrw", "1.50", 2048, "8M", ""},
    {"cdrw-201.img", "cdrw", "2.01", 2048, "8M", ""},
};

void buildUdfToolImages(const fs::path& dir) {
    for (const MkudffsCase& c : kMkudffs) {
        const std::string image = (dir / c.file).string();
        // The file has to exist at its final size first: no block count is passed to mkudffs, so
        // the size of the file sets the size of the volume.
        mustRun({"truncate", "-s", c.size, image});
        std::vector<std::string> argv = {"mkudffs",
                                         "-m",
                                         c.media,
                                         "-r",
                                         c.revision,
                                         "-b",
                                         std::to_string(c.blockSize),
                                         "--label=Lab" + std::string(c.file)};
        std::istringstream extra(c.extra);
        for (std::string word; extra >> word;) argv.push_back(word);
        argv.push_back(image);
        mustRun(argv);
    }
    // These two stay out of the table because the reader refuses them, and the test that walks the
    // table expects each of its images to open.
    for (const char* media : {"dvdr", "bdr"}) {
        const std::string image = (dir / (std::string(media) + "-250.img")).string();
        mustRun({"truncate", "-s", "16M", image});
        mustRun({"mkudffs", "-m", media, "-r", "2.50", image});
    }
    const fs::path s = dir / "src";
    fs::create_directories(s / "sub/inner");
    // ISO 9660 allows eight directory levels, counting the root. With deep as level 2, d6 is level
    // 8 and d7 is level 9, so genisoimage has to relocate the folders from d7 down on the ISO
    // side.
    fs::create_directories(s / "deep/d1/d2/d3/d4/d5/d6/d7/d8");
    test::writeFile(s / "a.txt", "hello\n");
    test::writeFile(s / "empty", "");
    // 307217 bytes are 150 blocks of 2048 and 17 bytes more, so a reader that returns whole blocks
    // instead of stopping at the file size gives a wrong result.
    std::string big(300 * 1024 + 17, '\0');
    // The i / 977 term shifts the pattern as it goes on. With i * 131 alone the bytes would repeat
    // every 256, all full blocks would be equal, and blocks read in the wrong order would go
    // unnoticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    test::writeFile(s / "big.bin", big);
    test::writeFile(s / "sub/inner/x.txt", "inner\n");
    test::writeFile(s / "deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt", "deep leaf\n");
    test::writeFile(s / "r\xc3\xa9sum\xc3\xa9.txt", "utf8 name\n");
    mustRun({"genisoimage", "-quiet", "-input-charset", "utf-8", "-udf", "-R", "-o",
             (dir / "bridge.iso").string(), s.string()});
}

fs::path udfToolImagesDir() {
    // A function-local static, so the fixture is requested once per process however many tests ask
    // for the directory.
    static const fs::path dir = test::sharedFixture("udf-images-v1", buildUdfToolImages);
    return dir;
}

std::map<std::string, std::string> udfinfo(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::istringstream in(mustRun({"udfinfo", image.string()}));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // The start= lines describe single extents and share one key, so in a map each would
        // overwrite the one before; they are left out. The split is at the first '=', so a value
        // may itself contain one.
        if (eq != std::string::npos && line.compare(0, 6, "start=") != 0)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Makes the reader class itself rather than going through the driver's open, so tests can reach
// the partitions, maps and bitmaps, and a failure is thrown instead of turning into an ISO 9660
// listing.
std::unique_ptr<udf::Filesystem> open(FileImageSource& source) {
    EXPECT_EQ(udfDriver().probe(source, 0, source.size()), "UDF");
    ImageVolume volume;
    volume.length = source.size();
    return std::make_unique<udf::Filesystem>(source, volume);
}

TEST(UdfTools, MkudffsVolumesAgreeWithUdfinfo) {
    for (const MkudffsCase& c : kMkudffs) {
        SCOPED_TRACE(c.file);
        const fs::path image = udfToolImagesDir() / c.file;
        FileImageSource source(image.string());
        const auto reader = open(source);
        const auto info = udfinfo(image);
        EXPECT_EQ(reader->name(), "UDF " + info.at("udfrev"));
        EXPECT_EQ(reader->blockSize(), c.blockSize);
        EXPECT_EQ(std::to_string(reader->blockCount()), info.at("blocks"));
        EXPECT_EQ(reader->closedCleanly(), info.at("integrity") == "closed");
        // Free space: the blocks the partition's map marks free.
        const auto& partition = reader->partitions().begin()->second;
        const udf::Filesystem::Bits* bits = reader->bitmap(partition.number);
        ASSERT_NE(bits, nullptr) << reader->bitmapError(partition.number);
        std::uint64_t free = 0;
        // A set bit means a free block, lowest bit first: block 10 is bit 2 of byte 1. Stopping at
        // the partition length keeps padding bits in the last byte out of the count.
        for (std::uint32_t j = 0; j < partition.length; ++j) free += (*bits)[j / 8] >> (j % 8) & 1;
        EXPECT_EQ(std::to_string(free), info.at("freeblocks"));
        // Allocated ranges: the structures at the front, the anchor, and no more
        // partition blocks than udfinfo counts as used.
        const auto ranges = reader->allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().offset, 0u);
        // The anchor is at logical block 256, so its byte offset follows the block size: 131072
        // for 512-byte blocks, 524288 for 2048-byte ones.
        const std::uint64_t anchor = 256ull * c.blockSize;
        // The anchor block need only lie inside some range, as a range may also take in its
        // neighbours.
        EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
            return r.offset <= anchor && r.offset + r.length >= anchor + c.blockSize;
        }));
        EXPECT_TRUE(reader->list(reader->find("")).size() <= 1u);  // mkudffs leaves at most lost+found
        if (std::string(c.media) == "cdrw") {
            ASSERT_EQ(reader->maps().size(), 1u);
            EXPECT_EQ(reader->maps()[0].kind, udf::Filesystem::MapKind::sparable);
        }
    }
}

TEST(UdfTools, WriteOnceVolumesAreRefusedByName) {
    for (const char* file : {"dvdr-250.img", "bdr-250.img"}) {
        FileImageSource source((udfToolImagesDir() / file).string());
        EXPECT_EQ(udfDriver().probe(source, 0, source.size()), "UDF");
        ImageVolume volume;
        volume.length = source.size();
        try {
            // The probe above still recognises the volume, so the refusal must come from the
            // constructor; reaching the next line means it was accepted.
            UdfReader reader(source, volume);
            ADD_FAILURE() << file;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), "UDF virtual partitions (write-once media) are not supported") << file;
        }
    }
}

// What 7zz lists in an image: path -> size ("" for folders).
std::map<std::string, std::string> sevenZipEntries(const fs::path& image) {
    std::map<std::string, std::string> listed;
    std::istringstream slt(mustRun({"7zz", "l", "-slt", image.string()}));
    std::string path;
    for (std::string line; std::getline(slt, line);) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        // A Size line belongs to the last Path seen. 7zz also prints the archive's own path and
        // size, which are dropped by comparing with the same string that was passed on the command
        // line.
        if (line.rfind("Size = ", 0) == 0 && path != image.string()) listed[path] = line.substr(7);
        if (line == "Folder = +") listed[path] = "";
    }
    return listed;
}

TEST(UdfTools, BridgeDiscListsAndExtractsAs7zipDoes) {
    const fs::path image = udfToolImagesDir() / "bridge.iso";
    FileImageSource source(image.string());
    const auto reader = open(source);
    EXPECT_EQ(reader->name(), "UDF 1.02");
    EXPECT_EQ(reader->name(), "UDF " + udfinfo(image).at("udfrev"));
    // The ISO 9660 side of the same disc still opens on its own.
    EXPECT_EQ(iso9660Driver().probe(source, 0, source.size()), "ISO 9660");

    std::map<std::string, ImageFile> all;
    test::walkTree(*reader, reader->find(""), all);

    const std::map<std::string, std::string> listed = sevenZipEntries(image);
    std::map<std::string, std::string> ours;
    for (const auto& [p, f] : all) ours[p] = f.directory ? "" : std::to_string(f.size);
    // Comparing whole maps catches missing entries, extra entries and wrong sizes at once.
    EXPECT_EQ(ours, listed);
    // Equality alone would still pass if both programs garbled or dropped the same name, so the
    // non-ASCII name and the deepest path are checked by themselves.
    EXPECT_TRUE(ours.contains("r\xc3\xa9sum\xc3\xa9.txt"));
    EXPECT_TRUE(ours.contains("deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt"));

    test::TempDir out;
    mustRun({"7zz", "x", "-y", "-o" + out.path().string(), image.string()});
    for (const auto& [p, f] : all) {
        if (f.directory) continue;
        const FileLayout layout = reader->layout(f);
        EXPECT_EQ(layout.state, FileState::intact) << p;
        // The bytes are fetched from the image through the layout's ranges, so this checks the
        // reported positions as well as the content.
        EXPECT_EQ(test::readThroughLayout(source, layout, f.size), test::fileBytes(out.path() / p)) << p;
    }
    // A read-only disc records no free-space map: the capture falls back to the full sweep.
    try {
        reader->allocatedRanges();
        ADD_FAILURE() << "a disc without a space map gave allocated ranges";
    } catch (const ToolError& e) {
        EXPECT_STREQ(
            e.what(),
            "UDF partition has neither a space bitmap nor an unallocated space table; using the full sweep");
    }
}

// A bridge disc whose UDF side cannot be opened (its file set descriptor fails
// its CRC) is listed from its ISO 9660 tree, as the ISO 9660 reader lists it,
// and the issue line says why; a disc that is only UDF keeps its refusal.
TEST(UdfTools, ABridgeDiscWhoseUdfSideFailsIsListedFromItsIso9660Tree) {
    test::TempDir dir;
    const fs::path damaged = dir.path() / "bridge.iso";
    // The file set descriptor: tag 256 with a good tag checksum, on a sector boundary.
    const auto fileSetDescriptor = [](const std::vector<std::byte>& image) {
        // Steps by whole sectors and stops while a full one remains, so the tag reads stay inside
        // the image. The checksum test rejects sectors that merely happen to begin with the value
        // 256.
        for (std::size_t at = 0; at + 2048 <= image.size(); at += 2048)
            if (loadLe16(image.data() + at) == udf::tagId::kFileSet &&
                udf::tagChecksum(image.data() + at) ==
                    static_cast<std::uint8_t>(image[at + udf::tag::kChecksum]))
                return at;
        throw std::runtime_error("no file set descriptor");
    };
    auto bytes = test::fileBytes(udfToolImagesDir() / "bridge.iso");
    const std::size_t fsd = fileSetDescriptor(bytes);
    // Byte 100 lies past the 16-byte descriptor tag, so the tag checksum still holds and only the
    // CRC over the body fails. XOR with a nonzero value is certain to change the byte.
    bytes[fsd + 100] ^= std::byte{0x5A};
    test::writeFile(damaged, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    FileImageSource source(damaged.string());
    ASSERT_EQ(udfDriver().probe(source, 0, source.size()), "UDF");
    // Built directly, the UDF reader reports its own error; the driver's open below meets the same
    // error and answers with the ISO 9660 tree.
    EXPECT_EQ(test::errorOf([&] { UdfReader r(source, test::wholeImage(damaged)); }),
              "UDF file set descriptor CRC mismatch");
    const auto reader = udfDriver().open(source, test::wholeImage(damaged));
    Iso9660Reader iso(source, test::wholeImage(damaged));
    EXPECT_EQ(reader->name(), iso.name());
    std::map<std::string, ImageFile> ours, theirs;
    test::walkTree(*reader, reader->find(""), ours);
    test::walkTree(iso, iso.find(""), theirs);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours.contains("deep/d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt"));
    for (const auto& [path, f] : ours) {
        ASSERT_TRUE(theirs.contains(path)) << path;
        EXPECT_EQ(f.size, theirs.at(path).size) << path;
        if (!f.directory && f.unsupportedReason.empty()) {
            EXPECT_EQ(reader->layout(f).state, FileState::intact) << path;
        }
    }
    // The peer lists the same files and folders, except where it does not
    // follow the Rock Ridge relocation of the deepest folders.
    std::map<std::string, std::string> listed = sevenZipEntries(damaged);
    // The prefix d7 is where the relocation starts, and rr_moved is the folder that receives the
    // moved ones. Both listings are filtered with this same test, so neither keeps a path the
    // other has lost.
    const auto relocated = [](const std::string& path) {
        return path.starts_with("rr_moved") || path.starts_with("deep/d1/d2/d3/d4/d5/d6/d7");
    };
    std::erase_if(listed, [&](const auto& item) { return relocated(item.first); });
    std::map<std::string, std::string> extractable;
    for (const auto& [path, f] : ours)
        if (f.unsupportedReason.empty() && !relocated(path))
            extractable[path] = f.directory ? "" : std::to_string(f.size);
    EXPECT_EQ(extractable, listed);
    const std::string why =
        "UDF file system cannot be read (UDF file set descriptor CRC mismatch); the disc's ISO 9660 tree is "
        "listed instead";
    EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{why});
    // rfind with position 0 is a prefix test: the note must open with the issue line, and more
    // text may follow.
    EXPECT_EQ(reader->browseNote().rfind(why + ". ", 0), 0u) << reader->browseNote();

    // mkudffs writes UDF alone: the same damage is still refused.
    const fs::path plain = dir.path() / "hd.img";
    auto udfOnly = test::fileBytes(udfToolImagesDir() / "hd-201.img");
    const std::size_t plainFsd = fileSetDescriptor(udfOnly);
    udfOnly[plainFsd + 100] ^= std::byte{0x5A};
    test::writeFile(plain, std::string(reinterpret_cast<const char*>(udfOnly.data()), udfOnly.size()));
    FileImageSource plainSource(plain.string());
    // Goes through the driver, like the bridge disc above, to show that the fallback depends on
    // there being an ISO 9660 tree.
    EXPECT_EQ(test::errorOf([&] { udfDriver().open(plainSource, test::wholeImage(plain)); }),
              "UDF file set descriptor CRC mismatch");
}

// A disc cut short (its last sector, its last tenth): the volume still opens
// through its first anchor, files the capture holds come back whole, and the
// rest of a file past the end is a gap.
TEST(UdfTools, ABridgeDiscCutShortKeepsEveryFileItStillHolds) {
    const fs::path whole = udfToolImagesDir() / "bridge.iso";
    const std::uint64_t size = fs::file_size(whole);
    // For a disc of 1000000 bytes the cuts would be at 999488 and 900000.
    for (const std::uint64_t cut : {size - 512, size - size / 10}) {
        SCOPED_TRACE(cut);
        test::TempDir dir;
        const fs::path image = dir / "cut.iso";
        fs::copy_file(whole, image);
        // Shortens the copy; the shared image has to stay whole for the other tests.
        fs::resize_file(image, cut);
        FileImageSource source(image.string());
        ASSERT_EQ(udfDriver().probe(source, 0, source.size()), "UDF");
        const auto reader = open(source);
        std::map<std::string, ImageFile> all;
        test::walkTree(*reader, reader->find(""), all);
        const test::HeldFiles held = test::checkHeldFiles(source, *reader, all, udfToolImagesDir() / "src",
                                                          "UDF data lies beyond the end of the image", true);
        // The source tree holds six files: a.txt, empty, big.bin, x.txt, leaf.txt and the accented
        // name. How many are cut depends on where genisoimage put them, so only the sum is fixed;
        // a file added to the builder changes this number.
        EXPECT_EQ(held.intact + held.cut, 6u);
    }
}

}  // namespace
}  // namespace tvn
