#include "filesystems/common/layout_builder.h"
#include "filesystems/hfs/hfs_internal.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxForkBlocks = 2000000;
constexpr std::uint32_t kAllocationCheckpoint = 4096;

}  // namespace

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout hfs::Filesystem::layout(const ImageFile& file) {
    return listingIssues_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout hfs::Filesystem::unmarkedLayout(const ImageFile& file) {
    const auto& n = node(file.id);
    if (!n.reason.empty()) throw ToolError(n.reason);
    if (file.directory || n.folder) {
        // A folder's marks (restored, short of its count, read through a
        // copy) were made as the catalogue was read.
        return listingIssues_.folderLayout(file.path);
    }

    bool resource;
    if (file.streamName.empty())
        resource = false;
    else if (file.streamName == hfs::kResourceForkStream)
        resource = true;
    else
        throw ToolError("unknown HFS fork");

    hfs::Fork fork;
    std::string overflow;  // an overflow record used despite a failed check
    try {
        fork = resolve(resource ? n.resourceFork : n.dataFork, static_cast<std::uint32_t>(file.id), resource,
                       &overflow);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        listingIssues_.addUnreadableEntry(file.path, e.what());
        throw;
    }

    const std::uint64_t base = volume_.offset + allocationStart_;
    LayoutBuilder builder(source_, volume_.offset + volume_.length);
    // The first of what placed its bytes without being confirmed; the volume's
    // own line names the root folder, the record's the entry.
    const auto record = unverifiedRecords_.find(static_cast<std::uint32_t>(file.id));
    if (!catalogUnverified_.empty()) {
        builder.markUnverified("read through " + catalogUnverified_);
    } else if (record != unverifiedRecords_.end()) {
        builder.markUnverified("read through " + record->second);
    } else if (!overflow.empty()) {
        builder.markUnverified("read through " + overflow);
        listingIssues_.addUnverifiedEntry(file.path, overflow);
    }
    std::uint64_t blocksSeen = 0;
    for (const auto& e : fork.extents) {
        for (std::uint32_t i = 0; i < e.blockCount && builder.end() < fork.logicalSize; ++i) {
            if (++blocksSeen > kMaxForkBlocks) throw ToolError("HFS payload traversal limit exceeded");
            throwIfCancelled("mapping HFS file");
            const std::uint64_t block = std::uint64_t{e.startBlock} + i;
            const std::uint64_t imageOffset = base + block * blockSize_;
            const std::uint64_t length =
                std::min<std::uint64_t>(blockSize_, fork.logicalSize - builder.end());
            if (allocated(block)) {
                builder.addData(imageOffset, length);
            } else {
                builder.addUnavailable(length, imageOffset);
                builder.setDetail("HFS data references unallocated blocks");
            }
        }
    }
    return builder.finish(fork.logicalSize, "HFS file data lies beyond the end of the image");
}

std::vector<BadRegion> hfs::Filesystem::allocatedRanges() {
    std::vector<BadRegion> ranges;
    appendAllocatedRange(ranges, volume_.offset, allocationStart_);
    const std::uint64_t base = volume_.offset + allocationStart_;
    for (std::uint64_t block = 0; block < totalBlocks_;) {
        if (block % kAllocationCheckpoint == 0) throwIfCancelled("reading HFS allocation");
        // Whole bytes of free blocks are skipped; allocated runs are appended one
        // run at a time, so a run of set bits becomes one range.
        if (block % 8 == 0 && bitmap_[block / 8] == std::byte{0}) {
            block += 8;
            continue;
        }
        if (!allocated(block)) {
            ++block;
            continue;
        }
        std::uint64_t end = block + 1;
        while (end < totalBlocks_ && end % kAllocationCheckpoint != 0 && allocated(end)) ++end;
        appendAllocatedRange(ranges, base + block * blockSize_, (end - block) * blockSize_);
        block = end;
    }
    return ranges;
}

}  // namespace tvn
