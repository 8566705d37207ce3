#include "filesystems/common/gap_read.h"

#include <algorithm>
#include <iterator>

#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

void appendReadWithGaps(ImageSource& source, std::uint64_t at, std::uint64_t length,
                        std::vector<std::byte>& out, std::vector<BadRegion>& gaps) {
    for (const BadRegion& gap : source.gaps(at, length))
        gaps.push_back({out.size() + gap.offset - at, gap.length});
    const auto bytes = source.read(at, length, true);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendReadWithGaps(ImageSource& source, std::uint64_t at, std::uint64_t length,
                        std::uint64_t readableEnd, std::vector<std::byte>& out,
                        std::vector<BadRegion>& gaps) {
    readableEnd = std::min(readableEnd, source.size());
    const std::uint64_t held = at >= readableEnd ? 0 : std::min(length, readableEnd - at);
    const std::uint64_t start = out.size();
    if (held != 0) appendReadWithGaps(source, at, held, out, gaps);
    if (held == length) return;
    out.resize(start + length);
    // One gap, not two, where an unreadable stretch runs into the cut.
    if (!gaps.empty() && gaps.back().offset + gaps.back().length == start + held)
        gaps.back().length += length - held;
    else
        gaps.push_back({start + held, length - held});
}

void markGapsInUse(std::vector<std::byte>& bitmap, const std::vector<BadRegion>& gaps) {
    for (const BadRegion& gap : gaps)
        std::fill_n(bitmap.begin() + static_cast<std::ptrdiff_t>(gap.offset), gap.length, std::byte{0xFF});
}

std::optional<std::vector<std::byte>> readIfReadable(ImageSource& source, std::uint64_t volumeOffset,
                                                     std::uint64_t volumeLength, std::uint64_t at,
                                                     std::uint64_t length) {
    if (!rangeInside(at, length, volumeLength)) return std::nullopt;
    try {
        return source.read(volumeOffset + at, length, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return std::nullopt;
    }
}

bool overlapsGap(const std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length) {
    // The first gap that starts at or after the end, and the one before it.
    const auto after =
        std::lower_bound(gaps.begin(), gaps.end(), offset + length,
                         [](const BadRegion& gap, std::uint64_t end) { return gap.offset < end; });
    return after != gaps.begin() && std::prev(after)->offset + std::prev(after)->length > offset;
}

}  // namespace tvn
