#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvn {

// files.sha256: the SHA-256 of every regular file of a mounted copy of the
// archived filesystem, one "hash  path" line each in the checksum tools' form,
// sorted by path bytes. A name holding a backslash, a line feed or a carriage
// return is written the way sha256sum writes it: the line begins with a
// backslash and the name has "\\", "\n" and "\r" in their place, so
// `sha256sum -c` accepts every line. files.skipped.txt beside it names what
// could not be indexed and marks the inventory as partial.

inline constexpr const char* kFileInventoryFilename = "files.sha256";
inline constexpr const char* kFileInventorySkippedFilename = "files.skipped.txt";

// Walks the mounted root (symbolic links are never followed), hashes every regular
// file and replaces the archive's files.sha256 with the complete new list; records
// what could not be listed, examined or read in files.skipped.txt (or removes a
// stale one). The list is staged in the temporary folder and moved into place
// only when complete, so a failure or a cancel leaves the previous files.sha256.
// `progress` (may be empty) gets (done, total) once per regular file found.
// Returns the number of files hashed. Throws ToolError or CancelledError.
std::uint64_t writeFilesSha256(const std::filesystem::path& mountedRoot,
                               const std::filesystem::path& archiveDirectory,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress);

// One line of files.sha256 (line feed included), escaped as sha256sum escapes.
std::string formatFileInventoryLine(std::string_view sha256, std::string_view path);

// A line of files.sha256 (without its line end) split into its two texts.
struct FileInventoryLine {
    std::string_view hash;  // as written: not checked
    std::string path;       // unescaped
};

// Splits a line: the hash (64 bytes), two blanks, the path; a leading backslash
// means the path is escaped, and then only "\\", "\n" and "\r" may appear.
// Returns nullopt for a line of any other form.
std::optional<FileInventoryLine> parseFileInventoryLine(std::string_view line);

}  // namespace tvn
