#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/sysdisk/sysfs.h"

namespace tvn::sysdisk {

// One volume that lives on a whole disk: a partition, the disk itself when it
// carries a filesystem directly, or a device-mapper or RAID device built on it.
struct Volume {
    std::string name;        // kernel name, such as sda1 or dm-2
    std::string content;     // partition type from the partition table; empty when unknown
    std::string kind;        // filesystem type from its superblock (libblkid); empty when unknown
    std::string label;       // volume label; empty when none or unknown
    std::uint64_t size = 0;  // bytes
    std::vector<std::string> mountPoints;    // every mount point of it, in mount-table order
    bool isActiveSwap = false;               // in use as swap (the swap table names it)
    std::vector<std::int32_t> backingDisks;  // whole disks beneath it, ascending; holds the listed disk
    bool onSeveralPhysicalDisks = false;     // more than one backing disk is physical
};

struct VolumeListing {
    std::vector<Volume> volumes;      // sorted by name, byte-wise
    bool complete = true;             // false when a volume could have been missed
    std::vector<std::string> errors;  // one sentence per problem, in the order found
};

// Every volume on the whole disk with that number: the disk itself when nothing
// is built on it, its partitions, and the device-mapper and RAID devices built on
// it at any depth. A device is listed when nothing is built on it, when it holds a
// filesystem, when it is mounted or when it is active swap. Never throws for an
// expected failure: every problem is a sentence in the listing, and every one that
// could hide a volume clears complete. Reads sysfs, the mount and swap tables and
// each candidate's superblock on every call; keeps no state.
VolumeListing volumesOnWholeDisk(std::int32_t number, const Roots& roots = {});

}  // namespace tvn::sysdisk
