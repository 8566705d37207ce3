// An inode's extent map (inline or B+tree), its file layout against the free
// space, and the volume's allocated ranges.
#include <algorithm>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::xfs {

namespace {

// These ceilings bound the memory and time one damaged inode can cost: the first caps a file's
// map, the second the tree blocks visited for one file, the third the pieces one layout is cut
// into.
constexpr std::size_t kMaxExtents = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
constexpr std::uint64_t kMaxLayoutPieces = 2'000'000;
constexpr std::uint64_t kExtentRecordSize = 16;

}  // namespace

// Unpacks a 16-byte record of two big-endian words: 1 bit unwritten, 54 bits file block, 52 bits
// filesystem block, 21 bits count. With high 0x200 and low 0x200003 it yields file block 1,
// filesystem block 1 and 3 blocks.
void Filesystem::appendExtent(std::vector<ExtentRecord>& map, const std::byte* p) {
    const std::uint64_t high = loadBe64(p);
    const std::uint64_t low = loadBe64(p + 8);
    ExtentRecord r;
    r.unwritten = high >> 63;
    r.fileBlock = (high >> 9) & ((std::uint64_t{1} << 54) - 1);
    // The block number straddles the words: the low 9 bits of the first sit above the 43 bits left
    // in the second.
    r.fsBlock = ((high & 0x1FF) << 43) | (low >> 21);
    r.blockCount = low & 0x1FFFFF;
    if (r.blockCount == 0) throw ToolError("XFS extent record has no blocks");
    // Gaps between records are holes and pass; going backwards does not, because unmarkedLayout
    // stops at the first record past the file size and fills forward only.
    if (!map.empty() && r.fileBlock < map.back().fileBlock + map.back().blockCount)
        throw ToolError("XFS extents overlap or are out of order");
    if (map.size() >= kMaxExtents) throw ToolError("XFS file exceeds the one-million extent limit");
    const auto [agNumber, agBlock] = splitBlock(r.fsBlock);
    // An extent may end exactly at its group's end: from block 90 of 100, a count of 10 passes and
    // 11 throws. The layout checks each extent against a single group's free list, so none may
    // cross.
    if (r.blockCount > agSize(agNumber) - agBlock)
        throw ToolError("XFS extent runs past the end of its allocation group");
    // A half-open overlap test, skipped when the log start is zero. With a log at 100 for 10
    // blocks, an extent at 90 for 10 passes and one at 91 for 10 throws.
    if (logStart_ != 0 && r.fsBlock < logStart_ + logBlocks_ && logStart_ < r.fsBlock + r.blockCount)
        throw ToolError("XFS extent overlaps the internal log");
    map.push_back(r);
}

// Descends depth first, children left to right, so leaf records reach the shared map in file order
// and appendExtent can check order across leaves too. The caller passes the level it expects, one
// less at each step down, which ends the recursion at 0.
void Filesystem::extentTreeBlock(const Inode& in, std::uint64_t block, std::uint32_t level,
                                 std::vector<ExtentRecord>& map, std::unordered_set<std::uint64_t>& visited) {
    throwIfCancelled("reading XFS extent tree");
    const auto [agNumber, agBlock] = splitBlock(block);
    // The set is shared by the whole tree, so a block reached twice is refused even from two
    // different parents.
    if (visited.size() >= kMaxVisitedBlocks || !visited.insert(block).second)
        throw ToolError("XFS extent tree is cyclic or exceeds the visited-block limit");
    // A filesystem block number is not a position in the volume; it must be split and rebuilt from
    // group and block before it is multiplied into bytes.
    const std::uint64_t linear = linearBlock(agNumber, agBlock);
    namespace lb = long_block;
    const auto bytes = readVolume(linear * blockSize_, blockSize_);
    const std::byte* p = bytes.data();
    if (loadBe32(p + lb::kMagic) != (version5_ ? lb::kMagicV5 : lb::kMagicV4) ||
        loadBe16(p + lb::kLevel) != level)
        throw ToolError("XFS extent tree block has the wrong magic or level");
    // The owner check rejects a well-formed block that belongs to another inode.
    if (version5_ &&
        (!checksumValid(bytes, lb::kChecksum) || !uuidMatches(p + lb::kUuid) ||
         loadBe64(p + lb::kAddress) != v5Address(linear) || loadBe64(p + lb::kOwner) != in.number))
        throw ToolError("XFS extent tree block checksum, UUID, address or owner mismatch");
    const std::uint32_t header = version5_ ? lb::kHeaderV5 : lb::kHeaderV4;
    // A leaf record takes 16 bytes, as do an 8-byte key and its 8-byte pointer, so one limit
    // serves both kinds: (4096 - 72) / 16 = 251 for version 5.
    const std::uint32_t maxRecords = (blockSize_ - header) / 16;
    const std::uint32_t count = loadBe16(p + lb::kCount);
    if (count > maxRecords || (level > 0 && count == 0))
        throw ToolError("XFS extent tree block record count is out of range");
    if (level > 0) {
        // Pointers follow room for the maximum number of keys, not the keys in use: at 72 + 251 *
        // 8 = 2080 in a 4096-byte version 5 block.
        const std::byte* pointers = p + header + std::size_t{maxRecords} * 8;
        for (std::uint32_t k = 0; k < count; ++k)
            extentTreeBlock(in, loadBe64(pointers + 8 * k), level - 1, map, visited);
        return;
    }
    for (std::uint32_t k = 0; k < count; ++k)
        appendExtent(map, p + header + std::size_t{k} * kExtentRecordSize);
}

// Reads the map from the inode's fork or through its tree. Other formats give an empty map, which
// the layout would turn into zeros, so unmarkedLayout tests the inode's unsupportedReason first.
std::vector<ExtentRecord> Filesystem::extents(const Inode& in) {
    std::vector<ExtentRecord> map;
    const std::byte* fork = in.raw.data() + in.literalOffset;
    if (in.format == inode::kFormatExtents) {
        if (in.extentCount > in.dataForkSize / kExtentRecordSize)
            throw ToolError("XFS inline extent count exceeds the inode fork");
        for (std::uint64_t k = 0; k < in.extentCount; ++k) appendExtent(map, fork + k * kExtentRecordSize);
    } else if (in.format == inode::kFormatBtree) {
        // Keeps the unsigned subtraction of the 4-byte root header below from wrapping.
        if (in.dataForkSize <= 3) throw ToolError("XFS extent tree root does not fit its fork");
        const std::uint32_t level = loadBe16(fork);
        const std::uint32_t count = loadBe16(fork + 2);
        const std::uint64_t maxRecords = (in.dataForkSize - 4) / 16;
        // A tree is accepted only when the extents would not fit inline, and the level limit
        // bounds the recursion.
        if (level < 1 || level > 8 || count < 1 || count > maxRecords ||
            in.extentCount <= in.dataForkSize / kExtentRecordSize)
            throw ToolError("XFS extent tree root is malformed");
        std::unordered_set<std::uint64_t> visited;
        // As in the other tree blocks, the pointers follow all key slots: a 336-byte fork has room
        // for 20, so they start at byte 164.
        const std::byte* pointers = fork + 4 + maxRecords * 8;
        for (std::uint32_t k = 0; k < count; ++k)
            extentTreeBlock(in, loadBe64(pointers + 8 * k), level - 1, map, visited);
        if (map.size() != in.extentCount) throw ToolError("XFS extent count disagrees with the extent tree");
    }
    return map;
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout Filesystem::layout(const ImageFile& file) {
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

// Walks the extents in file order and appends to the builder, whose end marks the file offset
// reached. Holes and unwritten extents become zeros; written ones are split wherever the group's
// free list says a block is unallocated.
FileLayout Filesystem::unmarkedLayout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) {
        FileLayout folder = issues_.folderLayout(file.path);
        if (const std::string via = uncheckedInode(file.id); !via.empty()) markUnverified(folder, via);
        return folder;
    }
    // Held by value: the walk below may load AG lists and empty the inode cache.
    const std::shared_ptr<const Inode> in = inode(file.id);
    if (!in->unsupportedReason.empty()) throw ToolError(in->unsupportedReason);
    const std::uint64_t size = in->size;
    const std::uint64_t b = blockSize_;
    const std::uint64_t fileBlocks = size / b + (size % b != 0);
    LayoutBuilder out(source_, volume_.offset + volume_.length);
    if (std::string via = uncheckedInode(file.id); !via.empty()) out.markUnverified(std::move(via));
    std::uint64_t pieces = 0;
    for (const ExtentRecord& r : extents(*in)) {
        // Blocks may be allocated past the file size; as the map ascends, nothing after this
        // record matters either.
        if (r.fileBlock >= fileBlocks) break;
        const std::uint64_t start = r.fileBlock * b;
        if (start > out.end()) out.addZero(start - out.end());
        // Clips the last extent to the size: for 10000 bytes in 4096-byte blocks, an extent at
        // file block 2 gives 1808 bytes. The break above keeps the subtraction from wrapping.
        const std::uint64_t length = std::min(size - start, r.blockCount * b);
        if (r.unwritten) {
            out.addZero(length);
            continue;
        }
        const auto [agNumber, first] = splitBlock(r.fsBlock);
        const std::uint64_t end = first + divideRoundingUp(length, b);
        const std::uint64_t base = volume_.offset + std::uint64_t{agNumber} * agBlocks_ * b;
        // An allocation group that starts past the end of a volume cut short has
        // no readable free-space tree; its data is not in the image either. Where
        // the tree cannot be read, the data is read without it.
        const bool pastEnd = linearBlock(agNumber, 0) * b >= volume_.length;
        const FreeList free = pastEnd ? nullptr : freeHint(agNumber);
        if (!free) {
            if (!pastEnd) out.markUnverified(uncheckedFreeSpace(agNumber));
            out.addData(base + std::uint64_t{first} * b, length);
            continue;
        }
        auto next = std::upper_bound(free->begin(), free->end(), first,
                                     [](std::uint64_t v, const FreeRange& f) { return v < f.start; });
        // The search finds the first range starting after the extent's first block, but the range
        // before it may still cover that block.
        if (next != free->begin()) --next;
        // With free ranges 10-14 and 30-34, blocks 12 to 39 split into free 12-14, data 15-29,
        // free 30-34 and data 35-39. Ranges ending at or before p are skipped first, so q always
        // lies beyond p and the loop advances.
        for (std::uint64_t p = first; p < end;) {
            if (++pieces > kMaxLayoutPieces) throw ToolError("XFS payload range limit exceeded");
            throwIfCancelled("mapping XFS allocation");
            while (next != free->end() && std::uint64_t{next->start} + next->length <= p) ++next;
            std::uint64_t q = end;
            bool isFree = false;
            if (next != free->end() && next->start < end) {
                if (next->start > p)
                    q = next->start;
                else {
                    isFree = true;
                    q = std::min<std::uint64_t>(end, std::uint64_t{next->start} + next->length);
                }
            }
            // Only the last piece can end inside a block, so the running end is capped at the
            // extent's byte length before the bytes already covered are subtracted.
            const std::uint64_t pieceLength = std::min((q - first) * b, length) - (p - first) * b;
            if (isFree) {
                out.addUnavailable(pieceLength);
                out.setDetail("XFS data references unallocated blocks");
            } else {
                out.addData(base + p * b, pieceLength);
            }
            p = q;
        }
    }
    // Covers a hole that runs from the last extent to the end of the file, or the whole file when
    // the map is empty.
    out.addZero(size - out.end());
    return out.finish(size, "XFS data lies beyond the end of the volume");
}

// Builds the complement of each group's free list. It uses freeExtents, not freeHint, since
// without the records there is no complement to take.
std::vector<BadRegion> Filesystem::allocatedRanges() {
    std::vector<BadRegion> ranges;
    const std::uint64_t b = blockSize_;
    for (std::uint32_t n = 0; n < agCount_; ++n) {
        // Groups past the end of a volume cut short hold nothing to read first.
        if (linearBlock(n, 0) * b >= volume_.length) break;
        throwIfCancelled("reading XFS allocation");
        const FreeList free = freeExtents(n);
        const std::uint64_t base = volume_.offset + std::uint64_t{n} * agBlocks_ * b;
        std::uint64_t d = 0;
        for (const FreeRange& f : *free) {
            // In a 100-block group with free ranges 10-14 and 30-34, this emits 0-9 and 15-29, and
            // the step after the loop emits 35-99.
            if (f.start > d) appendAllocatedRange(ranges, base + d * b, (f.start - d) * b);
            d = std::uint64_t{f.start} + f.length;
        }
        if (d < agSize(n)) appendAllocatedRange(ranges, base + d * b, (agSize(n) - d) * b);
    }
    // A group that begins inside a shortened volume can still run past its end.
    clipAllocatedRanges(ranges, volume_.offset + volume_.length);
    return ranges;
}

}  // namespace tvn::xfs
