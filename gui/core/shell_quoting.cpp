#include "core/shell_quoting.h"

namespace tolvane::ShellQuoting {

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool isTransportable(std::string_view text) {
    return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace tolvane::ShellQuoting
