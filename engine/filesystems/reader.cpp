/*
 * Holds what filesystem readers share: bounded reads of an image with unreadable gaps, allocation
 * range lists, file state names and checks on file names and paths. The ImageSource constructor
 * puts the gaps in order once, and gaps() and read() rely on that order afterwards. Readers that
 * meet allocations in ascending order build their list with appendAllocatedRange;
 * unionAllocatedRanges takes them in any order and feeds the same function. Paths are split into
 * components, and each must pass the name check. Bounds are compared by subtraction, so large
 * offsets cannot wrap.
 */
#include "filesystems/reader.h"

#include <algorithm>
#include <ostream>

#include "filesystems/common/portable_name.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Counts ranges after neighbours are joined, so a long contiguous allocation uses up only one.
constexpr std::size_t kMaxAllocatedRanges = 100'000;
constexpr std::size_t kMaxComponentBytes = 1024;
constexpr std::size_t kMaxImagePathBytes = 32'768;

// Tests whether the end would pass the largest 64-bit value without computing it: from an offset 9
// below that value, a length of 9 fits and 10 does not.
bool endOverflows(std::uint64_t offset, std::uint64_t length) { return length > ~std::uint64_t{0} - offset; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows reserves device names in any letter case and with any extension. "Con .txt" is cut at
// the first dot, lowered and stripped of its trailing space, which leaves "con" and a match.
bool reservedDeviceStem(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (auto& c : stem) c = asciiLower(c);
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (const char* reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == reserved) return true;
    const bool comOrLpt =
        stem.size() >= 3 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0);
    if (!comOrLpt) return false;
    if (stem.size() == 4) return stem[3] >= '0' && stem[3] <= '9';
    // The superscript digits one, two and three also form device names after COM and LPT. Each
    // takes two bytes in UTF-8, hence a stem of five bytes.
    if (stem.size() == 5) {
        const auto b3 = static_cast<unsigned char>(stem[3]);
        const auto b4 = static_cast<unsigned char>(stem[4]);
        return b3 == 0xC2 && (b4 == 0xB9 || b4 == 0xB2 || b4 == 0xB3);
    }
    return false;
}

}  // namespace

// Leaves gaps_ sorted, with no empty, overlapping or touching entries. The binary search in gaps()
// depends on this.
ImageSource::ImageSource(std::uint64_t size, std::vector<BadRegion> gaps) : size_(size) {
    std::sort(gaps.begin(), gaps.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    for (const auto& g : gaps) {
        if (g.offset > size_ || g.length > size_ - g.offset) throw ToolError("capture gap outside the image");
        if (g.length == 0) continue;
        // The comparison is strict so that touching gaps join: 512 bytes at 0 and 512 at 512
        // become 1024 at 0.
        if (gaps_.empty() || gaps_.back().offset + gaps_.back().length < g.offset) {
            gaps_.push_back(g);
        } else {
            auto& last = gaps_.back();
            // Taking the larger end keeps a gap that lies wholly inside the previous one from
            // shortening it.
            last.length = std::max(last.offset + last.length, g.offset + g.length) - last.offset;
        }
    }
}

std::vector<BadRegion> ImageSource::gaps(std::uint64_t offset, std::uint64_t length) const {
    if (offset > size_ || length > size_ - offset) throw ToolError("image read outside its bounds");
    std::vector<BadRegion> out;
    if (length == 0) return out;
    const std::uint64_t end = offset + length;
    // Finds the first gap that ends after the offset. A gap of 50 bytes at 100 is skipped for a
    // read at 150; for 100 bytes from 120 it is clipped to 30 bytes at 120.
    auto it = std::upper_bound(gaps_.begin(), gaps_.end(), offset,
                               [](std::uint64_t o, const BadRegion& g) { return o < g.offset + g.length; });
    for (; it != gaps_.end() && it->offset < end; ++it) {
        const std::uint64_t start = std::max(it->offset, offset);
        const std::uint64_t stop = std::min(it->offset + it->length, end);
        if (stop > start) out.push_back({start, stop - start});
    }
    return out;
}

std::vector<std::byte> ImageSource::read(std::uint64_t offset, std::uint64_t length, bool allowGaps) {
    // Checked before the buffer is allocated, so a damaged length field cannot ask for more than
    // kMaxRead bytes.
    if (length > kMaxRead || offset > size_ || length > size_ - offset)
        throw ToolError("invalid or oversized image read");
    // Metadata readers pass false and get an error for even one unreadable byte. A caller that
    // passes true has to ask gaps() which bytes are not real data.
    if (!allowGaps && !gaps(offset, length).empty())
        throw ToolError("filesystem metadata overlaps unreadable source bytes");
    throwIfCancelled("reading archive filesystem");
    std::vector<std::byte> buffer(length);
    if (length != 0) readBytes(offset, buffer.data(), length);
    return buffer;
}

std::string_view fileStateName(FileState state) {
    switch (state) {
        case FileState::intact:
            return "intact";
        case FileState::partial:
            return "partial";
        case FileState::missing:
            return "missing";
        case FileState::metadataOnly:
            return "metadata-only";
    }
    return "intact";
}

std::optional<FileState> fileStateNamed(std::string_view text) {
    // Searches through fileStateName, so both directions share one set of spellings. The match is
    // exact, and unknown text gives nullopt.
    for (const FileState state :
         {FileState::intact, FileState::partial, FileState::missing, FileState::metadataOnly})
        if (fileStateName(state) == text) return state;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, FileState state) { return out << fileStateName(state); }

std::vector<ImageFile> FilesystemReader::namedStreams(const ImageFile&) { return {}; }

std::string FilesystemReader::browseNote() const { return {}; }

// Calls must come in ascending order: a range starting before the last one's end throws, and one
// starting exactly there extends it.
void appendAllocatedRange(std::vector<BadRegion>& ranges, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    if (endOverflows(offset, length)) throw ToolError("allocation range overflow");
    if (!ranges.empty()) {
        auto& last = ranges.back();
        const std::uint64_t lastEnd = last.offset + last.length;
        if (offset < lastEnd) throw ToolError("overlapping allocation ranges");
        if (offset == lastEnd) {
            last.length += length;
            return;
        }
    }
    // Tested after the joining above, so a full list can still grow its last range.
    if (ranges.size() >= kMaxAllocatedRanges) throw ToolError("allocation map exceeds range limit");
    ranges.push_back({offset, length});
}

std::vector<BadRegion> unionAllocatedRanges(std::vector<BadRegion> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> out;
    for (const auto& r : ranges) {
        if (r.length == 0) continue;
        // Needed here as well because the joining branch below does not go through
        // appendAllocatedRange.
        if (endOverflows(r.offset, r.length)) throw ToolError("allocation range overflow");
        if (out.empty() || out.back().offset + out.back().length < r.offset) {
            appendAllocatedRange(out, r.offset, r.length);
        } else {
            auto& last = out.back();
            // Overlaps are merged here, not refused. Ranges of 10 bytes at 0, 10 at 5 and 5 at 15
            // end up as one range of 20 at 0.
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        }
    }
    return out;
}

bool safeFileComponent(std::string_view name) {
    if (name.empty() || name.size() > kMaxComponentBytes) return false;
    if (name == "." || name == "..") return false;
    // Windows drops trailing spaces and dots, so such a name could land on another file.
    if (name.back() == ' ' || name.back() == '.') return false;
    for (const char ch : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
        // character test without this cast.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F || reservedNameCharacter(b)) return false;
    }
    return !reservedDeviceStem(name);
}

// Both an empty path and "/" mean the root and give an empty string. Any other accepted path is
// returned unchanged.
std::string normalizeImagePath(const std::string& path) {
    if (path.empty() || path == "/") return {};
    if (path.size() > kMaxImagePathBytes || path.front() == '/' || path.back() == '/')
        throw ToolError("use a relative image path, or / for the root");
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = std::string_view(path).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        // This also refuses doubled slashes, since "a//b" yields an empty component, and "." or
        // ".." anywhere in the path.
        if (!safeFileComponent(component)) throw ToolError("unsafe image path");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path;
}

}  // namespace tvn
