/*
 * Builds the quoted string in one pass over the bytes; UTF-8 sequences pass through because their
 * bytes are all 0x80 or above.
 */
#include "archive/toml_text.h"

namespace tvn {

std::string tomlQuoted(std::string_view text) {
    static constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // As a signed char, 0xC3 would be negative and pass for a control character below 0x20.
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out += kUpperHexDigits[byte >> 4];
                    out += kUpperHexDigits[byte & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace tvn
