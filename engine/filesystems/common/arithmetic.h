#pragma once

#include <cstdint>

namespace tvn {

// `a / b` rounded up, without the overflow of `(a + b - 1) / b`; `b` is not 0.
constexpr std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace tvn
