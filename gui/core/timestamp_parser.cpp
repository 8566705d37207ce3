/*
 * Converts between ISO 8601 text and UTC instants. parse trims and normalises its input, adding a
 * missing zone, before readDateTime walks it with a Cursor; parseInternetDateTime passes its text
 * to readDateTime untouched, so it is stricter. Every reader reports bad input as an absent value
 * and must consume the whole text. formatInternetUtc goes the other way and drops the fraction.
 */
#include "core/timestamp_parser.h"

#include <cstdio>

#include "core/unicode_text.h"

namespace tolvane::TimestampParser {
namespace {

using namespace std::chrono;

// A forward-only reader over text it does not own. A failed literal leaves the position alone, so
// another character can be tried; a failed digits may already have moved it, so the caller must
// give up. next does no bounds check and needs a successful peek first.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool digits(int count, int& value) {
        value = 0;
        for (int k = 0; k < count; ++k) {
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
            value = value * 10 + (s_[pos_++] - '0');
        }
        return true;
    }
    bool literal(char c) {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool peekIs(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool peekDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    bool atEnd() const { return pos_ == s_.size(); }
    char next() { return s_[pos_++]; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::optional<sys_days> readDate(Cursor& c) {
    int y, m, d;
    if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, m) || !c.literal('-') || !c.digits(2, d))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // Field widths alone would let 2023-02-29 or month 13 through; ok() checks the real calendar
    // before the conversion to days.
    if (!date.ok()) return std::nullopt;
    return sys_days(date);
}

// Reads "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH:MM)" to the end of the text.
std::optional<TimePoint> readDateTime(std::string_view text, bool allowFraction) {
    Cursor c(text);
    const auto date = readDate(c);
    if (!date) return std::nullopt;
    if (!c.literal('T') && !c.literal('t')) return std::nullopt;
    int hh, mm, ss;
    if (!c.digits(2, hh) || !c.literal(':') || !c.digits(2, mm) || !c.literal(':') || !c.digits(2, ss))
        return std::nullopt;
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    microseconds fraction{0};
    if (c.peekIs('.')) {
        if (!allowFraction) return std::nullopt;
        c.next();
        int digitCount = 0;
        std::int64_t micros = 0;
        while (c.peekDigit()) {
            const int digit = c.next() - '0';
            // Digits past the sixth are read but dropped, so the fraction is cut, not rounded:
            // .1234567 gives 123456 microseconds.
            if (digitCount < 6) micros = micros * 10 + digit;
            ++digitCount;
        }
        if (digitCount == 0) return std::nullopt;
        // Short fractions are scaled up to microseconds: .5 reads as 5 and becomes 500000.
        for (int k = digitCount; k < 6; ++k) micros *= 10;
        fraction = microseconds{micros};
    }
    minutes offset{0};
    if (c.literal('Z')) {
    } else if (c.peekIs('+') || c.peekIs('-')) {
        const bool negative = c.next() == '-';
        int oh, om;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = minutes{(oh * 60 + om) * (negative ? -1 : 1)};
    } else {
        return std::nullopt;
    }
    if (!c.atEnd()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00 UTC.
    return TimePoint(*date) + hours{hh} + minutes{mm} + seconds{ss} + fraction - offset;
}

}  // namespace

bool hasNumericOffset(std::string_view text) {
    // The search starts after the T because the hyphens of the date would otherwise pass for a
    // minus sign.
    const std::size_t t = text.find_first_of("Tt");
    if (t == std::string_view::npos) return false;
    return text.find_first_of("+-", t + 1) != std::string_view::npos;
}

std::optional<TimePoint> parse(std::string_view input) {
    const std::string trimmed = text::trimWhitespace(input);
    if (trimmed.empty()) return std::nullopt;
    std::string normalised = trimmed;
    // readDateTime takes only a capital Z, so a small one is raised here; text with neither Z nor
    // an offset gets a Z and is read as UTC.
    if (normalised.back() == 'Z' || normalised.back() == 'z')
        normalised.back() = 'Z';
    else if (!hasNumericOffset(normalised))
        normalised += 'Z';
    if (auto t = readDateTime(normalised, false)) return t;
    if (auto t = readDateTime(normalised, true)) return t;
    // A date alone is read from the trimmed text, since the normalised one has gained a Z that
    // would fail the end check.
    Cursor c(trimmed);
    if (auto date = readDate(c); date && c.atEnd()) return TimePoint(*date);
    return std::nullopt;
}

std::optional<TimePoint> parseInternetDateTime(std::string_view text) { return readDateTime(text, false); }

std::string formatInternetUtc(TimePoint time) {
    // floor rounds towards the past even before 1970: half a second before the epoch prints as
    // 1969-12-31T23:59:59Z.
    const auto secs = floor<seconds>(time);
    // The qualified name is needed: the variable being declared already hides the unqualified
    // days.
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day date{days};
    const hh_mm_ss<seconds> clock{secs - days};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

TimePoint now() { return floor<microseconds>(system_clock::now()); }

}  // namespace tolvane::TimestampParser
