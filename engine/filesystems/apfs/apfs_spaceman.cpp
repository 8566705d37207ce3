/*
 * Works out which byte ranges of the container are in use, from the space manager that the
 * checkpoint names. allocatedRanges() has loadSpaceman() find and check the manager and keep its
 * geometry and address table. It then gets each chunk's descriptor from chunkInfo() and the
 * chunk's bitmap from rawBlock(). Set bits become block runs, which are merged with the fixed
 * metadata areas and turned into byte regions. chunkInfo() divides by fields that loadSpaceman()
 * sets, so the load must have succeeded first.
 */
#include <algorithm>

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/common/arithmetic.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kKindSpaceman = 5;
constexpr std::uint32_t kKindChunkAddressBlock = 6;
constexpr std::uint32_t kKindChunkInfoBlock = 7;
constexpr std::uint32_t kKindCheckpointMap = 12;
// These limits bound memory and work when on-disk counts are large or damaged. Passing one is an
// error, except for kMaxBitmaps, which only makes rawBlock() drop a cached block.
constexpr std::uint64_t kMaxSpacemanBytes = 1'048'576;
constexpr std::uint64_t kMaxChunkCount = 1'048'576;
constexpr std::uint32_t kMaxInfoBlocks = 65'536;
constexpr std::size_t kMaxBitmaps = 64;
constexpr std::size_t kMaxRanges = 100'000;

// Counted in container blocks, not bytes; the conversion waits until the end of allocatedRanges().
struct BlockRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Appends a block run, joining it to the last one when they touch or overlap.
void appendRun(std::vector<BlockRange>& ranges, std::uint64_t first, std::uint64_t count) {
    // Only the last run is compared, so callers must append in ascending order of first. With {10,
    // 5} last, adding (15, 3) touches it and gives {10, 8}; adding (12, 2) lies inside it, and
    // max() keeps the count at 5.
    if (!ranges.empty() && first <= ranges.back().first + ranges.back().count) {
        BlockRange& last = ranges.back();
        last.count = std::max(last.first + last.count, first + count) - last.first;
        return;
    }
    if (ranges.size() >= kMaxRanges) throw ToolError("APFS allocation map exceeds the range limit");
    ranges.push_back({first, count});
}

}  // namespace

// Does the work once and remembers the outcome: a later call returns at once after a success, or
// throws the stored message again after a ToolError.
void apfs::Filesystem::loadSpaceman() {
    if (smAttempted_) {
        if (smAvailable_) return;
        throw ToolError(smError_);
    }
    smAttempted_ = true;
    try {
        if (fellBack_)
            throw ToolError("APFS checkpoint area did not validate; the allocation map is unavailable");
        const std::uint64_t spacemanId = loadLe64(superblock_.data() + container::kSpacemanIdentifier);
        std::uint64_t block = 0;
        std::uint32_t size = 0;
        bool named = false;
        // The space manager is an ephemeral object, so its identifier is no block address and only
        // the checkpoint maps tell where it lies. The loop goes on after a hit so that a second
        // mapping is noticed.
        for (const std::uint64_t mapAddress : checkpointMaps_) {
            const Bytes map = object(mapAddress, kKindCheckpointMap, mapAddress);
            const std::uint64_t count = loadLe32(map->data() + checkpointMap::kCount);
            // count is widened to 64 bits when loaded, so this product cannot wrap for any 32-bit
            // value on disk.
            if (count * checkpointMap::kEntryBytes > blockSize_ - checkpointMap::kEntries)
                throw ToolError("APFS checkpoint map entry count exceeds its block");
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::byte* e = map->data() + checkpointMap::kEntries + checkpointMap::kEntryBytes * i;
                if (loadLe64(e + checkpointMap::kEntryIdentifier) != spacemanId ||
                    (loadLe32(e + checkpointMap::kEntryType) & object::kKindMask) != kKindSpaceman)
                    continue;
                if (named) throw ToolError("APFS checkpoint maps the space manager twice");
                named = true;
                size = loadLe32(e + checkpointMap::kEntrySize);
                block = loadLe64(e + checkpointMap::kEntryAddress);
            }
        }
        if (!named) throw ToolError("APFS checkpoint does not map the space manager");
        // The size has to be a non-zero whole number of blocks, because readBlocks() below is
        // given a block count.
        if (size == 0 || size > kMaxSpacemanBytes || size % blockSize_ != 0)
            throw ToolError("APFS space manager lies outside the checkpoint data area");
        const std::uint32_t blocks = size / blockSize_;
        // Written with subtractions so that a huge address cannot wrap. With dataBase_ 100 and
        // dataBlocks_ 50, block 148 leaves room for 2 blocks, so a 3-block manager is refused.
        if (block < dataBase_ || block - dataBase_ >= dataBlocks_ ||
            blocks > dataBlocks_ - (block - dataBase_))
            throw ToolError("APFS space manager lies outside the checkpoint data area");
        const auto sm = readBlocks(block, blocks);
        // The checksum covers the whole object, which may span several blocks, so it is computed
        // over all the bytes read.
        if (apfs::checksum(sm.data(), sm.size()) != loadLe64(sm.data() + object::kChecksum))
            throw ToolError("APFS space manager checksum mismatch");
        if ((loadLe32(sm.data() + object::kType) & object::kKindMask) != kKindSpaceman ||
            loadLe64(sm.data() + object::kIdentifier) != spacemanId)
            throw ToolError("APFS space manager object is not what the checkpoint names");
        const std::byte* p = sm.data();
        const std::uint32_t smBlockSize = loadLe32(p + spaceman::kBlockSize);
        const std::uint32_t perChunk = loadLe32(p + spaceman::kBlocksPerChunk);
        const std::uint32_t chunksPerInfo = loadLe32(p + spaceman::kChunksPerInfoBlock);
        const std::uint32_t infosPerAddress = loadLe32(p + spaceman::kInfoBlocksPerAddressBlock);
        // A bitmap block has one bit per block, so 4096-byte blocks give 32768 blocks per chunk
        // and no other value is accepted. The other two counts are divisors in chunkInfo(), so
        // they must be at least 1, and their entries must fit in one block.
        if (smBlockSize != blockSize_ || perChunk != 8ull * blockSize_ || chunksPerInfo < 1 ||
            chunksPerInfo > (blockSize_ - chunkInfoBlock::kInfos) / chunkInfoBlock::kInfoBytes ||
            infosPerAddress < 1 ||
            infosPerAddress > (blockSize_ - chunkAddressBlock::kAddresses) / chunkAddressBlock::kAddressBytes)
            throw ToolError("APFS space manager geometry is invalid");
        const std::uint64_t deviceBlocks = loadLe64(p + spaceman::kBlockCount);
        const std::uint64_t chunks = loadLe64(p + spaceman::kChunkCount);
        const std::uint32_t infoBlocks = loadLe32(p + spaceman::kInfoBlockCount);
        const std::uint32_t addressBlocks = loadLe32(p + spaceman::kAddressBlockCount);
        const std::uint32_t tableOffset = loadLe32(p + spaceman::kAddressTableOffset);
        // Rounding up counts a partly filled last chunk: 100000 blocks at 32768 per chunk make 4
        // chunks.
        if (deviceBlocks != blockCount_ || chunks > kMaxChunkCount ||
            chunks != divideRoundingUp(blockCount_, perChunk) || infoBlocks > kMaxInfoBlocks ||
            infoBlocks != divideRoundingUp(chunks, chunksPerInfo))
            throw ToolError("APFS space manager chunk counts disagree with the container");
        if (loadLe64(p + spaceman::kTier2BlockCount) != 0)
            throw ToolError("APFS Fusion tier-2 allocation is not supported");
        // The table lists either the info blocks themselves or address blocks that list them in
        // turn. hasAddressBlocks_ records which, and chunkInfo() depends on it.
        std::uint64_t entries = infoBlocks;
        if (addressBlocks != 0) {
            if (addressBlocks != divideRoundingUp(infoBlocks, infosPerAddress))
                throw ToolError("APFS space manager address block count is invalid");
            entries = addressBlocks;
        }
        // entries is at most kMaxInfoBlocks here, so entries * 8 stays within 524288 and cannot
        // overflow.
        if (tableOffset < object::kHeaderBytes || !rangeInside(tableOffset, entries * 8, sm.size()))
            throw ToolError("APFS space manager address table is outside its object");
        std::vector<std::uint64_t> table(entries);
        for (std::uint64_t i = 0; i < entries; ++i) {
            table[i] = loadLe64(p + tableOffset + 8 * i);
            if (table[i] >= blockCount_) throw ToolError("APFS space manager address outside the container");
        }
        // The members are set only after the checks above have passed, so a failed load leaves
        // none of them half filled.
        blocksPerChunk_ = perChunk;
        chunksPerInfoBlock_ = chunksPerInfo;
        infoBlocksPerAddressBlock_ = infosPerAddress;
        infoBlockCount_ = infoBlocks;
        chunkCount_ = chunks;
        hasAddressBlocks_ = addressBlocks != 0;
        addressTable_ = std::move(table);
        smAvailable_ = true;
    } catch (const CancelledError&) {
        // Cancelling says nothing about the container, so the flag is cleared and the next call
        // tries again.
        smAttempted_ = false;
        throw;
    } catch (const ToolError& e) {
        smError_ = e.what();
        throw;
    }
}

// Goes from a chunk number to its descriptor. With 100 chunks per info block and 50 info blocks
// per address block, chunk 7250 has info index 72, which is entry 22 of address block 1, and is
// itself entry 50 of that info block.
apfs::ChunkInfo apfs::Filesystem::chunkInfo(std::uint64_t chunk) {
    if (chunk >= chunkCount_) throw ToolError("APFS block lies outside the allocation map");
    const std::uint64_t infoIndex = chunk / chunksPerInfoBlock_;
    std::uint64_t infoAddress = 0;
    if (hasAddressBlocks_) {
        const std::uint64_t addressIndex = infoIndex / infoBlocksPerAddressBlock_;
        if (addressIndex >= addressTable_.size())
            throw ToolError("APFS chunk address block index is out of range");
        const std::uint64_t at = addressTable_[addressIndex];
        // Address and info blocks are physical objects: the block address doubles as the
        // identifier, hence the same value twice.
        const Bytes cab = object(at, kKindChunkAddressBlock, at);
        const std::uint64_t position = infoIndex % infoBlocksPerAddressBlock_;
        const std::uint32_t count = loadLe32(cab->data() + chunkAddressBlock::kCount);
        // The block must carry the index it was looked up by, which catches a table entry that
        // leads to a well-formed block for other chunks.
        if (loadLe32(cab->data() + chunkAddressBlock::kIndex) != addressIndex ||
            count > infoBlocksPerAddressBlock_ || position >= count)
            throw ToolError("APFS chunk address block is inconsistent");
        infoAddress = loadLe64(cab->data() + chunkAddressBlock::kAddresses +
                               chunkAddressBlock::kAddressBytes * position);
    } else {
        if (infoIndex >= addressTable_.size()) throw ToolError("APFS chunk info block index is out of range");
        infoAddress = addressTable_[infoIndex];
    }
    const Bytes cib = object(infoAddress, kKindChunkInfoBlock, infoAddress);
    const std::uint64_t position = chunk % chunksPerInfoBlock_;
    const std::uint32_t count = loadLe32(cib->data() + chunkInfoBlock::kCount);
    if (loadLe32(cib->data() + chunkInfoBlock::kIndex) != infoIndex || count > chunksPerInfoBlock_ ||
        position >= count)
        throw ToolError("APFS chunk info block is inconsistent");
    const std::byte* e = cib->data() + chunkInfoBlock::kInfos + chunkInfoBlock::kInfoBytes * position;
    ChunkInfo info;
    info.firstBlock = loadLe64(e + chunkInfoBlock::kInfoFirstBlock);
    info.blockCount = loadLe32(e + chunkInfoBlock::kInfoBlockCount);
    info.freeCount = loadLe32(e + chunkInfoBlock::kInfoFreeCount);
    info.bitmapBlock = loadLe64(e + chunkInfoBlock::kInfoBitmapBlock);
    // The last chunk may be short: with 100000 blocks and 32768 per chunk, chunk 3 starts at 98304
    // and must claim 1696 blocks.
    const std::uint64_t first = chunk * blocksPerChunk_;
    // Bitmap address 0 is accepted only for a wholly free chunk, which is why allocatedRanges()
    // can skip such a chunk.
    if (info.firstBlock != first ||
        info.blockCount != std::min<std::uint64_t>(blocksPerChunk_, blockCount_ - first) ||
        info.freeCount > info.blockCount || info.bitmapBlock >= blockCount_ ||
        (info.bitmapBlock == 0 && info.freeCount != info.blockCount))
        throw ToolError("APFS chunk info disagrees with the container");
    return info;
}

// Reads a block without the object checks, since a bitmap has no object header; allocatedRanges()
// checks it by counting its bits.
apfs::Bytes apfs::Filesystem::rawBlock(std::uint64_t block) {
    if (const auto it = bitmaps_.find(block); it != bitmaps_.end()) return it->second;
    auto bytes = std::make_shared<const std::vector<std::byte>>(readBlocks(block, 1));
    // One entry is dropped before the new one goes in, so the cache stays at 64 blocks. A caller
    // that still holds the dropped block keeps it alive through its shared pointer.
    if (bitmaps_.size() >= kMaxBitmaps) bitmaps_.erase(bitmaps_.begin());
    bitmaps_.emplace(block, bytes);
    return bytes;
}

std::vector<BadRegion> apfs::Filesystem::allocatedRanges() {
    loadSpaceman();
    std::vector<BlockRange> used;
    for (std::uint64_t c = 0; c < chunkCount_; ++c) {
        throwIfCancelled("reading APFS allocation");
        const ChunkInfo info = chunkInfo(c);
        if (info.bitmapBlock == 0) continue;
        const Bytes bitmap = rawBlock(info.bitmapBlock);
        const auto* bits = reinterpret_cast<const std::uint8_t*>(bitmap->data());
        std::uint64_t set = 0;
        std::uint64_t i = 0;
        // Bits count from the low end of each byte: 0x0C marks blocks 2 and 3 as used. The
        // whole-byte steps need i on a byte boundary and eight blocks left, so i cannot pass
        // blockCount in a short last chunk.
        while (i < info.blockCount) {
            // Skip whole clear bytes quickly; mostly empty containers are common.
            if (i % 8 == 0 && i + 8 <= info.blockCount && bits[i / 8] == 0) {
                i += 8;
                continue;
            }
            if (!(bits[i / 8] & (1u << (i % 8)))) {
                ++i;
                continue;
            }
            const std::uint64_t start = i;
            while (i < info.blockCount && (bits[i / 8] & (1u << (i % 8)))) {
                if (i % 8 == 0 && i + 8 <= info.blockCount && bits[i / 8] == 0xFF) {
                    i += 8;
                    continue;
                }
                ++i;
            }
            set += i - start;
            appendRun(used, info.firstBlock + start, i - start);
        }
        // Each block is either set in the bitmap or counted as free: a chunk of 32768 blocks with
        // 30000 free must show 2768 set bits.
        if (set + info.freeCount != info.blockCount)
            throw ToolError("APFS chunk bitmap disagrees with its free count");
    }
    // Block 0 and the two checkpoint areas are reported as used whatever the bitmaps say. They are
    // sorted because the two areas may lie in either order.
    std::vector<BlockRange> fixed{{0, 1}, {descriptorBase_, descriptorBlocks_}, {dataBase_, dataBlocks_}};
    std::stable_sort(fixed.begin(), fixed.end(),
                     [](const BlockRange& a, const BlockRange& b) { return a.first < b.first; });
    std::vector<BlockRange> merged;
    std::size_t a = 0;
    std::size_t b = 0;
    // Merges two lists that are both in ascending order, so appendRun() gets its runs in the order
    // it needs and joins the overlaps.
    while (a < used.size() || b < fixed.size()) {
        const bool takeUsed = b == fixed.size() || (a < used.size() && used[a].first <= fixed[b].first);
        const BlockRange r = takeUsed ? used[a++] : fixed[b++];
        appendRun(merged, r.first, r.count);
    }
    std::vector<BadRegion> out;
    // Block numbers become image offsets: with 4096-byte blocks, the run {10, 5} is 20480 bytes,
    // starting 40960 bytes into the volume.
    for (const BlockRange& r : merged)
        appendAllocatedRange(out, volume_.offset + r.first * blockSize_, r.count * blockSize_);
    return out;
}

}  // namespace tvn
