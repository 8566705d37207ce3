#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace tvn {

// The readers with which every command handler reads its options. Each value
// reader takes the index of the option word, moves it to the value word and
// returns the value; the option word (words[index] on entry) names the option in
// its messages. All throw ToolError.

// True when the word equals literal byte for byte.
bool argEq(const std::string& word, std::string_view literal);

// The next word whatever it looks like (a value may begin with "--").
// Missing: "missing value for " + option.
std::string requireString(std::size_t& index, std::size_t count, const Words& words);
std::filesystem::path requirePath(std::size_t& index, std::size_t count, const Words& words);

// An optional "-" then decimal digits only, within the signed 32-bit range.
// Otherwise "invalid integer for " + option + ": " + value.
int requireInt(std::size_t& index, std::size_t count, const Words& words);
// Decimal digits only, within the unsigned 64-bit range; the same message.
std::uint64_t requireU64(std::size_t& index, std::size_t count, const Words& words);

}  // namespace tvn
