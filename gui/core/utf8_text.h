#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Returns bytes as well-formed UTF-8: every invalid sequence (stray continuation
// byte, truncated or overlong form, surrogate, code point above U+10FFFF) becomes
// one U+FFFD per maximal invalid subpart, the way common text decoders do it.
// Valid input comes back unchanged.
std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace tolvane
