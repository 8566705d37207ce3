#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

// Text, path and rendering helpers. Paths hold UTF-8 bytes; wide text holds one
// code point per element. None keeps state; all are thread-safe.

std::string pathToUtf8(const std::filesystem::path& path);
// The path with forward slashes, as stored in inventories and listings.
std::string genericPathUtf8(const std::filesystem::path& path);
std::filesystem::path utf8ToPath(std::string_view text);

bool isValidUtf8(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when none does.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);
// The bytes as UTF-8 text for display: each byte where no well-formed sequence
// starts becomes one U+FFFD. Names and paths stay bytes until they are shown.
std::string displayText(std::string_view bytes);
// Never fails: each byte where no well-formed sequence starts becomes one U+FFFD.
std::wstring utf8ToWide(std::string_view text);
// Surrogates and values above U+10FFFF become U+FFFD.
std::string wideToUtf8(std::wstring_view text);
// Appends the UTF-8 encoding of one code point. A surrogate gets its own three
// bytes, which are not UTF-8: callers that need UTF-8 pass scalar values only.
void appendUtf8(std::string& out, char32_t codePoint);
// Locale-independent lower-casing (ICU). Throws ToolError when ICU refuses the text.
std::wstring foldCaseInvariant(std::wstring_view text);

// "0 B", "1023 B", "1.00 KiB", ..., "16.00 EiB".
std::string humanSize(std::uint64_t bytes);
// Lowercase hexadecimal, two characters per byte.
std::string toHex(const void* data, std::size_t count);
// Current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string isoTimestampUtc();

}  // namespace tvn
