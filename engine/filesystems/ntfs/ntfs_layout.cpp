// Where an NTFS file's bytes lie, the clusters the volume holds as allocated,
// receipt fields and the browse note.

#include <algorithm>

#include "filesystems/ntfs/ntfs_reader.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxLayoutSteps = 2'000'000;

bool isImage(const FileExtent& e) { return !e.zero && !e.unavailable; }

void appendZero(std::vector<FileExtent>& extents, std::uint64_t fileOffset, std::uint64_t length) {
    if (!extents.empty() && extents.back().zero &&
        extents.back().fileOffset + extents.back().length == fileOffset) {
        extents.back().length += length;
        return;
    }
    FileExtent e;
    e.fileOffset = fileOffset;
    e.length = length;
    e.zero = true;
    extents.push_back(e);
}

}  // namespace

FileLayout NtfsReader::layout(const ImageFile& file) {
    const Node& owner = node(file.id);
    if (owner.unsupportedReason) throw ToolError(owner.unsupportedReason);
    FileLayout out;
    if (file.directory) return out;
    const Stream* s = &owner.data;
    if (!file.streamName.empty()) {
        const auto it = std::find_if(owner.streams.begin(), owner.streams.end(),
                                     [&](const auto& entry) { return entry.first == file.streamName; });
        if (it == owner.streams.end()) throw ToolError("NTFS file has no stream of that name");
        s = &it->second;
    }

    if (!s->nonResident) {
        if (s->size == 0) return out;
        // Only the fixups: walking the attributes again would spend the open's budget.
        auto bytes = readStream(mftData_, std::uint64_t{s->residentRecord} * recordSize_, recordSize_);
        fixup(bytes);
        if (s->residentOffset > bytes.size() || s->size > bytes.size() - s->residentOffset) {
            throw ToolError("invalid NTFS resident value bounds");
        }
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(s->residentOffset);
        out.residentData.assign(begin, begin + static_cast<std::ptrdiff_t>(s->size));
        return out;
    }

    std::uint64_t covered = 0;
    std::uint64_t steps = 0;
    for (const auto& run : s->runs) {
        if (covered >= s->initializedSize) break;
        const std::uint64_t piece = std::min(s->initializedSize - covered, run.length);
        if (run.sparse) {
            appendZero(out.extents, covered, piece);
            covered += piece;
            continue;
        }
        for (std::uint64_t walked = 0; walked < piece;) {
            const std::uint64_t step = std::min(piece - walked, clusterSize_);
            if (++steps > kMaxLayoutSteps) throw ToolError("NTFS payload exceeds traversal limit");
            throwIfCancelled("mapping NTFS data");
            const std::uint64_t fileOffset = covered + walked;
            auto& extents = out.extents;
            if (clusterInUse((run.volumeOffset + walked) / clusterSize_)) {
                const std::uint64_t imageOffset = volume_.offset + run.volumeOffset + walked;
                if (!extents.empty() && isImage(extents.back()) &&
                    extents.back().fileOffset + extents.back().length == fileOffset &&
                    extents.back().imageOffset + extents.back().length == imageOffset) {
                    extents.back().length += step;
                } else {
                    FileExtent e;
                    e.imageOffset = imageOffset;
                    e.fileOffset = fileOffset;
                    e.length = step;
                    extents.push_back(e);
                }
            } else {
                if (!extents.empty() && extents.back().unavailable &&
                    extents.back().fileOffset + extents.back().length == fileOffset) {
                    extents.back().length += step;
                } else {
                    FileExtent e;
                    e.fileOffset = fileOffset;
                    e.length = step;
                    e.unavailable = true;
                    extents.push_back(e);
                }
                out.detail = "NTFS data references an unallocated cluster";
            }
            walked += step;
        }
        covered += piece;
    }
    if (covered < s->initializedSize) throw ToolError("incomplete NTFS payload mapping");
    if (s->size > s->initializedSize)
        appendZero(out.extents, s->initializedSize, s->size - s->initializedSize);

    std::uint64_t missing = 0;
    const auto addGap = [&](std::uint64_t offset, std::uint64_t length) {
        missing += length;
        if (!out.gaps.empty() && out.gaps.back().offset + out.gaps.back().length == offset) {
            out.gaps.back().length += length;
        } else {
            out.gaps.push_back(BadRegion{offset, length});
        }
    };
    for (const auto& e : out.extents) {
        throwIfCancelled("mapping NTFS missing ranges");
        if (e.unavailable) {
            addGap(e.fileOffset, e.length);
        } else if (!e.zero) {
            for (const auto& gap : source_.gaps(e.imageOffset, e.length)) {
                addGap(e.fileOffset + (gap.offset - e.imageOffset), gap.length);
            }
        }
    }
    if (missing > 0) out.state = missing == s->size ? FileState::missing : FileState::partial;
    return out;
}

std::vector<BadRegion> NtfsReader::allocatedRanges() {
    std::vector<BadRegion> ranges;
    std::uint64_t runStart = 0;
    bool inRun = false;
    for (std::uint64_t c = 0; c < totalClusters_; ++c) {
        if (c % 4096 == 0) throwIfCancelled("reading NTFS allocation");
        const bool used = clusterInUse(c);
        if (used && !inRun) {
            runStart = c;
            inRun = true;
        } else if (!used && inRun) {
            appendAllocatedRange(ranges, volume_.offset + runStart * clusterSize_,
                                 (c - runStart) * clusterSize_);
            inRun = false;
        }
    }
    if (inRun) {
        appendAllocatedRange(ranges, volume_.offset + runStart * clusterSize_,
                             (totalClusters_ - runStart) * clusterSize_);
    }
    return ranges;
}

std::string NtfsReader::name() const { return "NTFS"; }

std::vector<ReceiptField> NtfsReader::receiptFields(const ImageFile& file) const {
    return {ReceiptField{"ntfs_modified_filetime", std::to_string(file.ntfsModifiedFiletime)},
            ReceiptField{"ntfs_attributes", std::to_string(file.ntfsAttributes)}};
}

std::string NtfsReader::browseNote() const {
    return "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded.";
}

}  // namespace tvn
