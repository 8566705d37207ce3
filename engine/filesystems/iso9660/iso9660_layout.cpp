// File layouts, allocated ranges, and what the reader tells browsing and
// extraction about the volume.
#include <algorithm>
#include <set>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {

// Turns file entries and directory trees of a volume into byte positions in the image. A file's
// layout is built from its pieces, checked against the declared volume space, and then given the
// marks held in issues_; the pieces of a multi-extent file come from a cache that listing its
// folder fills. The allocation map walks the served directory tree and, where there is a readable
// second one, that too, then sorts and merges the ranges before adding the volume's offset. The
// remaining methods put the naming mode and the recorded issues into text.
constexpr std::size_t kMaxWorkingRanges = 1000000;
// Bounds two separate counts: entries of the served tree and directories of the other one. The
// error texts spell out this limit and the one above, so they must change along with the values.
constexpr std::uint64_t kMaxWalkEntries = 100000;

const char* const kSweep = "; its allocation is unknown, using the full sweep";

}  // namespace

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout Filesystem::layout(const ImageFile& file) {
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout Filesystem::unmarkedLayout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return issues_.folderLayout(file.path);
    const auto slash = file.path.rfind('/');
    // "a/b.txt" gives "a"; a name without a slash gives the empty path, which find() resolves to
    // the root folder.
    const std::string parent = slash == std::string::npos ? std::string() : file.path.substr(0, slash);
    // The checks of the file's record are known once its folder is listed.
    if (!listedFolders_.contains(parent)) {
        try {
            (void)list(find(parent));
        } catch (const CancelledError&) {
            // Cancellation has to reach the caller instead of being swallowed like a folder that
            // cannot be listed.
            throw;
        } catch (const ToolError&) {
            // A folder that cannot be listed now leaves the file as its identity says.
        }
    }
    std::vector<Piece> pieces;
    if (file.contiguous) {
        // A contiguous file's id is its starting block. Both values are narrowed to 32 bits below,
        // so larger ones are refused rather than silently wrapped.
        if (file.id >= (std::uint64_t{1} << 32) || file.size >= (std::uint64_t{1} << 32))
            throw ToolError("invalid ISO 9660 file identity");
        pieces = {makePiece(static_cast<std::uint32_t>(file.id), static_cast<std::uint32_t>(file.size))};
    } else {
        auto it = multiExtentCache_.find({file.id, file.size});
        if (it == multiExtentCache_.end()) {
            (void)list(find(parent));
            // Listing the folder fills the cache, so a miss is looked up once more. Unlike the
            // listing above, a failure of this one reaches the caller.
            it = multiExtentCache_.find({file.id, file.size});
            if (it == multiExtentCache_.end())
                throw ToolError("ISO 9660 multi-extent layout is not available; list its directory first");
        }
        pieces = it->second;
    }
    // Bytes past the end of a capture cut short (but inside the declared volume
    // space) are not in the image: the builder makes them gaps.
    LayoutBuilder out(source_, volume_.offset + readableLimit_);
    const std::uint64_t volumeSpace = std::uint64_t{volumeSpaceBlocks_} * kBlock;
    for (const Piece p : pieces) {
        throwIfCancelled("mapping ISO 9660 file");
        const std::uint64_t length = pieceLength(p);
        // An empty piece is skipped before the bounds check, so the block it names is not
        // examined.
        if (length == 0) continue;
        const std::uint64_t position = std::uint64_t{pieceBlock(p)} * kBlock;
        if (position + length > volumeSpace) throw ToolError("ISO 9660 extent lies outside the volume");
        out.addData(volume_.offset + position, length);
    }
    // Pieces that add up to more or less than the recorded size are refused, since offsets within
    // the file would no longer be reliable.
    if (out.end() != file.size) throw ToolError("ISO 9660 extents do not cover the file size");
    // A stored check is used only if location and size match as well as the path, so a result for
    // another record under the same path is not applied.
    if (const auto checked = checkedFiles_.find(file.path); checked != checkedFiles_.end() &&
                                                            checked->second.location == file.id &&
                                                            checked->second.size == file.size) {
        if (checked->second.unverified)
            out.markUnverified(checked->second.detail);
        else
            out.setDetail(checked->second.detail);
    }
    return out.finish(file.size, "ISO 9660 extent lies beyond the end of the captured image");
}

std::vector<BadRegion> Filesystem::allocatedRanges() {
    std::vector<BadRegion> working;
    // Takes a block number and a byte count, and records a range relative to the volume's start. A
    // range outside the limit throws and so abandons the whole map.
    const auto add = [&](std::uint64_t block, std::uint64_t bytes) {
        if (bytes == 0) return;
        // With a truncated capture, ranges may run up to the declared volume space; otherwise they
        // must end within what can be read.
        const std::uint64_t limit =
            captureTruncated_ ? std::uint64_t{volumeSpaceBlocks_} * kBlock : readableLimit_;
        // The block is tested first so that the multiplication after it stays within 64 bits.
        if (block >= (std::uint64_t{1} << 32) || block * kBlock + bytes > limit)
            throw ToolError("ISO 9660 allocation lies outside the volume; using the full sweep");
        // Past the end of a capture cut short there is nothing to read first.
        if (block * kBlock >= readableLimit_) return;
        if (working.size() >= kMaxWorkingRanges)
            throw ToolError("ISO 9660 allocation map exceeds the 1,000,000 range limit");
        // Allocation is counted in whole blocks: kBlock + 1 bytes become 2 * kBlock. The range is
        // then cut at the readable limit, which the rounding or a truncated capture may pass.
        const std::uint64_t rounded = divideRoundingUp(bytes, kBlock) * kBlock;
        working.push_back(BadRegion{block * kBlock, std::min(rounded, readableLimit_ - block * kBlock)});
    };
    // The 16 blocks of the system area come before the volume descriptors; with 3 descriptors this
    // covers blocks 0 to 18.
    add(0, (std::uint64_t{descriptorCount_} + 16) * kBlock);
    for (const Piece p : pathTables_) add(pieceBlock(p), pieceLength(p));

    // The served tree, through the same walk that lists it.
    std::set<std::uint64_t> walked;
    std::uint64_t entryCount = 0;
    // The lambda receives itself as `self` so that it can recurse.
    const auto served = [&](auto& self, const ImageFile& directory, int depth) -> void {
        throwIfCancelled("mapping ISO 9660 allocation");
        if (depth > 64) throw ToolError("ISO 9660 directory tree is too deep");
        // The id is recorded before any child is visited, so both a loop back to an ancestor and a
        // second path to the same directory end the walk.
        if (!walked.insert(directory.id).second)
            throw ToolError("ISO 9660 directory tree contains a cycle or alias");
        // The kOtherTree bit is part of the id but not of the block number, so it is cleared here.
        add(directory.id & ~kOtherTree, directory.size);
        std::vector<Piece> continuation;
        const auto found = entries(directory, &continuation);
        for (const auto& e : found) {
            if (++entryCount > kMaxWalkEntries)
                throw ToolError("ISO 9660 allocation walk exceeds the 100,000 entry limit");
            // One entry without a known place fails the whole map, because a map lacking its
            // blocks would pass for complete.
            if (!e.mappable) throw ToolError(e.unsupportedReason + kSweep);
            for (const Piece p : e.systemUsePieces) add(pieceBlock(p), pieceLength(p));
            if (e.directory)
                self(self, toFile(e, directory.path), depth + 1);
            else
                for (const Piece p : e.pieces) add(pieceBlock(p), pieceLength(p));
        }
        for (const Piece p : continuation) add(pieceBlock(p), pieceLength(p));
    };
    served(served, find(""), 0);

    // The tree that is not served still occupies its directory extents.
    if (hasJoliet_ && !otherTreeUnreadable_) {
        const bool jolietServed = nameMode_ == kJoliet;
        // Kept apart from `walked`, so a directory extent shared by both trees is not taken for a
        // cycle.
        std::set<std::uint64_t> seen;
        std::uint64_t directoryCount = 0;
        const auto other = [&](auto& self, std::uint32_t extent, std::uint32_t size, int depth) -> void {
            throwIfCancelled("mapping ISO 9660 allocation");
            if (depth > 64) throw ToolError("ISO 9660 directory tree is too deep");
            if (!seen.insert(extent).second)
                throw ToolError("ISO 9660 directory tree contains a cycle or alias");
            if (++directoryCount > kMaxWalkEntries)
                throw ToolError("ISO 9660 allocation walk exceeds the 100,000 entry limit");
            add(extent, size);
            const auto bytes = readExtent(extent, size, "directory");
            std::vector<std::pair<std::uint32_t, std::uint32_t>> children;
            walkRecords(bytes, volumeSpaceBlocks_, [&](const Record& r) {
                // The dot entries point back to this directory and its parent; following them
                // would trip the cycle check. File records are passed over, so this walk adds
                // directory extents alone.
                if (!r.isDirectory() || r.isDotOrDotDot()) return;
                if ((r.flags() & 0x80) != 0)
                    throw ToolError("ISO 9660 directory recorded in multiple extents is not supported");
                // The test is against the readable limit even for a truncated capture, because a
                // child directory must be read in full to find its own children.
                if (r.dataLength() == 0 || r.dataLength() > kMaxDirectory ||
                    std::uint64_t{r.extent()} * kBlock + r.dataLength() > readableLimit_)
                    throw ToolError("ISO 9660 directory lies outside the volume or exceeds 32 MiB");
                children.emplace_back(r.extent(), r.dataLength());
            });
            for (const auto& [childExtent, childSize] : children)
                self(self, childExtent, childSize, depth + 1);
        };
        if (jolietServed)
            other(other, primaryRootExtent_, primaryRootSize_, 0);
        else
            other(other, jolietRootExtent_, jolietRootSize_, 0);
    }

    // The merge below compares each range with the last merged one only, which works only in order
    // of offset.
    std::sort(working.begin(), working.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> merged;
    for (const auto& r : working) {
        // Touching ranges join too: [0, 4096) and [4096, 6144) become [0, 6144). Taking the larger
        // end keeps a contained range from shortening the result: [0, 8192) followed by [2048,
        // 4096) stays [0, 8192).
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            merged.back().length =
                std::max(merged.back().offset + merged.back().length, r.offset + r.length) -
                merged.back().offset;
        } else {
            merged.push_back(r);
        }
    }
    std::vector<BadRegion> out;
    // Offsets are relative to the volume up to here; the volume's own offset is added once, on
    // output.
    for (const auto& r : merged) appendAllocatedRange(out, volume_.offset + r.offset, r.length);
    return out;
}

std::string Filesystem::name() const {
    switch (nameMode_) {
        case kRockRidge:
            return "ISO 9660 (Rock Ridge)";
        case kJoliet:
            return "ISO 9660 (Joliet)";
        default:
            return "ISO 9660";
    }
}

std::vector<std::string> Filesystem::issues() const { return issues_.texts(); }

std::string Filesystem::browseNote() const {
    std::string note;
    if (nameMode_ == kRockRidge)
        note = hasJoliet_ ? "Serving Rock Ridge names; the Joliet tree of this disc is not shown."
                          : "Serving Rock Ridge names from the ISO 9660 directory tree.";
    else if (nameMode_ == kJoliet)
        note = "Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.";
    else if (hasJoliet_)
        note = "Serving plain ISO 9660 names; the Joliet tree of this disc is not shown.";
    else
        note = "Serving plain ISO 9660 names; this disc carries no Joliet or Rock Ridge names.";
    if (nameMode_ == kRockRidge)
        note += " Rock Ridge names are byte strings; bytes that are not UTF-8 are shown as %HH.";
    // The captured sector count is rounded down, so a partial last sector is not counted.
    if (captureTruncated_)
        note += " The volume declares " + std::to_string(volumeSpaceBlocks_) +
                " sectors but the capture holds " + std::to_string(volume_.length / kBlock) +
                "; files past its end are partial or missing.";
    // Each text gets its leading space and closing full stop here, so issue texts should not end
    // in one.
    for (const std::string& issue : issues()) note += " " + issue + ".";
    if (descriptorByteOrdersDisagree_)
        note +=
            " The little- and big-endian copies of this disc's volume fields disagree; the little-endian "
            "values are used.";
    return note;
}

}  // namespace tvn::iso9660
