// Whether an entry's Joliet name and its Rock Ridge name or ISO 9660
// identifier can both be what a disc's maker wrote for one file. The Rock Ridge
// name is the file's own; the other two are derived from it, each by its own
// rules: ISO 9660 identifiers upper-cased, cut to 8.3 or to about 30
// characters, every character outside the allowed set written as '_' (one per
// character or one per byte, and one maker mixes the two in one name), the
// dots of the base written as '_', names that collide ended in a counter;
// Joliet names cut to 64 or 103 UTF-16 units, whole or keeping the extension
// (a collision's digits before its dot), the characters Joliet forbids
// written as '_' or the name ended at a character outside the BMP, and names
// read in a one-byte character set where the file's name was UTF-8. Where
// there is no Rock Ridge name neither of the two is the file's own: they agree
// when one name could give both. A difference none of these rules can produce
// is damage to one of the two names.
//
// Each comparison walks the two names once, in step, following every way
// their '_' can stand for the other name's characters at once (a set of
// positions in the derived name, which is never longer than an identifier):
// a fixed number of walks per pair of names, each linear in their length.
#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn::iso9660 {

namespace {
namespace name_check {

using Text = std::u32string_view;
constexpr std::size_t kNone = Text::npos;

// A Joliet name this many UTF-16 units long may have been cut to the format's
// 64-unit limit (a maker keeps room for a collision's digits).
constexpr std::size_t kJolietCutUnits = 56;
// An ISO 9660 base name this long may have been cut (8.3 at level 1), and an
// extension this long.
constexpr std::size_t kPlainCutBase = 8;
constexpr std::size_t kPlainCutExtension = 3;
// An ISO 9660 identifier this long, or longer than 8.3 in its base or its
// extension, may have been cut anywhere: levels 2 and 3 allow 31 characters
// (the version's two among them for some makers, and bytes of the file's own
// name, not characters written, for one), and makers' relaxed lengths are
// longer.
constexpr std::size_t kPlainCutName = 28;
// The longest derived name a walk follows: an identifier holds fewer.
constexpr std::size_t kMostDerived = 255;

using States = std::bitset<kMostDerived + 1>;

bool decodeUtf8(std::string_view s, std::u32string& out) {
    out.resize(s.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        if (length == 0 || i + length > s.size()) return false;
        char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out[n++] = cp;
        i += length;
    }
    out.resize(n);
    return true;
}

void latin1(std::string_view s, std::u32string& out) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) { return static_cast<unsigned char>(c); });
}

std::size_t utf16Units(Text s) {
    std::size_t n = 0;
    for (const char32_t c : s) n += c > 0xFFFF ? 2 : 1;
    return n;
}

std::size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char32_t folded(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The position of the last '.' that is not the name's first character.
std::size_t extensionDot(Text s) {
    for (std::size_t i = s.size(); i > 1; --i)
        if (s[i - 1] == '.') return i - 1;
    return kNone;
}

// Where a collision's counter may begin at the end of `s`: an ISO 9660 counter
// begins with a digit (or '~') and goes on in digits or, past ten, upper-case
// letters; a Joliet counter is digits.
std::size_t counterStart(Text s, bool plain) {
    std::size_t from = s.size();
    while (from > 0 && (isDigit(s[from - 1]) || (plain && s[from - 1] >= 'A' && s[from - 1] <= 'Z'))) --from;
    if (plain && from > 0 && s[from - 1] == '~') --from;
    for (; from < s.size(); ++from)
        if (isDigit(s[from]) || s[from] == '~') return from;
    return kNone;
}

// Whether `rest`, the end of one name past all of the other, is what a
// listing drops from an identifier's end as its version: ';' (written '_' in
// Joliet, where a file's own name held it) and one to five digits.
bool droppedVersion(Text rest) {
    return rest.size() >= 2 && rest.size() <= 6 && (rest[0] == ';' || rest[0] == '_') &&
           std::all_of(rest.begin() + 1, rest.end(), isDigit);
}

// How a pair of names is walked. The first, the derived name, is the one
// further from the file's own (the ISO 9660 identifier beside a Joliet name,
// the Joliet name beside a Rock Ridge one): its '_' may stand for characters
// of the other. Where the other is not the file's own either
// (`otherReplaced`), its '_' may stand for one character of the derived name.
struct Rules {
    bool caseless = false;  // ISO 9660 identifiers are upper-cased
    bool otherReplaced = false;
};

bool same(char32_t d, char32_t o, const Rules& rules) {
    return d == o || (rules.caseless && folded(d) == folded(o));
}

// The derived name of a pair, with the positions of each of its characters
// (found when a walk first needs them), for walks of any stretch of it.
class Derived {
public:
    void reset(Text name, const Rules& rules) {
        name_ = name;
        rules_ = rules;
        mapped_ = false;
    }

    Text name() const { return name_; }

    bool alike(char32_t d, char32_t o) const {
        return same(d, o, rules_) || (rules_.otherReplaced && o == '_');
    }

    const States& underscores() const {
        map();
        return underscores_;
    }

    // Where the derived name keeps a character the other name spells `c`.
    States spelling(char32_t c) const {
        map();
        if (rules_.otherReplaced && c == '_') return kept_;
        const std::uint8_t slot = find(key(c));
        return slot == kAbsent ? States{} : masks_[slot];
    }

    // The most '_' a maker writes for one character it cannot keep: one per
    // byte of its UTF-8 form (one per character, or per UTF-16 unit, is
    // fewer). A '_' of the other name may stand for any character.
    std::size_t mostUnderscores(char32_t c) const {
        return rules_.otherReplaced && c == '_' ? 4 : utf8Bytes(c);
    }

private:
    // A name of at most kMostDerived characters has fewer distinct ones.
    static constexpr std::uint8_t kAbsent = 0xFF;

    char32_t key(char32_t c) const { return rules_.caseless ? folded(c) : c; }

    void map() const {
        if (mapped_) return;
        mapped_ = true;
        underscores_.reset();
        kept_.reset();
        ascii_.fill(kAbsent);
        wide_.clear();
        masks_.clear();
        for (std::size_t i = 0; i < name_.size(); ++i) {
            if (name_[i] == '_') {
                underscores_.set(i);
                continue;
            }
            kept_.set(i);
            const char32_t c = key(name_[i]);
            std::uint8_t slot = find(c);
            if (slot == kAbsent) {
                slot = static_cast<std::uint8_t>(masks_.size());
                masks_.emplace_back();
                if (c < ascii_.size())
                    ascii_[c] = slot;
                else
                    wide_.insert(std::lower_bound(wide_.begin(), wide_.end(), std::pair{c, std::uint8_t{0}}),
                                 {c, slot});
            }
            masks_[slot].set(i);
        }
    }

    std::uint8_t find(char32_t c) const {
        if (c < ascii_.size()) return ascii_[c];
        const auto it = std::lower_bound(wide_.begin(), wide_.end(), std::pair{c, std::uint8_t{0}});
        return it == wide_.end() || it->first != c ? kAbsent : it->second;
    }

    Text name_;
    Rules rules_;
    mutable bool mapped_ = false;
    mutable States underscores_;
    mutable States kept_;
    mutable std::array<std::uint8_t, 128> ascii_{};
    mutable std::vector<std::pair<char32_t, std::uint8_t>> wide_;  // sorted by character
    mutable std::vector<States> masks_;
};

// States from `from` up to `to`, `to` excluded.
States stretch(std::size_t from, std::size_t to) {
    States s;
    s.set();
    s >>= States().size() - (to - from);
    return s << from;
}

// What one name says of a part of the name both stand for (the whole name,
// its base or its extension): the part is `text`, or begins with it where
// `start`; from `counter` on, `text` may be a collision's counter in place of
// the rest of the part. A derived name's parts are stretches of it.
struct Part {
    Text text;
    bool start = false;
    std::size_t counter = kNone;
};

// A part of the derived name as a walk sees it: its stretch, the positions at
// which its own characters are all spelt, those of them where it says only a
// start, and the first position at which either may hold.
struct DerivedPart {
    std::size_t from = 0;
    std::size_t to = 0;
    States ended;
    States onlyAStart;
    std::size_t decides = 0;

    DerivedPart(const Derived& d, const Part& p) {
        from = static_cast<std::size_t>(p.text.data() - d.name().data());
        to = from + p.text.size();
        decides = to;
        ended.set(to);
        if (p.start) onlyAStart.set(to);
        if (p.counter != kNone) {
            decides = from + p.counter;
            const States counted = stretch(decides, to);
            ended |= counted;
            onlyAStart |= counted;
        }
    }
};

// Walks `other` against a part of the derived name, calling `visit(j, states)`
// after each count j of `other`'s characters with the positions in the derived
// name every way of spelling them reaches, until it returns true (then so does
// the walk) or no way goes on. A derived '_' stands for one character of the
// other name for each of one to as many '_' as the character has bytes. Before
// the part reaches `part.decides` and `other` reaches `otherDecides`, `visit`
// decides nothing, and is not called while one way alone is followed.
template <typename Visit>
bool walk(const Derived& d, const DerivedPart& part, Text other, std::size_t otherDecides, Visit&& visit) {
    const Text name = d.name();
    std::size_t i = part.from, j = 0;
    while (i < part.decides && j < otherDecides && name[i] != '_' && d.alike(name[i], other[j])) {
        ++i;
        ++j;
    }
    // One way alone (at `i`) until a '_' makes more.
    bool alone = true;
    States states;
    states.set(i);
    for (;; ++j) {
        if (visit(j, states)) return true;
        if (j == other.size()) return false;
        const char32_t c = other[j];
        if (alone && (i == part.to || name[i] != '_')) {
            if (i == part.to || !d.alike(name[i], c)) return false;
            states.reset(i);
            states.set(++i);
            continue;
        }
        alone = false;
        const States within = stretch(part.from, part.to);
        const States underscores = d.underscores() & within;
        States next = (states & d.spelling(c) & within) << 1;
        States run = states & underscores;
        for (std::size_t n = d.mostUnderscores(c); n > 0 && run.any(); --n) {
            run <<= 1;
            next |= run;
            run &= underscores;
        }
        if (next.none()) return false;
        states = next;
    }
}

bool otherEnded(const Part& p, std::size_t j) { return j >= p.text.size() || p.counter <= j; }
std::size_t otherDecides(const Part& p) { return std::min(p.text.size(), p.counter); }
bool otherOnlyAStart(const Part& p, std::size_t j) {
    return p.start || (j < p.text.size() && p.counter <= j);
}

// Whether the two names' accounts of a part can both hold at one place of a
// walk: each spelt whole, or the shorter only the longer's start.
bool agreeAt(const DerivedPart& dp, const States& states, const Part& other, std::size_t j) {
    const bool derivedEnded = (states & dp.ended).any();
    const bool endedOther = otherEnded(other, j);
    return (derivedEnded && endedOther) || (states & dp.onlyAStart).any() ||
           (endedOther && otherOnlyAStart(other, j));
}

bool partsAgree(const Derived& d, const Part& derived, const Part& other) {
    const DerivedPart dp(d, derived);
    return walk(d, dp, other.text, otherDecides(other),
                [&](std::size_t j, const States& states) { return agreeAt(dp, states, other, j); });
}

// A name split at its extension's dot; without one, the extension is empty.
struct Split {
    Part base;
    Part extension;
};

Split splitAt(Text s, std::size_t dot) {
    if (dot == kNone) return {{s}, {s.substr(s.size())}};
    return {{s.substr(0, dot)}, {s.substr(dot + 1)}};
}

bool splitsAgree(const Derived& d, const Split& derived, const Split& other) {
    return partsAgree(d, derived.base, other.base) && partsAgree(d, derived.extension, other.extension);
}

// The readings of an ISO 9660 identifier: whole (its dots, the extension's
// too, may have been written as '_'), and split at its extension's dot.
struct PlainReadings {
    Part whole;
    Split split;
    bool hasExtension = false;
};

PlainReadings plainReadings(Text p) {
    PlainReadings out;
    // A maker that keeps a leading dot takes what follows for the extension.
    const bool dotFirst = !p.empty() && p.front() == '.';
    out.whole = {p, p.size() >= kPlainCutBase || (dotFirst && p.size() > kPlainCutExtension),
                 counterStart(p, true)};
    const std::size_t dot = extensionDot(p);
    out.hasExtension = dot != kNone;
    out.split = splitAt(p, dot);
    Part& base = out.split.base;
    const bool longName = p.size() >= kPlainCutName || base.text.size() > kPlainCutBase ||
                          out.split.extension.text.size() > kPlainCutExtension;
    base.start = longName || base.text.size() >= kPlainCutBase;
    base.counter = counterStart(base.text, true);
    out.split.extension.start = longName || out.split.extension.text.size() >= kPlainCutExtension;
    return out;
}

// The readings of a Joliet name: whole, as written or (`cut`) cut; split at
// its extension's dot as written; and where cut, split with its base cut
// (maybe ended in a collision's digits) and its extension cut.
struct JolietReadings {
    bool cut = false;
    Part whole;
    Split split;
    bool hasExtension = false;
    Split cutSplit;
};

JolietReadings jolietReadings(Text j) {
    JolietReadings out;
    out.cut = utf16Units(j) >= kJolietCutUnits;
    out.whole = {j, out.cut, out.cut ? counterStart(j, false) : kNone};
    const std::size_t dot = extensionDot(j);
    out.hasExtension = dot != kNone;
    out.split = splitAt(j, dot);
    out.cutSplit = out.split;
    out.cutSplit.base.start = out.cutSplit.extension.start = true;
    out.cutSplit.base.counter = counterStart(out.cutSplit.base.text, false);
    return out;
}

// Whether a Joliet name (the derived one) and the file's own Rock Ridge name
// agree.
bool jolietFrom(const Derived& d, Text name) {
    const Text joliet = d.name();
    const JolietReadings j = jolietReadings(joliet);
    const DerivedPart whole(d, j.whole);
    const Part own{name};
    const bool agrees = walk(d, whole, name, name.size(), [&](std::size_t at, const States& states) {
        if (agreeAt(whole, states, own, at)) return true;
        if (!states.test(joliet.size()) || at == name.size()) return false;
        // Ended where the name goes on in a character Joliet cannot hold, at a
        // ';' (a maker that took the rest for a version), where the listing
        // took the rest of a Joliet name for its version, or before a last dot
        // the listing drops from a file's Joliet name.
        const Text rest = name.substr(at);
        return rest[0] > 0xFFFF || rest[0] == ';' || droppedVersion(rest) || rest == U".";
    });
    if (agrees) return true;
    if (!j.cut || !j.hasExtension) return false;
    // Cut keeping the extension, itself maybe cut.
    const std::size_t dot = extensionDot(name);
    return dot != kNone && splitsAgree(d, j.cutSplit, splitAt(name, dot));
}

// Whether an ISO 9660 identifier (the derived name) split at its extension's
// dot agrees with a Joliet name that is only the start of the name: the
// Joliet name ends inside the base, or goes on past the base's end in the
// extension.
bool splitAgreesWithStart(const Derived& d, const Split& plain, Text joliet) {
    const DerivedPart base(d, plain.base);
    return walk(d, base, joliet, joliet.size(), [&](std::size_t at, const States& states) {
        if (at == joliet.size() || (states & base.onlyAStart).any()) return true;
        return states.test(base.to) && joliet[at] == '.' &&
               partsAgree(d, plain.extension, Part{joliet.substr(at + 1), true});
    });
}

// Where the identifier's end is what a listing of the other name would drop as
// a version, the position it begins at.
std::size_t versionAt(Text p) {
    const std::size_t at = p.find_last_of(U";_");
    return at != kNone && droppedVersion(p.substr(at)) ? at : kNone;
}

// Whether an ISO 9660 identifier (the derived name) and a Joliet name can
// both come from one name that neither holds whole.
bool plainAndJolietAgree(const Derived& d, Text joliet) {
    const Text plain = d.name();
    const PlainReadings p = plainReadings(plain);
    const JolietReadings j = jolietReadings(joliet);
    const DerivedPart whole(d, p.whole);
    // The Joliet name may end where the identifier holds a '_' (a character
    // Joliet cannot hold, or a last dot the listing dropped) or a ';' (a later
    // session's maker that took the rest of the identifier for its version).
    const States stops = (d.underscores() | d.spelling(';')) & stretch(0, plain.size());
    const std::size_t version = versionAt(plain);
    const bool agrees =
        walk(d, whole, joliet, otherDecides(j.whole), [&](std::size_t at, const States& states) {
            if (agreeAt(whole, states, j.whole, at)) return true;
            // Either listing took the end of a name for its version.
            if (states.test(plain.size()) && droppedVersion(joliet.substr(at))) return true;
            return at == joliet.size() &&
                   ((states & stops).any() || (version != kNone && states.test(version)));
        });
    if (agrees) return true;
    if (splitsAgree(d, p.split, j.split)) return true;
    if (j.cut && splitAgreesWithStart(d, p.split, joliet)) return true;
    if (j.cut && j.hasExtension && splitsAgree(d, p.split, j.cutSplit)) return true;
    // Two extensions written as one ("name.tar.gz" as "NAME.TGZ"): the first
    // letter of the inner one, then the outer one.
    const Text extension = p.split.extension.text;
    if (!p.hasExtension || extension.size() < 2 || !j.hasExtension) return false;
    const Text base = j.split.base.text;
    const std::size_t inner = extensionDot(base);
    if (inner == kNone || inner + 1 >= base.size() || folded(extension.front()) != folded(base[inner + 1]))
        return false;
    const Split written{p.split.base, {extension.substr(1), true}};
    return splitsAgree(d, written, Split{{base.substr(0, inner)}, j.split.extension});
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
    thread_local std::u32string jolietPoints, reading;
    thread_local Derived derived;
    if (!decodeUtf8(joliet, jolietPoints)) return true;  // the reader decoded it: nothing to compare against
    const Rules rules{.caseless = !rockRidge, .otherReplaced = !rockRidge};
    const auto agree = [&](Text o) {
        const Text derivedName = rockRidge ? Text(jolietPoints) : o;
        // Longer than any identifier: not a name the reader lists.
        if (derivedName.size() > kMostDerived) return true;
        derived.reset(derivedName, rules);
        return rockRidge ? jolietFrom(derived, o) : plainAndJolietAgree(derived, jolietPoints);
    };
    if (decodeUtf8(other, reading) && agree(reading)) return true;
    // A name read in a one-byte character set where it was written in UTF-8.
    if (std::all_of(other.begin(), other.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    latin1(other, reading);
    return agree(reading);
}

}  // namespace tvn::iso9660
