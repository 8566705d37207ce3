#pragma once

#include <cstddef>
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

// How a TOML reader takes a basic string apart. Each format keeps the escapes
// it has always accepted, so a file that read before reads the same.
struct TomlStringRules {
    // \b and \f beside \t, \n, \r, \" and \\.
    bool backspaceAndFormFeed = true;
    // \U with eight digits beside \u with four.
    bool longUnicode = true;
    // A Unicode escape above this is refused (beyondLargest).
    char32_t largestEscape = 0x10FFFF;
    // A raw byte below 0x20 is an error rather than part of the text.
    bool refuseControl = false;
    // The string ends at its first unescaped double quote, which must come;
    // otherwise it is the whole text given.
    bool stopAtQuote = false;
    // Never an error: an unknown escape stands for its letter, and a lone final
    // backslash or a malformed Unicode escape is kept as written.
    bool lenient = false;
};

enum class TomlStringError {
    none,
    controlCharacter,   // a raw byte below 0x20
    incompleteEscape,   // a backslash ends the text
    unsupportedEscape,  // a letter the rules do not know
    shortUnicode,       // fewer hexadecimal digits left than the escape takes
    badHexDigit,        // a digit of a Unicode escape is not hexadecimal
    notScalar,          // a surrogate or a value above U+10FFFF
    beyondLargest,      // a scalar value above the rules' largest
    unterminated,       // no closing double quote (stopAtQuote)
};

struct TomlStringRead {
    std::string text;
    TomlStringError error = TomlStringError::none;
    // With stopAtQuote, the index just past the closing quote.
    std::size_t end = 0;
    bool ok() const { return error == TomlStringError::none; }
};

// The text of a basic string's body (the part inside the quotes), escapes
// resolved; Unicode escapes become UTF-8. Stops at the first error.
TomlStringRead readTomlString(std::string_view body, TomlStringRules rules = {});

}  // namespace tvn
