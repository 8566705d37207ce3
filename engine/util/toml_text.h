#pragma once

#include <string>
#include <string_view>

namespace tvn {

// How a TOML writer spells control bytes. Each file keeps the byte rule it was
// first written with, so files written before read back and compare the same.
struct TomlQuoting {
    // Backspace and form feed as \b and \f rather than as backslash-u escapes.
    bool shortBackspaceAndFormFeed = false;
    // Lower-case hexadecimal digits in backslash-u escapes.
    bool lowerCaseHex = false;
};

// The one quoting of the engine's TOML writers: a basic string in double quotes;
// tab, line feed, carriage return, double quote and backslash as their two-character
// escapes; every other byte below 0x20, and 0x7F, as a backslash-u escape with four
// hexadecimal digits (upper-case unless asked); every other byte, UTF-8 sequences
// included, as it is.
std::string tomlQuoted(std::string_view text, TomlQuoting quoting = {});

}  // namespace tvn
