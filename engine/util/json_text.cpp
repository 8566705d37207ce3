/*
 * Escapes text for a JSON string in one forward pass: a byte of 0x80 or more is judged together
 * with the bytes that follow it as one UTF-8 sequence, and a lower byte goes through the switch on
 * its own.
 */
#include "util/json_text.h"

#include "util/number_text.h"
#include "util/text.h"

namespace tvn {

void appendJsonEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                // Only one byte is skipped, so a valid sequence that starts right after a bad byte
                // is still found.
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    appendHexByte(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

}  // namespace tvn
