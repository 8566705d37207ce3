#pragma once

#include <string>
#include <string_view>

namespace tvn {

// Appends the UTF-8 form of UTF-16 code units to `out`. A high surrogate must be
// followed by a low one; a lone or unpaired surrogate makes it return false (out
// then holds a partial result). A unit 0 becomes a 0 byte.
bool appendUtf16AsUtf8(std::u16string_view units, std::string& out);

}  // namespace tvn
