/*
 * Describes whole disks from sysfs and finds which of them lie beneath a device, a path or the
 * root filesystem. Disks are identified by their diskseq number, which wholeDiskNode looks up by
 * scanning sys/block. walkSlaves is the shared core: it follows "slaves" folders downwards for the
 * descriptions as well as for the backing-disk and system-disk answers. Paths and the root
 * filesystem first go through the mount table to a block node. Sysfs is read anew at each step, so
 * a disk can disappear midway; the results carry error texts and completeness flags for that,
 * while enumerateWholeDisks throws ToolError when the listing fails.
 */
#include "sources/sysdisk/whole_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "sources/sysdisk/mount_table.h"
#include "sources/sysdisk/sysfs.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::sysdisk {

namespace {

namespace fs = std::filesystem;

// Ends walkSlaves if the slaves nest too deeply; the chain then counts as incomplete.
constexpr int kMaxSlaveDepth = 64;
// Larger logical block sizes are treated as missing, which also guarantees that the value fits its
// 32-bit field.
constexpr std::uint32_t kMaxBlockSize = 1048576;
// The SCSI peripheral device type of CD and DVD drives, as the device's "type" attribute gives it.
constexpr unsigned kScsiTypeOptical = 5;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Name followed by one or more decimal digits only (ata3, session1, fd0).
bool isPrefixAndNumber(std::string_view name, std::string_view prefix) {
    // The length test is needed because all_of is true for an empty range: ata3 matches, while ata
    // and ata3x do not.
    if (!startsWith(name, prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// How a disk is connected. classifyAttachment fills it in and describeIdentity reads serials and
// names from its two folders, which stay empty paths on other buses.
struct Attachment {
    std::string interconnect;
    std::string bus;
    fs::path mmcCard;    // the MMC/SD card folder, when on that bus
    fs::path usbDevice;  // the nearest USB device folder, when on USB
};

// USB interfaces belong to the same subsystem but have no idVendor; the device folder has it,
// along with the serial.
bool isUsbDeviceFolder(const fs::path& folder) {
    return linkTargetName(folder / "subsystem") == "usb" && pathExists(folder / "idVendor");
}

// Walks up from the disk through its parent devices; the nearest device that
// names a transport decides. Virtual disks have no such parent.
Attachment classifyAttachment(const BlockNode& disk) {
    Attachment found;
    // Both attributes are read before the walk: the type separates ATAPI from SATA, and scsi_level
    // serves as the last resort once no ancestor has named a transport.
    const bool hasScsiDevice = pathExists(disk.wholePath / "device" / "scsi_level");
    const auto scsiType = readUnsigned(disk.wholePath / "device" / "type");
    const auto ancestors = deviceAncestors(disk.wholePath);
    // Ancestors come nearest first and the first match returns. A USB stick has SCSI host folders
    // above it that match nothing here, so the walk goes on to the USB interface.
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        const fs::path& ancestor = ancestors[i];
        const std::string name = ancestor.filename().string();
        const std::string subsystem = linkTargetName(ancestor / "subsystem");
        if (subsystem == "usb") {
            found.interconnect = "usb";
            found.bus = "USB";
            // The nearest folder of the usb subsystem is often an interface, so the search goes on
            // upwards from it to the device. If none is found, usbDevice stays empty.
            for (std::size_t j = i; j < ancestors.size(); ++j) {
                if (isUsbDeviceFolder(ancestors[j])) {
                    found.usbDevice = ancestors[j];
                    break;
                }
            }
            return found;
        }
        if (subsystem == "firewire" || subsystem == "ieee1394") return {"firewire", "FireWire", {}, {}};
        if (subsystem == "mmc") {
            found.interconnect = "mmc";
            // A card type other than "MMC", or an unreadable one, is reported as SD.
            found.bus = readTrimmed(ancestor / "type") == "MMC" ? "MMC" : "SD";
            found.mmcCard = ancestor;
            return found;
        }
        if (subsystem == "nvme" || subsystem == "nvme-subsystem") return {"nvme", "NVMe", {}, {}};
        if (subsystem == "virtio" || subsystem == "vmbus" || subsystem == "xen")
            return {subsystem, "Virtual", {}, {}};
        // From here on the folder name tells the transport, such as end_device-6:0, rport-2:0-1,
        // session1 or ata3. The last two must end in digits, so a folder that merely begins with
        // those letters does not match.
        if (startsWith(name, "end_device-") || subsystem == "sas_end_device") return {"sas", "SAS", {}, {}};
        if (startsWith(name, "rport-")) return {"fc", "Fibre", {}, {}};
        if (isPrefixAndNumber(name, "session")) return {"iscsi", "SCSI", {}, {}};
        // An optical drive on an ATA port is reported as ATAPI; a missing type falls back to SATA.
        if (isPrefixAndNumber(name, "ata"))
            return {"ata", scsiType && *scsiType == kScsiTypeOptical ? "ATAPI" : "SATA", {}, {}};
    }
    // Loop devices also live under /devices/virtual/, so this test has to come before the next
    // one.
    if (isPrefixAndNumber(disk.name, "loop")) return {"loop", "Disk Image", {}, {}};
    const std::string path = disk.wholePath.string();
    if (path.find("/devices/virtual/") != std::string::npos) return {"virtual", "Virtual", {}, {}};
    if (hasScsiDevice) return {"scsi", "SCSI", {}, {}};
    return {"", "Unknown", {}, {}};
}

// The unit serial number page (VPD 80h): a four-byte header whose last two bytes
// give the length of the serial that follows.
std::string serialFromVpdPage80(const fs::path& file) {
    const auto page = readBinaryAttribute(file);
    // Byte 1 holds the page code. The size test makes the four header bytes readable before the
    // length is taken from them.
    if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80) return {};
    // A big-endian number: bytes 00 14 give a length of 20.
    const std::size_t length =
        (static_cast<unsigned char>((*page)[2]) << 8) | static_cast<unsigned char>((*page)[3]);
    // substr stops at the end of the bytes read, so a header that announces more than is there
    // still gives a valid view.
    return trimSpaces(std::string_view(*page).substr(4, length));
}

// The block device characteristics page (VPD B1h): bytes 4 and 5 hold the medium
// rotation rate, 1 for a non-rotating medium, 0 when not reported.
std::string mediumFromVpdPageB1(const fs::path& file) {
    const auto page = readBinaryAttribute(file);
    if (!page || page->size() < 6 || static_cast<unsigned char>((*page)[1]) != 0xB1) return {};
    const unsigned rate =
        (static_cast<unsigned char>((*page)[4]) << 8) | static_cast<unsigned char>((*page)[5]);
    if (rate == 1) return "Solid State";
    // A rate in this range is in revolutions per minute: bytes 1C 20 give 7200. Values outside it,
    // other than 1, tell nothing about the medium and give an empty text.
    if (rate >= 0x0401 && rate != 0xFFFF) return "Rotational";
    return {};
}

// Picks the source by how the kernel presents the disk. SCSI comes first because USB and ATA disks
// appear as SCSI devices too; cards follow, then drivers with attributes of their own, such as
// NVMe and virtio. Only the SCSI branch sets a vendor.
void describeIdentity(const BlockNode& disk, const Attachment& attachment, WholeDisk& out) {
    const fs::path device = disk.wholePath / "device";
    if (pathExists(device / "scsi_level")) {
        out.vendor = readTrimmed(device / "vendor");
        // libata answers every inquiry with the vendor "ATA"; the real maker is in the model.
        if (out.vendor == "ATA") out.vendor.clear();
        out.product = readTrimmed(device / "model");
        out.serial = serialFromVpdPage80(device / "vpd_pg80");
        // Without a serial page, the serial of the USB device that holds the disk is used instead.
        if (out.serial.empty() && !attachment.usbDevice.empty())
            out.serial = readTrimmed(attachment.usbDevice / "serial");
        return;
    }
    if (!attachment.mmcCard.empty()) {
        out.product = readTrimmed(attachment.mmcCard / "name");
        out.serial = readTrimmed(attachment.mmcCard / "serial");
        return;
    }
    out.product = readTrimmed(device / "model");
    // virtio disks publish the serial in the disk's own folder, NVMe in the controller's behind
    // "device".
    out.serial = readTrimmed(disk.wholePath / "serial");
    if (out.serial.empty()) out.serial = readTrimmed(device / "serial");
}

void describeMedium(const BlockNode& disk, WholeDisk& out) {
    // Uses the bus, so classifyAttachment's answer must already be in out.
    if (out.bus == "Virtual" || out.bus == "Disk Image") return;
    const fs::path device = disk.wholePath / "device";
    if (pathExists(device / "scsi_level")) {
        // Without the characteristics page the kernel's rotational flag for a SCSI
        // disk is only its default, not something the device said.
        out.mediumType = mediumFromVpdPageB1(device / "vpd_pgb1");
        return;
    }
    const auto rotational = readUnsigned(disk.wholePath / "queue" / "rotational");
    // An absent flag leaves mediumType as it was, so the medium stays unknown.
    if (rotational) out.mediumType = *rotational != 0 ? "Rotational" : "Solid State";
}

// Filters enumerateWholeDisks only. A disk left out there can still be found and described by its
// number.
bool isListedDisk(const BlockNode& disk) {
    // A missing "hidden" attribute counts as 0, so the disk is shown.
    if (readUnsigned(disk.wholePath / "hidden").value_or(0) != 0) return false;
    // Both prefixes are needed, as zram0 does not begin with ram.
    if (isPrefixAndNumber(disk.name, "ram") || isPrefixAndNumber(disk.name, "zram")) return false;
    // A virtual device of size 0 (an unset zram, an unconnected nbd) holds nothing;
    // a real drive without its medium (an empty card reader) still has a device link.
    if (!pathExists(disk.wholePath / "device") && readUnsigned(disk.wholePath / "size") == 0) return false;
    // A loop device without a backing file holds nothing (its "loop" folder
    // exists only while a file is attached).
    if (isPrefixAndNumber(disk.name, "loop") && !pathExists(disk.wholePath / "loop" / "backing_file"))
        return false;
    return true;
}

// Looks through every entry of sys/block for the number, so each call costs a scan of all disks.
std::optional<BlockNode> wholeDiskNode(std::int32_t number, const Roots& roots) {
    if (number < 0) return std::nullopt;
    const auto names = listFolderNames(roots.sys / "block");
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        auto node = blockNodeByName(name, roots);
        if (!node || node->isPartition) continue;
        // A disk without a diskseq yields an empty optional, which equals no number, so it is
        // passed over.
        if (readDiskSequence(node->wholePath) == number) return node;
    }
    return std::nullopt;
}

std::vector<std::int32_t> sortedNumbers(const std::set<std::int32_t>& numbers) {
    return std::vector<std::int32_t>(numbers.begin(), numbers.end());
}

// The mount whose mount point is the longest prefix of the path, preferring one
// from the same device.
const MountEntry* mountHoldingPath(const std::vector<MountEntry>& mounts, const std::string& path,
                                   dev_t device) {
    // Points into the caller's vector, which must stay alive and unchanged while the result is
    // used.
    const MountEntry* best = nullptr;
    std::size_t bestLength = 0;
    bool bestSameDevice = false;
    for (const auto& entry : mounts) {
        const std::string& point = entry.mountPoint;
        // The added slash keeps /home from claiming /homework. The root needs its own test,
        // because "//" would begin no resolved path.
        const bool isPrefix = point == "/" || path == point || startsWith(path, point + "/");
        if (!isPrefix) continue;
        // Only a preference, since stat on a btrfs subvolume can report another device number than
        // the mount table does.
        const bool sameDevice = entry.major == major(device) && entry.minor == minor(device);
        // A mount of the same device beats any other, whatever its length; among equals the longer
        // mount point wins, so /home/a belongs to /home and not to /. With >= the later of two
        // mounts on one point wins, which is the one covering the other.
        if (best == nullptr || (sameDevice && !bestSameDevice) ||
            (sameDevice == bestSameDevice && point.size() >= bestLength)) {
            best = &entry;
            bestLength = point.size();
            bestSameDevice = sameDevice;
        }
    }
    return best;
}

BackingDisks backingOfNode(const BlockNode& node, const Roots& roots) {
    BackingDisks result;
    result.device = pathToUtf8(devicePathForName(node.name, roots));
    std::set<std::int32_t> disks;
    bool complete = true;
    collectWholeDisksBeneath(node, disks, complete);
    // A partial set is dropped and replaced by an error, so that wholeDisks does not silently lack
    // a disk.
    if (!complete || disks.empty()) {
        result.error = "the sysfs slaves of " + node.name + " do not lead to a whole disk";
        return result;
    }
    result.wholeDisks = sortedNumbers(disks);
    result.complete = true;
    return result;
}

// Every whole disk from the node's own down through "slaves", each with whether
// it is physical (has no slaves of its own).
void walkSlaves(const BlockNode& node, std::map<std::int32_t, bool>& disks, bool& complete, int depth) {
    if (depth > kMaxSlaveDepth) {
        complete = false;
        return;
    }
    // Goes through the whole disk's folder, so a partition such as sda1 leads straight to sda.
    const fs::path slavesFolder = node.wholePath / "slaves";
    const auto slaves = listFolderNames(slavesFolder);
    const auto number = readDiskSequence(node.wholePath);
    // The number is recorded before going deeper, so a disk reached by several ways is walked
    // once. A disk without a number only marks the result incomplete, and its slaves are still
    // followed. For dm-0 (9) on sda1 and sdb1 (disks 1 and 2) the map ends as 1 true, 2 true, 9
    // false.
    if (!number) {
        complete = false;
    } else if (!disks.emplace(*number, slaves && slaves->empty()).second) {
        return;  // already walked from another path
    }
    if (!slaves) {
        complete = false;
        return;
    }
    for (const auto& name : *slaves) {
        const auto slave = blockNodeAtFolder(slavesFolder / name);
        if (!slave) {
            // The remaining slaves are still followed, so as many disks as possible are collected.
            complete = false;
            continue;
        }
        walkSlaves(*slave, disks, complete, depth + 1);
    }
}

}  // namespace

void collectWholeDisksBeneath(const BlockNode& node, std::set<std::int32_t>& disks, bool& complete,
                              int depth) {
    // A fresh map, because an entry already in it stops the walk. volumesOnWholeDisk passes a set
    // that already holds its disk's number. complete is only ever cleared here, so the caller has
    // to start it as true.
    std::map<std::int32_t, bool> found;
    walkSlaves(node, found, complete, depth);
    for (const auto& [number, physical] : found) disks.insert(number);
}

std::optional<BlockNode> findWholeDisk(std::int32_t number, const Roots& roots) {
    return wholeDiskNode(number, roots);
}

std::optional<std::int32_t> wholeDiskNumberFromName(std::string_view nameOrDevicePath, const Roots& roots) {
    const auto node = blockNodeFromDevicePath(nameOrDevicePath, roots);
    if (!node) return std::nullopt;
    // A partition gives the number of its whole disk: sda1 answers with that of sda.
    return readDiskSequence(node->wholePath);
}

WholeDisk describeWholeDiskFolder(const BlockNode& disk, const Roots& roots) {
    WholeDisk out;
    out.name = disk.wholeName;
    out.devicePath = devicePathForName(disk.wholeName, roots);
    if (const auto number = readDiskSequence(disk.wholePath)) {
        out.number = *number;
    } else {
        out.notes.push_back("the kernel publishes no diskseq for " + out.name);
    }
    if (const auto sectors = readUnsigned(disk.wholePath / "size")) {
        out.size = *sectors * 512;  // sysfs counts 512-byte units whatever the block size
    } else {
        out.notes.push_back("the sysfs size of " + out.name + " is missing");
    }
    const auto blockSize = readUnsigned(disk.wholePath / "queue" / "logical_block_size");
    if (blockSize && *blockSize >= 1 && *blockSize <= kMaxBlockSize) {
        out.preferredBlockSize = static_cast<std::uint32_t>(*blockSize);
    } else {
        out.notes.push_back("the sysfs logical block size of " + out.name + " is missing");
    }
    out.removable = readUnsigned(disk.wholePath / "removable").value_or(0) != 0;

    // The order matters: describeIdentity needs the folders found here, and describeMedium needs
    // the bus stored in out.
    const Attachment attachment = classifyAttachment(disk);
    out.interconnect = attachment.interconnect;
    out.bus = attachment.bus;
    describeIdentity(disk, attachment, out);
    describeMedium(disk, out);
    const auto scsiType = readUnsigned(disk.wholePath / "device" / "type");
    // The type counts only beside scsi_level, since other buses can use an attribute of that name
    // for something else.
    out.optical =
        pathExists(disk.wholePath / "device" / "scsi_level") && scsiType && *scsiType == kScsiTypeOptical;
    out.floppy = isPrefixAndNumber(out.name, "fd");

    const auto slaves = listFolderNames(disk.wholePath / "slaves");
    std::map<std::int32_t, bool> beneath;
    bool complete = true;
    // The walk starts with the disk itself, so the loop below leaves out its own number. A plain
    // disk gets no physical stores; dm-0 on an array over disks 1 and 2 gets 1 and 2, without the
    // array.
    walkSlaves(disk, beneath, complete, 0);
    for (const auto& [number, physical] : beneath)
        if (physical && number != out.number) out.physicalStores.push_back(number);
    out.providerChainKnown = complete;
    // Doubt counts as synthesized: a disk passes as physical only when its slaves folder was read,
    // or is absent, and the walk was complete.
    out.synthesized = !slaves || !slaves->empty() || !complete;
    if (!complete)
        out.notes.push_back("the slaves of " + out.name +
                            " could not be followed to a whole disk; its physical store is unknown");
    return out;
}

std::vector<WholeDisk> enumerateWholeDisks(const Roots& roots) {
    const fs::path blockFolder = roots.sys / "block";
    std::error_code ec;
    // Not done through listFolderNames, which turns an absent folder into an empty list and loses
    // the reason; here both are failures that the message has to explain.
    fs::directory_iterator it(blockFolder, ec);
    if (ec) throw ToolError("sysfs could not list " + pathToUtf8(blockFolder) + ": " + ec.message());
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    if (ec) throw ToolError("sysfs could not list " + pathToUtf8(blockFolder) + ": " + ec.message());
    std::vector<WholeDisk> disks;
    for (const auto& name : names) {
        auto node = blockNodeByName(name, roots);
        // A disk that went away after the listing gives no node and is skipped.
        if (!node || node->isPartition || !isListedDisk(*node)) continue;
        WholeDisk disk = describeWholeDiskFolder(*node, roots);
        // A disk without a number could not be looked up again by describeWholeDisk, so it is left
        // out.
        if (disk.number >= 0) disks.push_back(std::move(disk));
    }
    std::sort(disks.begin(), disks.end(),
              [](const WholeDisk& a, const WholeDisk& b) { return a.number < b.number; });
    return disks;
}

std::optional<WholeDisk> describeWholeDisk(std::int32_t number, const Roots& roots) {
    const auto node = findWholeDisk(number, roots);
    if (!node) return std::nullopt;
    return describeWholeDiskFolder(*node, roots);
}

BackingDisks wholeDisksBackingDevice(std::string_view device, const Roots& roots) {
    const auto node = blockNodeFromDevicePath(device, roots);
    if (!node) {
        BackingDisks result;
        result.device = std::string(device);
        result.error = "'" + std::string(device) + "' is not a block device known to sysfs";
        return result;
    }
    return backingOfNode(*node, roots);
}

BackingDisks wholeDisksBackingPath(const fs::path& path, const Roots& roots) {
    BackingDisks result;
    struct stat st {};
    // stat follows links, so st_dev belongs to the filesystem of the target, in line with the
    // canonical path used below.
    if (::stat(path.c_str(), &st) != 0) {
        result.error = "stat " + pathToUtf8(path) + ": " + describeSystemError(static_cast<unsigned>(errno));
        return result;
    }
    const auto mounts = readMountTable(roots);
    if (!mounts) {
        result.error = "the mount table " + pathToUtf8(roots.mountinfo) + " cannot be read";
        return result;
    }
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    // The mount table lists resolved paths, so the canonical form is matched; if resolving fails,
    // the path is tried as given.
    const MountEntry* entry = mountHoldingPath(*mounts, pathToUtf8(ec ? path : resolved), st.st_dev);
    if (entry == nullptr) {
        result.error = "no mount in " + pathToUtf8(roots.mountinfo) + " holds " + pathToUtf8(path);
        return result;
    }
    // Set before the checks below, so that an error result still names the source and type of the
    // mount.
    result.device = entry->source;
    result.filesystemType = entry->filesystemType;
    // Tested before the block device lookup, so a network mount is reported as remote and not
    // merely as lacking a device.
    if (isNetworkFilesystemType(entry->filesystemType)) {
        result.remote = true;
        result.error = "network filesystem (" + entry->filesystemType + " from " + entry->source + ")";
        return result;
    }
    const auto node = mountedBlockNode(*entry, roots);
    if (!node) {
        result.error = "mounted from '" + entry->source + "', which is not a block device";
        return result;
    }
    // This result names the kernel's device instead of the mount source and knows nothing of the
    // mount, so the filesystem type is copied over.
    BackingDisks backing = backingOfNode(*node, roots);
    backing.filesystemType = entry->filesystemType;
    return backing;
}

SystemDisk systemDisk(const Roots& roots) {
    SystemDisk result;
    const auto mounts = readMountTable(roots);
    if (!mounts) {
        result.error = "the mount table " + pathToUtf8(roots.mountinfo) + " cannot be read";
        return result;
    }
    const MountEntry* root = nullptr;
    for (const auto& entry : *mounts)
        if (entry.mountPoint == "/") root = &entry;  // the last one is the one in view
    if (root == nullptr) {
        result.error = "the mount table has no entry for /";
        return result;
    }
    result.rootDevice = root->source;
    const auto node = mountedBlockNode(*root, roots);
    if (!node) {
        result.error = "the root filesystem is mounted from '" + root->source + "', not a block device";
        return result;
    }
    const BackingDisks backing = backingOfNode(*node, roots);
    if (!backing.complete) {
        result.error = backing.error;
        return result;
    }
    std::set<std::int32_t> disks(backing.wholeDisks.begin(), backing.wholeDisks.end());
    // The disks beneath the root that have no slaves of their own; the loop over all disks below
    // compares against them.
    std::set<std::int32_t> physical;
    for (const auto number : backing.wholeDisks) {
        const auto disk = describeWholeDisk(number, roots);
        // Gives up entirely, because a missing disk would make the list of system disks too short.
        if (!disk) {
            result.error =
                "disk " + std::to_string(number) + " vanished while the system disk was being resolved";
            return result;
        }
        if (!disk->synthesized) physical.insert(number);
    }
    std::vector<WholeDisk> all;
    try {
        all = enumerateWholeDisks(roots);
    } catch (const ToolError& error) {
        result.error = error.what();
        return result;
    }
    // Other device-mapper or RAID disks on the system's physical disks (a swap
    // volume beside the root volume) belong to the system drive too.
    for (const auto& disk : all) {
        if (!disk.synthesized) continue;
        const bool onSystemDisk = std::any_of(disk.physicalStores.begin(), disk.physicalStores.end(),
                                              [&](std::int32_t n) { return physical.count(n) != 0; });
        // Example: the root is on dm-0 (9) over disk 1 and swap on dm-1 (10) over the same disk.
        // The set starts as 1, 9 and gains 10, because dm-1 shares disk 1. A disk whose chain is
        // unknown is added as well, since its link to the system drive cannot be ruled out.
        if (!disk.providerChainKnown || onSystemDisk) disks.insert(disk.number);
    }
    result.wholeDisks = sortedNumbers(disks);
    // Set only once every step has succeeded, so a result with an error keeps known as it was.
    result.known = true;
    return result;
}

}  // namespace tvn::sysdisk
