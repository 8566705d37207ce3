// Where the bytes of a UDF file lie: embedded data, recorded extents mapped
// block by block, unrecorded extents as zeros, and what cannot be read as gaps.
#include <algorithm>

#include "filesystems/common/layout_builder.h"
#include "filesystems/udf/udf_internal.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::udf {

namespace {

// Turns one file into an ordered run of data, zero and unavailable pieces that adds up to its
// length. The volume's marks go on last, so a loss recorded while the file is being mapped is
// already among them. Folders and ISO 9660 entries branch off early; the rest have their
// allocation descriptors walked and every recorded block translated on its own. Errors in that
// mapping are noted as damage to the entry and still reach the caller.
constexpr std::uint64_t kMinBlockLimit = 2'000'000;

}  // namespace

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout Filesystem::layout(const ImageFile& file) {
    return entryIssues_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout Filesystem::unmarkedLayout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) {
        // A folder listed from the ISO 9660 side is as sound as that listing.
        if ((file.id & kBridged) != 0 && !entryIssues_.entryMarked(file.path)) return bridgedLayout(file);
        return entryIssues_.folderLayout(file.path);
    }
    if ((file.id & kBridged) != 0) return bridgedLayout(file);
    // A file whose data cannot be located is a loss the volume's issues name.
    const auto lost = [&](const std::string& why) {
        entryIssues_.addEntryDamage(file.path,
                                    "the data of UDF file /" + file.path + " cannot be located (" + why + ")",
                                    "its data cannot be located (" + why + ")");
    };
    try {
        FileLayout out = entryLayout(file);
        if (out.state == FileState::metadataOnly) lost(out.detail);
        // A file entry failing its CRC met outside a listing has nothing to confirm it.
        const auto used = usedAsFound_.find(file.path);
        // The record is kept by path, so it counts only when its id is this file's too. A match
        // with an empty reason leaves the layout unmarked and skips the CRC test below.
        if (used != usedAsFound_.end() && used->second.first == file.id) {
            if (!used->second.second.empty()) markUnverified(out, used->second.second);
        } else if (icb(static_cast<std::uint16_t>(file.id >> 32), static_cast<std::uint32_t>(file.id))
                       .crcFailed) {
            markUnverified(out, "read through a UDF file entry that fails its CRC");
        }
        return out;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        lost(error.what());
        throw;
    }
}

FileLayout Filesystem::entryLayout(const ImageFile& file) {
    // The id packs the partition reference above the 32-bit block number: 0x0000000100000020 is
    // block 32 through reference 1.
    const auto reference = static_cast<std::uint16_t>(file.id >> 32);
    const Icb entry = icb(reference, static_cast<std::uint32_t>(file.id));
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    if (!holdsData(entry.fileType)) throw ToolError("UDF entry is not a regular file");
    const std::uint64_t total = entry.informationLength;
    LayoutBuilder out(source_, volume_.offset + blockCount_ * blockSize_);
    if (entry.allocationType == allocationType::kEmbedded) {
        out.setResident(std::vector<std::byte>(
            entry.descriptors.begin(), entry.descriptors.begin() + static_cast<std::ptrdiff_t>(total)));
        return out.finish(total, {});
    }

    std::uint64_t descriptors = 0;
    std::uint64_t blocks = 0;
    // Bounds the loop below when descriptors name the same blocks over and over. A volume of 1,000
    // blocks still gets 2,000,000; one of 3,000,000 gets its own count.
    const std::uint64_t blockLimit = std::max<std::uint64_t>(blockCount_, kMinBlockLimit);
    bool partial = false, beyondImage = false, freeBlock = false, data = false;
    walk(entry.descriptors, entry.allocationType, reference, [&](const Extent& e) {
        const std::uint64_t mapped = out.end();
        // Extents past the information length are ignored, before the partial check can object to
        // them. An empty file ends here with no descriptor counted and nothing missing.
        if (mapped >= total) return false;
        ++descriptors;
        if (partial) throw ToolError("UDF allocation descriptors continue after a partial extent");
        if (e.length % blockSize_ != 0) partial = true;
        const std::uint64_t piece = std::min<std::uint64_t>(e.length, total - mapped);
        // Zeros are added in one piece and do not count toward the block limit, so a long hole
        // cannot trip it.
        if (e.type == 1 || e.type == 2) {
            out.addZero(piece);
            return true;
        }
        // Neighbouring logical blocks may lie apart on the volume, so each is located separately.
        // With 2,048-byte blocks a piece of 5,000 bytes becomes 2,048, 2,048 and 904.
        for (std::uint64_t done = 0, i = 0; done < piece; ++i) {
            if (++blocks > blockLimit) throw ToolError("UDF payload block limit exceeded");
            throwIfCancelled("mapping UDF file");
            const std::uint64_t n = std::uint64_t{e.position} + i;
            // The sum is made in 64 bits so that a position near the top is refused here instead
            // of wrapping round to block 0.
            if (n > 0xFFFFFFFFu) throw ToolError("UDF payload extent overflow");
            const Located at = locate(e.partitionReference, static_cast<std::uint32_t>(n));
            const std::uint64_t length = std::min<std::uint64_t>(blockSize_, piece - done);
            if (at.physicalBlock >= blockCount_) {
                out.addUnavailable(length);
                beyondImage = true;
            } else if (closedCleanly_ && blockFree(at.partitionNumber, at.logicalBlock)) {
                out.addUnavailable(length);
                freeBlock = true;
            } else {
                out.addData(volume_.offset + at.physicalBlock * blockSize_, length);
                data = true;
            }
            done += length;
        }
        return true;
    });

    if (out.end() < total) {
        // With no descriptor at all there is nothing to map; unmarkedLayout() looks for this state
        // and records the loss, though nothing is thrown.
        if (descriptors == 0) {
            LayoutBuilder none(source_, 0);
            none.addMissing(total);
            none.setDetail("UDF file entry has no allocation descriptors");
            FileLayout layout = none.finish(total, {});
            layout.state = FileState::metadataOnly;
            return layout;
        }
        out.addUnavailable(total - out.end());
        out.setDetail("UDF allocation descriptors cover less than the file's information length");
    } else if (beyondImage) {
        // One detail is kept, the gravest first: short descriptors, then the image's end, then
        // free blocks.
        out.setDetail("UDF data lies beyond the end of the image");
    } else if (freeBlock) {
        out.setDetail("UDF data references unallocated blocks");
    } else if (data && !closedCleanly_) {
        out.setDetail("UDF volume was not closed cleanly; its space bitmap was not consulted");
    }
    return out.finish(total, {});
}

}  // namespace tvn::udf
