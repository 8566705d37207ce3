#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvn::sysdisk {

// The disk layer's view of the kernel: the sysfs tree, the device folder and the
// process's mount and swap tables. The defaults are the live system; tests point
// them at small fixture trees. Every function of the layer takes one.
struct Roots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path swaps = "/proc/swaps";
};

// Removes every trailing blank or NUL byte, then every leading blank (leading NUL
// bytes stay). Attribute texts, models and serials pass through it.
std::string trimSpaces(std::string_view text);

// The text of one sysfs attribute file without its final line feed; none when the
// file cannot be read. Reads at most 64 KiB.
std::optional<std::string> readAttribute(const std::filesystem::path& file);

// The bytes of a binary attribute (such as a VPD page) exactly as read; none when
// the file cannot be read.
std::optional<std::string> readBinaryAttribute(const std::filesystem::path& file);
// The first maxBytes of a file read to its end; none when it cannot be read.
std::optional<std::string> readBoundedFile(const std::filesystem::path& file, std::size_t maxBytes);

// readAttribute followed by trimSpaces; empty when unreadable.
std::string readTrimmed(const std::filesystem::path& file);

// A decimal attribute of at least 0; none when absent or not a plain number.
std::optional<std::uint64_t> readUnsigned(const std::filesystem::path& file);

// The last component of a symbolic link's target (a device's "subsystem" or
// "driver" link); empty when the link is missing.
std::string linkTargetName(const std::filesystem::path& link);

// One block device as sysfs shows it: a whole disk or a partition.
struct BlockNode {
    std::string name;            // kernel name: sda, sda1, nvme0n1p2, dm-0
    std::filesystem::path path;  // its canonical sysfs folder
    bool isPartition = false;
    std::string wholeName;            // the whole disk's kernel name (the name itself for a disk)
    std::filesystem::path wholePath;  // the whole disk's canonical sysfs folder
};

// The block device whose sysfs folder (or a link to it, such as an entry of
// "slaves" or "holders") is given; none when it is not a block device folder.
std::optional<BlockNode> blockNodeAtFolder(const std::filesystem::path& folder);

// The block device of a kernel name (sysfs class/block); none when unknown.
std::optional<BlockNode> blockNodeByName(std::string_view name, const Roots& roots);

// The block device with that device number (sysfs dev/block/M:m).
std::optional<BlockNode> blockNodeByDevNumber(unsigned major, unsigned minor, const Roots& roots);

// The block device behind a device path: the path itself, or a link in the device
// folder (such as a mapper or by-id name) resolved inside it. A bare kernel name is
// accepted too. None when the path does not name a block device known to sysfs.
std::optional<BlockNode> blockNodeFromDevicePath(std::string_view devicePath, const Roots& roots);

// The kernel name behind a device path: the part after the device folder, with
// links inside that folder resolved and "/" written as "!" the way sysfs names
// nested device nodes. A text outside the device folder comes back unchanged.
std::string kernelNameFromDevicePath(std::string_view devicePath, const Roots& roots);

// The device path of a kernel name: the device folder followed by the name ("!"
// written as "/").
std::filesystem::path devicePathForName(std::string_view kernelName, const Roots& roots);

// The names listed in a sysfs folder such as "slaves" or "holders", sorted; an
// absent folder is an empty list. A folder that exists but cannot be read gives none.
std::optional<std::vector<std::string>> listFolderNames(const std::filesystem::path& folder);

// The partitions of a whole disk (sub-folders carrying a "partition" file), sorted by name.
std::vector<BlockNode> partitionsOf(const BlockNode& wholeDisk);

// The device folders above a sysfs folder, nearest first, up to (not including)
// the sysfs devices folder. Follows the canonical path; empty when it cannot be resolved.
std::vector<std::filesystem::path> deviceAncestors(const std::filesystem::path& folder);

// Whether a path exists; an error reading it counts as no.
bool pathExists(const std::filesystem::path& path);

// The kernel's diskseq of a whole disk folder; none when it publishes none.
std::optional<std::int32_t> readDiskSequence(const std::filesystem::path& wholeDiskFolder);

}  // namespace tvn::sysdisk
