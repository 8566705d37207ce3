#include "filesystems/common/upcase_table.h"

#include <unicode/uchar.h>

namespace tvn {

const std::array<std::uint16_t, 65536>& standardUpcaseTable() {
    static const std::array<std::uint16_t, 65536> table = [] {
        std::array<std::uint16_t, 65536> out{};
        for (std::uint32_t c = 0; c < out.size(); ++c) {
            const UChar32 upper = u_toupper(static_cast<UChar32>(c));
            out[c] = static_cast<std::uint16_t>((c >= 0xD800 && c <= 0xDFFF) || upper > 0xFFFF ? c : upper);
        }
        return out;
    }();
    return table;
}

}  // namespace tvn
