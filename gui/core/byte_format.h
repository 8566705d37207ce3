#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// Sizes and rates in binary units, formatted without the process locale: the
// decimal separator is always a full stop and digits are never grouped.
namespace ByteFormat {

inline constexpr std::array<std::string_view, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// Below 1024 the count and " B"; from 1 KiB up two decimals and the unit
// reached by dividing by 1024 until the value is below 1024 (at most EiB).
std::string human(std::uint64_t bytes);

// "—" for a rate that is not a finite number above zero; otherwise the rate
// truncated to whole bytes, formatted by human(), followed by "/s". Rates of
// 2^64 bytes per second or more show as the largest count.
std::string humanRate(double bytesPerSecond);

}  // namespace ByteFormat
}  // namespace tolvane
