#include "filesystems/fat/fat_internal.h"

#include "util/errors.h"

namespace tvn {

namespace {
constexpr std::size_t kMaxPathComponents = 64;
}  // namespace

ImageFile findByListing(const std::string& path, const ImageFile& root,
                        const std::function<std::vector<ImageFile>(const ImageFile&)>& list) {
    const std::string normalized = normalizeImagePath(path);
    ImageFile current = root;
    if (normalized.empty()) return current;
    std::size_t start = 0;
    for (std::size_t depth = 1;; ++depth) {
        if (depth > kMaxPathComponents) throw ToolError("filesystem path is too deep");
        const std::size_t slash = normalized.find('/', start);
        const std::string prefix = normalized.substr(0, slash);
        bool found = false;
        for (auto& entry : list(current)) {
            if (entry.path == prefix) {
                current = std::move(entry);
                found = true;
                break;
            }
        }
        if (!found) throw ToolError("path not found; use the spelling returned by browse: " + prefix);
        if (slash == std::string::npos) return current;
        start = slash + 1;
    }
}

std::vector<ReceiptField> dosReceiptFields(const ImageFile& file) {
    return {{"fat_modified_date", std::to_string(file.fatModifiedDate)},
            {"fat_modified_time", std::to_string(file.fatModifiedTime)},
            {"fat_attributes", std::to_string(file.fatAttributes)}};
}

void appendSourceGaps(const ImageSource& source, std::vector<BadRegion>& gaps, std::uint64_t imageOffset,
                      std::uint64_t length, std::uint64_t fileOffset) {
    for (const BadRegion& gap : source.gaps(imageOffset, length))
        gaps.push_back({gap.offset - imageOffset + fileOffset, gap.length});
}

std::uint64_t gapTotal(const std::vector<BadRegion>& gaps) {
    std::uint64_t total = 0;
    for (const BadRegion& gap : gaps) total += gap.length;
    return total;
}

}  // namespace tvn
