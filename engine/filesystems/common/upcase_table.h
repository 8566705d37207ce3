#pragma once

#include <array>
#include <cstdint>

namespace tvn {

// The up-case mapping of every 16-bit code unit by the Unicode simple case
// mapping, for volumes whose own table is damaged. Surrogates, and units whose
// upper case lies outside the 16-bit range, map to themselves. Built once;
// thread-safe.
const std::array<std::uint16_t, 65536>& standardUpcaseTable();

}  // namespace tvn
