/*
 * Builds a fake machine from plain folders, files and symbolic links in a temporary folder, so
 * that the disk code can be run without real hardware. The fixture's helpers write devices, disks,
 * partitions, their links and the mount and swap tables, and roots() hands the resulting paths to
 * the code under test. buildSampleMachine uses them to set up one machine that many tests share.
 * Order matters there: a device folder comes before the disk that links to it, a disk before its
 * partitions, and both before they are stacked, since the later calls take the folder paths the
 * earlier ones returned.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sources/sysdisk/sysfs.h"
#include "support/test_support.h"

namespace tvn::test {

// A small tree that mimics the kernel's sysfs (devices, block, class/block,
// dev/block, bus and driver links, slaves and holders), a device folder and the
// mount and swap tables, for the disk layer's tests.
class SysfsFixture {
public:
    SysfsFixture() {
        for (const char* folder :
             {"sys/block", "sys/class/block", "sys/dev/block", "sys/devices/virtual/block", "sys/bus/usb",
              "sys/bus/pci", "sys/bus/scsi", "sys/bus/virtio", "sys/bus/mmc", "sys/class/nvme",
              "sys/bus/usb/drivers/uas", "sys/bus/usb/drivers/usb-storage", "dev", "proc"})
            std::filesystem::create_directories(dir_.path() / folder);
        setMountInfo("");
        // A header without rows, so a test that sets no swap table still has a readable one with
        // nothing in it.
        setSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    }

    // Made anew on each call and holding only paths, so a test may edit the tree between calls.
    // The paths are of use only while the fixture exists.
    sysdisk::Roots roots() const {
        sysdisk::Roots r;
        r.sys = dir_.path() / "sys";
        r.dev = dir_.path() / "dev";
        r.mountinfo = dir_.path() / "proc/mountinfo";
        r.swaps = dir_.path() / "proc/swaps";
        return r;
    }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path sys() const { return dir_.path() / "sys"; }

    static void attr(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
        std::filesystem::create_directories((folder / name).parent_path());
        // The text is written exactly as given, in binary and without a newline added, because the
        // VPD pages contain NULs and raw bytes. Text attributes therefore bring their own newline.
        // An existing file is replaced, which lets a test override a value that disk() wrote.
        std::ofstream(folder / name, std::ios::binary) << text;
    }

    // A device folder below sys/devices with a subsystem link (empty for none)
    // and attribute files.
    std::filesystem::path device(const std::string& relative, const std::string& subsystem = {},
                                 const std::vector<std::pair<std::string, std::string>>& attrs = {}) {
        // The argument must be a relative path: joining an absolute one would discard the
        // fixture's folder and write elsewhere.
        const auto folder = sys() / "devices" / relative;
        std::filesystem::create_directories(folder);
        // Since link() replaces what is there, calling this for a folder that already exists just
        // adds the subsystem, so a child may be made before its parent.
        if (!subsystem.empty()) link(folder / "subsystem", subsystemTarget(subsystem));
        for (const auto& [name, text] : attrs) attr(folder, name, text + "\n");
        return folder;
    }

    // Binds a device folder to a driver (a "driver" link into the bus's drivers).
    void driver(const std::filesystem::path& deviceFolder, const std::string& bus, const std::string& name) {
        const auto target = sys() / "bus" / bus / "drivers" / name;
        std::filesystem::create_directories(target);
        // The driver is identified by the last component of the link target, for example "uas" in
        // sys/bus/usb/drivers/uas.
        link(deviceFolder / "driver", target);
    }

    // Tests fill this by position, as in {"sr0", 11, 0, kOptical, 0, 2048, true, 1, sr0Dev}.
    // Reordering or inserting members would shift values silently wherever the types still
    // convert.
    struct DiskSpec {
        std::string name;
        unsigned major = 8;
        unsigned minor = 0;
        long diskseq = -1;  // -1 writes no diskseq file
        // Counted in 512-byte units as in sysfs, even when logicalBlockSize is larger.
        unsigned long long sectors = 0;
        unsigned logicalBlockSize = 512;
        bool removable = false;
        int rotational = 1;
        std::filesystem::path deviceLink;  // the "device" link target; empty for none
    };

    // A whole disk folder at sys/devices/<parent>/<name> with the block, class
    // and dev links the kernel makes.
    std::filesystem::path disk(const std::string& parentRelative, const DiskSpec& spec) {
        const auto folder = sys() / "devices" / parentRelative / spec.name;
        std::filesystem::create_directories(folder / "queue");
        std::filesystem::create_directories(folder / "holders");
        std::filesystem::create_directories(folder / "slaves");
        attr(folder, "dev", std::to_string(spec.major) + ":" + std::to_string(spec.minor) + "\n");
        if (spec.diskseq >= 0) attr(folder, "diskseq", std::to_string(spec.diskseq) + "\n");
        attr(folder, "size", std::to_string(spec.sectors) + "\n");
        attr(folder, "removable", spec.removable ? "1\n" : "0\n");
        attr(folder, "hidden", "0\n");
        attr(folder / "queue", "logical_block_size", std::to_string(spec.logicalBlockSize) + "\n");
        attr(folder / "queue", "rotational", std::to_string(spec.rotational) + "\n");
        if (!spec.deviceLink.empty()) link(folder / "device", spec.deviceLink);
        // All three links lead to the same folder: by name among whole disks, by name among all
        // block devices, and by major:minor number. Two disks given the same number pair would
        // share the last link, and the later one would take it over.
        link(sys() / "block" / spec.name, folder);
        link(sys() / "class/block" / spec.name, folder);
        link(sys() / "dev/block" / (std::to_string(spec.major) + ":" + std::to_string(spec.minor)), folder);
        return folder;
    }

    std::filesystem::path partition(const std::filesystem::path& diskFolder, const std::string& name,
                                    unsigned major, unsigned minor, unsigned long long sectors) {
        // The folder lies inside the disk's own folder, and that nesting is what connects a
        // partition to its whole disk.
        const auto folder = diskFolder / name;
        std::filesystem::create_directories(folder / "holders");
        attr(folder, "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        // The value is 1 for each partition whatever its name, so it marks the folder as a
        // partition but does not tell its position.
        attr(folder, "partition", "1\n");
        attr(folder, "size", std::to_string(sectors) + "\n");
        // There is no link in sys/block, as that folder lists whole disks only.
        link(sys() / "class/block" / name, folder);
        link(sys() / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)), folder);
        return folder;
    }

    // holder is built on slave: holder/slaves/<slave> and slave/holders/<holder>.
    void stack(const std::filesystem::path& holder, const std::filesystem::path& slave) {
        // Both directions are needed: holders lead from a disk up to what is built on it, slaves
        // lead from a device down to what carries it. stack(dm0, sda2) makes dm-0/slaves/sda2 and
        // sda2/holders/dm-0. The names come from the last path component, so the arguments must be
        // the device folders themselves.
        link(holder / "slaves" / slave.filename(), slave);
        link(slave / "holders" / holder.filename(), holder);
    }

    // A file in the fixture's device folder (libblkid probes files as well as devices).
    std::filesystem::path devNode(const std::string& relative, const std::string& content = {}) {
        const auto path = dir_.path() / "dev" / relative;
        std::filesystem::create_directories(path.parent_path());
        // Without content this is an empty file, which can be opened but holds no filesystem to
        // recognise. Existing content is overwritten.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void devLink(const std::string& relative, const std::string& target) {
        const auto path = dir_.path() / "dev" / relative;
        std::filesystem::create_directories(path.parent_path());
        // The target is stored as written and is resolved from the link's own folder, so
        // mapper/vg-root needs "../dm-1". Unlike link(), this throws if something already stands
        // at the path.
        std::filesystem::create_symlink(target, path);
    }

    void setMountInfo(const std::string& text) { writeFile(dir_.path() / "proc/mountinfo", text); }
    void setSwaps(const std::string& text) { writeFile(dir_.path() / "proc/swaps", text); }

    static void link(const std::filesystem::path& at, const std::filesystem::path& target) {
        std::filesystem::create_directories(at.parent_path());
        std::error_code ec;
        // create_symlink fails on an existing path, so an old link is removed first. That deletes
        // the link, not what it points to, and a path with nothing there is no error. The target
        // is not checked, which lets tests make dangling links on purpose.
        std::filesystem::remove(at, ec);
        std::filesystem::create_symlink(target, at);
    }

private:
    std::filesystem::path subsystemTarget(const std::string& subsystem) const {
        // These names live under sys/class, the others under sys/bus: "nvme" gives sys/class/nvme,
        // "usb" gives sys/bus/usb. The target is not created here, so for "sas_end_device" the
        // link dangles and only its last component says something.
        static const char* const kClasses[] = {"nvme", "nvme-subsystem", "block"};
        for (const char* c : kClasses)
            if (subsystem == c) return sys() / "class" / subsystem;
        return sys() / "bus" / subsystem;
    }

    TempDir dir_;
};

}  // namespace tvn::test

namespace tvn::test {

// Disk numbers of the sample machine.
namespace sample {
// Written as diskseq, so they must differ from each other and from the plain 18 and 25 used for
// loop1 and ram0 below. Their order matters too: tests expect lists in ascending order, such as
// kSata, kCrypt, kRootLv.
inline constexpr int kSata = 11, kNvme = 12, kUsbUas = 13, kUsbBot = 14, kSd = 15, kVirtio = 16, kLoop = 17,
                     kOptical = 19, kCrypt = 20, kRootLv = 21, kSwapLv = 22, kSas = 23, kRaid = 24;
}

inline std::string vpdPage80(const std::string& serial) {
    // A four-byte header with the page code in the second byte and the serial's length in the
    // last. That is one byte, so a serial may have at most 255 characters; the 20 characters of
    // the SATA disk give 0x14. The braces build the string from single characters, so the NULs do
    // not cut it short.
    std::string page{'\0', '\x80', '\0', static_cast<char>(serial.size())};
    return page + serial;
}

inline std::string vpdPageB1(unsigned rotationRate) {
    // 64 bytes are the four-byte header plus the 0x3C (60) bytes the header announces, so the two
    // numbers must change together.
    std::string page(64, '\0');
    page[1] = '\xB1';
    page[3] = 0x3C;
    // High byte first: 7200 is 0x1C20, which gives 0x1C here and 0x20 in the next byte.
    page[4] = static_cast<char>(rotationRate >> 8);
    page[5] = static_cast<char>(rotationRate & 0xFF);
    return page;
}

// A machine with one disk of every kind the layer knows: a SATA disk carrying an
// encrypted LVM root with a swap volume, an NVMe disk and a SAS disk joined in a
// RAID mirror, USB disks over UAS and over the bulk-only driver on one
// controller, an SD card, a virtio disk, an attached and a detached loop device,
// an ATAPI optical drive and a RAM disk.
inline void buildSampleMachine(SysfsFixture& f) {
    using namespace sample;
    const std::string sataHost = "pci0000:00/0000:00:17.0";
    f.device("pci0000:00", "");
    f.device(sataHost, "pci");
    f.device(sataHost + "/ata1");
    f.device(sataHost + "/ata1/host0", "scsi");
    f.device(sataHost + "/ata1/host0/target0:0:0", "scsi");
    // SCSI pads these fields with blanks. The vendor "ATA" only says that the disk sits behind an
    // ATA layer, and the expected record leaves the vendor empty.
    const auto sdaDev =
        f.device(sataHost + "/ata1/host0/target0:0:0/0:0:0:0", "scsi",
                 {{"vendor", "ATA     "}, {"model", "WDC WD10EZEX-08W"}, {"type", "0"}, {"scsi_level", "7"}});
    // Five leading blanks, which the expected serial lacks, so the trimming is exercised on the
    // way.
    SysfsFixture::attr(sdaDev, "vpd_pg80", vpdPage80("     WD-WCC6Y1234567"));
    SysfsFixture::attr(sdaDev, "vpd_pgb1", vpdPageB1(7200));
    const auto sda = f.disk(sataHost + "/ata1/host0/target0:0:0/0:0:0:0/block",
                            {"sda", 8, 0, kSata, 1953525168, 512, false, 1, sdaDev});
    const auto sda1 = f.partition(sda, "sda1", 8, 1, 1048576);
    const auto sda2 = f.partition(sda, "sda2", 8, 2, 1952474112);

    // Type 5 is SCSI's code for CD and DVD drives; the disks here have type 0. The ata2 path
    // beside the hard disk's ata1 leads to the expected bus ATAPI instead of SATA.
    const auto sr0Dev =
        f.device(sataHost + "/ata2/host1/target1:0:0/1:0:0:0", "scsi",
                 {{"vendor", "HL-DT-ST"}, {"model", "DVDRAM GH24NSD1 "}, {"type", "5"}, {"scsi_level", "6"}});
    f.disk(sataHost + "/ata2/host1/target1:0:0/1:0:0:0/block",
           {"sr0", 11, 0, kOptical, 0, 2048, true, 1, sr0Dev});

    const std::string nvmePci = "pci0000:00/0000:00:1d.0/0000:3d:00.0";
    f.device(nvmePci, "pci");
    const auto nvme0 =
        f.device(nvmePci + "/nvme/nvme0", "nvme",
                 {{"model", "Samsung SSD 980 PRO 1TB                 "}, {"serial", "S5GXNF0R123456      "}});
    const auto nvme =
        f.disk(nvmePci + "/nvme/nvme0", {"nvme0n1", 259, 0, kNvme, 1953525168, 512, false, 0, nvme0});
    // This half goes into the array below. The second partition gets no holder, so the disk has
    // one volume of each sort.
    const auto nvmeP1 = f.partition(nvme, "nvme0n1p1", 259, 1, 976762584);
    f.partition(nvme, "nvme0n1p2", 259, 2, 976762584);

    const std::string sasHost = "pci0000:00/0000:00:10.0/host2/port-2:0/end_device-2:0";
    f.device("pci0000:00/0000:00:10.0", "pci");
    f.device(sasHost, "sas_end_device");
    const auto sddDev =
        f.device(sasHost + "/target2:0:0/2:0:0:0", "scsi",
                 {{"vendor", "SEAGATE "}, {"model", "ST4000NM0023    "}, {"type", "0"}, {"scsi_level", "7"}});
    // The serial is followed by two NULs and two blanks, 8 + 4 = 12 characters. The length has to
    // be given, since the literal alone would end at the first NUL.
    SysfsFixture::attr(sddDev, "vpd_pg80", vpdPage80(std::string("Z1Z0ABCD\0\0  ", 12)));
    SysfsFixture::attr(sddDev, "vpd_pgb1", vpdPageB1(7200));
    const auto sdd = f.disk(sasHost + "/target2:0:0/2:0:0:0/block",
                            {"sdd", 8, 48, kSas, 7814037168, 512, false, 1, sddDev});
    const auto sdd1 = f.partition(sdd, "sdd1", 8, 49, 7814035120);

    const std::string xhci = "pci0000:00/0000:00:14.0";
    f.device(xhci, "pci");
    // usb2 and usb1 are two root hubs below the same controller, so the path to the controller
    // cannot tell the two USB disks apart.
    f.device(xhci + "/usb2", "usb",
             {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"speed", "5000"}, {"version", " 3.10"}});
    f.device(xhci + "/usb2/2-1", "usb",
             {{"idVendor", "152d"},
              {"idProduct", "0578"},
              {"speed", "5000"},
              {"version", " 3.20"},
              {"serial", "0000000000000000"}});
    const auto uasIf = f.device(xhci + "/usb2/2-1/2-1:1.0", "usb", {{"bInterfaceProtocol", "62"}});
    // The driver link is the difference between this disk and the stick below, which is bound to
    // usb-storage; both are reported with the bus USB.
    f.driver(uasIf, "usb", "uas");
    const auto sdbDev =
        f.device(xhci + "/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "scsi",
                 {{"vendor", "JMicron "}, {"model", "Generic         "}, {"type", "0"}, {"scsi_level", "7"}});
    const auto sdb = f.disk(xhci + "/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block",
                            {"sdb", 8, 16, kUsbUas, 976773168, 512, false, 1, sdbDev});
    f.partition(sdb, "sdb1", 8, 17, 976771072);

    f.device(xhci + "/usb1", "usb",
             {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"speed", "480"}, {"version", " 2.00"}});
    f.device(xhci + "/usb1/1-3", "usb",
             {{"idVendor", "0781"},
              {"idProduct", "5567"},
              {"speed", "480"},
              {"version", " 2.00"},
              {"serial", "4C530001230101117404"}});
    const auto botIf = f.device(xhci + "/usb1/1-3/1-3:1.0", "usb", {{"bInterfaceProtocol", "80"}});
    f.driver(botIf, "usb", "usb-storage");
    const auto sdcDev =
        f.device(xhci + "/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0", "scsi",
                 {{"vendor", "SanDisk "}, {"model", "Cruzer Blade    "}, {"type", "0"}, {"scsi_level", "6"}});
    // Removable but not optical: the two properties are set separately, and the optical drive has
    // both.
    f.disk(xhci + "/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block",
           {"sdc", 8, 32, kUsbBot, 31266816, 512, true, 1, sdcDev});

    const std::string sdHost = "pci0000:00/0000:00:1e.6";
    f.device(sdHost, "pci");
    const auto card = f.device(sdHost + "/mmc_host/mmc0/mmc0:aaaa", "mmc",
                               {{"type", "SD"}, {"name", "SC32G"}, {"serial", "0x1234abcd"}});
    f.disk(sdHost + "/mmc_host/mmc0/mmc0:aaaa/block",
           {"mmcblk0", 179, 0, kSd, 62333952, 512, false, 0, card});

    const auto virtio = f.device("pci0000:00/0000:00:02.0/virtio1", "virtio", {{"vendor", "0x1af4"}});
    // Made after its child, whose creation already made this folder; the call adds only the
    // subsystem link.
    f.device("pci0000:00/0000:00:02.0", "pci");
    const auto vda = f.disk("pci0000:00/0000:00:02.0/virtio1/block",
                            {"vda", 252, 0, kVirtio, 41943040, 512, false, 1, virtio});
    // Lies in the block folder itself, not in the device folder as for the other disks with a
    // serial. The vendor "0x1af4" above is a number, and the expected record has no vendor.
    SysfsFixture::attr(vda, "serial", "vol-0042\n");

    const auto loop0 = f.disk("virtual/block", {"loop0", 7, 0, kLoop, 16384, 512, false, 1, {}});
    // Marks loop0 as attached. loop1 has neither this file nor any sectors, and the enumeration
    // must leave it out.
    SysfsFixture::attr(loop0 / "loop", "backing_file", "/var/tmp/card.img\n");
    f.disk("virtual/block", {"loop1", 7, 1, 18, 0, 512, false, 1, {}});
    f.disk("virtual/block", {"ram0", 1, 0, 25, 131072, 512, false, 0, {}});

    // The sizes fit together: 1935664128 + 16777216 sectors for root and swap make exactly the
    // 1952441344 of dm-0, which is 32768 sectors (16 MiB) smaller than sda2.
    const auto dm0 = f.disk("virtual/block", {"dm-0", 253, 0, kCrypt, 1952441344, 512, false, 0, {}});
    const auto dm1 = f.disk("virtual/block", {"dm-1", 253, 1, kRootLv, 1935664128, 512, false, 0, {}});
    const auto dm2 = f.disk("virtual/block", {"dm-2", 253, 2, kSwapLv, 16777216, 512, false, 0, {}});
    // Builds the tower sda2, dm-0, then dm-1 and dm-2 side by side. Walking down from either
    // volume ends at sda, and walking up from sda reaches both.
    f.stack(dm0, sda2);
    f.stack(dm1, dm0);
    f.stack(dm2, dm0);
    const auto md0 = f.disk("virtual/block", {"md0", 9, 0, kRaid, 976760832, 512, false, 0, {}});
    // The members lie on the NVMe and the SAS disk, which makes md0 the one volume here that spans
    // two physical disks.
    f.stack(md0, nvmeP1);
    f.stack(md0, sdd1);

    // loop1 and ram0 get no node, so looking up ram0 by name has to work from sysfs alone.
    for (const char* name : {"sda", "sda1", "sda2", "sr0", "nvme0n1", "nvme0n1p1", "nvme0n1p2", "sdd", "sdd1",
                             "sdb", "sdb1", "sdc", "mmcblk0", "vda", "loop0", "dm-0", "dm-1", "dm-2", "md0"})
        f.devNode(name);
    f.devLink("mapper/vg-root", "../dm-1");
    f.devLink("mapper/vg-swap", "../dm-2");
    f.devLink("disk/by-id/usb-SanDisk_Cruzer", "../../sdc");

    // The tables name devices inside the fixture's device folder, as the live
    // tables name them inside /dev.
    const std::string dev = f.roots().dev.string();
    // The root row uses the mapper link while the swap table below says dm-2, so both spellings
    // have to lead to the kernel name. The two btrfs rows share 0:45, a number no block device
    // here has, and differ in the root column, / and /sub. The sysfs row has no device as its
    // source.
    f.setMountInfo("25 1 253:1 / / rw,relatime shared:1 - ext4 " + dev +
                   "/mapper/vg-root rw,errors=remount-ro\n"
                   "26 25 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
                   "30 25 8:1 / /boot/efi rw,relatime shared:29 - vfat " +
                   dev +
                   "/sda1 rw,fmask=0077\n"
                   "31 25 9:0 / /srv/raid rw,relatime shared:31 - xfs " +
                   dev +
                   "/md0 rw\n"
                   "32 25 0:45 / /media/my\\040disk rw,relatime shared:33 - btrfs " +
                   dev +
                   "/sdb1 rw,subvol=/\n"
                   "33 25 0:45 /sub /srv/bound rw,relatime shared:33 - btrfs " +
                   dev + "/sdb1 rw,subvol=/sub\n");
    // The second row is a swap file, not a device. Only dm-2 can be matched to a volume as active
    // swap.
    f.setSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + dev +
               "/dm-2                               partition\t8388604\t\t0\t\t-2\n"
               "/swapfile                               file\t\t1048572\t\t0\t\t-3\n");
    (void)sda1;
}

}  // namespace tvn::test
