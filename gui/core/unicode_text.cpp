/*
 * Decodes, encodes, classifies, trims and measures Unicode text. decodeOne is the one UTF-8
 * decoder here: lenient decoding and validation both step through it, and UTF-8 trimming and
 * utf16Length build on the decoded code points. Character properties, lower-casing and grapheme
 * boundaries come from ICU, with the root locale where one is needed, so results do not depend on
 * the user's language.
 */
#include "core/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace tolvane::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point at s[i]; returns false (and a length of one byte at
// least) for an ill-formed sequence, following the maximal-subpart rule.
bool decodeOne(std::string_view s, std::size_t i, char32_t& cp, std::size_t& length) {
    // The lead byte fixes how many bytes follow and the range allowed for the second. C0, C1 and
    // F5 upwards can start no valid sequence and fail at once, as does a stray continuation byte.
    const auto b0 = static_cast<unsigned char>(s[i]);
    length = 1;
    if (b0 < 0x80) {
        cp = b0;
        return true;
    }
    std::size_t need;
    char32_t value;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // The narrowed bounds refuse forms whose bit pattern looks right: overlong ones after E0
        // and F0, surrogates after ED, and values above U+10FFFF after F4.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return false;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return false;
        // Only the second byte has a special range; later ones take the full 80 to BF.
        lo = 0x80;
        hi = 0xBF;
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
        // Counting only accepted bytes leaves the offending one to be read afresh: E2 82 41 gives
        // one U+FFFD for two bytes, then the letter A.
        length = k + 1;
    }
    cp = value;
    return true;
}

icu::UnicodeString toIcu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::u32string decodeUtf8Lenient(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        std::size_t length;
        out.push_back(decodeOne(utf8, i, cp, length) ? cp : kReplacement);
        // The length is at least one even on failure, so the loop always advances.
        i += length;
    }
    return out;
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) {
        // Replacing these first keeps the output well-formed, as the branches below would encode a
        // surrogate like any other value.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t length;
        if (!decodeOne(bytes, i, cp, length)) return false;
        i += length;
    }
    return true;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The no-break space U+00A0 is a space separator too, so it counts here.
bool isHorizontalSpace(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNumeric(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// The result is a view into s, so the caller must keep that text alive or copy the result.
template <typename Pred>
std::u32string_view trimBy(std::u32string_view s, Pred pred) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && pred(s[begin])) ++begin;
    while (end > begin && pred(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

template <typename Pred>
std::string trimUtf8By(std::string_view s, Pred pred) {
    const std::u32string decoded = decodeUtf8Lenient(s);
    const std::u32string_view kept = trimBy(decoded, pred);
    // Trimming only removes, so equal sizes mean nothing was cut. Valid text is then returned as
    // it came; otherwise re-encoding turns ill-formed bytes into U+FFFD, even when no space was
    // trimmed.
    if (kept.size() == decoded.size() && isValidUtf8(s)) return std::string(s);
    return encodeUtf8(kept);
}

}  // namespace

std::string trimWhitespace(std::string_view s) { return trimUtf8By(s, isWhitespace); }
std::string trimHorizontal(std::string_view s) { return trimUtf8By(s, isHorizontalSpace); }
std::u32string trimHorizontal(std::u32string_view s) { return std::u32string(trimBy(s, isHorizontalSpace)); }

std::string toLower(std::string_view s) {
    icu::UnicodeString u = toIcu(s);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    // Code points from U+10000 up take a surrogate pair, so U+1F600 counts as 2. An ill-formed
    // sequence counts as 1, like the U+FFFD it becomes.
    for (char32_t c : decodeUtf8Lenient(s)) units += c >= 0x10000 ? 2 : 1;
    return units;
}

std::size_t graphemeCount(std::string_view s) {
    const icu::UnicodeString u = toIcu(s);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the count falls back to code points, which is higher for combined
    // characters: e with a combining accent gives 2 instead of 1.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t count = 0;
    // The iterator starts at the first boundary, so each further boundary closes one cluster and
    // empty text gives 0. The iterator reads u in place, so u must stay alive and unchanged during
    // the loop.
    for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) ++count;
    return count;
}

}  // namespace tolvane::text
