// The block map of an inode (extent tree or indirect blocks) and the layout
// of its data.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/ext/ext_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn::ext {

namespace {

// Turns an inode's block map into byte ranges of data and zeros that cover the file's size. Unless
// the data is inline, mapping() has a RunCollector walk the extent tree or the indirect pointers,
// fetching map blocks through metadata(); both walks hand what they find to record(), which checks
// it and joins it into runs in logical order. The walks share a step counter and a set of visited
// blocks, so a looping map ends in an error. A collector serves one collect(), and failedBlock()
// has its answer only after that.
constexpr std::uint64_t kMaxSteps = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
// Counts data blocks only, not holes or unwritten extents: with 4096-byte blocks the limit is
// 8,192,000,000 bytes of data in one file.
constexpr std::uint64_t kMaxPayloadBlocks = 2'000'000;
constexpr std::uint64_t kLogicalLimit = std::uint64_t{1} << 32;

}  // namespace

// Collects the logically contiguous runs of one inode's block map.
class RunCollector {
public:
    RunCollector(Filesystem& reader, const Inode& inode) : reader_(reader), inode_(inode) {}

    std::vector<Run> collect() {
        const std::uint64_t bs = reader_.blockSize_;
        // A size of 10,000 with 4096-byte blocks needs 3. Only the indirect walk stops at this
        // count; extents past it are recorded too, and mapping() drops them.
        needed_ = divideRoundingUp(inode_.size, bs);
        const std::span<const std::byte> area(inode_.raw.data() + inode::kBlockArea, inode::kBlockAreaSize);
        if (inode_.flags & inode::kFlagExtents) {
            if (!(reader_.incompatFeatures_ & feature::kIncompatExtents))
                throw ToolError("ext inode extent flag lacks filesystem feature");
            walkNode(area, loadLe16(area.data() + extent::kDepth), 0, kLogicalLimit, std::nullopt);
            return std::move(runs_);
        }
        const std::uint64_t p = bs / 4;
        for (std::size_t i = 0; i < 12 && mapped_ < needed_; ++i)
            walkIndirect(loadLe32(area.data() + 4 * i), 0, 1);
        // Blocks covered by one pointer: with 1024-byte blocks p is 256, and slots 12, 13 and 14
        // cover 256, 65,536 and 16,777,216.
        std::uint64_t span = p;
        for (std::size_t i = 12; i < 15; ++i) {
            if (mapped_ < needed_)
                walkIndirect(loadLe32(area.data() + 4 * i), static_cast<int>(i - 11), span);
            span *= p;
        }
        if (mapped_ < needed_) throw ToolError("ext file exceeds indirect mapping capacity");
        return std::move(runs_);
    }

    // The first extent block used although it fails its checksum.
    const std::optional<std::uint64_t>& failedBlock() const { return failedBlock_; }

private:
    // Nodes, pointers and records each cost a step, so a block mapped by its own pointer costs
    // two, even when record() joins it to the last run.
    void step(const char* limitText) {
        if (++steps_ > kMaxSteps) throw ToolError(limitText);
    }

    // Called before a map block is read. A second arrival fails whether it comes from a loop or
    // from two parents sharing a child; a full set fails with the same text.
    void visit(std::uint64_t block, const char* cycleText) {
        if (visited_.size() >= kMaxVisitedBlocks || !visited_.insert(block).second)
            throw ToolError(cycleText);
    }

    // `block` is the node's own block; the root, in the inode, has none.
    void walkNode(std::span<const std::byte> node, std::uint64_t depth, std::uint64_t low, std::uint64_t high,
                  std::optional<std::uint64_t> block) {
        throwIfCancelled("reading ext extent tree");
        step("ext extent traversal limit exceeded");
        ByteCursor c(node, "invalid ext extent node");
        const std::uint16_t magic = c.le16At(extent::kMagic);
        const std::uint16_t entries = c.le16At(extent::kEntries);
        const std::uint16_t capacity = c.le16At(extent::kCapacity);
        const std::uint16_t nodeDepth = c.le16At(extent::kDepth);
        const bool checked = block && reader_.metadataChecksums_;
        // The checksum follows the entries, so a checked node has 4 bytes less for them: a
        // 4096-byte block with a 12-byte header and 12-byte entries leaves 4080 bytes, room for
        // 340.
        const std::uint64_t room = node.size() - extent::kHeaderSize - (checked ? 4 : 0);
        // An index node needs an entry, but a leaf may be empty, as in a file with no blocks. The
        // capacity must pass here before it is used to find the checksum.
        if (magic != extent::kMagicValue || depth > 5 || depth != nodeDepth || capacity < 1 ||
            std::uint64_t{capacity} * extent::kEntrySize > room || entries > capacity ||
            (depth > 0 && entries == 0))
            throw ToolError("invalid ext extent node");
        if (checked) {
            const std::size_t covered = extent::kHeaderSize + std::size_t{capacity} * extent::kEntrySize;
            if (node.size() < covered + 4) throw ToolError("invalid ext extent node");
            // The checksum guards the whole node: one whose header checks out is
            // used all the same, each entry checked as it is read, and named.
            if (crc32cUpdate(inode_.checksumSeed, node.data(), covered) != loadLe32(node.data() + covered) &&
                !failedBlock_)
                failedBlock_ = block;
        }
        if (depth > 0) {
            for (std::size_t i = 0; i < entries; ++i) {
                const std::byte* e = node.data() + extent::kHeaderSize + extent::kEntrySize * i;
                const std::uint64_t first = loadLe32(e + extent::kIndexFirst);
                if (first < low || first >= high) throw ToolError("unordered ext extent tree");
                // A child's range ends where the next entry begins, or at the parent's end for the
                // last: entries at 0, 100 and 250 under [0, 400) give [0, 100), [100, 250) and
                // [250, 400). The read relies on the first block being the field that opens an
                // entry.
                const std::uint64_t end = i + 1 < entries ? loadLe32(e + extent::kEntrySize) : high;
                if (end <= first || end > high) throw ToolError("invalid ext index range");
                const std::uint64_t child = loadLe32(e + extent::kIndexChildLow) |
                                            std::uint64_t{loadLe16(e + extent::kIndexChildHigh)} << 32;
                visit(child, "cyclic ext extent tree");
                const auto bytes = reader_.metadata(child);
                walkNode(bytes, depth - 1, first, end, child);
            }
            return;
        }
        // Extents may leave gaps, which mapping() fills with zeros, but may not overlap or go
        // backwards.
        std::uint64_t previousEnd = low;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::byte* e = node.data() + extent::kHeaderSize + extent::kEntrySize * i;
            const std::uint64_t first = loadLe32(e + extent::kLeafFirst);
            if (first < low || first >= high || first < previousEnd)
                throw ToolError("unordered ext extent tree");
            std::uint64_t length = loadLe16(e + extent::kLeafLength);
            // The marker value itself is a written extent of full length, so the test is strict:
            // with the format's 32,768, a stored 32,768 is that many written blocks and 32,769 is
            // one unwritten block.
            const bool uninitialized = length > extent::kUninitializedLength;
            if (uninitialized) length -= extent::kUninitializedLength;
            const std::uint64_t start = loadLe32(e + extent::kLeafStartLow) |
                                        std::uint64_t{loadLe16(e + extent::kLeafStartHigh)} << 32;
            // Each bound is tested before it is subtracted from, so the differences can't wrap.
            // Unwritten extents must lie inside the volume as well, which record() doesn't ask of
            // them.
            if (length == 0 || length > high - first || start < reader_.firstDataBlock_ ||
                start >= reader_.blockCount_ || length > reader_.blockCount_ - start)
                throw ToolError("invalid ext extent length");
            previousEnd = first + length;
            record({first, start, length, uninitialized});
        }
    }

    // Indirect pointers carry no logical number, so mapped_ is the position: pointers are taken in
    // order, and each hole or data block moves it on. At level 0 the pointer names a data block.
    void walkIndirect(std::uint32_t pointer, int level, std::uint64_t span) {
        if (mapped_ >= needed_) return;
        throwIfCancelled("reading ext indirect blocks");
        step("ext indirect traversal limit exceeded");
        if (pointer == 0) {
            // A zero pointer leaves its whole span a hole, cut at the file's end: with 268 of 1000
            // blocks mapped, a span of 65,536 gives 732.
            const std::uint64_t count = std::min(needed_ - mapped_, span);
            record({mapped_, 0, count, true});
            mapped_ += count;
            return;
        }
        if (level == 0) {
            record({mapped_, pointer, 1, false});
            mapped_ += 1;
            return;
        }
        visit(pointer, "cyclic ext indirect mapping");
        const auto bytes = reader_.metadata(pointer);
        const std::uint64_t childSpan = span / (reader_.blockSize_ / 4);
        for (std::size_t i = 0; i + 4 <= bytes.size() && mapped_ < needed_; i += 4)
            walkIndirect(loadLe32(bytes.data() + i), level - 1, childSpan);
    }

    void record(const Run& run) {
        step("ext mapping traversal limit exceeded");
        if (run.blockCount == 0) return;
        // Holes carry physical block 0, so only written runs are held to the volume's bounds.
        if (!run.uninitialized &&
            (run.physicalBlock < reader_.firstDataBlock_ || run.physicalBlock >= reader_.blockCount_ ||
             run.blockCount > reader_.blockCount_ - run.physicalBlock))
            throw ToolError("invalid ext payload extent");
        if (run.logicalBlock > kLogicalLimit || run.blockCount > kLogicalLimit - run.logicalBlock)
            throw ToolError("ext logical extent overflow");
        // Adjacent runs from the block map join here, so a file of single
        // pointers does not become one run per block.
        if (!runs_.empty()) {
            auto& last = runs_.back();
            // Single blocks 500, 501 and 502 in a row become one run of 3. Unwritten runs join
            // whatever their physical blocks, so physicalBlock doesn't describe the whole of a
            // joined one; mapping() doesn't read it.
            if (last.uninitialized == run.uninitialized &&
                last.logicalBlock + last.blockCount == run.logicalBlock &&
                (run.uninitialized || last.physicalBlock + last.blockCount == run.physicalBlock)) {
                last.blockCount += run.blockCount;
                return;
            }
        }
        runs_.push_back(run);
    }

    Filesystem& reader_;
    const Inode& inode_;
    std::vector<Run> runs_;
    std::unordered_set<std::uint64_t> visited_;
    std::uint64_t steps_ = 0;
    std::uint64_t needed_ = 0;
    std::uint64_t mapped_ = 0;
    std::optional<std::uint64_t> failedBlock_;
};

// A block the bitmap has free is noted against its group and still read. With first data block 1
// and 8192 blocks per group, block 8193 falls in group 1.
std::vector<std::byte> Filesystem::metadata(std::uint64_t block) {
    if (block < firstDataBlock_ || block >= blockCount_) throw ToolError("ext block outside filesystem");
    if (!allocated(block))
        noteBitmapDisagrees(static_cast<std::uint32_t>((block - firstDataBlock_) / blocksPerGroup_), false);
    return readVolume(block * blockSize_, blockSize_);
}

// Names one cause, the first that holds, from the inode's own checksum out to the superblock.
// Callers take an empty result as nothing to mark.
std::string Filesystem::unverifiedDetail(const Inode& in, bool failedExtentBlock) const {
    if (in.checksumFailed) return "read through an ext inode that fails its checksum";
    if (failedExtentBlock) return "read through an ext extent block that fails its checksum";
    if (in.placedByFailedDescriptor)
        return "read through an ext inode placed by a group descriptor that fails its checksum";
    return superblockUnverified_;
}

// Without a path, a failing extent block is not added to the issues, but the layout is marked all
// the same.
FileLayout Filesystem::mapping(const Inode& in, const std::string* path) {
    if (!in.unsupportedReason.empty()) throw ToolError(in.unsupportedReason);
    if (in.flags & inode::kFlagInline) {
        FileLayout layout = inlineLayout(in);
        if (const std::string detail = unverifiedDetail(in, false); !detail.empty())
            markUnverified(layout, detail);
        return layout;
    }
    const std::uint64_t bs = blockSize_;
    RunCollector collector(*this, in);
    const auto runs = collector.collect();
    if (collector.failedBlock() && path)
        issues_.addUnverifiedEntry(*path, "ext extent block " + std::to_string(*collector.failedBlock()) +
                                              ", which fails its checksum");
    LayoutBuilder layout(source_, volume_.offset + volume_.length);
    if (const std::string detail = unverifiedDetail(in, collector.failedBlock().has_value()); !detail.empty())
        layout.markUnverified(detail);
    std::uint64_t dataBlocks = 0;
    for (const auto& run : runs) {
        const std::uint64_t start = run.logicalBlock * bs;
        // Runs are in ascending logical order, so the rest lie past the size too.
        if (start >= in.size) break;
        if (start < layout.end()) throw ToolError("overlapping ext logical runs");
        layout.addZero(start - layout.end());
        const std::uint64_t bytes = std::min(in.size - start, run.blockCount * bs);
        if (run.uninitialized) {
            layout.addZero(bytes);
            continue;
        }
        // Taken a stretch of like blocks at a time: a large file is one bitmap
        // scan, not a look-up per block.
        for (std::uint64_t i = 0; i * bs < bytes;) {
            if (dataBlocks >= kMaxPayloadBlocks) throw ToolError("ext payload block limit exceeded");
            throwIfCancelled("mapping ext allocation");
            const std::uint64_t physical = run.physicalBlock + i;
            // With 10,000 bytes in 4096-byte blocks, a first stretch of 2 leaves 1808 bytes: one
            // more block is asked for, and length is cut to 1808. The loop advances only by the
            // count returned here.
            const AllocationRun like = allocationRun(physical, divideRoundingUp(bytes - i * bs, bs));
            if (like.blockCount > kMaxPayloadBlocks - dataBlocks)
                throw ToolError("ext payload block limit exceeded");
            dataBlocks += like.blockCount;
            const std::uint64_t length = std::min(like.blockCount * bs, bytes - i * bs);
            // A bitmap is a hint: data the inode reaches is read, and named
            // where the bitmap has it free.
            layout.addData(volume_.offset + physical * bs, length);
            if (!like.allocated) {
                layout.setDetail("ext data references unallocated blocks");
                noteBitmapDisagrees(
                    static_cast<std::uint32_t>((physical - firstDataBlock_) / blocksPerGroup_), false);
            }
            i += like.blockCount;
        }
    }
    // Each piece was cut at the size, so this can't wrap; a file with no runs becomes zeros
    // throughout.
    layout.addZero(in.size - layout.end());
    return layout.finish(in.size, "ext data lies beyond the end of the volume");
}

}  // namespace tvn::ext
