#include <algorithm>

#include "filesystems/btrfs/btrfs_reader.h"
#include "util/cancel.h"

namespace tvn {

namespace {

constexpr std::uint8_t kExtentItem = 168;
constexpr std::uint8_t kMetadataItem = 169;
constexpr std::uint64_t kExtentTree = 2;
constexpr std::uint64_t kMaxLayoutPieces = 1'000'000;
constexpr std::uint64_t kMaxExtentItems = 1'000'000;
constexpr std::size_t kMaxCollectedRanges = 1'000'000;
constexpr std::size_t kMaxAllocationMemo = 100'000;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr const char* kUnallocated = "Btrfs file data references an unallocated extent";
constexpr const char* kCompressedGap = "Btrfs compressed extent overlaps unreadable source bytes";

std::uint64_t extentEnd(const FileExtent& e) { return e.fileOffset + e.length; }

}  // namespace

bool BtrfsReader::extentAllocated(std::uint64_t bytenr, std::uint64_t bytes) {
    const auto key = std::make_pair(bytenr, bytes);
    if (const auto it = allocationMemo_.find(key); it != allocationMemo_.end()) return it->second;
    std::vector<std::byte> item;
    const bool found = search(tree(kExtentTree), Key{bytenr, kExtentItem, bytes}, item);
    if (allocationMemo_.size() >= kMaxAllocationMemo) allocationMemo_.clear();
    allocationMemo_.emplace(key, found);
    return found;
}

FileLayout BtrfsReader::layout(const ImageFile& file) {
    beginOperation();
    if (file.id == 0 || file.id > identities_.size()) throw ToolError("unknown Btrfs entry identity");
    FileLayout result;
    const Identity self = identities_[file.id - 1];
    if (self.kind == 1) return result;
    InodeInfo info;
    const FileFacts* known = facts(self.tree, self.objectid, info);
    if (known) info = known->info;
    if (!info.unsupportedReason.empty()) throw ToolError(info.unsupportedReason);
    if (info.directory) return result;

    std::vector<std::byte> inlineData;
    bool isInline = false;
    std::vector<ExtentPiece> list;
    if (known && known->piecesKept)
        list = known->pieces;
    else
        list = pieces(self.tree, self.objectid, info.size, &inlineData, &isInline, nullptr);
    if (isInline) {
        if (inlineData.size() > info.size) inlineData.resize(info.size);
        result.residentData = std::move(inlineData);
        if (result.residentData.size() < info.size) {
            FileExtent rest;
            rest.fileOffset = result.residentData.size();
            rest.length = info.size - result.residentData.size();
            rest.zero = true;
            result.extents.push_back(rest);
        }
        return result;
    }

    std::uint64_t count = 0;
    for (const ExtentPiece& piece : list) {
        if (++count > kMaxLayoutPieces) throw ToolError("Btrfs payload mapping exceeds its limit");
        throwIfCancelled("mapping Btrfs file");
        if (piece.fileOffset >= info.size) break;
        FileExtent e;
        e.fileOffset = piece.fileOffset;
        e.length = std::min(piece.length, info.size - piece.fileOffset);
        if (piece.kind == ExtentPiece::Kind::hole) {
            e.zero = true;
            if (!result.extents.empty()) {
                FileExtent& last = result.extents.back();
                if (last.zero && !last.decoder && !last.unavailable && extentEnd(last) == e.fileOffset) {
                    last.length += e.length;
                    continue;
                }
            }
            result.extents.push_back(e);
            continue;
        }
        const bool compressed = piece.kind == ExtentPiece::Kind::compressed;
        const std::uint64_t rangeStart = compressed ? piece.diskBytenr : piece.diskBytenr + piece.offset;
        const std::uint64_t rangeLength = compressed ? piece.diskBytes : e.length;
        const Chunk& c = chunks_.at(piece.chunkIndex);
        // The first copy without capture gaps; the first copy when every one has some.
        std::uint64_t chosen = volume_.offset + rangeStart - c.logicalStart + c.stripes.front();
        for (const std::uint64_t stripe : c.stripes) {
            const std::uint64_t image = volume_.offset + rangeStart - c.logicalStart + stripe;
            if (source_.gaps(image, rangeLength).empty()) {
                chosen = image;
                break;
            }
        }
        e.imageOffset = chosen;
        if (!extentAllocated(piece.diskBytenr, piece.diskBytes)) {
            e.unavailable = true;
            result.detail = kUnallocated;
        } else if (compressed) {
            if (!source_.gaps(chosen, piece.diskBytes).empty()) {
                e.unavailable = true;
                result.detail = kCompressedGap;
            } else {
                e.decoder =
                    std::make_shared<BtrfsDecoder>(source_, chosen, piece.offset, e.length,
                                                   piece.decodedBytes, piece.diskBytes, piece.compression);
            }
        }
        if (!result.extents.empty() && !e.decoder) {
            FileExtent& last = result.extents.back();
            const bool readable = !e.zero && !e.unavailable;
            if (!last.decoder && extentEnd(last) == e.fileOffset && last.zero == e.zero &&
                last.unavailable == e.unavailable &&
                (!readable || last.imageOffset + last.length == e.imageOffset)) {
                last.length += e.length;
                continue;
            }
        }
        result.extents.push_back(e);
    }

    std::uint64_t missing = 0;
    const auto addGap = [&](std::uint64_t offset, std::uint64_t length) {
        missing += length;
        if (!result.gaps.empty() && result.gaps.back().offset + result.gaps.back().length == offset)
            result.gaps.back().length += length;
        else
            result.gaps.push_back({offset, length});
    };
    for (const FileExtent& e : result.extents) {
        if (e.unavailable) {
            addGap(e.fileOffset, e.length);
        } else if (!e.zero && !e.decoder) {
            for (const BadRegion& g : source_.gaps(e.imageOffset, e.length))
                addGap(e.fileOffset + (g.offset - e.imageOffset), g.length);
        }
    }
    if (missing == 0)
        result.state = FileState::intact;
    else if (missing == info.size)
        result.state = FileState::missing;
    else
        result.state = FileState::partial;
    return result;
}

std::vector<BadRegion> BtrfsReader::allocatedRanges() {
    beginOperation();
    std::vector<BadRegion> collected;
    const auto add = [&](std::uint64_t start, std::uint64_t length) {
        std::uint64_t end = length > kAllOnes - start ? kAllOnes : start + length;
        const std::uint64_t over = end % sectorSize_;
        if (over != 0 && end > kAllOnes - (sectorSize_ - over))
            throw ToolError("Btrfs allocation lies outside its volume");
        if (over != 0) end += sectorSize_ - over;
        if (end > volume_.length) throw ToolError("Btrfs allocation lies outside its volume");
        if (collected.size() >= kMaxCollectedRanges)
            throw ToolError("Btrfs allocation exceeds the reader's range limit");
        start -= start % sectorSize_;
        collected.push_back({start, end - start});
    };

    constexpr std::uint64_t kSuperblockCopies[] = {65'536, 67'108'864, 274'877'906'944};
    for (const std::uint64_t copy : kSuperblockCopies) {
        if (volume_.length < copy + 4'096) break;
        add(copy, 4'096);
    }
    for (const std::uint64_t block : chunkTreeBlocks_) {
        const Chunk& c = chunk(block, nodeSize_, 0x6, "chunk tree block");
        for (const std::uint64_t stripe : c.stripes) add(block - c.logicalStart + stripe, nodeSize_);
    }
    const TreeRoot extents = tree(kExtentTree);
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

    std::sort(collected.begin(), collected.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> merged;
    for (const BadRegion& r : collected) {
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            auto& last = merged.back();
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        } else {
            merged.push_back(r);
        }
    }
    std::vector<BadRegion> ranges;
    for (const BadRegion& r : merged) appendAllocatedRange(ranges, volume_.offset + r.offset, r.length);
    return ranges;
}

}  // namespace tvn
