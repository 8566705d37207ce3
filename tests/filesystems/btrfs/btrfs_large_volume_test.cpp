#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "filesystems/btrfs/btrfs_fixture.h"
#include "filesystems/btrfs/btrfs_internal.h"
#include "support/ordered_tree.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// More entries than one operation may hand out ids for: the whole volume still
// lists to the end, and a file found again keeps its id.
TEST(BtrfsReader, AVolumeOfTwoHundredAndFiveThousandFilesListsToTheEnd) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    for (int d = 0; d < 205; ++d) {
        const fs::path sub = src / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    const fs::path img = dir / "many.img";
    test::mustRun({"truncate", "-s", "1G", img.string()});
    test::mustRun(test::mkfsBtrfs({"-q", "-f", "-m", "single", "--rootdir", src.string(), img.string()}));
    fs::remove_all(src);
    test::FileImageSource source(img.string());
    BtrfsReader reader(source, test::wholeImage(img));
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all);
    std::size_t files = 0;
    for (const auto& [path, f] : all) {
        EXPECT_TRUE(f.unsupportedReason.empty()) << path << ": " << f.unsupportedReason;
        files += f.directory ? 0 : 1;
    }
    EXPECT_EQ(files, 205'000u);
    EXPECT_EQ(reader.find("d204/999").id, all.at("d204/999").id);
    EXPECT_EQ(reader.find("d0/0").id, all.at("d0/0").id);
}

// What a catalogue keeps of an entry, ids aside (they follow the order of reads).
struct CatalogRow {
    std::uint64_t size = 0;
    bool directory = false;
    std::string reason;
    FileState state = FileState::intact;
    std::size_t resident = 0;
    std::size_t extents = 0;
    bool operator==(const CatalogRow&) const = default;
};

// Lists the whole volume and lays out every file, as a catalogue does.
void walkCatalogRows(btrfs::Filesystem& reader, const ImageFile& directory,
                     std::map<std::string, CatalogRow>& rows) {
    for (const ImageFile& child : reader.list(directory)) {
        CatalogRow row{child.size, child.directory, child.unsupportedReason};
        if (!child.directory && child.unsupportedReason.empty()) {
            const FileLayout layout = reader.layout(child);
            row.state = layout.state;
            row.resident = layout.residentData.size();
            row.extents = layout.extents.size();
        }
        rows[child.path] = row;
        if (child.directory && child.unsupportedReason.empty()) walkCatalogRows(reader, child, rows);
    }
}

// The blocks of a tree, by a walk over all its keys.
std::size_t countTreeBlocks(btrfs::Filesystem& reader, std::uint64_t tree) {
    std::vector<std::uint64_t> blocks;
    btrfs::Filesystem::Walk state;
    state.recorder = &blocks;
    const auto root = reader.tree(tree);
    reader.walk(root.block, root.level, {0, 0, 0}, {~0ull, 255, ~0ull}, state,
                [](const btrfs::Filesystem::Key&, const std::byte*, std::uint32_t) { return true; });
    return blocks.size();
}

// Each folder's files made in shuffled order, where their inode numbers (which
// mkfs --rootdir keeps) follow the order they are made in and so do not follow
// their names, with small bodies stored inline
// in the tree; 4 KiB nodes, so that a few thousand files make hundreds of
// leaves; a reader whose cache holds a tenth of them. A walk of the whole
// volume must read each block a bounded number of times, not one leaf or more
// per file looked up.
TEST(BtrfsWalkCost, AWholeVolumeWalkReadsEachTreeBlockABoundedNumberOfTimes) {
    test::TempDir dir;
    const test::OrderedTree tree(dir / "src");
    const fs::path src = tree.path();
    constexpr int kFolders = 4;
    constexpr int kFilesPerFolder = 700;
    std::mt19937 random(57);
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = src / ("folder" + std::to_string(d));
        fs::create_directories(folder);
        std::vector<int> order(kFilesPerFolder);
        for (int i = 0; i < kFilesPerFolder; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (const int i : order) {
            const fs::path path = folder / ("file" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string body(static_cast<std::size_t>(i % 5) * 300, static_cast<char>('a' + i % 26));
            ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
            ::close(fd);
        }
    }
    {  // two files with extents of their own, so that the extent tree is consulted
        std::ofstream(src / "large-a.bin") << std::string(300'000, 'x');
        std::ofstream(src / "large-b.bin") << std::string(70'000, 'y');
    }
    const fs::path img = dir / "shuffled.img";
    test::mustRun({"truncate", "-s", "256M", img.string()});
    test::mustRun(
        test::mkfsBtrfs({"-q", "-f", "-n", "4096", "-m", "single", "--rootdir", src.string(), img.string()}));
    test::FileImageSource source(img.string());

    btrfs::Filesystem plain(source, test::wholeImage(img));
    std::map<std::string, CatalogRow> expected;
    walkCatalogRows(plain, plain.root(), expected);
    ASSERT_EQ(expected.size(), kFolders * (kFilesPerFolder + 1) + 2u);
    EXPECT_EQ(expected.at("large-a.bin").extents, 1u);

    const std::size_t blocks = countTreeBlocks(plain, 5) + countTreeBlocks(plain, btrfs::kExtentTreeId);
    ASSERT_GE(blocks, 300u) << "the tree must outgrow the small cache many times";
    btrfs::Filesystem small(source, test::wholeImage(img), 32 * 4096);
    small.announceTrees();
    std::map<std::string, CatalogRow> rows;
    walkCatalogRows(small, small.root(), rows);
    EXPECT_EQ(rows, expected);
    // Looked up one by one in name order, the files' leaves would be read about
    // once per file: 2,800 reads and more besides the tree's own. The layout
    // follows the source files' inode numbers: where they are not numbered in
    // the order they are made, files made by other processes at the same time
    // spread them out between the folders, and the walk read its tree about
    // 1.1 times over alone, and 2.1 times beside a busy test run.
    EXPECT_LE(small.blocksRead(), 3 * blocks) << blocks << " tree blocks";

    // Inodes looked up in random order: windows fetch the leaves a few times
    // over at most, then each lookup reads its own leaf.
    std::vector<std::uint64_t> inodes;
    btrfs::Filesystem::Walk all;
    const auto fsRoot = plain.tree(5);
    plain.walk(fsRoot.block, fsRoot.level, {256, 1, 0}, {~0ull, 255, ~0ull}, all,
               [&](const btrfs::Filesystem::Key& key, const std::byte*, std::uint32_t) {
                   if (key.type == 1) inodes.push_back(key.objectid);
                   return true;
               });
    ASSERT_GE(inodes.size(), kFolders * kFilesPerFolder + 0u);
    std::shuffle(inodes.begin(), inodes.end(), random);
    btrfs::Filesystem jumping(source, test::wholeImage(img), 32 * 4096);
    jumping.announceTrees();
    const std::uint64_t before = jumping.blocksRead();
    for (const std::uint64_t inode : inodes) jumping.inode(5, inode);
    EXPECT_LE(jumping.blocksRead() - before, 4 * blocks + 4 * inodes.size())
        << inodes.size() << " lookups, " << blocks << " tree blocks";
}

}  // namespace
}  // namespace tvn
