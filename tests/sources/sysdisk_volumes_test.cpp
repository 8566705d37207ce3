/*
 * Checks how mount and swap tables are parsed, and how the volumes of one whole disk are listed.
 * The parser tests feed literal text or a temporary file. The listing tests build a fake machine
 * in a SysfsFixture, change it where the case needs that, and pass a disk number with the
 * fixture's roots to volumesOnWholeDisk. The fixture must stay in scope during that call, because
 * the roots are paths into its folder.
 */
#include <gtest/gtest.h>

#include "sources/sysdisk/mount_table.h"
#include "sources/sysdisk/volumes.h"
#include "support/test_support.h"
#include "sysfs_fixture.h"

namespace tvn {
namespace {

using test::SysfsFixture;
namespace sample = test::sample;

// The result points into the listing's own vector, so the listing must outlive it. Null means no
// volume has that name.
const sysdisk::Volume* findVolume(const sysdisk::VolumeListing& listing, const std::string& name) {
    for (const auto& v : listing.volumes)
        if (v.name == name) return &v;
    return nullptr;
}

// Keeps the order of the listing, so comparing the result with a literal list checks the sorting
// as well as the content.
std::vector<std::string> names(const sysdisk::VolumeListing& listing) {
    std::vector<std::string> out;
    for (const auto& v : listing.volumes) out.push_back(v.name);
    return out;
}

TEST(SysdiskMountTable, ParsesOptionalFieldsAndEscapesAndSkipsBrokenLines) {
    // Two of the five lines survive. The first has two optional fields before the lone hyphen and
    // the second has none, so type and source have to be located from the hyphen, not by a fixed
    // column. \040 and \134 are octal for a blank and a backslash. The dropped lines lack the
    // fields, have a major number that is not numeric, or end at the hyphen.
    const auto entries = sysdisk::parseMountInfo(
        "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
        "37 35 8:17 / /media/My\\040Disk\\134x rw - vfat /dev/sdb1 rw\n"
        "garbage line\n"
        "38 35 x:1 / /bad rw - ext4 /dev/sda1 rw\n"
        "39 35 0:44 / /nosrc rw -\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].minor, 0u);
    EXPECT_EQ(entries[0].mountPoint, "/mnt/parent");
    EXPECT_EQ(entries[0].filesystemType, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");
    EXPECT_EQ(entries[1].mountPoint, "/media/My Disk\\x");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
}

TEST(SysdiskMountTable, SwapTableListsFileNamesAfterTheHeader) {
    EXPECT_EQ(sysdisk::parseSwaps("Filename Type Size Used Priority\n/dev/sda3 partition 100 0 -2\n"
                                  "/swap\\040file file 10 0 -3\n"),
              (std::vector<std::string>{"/dev/sda3", "/swap file"}));
    EXPECT_TRUE(sysdisk::parseSwaps("Filename Type Size Used Priority\n").empty());
}

TEST(SysdiskMountTable, ReadsTablesFarLargerThanAnAttribute) {
    // Hosts with many containers have mount tables of hundreds of KiB; the source
    // disk's own mount may well stand last.
    test::TempDir dir;
    std::string table;
    for (int i = 0; i < 4000; ++i)
        table += std::to_string(100 + i) + " 1 0:" + std::to_string(100 + i) + " / /run/container/" +
                 std::to_string(i) + " rw - overlay overlay rw\n";
    table += "9000 1 8:17 / /media/source rw - ext4 /dev/sdb1 rw\n";
    // Guards the premise of the test: rows take 55 to 60 bytes, so 4000 of them come to about
    // 237,000 bytes, above the 204,800 asked for. A reader that stops early would lose the last
    // row, which is checked below.
    ASSERT_GT(table.size(), 200u * 1024);
    test::writeFile(dir / "mountinfo", table);
    sysdisk::Roots roots;
    roots.mountinfo = dir / "mountinfo";
    const auto entries = sysdisk::readMountTable(roots);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 4001u);
    EXPECT_EQ(entries->back().mountPoint, "/media/source");
}

TEST(SysdiskVolumes, EncryptedLvmDiskListsItsFilesystemsAndSwapButNotTheContainers) {
    if (!test::haveTool("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    SysfsFixture f;
    test::buildSampleMachine(f);
    // The sample machine already put an empty file here. mkfs.vfat -C creates its image file
    // itself and refuses one that exists, so the file has to go first.
    const auto esp = f.roots().dev / "sda1";
    std::filesystem::remove(esp);
    const auto made = test::runCommand({"mkfs.vfat", "-C", "-n", "EFI", esp.string(), "1024"});
    ASSERT_EQ(made.status, 0) << made.err;

    const auto listing = sysdisk::volumesOnWholeDisk(sample::kSata, f.roots());
    EXPECT_TRUE(listing.complete);
    // The text after << is evaluated only when the check fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(listing.errors.empty()) << listing.errors.front();
    // sda2 and dm-0 are absent because something is built on them: sda2 carries dm-0, which
    // carries dm-1 and dm-2.
    EXPECT_EQ(names(listing), (std::vector<std::string>{"dm-1", "dm-2", "sda1"}));

    const auto* efi = findVolume(listing, "sda1");
    ASSERT_NE(efi, nullptr);
    EXPECT_EQ(efi->kind, "vfat");
    EXPECT_EQ(efi->label, "EFI");
    // The image file is only 1 MiB (1024 blocks of 1 KiB), yet 512 MiB is expected: the size comes
    // from the sysfs sector count, not from the probed file.
    EXPECT_EQ(efi->size, 1048576ull * 512);
    EXPECT_EQ(efi->mountPoints, std::vector<std::string>{"/boot/efi"});
    EXPECT_EQ(efi->backingDisks, std::vector<std::int32_t>{sample::kSata});
    EXPECT_FALSE(efi->onSeveralPhysicalDisks);

    const auto* root = findVolume(listing, "dm-1");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->mountPoints, std::vector<std::string>{"/"});
    EXPECT_EQ(root->backingDisks,
              (std::vector<std::int32_t>{sample::kSata, sample::kCrypt, sample::kRootLv}));
    // Three whole disks back this volume, but dm-0 and dm-1 are themselves built on sda, so only
    // one physical disk counts.
    EXPECT_FALSE(root->onSeveralPhysicalDisks);

    const auto* swap = findVolume(listing, "dm-2");
    ASSERT_NE(swap, nullptr);
    EXPECT_TRUE(swap->isActiveSwap);
    EXPECT_TRUE(swap->mountPoints.empty());
}

TEST(SysdiskVolumes, RaidMemberDiskListsTheArrayOnBothPhysicalDisksAndItsOtherPartition) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto listing = sysdisk::volumesOnWholeDisk(sample::kNvme, f.roots());
    EXPECT_TRUE(listing.complete);
    // nvme0n1p1 is replaced by the array built on it, while nvme0n1p2 has no holder and stands for
    // itself.
    EXPECT_EQ(names(listing), (std::vector<std::string>{"md0", "nvme0n1p2"}));
    const auto* raid = findVolume(listing, "md0");
    ASSERT_NE(raid, nullptr);
    EXPECT_EQ(raid->mountPoints, std::vector<std::string>{"/srv/raid"});
    EXPECT_EQ(raid->backingDisks, (std::vector<std::int32_t>{sample::kNvme, sample::kSas, sample::kRaid}));
    EXPECT_TRUE(raid->onSeveralPhysicalDisks);
    EXPECT_EQ(findVolume(listing, "nvme0n1p2")->backingDisks, std::vector<std::int32_t>{sample::kNvme});
}

TEST(SysdiskVolumes, BtrfsMountedTwiceKeepsBothMountPointsInTableOrder) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto listing = sysdisk::volumesOnWholeDisk(sample::kUsbUas, f.roots());
    ASSERT_EQ(listing.volumes.size(), 1u);
    // Both rows carry device number 0:45, which is not the 8:17 of sdb1, so only the source column
    // ties them to the partition.
    EXPECT_EQ(listing.volumes[0].mountPoints, (std::vector<std::string>{"/media/my disk", "/srv/bound"}));
}

TEST(SysdiskVolumes, DiskWithoutPartitionsIsItsOwnVolume) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto listing = sysdisk::volumesOnWholeDisk(sample::kVirtio, f.roots());
    EXPECT_TRUE(listing.complete);
    ASSERT_EQ(listing.volumes.size(), 1u);
    EXPECT_EQ(listing.volumes[0].name, "vda");
    EXPECT_EQ(listing.volumes[0].backingDisks, std::vector<std::int32_t>{sample::kVirtio});
}

TEST(SysdiskVolumes, NamesSortByteWise) {
    SysfsFixture f;
    const auto disk = f.disk("virtual/block", {"loop4", 7, 4, 30, 65536, 512, false, 0, {}});
    SysfsFixture::attr(disk / "loop", "backing_file", "/x.img\n");
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "loop4p" + std::to_string(i);
        f.partition(disk, name, 259, static_cast<unsigned>(i), 2048);
        f.devNode(name);
    }
    const auto listing = sysdisk::volumesOnWholeDisk(30, f.roots());
    const auto listed = names(listing);
    // Ten entries, not eleven: a disk with partitions is not listed beside them.
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[0], "loop4p1");
    // Bytes are compared, not numbers: at the seventh character '1' sorts before '2', so p10 comes
    // before p2.
    EXPECT_EQ(listed[1], "loop4p10");
    EXPECT_EQ(listed[2], "loop4p2");
}

TEST(SysdiskVolumes, BadNumbersGiveOneErrorAndAnIncompleteListing) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const struct {
        std::int32_t number;
        std::string error;
    } cases[] = {{-1, "disk number must be non-negative"}, {999, "disk 999 is not a whole disk in sysfs"}};
    for (const auto& c : cases) {
        const auto listing = sysdisk::volumesOnWholeDisk(c.number, f.roots());
        EXPECT_FALSE(listing.complete);
        EXPECT_TRUE(listing.volumes.empty());
        EXPECT_EQ(listing.errors, std::vector<std::string>{c.error});
    }
}

TEST(SysdiskVolumes, UnresolvableHolderMakesTheListingIncomplete) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // dm-9 is never created, so the link dangles and the walk up from nvme0n1p2 cannot finish.
    SysfsFixture::link(
        f.sys() / "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p2/holders/dm-9",
        f.sys() / "devices/virtual/block/dm-9");
    const auto listing = sysdisk::volumesOnWholeDisk(sample::kNvme, f.roots());
    EXPECT_FALSE(listing.complete);
    ASSERT_FALSE(listing.errors.empty());
    EXPECT_EQ(listing.errors[0], "the sysfs tree of nvme0n1 could not be walked completely");
}

TEST(SysdiskVolumes, UnopenableVolumesAreReportedOnceAndKeepTheListingComplete) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    std::filesystem::remove(f.roots().dev / "sdb1");
    // vda belongs to another disk than the one queried, so its missing node must not add to the
    // errors.
    std::filesystem::remove(f.roots().dev / "vda");
    const auto listing = sysdisk::volumesOnWholeDisk(sample::kUsbUas, f.roots());
    EXPECT_TRUE(listing.complete);
    ASSERT_EQ(listing.errors.size(), 1u);
    EXPECT_EQ(listing.errors[0],
              "volumes could not be opened for probing (errno 2: No such file or directory); filesystem "
              "kinds unknown");
    ASSERT_EQ(listing.volumes.size(), 1u) << "a mounted volume stays listed without its kind";
    // The mount table does say btrfs for sdb1. The kind still stays empty, because it is what
    // probing the device found.
    EXPECT_TRUE(listing.volumes[0].kind.empty());
}

}  // namespace
}  // namespace tvn
