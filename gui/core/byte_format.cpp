#include "core/byte_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tolvane::ByteFormat {
namespace {

// std::to_chars ignores the locale and rounds the exact binary value as printf does.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return "?";
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string human(std::uint64_t bytes) {
    double x = static_cast<double>(bytes);
    if (bytes < 1024) return fixed(x, 0) + " B";
    std::size_t unit = 0;
    do {
        ++unit;
        x *= 1.0 / 1024.0;
    } while (x >= 1024.0 && unit < kUnits.size() - 1);
    return fixed(x, 2) + " " + std::string(kUnits[unit]);
}

std::string humanRate(double bytesPerSecond) {
    if (!std::isfinite(bytesPerSecond) || !(bytesPerSecond > 0.0)) return "\u2014";
    // 2^64 as a double; anything from there up cannot be converted.
    constexpr double kLimit = 18446744073709551616.0;
    const std::uint64_t whole =
        bytesPerSecond >= kLimit ? UINT64_MAX : static_cast<std::uint64_t>(bytesPerSecond);
    return human(whole) + "/s";
}

}  // namespace tolvane::ByteFormat
