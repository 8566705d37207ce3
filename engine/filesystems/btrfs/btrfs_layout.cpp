// File layouts (plain, compressed, inline and hole extents) and the volume's
// allocated ranges from the extent tree.
#include <algorithm>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/layout_builder.h"
#include "util/cancel.h"

namespace tvn::btrfs {

namespace {

constexpr std::uint8_t kExtentItem = 168;
// An extent item's key holds its byte length in the offset field. A metadata item's key does not,
// so its length is taken as nodeSize_ instead.
constexpr std::uint8_t kMetadataItem = 169;
constexpr std::uint64_t kMaxLayoutPieces = 1'000'000;
constexpr std::uint64_t kMaxExtentItems = 1'000'000;
// Counts ranges before merging. An item adds one range for each stripe, so with two stripes per
// item this limit is met at about 500,000 items, ahead of kMaxExtentItems.
constexpr std::size_t kMaxCollectedRanges = 1'000'000;
constexpr std::size_t kMaxAllocationMemo = 100'000;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr const char* kUnallocated = "Btrfs file data references an unallocated extent";
constexpr const char* kCompressedGap = "Btrfs compressed extent overlaps unreadable source bytes";
constexpr const char* kLostExtents = "Btrfs file extent items of this data are lost with a damaged tree leaf";

}  // namespace

// The match is exact on both address and length: an item for 131,072 bytes at the same address
// does not confirm an extent of 65,536. The answer comes from the sorted list when that is
// complete, then from the memo, then from a walk of the extent tree for this one key.
bool Filesystem::extentAllocated(std::uint64_t bytenr, std::uint64_t bytes) {
    const auto key = std::make_pair(bytenr, bytes);
    if (allocatedExtentsKnown_)
        return std::binary_search(allocatedExtents_.begin(), allocatedExtents_.end(), key);
    if (const auto it = allocationMemo_.find(key); it != allocationMemo_.end()) return it->second;
    // The extent tree only confirms what the file's own tree and the chunk map
    // already place: where it cannot answer, the data is read and the doubt named.
    const auto unknown = [&](const std::string& why) {
        issues_.addVolumeDamage("Btrfs extent tree cannot confirm the allocation of some file data (" + why +
                                "); that data is read where the files' trees place it");
        return true;
    };
    bool found = false;
    try {
        const TreeRoot extents = tree(kExtentTreeId);
        // The same key serves as lower and upper bound, so a single visit proves the item exists
        // and the callback can stop the walk.
        const Key wanted{bytenr, kExtentItem, bytes};
        Walk state;
        walk(extents.block, extents.level, wanted, wanted, state,
             [&](const Key&, const std::byte*, std::uint32_t) {
                 found = true;
                 return false;
             });
        // A leaf used as found despite its checksum cannot tell that an item is absent.
        if (!found && state.unverifiedLeaf != 0)
            found = unknown("Btrfs tree leaf at logical address " + std::to_string(state.unverifiedLeaf) +
                            " " + leafFailure(state.unverifiedCheck));
    } catch (const CancelledError&) {
        // A cancelled search has no answer, so it must not become the "allocated" that other
        // failures give, nor reach the memo.
        throw;
    } catch (const ToolError& e) {
        found = unknown(e.what());
    }
    // The memo is emptied whole when full. That only costs repeated walks, since a dropped answer
    // can be looked up again.
    if (allocationMemo_.size() >= kMaxAllocationMemo) allocationMemo_.clear();
    allocationMemo_.emplace(key, found);
    return found;
}

// Builds the list that extentAllocated searches. The flag is cleared first and set last, so an
// exception or the early return below leaves extentAllocated on its key-by-key path instead of
// trusting a partial list.
void Filesystem::gatherAllocatedExtents() {
    allocatedExtentsKnown_ = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    const TreeRoot extents = tree(kExtentTreeId);
    Walk state;
    // Keys sort by objectid before type, so this range also passes over items of other types lying
    // between the extent items. The callback has to skip them.
    walk(extents.block, extents.level, Key{0, kExtentItem, 0}, Key{kAllOnes, kExtentItem, kAllOnes}, state,
         [&](const Key& key, const std::byte*, std::uint32_t) {
             if (key.type != kExtentItem) return true;
             if (found.size() >= kMaxExtentItems)
                 throw ToolError("Btrfs extent tree exceeds the reader's 1,000,000-item limit");
             if (found.size() % 1'024 == 0) throwIfCancelled("reading Btrfs allocation");
             found.emplace_back(key.objectid, key.offset);
             return true;
         });
    // A list with a leaf used as found may lack items; extentAllocated searches then.
    if (state.unverifiedLeaf != 0) return;
    // Pair order, address and then length, is what the binary search in extentAllocated relies on.
    std::sort(found.begin(), found.end());
    allocatedExtents_ = std::move(found);
    allocatedExtentsKnown_ = true;
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout Filesystem::layout(const ImageFile& file) {
    // The layout is built before applyMarks runs, so damage recorded while building it is already
    // there to be applied.
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

// Finds the file's inode facts, takes its extents from kept facts or from the tree, and feeds them
// to the builder in file order. Along the way it carries the first failed check in "through",
// where an earlier source wins over a later one.
FileLayout Filesystem::unmarkedLayout(const ImageFile& file) {
    beginOperation();
    // Ids count from 1: with five identities, 1 to 5 are valid and map to indexes 0 to 4.
    if (file.id == 0 || file.id > identities_.size()) throw ToolError("unknown Btrfs entry identity");
    const Identity self = identities_[file.id - 1];
    // A folder's state is its listing's, known once it is listed; so is a
    // folder's whose own inode item is lost.
    if (self.kind == 1 || file.directory) return issues_.folderLayout(file.path);
    if (const auto it = files_.find(std::make_pair(self.tree, self.objectid));
        it != files_.end() && it->second.inodeLost && !it->second.known)
        return issues_.folderLayout(file.path);
    InodeInfo info;
    FileFacts* known = facts(self.tree, self.objectid, info);
    if (known) info = known->info;
    if (!info.unsupportedReason.empty()) throw ToolError(info.unsupportedReason);
    if (info.directory) return issues_.folderLayout(file.path);

    // The first failed check that placed the file's bytes: its directory item,
    // its inode item, its extent items or the chunk that maps its data.
    std::string through;
    if (const auto it = files_.find(std::make_pair(self.tree, self.objectid)); it != files_.end())
        through = it->second.listedThrough;
    // A root item read through a failed check places the whole tree.
    if (through.empty()) through = tree(self.tree).through;
    // Must be taken before info.through is considered. A failure found from there on belongs to
    // this entry alone and is reported by addUnverifiedEntry.
    const bool folderNamed = !through.empty();  // the listing's line names the folder
    if (through.empty()) through = info.through;
    std::vector<std::byte> inlineData;
    bool isInline = false;
    std::vector<ExtentPiece> list;
    std::string piecesThrough;
    if (known && known->piecesKept) {
        list = known->pieces;
    } else if (known && known->bodyKept) {
        // A kept body is handed out once. Its size comes off keptBodyBytes_ and bodyKept is
        // cleared, so a later call reads the body through pieces() again. Kept pieces are copied
        // instead and stay usable.
        inlineData = std::move(known->body);
        known->body = {};
        known->bodyKept = false;
        keptBodyBytes_ -= inlineData.size();
        isInline = true;
    } else {
        std::uint64_t uncounted = 0;
        list = pieces(self.tree, self.objectid, info, &inlineData, &isInline, nullptr, &piecesThrough,
                      &uncounted);
        if (uncounted != 0) noteUncounted(file.path, uncounted, info.allocated);
    }
    if (through.empty()) through = piecesThrough;
    // Captures "through" by reference, so a chunk failure first met in the loop below still
    // reaches the mark when the finished layout is passed in.
    const auto named = [&](FileLayout layout) {
        if (!through.empty()) {
            markUnverified(layout, "read through " + through);
            if (!folderNamed) issues_.addUnverifiedEntry(file.path, through);
        }
        return layout;
    };
    LayoutBuilder out(source_, volume_.offset + volume_.length);
    if (isInline) {
        // An inline body longer than the file is cut to its size, which also keeps the zero fill
        // below from wrapping. A 60-byte body in a 100-byte file gets 40 zero bytes.
        if (inlineData.size() > info.size) inlineData.resize(info.size);
        out.setResident(std::move(inlineData));
        out.addZero(info.size - out.end());
        return named(out.finish(info.size, {}));
    }

    std::uint64_t count = 0;
    for (const ExtentPiece& piece : list) {
        if (++count > kMaxLayoutPieces) throw ToolError("Btrfs payload mapping exceeds its limit");
        throwIfCancelled("mapping Btrfs file");
        // Pieces are expected in ascending file order, so the first one at or past the file size
        // ends the mapping.
        if (piece.fileOffset >= info.size) break;
        if (piece.fileOffset < out.end()) throw ToolError("Btrfs file extents overlap");
        // A gap between pieces reads as zeros: with the layout at 4,096 and the next piece at
        // 12,288, 8,192 zero bytes go in. The overlap test above keeps this subtraction from
        // wrapping.
        out.addZero(piece.fileOffset - out.end());
        // The last extent may run past the file size: a 4,096-byte piece at 8,192 in a 10,000-byte
        // file gives 1,808 bytes.
        const std::uint64_t length = std::min(piece.length, info.size - piece.fileOffset);
        if (piece.kind == ExtentPiece::Kind::hole) {
            out.addZero(length);
            continue;
        }
        if (piece.kind == ExtentPiece::Kind::lost) {
            out.addUnavailable(length);
            out.setDetail(kLostExtents);
            continue;
        }
        const bool compressed = piece.kind == ExtentPiece::Kind::compressed;
        // For a compressed extent, piece.offset counts decoded bytes, so it goes to the Decoder
        // and the stored extent is read from its start. For plain data it moves the disk address
        // directly.
        const std::uint64_t rangeStart = compressed ? piece.diskBytenr : piece.diskBytenr + piece.offset;
        const std::uint64_t rangeLength = compressed ? piece.diskBytes : length;
        const Chunk& c = chunks_.at(piece.chunkIndex);
        if (c.unverified && through.empty()) through = "a chunk item in a tree leaf that fails its checksum";
        // The first copy the image holds whole; the first copy when none does.
        std::uint64_t chosen = volume_.offset + rangeStart - c.logicalStart + c.stripes.front();
        // A logical address becomes an image offset through its distance into the chunk: 1,056,768
        // in a chunk starting at 1,048,576 is 8,192 bytes in, so a stripe at 5,242,880 gives
        // 5,251,072, plus the volume's own offset.
        for (const std::uint64_t stripe : c.stripes) {
            const std::uint64_t image = volume_.offset + rangeStart - c.logicalStart + stripe;
            if (out.readable(image, rangeLength)) {
                chosen = image;
                break;
            }
        }
        // The lookup takes the whole extent's address and length even when the piece uses only
        // part of it, because that is what the extent tree's keys record.
        if (!extentAllocated(piece.diskBytenr, piece.diskBytes)) {
            out.addUnavailable(length, chosen);
            out.setDetail(kUnallocated);
        } else if (!compressed) {
            out.addData(chosen, length);
        } else if (!out.readable(chosen, piece.diskBytes)) {
            // Compressed data is all or nothing: unless every stored byte is readable, the whole
            // piece becomes unavailable.
            out.addUnavailable(length, chosen);
            out.setDetail(kCompressedGap);
        } else {
            out.addDecoded(chosen, length,
                           std::make_shared<Decoder>(source_, chosen, piece.offset, length,
                                                     piece.decodedBytes, piece.diskBytes, piece.compression));
        }
    }
    return named(out.finish(info.size, "Btrfs file data lies beyond the end of the volume"));
}

// Gathers superblock copies, chunk tree blocks and extent tree items as volume-relative ranges,
// one for each stripe, then sorts and merges them and shifts them to image offsets. Unlike
// extentAllocated, it lets a failed tree read end the call.
std::vector<BadRegion> Filesystem::allocatedRanges() {
    beginOperation();
    std::vector<BadRegion> collected;
    const auto add = [&](std::uint64_t start, std::uint64_t length) {
        // The end saturates instead of wrapping, and the range then grows to whole sectors. With
        // 4,096-byte sectors, start 5,000 and length 1,000 become 4,096 to 8,192.
        std::uint64_t end = length > kAllOnes - start ? kAllOnes : start + length;
        const std::uint64_t over = end % sectorSize_;
        if (over != 0 && end > kAllOnes - (sectorSize_ - over))
            throw ToolError("Btrfs allocation lies outside its volume");
        if (over != 0) end += sectorSize_ - over;
        // A range beyond the volume's length but within the device size is accepted, then dropped
        // or clipped below; one beyond both is an error.
        if (end > std::max(volume_.length, deviceTotalBytes_))
            throw ToolError("Btrfs allocation lies outside its volume");
        // Past the end of a volume cut short there is nothing to read first.
        if (start >= volume_.length) return;
        end = std::min(end, volume_.length);
        if (collected.size() >= kMaxCollectedRanges)
            throw ToolError("Btrfs allocation exceeds the reader's range limit");
        start -= start % sectorSize_;
        collected.push_back({start, end - start});
    };

    constexpr std::uint64_t kSuperblockCopies[] = {65'536, 67'108'864, 274'877'906'944};
    for (const std::uint64_t copy : kSuperblockCopies) {
        // The offsets ascend, so the first copy that does not fit whole ends the loop.
        if (volume_.length < copy + 4'096) break;
        add(copy, 4'096);
    }
    for (const std::uint64_t block : chunkTreeBlocks_) {
        const Chunk& c = chunk(block, nodeSize_, 0x6, "chunk tree block");
        for (const std::uint64_t stripe : c.stripes) add(block - c.logicalStart + stripe, nodeSize_);
    }
    const TreeRoot extents = tree(kExtentTreeId);
    std::uint64_t items = 0;
    Walk state;
    walk(extents.block, extents.level, Key{0, 0, 0}, Key{kAllOnes, 255, kAllOnes}, state,
         [&](const Key& key, const std::byte*, std::uint32_t) {
             if (key.type != kExtentItem && key.type != kMetadataItem) return true;
             if (++items > kMaxExtentItems)
                 throw ToolError("Btrfs extent tree exceeds the reader's 1,000,000-item limit");
             if (items % 1'024 == 0) throwIfCancelled("reading Btrfs allocation");
             const std::uint64_t length = key.type == kMetadataItem ? nodeSize_ : key.offset;
             if (length == 0) throw ToolError("Btrfs extent item has no length");
             const Chunk& c = chunk(key.objectid, length, 0x7, "allocated extent");
             for (const std::uint64_t stripe : c.stripes) add(key.objectid - c.logicalStart + stripe, length);
             return true;
         });
    // Ranges read first may be short of some, never wrong: a list with lost items is refused.
    if (state.incompleteLeaf != 0)
        throw ToolError("Btrfs tree leaf at logical address " + std::to_string(state.incompleteLeaf) + " " +
                        leafFailure(state.incompleteCheck) + " and lost items");

    std::sort(collected.begin(), collected.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> merged;
    for (const BadRegion& r : collected) {
        // Sorting by offset means only the last merged range can meet the next one. Touching
        // ranges join too: 0 to 4,096 and 4,096 to 8,192 become one.
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            auto& last = merged.back();
            // The larger end is kept because a range may lie wholly inside the one before it.
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        } else {
            merged.push_back(r);
        }
    }
    std::vector<BadRegion> ranges;
    for (const BadRegion& r : merged) appendAllocatedRange(ranges, volume_.offset + r.offset, r.length);
    return ranges;
}

}  // namespace tvn::btrfs
