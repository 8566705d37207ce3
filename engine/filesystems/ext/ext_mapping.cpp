#include <algorithm>
#include <unordered_set>

#include "filesystems/ext/ext_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kInodeFlagExtents = 0x80000;
constexpr std::uint32_t kInodeFlagInline = 0x10000000;
constexpr std::uint32_t kIncompatExtents = 0x40;
constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr std::uint64_t kMaxSteps = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
constexpr std::uint64_t kMaxPayloadBlocks = 2'000'000;
constexpr std::uint64_t kLogicalLimit = std::uint64_t{1} << 32;

// Appends an extent, joining it to the last one when they continue each other.
void appendExtent(FileLayout& layout, const FileExtent& e) {
    if (!layout.extents.empty()) {
        auto& last = layout.extents.back();
        const bool continues = last.fileOffset + last.length == e.fileOffset && last.zero == e.zero &&
                               last.unavailable == e.unavailable;
        const bool data = !e.zero && !e.unavailable;
        if (continues && (!data || last.imageOffset + last.length == e.imageOffset)) {
            last.length += e.length;
            return;
        }
    }
    layout.extents.push_back(e);
}

FileExtent zeroExtent(std::uint64_t fileOffset, std::uint64_t length) {
    FileExtent e;
    e.fileOffset = fileOffset;
    e.length = length;
    e.zero = true;
    return e;
}

FileExtent dataExtent(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length,
                      bool unavailable) {
    FileExtent e;
    e.imageOffset = imageOffset;
    e.fileOffset = fileOffset;
    e.length = length;
    e.unavailable = unavailable;
    return e;
}

void appendGap(FileLayout& layout, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    if (!layout.gaps.empty() && layout.gaps.back().offset + layout.gaps.back().length == offset) {
        layout.gaps.back().length += length;
        return;
    }
    layout.gaps.push_back({offset, length});
}

}  // namespace

// Collects the logically contiguous runs of one inode's block map.
class ExtReader::RunCollector {
public:
    RunCollector(ExtReader& reader, const Inode& inode) : reader_(reader), inode_(inode) {}

    std::vector<Run> collect() {
        const std::uint64_t bs = reader_.blockSize_;
        needed_ = (inode_.size + bs - 1) / bs;
        const std::span<const std::byte> area(inode_.raw.data() + 40, 60);
        if (inode_.flags & kInodeFlagExtents) {
            if (!(reader_.incompatFeatures_ & kIncompatExtents))
                throw ToolError("ext inode extent flag lacks filesystem feature");
            walkNode(area, loadLe16(area.data() + 6), 0, kLogicalLimit, true);
            return std::move(runs_);
        }
        const std::uint64_t p = bs / 4;
        for (std::size_t i = 0; i < 12 && mapped_ < needed_; ++i)
            walkIndirect(loadLe32(area.data() + 4 * i), 0, 1);
        std::uint64_t span = p;
        for (std::size_t i = 12; i < 15; ++i) {
            if (mapped_ < needed_)
                walkIndirect(loadLe32(area.data() + 4 * i), static_cast<int>(i - 11), span);
            span *= p;
        }
        if (mapped_ < needed_) throw ToolError("ext file exceeds indirect mapping capacity");
        return std::move(runs_);
    }

private:
    void step(const char* limitText) {
        if (++steps_ > kMaxSteps) throw ToolError(limitText);
    }

    void visit(std::uint64_t block, const char* cycleText) {
        if (visited_.size() >= kMaxVisitedBlocks || !visited_.insert(block).second)
            throw ToolError(cycleText);
    }

    void walkNode(std::span<const std::byte> node, std::uint64_t depth, std::uint64_t low, std::uint64_t high,
                  bool root) {
        throwIfCancelled("reading ext extent tree");
        step("ext extent traversal limit exceeded");
        ByteCursor c(node, "invalid ext extent node");
        const std::uint16_t magic = c.le16At(0);
        const std::uint16_t entries = c.le16At(2);
        const std::uint16_t capacity = c.le16At(4);
        const std::uint16_t nodeDepth = c.le16At(6);
        const bool checked = !root && reader_.metadataChecksums_;
        const std::uint64_t room = node.size() - 12 - (checked ? 4 : 0);
        if (magic != kExtentMagic || depth > 5 || depth != nodeDepth || capacity < 1 ||
            std::uint64_t{capacity} * 12 > room || entries > capacity || (depth > 0 && entries == 0))
            throw ToolError("invalid ext extent node");
        if (checked) {
            const std::size_t covered = 12 + std::size_t{capacity} * 12;
            if (node.size() < covered + 4 ||
                crc32cUpdate(inode_.checksumSeed, node.data(), covered) != loadLe32(node.data() + covered))
                throw ToolError("ext extent block checksum mismatch");
        }
        if (depth > 0) {
            for (std::size_t i = 0; i < entries; ++i) {
                const std::byte* e = node.data() + 12 + 12 * i;
                const std::uint64_t first = loadLe32(e);
                if (first < low || first >= high) throw ToolError("unordered ext extent tree");
                const std::uint64_t end = i + 1 < entries ? loadLe32(e + 12) : high;
                if (end <= first || end > high) throw ToolError("invalid ext index range");
                const std::uint64_t child = loadLe32(e + 4) | std::uint64_t{loadLe16(e + 8)} << 32;
                visit(child, "cyclic ext extent tree");
                const auto bytes = reader_.metadata(child);
                walkNode(bytes, depth - 1, first, end, false);
            }
            return;
        }
        std::uint64_t previousEnd = low;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::byte* e = node.data() + 12 + 12 * i;
            const std::uint64_t first = loadLe32(e);
            if (first < low || first >= high || first < previousEnd)
                throw ToolError("unordered ext extent tree");
            std::uint64_t length = loadLe16(e + 4);
            const bool uninitialized = length > 32'768;
            if (uninitialized) length -= 32'768;
            const std::uint64_t start = loadLe32(e + 8) | std::uint64_t{loadLe16(e + 6)} << 32;
            if (length == 0 || length > high - first || start < reader_.firstDataBlock_ ||
                start >= reader_.blockCount_ || length > reader_.blockCount_ - start)
                throw ToolError("invalid ext extent length");
            previousEnd = first + length;
            record({first, start, length, uninitialized});
        }
    }

    void walkIndirect(std::uint32_t pointer, int level, std::uint64_t span) {
        if (mapped_ >= needed_) return;
        throwIfCancelled("reading ext indirect blocks");
        step("ext indirect traversal limit exceeded");
        if (pointer == 0) {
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
            if (last.uninitialized == run.uninitialized &&
                last.logicalBlock + last.blockCount == run.logicalBlock &&
                (run.uninitialized || last.physicalBlock + last.blockCount == run.physicalBlock)) {
                last.blockCount += run.blockCount;
                return;
            }
        }
        runs_.push_back(run);
    }

    ExtReader& reader_;
    const Inode& inode_;
    std::vector<Run> runs_;
    std::unordered_set<std::uint64_t> visited_;
    std::uint64_t steps_ = 0;
    std::uint64_t needed_ = 0;
    std::uint64_t mapped_ = 0;
};

std::vector<std::byte> ExtReader::metadata(std::uint64_t block) {
    if (!allocated(block)) throw ToolError("ext metadata references an unallocated block");
    return readVolume(block * blockSize_, blockSize_);
}

FileLayout ExtReader::mapping(const Inode& in) {
    if (!in.unsupportedReason.empty()) throw ToolError(in.unsupportedReason);
    if (in.flags & kInodeFlagInline) return inlineLayout(in);
    FileLayout layout;
    const std::uint64_t bs = blockSize_;
    const auto runs = RunCollector(*this, in).collect();
    std::uint64_t covered = 0;
    std::uint64_t dataBlocks = 0;
    for (const auto& run : runs) {
        const std::uint64_t start = run.logicalBlock * bs;
        if (start >= in.size) break;
        if (start < covered) throw ToolError("overlapping ext logical runs");
        if (start > covered) appendExtent(layout, zeroExtent(covered, start - covered));
        const std::uint64_t bytes = std::min(in.size - start, run.blockCount * bs);
        if (run.uninitialized) {
            appendExtent(layout, zeroExtent(start, bytes));
        } else {
            for (std::uint64_t i = 0; i * bs < bytes; ++i) {
                if (++dataBlocks > kMaxPayloadBlocks) throw ToolError("ext payload block limit exceeded");
                throwIfCancelled("mapping ext allocation");
                const std::uint64_t physical = run.physicalBlock + i;
                const bool used = allocated(physical);
                appendExtent(layout, dataExtent(volume_.offset + physical * bs, start + i * bs,
                                                std::min(bs, bytes - i * bs), !used));
            }
        }
        covered = start + bytes;
    }
    if (covered < in.size) appendExtent(layout, zeroExtent(covered, in.size - covered));

    std::uint64_t gapBytes = 0;
    for (const auto& e : layout.extents) {
        if (e.zero) continue;
        if (e.unavailable) {
            appendGap(layout, e.fileOffset, e.length);
            gapBytes += e.length;
            layout.detail = "ext data references unallocated blocks";
            continue;
        }
        for (const auto& g : source_.gaps(e.imageOffset, e.length)) {
            appendGap(layout, e.fileOffset + (g.offset - e.imageOffset), g.length);
            gapBytes += g.length;
        }
    }
    if (gapBytes > 0) layout.state = gapBytes >= in.size ? FileState::missing : FileState::partial;
    return layout;
}

}  // namespace tvn
