#include "filesystems/common/portable_name.h"

#include <cstdint>

#include "filesystems/reader.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace tvn {

bool reservedNameCharacter(unsigned char b) {
    switch (b) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

void appendPercentEscape(std::string& out, unsigned char byte) {
    out.push_back('%');
    appendHexByte(out, byte, HexCase::upper);
}

std::string decodePercentEscapes(std::string_view portable) {
    std::string out;
    out.reserve(portable.size());
    for (std::size_t i = 0; i < portable.size(); ++i) {
        if (portable[i] == '%' && i + 2 < portable.size() && hexDigitValue(portable[i + 1]) >= 0 &&
            hexDigitValue(portable[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(hexDigitValue(portable[i + 1]) * 16 + hexDigitValue(portable[i + 2])));
            i += 2;
        } else {
            out.push_back(portable[i]);
        }
    }
    return out;
}

bool wellFormedUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += extra + 1;
    }
    return true;
}

namespace {

std::string escapeName(std::string_view stored, bool utf8, std::string_view failureText) {
    std::string out;
    out.reserve(stored.size());
    for (const char ch : stored) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x25 || b == 0x7F || reservedNameCharacter(b) || (!utf8 && b >= 0x80))
            appendPercentEscape(out, b);
        else
            out.push_back(ch);
    }
    if (!out.empty() && (out.back() == ' ' || out.back() == '.')) {
        const auto last = static_cast<unsigned char>(out.back());
        out.pop_back();
        appendPercentEscape(out, last);
    }
    if (!out.empty() && !safeFileComponent(out)) {
        std::string escaped;
        appendPercentEscape(escaped, static_cast<unsigned char>(out.front()));
        out = escaped + out.substr(1);
    }
    if (!safeFileComponent(out)) throw ToolError(std::string(failureText));
    return out;
}

}  // namespace

std::string portableName(const void* bytes, std::size_t length, std::string_view failureText) {
    const std::string_view stored(static_cast<const char*>(bytes), length);
    return escapeName(stored, wellFormedUtf8(stored), failureText);
}

std::string escapeNextStoredByte(std::string_view name) {
    // A portable name writes every '%' of the stored bytes as an escape, so a
    // '%' always starts one.
    std::size_t plain = 0;
    while (plain < name.size() && name[plain] == '%' && name.size() - plain >= 3) plain += 3;
    if (plain >= name.size()) return {};
    std::string escaped(name.substr(0, plain));
    appendPercentEscape(escaped, static_cast<unsigned char>(name[plain]));
    escaped.append(name.substr(plain + 1));
    return escaped;
}

std::string DirectoryNames::claim(std::string name, std::string_view failureText) {
    if (taken_.insert(name).second) return name;
    // Each further repeat has one more stored byte escaped.
    for (unsigned attempt = 0; attempt < kMaxRepeats; ++attempt) {
        name = escapeNextStoredByte(name);
        if (name.empty() || !safeFileComponent(name)) break;
        if (taken_.insert(name).second) return name;
    }
    throw ToolError(std::string(failureText));
}

std::string portableLegacyName(const void* bytes, std::size_t length, std::string_view failureText) {
    return escapeName(std::string_view(static_cast<const char*>(bytes), length), false, failureText);
}

}  // namespace tvn
