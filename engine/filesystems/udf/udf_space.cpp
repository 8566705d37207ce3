// Free-space maps of UDF partitions (space bitmaps and unallocated space
// tables, loaded once per partition) and the volume's allocated ranges.
#include <algorithm>

#include "filesystems/common/arithmetic.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::udf {

namespace {

// Answers which blocks of the volume are in use. Each partition's free-space record, bitmap or
// table, is read on first demand into one form, a bit per block that is set when the block is
// free, and both the result and a failure are remembered. The sweep for allocated ranges then
// joins the volume's fixed structures with the runs of clear bits, following spared packets to
// where they really lie. A plain lookup that finds no map yields null, while the sweep throws,
// since it cannot tell free space without one.
constexpr std::uint64_t kMaxBitmapBytes = 67'108'864;
// One bit for each of these blocks fills exactly the 67,108,864 bytes allowed above.
constexpr std::uint64_t kMaxPartitionBlocks = 536'870'912;
constexpr std::uint64_t kMaxTableBytes = 1'048'576;
constexpr const char* kFullSweep = "; using the full sweep";

}  // namespace

// Null means that no map can be consulted: the partition has none, loading failed, or loading is
// under way further up the stack. Cancellation is not remembered, so a later call tries again.
const Filesystem::Bits* Filesystem::bitmap(std::uint16_t partitionNumber) {
    if (const auto it = bitmaps_.find(partitionNumber); it != bitmaps_.end()) return &it->second;
    if (noBitmap_.count(partitionNumber) != 0 || loading_.count(partitionNumber) != 0) return nullptr;
    // Loading reads blocks, and those reads may ask for this partition's map again.
    struct LoadingMark {
        std::set<std::uint16_t>& set;
        std::uint16_t p;
        // Runs on every way out, exceptions included; a mark left behind would make the partition
        // look as if it were loading forever.
        ~LoadingMark() { set.erase(p); }
    } mark{loading_, partitionNumber};
    loading_.insert(partitionNumber);
    try {
        Bits bits;
        // False means that the partition records no free-space structure, which is kept apart from
        // an error: no text is stored for it.
        if (!loadBitmap(partitionNumber, bits)) {
            noBitmap_.insert(partitionNumber);
            return nullptr;
        }
        bitmapBytes_ += bits.size();
        return &(bitmaps_[partitionNumber] = std::move(bits));
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // Remembered for allocatedRanges; reads then go on without the free-space check.
        bitmapErrors_[partitionNumber] = e.what();
        noBitmap_.insert(partitionNumber);
        return nullptr;
    }
}

// Empty when no failure was recorded, which includes a partition that simply has no map;
// allocatedRanges() supplies its own words for that.
std::string Filesystem::bitmapError(std::uint16_t partitionNumber) const {
    const auto it = bitmapErrors_.find(partitionNumber);
    return it == bitmapErrors_.end() ? std::string{} : it->second;
}

// Fills one bit per block of the partition, set when free. The bitmap is used when both structures
// are recorded; the table is expanded into the same form.
bool Filesystem::loadBitmap(std::uint16_t partitionNumber, Bits& bits) {
    const auto found = partitions_.find(partitionNumber);
    if (found == partitions_.end() || !found->second.present)
        throw ToolError("UDF partition map names a partition without a descriptor");
    const Partition& partition = found->second;
    if (partition.bitmapExtent.length == 0 && partition.tableExtent.length == 0) return false;
    const std::uint64_t n = divideRoundingUp(partition.length, 8);
    // The byte limit is shared by all partitions through the running total, so a partition can be
    // refused because of those loaded before it.
    if (partition.length > kMaxPartitionBlocks || bitmapBytes_ + n > kMaxBitmapBytes)
        throw ToolError("UDF space bitmap exceeds the 64 MiB reader limit");

    if (partition.bitmapExtent.length != 0) {
        // The extra block leaves room for the header that precedes the bits.
        const auto d = readSpaceExtent(partition, partition.bitmapExtent, blockSize_ + kMaxBitmapBytes);
        if (checkTag(d.data(), d.size(), partition.bitmapExtent.position, "space bitmap") !=
            tagId::kSpaceBitmap)
            throw ToolError("UDF space bitmap has the wrong tag");
        // The size is tested first, since the counts are read from the header and the subtraction
        // needs at least that many bytes.
        if (d.size() < spaceBitmap::kBits || loadLe32(d.data() + spaceBitmap::kBitCount) < partition.length ||
            d.size() - spaceBitmap::kBits < n || loadLe32(d.data() + spaceBitmap::kByteCount) < n)
            throw ToolError("UDF space bitmap does not cover its partition");
        const auto* first = reinterpret_cast<const std::uint8_t*>(d.data() + spaceBitmap::kBits);
        bits.assign(first, first + n);
        return true;
    }

    const auto d = readSpaceExtent(partition, partition.tableExtent, kMaxTableBytes);
    if (d.size() < spaceEntry::kDescriptors) throw ToolError("short UDF unallocated space entry");
    if (checkTag(d.data(), d.size(), partition.tableExtent.position, "unallocated space entry") !=
        tagId::kUnallocatedSpaceEntry)
        throw ToolError("UDF unallocated space entry has the wrong tag");
    const std::uint32_t adType = loadLe16(d.data() + icbTag::kFlags) & icbTag::kAllocationTypeMask;
    const std::uint64_t adLength = loadLe32(d.data() + spaceEntry::kDescriptorsLength);
    if (adType > allocationType::kLong || adLength > d.size() - spaceEntry::kDescriptors)
        throw ToolError("invalid UDF unallocated space entry");
    // Everything starts as allocated; only the extents listed in the table clear blocks for use.
    bits.assign(n, 0);
    std::size_t reference = 0;
    if (hostMap(partitionNumber, &reference) == nullptr) throw ToolError("UDF partition has no map");
    const auto first = d.begin() + spaceEntry::kDescriptors;
    const std::vector<std::byte> descriptors(first, first + static_cast<std::ptrdiff_t>(adLength));
    walk(descriptors, adType, static_cast<std::uint16_t>(reference), [&](const Extent& e) {
        if (e.length % blockSize_ != 0) throw ToolError("invalid UDF unallocated space extent");
        if (e.partitionReference >= maps_.size())
            throw ToolError("UDF partition reference outside the partition map table");
        if (maps_[e.partitionReference].partitionNumber != partitionNumber)
            throw ToolError("invalid UDF unallocated space extent");
        const std::uint64_t count = e.length / blockSize_;
        if (e.position >= partition.length || count > partition.length - e.position)
            throw ToolError("UDF unallocated space extent outside its partition");
        // Bits run from the lowest upward: block 10 is bit 2 of byte 1. Setting a bit twice does
        // no harm, so overlapping extents are accepted.
        for (std::uint64_t j = e.position; j < e.position + count; ++j)
            bits[j / 8] = static_cast<std::uint8_t>(bits[j / 8] | 1u << (j % 8));
        return true;
    });
    return true;
}

std::vector<std::byte> Filesystem::readSpaceExtent(const Partition& partition, const Extent& extent,
                                                   std::uint64_t byteLimit) {
    if (extent.type != 0 || extent.length == 0 || extent.length > byteLimit)
        throw ToolError("invalid UDF space descriptor extent");
    const std::uint64_t count = divideRoundingUp(extent.length, blockSize_);
    if (extent.position >= partition.length || count > partition.length - extent.position)
        throw ToolError("UDF space descriptor outside its partition");
    const MapEntry* host = hostMap(partition.number);
    if (host == nullptr) throw ToolError("UDF partition has no map");
    std::vector<std::byte> out;
    out.reserve(count * blockSize_);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 256 == 0) throwIfCancelled("reading UDF allocation");
        // Translated one block at a time, because sparing may send neighbouring packets to
        // different places.
        const auto b = block(physical(*host, static_cast<std::uint32_t>(extent.position + i)).physicalBlock);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Drops the padding of the last block, so the callers' size checks see the recorded length.
    out.resize(extent.length);
    return out;
}

// Gathers ranges as bytes from the volume's start, in no order and possibly overlapping; the image
// offset and the union come last. If one partition's map is unavailable the whole call throws, so
// no partial answer passes for a full one.
std::vector<BadRegion> Filesystem::allocatedRanges() {
    const std::uint64_t bs = blockSize_;
    const std::uint64_t n = blockCount_;
    std::vector<BadRegion> ranges;
    if (n != 0) ranges.push_back({0, bs * std::min(n, divideRoundingUp(recognitionEnd_, bs))});
    const auto addExtent = [&](std::uint64_t location, std::uint64_t length) {
        if (length == 0 || location >= n) return;
        // The location is in blocks but the length in bytes; the result is rounded up to whole
        // blocks and cut at the volume's end.
        ranges.push_back({location * bs, bs * std::min(divideRoundingUp(length, bs), n - location)});
    };
    for (const auto& [location, length] : sequenceExtents_) addExtent(location, length);
    for (const auto& [location, length] : integrityExtents_) addExtent(location, length);
    for (const MapEntry& map : maps_)
        for (const auto& [location, size] : map.sparingTables) addExtent(location, size);
    if (n > kAnchorBlock) ranges.push_back({kAnchorBlock * bs, bs});
    // The guard keeps the subtraction from going below zero on small volumes. With 1,000 blocks
    // the anchor places are 256, 743 and 999.
    if (n > kAnchorBlock + 1) ranges.push_back({(n - 1 - kAnchorBlock) * bs, bs});
    if (n > 0) ranges.push_back({(n - 1) * bs, bs});

    std::set<std::uint16_t> swept;
    for (const MapEntry& map : maps_) {
        // A metadata map lies inside another partition's blocks and is skipped before its number
        // is entered, so it cannot keep the map that holds those blocks from being swept.
        if (map.kind == MapKind::metadata || !swept.insert(map.partitionNumber).second) continue;
        const auto found = partitions_.find(map.partitionNumber);
        if (found == partitions_.end() || !found->second.present)
            throw ToolError("UDF partition map names a partition without a descriptor");
        const Partition& partition = found->second;
        const Bits* bits = bitmap(map.partitionNumber);
        if (bits == nullptr) {
            std::string why = bitmapError(map.partitionNumber);
            if (why.empty()) why = "UDF partition has neither a space bitmap nor an unallocated space table";
            throw ToolError(why + kFullSweep);
        }
        const bool spared = map.kind == MapKind::sparable && !map.sparing.empty();
        std::uint64_t runStart = 0;
        std::uint64_t runLength = 0;
        const auto flush = [&] {
            if (runLength != 0 && runStart < n)
                ranges.push_back({runStart * bs, bs * std::min(runLength, n - runStart)});
            runLength = 0;
        };
        const std::uint64_t limit = std::min<std::uint64_t>(partition.length, n - partition.start);
        std::uint64_t packetBase = partition.start;  // volume block of the current packet's block 0
        std::uint64_t packetStart = 0;
        for (std::uint64_t j = 0; j < limit; ++j) {
            if (j % 4'096 == 0) throwIfCancelled("reading UDF allocation");
            if (spared && (j == 0 || j % map.packetLength == 0)) {
                packetStart = j - j % map.packetLength;
                const auto s = map.sparing.find(static_cast<std::uint32_t>(packetStart));
                // With packets of 32 blocks, a partition starting at 1,000 and packet 64 spared to
                // 5,000, block 70 lies at 5,006; unspared it would be 1,070.
                packetBase = s == map.sparing.end() ? partition.start + packetStart : s->second;
            }
            if (((*bits)[j / 8] >> (j % 8) & 1) != 0) {
                flush();
                continue;
            }
            const std::uint64_t volumeBlock = spared ? packetBase + (j - packetStart) : partition.start + j;
            // A run grows only while blocks adjoin on the volume, so a remapped packet normally
            // starts a new one.
            if (runLength != 0 && volumeBlock == runStart + runLength) {
                ++runLength;
            } else {
                flush();
                runStart = volumeBlock;
                runLength = 1;
            }
        }
        // Closes a run that reaches the end of the partition without meeting a free block.
        flush();
    }

    for (BadRegion& r : ranges) r.offset += volume_.offset;
    return unionAllocatedRanges(std::move(ranges));
}

}  // namespace tvn::udf
