/*
 * Checks how whole disks are found and described from sysfs, how names, paths and devices are
 * traced to disk numbers, and how the disks under the root filesystem are determined. Most tests
 * build a SysfsFixture, often filled with the sample machine, and pass its roots to the function
 * under test. The expected numbers are the diskseq values the fixture writes, and the lists of
 * them are in ascending order. Incomplete answers are checked together with the error or note that
 * explains them, since an empty list alone does not tell "none" from "unknown".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sources/sysdisk/sysfs.h"
#include "sources/sysdisk/whole_disk.h"
#include "sysfs_fixture.h"
#include "util/errors.h"

namespace tvn {
namespace {

using sysdisk::WholeDisk;
using test::SysfsFixture;
namespace sample = test::sample;

// A repeated number would overwrite the earlier record here, so the count of records has to be
// checked on the vector, not on this map.
std::map<int, WholeDisk> byNumber(const std::vector<WholeDisk>& disks) {
    std::map<int, WholeDisk> out;
    for (const auto& d : disks) out[d.number] = d;
    return out;
}

TEST(SysdiskTrim, DropsTrailingBlanksAndNulsAndLeadingBlanksOnly) {
    // The explicit length of 10 keeps the NULs inside the string; built from the bare literal it
    // would end at the first one. Blanks and NULs are mixed at the end, so both must be stripped
    // in one pass.
    EXPECT_EQ(sysdisk::trimSpaces(std::string("  ABC 1\0 \0", 10)), "ABC 1");
    // A NUL at the front stays: only blanks are removed there.
    EXPECT_EQ(sysdisk::trimSpaces(std::string("\0ABC", 4)), std::string("\0ABC", 4));
    EXPECT_EQ(sysdisk::trimSpaces("   "), "");
}

TEST(SysdiskWholeDisks, SampleMachineGivesOneRecordPerDiskWithIdentityBusAndMedium) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto disks = sysdisk::enumerateWholeDisks(f.roots());
    ASSERT_TRUE(std::is_sorted(disks.begin(), disks.end(),
                               [](const WholeDisk& a, const WholeDisk& b) { return a.number < b.number; }));
    // The lookup by number lets the table below stand in any order; the sorting has been checked
    // above.
    const auto all = byNumber(disks);

    const struct {
        int number;
        const char* name;
        const char* bus;
        const char* vendor;
        const char* product;
        const char* serial;
        // Empty where the medium is not claimed. The USB disks and vda have it empty although the
        // fixture writes rotational as 1 for them, so that flag alone does not decide.
        const char* medium;
        // Bytes, while sysfs counts 512-byte sectors whatever the logical block size: 1953525168
        // sectors give 1,000,204,886,016 bytes. The optical drive has no medium and so size 0, but
        // still a block size of 2048.
        std::uint64_t size;
        std::uint32_t blockSize;
        bool removable;
        bool optical;
        bool synthesized;
        // Physical disks only, for disks built on others: dm-1 sits on dm-0, yet its entry is sda,
        // not dm-0. The array names both of its members' disks.
        std::vector<std::int32_t> stores;
    } expected[] = {
        {sample::kSata,
         "sda",
         "SATA",
         "",
         "WDC WD10EZEX-08W",
         "WD-WCC6Y1234567",
         "Rotational",
         1953525168ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kNvme,
         "nvme0n1",
         "NVMe",
         "",
         "Samsung SSD 980 PRO 1TB",
         "S5GXNF0R123456",
         "Solid State",
         1953525168ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kUsbUas,
         "sdb",
         "USB",
         "JMicron",
         "Generic",
         "0000000000000000",
         "",
         976773168ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kUsbBot,
         "sdc",
         "USB",
         "SanDisk",
         "Cruzer Blade",
         "4C530001230101117404",
         "",
         31266816ull * 512,
         512,
         true,
         false,
         false,
         {}},
        {sample::kSd,
         "mmcblk0",
         "SD",
         "",
         "SC32G",
         "0x1234abcd",
         "Solid State",
         62333952ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kVirtio,
         "vda",
         "Virtual",
         "",
         "",
         "vol-0042",
         "",
         41943040ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kLoop, "loop0", "Disk Image", "", "", "", "", 16384ull * 512, 512, false, false, false, {}},
        {sample::kOptical,
         "sr0",
         "ATAPI",
         "HL-DT-ST",
         "DVDRAM GH24NSD1",
         "",
         "",
         0,
         2048,
         true,
         true,
         false,
         {}},
        {sample::kCrypt,
         "dm-0",
         "Virtual",
         "",
         "",
         "",
         "",
         1952441344ull * 512,
         512,
         false,
         false,
         true,
         {sample::kSata}},
        {sample::kRootLv,
         "dm-1",
         "Virtual",
         "",
         "",
         "",
         "",
         1935664128ull * 512,
         512,
         false,
         false,
         true,
         {sample::kSata}},
        {sample::kSwapLv,
         "dm-2",
         "Virtual",
         "",
         "",
         "",
         "",
         16777216ull * 512,
         512,
         false,
         false,
         true,
         {sample::kSata}},
        {sample::kSas,
         "sdd",
         "SAS",
         "SEAGATE",
         "ST4000NM0023",
         "Z1Z0ABCD",
         "Rotational",
         7814037168ull * 512,
         512,
         false,
         false,
         false,
         {}},
        {sample::kRaid,
         "md0",
         "Virtual",
         "",
         "",
         "",
         "",
         976760832ull * 512,
         512,
         false,
         false,
         true,
         {sample::kNvme, sample::kSas}},
    };
    // The fixture makes fifteen disks. loop1 and ram0 have numbers too (18 and 25) but must not
    // show up, which leaves thirteen.
    EXPECT_EQ(disks.size(), std::size(expected)) << "the detached loop device and the RAM disk are left out";
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        // Must come before at(), which would throw for a missing number and hide which disk is
        // absent.
        ASSERT_EQ(all.count(e.number), 1u);
        const WholeDisk& d = all.at(e.number);
        EXPECT_EQ(d.name, e.name);
        EXPECT_EQ(d.devicePath, f.roots().dev / e.name);
        EXPECT_EQ(d.bus, e.bus);
        EXPECT_EQ(d.vendor, e.vendor);
        EXPECT_EQ(d.product, e.product);
        EXPECT_EQ(d.serial, e.serial);
        EXPECT_EQ(d.mediumType, e.medium);
        EXPECT_EQ(d.size, e.size);
        EXPECT_EQ(d.preferredBlockSize, e.blockSize);
        EXPECT_EQ(d.removable, e.removable);
        EXPECT_EQ(d.optical, e.optical);
        EXPECT_EQ(d.synthesized, e.synthesized);
        EXPECT_EQ(d.physicalStores, e.stores);
        EXPECT_TRUE(d.providerChainKnown);
        EXPECT_TRUE(d.notes.empty()) << d.notes.front();
    }
}

TEST(SysdiskWholeDisks, MissingAttributesBecomeNotesAndDisksWithoutDiskseqAreLeftOut) {
    SysfsFixture f;
    const auto a = f.disk("virtual/block", {"nbd0", 43, 0, 5, 2048, 512, false, 0, {}});
    std::filesystem::remove(a / "size");
    // The file exists but holds 2 MiB, and the note below still calls the value missing: a block
    // size that large is not accepted and ends up as 0.
    SysfsFixture::attr(a / "queue", "logical_block_size", "2097152\n");
    // With -1 the fixture writes no diskseq file, so this disk has no number to be listed under.
    f.disk("virtual/block", {"nbd1", 43, 1, -1, 2048, 512, false, 0, {}});
    const auto disks = sysdisk::enumerateWholeDisks(f.roots());
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].size, 0u);
    EXPECT_EQ(disks[0].preferredBlockSize, 0u);
    EXPECT_EQ(disks[0].notes, (std::vector<std::string>{"the sysfs size of nbd0 is missing",
                                                        "the sysfs logical block size of nbd0 is missing"}));
}

// Compressed-memory swap and virtual devices of size 0 are not drives; a card
// reader without its card still is.
TEST(SysdiskWholeDisks, ZramAndEmptyVirtualDevicesAreNotDrives) {
    SysfsFixture f;
    // zram0 has a size above zero, so a check for empty devices would not be enough to drop it.
    // nbd3 is the one that is dropped for being empty.
    f.disk("virtual/block", {"zram0", 252, 0, 30, 8388608, 4096, false, 0, {}});
    f.disk("virtual/block", {"nbd3", 43, 3, 31, 0, 512, false, 0, {}});
    const auto reader = f.device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0", "scsi",
                                 {{"type", "0"}, {"vendor", "Generic"}, {"model", "Card Reader"}});
    // Also has 0 sectors, like nbd3, but it hangs below a real SCSI device and is removable, so it
    // has to stay.
    f.disk("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0/block",
           {"sdf", 8, 80, 32, 0, 512, true, 0, reader});
    const auto disks = sysdisk::enumerateWholeDisks(f.roots());
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "sdf");
}

TEST(SysdiskWholeDisks, DanglingSlaveMakesTheStoreUnknown) {
    SysfsFixture f;
    const auto dm = f.disk("virtual/block", {"dm-3", 253, 3, 7, 2048, 512, false, 0, {}});
    // Nothing exists at the target, so the slave has a name but leads to no disk.
    SysfsFixture::link(dm / "slaves" / "sdz1", f.sys() / "devices/nowhere/sdz1");
    const auto disk = sysdisk::describeWholeDisk(7, f.roots());
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk->synthesized);
    EXPECT_FALSE(disk->providerChainKnown);
    // Physical disks have an empty list too, with providerChainKnown true. Only that flag tells
    // "built on nothing" from "could not be found out", so both are checked.
    EXPECT_TRUE(disk->physicalStores.empty());
    ASSERT_EQ(disk->notes.size(), 1u);
    EXPECT_EQ(disk->notes[0],
              "the slaves of dm-3 could not be followed to a whole disk; its physical store is unknown");
}

TEST(SysdiskWholeDisks, UnreadableBlockFolderThrows) {
    SysfsFixture f;
    std::filesystem::remove_all(f.sys() / "block");
    // A folder that cannot be read must not look like a machine without disks, so an exception is
    // expected, not an empty vector.
    EXPECT_THROW(sysdisk::enumerateWholeDisks(f.roots()), ToolError);
}

TEST(SysdiskNames, DeviceNamesAndPathsGiveTheirWholeDiskNumber) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto dev = f.roots().dev.string();
    // Partitions give the number of their disk, and links such as mapper/vg-root are followed to
    // dm-1 first. "../block/sda" would reach the real sda entry if simply appended to sys/block,
    // yet it must give nothing, as must a path outside the device folder. ram0 resolves to 25
    // although the enumeration leaves it out: a lookup by name does not apply that filter.
    const struct {
        std::string input;
        std::optional<std::int32_t> number;
    } cases[] = {
        {"sda", sample::kSata},
        {"sda2", sample::kSata},
        {dev + "/sda2", sample::kSata},
        {dev + "/nvme0n1p1", sample::kNvme},
        {dev + "/mapper/vg-root", sample::kRootLv},
        {dev + "/disk/by-id/usb-SanDisk_Cruzer", sample::kUsbBot},
        {"sdz", std::nullopt},
        {"../block/sda", std::nullopt},
        {"", std::nullopt},
        {"/elsewhere/sda", std::nullopt},
        {"ram0", 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sysdisk::wholeDiskNumberFromName(c.input, f.roots()), c.number) << c.input;
}

TEST(SysdiskNames, KernelNameFromDevicePath) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto dev = f.roots().dev.string();
    EXPECT_EQ(sysdisk::kernelNameFromDevicePath(dev + "/sda1", f.roots()), "sda1");
    EXPECT_EQ(sysdisk::kernelNameFromDevicePath(dev + "/mapper/vg-swap", f.roots()), "dm-2");
    // The kernel writes a slash in a device name as '!' in sysfs, because a folder name cannot
    // contain one. The fixture has no such node, so the translation has to work from the path
    // alone. devicePathForName does the reverse below.
    EXPECT_EQ(sysdisk::kernelNameFromDevicePath(dev + "/cciss/c0d0", f.roots()), "cciss!c0d0");
    EXPECT_EQ(sysdisk::kernelNameFromDevicePath("sdb", f.roots()), "sdb");
    EXPECT_EQ(sysdisk::devicePathForName("cciss!c0d0", f.roots()), f.roots().dev / "cciss/c0d0");
}

TEST(SysdiskBacking, DeviceGivesEveryWholeDiskDownToThePhysicalOnes) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto dev = f.roots().dev.string();
    // Unlike physicalStores, the list keeps the layers in between and the device itself: vg-root
    // gives sda, then dm-0, then dm-1. A device that is unknown gives an empty list, complete set
    // to false and the input quoted as it was passed.
    const struct {
        std::string device;
        bool complete;
        std::vector<std::int32_t> disks;
        std::string error;
    } cases[] = {
        {dev + "/sda1", true, {sample::kSata}, ""},
        {dev + "/mapper/vg-root", true, {sample::kSata, sample::kCrypt, sample::kRootLv}, ""},
        {"md0", true, {sample::kNvme, sample::kSas, sample::kRaid}, ""},
        {dev + "/sdq", false, {}, "'" + dev + "/sdq' is not a block device known to sysfs"},
    };
    for (const auto& c : cases) {
        const auto backing = sysdisk::wholeDisksBackingDevice(c.device, f.roots());
        EXPECT_EQ(backing.complete, c.complete) << c.device;
        EXPECT_EQ(backing.wholeDisks, c.disks) << c.device;
        EXPECT_EQ(backing.error, c.error) << c.device;
    }
}

TEST(SysdiskBacking, PathOnBlockNetworkAndMemoryFilesystems) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto root = f.root().string();
    // The folders must exist because the path is checked with stat before it is looked up, as the
    // last case shows. Nothing is really mounted on them; the table below only says so.
    std::filesystem::create_directories(f.root() / "usb/deep");
    std::filesystem::create_directories(f.root() / "share");
    std::filesystem::create_directories(f.root() / "ram");
    // The row for / covers all of these paths as well. The deeper mount point has to win,
    // otherwise usb/deep would be traced to the encrypted disk instead of sdb.
    f.setMountInfo("25 1 253:1 / / rw - ext4 " + f.roots().dev.string() +
                   "/mapper/vg-root rw\n"
                   "40 25 0:45 / " +
                   root + "/usb rw - btrfs " + f.roots().dev.string() +
                   "/sdb1 rw\n"
                   "41 25 0:50 / " +
                   root +
                   "/share rw - nfs4 server:/export rw\n"
                   "42 25 0:51 / " +
                   root + "/ram rw - tmpfs tmpfs rw\n");

    const auto usb = sysdisk::wholeDisksBackingPath(f.root() / "usb/deep", f.roots());
    EXPECT_TRUE(usb.complete) << usb.error;
    EXPECT_EQ(usb.wholeDisks, std::vector<std::int32_t>{sample::kUsbUas});
    EXPECT_EQ(usb.filesystemType, "btrfs");

    const auto share = sysdisk::wholeDisksBackingPath(f.root() / "share", f.roots());
    EXPECT_FALSE(share.complete);
    // Neither a network share nor a memory filesystem has a disk here, but only the share is
    // marked remote, so a caller can tell the two apart.
    EXPECT_TRUE(share.remote);
    EXPECT_EQ(share.error, "network filesystem (nfs4 from server:/export)");

    const auto ram = sysdisk::wholeDisksBackingPath(f.root() / "ram", f.roots());
    EXPECT_FALSE(ram.complete);
    EXPECT_FALSE(ram.remote);
    EXPECT_EQ(ram.error, "mounted from 'tmpfs', which is not a block device");

    const auto missing = sysdisk::wholeDisksBackingPath(f.root() / "nothing-here", f.roots());
    EXPECT_FALSE(missing.complete);
    // rfind with position 0 tests for a prefix, which leaves the rest of the message after the
    // error number open.
    EXPECT_EQ(missing.error.rfind("stat " + root + "/nothing-here: errno 2", 0), 0u) << missing.error;
}

TEST(SysdiskSystemDisk, RootOnEncryptedLvmCountsItsDiskAndEveryVolumeBesideIt) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto system = sysdisk::systemDisk(f.roots());
    ASSERT_TRUE(system.known) << system.error;
    // The source is reported as the table spells it, not resolved to dm-1.
    EXPECT_EQ(system.rootDevice, f.roots().dev.string() + "/mapper/vg-root");
    // The swap volume does not hold the root filesystem, but it lies on the same encrypted disk
    // and so counts as part of the system disk.
    EXPECT_EQ(system.wholeDisks,
              (std::vector<std::int32_t>{sample::kSata, sample::kCrypt, sample::kRootLv, sample::kSwapLv}));
}

TEST(SysdiskSystemDisk, RootThatIsNoBlockDeviceIsUnknownWithTheReason) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // In the second row the "/" is the fourth column, the root within the filesystem, while the
    // mount point after it is /data. Only the mount point may count as the root entry.
    const struct {
        std::string mountinfo;
        std::string error;
    } cases[] = {
        {"1 0 0:30 / / rw - overlay overlay rw\n",
         "the root filesystem is mounted from 'overlay', not a block device"},
        {"1 0 0:30 / /data rw - ext4 /dev/sda1 rw\n", "the mount table has no entry for /"},
    };
    for (const auto& c : cases) {
        f.setMountInfo(c.mountinfo);
        const auto system = sysdisk::systemDisk(f.roots());
        EXPECT_FALSE(system.known);
        EXPECT_EQ(system.error, c.error);
    }
    std::filesystem::remove(f.roots().mountinfo);
    // A missing table gives an unknown result, not an exception.
    EXPECT_FALSE(sysdisk::systemDisk(f.roots()).known);
}

}  // namespace
}  // namespace tvn
