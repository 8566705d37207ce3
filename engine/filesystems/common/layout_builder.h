#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Building a FileLayout front to back, as every reader's layout() does.

// The state a file's gap bytes give it: none intact, all (or more) missing,
// else partial.
FileState stateForGapBytes(std::uint64_t gapBytes, std::uint64_t size);

// Marks a layout whose bytes were placed by metadata that failed a check and
// was used without a second copy to confirm it (an inode or entry failing its
// checksum, a leaf used despite its checksum): it is never "intact" then. An
// intact layout becomes "partial" with no gaps; `detail` says how the bytes
// were read ("read through an ext inode that fails its checksum") and comes
// before any detail already set. The reader adds the issue line that names the
// entry or its folder.
void markUnverified(FileLayout& layout, std::string_view detail);

// Appends the file range [offset, offset + length) to an ascending gap list: a
// zero length adds nothing, a touching range extends the last one. Throws
// "file gaps overlap or are out of order" for a range that starts before the
// last one ends.
void appendFileGap(std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length);

// Cuts an ascending allocation list at `readableEnd` (an absolute image offset):
// ranges from there on are dropped and one across it is shortened, since the
// image holds nothing beyond it to read first.
void clipAllocatedRanges(std::vector<BadRegion>& ranges, std::uint64_t readableEnd);

// Collects a file's pieces in file order and finds its gaps. Pieces that follow
// each other join into one extent (zeros with zeros, unavailable with
// unavailable, image data with image data that continues it in the image; a
// decoded piece never joins). Image data at or beyond the readable end (the end
// of what the image holds of the volume) becomes unavailable, so a volume cut
// short yields partial and missing files rather than failing; capture gaps under
// image data become file gaps. Holds the source by reference.
class LayoutBuilder {
public:
    // `readableEnd` is an absolute image offset, clamped to the image size.
    LayoutBuilder(const ImageSource& source, std::uint64_t readableEnd);

    // The file's first bytes, kept in metadata; only before any piece.
    void setResident(std::vector<std::byte> bytes);

    // The file offset where the next piece goes.
    std::uint64_t end() const { return end_; }

    // `length` bytes of the image at `imageOffset`.
    void addData(std::uint64_t imageOffset, std::uint64_t length);
    // `length` bytes that read as zeros (a hole, an unwritten piece).
    void addZero(std::uint64_t length);
    // `length` bytes whose data is not in the image: zeros, and a gap. The image
    // offset is kept for the record only.
    void addUnavailable(std::uint64_t length, std::uint64_t imageOffset = 0);
    // `length` bytes produced by a decoder; the caller checked its input with
    // readable() and adds it as unavailable otherwise.
    void addDecoded(std::uint64_t imageOffset, std::uint64_t length, std::shared_ptr<ExtentDecoder> decoder);
    // `length` missing bytes with no extent behind them (they read as zeros);
    // only more missing bytes may follow.
    void addMissing(std::uint64_t length);

    // Whether [imageOffset, imageOffset + length) lies before the readable end
    // and clear of capture gaps.
    bool readable(std::uint64_t imageOffset, std::uint64_t length) const;

    // Whether some image data was cut at the readable end.
    bool reachedReadableEnd() const { return cutAtEnd_; }

    // As markUnverified, applied by finish; the first call's detail is kept.
    void markUnverified(std::string detail) {
        if (unverified_.empty()) unverified_ = std::move(detail);
    }

    // The note for the user; the last one set wins.
    void setDetail(std::string detail) { detail_ = std::move(detail); }
    const std::string& detail() const { return detail_; }

    // The layout, with its gaps and the state they give against `size`. When data
    // was cut at the readable end and no detail was set, `beyondEndDetail`
    // becomes the detail. The builder is spent afterwards.
    FileLayout finish(std::uint64_t size, std::string_view beyondEndDetail);

private:
    void push(const FileExtent& piece);

    const ImageSource& source_;
    std::uint64_t readableEnd_;
    FileLayout layout_;
    std::string detail_;
    std::string unverified_;
    std::uint64_t end_ = 0;
    std::uint64_t missingBytes_ = 0;  // from end_ - missingBytes_ to end_, after every extent
    bool cutAtEnd_ = false;
};

}  // namespace tvn
