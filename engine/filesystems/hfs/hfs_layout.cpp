#include "filesystems/hfs/hfs_reader.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxForkBlocks = 2000000;
constexpr std::uint32_t kAllocationCheckpoint = 4096;

void addGap(std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length) {
    if (!gaps.empty() && gaps.back().offset + gaps.back().length == offset)
        gaps.back().length += length;
    else
        gaps.push_back({offset, length});
}

}  // namespace

FileLayout HfsReader::layout(const ImageFile& file) {
    const auto& n = node(file.id);
    if (!n.reason.empty()) throw ToolError(n.reason);
    FileLayout out;
    if (file.directory || n.folder) return out;

    bool resource;
    if (file.streamName.empty())
        resource = false;
    else if (file.streamName == hfs::kResourceForkStream)
        resource = true;
    else
        throw ToolError("unknown HFS fork");

    const hfs::Fork fork =
        resolve(resource ? n.resourceFork : n.dataFork, static_cast<std::uint32_t>(file.id), resource);

    const std::uint64_t base = volume_.offset + allocationStart_;
    std::uint64_t fileOffset = 0;
    std::uint64_t blocksSeen = 0;
    for (const auto& e : fork.extents) {
        for (std::uint32_t i = 0; i < e.blockCount && fileOffset < fork.logicalSize; ++i) {
            if (++blocksSeen > kMaxForkBlocks) throw ToolError("HFS payload traversal limit exceeded");
            throwIfCancelled("mapping HFS file");
            const std::uint64_t block = std::uint64_t{e.startBlock} + i;
            const std::uint64_t imageOffset = base + block * blockSize_;
            const std::uint64_t length = std::min<std::uint64_t>(blockSize_, fork.logicalSize - fileOffset);
            const bool unavailable = !allocated(block);
            if (!out.extents.empty() && out.extents.back().unavailable == unavailable &&
                out.extents.back().imageOffset + out.extents.back().length == imageOffset) {
                out.extents.back().length += length;
            } else {
                FileExtent piece;
                piece.imageOffset = imageOffset;
                piece.fileOffset = fileOffset;
                piece.length = length;
                piece.unavailable = unavailable;
                out.extents.push_back(std::move(piece));
            }
            fileOffset += length;
        }
    }

    std::uint64_t missing = 0;
    for (const auto& e : out.extents) {
        if (e.unavailable) {
            addGap(out.gaps, e.fileOffset, e.length);
            out.detail = "HFS data references unallocated blocks";
            missing += e.length;
            continue;
        }
        for (const auto& g : source_.gaps(e.imageOffset, e.length)) {
            addGap(out.gaps, e.fileOffset + (g.offset - e.imageOffset), g.length);
            missing += g.length;
        }
    }
    if (missing != 0) out.state = missing >= fork.logicalSize ? FileState::missing : FileState::partial;
    return out;
}

std::vector<BadRegion> HfsReader::allocatedRanges() {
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
