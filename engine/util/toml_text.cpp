#include "util/toml_text.h"

#include "util/number_text.h"

namespace tvn {
namespace {

// The two-character escape of a byte, or null when it has none under these rules.
const char* shortEscape(unsigned char byte, const TomlQuoting& quoting) {
    switch (byte) {
        case 0x08:
            return quoting.shortBackspaceAndFormFeed ? "\\b" : nullptr;
        case 0x0C:
            return quoting.shortBackspaceAndFormFeed ? "\\f" : nullptr;
        case 0x09:
            return "\\t";
        case 0x0A:
            return "\\n";
        case 0x0D:
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
    }
}

}  // namespace

std::string tomlQuoted(std::string_view text, TomlQuoting quoting) {
    const HexCase letters = quoting.lowerCaseHex ? HexCase::lower : HexCase::upper;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (const char* escape = shortEscape(byte, quoting)) {
            out += escape;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            appendHexByte(out, byte, letters);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace tvn
