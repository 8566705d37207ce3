#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// One line of files.sha256 while it is read; the views are valid only during the
// call that receives them.
struct FileInventoryEntryView {
    std::string_view sha256;  // 64 lower-case hex digits
    std::string_view path;    // the listed path, checked as readFileCatalog checks it
};

// Reads the folder's files.sha256 one line at a time, checking every line as
// readFileCatalog does, and hands each entry to `visit` in file order without
// keeping it. A bad line throws after the earlier lines were visited: a caller
// that must not act on part of a list keeps what it was given until the call
// returns. Throws ToolError ("failed to open files.sha256: " when it is missing).
void visitFileInventory(const std::filesystem::path& archiveDirectory,
                        const std::function<void(const FileInventoryEntryView&)>& visit);

// True when files.skipped.txt marks the folder's files.sha256 as partial.
// Throws ToolError when it exists but is not a regular file or cannot be inspected.
bool fileInventoryIsPartial(const std::filesystem::path& archiveDirectory);

// The path of an inventory line as listed, checked for the forms no tree walk
// yields. `windowsSeparators` turns each "\" into "/" (an unescaped line written
// on Windows). Messages begin with the label. Throws ToolError.
std::string listedFilePath(std::string_view text, std::string_view label, bool windowsSeparators);

// The longest inventory line accepted, its line end excluded.
inline constexpr std::size_t kMaxFileInventoryLineBytes = 1048576;

namespace detail {
// The entries of an open files.sha256 (read from offset 0), checked as
// readFileCatalog checks them; `inventoryPath` names it in messages.
void visitFileInventory(int fd, const std::filesystem::path& inventoryPath,
                        const std::function<void(const FileInventoryEntryView&)>& visit);
}  // namespace detail

}  // namespace tvn
