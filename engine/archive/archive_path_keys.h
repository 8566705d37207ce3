#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

// Relative paths taken from an archive's own files (chunk names in the manifest,
// listed paths, names a user asks for) and the folders of archive copies. Every
// check takes a label that names the checked value; each message begins with it.
// All failures are ToolError.

// A comparison key: a string of 32-bit values compared element by element, a
// prefix first.
using PathKey = std::wstring;

// Exactly 64 hexadecimal characters (either case), returned in lower case.
// Otherwise label + " must be exactly 64 hexadecimal characters".
std::string lowercaseHex(std::string_view text, std::string_view label);

// A relative path that is safe to join to a folder on every platform: not empty,
// below 32,768 bytes, no leading or trailing separator, no control or
// Windows-invalid character, no empty, "." or ".." component, no component ending
// in a dot or a blank, well-formed UTF-8, no reserved device name (con, prn, aux,
// nul, com1-9, lpt1-9, any case, before the first dot). Backslashes become "/".
std::string safeRelativePath(std::string_view text, std::string_view label);

// The case-folded code points of safeRelativePath(text, "relative path"), so that
// names a case-insensitive filesystem would treat as one compare equal.
PathKey relativePathKey(std::string_view text);

// The code points of well-formed UTF-8; empty text gives an empty result.
std::wstring strictUtf8ToWide(std::string_view text, std::string_view label);

// The canonical form (absolute, links resolved, no "." or "..") of an existing
// folder; links are followed to decide whether it is one.
std::filesystem::path canonicalDirectory(const std::filesystem::path& path, std::string_view label);

// The key of a folder path: its lexically normal form, one element per byte of
// the path. Linux filesystems tell folders apart by their bytes, so /srv/a/Disk1
// and /srv/a/disk1 have different keys; the key of a canonical path identifies
// the folder. Touches no file.
PathKey directoryKey(const std::filesystem::path& path);

}  // namespace tvn
