// Where an NTFS file's bytes lie, the clusters the volume holds as allocated,
// receipt fields and the browse note.

#include <algorithm>

#include "filesystems/common/gap_read.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Counts cluster-sized steps within one file, not bytes: with 4096-byte clusters the limit is
// reached after about 8 GB of mapped data. Sparse runs add their zeros in one call and use no
// steps.
constexpr std::uint64_t kMaxLayoutSteps = 2'000'000;

}  // namespace

// Doubt about the file table as a whole comes before doubt about this one record, so only one
// reason is ever given. An empty string means neither applies, and callers then leave the layout
// unmarked.
std::string ntfs::Filesystem::unverifiedVia(const Node& owner) const {
    if (!tableUnverified_.empty()) return "read through " + tableUnverified_;
    if (owner.misplaced) return "read through an NTFS file record that holds the number of another record";
    return {};
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout ntfs::Filesystem::layout(const ImageFile& file) {
    return listingIssues_.applyMarks(file.path, unmarkedLayout(file));
}

// Small values kept inside the file record come back as bytes in residentData. Anything else is
// mapped run by run to image offsets through the builder. Either way the doubts from unverifiedVia
// are applied before returning.
FileLayout ntfs::Filesystem::unmarkedLayout(const ImageFile& file) {
    const Node& owner = node(file.id);
    if (owner.unsupportedReason) throw ToolError(owner.unsupportedReason);
    FileLayout out;
    if (file.directory) {
        // A folder's names come through the file table its files are read through.
        FileLayout folder = listingIssues_.folderLayout(file.path);
        // Only an intact folder is downgraded; one already in another state keeps the state and
        // detail it has.
        if (folder.state == FileState::intact && !tableUnverified_.empty())
            markUnverified(folder, "read through " + tableUnverified_);
        return folder;
    }
    if (owner.storeNote && file.streamName.empty()) out.detail = owner.storeNote;
    const Stream* s = &owner.data;
    if (!file.streamName.empty()) {
        // The name is compared exactly, without the volume's up-case table.
        const auto it = std::find_if(owner.streams.begin(), owner.streams.end(),
                                     [&](const auto& entry) { return entry.first == file.streamName; });
        if (it == owner.streams.end()) throw ToolError("NTFS file has no stream of that name");
        s = &it->second;
    }

    if (!s->nonResident) {
        // An empty resident stream needs no read, so residentData simply stays empty.
        if (s->size != 0) {
            // Only the fixups: walking the attributes again would spend the open's budget.
            auto bytes = readStream(mftData_, std::uint64_t{s->residentRecord} * recordSize_, recordSize_);
            // NTFS keeps the last two bytes of each protected block in the update sequence array.
            // Without this step a value crossing such a boundary would carry the check number
            // instead of its own bytes.
            fixup(bytes);
            // The offset is tested first so that the subtraction cannot wrap. In a 1024-byte
            // record, a value at offset 1000 may be 24 bytes long but not 25.
            if (s->residentOffset > bytes.size() || s->size > bytes.size() - s->residentOffset) {
                throw ToolError("invalid NTFS resident value bounds");
            }
            const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(s->residentOffset);
            out.residentData.assign(begin, begin + static_cast<std::ptrdiff_t>(s->size));
        }
        // Even an empty file's size came from its record.
        if (const std::string via = unverifiedVia(owner); !via.empty()) markUnverified(out, via);
        return out;
    }

    LayoutBuilder builder(source_, volume_.offset + volume_.length);
    if (!out.detail.empty()) builder.setDetail(out.detail);
    if (std::string via = unverifiedVia(owner); !via.empty()) builder.markUnverified(std::move(via));
    std::uint64_t steps = 0;
    for (const auto& run : s->runs) {
        if (builder.end() >= s->initializedSize) break;
        // Only the initialized part of a stream comes from its runs. With 5000 initialized bytes
        // and two runs of 4096, the pieces are 4096 and 904; later runs are not visited.
        const std::uint64_t piece = std::min(s->initializedSize - builder.end(), run.length);
        if (run.sparse) {
            builder.addZero(piece);
            continue;
        }
        // An empty piece is skipped because lastByte below subtracts one from the piece's end.
        if (!unreadableClusterBitmap_.empty() && piece != 0) {
            // The bitmap holds one bit per cluster, so eight clusters share a byte. With 4096-byte
            // clusters, a piece at volume offset 409600 and 32768 bytes long covers clusters 100
            // to 107, which lie in bitmap bytes 12 and 13.
            const std::uint64_t firstByte = run.volumeOffset / clusterSize_ / 8;
            const std::uint64_t lastByte = (run.volumeOffset + piece - 1) / clusterSize_ / 8;
            if (overlapsGap(unreadableClusterBitmap_, firstByte, lastByte - firstByte + 1))
                builder.markUnverified(uncheckedClusters_);
        }
        for (std::uint64_t walked = 0; walked < piece;) {
            // A step never exceeds one cluster, so a single bitmap lookup decides for all its
            // bytes.
            const std::uint64_t step = std::min(piece - walked, clusterSize_);
            if (++steps > kMaxLayoutSteps) throw ToolError("NTFS payload exceeds traversal limit");
            throwIfCancelled("mapping NTFS data");
            const std::uint64_t imageOffset = volume_.offset + run.volumeOffset + walked;
            if (clusterInUse((run.volumeOffset + walked) / clusterSize_)) {
                builder.addData(imageOffset, step);
            } else {
                // A cluster marked free may since have been given other content, so its bytes are
                // reported as unavailable. The step still counts towards the file's length, which
                // keeps later data at its right offset.
                builder.addUnavailable(step);
                builder.setDetail("NTFS data references an unallocated cluster");
            }
            walked += step;
        }
    }
    // Runs that end before the initialized size would otherwise leave a hole that the zeros below
    // would silently fill.
    if (builder.end() < s->initializedSize) throw ToolError("incomplete NTFS payload mapping");
    // NTFS reads the bytes past the initialized size as zeros. A stream of 10000 bytes with 5000
    // initialized gets 5000 zeros here. The initialized size must not exceed the size, or the
    // subtraction wraps.
    builder.addZero(s->size - s->initializedSize);
    return builder.finish(s->size, "NTFS file data lies beyond the end of the image");
}

// Joins neighbouring used clusters into ranges given as image offsets. With 4096-byte clusters,
// used clusters 2, 3 and 4 become one range of 12288 bytes starting 8192 bytes into the volume.
std::vector<BadRegion> ntfs::Filesystem::allocatedRanges() {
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
    // A run that reaches the last cluster has no free cluster after it to close it in the loop.
    if (inRun) {
        appendAllocatedRange(ranges, volume_.offset + runStart * clusterSize_,
                             (totalClusters_ - runStart) * clusterSize_);
    }
    return ranges;
}

}  // namespace tvn
