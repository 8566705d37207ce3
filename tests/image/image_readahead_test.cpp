// XFS, Btrfs and FAT32 volumes made by their own mkfs tools, archived in small
// frames: a catalogue announces what it will read, so that each frame is
// decoded ahead in image order, and gives exactly the rows read straight from
// the image; damage under a hint behaves as without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/xfs/xfs_fixture.h"
#include "image/archive_image_source.h"
#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "image/without_hints.h"
#include "support/ordered_tree.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

const std::string kReadAheadSha(64, 'a');
constexpr std::uint64_t kReadAheadFrameSpan = 512 * 1024;
const ArchiveImageSourceOptions kReadAheadOptions{.pageBytes = 64 * 1024, .cacheBytes = 32 << 20};

// An archive source that ignores hints (as a source without read-ahead does)
// or follows them, and notes which frames the reads themselves touch.
class WatchedSource : public ArchiveImageSource {
public:
    WatchedSource(const fs::path& archive, bool hints)
        : ArchiveImageSource(archive, kReadAheadOptions), hints_(hints) {}
    void willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen = {}) override {
        hinted_ = true;
        for (const BadRegion& r : ranges) furthestHinted = std::max(furthestHinted, r.offset + r.length);
        if (hints_) ArchiveImageSource::willRead(ranges, seen);
    }
    // Bytes the reads decoded themselves once the first hint was given.
    std::uint64_t decodedByReadsAfterHints = 0;
    std::uint64_t furthestHinted = 0;

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        const std::uint64_t before = bytesDecoded();
        ArchiveImageSource::readBytes(offset, buffer, length);
        if (hinted_) decodedByReadsAfterHints += bytesDecoded() - before;
    }

private:
    bool hints_;
    bool hinted_ = false;
};

constexpr int kFolders = 16;
constexpr int kFilesPerFolder = 18;

std::string fileName(int d, int f) {
    return "folder" + std::to_string(d) + (f % 6 == 0 ? "/inner" : "") + "/file" + std::to_string(f) + ".txt";
}

// 16 folders of 18 files (some in a folder below), its names safe for every
// tool that makes the volumes.
void makeTree(const fs::path& root) {
    for (int d = 0; d < kFolders; ++d) {
        fs::create_directories(root / ("folder" + std::to_string(d)) / "inner");
        for (int f = 0; f < kFilesPerFolder; ++f)
            test::writeFile(root / fileName(d, f),
                            test::makeData(test::DataKind::random, 1000 + 700 * f, 100 * d + f));
    }
}

// The protofile of a tree in reverse name order: inodes are allocated in the
// order it lists them, so a walk in name order goes back through the volume.
void appendReversedProto(std::string& out, const fs::path& dir) {
    std::vector<fs::path> entries{fs::directory_iterator(dir), fs::directory_iterator()};
    std::sort(entries.rbegin(), entries.rend());
    for (const fs::path& e : entries) {
        if (fs::is_directory(e)) {
            out += e.filename().string() + " d--755 0 0\n";
            appendReversedProto(out, e);
            out += "$\n";
        } else {
            out += e.filename().string() + " ---644 0 0 " + e.string() + "\n";
        }
    }
}

void runTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
    const test::CommandResult r = test::runCommand(argv, {}, environment);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

// Each volume is written out of the walk's order, as a volume that was used for
// a while is: a walk that reads on demand goes back and forth through it. The
// tree is made where its inodes are numbered in the order its files are made,
// which mkfs.btrfs keeps.
std::string makeVolume(const std::string& kind, const fs::path& dir) {
    const test::OrderedTree ordered(dir / "tree");
    const fs::path tree = ordered.path();
    makeTree(tree);
    const fs::path image = dir / (kind + ".img");
    if (kind == "ext4") {
        // Folders of many entries among their own files: their blocks lie between
        // theirs, too many runs for the inode, so they hang below extent nodes,
        // the first folder's last blocks before the second folder's node.
        for (const char* many : {"many 1", "many 2"}) {
            fs::create_directories(tree / many);
            for (int f = 0; f < 600; ++f)
                test::writeFile(
                    tree / many / ("an entry with a name long enough to fill blocks " + std::to_string(f)),
                    std::string(1 + f % 3000, 'x'));
        }
        runTool({"truncate", "-s", "32M", image.string()});
        runTool({"mkfs.ext4", "-q", "-F", "-N", "2048", "-d", tree.string(), image.string()});
    } else if (kind == "XFS") {
        std::string proto = "tolvane\n0 0\nd--755 0 0\n";
        appendReversedProto(proto, tree);
        test::writeFile(dir / "proto", proto + "$\n");
        runTool({"truncate", "-s", "64M", image.string()});
        runTool({"mkfs.xfs", "-q", "-f", "-d", "agcount=4", "-p", (dir / "proto").string(), image.string()},
                test::smallMkfsEnvironment());
    } else if (kind == "Btrfs") {
        runTool({"truncate", "-s", "128M", image.string()});
        runTool(test::mkfsBtrfs({"-q", "-f", "-m", "single", "--rootdir", tree.string(), image.string()}));
    } else {
        // The folders' files are copied in rounds, so that each folder's
        // clusters are spread between the others'.
        runTool({"truncate", "-s", "40M", image.string()});
        runTool({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", image.string()});
        const std::vector<std::string> environment{"MTOOLS_SKIP_CHECK=1"};
        std::vector<std::string> folders{"mmd", "-i", image.string()};
        for (int d = 0; d < kFolders; ++d)
            for (const char* below : {"", "/inner"})
                folders.push_back("::/folder" + std::to_string(d) + below);
        runTool(folders, environment);
        for (int round = 0; round < 4; ++round) {
            for (int d = 0; d < kFolders; ++d) {
                std::vector<std::string> copy{"mcopy", "-i", image.string()};
                for (int f = 0; f < kFilesPerFolder; ++f)
                    if ((f % 6 == 0) == (round == 3) && (round == 3 || f % 3 == round))
                        copy.push_back((tree / fileName(d, f)).string());
                copy.push_back("::/folder" + std::to_string(d) + (round == 3 ? "/inner/" : "/"));
                runTool(copy, environment);
            }
        }
    }
    return test::readFile(image);
}

std::string straightCatalogue(const std::string& raw, bool hints) {
    std::vector<std::byte> bytes(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    test::MemoryImageSource source(std::move(bytes));
    if (hints) return serializeImageCatalog(buildImageCatalog(source, 512, kReadAheadSha));
    const VolumeDiscovery discovery = discoverImageVolumes(source, 512);
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, discovery.volumes.at(0));
    test::WithoutHints unhinted(*reader);
    ImageCatalog walked;
    walked.imageSha256 = kReadAheadSha;
    detail::catalogVolume(walked, unhinted, 1);
    return serializeImageCatalog(walked);
}

class VolumeReadAhead : public testing::TestWithParam<std::string> {};

TEST_P(VolumeReadAhead, IsDecodedAheadWithTheRowsOfTheRawImage) {
    test::TempDir dir;
    const std::string raw = makeVolume(GetParam(), dir.path());
    const std::string expected = straightCatalogue(raw, false);
    ASSERT_NE(expected.find("folder15/inner/file12.txt"), std::string::npos) << expected.substr(0, 400);
    ASSERT_NE(expected.find("\ncomplete\t"), std::string::npos);
    ASSERT_EQ(expected.find("metadata-only"), std::string::npos);
    // ext4 in one frame: a hint that decoded it from its start again would show.
    const bool oneFrame = GetParam() == "ext4";
    if (oneFrame) {
        ASSERT_NE(expected.find("many 2/an entry with a name long enough to fill blocks 599"),
                  std::string::npos);
    }
    test::makeImageArchive(dir.path() / "archive", raw,
                           {.chunkRawBytes = oneFrame ? 64ull << 20 : 8ull << 20,
                            .frameSpan = oneFrame ? 0 : kReadAheadFrameSpan});

    WatchedSource hinted(dir.path() / "archive", true);
    EXPECT_EQ(serializeImageCatalog(buildImageCatalog(hinted, 512, kReadAheadSha)), expected);
    EXPECT_LE(hinted.peakMemoryBytes(), hinted.cacheBytes());
    WatchedSource onDemand(dir.path() / "archive", false);
    EXPECT_EQ(serializeImageCatalog(buildImageCatalog(onDemand, 512, kReadAheadSha)), expected);
    // Everything the walk reads was decoded ahead, in frame order.
    EXPECT_EQ(hinted.decodedByReadsAfterHints, 0u);
    EXPECT_GT(onDemand.decodedByReadsAfterHints, 0u);
    EXPECT_LE(hinted.bytesDecoded(), raw.size());
    // The blocks below extent nodes, found on the way to the nodes, spare
    // decoding the frame from its start again for them.
    if (oneFrame) {
        EXPECT_LE(hinted.bytesDecoded(), hinted.furthestHinted + kReadAheadOptions.pageBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, VolumeReadAhead, testing::Values("ext4", "XFS", "Btrfs", "FAT32"));

// The first cluster of a FAT32 directory, as its reader finds it.
std::uint64_t fatDirectoryCluster(const std::string& raw, const std::string& path) {
    std::vector<std::byte> bytes(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    test::MemoryImageSource source(std::move(bytes));
    const VolumeDiscovery discovery = discoverImageVolumes(source, 512);
    return openFilesystem(source, discovery.volumes.at(0))->find(path).id;
}

void overwrite(std::string& raw, std::uint64_t offset, const std::string& bytes) {
    ASSERT_LE(offset + bytes.size(), raw.size());
    raw.replace(offset, bytes.size(), bytes);
}

// Damage the hints meet first: the walk that follows reports it exactly as a
// walk without hints does.
TEST(VolumeReadAheadDamage, BehavesAsWithoutTheHint) {
    const auto be32 = [](const std::string& raw, std::size_t at) { return loadBe32(raw.data() + at); };
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> cases = {
        {"XFS",  // the inode B-tree header of the third allocation group
         [&](std::string& raw) {
             const std::uint64_t agBytes = std::uint64_t{be32(raw, 84)} * be32(raw, 4);
             const std::uint64_t sector = loadBe16(raw.data() + 102);
             overwrite(raw, 2 * agBytes + 2 * sector, std::string(sector, '\0'));
         }},
        {"XFS",  // the inode B-tree root block of the second allocation group
         [&](std::string& raw) {
             const std::uint64_t block = be32(raw, 4);
             const std::uint64_t agStart = std::uint64_t{be32(raw, 84)} * block;
             const std::uint64_t sector = loadBe16(raw.data() + 102);
             const std::uint64_t root = be32(raw, agStart + 2 * sector + 20);
             overwrite(raw, agStart + root * block + 64, std::string(64, '\xff'));
         }},
        {"FAT32",  // a folder's chain: its first cluster marked bad, the next one free
         [&](std::string& raw) {
             const std::uint64_t cluster = fatDirectoryCluster(raw, "folder7/inner");
             const std::uint64_t fat = loadLe16(reinterpret_cast<const std::byte*>(raw.data()) + 14) * 512ull;
             overwrite(raw, fat + 4 * cluster, std::string("\xf7\xff\xff\x0f", 4));
             const std::uint64_t other = fatDirectoryCluster(raw, "folder9");
             overwrite(raw, fat + 4 * other, std::string(4, '\0'));
         }},
        {"Btrfs",  // one leaf of the files' tree (metadata is single: no mirror stands in)
         [&](std::string& raw) {
             constexpr std::uint64_t kNode = 16384;
             const std::string fsid = raw.substr(65536 + 32, 16);
             std::vector<std::uint64_t> leaves;
             for (std::uint64_t at = 0; at + kNode <= raw.size(); at += kNode) {
                 const auto* p = reinterpret_cast<const std::byte*>(raw.data()) + at;
                 if (raw.compare(at + 32, 16, fsid) == 0 && loadLe64(p + 88) == 5 &&
                     static_cast<unsigned>(p[100]) == 0)
                     leaves.push_back(at);
             }
             ASSERT_GE(leaves.size(), 3u);
             overwrite(raw, leaves[leaves.size() / 2] + 2000, std::string(16, '\x5a'));
         }},
    };
    for (const auto& [kind, damage] : cases) {
        SCOPED_TRACE(kind);
        test::TempDir dir;
        std::string raw = makeVolume(kind, dir.path());
        const std::string intact = straightCatalogue(raw, false);
        damage(raw);
        if (HasFatalFailure()) return;
        const std::string expected = straightCatalogue(raw, false);
        ASSERT_NE(expected, intact);
        test::makeImageArchive(dir.path() / "archive", raw,
                               {.chunkRawBytes = 8 << 20, .frameSpan = kReadAheadFrameSpan});
        WatchedSource hinted(dir.path() / "archive", true);
        EXPECT_EQ(serializeImageCatalog(buildImageCatalog(hinted, 512, kReadAheadSha)), expected);
        EXPECT_EQ(straightCatalogue(raw, true), expected);
    }
}

}  // namespace
}  // namespace tvn
