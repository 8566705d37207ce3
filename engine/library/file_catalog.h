#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// One archive's file list: its SHA-256 inventory files.sha256 when it has one,
// else the file entries of its image catalogue image-files.tsv.

struct FileCatalogEntry {
    std::string sha256;             // 64 lower-case hex digits; empty for image-catalogue entries
    std::string path;               // the listed relative path; "volume-N/..." for image-catalogue entries
    std::string state;              // image catalogue: intact, partial, missing, metadata-only; else empty
    std::uint32_t volume = 0;       // image-catalogue entries only
    std::uint64_t size = 0;         // image-catalogue entries only
    bool fromImageCatalog = false;  // volume and size are meaningful
};

struct FileCatalog {
    std::vector<FileCatalogEntry> entries;  // in the order of the source file
    bool partial = false;                   // the list is known to be incomplete
};

// Reads the archive folder's files.sha256 (partial when files.skipped.txt is a
// regular file beside it), or only when that does not exist its image-files.tsv
// through readImageCatalog (which checks it against the archive's records).
// Paths are names as the filesystem gave them: any byte but NUL is allowed in a
// name, and two names that differ only in letter case are two files. A path is
// refused only for what no tree walk yields (empty, absolute, an empty, "." or
// ".." component) and for a repeat of an earlier line's path. The first bad line
// ends the reading: the list is read whole or not at all. Throws ToolError.
FileCatalog readFileCatalog(const std::filesystem::path& archiveDirectory);

// The path of an inventory line as listed, checked for the forms no tree walk
// yields. `windowsSeparators` turns each "\" into "/" (an unescaped line written
// on Windows). Messages begin with the label. Throws ToolError.
std::string listedFilePath(std::string_view text, std::string_view label, bool windowsSeparators);

// The longest inventory line accepted, its line end excluded.
inline constexpr std::size_t kMaxFileInventoryLineBytes = 1048576;

namespace detail {
// The entries of an open files.sha256 (read from its current offset to its end),
// checked as readFileCatalog checks them; `inventoryPath` names it in messages.
std::vector<FileCatalogEntry> readFileInventory(int fd, const std::filesystem::path& inventoryPath);
}  // namespace detail

}  // namespace tvn
