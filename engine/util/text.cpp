/*
 * Converts between UTF-8, wide text and paths, and renders sizes, hex and timestamps. Checking,
 * displaying and widening text share one strict decoder, which gives the length of the sequence at
 * a position or 0; each caller decides whether a 0 ends the work or becomes one U+FFFD and a step
 * of one byte. Case folding takes a detour through UTF-16, the form in which ICU lower-cases.
 */
#include "util/text.h"

#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "util/errors.h"
#include "util/number_text.h"

namespace tvn {
namespace {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when none starts there.
std::size_t wellFormedLength(std::string_view text, std::size_t pos, char32_t& codePoint) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    }
    std::size_t need;
    char32_t value;
    char32_t minimum;
    // The lead byte gives the count of bytes to follow, its own value bits and the smallest value
    // that needs this length. For E2 82 AC: need is 2, value starts at 0x2, becomes 0x82, then
    // 0x20AC.
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, value = b0 & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
        return 0;
    }
    // Callers pass pos < text.size(), so the subtraction cannot wrap. The lead byte is part of the
    // remainder: with need 2 and two bytes left, the sequence is cut short.
    if (need >= text.size() - pos) return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past Unicode's
    // end and surrogates. codePoint is written only on success.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return need + 1;
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The native form is already a byte string here, so a name that is not UTF-8 comes back unchanged.
std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::string genericPathUtf8(const std::filesystem::path& path) { return path.generic_string(); }

std::filesystem::path utf8ToPath(std::string_view text) { return std::filesystem::path(std::string(text)); }

bool isValidUtf8(std::string_view text) {
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = wellFormedLength(text, pos, cp);
        // A 0 must leave the loop, since adding it to pos would never advance.
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    char32_t cp;
    // The decoder reads text[pos] at once, so a position at or past the end is answered here.
    return pos < text.size() ? wellFormedLength(text, pos, cp) : 0;
}

std::string displayText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = wellFormedLength(bytes, pos, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a good sequence right behind a broken one survives: E2
            // 82 41 gives two U+FFFD and then "A".
            ++pos;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::wstring utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = wellFormedLength(text, pos, cp);
        if (n == 0) {
            out.push_back(L'\uFFFD');
            ++pos;
        } else {
            // One element holds any code point because wchar_t is as wide as UChar32, which the
            // static_assert in foldCaseInvariant demands.
            out.push_back(static_cast<wchar_t>(cp));
            pos += n;
        }
    }
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text) {
        auto cp = static_cast<char32_t>(w);
        // appendUtf8 does not check its input, so the replacement happens first. A negative
        // wchar_t turns into a huge value in the cast and is caught too.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        appendUtf8(out, cp);
    }
    return out;
}

// Each of the three steps (to UTF-16, lower-casing, back to UTF-32) calls ICU twice: once without
// a buffer to learn the length, then into a buffer with one unit to spare for the terminator. The
// measuring call reports a buffer overflow by design, so that status is no failure.
std::wstring foldCaseInvariant(std::wstring_view text) {
    if (text.empty()) return {};
    static_assert(sizeof(wchar_t) == sizeof(UChar32));
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    u_strFromUTF32(nullptr, 0, &utf16Length, reinterpret_cast<const UChar32*>(text.data()),
                   static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw ToolError("text could not be interpreted for case folding");
    std::vector<UChar> utf16(static_cast<std::size_t>(utf16Length) + 1);
    // ICU functions return at once when status already holds a failure, so it is reset before each
    // call.
    status = U_ZERO_ERROR;
    u_strFromUTF32(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length,
                   reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) throw ToolError("text could not be interpreted for case folding");

    status = U_ZERO_ERROR;
    // Lower-casing can change the number of units, so the length is measured anew rather than
    // taken from utf16Length.
    int32_t lowerLength = u_strToLower(nullptr, 0, utf16.data(), utf16Length, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw ToolError("case folding allocation failed");
    std::vector<UChar> lower(static_cast<std::size_t>(lowerLength) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16Length, "", &status);
    if (U_FAILURE(status)) throw ToolError("case folding allocation failed");

    status = U_ZERO_ERROR;
    int32_t utf32Length = 0;
    u_strToUTF32(nullptr, 0, &utf32Length, lower.data(), lowerLength, &status);
    std::wstring out(static_cast<std::size_t>(utf32Length), L'\0');
    status = U_ZERO_ERROR;
    std::vector<UChar32> utf32(static_cast<std::size_t>(utf32Length) + 1);
    u_strToUTF32(utf32.data(), static_cast<int32_t>(utf32.size()), &utf32Length, lower.data(), lowerLength,
                 &status);
    if (U_FAILURE(status)) throw ToolError("text could not be interpreted for case folding");
    for (int32_t i = 0; i < utf32Length; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<wchar_t>(utf32[static_cast<std::size_t>(i)]);
    return out;
}

std::string humanSize(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double x = static_cast<double>(bytes);
    int unit = 0;
    // Stopping at unit 6 keeps the index inside kUnits, whatever the size. 1536 bytes take one
    // step and print as "1.50 KiB".
    while (x >= 1024.0 && unit < 6) {
        x /= 1024.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, bytes < 1024 ? "%.0f %s" : "%.2f %s", x, kUnits[unit]);
    return buf;
}

std::string toHex(const void* data, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) appendHexByte(out, p[i]);
    return out;
}

std::string isoTimestampUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's tm; gmtime would use a buffer shared between threads.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace tvn
