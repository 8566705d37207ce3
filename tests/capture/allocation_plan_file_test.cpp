// allocation-order.txt: written once, read back by every later run of the same
// capture, and refused when damaged or of another capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "capture/allocation_disk_fixture.h"
#include "capture/allocation_plan.h"
#include "capture/allocation_plan_file.h"
#include "filesystems/reader.h"
#include "sources/fake_block_source.h"
#include "sources/file_block_source.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
const std::string kId = "0f8e2c1a-5b7d-4e6f-9a0b-1c2d3e4f5a6b";
// The numbers are the source size and the sector size. They must equal those of the
// FakeBlockSource in load, 1 << 20 and 512, or the file is refused as belonging to another
// capture.
const std::string kHeader = "tolvane-allocation-v1 " + kId + " 1048576 512\n";

// Loads a saved plan; the worker path is empty, so a missing file cannot be computed.
AllocationPlan load(const fs::path& dir, const std::string& text) {
    test::writeFile(dir / "allocation-order.txt", text);
    test::FakeBlockSource source(1 << 20, 512);
    return loadOrCreateAllocationPlan(source, {}, dir, kId);
}

TEST(AllocationPlanFile, ReadsBackWhatItWrites) {
    test::TempDir dir;
    AllocationPlan plan;
    // A gap separates the ranges, so they must come back as two; totalBytes is their sum, 1024 +
    // 512. The empty note checks that a note without text is not dropped.
    plan.ranges = {{0, 1024}, {4096, 512}};
    plan.notes = {"Volume 2 (NTFS): something", ""};
    plan.totalBytes = 1536;
    const AllocationPlan back = load(dir.path(), renderAllocationPlanFile(plan, kId, 1 << 20, 512));
    EXPECT_EQ(back.ranges, plan.ranges);
    EXPECT_EQ(back.notes, plan.notes);
    EXPECT_EQ(back.totalBytes, plan.totalBytes);

    // Ranges that touch are joined on reading, so 0 to 512 and 512 to 1024 become one. The last
    // record may lack its newline.
    const AllocationPlan joined = load(dir.path(), kHeader + "A 0 512\nA 512 512\nN \nD 1024");
    EXPECT_EQ(joined.ranges, (std::vector<BadRegion>{{0, 1024}}));
    EXPECT_EQ(joined.notes, (std::vector<std::string>{""}));
    EXPECT_EQ(load(dir.path(), renderAllocationPlanFile(AllocationPlan{}, kId, 1 << 20, 512)).totalBytes, 0u);
}

TEST(AllocationPlanFile, RefusesDamagedOrForeignFiles) {
    std::string notes;
    for (int i = 0; i < 257; ++i) notes += "N x\n";
    // Each row breaks one rule. The foreign headers differ in sector size or in the first digit of
    // the id. Ranges must be non-empty, start on a sector and end inside the source: 1048064 +
    // 1024 is 512 bytes past the end. They must also be in ascending order. The D record closes
    // the file and must equal the sum of the ranges, so "D 7" without a range fails and a file
    // without D is incomplete.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "saved allocation plan does not match capture"},
        {"tolvane-allocation-v1 " + kId + " 1048576 4096\nD 0\n",
         "saved allocation plan does not match capture"},
        {"tolvane-allocation-v1 1f8e2c1a-5b7d-4e6f-9a0b-1c2d3e4f5a6b 1048576 512\nD 0\n",
         "saved allocation plan does not match capture"},
        {kHeader + "D 0\n\n", "invalid saved allocation plan record"},
        {kHeader + "N " + std::string(511, 'x') + "\nD 0\n", "invalid saved allocation plan record"},
        {kHeader + "A x 512\nD 512\n", "invalid allocation worker number"},
        {kHeader + "A 0 0\nD 0\n", "saved allocation range outside source"},
        {kHeader + "A 100 512\nD 512\n", "saved allocation range outside source"},
        {kHeader + "A 1048064 1024\nD 1024\n", "saved allocation range outside source"},
        {kHeader + "A 1024 512\nA 0 512\nD 1024\n", "overlapping allocation ranges"},
        {kHeader + "D 7\n", "invalid saved allocation record"},
        {kHeader + "N\nD 0\n", "invalid saved allocation record"},
        {kHeader + notes + "D 0\n", "invalid saved allocation record"},
        {kHeader + "A 0 512\n", "incomplete saved allocation plan"},
        {kHeader, "incomplete saved allocation plan"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // The text is cut in the failure output because the row with 257 notes is long.
        EXPECT_EQ(test::errorOf([&] { load(dir.path(), c.text); }), c.message) << c.text.substr(0, 120);
    }
    test::TempDir dir;
    test::writeFile(dir / "elsewhere.txt", kHeader + "D 0\n");
    // The linked file has a matching header and a correct total, so the link itself is what gets
    // refused.
    fs::create_symlink(dir / "elsewhere.txt", dir / "allocation-order.txt");
    test::FakeBlockSource source(1 << 20, 512);
    EXPECT_EQ(test::errorOf([&] { loadOrCreateAllocationPlan(source, {}, dir.path(), kId); }),
              "invalid saved allocation plan");
}

TEST(AllocationPlanFile, SizeLimitIsSixteenMebibytes) {
    test::TempDir dir;
    // A source of 1 TiB keeps the roughly one million ranges built below inside its bounds.
    const std::uint64_t sourceSize = 1ull << 40;
    const std::size_t limit = 16u << 20;
    const std::string header = "tolvane-allocation-v1 " + kId + " " + std::to_string(sourceSize) + " 512\n";
    // Touching ranges, one line each, join into one range; a note pads to the byte.
    std::string text = header;
    std::uint64_t offset = 0;
    // Stopping up to 400 bytes short leaves room for the closing record and one padding note,
    // while keeping that note shorter than the 511-character one refused above.
    while (text.size() < limit - 400) {
        text += "A " + std::to_string(offset) + " 512\n";
        offset += 512;
    }
    // The ranges run from zero without gaps, so the next offset is also their total.
    const std::string end = "D " + std::to_string(offset) + "\n";
    // The 3 stands for "N ", and the newline, which surround the padding.
    text += "N " + std::string(limit - text.size() - end.size() - 3, 'p') + "\n" + end;
    ASSERT_EQ(text.size(), limit);
    test::writeFile(dir / "allocation-order.txt", text);
    test::FakeBlockSource source(sourceSize, 512);
    const AllocationPlan plan = loadOrCreateAllocationPlan(source, {}, dir.path(), kId);
    EXPECT_EQ(plan.ranges, (std::vector<BadRegion>{{0, offset}}));
    // One byte over the limit. The message is the one for the file as a whole, not the one for a
    // bad record, which a stray "x" line might otherwise bring.
    test::writeFile(dir / "allocation-order.txt", text + "x");
    EXPECT_EQ(test::errorOf([&] { loadOrCreateAllocationPlan(source, {}, dir.path(), kId); }),
              "invalid saved allocation plan");
}

// An in-memory image for planning in this process.
class BytesImage final : public ImageSource {
public:
    // The size is read before the move because the base class is initialised ahead of the member.
    explicit BytesImage(std::string bytes) : ImageSource(bytes.size(), {}), bytes_(std::move(bytes)) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        // There is no bounds check here, so the requested range must lie within the string.
        std::memcpy(buffer, bytes_.data() + offset, length);
    }

private:
    std::string bytes_;
};

// The plan of the ext4 and FAT disk: inside the used blocks dumpe2fs and
// fsck.fat report, and covering all of them.
TEST(AllocationPlan, CoversExactlyTheUsedBlocksOfExtAndFat) {
    const test::AllocationDisk& disk = test::allocationDisk();
    BytesImage image(test::readFile(disk.disk()));
    const AllocationPlan plan = readAllocationPlan(image, 512);
    EXPECT_TRUE(plan.notes.empty());
    std::uint64_t total = 0;
    // Ranges must be whole sectors, and their lengths must add up to the total that the plan
    // reports.
    for (const BadRegion& r : plan.ranges) {
        EXPECT_EQ(r.offset % 512, 0u);
        EXPECT_EQ(r.length % 512, 0u);
        total += r.length;
    }
    EXPECT_EQ(total, plan.totalBytes);

    std::uint64_t blockSize = 0, freeBlocks = 0, blockCount = 0;
    std::vector<BadRegion> free = test::extFreeRanges(disk.ext(), blockSize, freeBlocks, blockCount);
    // dumpe2fs saw the volume alone, so its offsets are moved by 1 MiB to become disk offsets.
    for (BadRegion& r : free) r.offset += test::AllocationDisk::kExtOffset;
    EXPECT_EQ(
        test::coveredBytes(plan.ranges, test::AllocationDisk::kExtOffset, test::AllocationDisk::kExtSize),
        (blockCount - freeBlocks) * blockSize);
    // The equality above compares amounts only. With no free block covered either, the plan must
    // hold exactly the used blocks.
    for (const BadRegion& r : free)
        EXPECT_EQ(test::coveredBytes(plan.ranges, r.offset, r.length), 0u) << r.offset;

    // fsck.fat -v: "N files, used/total clusters" and the data area's first sector.
    const auto fsck = test::runCommand({"fsck.fat", "-n", "-v", disk.fat().string()});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck.out, m, std::regex("([0-9]+)/([0-9]+) clusters"))) << fsck.out;
    const std::uint64_t usedClusters = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(fsck.out, m, std::regex("([0-9]+) bytes per cluster"))) << fsck.out;
    const std::uint64_t clusterBytes = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(fsck.out, m, std::regex("Data area starts at byte ([0-9]+)"))) << fsck.out;
    const std::uint64_t dataStart = std::stoull(m[1]);
    // Everything ahead of the data area counts as used: the reserved sectors, the FATs and the
    // FAT16 root directory. The clusters in use are added to it.
    EXPECT_EQ(
        test::coveredBytes(plan.ranges, test::AllocationDisk::kFatOffset, test::AllocationDisk::kFatSize),
        dataStart + usedClusters * clusterBytes);

    // Every file's bytes, found by fls and icat, lie inside the plan.
    const std::string fat = test::readFile(disk.fat());
    const std::string diskBytes = test::readFile(disk.disk());
    for (int i = 0; i < 6; ++i) {
        // The odd-numbered files are in docs, as the fixture laid them out.
        const std::string name = std::string(i % 2 ? "docs/" : "") + "file" + std::to_string(i) + ".bin";
        const std::string content = test::readFile(disk.folder / "files" / name);
        for (const std::uint64_t base :
             {test::AllocationDisk::kExtOffset, test::AllocationDisk::kFatOffset}) {
            // The search uses a file's first 4096 bytes. Starting at 1 MiB it meets the ext4 copy
            // first; starting at 25 MiB it can only find the FAT copy.
            const std::size_t at = diskBytes.find(content.substr(0, 4096), base);
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_EQ(test::coveredBytes(plan.ranges, at, 4096), 4096u) << name << " at " << at;
        }
    }
    (void)fat;
}

TEST(AllocationPlan, RefusesSectorsItCannotUseAndNotesWhatItCannotRead) {
    BytesImage small(std::string(1000, '\0'));
    for (const std::uint32_t sector : {0u, 3u, 131072u})
        EXPECT_EQ(test::errorOf([&] { readAllocationPlan(small, sector); }),
                  "allocation priority requires whole supported sectors");
    // 512 is a supported sector size, but 1000 bytes are not a whole number of such sectors.
    EXPECT_EQ(test::errorOf([&] { readAllocationPlan(small, 512); }),
              "allocation priority requires whole supported sectors");

    const test::AllocationDisk& disk = test::allocationDisk();
    BytesImage image(test::readFile(disk.disk()));
    // The disk is a whole number of 1024-byte sectors, so the call is not refused. The partition
    // map was written for 512-byte sectors, and the trouble with it comes back as a note instead
    // of an exception.
    const AllocationPlan odd = readAllocationPlan(image, 1024);
    EXPECT_TRUE(odd.ranges.empty());
    ASSERT_EQ(odd.notes.size(), 1u);
    EXPECT_EQ(odd.notes[0].rfind("Partition map: ", 0), 0u) << odd.notes[0];

    // Zeroed volumes: one note per partition, no ranges.
    std::string blank = test::readFile(disk.disk());
    // Filling starts at 1 MiB, which leaves the partition table in place. Both partitions are
    // therefore still found, and each one gets its own note.
    std::fill(blank.begin() + test::AllocationDisk::kExtOffset, blank.end(), '\0');
    BytesImage empty(blank);
    const AllocationPlan none = readAllocationPlan(empty, 512);
    EXPECT_TRUE(none.ranges.empty());
    ASSERT_EQ(none.notes.size(), 2u);
    EXPECT_EQ(none.notes[0].rfind("Volume 1 (unsupported filesystem): ", 0), 0u) << none.notes[0];
    EXPECT_EQ(none.notes[1].rfind("Volume 2 (unsupported filesystem): ", 0), 0u) << none.notes[1];
}

TEST(AllocationPlan, NotesAreOneLineOfAtMost400Bytes) {
    // Each line-break character becomes one space, so "\r\n" leaves two.
    EXPECT_EQ(cleanAllocationNote("a\r\nb\nc"), "a  b c");
    EXPECT_EQ(cleanAllocationNote(std::string(1000, 'x')).size(), 400u);
}

}  // namespace
}  // namespace tvn
