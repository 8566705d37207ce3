/*
 * Turns the word after an option into a string, a path or a range-checked integer. The path and
 * integer readers go through requireString, which checks that a value word exists and moves the
 * caller's index onto it; the integer readers then hand that word to parseDigits. A missing or
 * malformed value leaves as a ToolError that names the option.
 */
#include "cli/option_readers.h"

#include <limits>

#include "util/errors.h"
#include "util/number_text.h"
#include "util/text.h"

namespace tvn {
namespace {

// Decimal digits only, at least one, without overflowing limit.
bool parseDigits(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    const std::optional<std::uint64_t> v = parseDecimal(text, limit);
    // On failure value keeps what the caller put there, so the result must be tested before value
    // is used.
    if (v) value = *v;
    return v.has_value();
}

[[noreturn]] void throwInvalidInteger(const Words& words, std::size_t optionIndex, const std::string& value) {
    throw ToolError("invalid integer for " + words[optionIndex] + ": " + value);
}

}  // namespace

bool argEq(const std::string& word, std::string_view literal) { return word == literal; }

std::string requireString(std::size_t& index, std::size_t count, const Words& words) {
    // The message reads words[index], so index must already stand on an existing option word. Both
    // bounds count: count may end the options before words itself ends.
    if (index + 1 >= count || index + 1 >= words.size()) throw ToolError("missing value for " + words[index]);
    ++index;
    return words[index];
}

std::filesystem::path requirePath(std::size_t& index, std::size_t count, const Words& words) {
    return utf8ToPath(requireString(index, count, words));
}

int requireInt(std::size_t& index, std::size_t count, const Words& words) {
    // requireString moves index to the value, so the option's own position is kept for the error
    // message.
    const std::size_t optionIndex = index;
    const std::string value = requireString(index, count, words);
    const bool negative = !value.empty() && value[0] == '-';
    const std::string_view digits = std::string_view(value).substr(negative ? 1 : 0);
    // The magnitude of INT32_MIN is one more than INT32_MAX.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::numeric_limits<std::int32_t>::max();
    std::uint64_t magnitude = 0;
    if (!parseDigits(digits, limit, magnitude)) throwInvalidInteger(words, optionIndex, value);
    // Negated in 64 bits because 2147483648, the magnitude of "-2147483648", does not fit an int
    // until it is negative.
    return negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
}

std::uint64_t requireU64(std::size_t& index, std::size_t count, const Words& words) {
    const std::size_t optionIndex = index;
    const std::string value = requireString(index, count, words);
    std::uint64_t result = 0;
    if (!parseDigits(value, std::numeric_limits<std::uint64_t>::max(), result))
        throwInvalidInteger(words, optionIndex, value);
    return result;
}

}  // namespace tvn
