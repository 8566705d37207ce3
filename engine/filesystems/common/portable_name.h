#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tvn {

// Turns a name exactly as stored into one that can be a path component on any
// host: '%', control bytes, 0x7F and / \ : * ? " < > | become %XX (upper-case hex);
// in a name that is not well-formed UTF-8 every byte from 0x80 is escaped too; a
// trailing space or dot is escaped; a name that is still unsafe (a device name)
// gets its first byte escaped. One-to-one: decoding the escapes gives the stored
// bytes back. Throws ToolError(failureText) for an empty name or one whose
// portable form exceeds 1,024 bytes.
std::string portableName(const void* bytes, std::size_t length, std::string_view failureText);

// As portableName for a name in an 8-bit legacy character set: every byte from
// 0x80 is escaped even where the bytes happen to form valid UTF-8.
std::string portableLegacyName(const void* bytes, std::size_t length, std::string_view failureText);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool wellFormedUtf8(std::string_view bytes);

// Whether a byte is one of the nine characters no host allows in a name:
// / \ : * ? " < > |
bool reservedNameCharacter(unsigned char byte);

// "%XX" of one byte, upper-case hex.
void appendPercentEscape(std::string& out, unsigned char byte);

// A portable name with one more stored byte escaped: the first one not already
// written as an escape, so that the result still decodes to the same stored
// bytes. Empty when every byte is escaped already.
std::string escapeNextStoredByte(std::string_view name);

// The names given so far to the entries of one directory listing. A damaged
// table or a writer that ignored the filesystem's rule can store two entries
// under one name; the second is listed with its first byte escaped, the third
// with its first two, and so on (each still decodes to the stored name), instead
// of hiding the whole directory.
class DirectoryNames {
public:
    // `name` when no entry of the listing has it yet, else `name` with its first
    // unescaped bytes escaped, one more per repeat; throws
    // ToolError(failureText) past kMaxRepeats repeats or when no byte is left.
    std::string claim(std::string name, std::string_view failureText);

    static constexpr unsigned kMaxRepeats = 16;

private:
    std::unordered_set<std::string> taken_;
};

// The stored bytes of a portable name: every "%XX" (two hexadecimal digits)
// decoded, everything else copied.
std::string decodePercentEscapes(std::string_view portable);

}  // namespace tvn
