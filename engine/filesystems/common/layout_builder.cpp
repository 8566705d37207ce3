#include "filesystems/common/layout_builder.h"

#include <algorithm>
#include <stdexcept>

#include "util/errors.h"

namespace tvn {

namespace {

bool joins(const FileExtent& last, const FileExtent& next) {
    if (last.decoder || next.decoder) return false;
    if (last.zero != next.zero || last.unavailable != next.unavailable) return false;
    return next.zero || next.unavailable || last.imageOffset + last.length == next.imageOffset;
}

}  // namespace

FileState stateForGapBytes(std::uint64_t gapBytes, std::uint64_t size) {
    if (gapBytes == 0) return FileState::intact;
    return gapBytes >= size ? FileState::missing : FileState::partial;
}

void markUnverified(FileLayout& layout, std::string_view detail) {
    if (layout.state == FileState::intact) layout.state = FileState::partial;
    if (detail.empty()) return;
    layout.detail = layout.detail.empty() ? std::string(detail) : std::string(detail) + "; " + layout.detail;
}

void appendFileGap(std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    if (!gaps.empty()) {
        BadRegion& last = gaps.back();
        const std::uint64_t lastEnd = last.offset + last.length;
        if (offset < lastEnd) throw ToolError("file gaps overlap or are out of order");
        if (offset == lastEnd) {
            last.length += length;
            return;
        }
    }
    gaps.push_back({offset, length});
}

void clipAllocatedRanges(std::vector<BadRegion>& ranges, std::uint64_t readableEnd) {
    while (!ranges.empty() && ranges.back().offset >= readableEnd) ranges.pop_back();
    if (!ranges.empty() && ranges.back().length > readableEnd - ranges.back().offset)
        ranges.back().length = readableEnd - ranges.back().offset;
}

LayoutBuilder::LayoutBuilder(const ImageSource& source, std::uint64_t readableEnd)
    : source_(source), readableEnd_(std::min(readableEnd, source.size())) {}

void LayoutBuilder::setResident(std::vector<std::byte> bytes) {
    if (end_ != 0) throw std::logic_error("resident data after file pieces");
    end_ = bytes.size();
    layout_.residentData = std::move(bytes);
}

void LayoutBuilder::push(const FileExtent& piece) {
    if (piece.length == 0) return;
    if (missingBytes_ != 0) throw std::logic_error("file piece after missing bytes");
    if (piece.length > ~std::uint64_t{0} - end_) throw ToolError("file layout exceeds 64-bit offsets");
    if (!layout_.extents.empty() && joins(layout_.extents.back(), piece)) {
        layout_.extents.back().length += piece.length;
    } else {
        layout_.extents.push_back(piece);
        layout_.extents.back().fileOffset = end_;
    }
    end_ += piece.length;
}

void LayoutBuilder::addData(std::uint64_t imageOffset, std::uint64_t length) {
    const std::uint64_t held = imageOffset >= readableEnd_ ? 0 : std::min(length, readableEnd_ - imageOffset);
    FileExtent piece;
    piece.imageOffset = imageOffset;
    piece.length = held;
    push(piece);
    if (held < length) {
        cutAtEnd_ = true;
        addUnavailable(length - held, imageOffset + held);
    }
}

void LayoutBuilder::addZero(std::uint64_t length) {
    FileExtent piece;
    piece.length = length;
    piece.zero = true;
    push(piece);
}

void LayoutBuilder::addUnavailable(std::uint64_t length, std::uint64_t imageOffset) {
    FileExtent piece;
    piece.imageOffset = imageOffset;
    piece.length = length;
    piece.unavailable = true;
    push(piece);
}

void LayoutBuilder::addDecoded(std::uint64_t imageOffset, std::uint64_t length,
                               std::shared_ptr<ExtentDecoder> decoder) {
    FileExtent piece;
    piece.imageOffset = imageOffset;
    piece.length = length;
    piece.decoder = std::move(decoder);
    push(piece);
}

void LayoutBuilder::addMissing(std::uint64_t length) {
    if (length > ~std::uint64_t{0} - end_) throw ToolError("file layout exceeds 64-bit offsets");
    end_ += length;
    missingBytes_ += length;
}

bool LayoutBuilder::readable(std::uint64_t imageOffset, std::uint64_t length) const {
    if (imageOffset > readableEnd_ || length > readableEnd_ - imageOffset) return false;
    return source_.gaps(imageOffset, length).empty();
}

FileLayout LayoutBuilder::finish(std::uint64_t size, std::string_view beyondEndDetail) {
    std::uint64_t gapBytes = 0;
    const auto addGap = [&](std::uint64_t offset, std::uint64_t length) {
        appendFileGap(layout_.gaps, offset, length);
        gapBytes += length;
    };
    for (const FileExtent& e : layout_.extents) {
        if (e.unavailable) {
            addGap(e.fileOffset, e.length);
        } else if (!e.zero && !e.decoder) {
            for (const BadRegion& g : source_.gaps(e.imageOffset, e.length))
                addGap(e.fileOffset + (g.offset - e.imageOffset), g.length);
        }
    }
    addGap(end_ - missingBytes_, missingBytes_);
    layout_.state = stateForGapBytes(gapBytes, size);
    layout_.detail = detail_.empty() && cutAtEnd_ ? std::string(beyondEndDetail) : std::move(detail_);
    if (!unverified_.empty()) tvn::markUnverified(layout_, unverified_);
    return std::move(layout_);
}

}  // namespace tvn
