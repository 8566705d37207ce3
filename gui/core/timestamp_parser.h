#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// An instant in UTC, to the microsecond.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Readers and the writer of the ISO 8601 time texts in the app's records.
namespace TimestampParser {

// A history or record time: "YYYY-MM-DDTHH:MM:SS" with optional fractional
// seconds and "Z" or "+HH:MM"/"-HH:MM" (none means UTC), or a date alone
// "YYYY-MM-DD" (midnight UTC). Absent for anything else.
std::optional<TimePoint> parse(std::string_view text);

// True when the text after its first "T" or "t" holds "+" or "-".
bool hasNumericOffset(std::string_view text);

// The internet date-time form only: whole seconds and a required zone ("Z" or
// a numeric offset); no fractional seconds.
std::optional<TimePoint> parseInternetDateTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, rounded down.
std::string formatInternetUtc(TimePoint time);

TimePoint now();

}  // namespace TimestampParser
}  // namespace tolvane
