/*
 * Walks a filesystem tree depth first and turns each file and stream into a list of output pieces:
 * image bytes, decoded bytes or holes. The caller pulls entries one at a time; visiting a folder
 * or file fills a ready queue, and the stack of half-read folders is touched only once that queue
 * is empty, which gives the output order. Layouts from the reader are checked for contiguity,
 * overflow and image bounds before a piece is accepted. A reader error becomes a skip record or a
 * partial state, while cancellation is rethrown throughout.
 */
#include "image/extraction_plan.h"

#include <algorithm>

#include "filesystems/common/layout_builder.h"
#include "image/image_catalog.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

// Asks the reader for the folder's layout and keeps only its state and detail. An intact answer
// yields a fresh empty layout; any state other than intact or partial is replaced by partial with
// a fixed message, so callers have two cases to handle.
FileLayout folderListingState(FilesystemReader& reader, const ImageFile& folder) {
    FileLayout listing;
    try {
        listing = reader.layout(folder);
    } catch (const CancelledError&) {
        // Rethrown ahead of the general handler so that a cancel stops the work instead of being
        // recorded as a doubtful listing.
        throw;
    } catch (const ToolError& error) {
        FileLayout doubtful;
        doubtful.state = FileState::partial;
        doubtful.detail = std::string("listing state unknown: ") + error.what();
        return doubtful;
    }
    FileLayout out;
    if (listing.state == FileState::intact) return out;
    out.state = FileState::partial;
    out.detail = listing.state == FileState::partial
                     ? std::move(listing.detail)
                     : "filesystem reader reported an inconsistent folder state";
    return out;
}

}  // namespace tvn

namespace tvn::extraction {

namespace {

// Holes hashed as zeros whatever the volume's size: about a second's work.
constexpr std::uint64_t kHashedHoleBytes = 1ull << 30;

// Exclusive end of a region, held at the largest 64-bit value when offset plus length would wrap.
// A wrapped end would look smaller than the offset and make the region seem empty.
std::uint64_t endOf(const BadRegion& r) {
    return r.length > ~std::uint64_t{0} - r.offset ? ~std::uint64_t{0} : r.offset + r.length;
}

// Appends a piece split at the gaps: what lies on a gap becomes a hole.
void appendSplit(std::vector<Segment>& out, const Segment& piece, const std::vector<BadRegion>& gaps) {
    // For example, an image piece at file offset 100, 50 bytes long, from image offset 1000, with
    // a gap at 120 of 10 bytes, gives image bytes 100 to 120 from 1000, a hole from 120 to 130,
    // and image bytes 130 to 150 from 1030. The end cannot wrap, because planFile checks the sum
    // before it calls here.
    std::uint64_t at = piece.fileOffset;
    const std::uint64_t end = piece.fileOffset + piece.length;
    const auto emit = [&](std::uint64_t from, std::uint64_t to, bool hole) {
        if (to <= from) return;
        // The copy starts from the whole piece, so its source offset must move forward by as much
        // as its file offset did. A hole drops its decoder reference, since nothing will be read
        // for it.
        Segment s = piece;
        s.fileOffset = from;
        s.length = to - from;
        if (hole) {
            s.source = Segment::Source::hole;
            s.decoder.reset();
        } else if (s.source == Segment::Source::image) {
            s.imageOffset += from - piece.fileOffset;
        } else if (s.source == Segment::Source::decoder) {
            s.decoderOffset += from - piece.fileOffset;
        }
        out.push_back(std::move(s));
    };
    if (piece.source != Segment::Source::hole) {
        // Starts at the first gap that ends past the piece's start. Ends are exclusive, so a gap
        // that ends exactly there covers none of its bytes.
        auto gap = std::upper_bound(gaps.begin(), gaps.end(), at,
                                    [](std::uint64_t o, const BadRegion& g) { return o < endOf(g); });
        for (; gap != gaps.end() && gap->offset < end; ++gap) {
            const std::uint64_t from = std::max(gap->offset, at);
            const std::uint64_t to = std::min(endOf(*gap), end);
            emit(at, from, false);
            emit(from, to, true);
            at = to;
        }
    }
    emit(at, end, piece.source == Segment::Source::hole);
}

std::string kindName(const ImageFile& entry) { return entry.directory ? "directory" : "file"; }

}  // namespace

void planFile(PlannedEntry& planned, std::uint64_t imageSize, std::uint64_t volumeCapacity) {
    FileLayout& layout = planned.layout;
    // A sorted copy: the layout keeps the reader's own order, while the loops below need ascending
    // offsets to stop early.
    std::vector<BadRegion> gaps = layout.gaps;
    std::sort(gaps.begin(), gaps.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    // Resident bytes on a gap are zeroed in place rather than made a hole, and still count as
    // data. With 100 resident bytes and a gap at 90 of 20 bytes, bytes 90 to 99 are cleared here
    // and the other 10 fall to the extents or the tail.
    std::vector<std::byte>& resident = layout.residentData;
    for (const BadRegion& gap : gaps) {
        if (gap.offset >= resident.size()) break;
        std::fill(resident.begin() + static_cast<std::ptrdiff_t>(gap.offset),
                  resident.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(endOf(gap), resident.size())),
                  std::byte{0});
    }

    std::vector<Segment> segments;
    // Extents must begin where the resident bytes end and follow one another without a break or
    // overlap; a range without data has to be listed as a zero or unavailable extent.
    std::uint64_t at = resident.size();
    for (const FileExtent& extent : layout.extents) {
        if (extent.fileOffset != at) throw ToolError("non-contiguous extraction layout");
        if (extent.length > ~std::uint64_t{0} - at) throw ToolError("extraction size overflow");
        Segment piece;
        piece.fileOffset = at;
        piece.length = extent.length;
        // Tested before the decoder and the image offset, so neither is used or checked for an
        // extent that has nothing to read.
        if (extent.zero || extent.unavailable) {
            piece.source = Segment::Source::hole;
            piece.zeroExtent = extent.zero;
        } else if (extent.decoder) {
            piece.source = Segment::Source::decoder;
            piece.decoder = extent.decoder;
        } else {
            // Written as a subtraction because offset plus length could wrap; the first test keeps
            // the subtraction from going below zero. With an image of 1000 bytes, an extent at 900
            // of 200 bytes fails, as 200 exceeds the 100 left.
            if (extent.imageOffset > imageSize || extent.length > imageSize - extent.imageOffset)
                throw ToolError("invalid or oversized image read");
            piece.source = Segment::Source::image;
            piece.imageOffset = extent.imageOffset;
        }
        appendSplit(segments, piece, gaps);
        at += extent.length;
    }
    // A declared size past the last extent reads as zeros, a hole however large:
    // a sparse file may be larger than its volume, and a damaged size costs no
    // space either. Only the reader's own checks make an entry partial.
    // What lies on the reader's gaps stays a gap; the rest is a zero range.
    const std::uint64_t end = std::max(at, planned.entry.size);
    // The tail is built twice: as segments, which the output always needs, and as extents, which
    // join the layout only if the digest leaves the holes out.
    std::vector<FileExtent> tail;
    const auto addTail = [&](std::uint64_t from, std::uint64_t to, bool onGap) {
        if (to <= from) return;
        FileExtent piece;
        piece.fileOffset = from;
        piece.length = to - from;
        piece.zero = !onGap;
        piece.unavailable = onGap;
        tail.push_back(piece);
        Segment hole;
        hole.fileOffset = from;
        hole.length = to - from;
        hole.zeroExtent = !onGap;
        segments.push_back(std::move(hole));
    };
    // With extents ending at 100, a declared size of 200 and a gap from 150 to 170, this adds
    // zeros from 100 to 150, a gap hole to 170, and zeros to 200. A gap that began before the tail
    // is clipped to its start.
    std::uint64_t tailAt = at;
    for (const BadRegion& gap : gaps) {
        if (tailAt >= end) break;
        if (endOf(gap) <= tailAt) continue;
        if (gap.offset >= end) break;
        addTail(tailAt, std::max(gap.offset, tailAt), false);
        const std::uint64_t to = std::min(endOf(gap), end);
        addTail(std::max(gap.offset, tailAt), to, true);
        tailAt = to;
    }
    addTail(tailAt, end, false);
    planned.outputSize = end;
    planned.dataBytes = resident.size();
    std::uint64_t zeroBytes = 0;
    std::uint64_t holeBytes = 0;
    // Hole bytes include gaps and unavailable extents; zero bytes count only the holes that are
    // logical zeros. The difference between the two selects the wording of the detail below.
    for (const Segment& s : segments) {
        if (s.source != Segment::Source::hole) planned.dataBytes += s.length;
        if (s.source == Segment::Source::hole) holeBytes += s.length;
        if (s.zeroExtent) zeroBytes += s.length;
    }
    planned.segments = std::move(segments);
    // Hashing zeros costs time in proportion to them: holes larger than the
    // volume (and than a second's hashing) could be hashed for hours (a sparse
    // file of 2^63 - 1 bytes, or a damaged size the reader marks as a gap).
    planned.digestOutsideZeroRanges = holeBytes > std::max(volumeCapacity, kHashedHoleBytes);
    if (planned.digestOutsideZeroRanges) {
        // The tail's zeros, too, are then logical zero ranges, so the report
        // names every byte the digest leaves out.
        layout.extents.insert(layout.extents.end(), tail.begin(), tail.end());
        const bool gapsLeftOut = holeBytes > zeroBytes;
        layout.detail =
            (layout.detail.empty() ? "" : layout.detail + "; ") +
            (gapsLeftOut ? "output_sha256 covers the bytes outside logical_zero_ranges and gaps: "
                           "its holes of "
                         : "output_sha256 covers the bytes outside logical_zero_ranges: its holes of ") +
            std::to_string(gapsLeftOut ? holeBytes : zeroBytes) +
            " bytes, more than its volume holds, were not hashed";
    }
}

// The reader is held by reference and must outlive the walk.
ExtractionWalk::ExtractionWalk(FilesystemReader& reader, ImageFile selected, bool skipUnsupported,
                               std::uint64_t imageSize, std::uint64_t volumeCapacity, bool sizesOnly)
    : reader_(reader),
      selected_(std::move(selected)),
      skipUnsupported_(skipUnsupported),
      imageSize_(imageSize),
      volumeCapacity_(volumeCapacity),
      sizesOnly_(sizesOnly),
      entryLimit_(kMaxImageCatalogEntries) {}

// One visit may queue several entries or none, hence the loop. The caller must empty a full skip
// list before calling again, or the same step comes back with no progress. Records may also remain
// in the list when the walk ends.
ExtractionWalk::Step ExtractionWalk::next(PlannedEntry& out, std::vector<SkippedEntry>& skipped) {
    while (ready_.empty()) {
        if (skipped.size() >= kHeldSkips) return Step::skipped;
        if (!started_) {
            started_ = true;
            visit(selected_, 0, skipped);
            continue;
        }
        if (stack_.empty()) return Step::end;
        Level& top = stack_.back();
        if (top.next == top.children.size()) {
            stack_.pop_back();
            continue;
        }
        // The selection itself is not counted. With a limit of 3, three entries below it are
        // visited and the fourth ends the walk.
        if (++visited_ > entryLimit_) {
            // A tree past the limit (damage that lists file data as folders)
            // ends here: what was planned stays, the folder is named.
            skipped.push_back({top.path,
                               "directory",
                               {},
                               "extraction exceeds its limit of " + std::to_string(entryLimit_) +
                                   " entries: the rest of this folder and of the folders above it "
                                   "was not extracted",
                               true});
            stack_.clear();
            continue;
        }
        // Depth and child are taken out before the visit, which may push onto the stack and leave
        // the reference to its top level dangling.
        const int depth = top.depth + 1;
        ImageFile child = std::move(top.children[top.next++]);
        visit(std::move(child), depth, skipped);
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    return Step::entry;
}

// Lays out a file or stream; a layout that cannot be read or written makes it a
// skipped entry.
bool ExtractionWalk::planData(PlannedEntry& planned, std::vector<SkippedEntry>& skipped) {
    // Only the size is filled in; the layout and segments stay empty and the reader is not asked
    // for them.
    if (sizesOnly_) {
        planned.outputSize = planned.entry.size;
        return true;
    }
    try {
        planned.layout = reader_.layout(planned.entry);
        planFile(planned, imageSize_, volumeCapacity_);
        return true;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        const bool stream = planned.kind == EntryKind::stream;
        skipped.push_back(
            {planned.entry.path, stream ? "stream" : "file", planned.entry.streamName, error.what(), true});
        return false;
    }
}

void ExtractionWalk::visit(ImageFile entry, int depth, std::vector<SkippedEntry>& skipped) {
    throwIfCancelled("planning file extraction");
    // Reads the entry by reference, so it must not be called once the entry has been moved into a
    // planned file.
    const auto skip = [&](std::string reason, bool damaged) {
        skipped.push_back({entry.path, kindName(entry), {}, std::move(reason), damaged});
    };
    // The selection has depth 0, so entries at depth 64 are still planned and those at 65 are
    // skipped.
    if (depth > kMaxDepth)
        return skip("extraction exceeds its depth limit of " + std::to_string(kMaxDepth) +
                        " folder levels below the selection",
                    true);
    try {
        // Called for its check alone; the result is dropped and the entry keeps its path as given.
        normalizeImagePath(entry.path);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        return skip(error.what(), true);
    }
    if (!entry.unsupportedReason.empty()) {
        if (!skipUnsupported_)
            throw UnsupportedExtractionEntryError(entry.path + ": " + entry.unsupportedReason);
        return skip(entry.unsupportedReason, false);
    }
    if (entry.directory) {
        // Each directory id is entered once, which ends cycles and keeps a folder reachable by two
        // paths from being extracted twice.
        if (!directoryIds_.insert(entry.id).second) return skip("aliased or cyclic directory tree", true);
        std::vector<ImageFile> children;
        try {
            // Listed before the folder is queued, so a folder that cannot be listed leaves a skip
            // record and no entry.
            children = reader_.list(entry);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            return skip(error.what(), true);
        }
        PlannedEntry folder{EntryKind::directory, entry, {}, {}, 0, 0};
        if (!sizesOnly_) folder.layout = folderListingState(reader_, entry);
        // The root has no record of its own unless its listing needs one.
        if (!entry.path.empty() || folder.layout.state != FileState::intact)
            ready_.push_back(std::move(folder));
        planStreams(entry, skipped);
        // The children wait on the stack until the folder and its streams have left the ready
        // queue.
        stack_.push_back({std::move(children), 0, depth, entry.path});
        return;
    }
    PlannedEntry planned{EntryKind::file, std::move(entry), {}, {}, 0, 0};
    // A file that cannot be laid out is dropped together with its streams, which are not asked
    // for.
    if (!planData(planned, skipped)) return;
    ready_.push_back(std::move(planned));
    // The entry as queued: a deque keeps it in place while the streams join it.
    planStreams(ready_.back().entry, skipped);
}

void ExtractionWalk::planStreams(const ImageFile& owner, std::vector<SkippedEntry>& skipped) {
    std::vector<ImageFile> streams;
    try {
        streams = reader_.namedStreams(owner);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        skipped.push_back({owner.path, "stream", {}, error.what(), true});
        return;
    }
    for (ImageFile& stream : streams) {
        // This test comes first, so a nameless stream is recorded as damage even when it also has
        // an unsupported reason, and does not stop the walk.
        if (stream.streamName.empty() || stream.directory) {
            skipped.push_back(
                {owner.path, "stream", stream.streamName, "invalid or unsupported named stream", true});
            continue;
        }
        if (!stream.unsupportedReason.empty()) {
            if (!skipUnsupported_)
                throw UnsupportedExtractionEntryError("invalid or unsupported named stream");
            skipped.push_back({owner.path, "stream", stream.streamName, stream.unsupportedReason, false});
            continue;
        }
        PlannedEntry planned{EntryKind::stream, std::move(stream), {}, {}, 0, 0};
        // A stream that fails leaves its own skip record; its owner and the other streams are
        // still extracted.
        if (planData(planned, skipped)) ready_.push_back(std::move(planned));
    }
}

}  // namespace tvn::extraction
