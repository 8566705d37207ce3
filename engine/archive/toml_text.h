#pragma once

#include <string>
#include <string_view>

namespace tvn {

// The quoting shared by the engine's TOML writers (manifest and capture journal): a
// basic string in double quotes; tab, line feed, carriage return, double quote and
// backslash as their two-character escapes; every other byte below 0x20, and 0x7F,
// as a backslash-u escape with four upper-case hexadecimal digits; every other
// byte, UTF-8 sequences included, as it is.
std::string tomlQuoted(std::string_view text);

}  // namespace tvn
