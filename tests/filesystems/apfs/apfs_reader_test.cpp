/*
 * Reads the fixture's APFS images through the driver and compares the result with the known
 * contents, with apfsck, 7-Zip and fsapfsinfo, and with block ranges worked out by hand. The usual
 * path is a FileImageSource, openWhole() to probe and open it, find() or walkAll() for entries,
 * layout() for their extents and apfsContents() for their bytes. Where tree levels or checkpoints
 * matter, a test uses apfs::Filesystem directly. The images are shared between the tests, so a
 * test must not write to them.
 */
#include "filesystems/apfs/apfs_reader.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "filesystems/apfs/apfs_fixture.h"
#include "filesystems/drivers.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

std::unique_ptr<FilesystemReader> openWhole(ImageSource& source) {
    ImageVolume volume;
    volume.number = 1;
    volume.length = source.size();
    // This has to be an EXPECT: GoogleTest's ASSERT macros return without a value, which a
    // function with a result cannot do. A failed probe is recorded and the open is still tried.
    EXPECT_EQ(apfsDriver().probe(source, 0, source.size()), "APFS");
    return apfsDriver().open(source, volume);
}

// Every entry, keyed by path, walking below volumes that can be read.
std::map<std::string, ImageFile> walkAll(FilesystemReader& reader) {
    std::map<std::string, ImageFile> out;
    test::walkTree(reader, reader.find(""), out);
    return out;
}

TEST(ApfsReader, ReadsAnEmptyMkapfsContainer) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.empty.string());
    auto reader = openWhole(source);
    const auto root = reader->list(reader->find("/"));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].path, "MyVol");
    EXPECT_TRUE(root[0].directory);
    EXPECT_EQ(root[0].unsupportedReason, "");
    EXPECT_TRUE(reader->list(root[0]).empty());
    EXPECT_EQ(reader->name(), "APFS");
    EXPECT_EQ(reader->browseNote(),
              "Each top-level folder is one APFS volume of the container; snapshots are not shown.");
    // fsapfsinfo reads the same volume name.
    EXPECT_NE(mustRun({"fsapfsinfo", im.empty.string()}).find("Name\t\t\t\t: MyVol"), std::string::npos);
    // mkapfs allocates block 0 with both checkpoint areas, its object maps and
    // trees at 20000, and its internal pool at 21000.
    const std::vector<BadRegion> want{
        {0, 5969ull * 4096}, {20000ull * 4096, 8 * 4096}, {21000ull * 4096, 22 * 4096}};
    // These are byte ranges, block 20000 starting at 81,920,000. Blocks that follow each other
    // have to come as one range, or the count would differ.
    const auto ranges = reader->allocatedRanges();
    ASSERT_EQ(ranges.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ranges[i].offset, want[i].offset) << i;
        EXPECT_EQ(ranges[i].length, want[i].length) << i;
    }
}

TEST(ApfsReader, BuilderContainersPassApfsck) {
    const auto& im = test::apfsImages();
    for (const auto& image : {im.empty, im.data, im.wide}) {
        const auto r = test::runCommand({"apfsck", image.string()});
        EXPECT_EQ(r.status, 0) << image << ": " << r.out << r.err;
    }
    // The apfsck of Debian 12 reads the big-endian header of a compressed resource
    // fork as little-endian (its be32_to_cpu is a no-op; fixed upstream since), so
    // it refuses every correct fork-compressed file with this one complaint.
    const auto r = test::runCommand({"apfsck", im.packed.string()});
    // Both outcomes are accepted: status 0 from an apfsck that reads the header correctly, or a
    // failure whose output holds this complaint. A failure without that text still fails the test.
    if (r.status != 0) {
        EXPECT_NE((r.out + r.err).find("Resource compressed file: block metadata is too big."),
                  std::string::npos)
            << r.out << r.err;
    }
}

TEST(ApfsReader, ListsEveryVolumeFileAndContent) {
    const auto& im = test::apfsImages();
    std::map<std::string, std::string> found;
    std::map<std::string, ImageFile> entries;
    for (const auto& image : {im.data, im.packed}) {
        FileImageSource source(image.string());
        auto reader = openWhole(source);
        for (const auto& [path, entry] : walkAll(*reader)) {
            entries[path] = entry;
            // Directories and the symbolic link stay in entries but not in found, so the count
            // below covers readable files and the link can still be checked at the end.
            if (entry.directory || !entry.unsupportedReason.empty()) continue;
            const auto layout = reader->layout(entry);
            EXPECT_EQ(layout.state, FileState::intact) << path << " " << layout.detail;
            found[path] = test::apfsContents(source, layout, entry.size);
        }
    }
    // Equal counts, together with the loop that looks up each expected path, rule out files the
    // table does not have.
    EXPECT_EQ(found.size(), im.expected.size());
    for (const auto& [path, bytes] : im.expected) {
        ASSERT_TRUE(found.count(path)) << path;
        EXPECT_EQ(found[path].size(), bytes.size()) << path;
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 2 MiB of bytes.
        EXPECT_TRUE(found[path] == bytes) << path;
        EXPECT_EQ(entries[path].size, bytes.size()) << path;
    }
    // The root keeps slot order; duplicate names carry their slot.
    FileImageSource source(im.data.string());
    auto reader = openWhole(source);
    std::vector<std::string> volumes;
    for (const auto& v : reader->list(reader->find(""))) volumes.push_back(v.path);
    EXPECT_EQ(volumes, (std::vector<std::string>{"Data (volume 0)", "Second", "Data (volume 2)"}));
    EXPECT_EQ(entries["Data (volume 0)/link"].unsupportedReason, "APFS symbolic links are not extracted");
    // A link's size is its target's length, as for links on other filesystems.
    EXPECT_EQ(entries["Data (volume 0)/link"].size, std::string("hello.txt").size());
    EXPECT_EQ(entries["Data (volume 0)/hello.txt"].modifiedUnixSeconds, 1'700'000'000 + 17);
    const auto fields = reader->receiptFields(entries["Data (volume 0)/hello.txt"]);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "modified_unix_seconds");
    EXPECT_EQ(fields[0].value, "1700000017");
}

TEST(ApfsReader, ReadsTreesAndObjectMapsOfSeveralLevels) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.wide.string());
    ImageVolume volume;
    volume.length = source.size();
    apfs::Filesystem container(source, volume);
    const auto tree = container.object(container.volumes().at(0).treeRoot, 2, 0);
    ApfsReader reader(source, volume);
    // The level follows the 32-byte object header and two bytes of flags. Leaves are level 0, so a
    // root at level 2 means three levels; with far fewer files in the image this would fail.
    EXPECT_GE(loadLe16(tree->data() + 34), 2u);  // the file-system root's level
    std::size_t files = 0;
    for (const auto& [path, entry] : walkAll(reader)) {
        if (entry.directory) continue;
        ++files;
        // For Wide/d2/f17 the name is 17 and the folder 2, which gives 2017. Each cut skips the
        // slash and one letter, and the folder is cut to a single digit, so this holds for ten
        // folders at most.
        const std::string name = path.substr(path.rfind('/') + 2);
        const std::string folder = path.substr(path.find("/d") + 2, 1);
        EXPECT_EQ(test::apfsContents(source, reader.layout(entry), entry.size),
                  std::to_string(std::stoi(folder) * 1000 + std::stoi(name)))
            << path;
    }
    // Without this count a walk that found nothing would pass.
    EXPECT_EQ(files, 3000u);
}

TEST(ApfsReader, FindUsesTheListedSpellingAndDepthLimit) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.data.string());
    auto reader = openWhole(source);
    EXPECT_EQ(reader->find("Data (volume 0)/docs/big.bin").size, 300'000u);
    EXPECT_EQ(reader->find("/").id, ~std::uint64_t{0});
    const auto fails = [&](const std::string& path, const std::string& text) {
        try {
            reader->find(path);
            ADD_FAILURE() << path;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), text) << path;
        }
    };
    // The volume is case-insensitive, but lookups compare the listed bytes.
    fails("Data (volume 0)/DOCS",
          "APFS path not found; use the spelling returned by browse: Data (volume 0)/DOCS");
    fails("Data (volume 0)/hello.txt/x", "APFS path is not a directory");
    std::string deep = "Data (volume 0)";
    // This makes 65 path components. No folder d exists, so getting the depth message and not the
    // not-found one shows that the depth is checked before the names are looked up.
    for (int i = 0; i < 64; ++i) deep += "/d";
    fails(deep, "filesystem path is too deep");
}

TEST(ApfsReader, ResourceForkIsTheOneNamedStream) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.data.string());
    auto reader = openWhole(source);
    const auto file = reader->find("Data (volume 0)/attrs.txt");
    // attrs.txt also carries user.small, which is not counted: of its two attributes only the
    // resource fork is offered as a stream.
    EXPECT_EQ(file.namedStreamCount, 1u);
    const auto streams = reader->namedStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].streamName, "com.apple.ResourceFork");
    EXPECT_EQ(streams[0].size, 10'000u);
    EXPECT_TRUE(test::apfsContents(source, reader->layout(streams[0]), 10'000) == test::patterned(10'000, 4));
    // An entry copied and given another stream name acts as a caller asking for something
    // namedStreams() did not offer, which layout() has to refuse.
    auto unknown = file;
    unknown.streamName = "user.small";
    EXPECT_THROW(reader->layout(unknown), ToolError);
    EXPECT_TRUE(reader->namedStreams(reader->find("Data (volume 0)/c3.txt")).empty());
    auto compressedFork = reader->find("Data (volume 0)/c3.txt");
    compressedFork.streamName = "com.apple.ResourceFork";
    try {
        reader->layout(compressedFork);
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "APFS compressed file's resource fork is its compressed payload");
    }
}

TEST(ApfsReader, SparseFileMapsHolesAsZeroExtents) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.data.string());
    auto reader = openWhole(source);
    const auto layout = reader->layout(reader->find("Data (volume 0)/docs/sparse.bin"));
    // The 5,000 bytes of 'a' fill two blocks, 8192 bytes; a hole of 1,040,384 leads to 1 MiB, one
    // block of 'b' follows, and a hole of 1,044,480 ends at 2,097,152, the file's size.
    ASSERT_EQ(layout.extents.size(), 4u);
    const struct {
        std::uint64_t offset, length;
        bool zero;
    } want[] = {{0, 8192, false},
                {8192, (1 << 20) - 8192, true},
                {1 << 20, 4096, false},
                {(1 << 20) + 4096, (1 << 20) - 4096, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(layout.extents[i].fileOffset, want[i].offset) << i;
        EXPECT_EQ(layout.extents[i].length, want[i].length) << i;
        EXPECT_EQ(layout.extents[i].zero, want[i].zero) << i;
    }
    // A hole is known to read as zeros, so it must not be reported as a gap.
    EXPECT_TRUE(layout.gaps.empty());
}

TEST(ApfsReader, ChunkDecoderKeepsTheTwoLatestChunks) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.packed.string());
    auto reader = openWhole(source);
    const auto layout = reader->layout(reader->find("Packed/c4.bin"));
    ASSERT_EQ(layout.extents.size(), 1u);
    // The cast reaches chunksDecoded(), which counts decodes since the start and not chunks held,
    // and so shows which reads were served from memory.
    auto decoder = std::dynamic_pointer_cast<apfs::ZlibChunkDecoder>(layout.extents[0].decoder);
    ASSERT_TRUE(decoder);
    const std::string want = test::patterned(300'000, 2);
    const auto readAt = [&](std::uint64_t offset, std::uint64_t length) {
        const auto b = decoder->read(offset, length);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data()), b.size()) ==
                    want.substr(offset, length));
    };
    readAt(10, 100);
    readAt(1000, 5000);
    EXPECT_EQ(decoder->chunksDecoded(), 1u);
    readAt(70'000, 10);
    readAt(20, 10);
    readAt(70'010, 10);
    // Chunks are 65,536 bytes, so offset 70,000 lies in chunk 1 and offset 20 in chunk 0. Going
    // back and forth between the two decodes nothing new, and the count stays at 2.
    EXPECT_EQ(decoder->chunksDecoded(), 2u);
    readAt(140'000, 10);  // drops chunk 0
    // Chunk 1 was kept when chunk 2 came in, so the count is still 3; reading chunk 0 again below
    // makes it 4.
    readAt(70'000, 10);
    EXPECT_EQ(decoder->chunksDecoded(), 3u);
    readAt(0, 10);
    EXPECT_EQ(decoder->chunksDecoded(), 4u);
    // Takes 6 bytes from the end of chunk 0 and 14 from the start of chunk 1.
    readAt(65'530, 20);  // across a chunk boundary
    // The range ends at 300,001, one byte past the file: it is refused, not cut short.
    EXPECT_THROW(decoder->read(299'990, 11), ToolError);
}

// Paths and sizes as 7-Zip lists them: volumes are "VolumeN", streams "file:name".
std::map<std::string, std::uint64_t> sevenZipListing(const fs::path& image) {
    std::map<std::string, std::uint64_t> out;
    std::istringstream lines(mustRun({"7zz", "l", "-slt", "-sns", image.string()}));
    std::string line, path;
    bool entries = false;  // past the archive's own properties
    while (std::getline(lines, line)) {
        if (line == "----------") entries = true;
        if (!entries) continue;
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        // A Size line with nothing after it is passed over, since stoull throws on an empty
        // string. The path is the last one seen, so this relies on Path coming before Size in an
        // entry.
        if (line.rfind("Size = ", 0) == 0 && line.size() > 7) out[path] = std::stoull(line.substr(7));
    }
    return out;
}

TEST(ApfsReader, AgreesWithSevenZipAndFsapfsinfo) {
    const auto& im = test::apfsImages();
    for (const auto& image : {im.data, im.packed}) {
        FileImageSource source(image.string());
        auto reader = openWhole(source);
        const auto root = reader->list(reader->find(""));
        std::map<std::string, std::uint64_t> ours;
        std::map<std::string, std::string> ourBytes;
        for (const auto& [path, entry] : walkAll(*reader)) {
            if (entry.directory || !entry.unsupportedReason.empty()) continue;
            std::size_t slot = 0;  // files always lie inside a volume folder
            while (root[slot].path != path.substr(0, path.find('/'))) ++slot;
            // 7-Zip names volumes VolumeN, and leaves the name out for a lone volume.
            const std::string inside = path.substr(path.find('/') + 1);
            // Slots count from 0 and 7-Zip from 1: "Data (volume 2)/note" becomes "Volume3/note",
            // while "Packed/plain.txt" becomes "plain.txt".
            const std::string theirs =
                root.size() == 1 ? inside : "Volume" + std::to_string(slot + 1) + "/" + inside;
            ours[theirs] = entry.size;
            ourBytes[theirs] = test::apfsContents(source, reader->layout(entry), entry.size);
            for (const auto& stream : reader->namedStreams(entry)) {
                ours[theirs + ":" + stream.streamName] = stream.size;
                ourBytes[theirs + ":" + stream.streamName] =
                    test::apfsContents(source, reader->layout(stream), stream.size);
            }
        }
        auto listed = sevenZipListing(image);
        // 7-Zip also lists symbolic links and other attributes as streams.
        for (auto it = listed.begin(); it != listed.end();) {
            const bool ourKind = ours.count(it->first) > 0;
            const bool extra = it->first.find(":user.") != std::string::npos || it->first.ends_with("/link");
            // An extra is dropped only when our reader does not have it too. Any other path that
            // 7-Zip alone lists stays in the map and fails the comparison below.
            if (!ourKind && extra)
                it = listed.erase(it);
            else
                ++it;
        }
        EXPECT_EQ(listed, ours) << image;

        const fs::path out = test::processScratch() / ("apfs-7zz-" + image.stem().string());
        fs::remove_all(out);
        mustRun({"7zz", "x", "-y", "-o" + out.string(), image.string()});
        for (const auto& [path, bytes] : ourBytes) {
            // 7-Zip 26 reads block 0 for the hole extents of a sparse file instead of zeros.
            if (path.ends_with("sparse.bin")) continue;
            EXPECT_TRUE(test::readFile(out / path) == bytes) << path;
        }
        fs::remove_all(out);

        // fsapfsinfo lists each volume's hierarchy under its identifier, in slot order.
        std::vector<std::string> uuids;
        std::set<std::string> hierarchy;
        std::istringstream lines(mustRun({"fsapfsinfo", "-H", image.string()}));
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t close = line.find("}/");
            if (line.rfind("/{", 0) != 0 || close == std::string::npos) continue;
            const std::string uuid = line.substr(0, close);
            // Lines of one volume come together, so a new identifier opens the next slot and the
            // last index in uuids is the current volume's. This gives keys that do not depend on
            // the identifiers.
            if (uuids.empty() || uuids.back() != uuid) uuids.push_back(uuid);
            // A line that ends at "}/" is the volume's root folder, which expected leaves out as
            // well. Starting at close + 1 keeps the slash, as in "0/docs/big.bin".
            if (line.size() > close + 2)
                hierarchy.insert(std::to_string(uuids.size() - 1) + line.substr(close + 1));
        }
        std::set<std::string> expected;
        for (const auto& [path, entry] : walkAll(*reader)) {
            if (path.find('/') == std::string::npos) continue;  // the volume folders
            std::size_t slot = 0;
            while (root[slot].path != path.substr(0, path.find('/'))) ++slot;
            expected.insert(std::to_string(slot) + path.substr(path.find('/')));
        }
        EXPECT_EQ(hierarchy, expected) << image;
    }
}

TEST(ApfsReader, AllocatedRangesCoverEveryFileBlock) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.data.string());
    auto reader = openWhole(source);
    const auto ranges = reader->allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0].offset, 0u);
    const auto inside = [&](std::uint64_t offset, std::uint64_t length) {
        // One range has to hold the whole run. A run spread over two ranges counts as outside,
        // which works because neighbouring ranges are expected to be merged, as the last loop
        // checks.
        for (const auto& r : ranges)
            if (offset >= r.offset && offset + length <= r.offset + r.length) return true;
        return false;
    };
    for (const auto& [path, entry] : walkAll(*reader)) {
        if (entry.directory || !entry.unsupportedReason.empty()) continue;
        for (const auto& e : reader->layout(entry).extents) {
            // Holes take no blocks, and the bytes of an extent with a decoder come from the
            // decoder, not from imageOffset.
            if (e.zero || e.decoder) continue;
            // Blocks are allocated whole, so the length is rounded up: 12 bytes count as 4096 and
            // 5,000 as 8192.
            EXPECT_TRUE(inside(e.imageOffset, (e.length + 4095) / 4096 * 4096)) << path;
        }
    }
    // Strictly greater, so ranges must be in order and must not even touch; two that touch should
    // have been one.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_GT(ranges[i].offset, ranges[i - 1].offset + ranges[i - 1].length);
}

TEST(ApfsReader, MultiCheckpointContainerUsesTheNewest) {
    const auto& im = test::apfsImages();
    FileImageSource source(im.data.string());
    ImageVolume volume;
    volume.length = source.size();
    apfs::Filesystem reader(source, volume);
    // The fixture calls addCheckpoint() after write(), and the newest transaction is 2. fellBack()
    // has to be false as well, so the newest checkpoint was taken at once and not after another
    // had been rejected.
    EXPECT_EQ(reader.checkpointTransaction(), 2u);
    EXPECT_FALSE(reader.fellBack());
    EXPECT_EQ(reader.checkpointMaps().size(), 1u);
}

TEST(ApfsReader, OpensInsideAVolumeOffset) {
    // The container inside a larger image: everything is relative to the volume.
    const auto& im = test::apfsImages();
    const auto image = test::processScratch() / "apfs-offset.img";
    // dd with seek=1 keeps the first MiB of a file that is already there. Removing it makes that
    // MiB a hole of zeros, which the probe at offset 0 below depends on.
    fs::remove(image);
    mustRun({"dd", "if=" + im.packed.string(), "of=" + image.string(), "bs=1M", "seek=1", "conv=sparse",
             "status=none"});
    FileImageSource source(image.string());
    ImageVolume volume;
    volume.offset = 1 << 20;
    volume.length = source.size() - volume.offset;
    EXPECT_EQ(apfsDriver().probe(source, volume.offset, volume.length), "APFS");
    // The container starts 1 MiB in, so a probe at the image's start must find nothing and must
    // not search further on.
    EXPECT_EQ(apfsDriver().probe(source, 0, source.size()), "");
    auto reader = apfsDriver().open(source, volume);
    const auto file = reader->find("Packed/plain.txt");
    EXPECT_EQ(test::apfsContents(source, reader->layout(file), file.size), "not compressed\n");
    // Ranges are offsets in the image, not in the container: block 0 of the container is reported
    // at 1,048,576.
    EXPECT_EQ(reader->allocatedRanges()[0].offset, 1u << 20);
    fs::remove(image);
}

}  // namespace
}  // namespace tvn
