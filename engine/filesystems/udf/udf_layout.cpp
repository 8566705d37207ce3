// Where the bytes of a UDF file lie: embedded data, recorded extents mapped
// block by block, unrecorded extents as zeros, and what cannot be read as gaps.
#include <algorithm>

#include "filesystems/udf/udf_reader.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMinBlockLimit = 2'000'000;

void addGap(std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    if (!gaps.empty() && gaps.back().offset + gaps.back().length == offset) {
        gaps.back().length += length;
        return;
    }
    gaps.push_back({offset, length});
}

}  // namespace

FileLayout UdfReader::layout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    FileLayout out;
    if (file.directory) return out;
    const auto reference = static_cast<std::uint16_t>(file.id >> 32);
    const Icb entry = icb(reference, static_cast<std::uint32_t>(file.id));
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    if (entry.fileType != 0 && entry.fileType != 5 && entry.fileType != 249)
        throw ToolError("UDF entry is not a regular file");
    const std::uint64_t total = entry.informationLength;
    if (entry.allocationType == 3) {
        out.residentData.assign(entry.descriptors.begin(),
                                entry.descriptors.begin() + static_cast<std::ptrdiff_t>(total));
        return out;
    }

    std::uint64_t mapped = 0;
    std::uint64_t descriptors = 0;
    std::uint64_t blocks = 0;
    const std::uint64_t blockLimit = std::max<std::uint64_t>(blockCount_, kMinBlockLimit);
    bool partial = false, beyondImage = false, freeBlock = false, data = false;
    auto& extents = out.extents;
    walk(entry.descriptors, entry.allocationType, reference, [&](const Extent& e) {
        if (mapped >= total) return false;
        ++descriptors;
        if (partial) throw ToolError("UDF allocation descriptors continue after a partial extent");
        if (e.length % blockSize_ != 0) partial = true;
        const std::uint64_t piece = std::min<std::uint64_t>(e.length, total - mapped);
        if (e.type == 1 || e.type == 2) {
            if (piece != 0) {
                if (!extents.empty() && extents.back().zero &&
                    extents.back().fileOffset + extents.back().length == mapped) {
                    extents.back().length += piece;
                } else {
                    FileExtent z;
                    z.fileOffset = mapped;
                    z.length = piece;
                    z.zero = true;
                    extents.push_back(z);
                }
            }
            mapped += piece;
            return true;
        }
        for (std::uint64_t done = 0, i = 0; done < piece; ++i) {
            if (++blocks > blockLimit) throw ToolError("UDF payload block limit exceeded");
            throwIfCancelled("mapping UDF file");
            const std::uint64_t n = std::uint64_t{e.position} + i;
            if (n > 0xFFFFFFFFu) throw ToolError("UDF payload extent overflow");
            const Located at = locate(e.partitionReference, static_cast<std::uint32_t>(n));
            bool unavailable = false;
            std::uint64_t imageOffset = 0;
            if (at.physicalBlock >= blockCount_) {
                unavailable = true;
                beyondImage = true;
            } else {
                imageOffset = volume_.offset + at.physicalBlock * blockSize_;
                if (closedCleanly_ && blockFree(at.partitionNumber, at.logicalBlock)) {
                    unavailable = true;
                    freeBlock = true;
                } else {
                    data = true;
                }
            }
            const std::uint64_t length = std::min<std::uint64_t>(blockSize_, piece - done);
            const std::uint64_t fileOffset = mapped + done;
            FileExtent* last = extents.empty() ? nullptr : &extents.back();
            if (last != nullptr && !last->zero && last->unavailable == unavailable &&
                last->fileOffset + last->length == fileOffset &&
                (unavailable || last->imageOffset + last->length == imageOffset)) {
                last->length += length;
            } else {
                FileExtent x;
                x.imageOffset = unavailable ? 0 : imageOffset;
                x.fileOffset = fileOffset;
                x.length = length;
                x.unavailable = unavailable;
                extents.push_back(x);
            }
            done += length;
        }
        mapped += piece;
        return true;
    });

    if (mapped < total) {
        if (descriptors == 0) {
            out.gaps.push_back({0, total});
            out.state = FileState::metadataOnly;
            out.detail = "UDF file entry has no allocation descriptors";
            return out;
        }
        if (!extents.empty() && extents.back().unavailable &&
            extents.back().fileOffset + extents.back().length == mapped) {
            extents.back().length += total - mapped;
        } else {
            FileExtent x;
            x.fileOffset = mapped;
            x.length = total - mapped;
            x.unavailable = true;
            extents.push_back(x);
        }
        out.detail = "UDF allocation descriptors cover less than the file's information length";
    }

    for (const FileExtent& x : extents) {
        if (x.zero) continue;
        if (x.unavailable) {
            addGap(out.gaps, x.fileOffset, x.length);
            continue;
        }
        for (const BadRegion& g : source_.gaps(x.imageOffset, x.length))
            addGap(out.gaps, x.fileOffset + (g.offset - x.imageOffset), g.length);
    }
    if (out.detail.empty()) {
        if (beyondImage)
            out.detail = "UDF data lies beyond the end of the image";
        else if (freeBlock)
            out.detail = "UDF data references unallocated blocks";
        else if (data && !closedCleanly_)
            out.detail = "UDF volume was not closed cleanly; its space bitmap was not consulted";
    }
    std::uint64_t missing = 0;
    for (const BadRegion& g : out.gaps) missing += g.length;
    if (missing != 0) out.state = missing == total ? FileState::missing : FileState::partial;
    return out;
}

}  // namespace tvn
