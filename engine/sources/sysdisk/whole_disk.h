#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sysdisk/sysfs.h"

namespace tvn::sysdisk {

// The whole disks of the machine as sysfs describes them. Nothing here opens a
// device or reads a sector: answers come from sysfs and the mount table, and
// failures are texts in the result (only the listing throws). Every function is
// safe from any thread and keeps no state.

// One whole disk (a /sys/block entry).
struct WholeDisk {
    std::int32_t number = -1;          // the kernel's diskseq; -1 when it publishes none
    std::string name;                  // kernel name, such as sda, nvme0n1, dm-0, loop3
    std::filesystem::path devicePath;  // the device folder followed by the name
    std::string product;               // model of the storage device
    std::string vendor;                // vendor of the storage device ("ATA" from libata is dropped)
    std::string serial;                // serial number (VPD page 80 first)
    std::string mediumType;            // "Rotational", "Solid State" or empty when unknown
    std::string interconnect;          // the kernel's attachment word: usb, ata, nvme, mmc, virtio, loop, ...
    std::string bus;                   // bus class derived from the interconnect
    std::uint64_t size = 0;            // bytes; 0 when missing
    std::uint32_t preferredBlockSize = 0;  // logical block size; 0 when missing or out of range
    bool optical = false;
    bool floppy = false;
    bool removable = false;
    bool synthesized = false;  // built on other block devices (device-mapper, RAID), or unresolvable
    std::vector<std::int32_t> physicalStores;  // the physical whole disks beneath it, ascending
    bool providerChainKnown = true;            // the walk down its slaves completed
    std::vector<std::string> notes;            // one sentence for each thing that could not be read
};

// The whole disks behind a device or a path.
struct BackingDisks {
    std::string device;          // the device path examined, or a path's mount source
    std::string filesystemType;  // for a path: the mount's filesystem type
    bool remote = false;         // for a path: it lies on a network filesystem
    bool complete = false;
    std::vector<std::int32_t> wholeDisks;  // every whole disk involved, ascending
    std::string error;                     // why the answer is incomplete; empty when complete
};

// The whole disks that carry the running system.
struct SystemDisk {
    bool known = false;
    std::string rootDevice;  // the mount source of /
    std::vector<std::int32_t> wholeDisks;
    std::string error;
};

// The disk number of the whole disk holding a device, given by kernel name or by
// device path (a partition gives its disk's number); none when sysfs knows no such
// device or its disk publishes no diskseq.
std::optional<std::int32_t> wholeDiskNumberFromName(std::string_view nameOrDevicePath,
                                                    const Roots& roots = {});

// Every whole disk with a disk number, ascending by number. Hidden disks, RAM
// disks and loop devices without a backing file are left out. Throws ToolError
// when the list of whole disks cannot be read.
std::vector<WholeDisk> enumerateWholeDisks(const Roots& roots = {});

// One whole disk by its number; none when no whole disk carries it.
std::optional<WholeDisk> describeWholeDisk(std::int32_t number, const Roots& roots = {});

// The whole disks behind a device path or kernel name, through the slaves of
// device-mapper and RAID devices.
BackingDisks wholeDisksBackingDevice(std::string_view device, const Roots& roots = {});

// The whole disks behind the filesystem holding an existing path.
BackingDisks wholeDisksBackingPath(const std::filesystem::path& path, const Roots& roots = {});

// The disks of the root filesystem, with every other device-mapper or RAID disk
// built on the same physical disks.
SystemDisk systemDisk(const Roots& roots = {});

// Layer-internal helpers shared with the volume listing.

// The sysfs node of the whole disk with that number; none when no listed disk has it.
std::optional<BlockNode> findWholeDisk(std::int32_t number, const Roots& roots);

// Describes the whole disk in a canonical sysfs folder.
WholeDisk describeWholeDiskFolder(const BlockNode& wholeDisk, const Roots& roots);

// Adds the number of the node's whole disk and of every whole disk beneath it
// (through "slaves", at any depth) to the set; clears complete when a step cannot
// be followed or a disk has no number.
void collectWholeDisksBeneath(const BlockNode& node, std::set<std::int32_t>& disks, bool& complete,
                              int depth = 0);

}  // namespace tvn::sysdisk
