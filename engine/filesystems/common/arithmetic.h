#pragma once

#include <cstdint>

namespace tvn {

// `a / b` rounded up, without the overflow of `(a + b - 1) / b`; `b` is not 0.
constexpr std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// `a + b`, or the largest value where that would overflow.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b;
}

// `a * b`, or the largest value where that would overflow.
constexpr std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
}

}  // namespace tvn
