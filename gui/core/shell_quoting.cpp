/*
 * Builds shell text in two forms: a POSIX single-quoted word, and a one-line command for a person
 * to read. For the second, displayCommand classifies each word with hasControl and isPlain, then
 * leaves it bare or passes it to ansiCQuoted or singleQuoted. No state is kept between calls.
 */
#include "core/shell_quoting.h"

namespace tolvane::ShellQuoting {

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote cannot stand inside single quotes, so they are closed, the quote is
            // written in double quotes, and they are opened again: it's becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool isTransportable(std::string_view text) {
    // The explicit length 3 matters: a view built from the bare literal would stop at its leading
    // NUL and match nothing.
    return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

namespace {

bool isPlain(std::string_view text) {
    // An empty word must be quoted as '', or it would vanish from the command line.
    if (text.empty()) return false;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos ||
                           static_cast<unsigned char>(c) >= 0x80;
        if (!plain) return false;
    }
    return true;
}

// The length of a Unicode line break (NEL, LS, PS) at text[i], else 0.
std::size_t unicodeBreakAt(std::string_view text, std::size_t i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

bool hasControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || unicodeBreakAt(text, i) > 0) return true;
    }
    return false;
}

std::string ansiCQuoted(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "$'";
    std::size_t escapeThrough = 0;  // bytes of a Unicode line break still to escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // A new break is looked for only once the last one is fully escaped. NEL at index 3 sets
        // this to 5, so bytes 3 and 4 are both written as \xHH.
        if (escapeThrough <= i) escapeThrough = i + unicodeBreakAt(text, i);
        if (i < escapeThrough) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string displayCommand(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        // Controls are tested first because isPlain accepts bytes from 0x80 up, and so would let a
        // Unicode line break through unquoted.
        if (hasControl(word))
            out += ansiCQuoted(word);
        else if (isPlain(word))
            out += word;
        else
            out += singleQuoted(word);
    }
    return out;
}

}  // namespace tolvane::ShellQuoting
