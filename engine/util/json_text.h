#pragma once

#include <string>
#include <string_view>

namespace tvn {

// The one JSON string escaping of the engine (porcelain events, the health
// history): backspace, tab, line feed, form feed and carriage return as their
// short escapes, the quotation mark and the backslash after a backslash, every
// other byte below 0x20 as a backslash-u escape with lower-case digits. Valid
// UTF-8 passes unchanged; a byte where no valid sequence starts becomes U+FFFD,
// so that every line is valid JSON for strict readers. No quotes are added.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace tvn
