/*
 * Builds the list of volumes on one whole disk. It first walks from the disk down through
 * partitions and holders to collect candidates, then reduces the mount and swap tables to kernel
 * device names. Each candidate is then probed with libblkid, joined with those tables by name,
 * dropped if it is only a layer for something else, and traced back to the whole disks beneath it.
 * Once the disk has been found, a problem adds a sentence to the listing and the work goes on with
 * what could be read.
 */
#include "sources/sysdisk/volumes.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "sources/sysdisk/mount_table.h"
#include "sources/sysdisk/whole_disk.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::sysdisk {

namespace {

namespace fs = std::filesystem;

// Ends the recursion if holders nest too deeply or lead in a circle; passing the limit marks the
// walk as incomplete.
constexpr int kMaxWalkDepth = 64;

// What a volume's own first sectors say about it.
struct Superblock {
    std::string type;
    std::string label;
    std::string usage;          // "filesystem", "raid", "crypto", "other"
    std::string partitionType;  // type of its entry in the parent's partition table
};

// Owns one libblkid handle from construction to destruction. Call read() only when openError() is
// 0, because it uses the handle without checking it.
class BlkidProbe {
public:
    explicit BlkidProbe(const fs::path& device) : probe_(blkid_new_probe_from_filename(device.c_str())) {
        // EIO stands in when errno is 0, so a missing handle always shows as a nonzero
        // openError().
        if (probe_ == nullptr) error_ = errno != 0 ? errno : EIO;
    }
    ~BlkidProbe() {
        if (probe_ != nullptr) blkid_free_probe(probe_);
    }
    // A copy would free the same handle a second time.
    BlkidProbe(const BlkidProbe&) = delete;
    BlkidProbe& operator=(const BlkidProbe&) = delete;

    int openError() const { return error_; }

    Superblock read() {
        Superblock found;
        // libblkid returns only the values asked for beforehand, and partition probing is off by
        // default, so this setup has to come before the probe runs.
        blkid_probe_enable_superblocks(probe_, 1);
        blkid_probe_set_superblocks_flags(probe_,
                                          BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
        blkid_probe_enable_partitions(probe_, 1);
        blkid_probe_set_partitions_flags(probe_, BLKID_PARTS_ENTRY_DETAILS);
        // Ambiguous or unknown contents leave every field empty.
        if (blkid_do_safeprobe(probe_) != 0) return found;
        found.type = value("TYPE");
        found.label = value("LABEL");
        found.usage = value("USAGE");
        found.partitionType = value("PART_ENTRY_TYPE");
        return found;
    }

private:
    std::string value(const char* name) {
        const char* data = nullptr;
        std::size_t length = 0;
        if (blkid_probe_lookup_value(probe_, name, &data, &length) != 0 || data == nullptr) return {};
        // The data belongs to the probe, so it is copied. The length of a text value counts its
        // closing NUL, which the loop removes: ext4 arrives with length 5.
        std::string text(data, length);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }

    blkid_probe probe_ = nullptr;
    int error_ = 0;
};

// DOS extended partitions only hold the chain of logical partitions.
bool isExtendedPartitionType(std::string_view type) {
    return type == "0x5" || type == "0xf" || type == "0x85";
}

// A device met on the walk. leaf is true only when its children could be read and there are none.
struct Candidate {
    BlockNode node;
    bool leaf = false;
};

// The devices built on a node: a whole disk's partitions, then its holders.
std::optional<std::vector<BlockNode>> childrenOf(const BlockNode& node) {
    std::vector<BlockNode> children;
    // partitionsOf looks in the whole disk's folder, so for a partition it would return the
    // partition itself and its siblings, and the walk would go round in circles.
    if (!node.isPartition) children = partitionsOf(node);
    const fs::path holdersFolder = node.path / "holders";
    const auto holders = listFolderNames(holdersFolder);
    // One unreadable entry voids the whole answer, so a partial list of children is not taken for
    // a full one.
    if (!holders) return std::nullopt;
    for (const auto& name : *holders) {
        auto holder = blockNodeAtFolder(holdersFolder / name);
        if (!holder) return std::nullopt;
        children.push_back(std::move(*holder));
    }
    return children;
}

// Depth-first walk of everything built on the node; every device met is appended.
void collectVolumeCandidates(const BlockNode& node, std::vector<Candidate>& out, bool& complete, int depth) {
    if (depth > kMaxWalkDepth) {
        complete = false;
        return;
    }
    const auto children = childrenOf(node);
    if (!children) {
        complete = false;
        return;
    }
    for (const auto& child : *children) {
        const auto grandChildren = childrenOf(child);
        // With dm-0 built on sda1, this appends sda1 as no leaf and then dm-0 as a leaf. A device
        // reached by two ways is appended twice; the caller drops the repeat. Unreadable children
        // are reported by the recursive call below.
        out.push_back({child, grandChildren && grandChildren->empty()});
        collectVolumeCandidates(child, out, complete, depth + 1);
    }
}

bool isPhysicalDisk(std::int32_t number, const Roots& roots) {
    const auto disk = describeWholeDisk(number, roots);
    return disk && !disk->synthesized;
}

}  // namespace

VolumeListing volumesOnWholeDisk(std::int32_t number, const Roots& roots) {
    VolumeListing listing;
    if (number < 0) {
        listing.complete = false;
        listing.errors.push_back("disk number must be non-negative");
        return listing;
    }
    const auto disk = describeWholeDisk(number, roots);
    const auto diskNode = disk ? blockNodeByName(disk->name, roots) : std::nullopt;
    if (!diskNode) {
        listing.complete = false;
        listing.errors.push_back("disk " + std::to_string(number) + " is not a whole disk in sysfs");
        return listing;
    }

    std::vector<Candidate> candidates;
    bool walkComplete = true;
    const auto diskChildren = childrenOf(*diskNode);
    // The walk appends only what lies beneath its starting node, so a disk with nothing built on
    // it has to be added here.
    if (diskChildren && diskChildren->empty()) candidates.push_back({*diskNode, true});
    collectVolumeCandidates(*diskNode, candidates, walkComplete, 0);
    if (!walkComplete) {
        listing.complete = false;
        listing.errors.push_back("the sysfs tree of " + diskNode->name + " could not be walked completely");
    }

    // Which kernel device each mount and each swap area comes from.
    std::vector<std::pair<std::string, std::string>> mountedNames;  // device name, mount point
    // Pairs in a vector keep the table's order and let one device have several mount points.
    // Mounts without a block device yield no node and drop out.
    if (const auto mounts = readMountTable(roots)) {
        for (const auto& entry : *mounts)
            if (const auto node = mountedBlockNode(entry, roots))
                mountedNames.emplace_back(node->name, entry.mountPoint);
    } else {
        listing.complete = false;
        listing.errors.push_back("the mount table " + pathToUtf8(roots.mountinfo) + " cannot be read");
    }
    std::set<std::string> swapNames;
    if (const auto swaps = readSwapAreas(roots)) {
        // A swap file's path lies outside the device folder and gives no node, so only swap
        // devices are kept.
        for (const auto& file : *swaps)
            if (const auto node = blockNodeFromDevicePath(file, roots)) swapNames.insert(node->name);
    } else {
        listing.complete = false;
        listing.errors.push_back("the swap table " + pathToUtf8(roots.swaps) + " cannot be read");
    }

    std::set<std::string> seen;
    bool probeErrorReported = false;
    for (const auto& candidate : candidates) {
        const BlockNode& node = candidate.node;
        // An array over sda1 and sda2 is met twice but listed once.
        if (node.name.empty() || !seen.insert(node.name).second) continue;

        Volume volume;
        volume.name = node.name;
        // sysfs counts in 512-byte units, so 2048 means 1048576 bytes; a missing size becomes 0.
        volume.size = readUnsigned(node.path / "size").value_or(0) * 512;
        Superblock superblock;
        BlkidProbe probe(devicePathForName(node.name, roots));
        if (probe.openError() == 0) {
            superblock = probe.read();
        } else if (!probeErrorReported) {
            // Missing rights would fail alike for every device, so only the first failure is
            // reported.
            probeErrorReported = true;
            listing.errors.push_back("volumes could not be opened for probing (" +
                                     describeSystemError(static_cast<unsigned>(probe.openError())) +
                                     "); filesystem kinds unknown");
        }
        volume.content = superblock.partitionType;
        volume.kind = superblock.type;
        volume.label = superblock.label;
        for (const auto& [name, mountPoint] : mountedNames)
            if (name == node.name) volume.mountPoints.push_back(mountPoint);
        volume.isActiveSwap = swapNames.count(node.name) != 0;

        const bool mountable = superblock.usage == "filesystem";
        // With dm-0 on an encrypted sda2, sda2 is no leaf and its usage is "crypto", so it is left
        // out and dm-0 stands for the data.
        if (!candidate.leaf && !mountable && volume.mountPoints.empty() && !volume.isActiveSwap) continue;
        // Logical partitions are siblings of the extended one in sysfs, so it looks like a leaf
        // and passes the test above.
        if (node.isPartition && isExtendedPartitionType(volume.content) && volume.mountPoints.empty())
            continue;

        std::set<std::int32_t> backing{number};
        bool resolved = true;
        collectWholeDisksBeneath(node, backing, resolved);
        if (!resolved) {
            listing.complete = false;
            listing.errors.push_back(node.name + ": backing disks could not be resolved");
        }
        volume.backingDisks.assign(backing.begin(), backing.end());
        // The walk also returns composed devices. For dm-0 with number 9 over disks 1 and 2,
        // backingDisks is 1, 2, 9, of which two are physical.
        const auto physical = std::count_if(volume.backingDisks.begin(), volume.backingDisks.end(),
                                            [&](std::int32_t n) { return isPhysicalDisk(n, roots); });
        volume.onSeveralPhysicalDisks = physical > 1;
        listing.volumes.push_back(std::move(volume));
    }
    std::sort(listing.volumes.begin(), listing.volumes.end(),
              [](const Volume& a, const Volume& b) { return a.name < b.name; });
    return listing;
}

}  // namespace tvn::sysdisk
