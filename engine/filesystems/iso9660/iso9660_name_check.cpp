// Whether an entry's Joliet name and its Rock Ridge name or ISO 9660
// identifier can both be what a disc's maker wrote for one file. Makers derive
// the shorter names from the file's own: ISO 9660 identifiers upper-cased, cut
// to 8.3 (or 31 characters), every character outside the d-characters written
// as '_' (one per character or one per byte), names that collide ended in
// digits; Joliet names cut to 64 UCS-2 units keeping the extension, the
// characters Joliet forbids written as '_', and names read in a one-byte
// character set where the file's name was UTF-8. A difference none of these
// explain is damage to one of the two names.
#include <algorithm>
#include <optional>
#include <vector>

#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {
namespace name_check {

using CodePoints = std::vector<char32_t>;

// A Joliet name this many UTF-16 units long may have been cut to the format's
// 64-unit limit (the maker keeps room for a collision's digits).
constexpr std::size_t kJolietCutUnits = 56;
// An ISO 9660 base name this long may have been cut (8.3 at level 1).
constexpr std::size_t kPlainCutBase = 8;

std::optional<CodePoints> decodeUtf8(std::string_view s) {
    CodePoints out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (n == 0 || i + n > s.size()) return std::nullopt;
        char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

CodePoints latin1(std::string_view s) {
    CodePoints out;
    for (const char c : s) out.push_back(static_cast<unsigned char>(c));
    return out;
}

std::size_t utf16Units(const CodePoints& s) {
    std::size_t n = 0;
    for (const char32_t c : s) n += c > 0xFFFF ? 2 : 1;
    return n;
}

std::size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char32_t folded(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

void dropTrailingDot(CodePoints& s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
}

// The alignments of `derived` (all of it) against a start of `source`, one
// character of `derived` standing for one of `source`: the same character
// (`caseless`: ASCII letters of either case), or '_' written for any. A '_'
// may also stand for one byte of a character's UTF-8 form (a maker that
// replaced bytes), or one of the two UTF-16 units of a character outside the
// BMP. Returns, for each length of `source`, whether all of `derived` aligns
// with that much of it.
std::vector<bool> alignments(const CodePoints& derived, const CodePoints& source, bool caseless) {
    const std::size_t m = derived.size(), n = source.size();
    std::vector<std::vector<bool>> reach(m + 1, std::vector<bool>(n + 1, false));
    reach[0][0] = true;
    for (std::size_t i = 0; i <= m; ++i)
        for (std::size_t j = 0; j <= n; ++j) {
            if (!reach[i][j] || i == m || j == n) continue;
            const char32_t d = derived[i], s = source[j];
            if (d == s || (caseless && folded(d) == folded(s))) reach[i + 1][j + 1] = true;
            if (d != '_') continue;
            // Runs of '_' for the bytes (or units) of one character.
            const std::size_t most = std::max<std::size_t>(utf8Bytes(s), s > 0xFFFF ? 2 : 1);
            for (std::size_t k = 1; k <= most && i + k <= m && derived[i + k - 1] == '_'; ++k)
                reach[i + k][j + 1] = true;
        }
    return reach[m];
}

bool alignsWhole(const CodePoints& derived, const CodePoints& source, bool caseless) {
    return alignments(derived, source, caseless)[source.size()];
}

bool alignsStart(const CodePoints& derived, const CodePoints& source, bool caseless) {
    const auto all = alignments(derived, source, caseless);
    return std::find(all.begin(), all.end(), true) != all.end();
}

CodePoints slice(const CodePoints& s, std::size_t from, std::size_t to) {
    return CodePoints(s.begin() + static_cast<std::ptrdiff_t>(from),
                      s.begin() + static_cast<std::ptrdiff_t>(to));
}

// The position of the last '.' that is not the name's first character.
std::optional<std::size_t> extensionDot(const CodePoints& s) {
    for (std::size_t i = s.size(); i > 1; --i)
        if (s[i - 1] == '.') return i - 1;
    return std::nullopt;
}

// Whether an ISO 9660 base name can be derived from `source`: whole, or with
// a collision's counter ended to it, or cut (and then maybe ended in a
// counter). Counters begin with a digit and go on in digits or, past ten,
// upper-case letters (base 36).
bool plainBaseFrom(const CodePoints& base, const CodePoints& source) {
    std::size_t counter = base.size();  // where the longest run a counter could be begins
    while (counter > 0 &&
           (isDigit(base[counter - 1]) || (base[counter - 1] >= 'A' && base[counter - 1] <= 'Z')))
        --counter;
    for (std::size_t cut = base.size() + 1; cut-- > counter;) {
        if (cut != base.size() && !isDigit(base[cut])) continue;
        const CodePoints kept = slice(base, 0, cut);
        if (alignsWhole(kept, source, true)) return true;
        if (base.size() >= kPlainCutBase && !kept.empty() && alignsStart(kept, source, true)) return true;
    }
    return false;
}

// Whether an ISO 9660 extension can be derived from `source`'s: whole, or cut
// to at least three characters.
bool plainExtensionFrom(const CodePoints& extension, const CodePoints& source) {
    if (alignsWhole(extension, source, true)) return true;
    return extension.size() >= 3 && alignsStart(extension, source, true);
}

// Whether `name` ends where a longer name went on in a character Joliet
// cannot hold (a maker that ends the Joliet name there): `longer` begins with
// all of `name`, then `unheld` holds for the character after it.
template <typename Unheld>
bool endsAtUnheldCharacter(const CodePoints& name, const CodePoints& longer, bool plain, Unheld unheld) {
    for (std::size_t k = 1; k < longer.size(); ++k)
        if (unheld(longer[k]) &&
            alignsWhole(plain ? slice(longer, 0, k) : name, plain ? name : slice(longer, 0, k), plain))
            return true;
    return false;
}

bool plainFrom(const CodePoints& plain, const CodePoints& name) {
    if (alignsWhole(plain, name, true)) return true;
    if (endsAtUnheldCharacter(name, plain, true, [](char32_t c) { return c == '_'; })) return true;
    const auto plainDot = extensionDot(plain);
    const auto nameDot = extensionDot(name);
    if (!plainDot) return plainBaseFrom(plain, name);
    const CodePoints base = slice(plain, 0, *plainDot), extension = slice(plain, *plainDot + 1, plain.size());
    if (!nameDot) return extension.empty() && plainBaseFrom(base, name);
    const CodePoints nameBase = slice(name, 0, *nameDot),
                     nameExtension = slice(name, *nameDot + 1, name.size());
    if (plainBaseFrom(base, nameBase) && plainExtensionFrom(extension, nameExtension)) return true;
    // Two extensions written as one ("name.tar.gz" as "NAME.TGZ").
    const auto innerDot = extensionDot(nameBase);
    if (!innerDot || extension.empty() || *innerDot + 1 >= nameBase.size()) return false;
    return folded(extension.front()) == folded(nameBase[*innerDot + 1]) &&
           plainBaseFrom(base, slice(nameBase, 0, *innerDot)) &&
           plainExtensionFrom(slice(extension, 1, extension.size()), nameExtension);
}

bool jolietFrom(const CodePoints& joliet, const CodePoints& name) {
    if (alignsWhole(joliet, name, false)) return true;
    if (endsAtUnheldCharacter(joliet, name, false, [](char32_t c) { return c > 0xFFFF; })) return true;
    if (utf16Units(joliet) < kJolietCutUnits) return false;
    // Cut: a start of the name, then the digits of a collision, then the
    // name's extension, itself maybe cut.
    const auto nameDot = extensionDot(name);
    const CodePoints nameExtension = nameDot ? slice(name, *nameDot + 1, name.size()) : CodePoints{};
    for (std::size_t j = 1; j <= joliet.size(); ++j) {
        if (!alignsStart(slice(joliet, 0, j), name, false)) break;
        std::size_t rest = j;
        while (rest < joliet.size() && isDigit(joliet[rest])) ++rest;
        if (rest == joliet.size()) return true;
        if (joliet[rest] == '.' && nameDot &&
            alignsStart(slice(joliet, rest + 1, joliet.size()), nameExtension, false))
            return true;
    }
    return false;
}

}  // namespace name_check
}  // namespace

bool namesAgree(std::string_view other, bool rockRidge, std::string_view joliet) {
    using namespace name_check;
    // Most names of a healthy disc agree at once: the same, or differing in case alone.
    if (other.size() == joliet.size() &&
        std::equal(other.begin(), other.end(), joliet.begin(), [&](char a, char b) {
            return a == b || (!rockRidge &&
                              folded(static_cast<unsigned char>(a)) == folded(static_cast<unsigned char>(b)));
        }))
        return true;
    auto jolietPoints = decodeUtf8(joliet);
    if (!jolietPoints) return true;  // the reader decoded it: nothing to compare against
    dropTrailingDot(*jolietPoints);
    std::vector<CodePoints> readings;
    if (auto utf8 = decodeUtf8(other)) readings.push_back(std::move(*utf8));
    // A name read in a one-byte character set where it was written in UTF-8.
    readings.push_back(latin1(other));
    for (CodePoints& reading : readings) {
        dropTrailingDot(reading);
        if (rockRidge ? jolietFrom(*jolietPoints, reading) : plainFrom(reading, *jolietPoints)) return true;
    }
    return false;
}

}  // namespace tvn::iso9660
