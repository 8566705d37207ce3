#include "filesystems/fat/fat_internal.h"

#include <algorithm>

#include "util/errors.h"

namespace tvn {

bool overlapsGap(const std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length) {
    // The first gap that starts at or after the end, and the one before it.
    const auto after =
        std::lower_bound(gaps.begin(), gaps.end(), offset + length,
                         [](const BadRegion& gap, std::uint64_t end) { return gap.offset < end; });
    return after != gaps.begin() && std::prev(after)->offset + std::prev(after)->length > offset;
}

std::vector<ReceiptField> dosReceiptFields(const ImageFile& file) {
    return {{"fat_modified_date", std::to_string(file.fatModifiedDate)},
            {"fat_modified_time", std::to_string(file.fatModifiedTime)},
            {"fat_attributes", std::to_string(file.fatAttributes)}};
}

}  // namespace tvn
