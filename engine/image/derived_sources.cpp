/*
 * Sources that pass reads on to an inner source, one noting the ranges, the other adding gaps when
 * it is built.
 */
#include "image/derived_sources.h"

#include <algorithm>
#include <cstring>

namespace tvn {

namespace {

std::vector<BadRegion> withForeign(const ImageSource& inner, const std::vector<BadRegion>& foreign) {
    std::vector<BadRegion> gaps = inner.allGaps();
    for (const BadRegion& r : foreign) {
        // Clamping the start first keeps the subtraction from wrapping. In an image of 100 bytes,
        // offset 90 with length 20 becomes 90 and 10, and offset 120 becomes 100 and 0.
        const std::uint64_t from = std::min(r.offset, inner.size());
        gaps.push_back({from, std::min(r.length, inner.size() - from)});
    }
    return gaps;
}

}  // namespace

RecordingSource::RecordingSource(ImageSource& inner, std::size_t maxRanges)
    : ImageSource(inner.size(), inner.allGaps()), inner_(inner), maxRanges_(maxRanges) {}

std::vector<BadRegion> RecordingSource::takeRanges() {
    std::vector<BadRegion> taken = std::move(ranges_);
    // A moved-from vector has no promised content; clearing it gives the next recording its full
    // allowance.
    ranges_.clear();
    return taken;
}

void RecordingSource::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    // This source's own read has checked the bounds and gaps already.
    const std::vector<std::byte> bytes = inner_.read(offset, length, true);
    std::memcpy(buffer, bytes.data(), length);
    // Reached only when the inner read succeeded, so a read that throws is not noted. Past the
    // limit, reads are still served.
    if (ranges_.size() < maxRanges_) ranges_.push_back({offset, length});
}

MaskedSource::MaskedSource(ImageSource& inner, const std::vector<BadRegion>& foreign)
    : ImageSource(inner.size(), withForeign(inner, foreign)), inner_(inner) {}

void MaskedSource::willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen) {
    inner_.willRead(ranges, seen);
}

void MaskedSource::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    const std::vector<std::byte> bytes = inner_.read(offset, length, true);
    std::memcpy(buffer, bytes.data(), length);
}

}  // namespace tvn
