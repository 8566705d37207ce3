#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tvn {

// The largest size the engine ever gives the archive files whose size it
// bounds (status, summary, guides, manifest, frame index, catalogue, PAR2 index
// files); such a file that is larger has been planted or damaged, and is
// refused by its size before a byte of it is read or hashed.

inline constexpr std::uint64_t kMaxArchiveStatusBytes = 65536;
inline constexpr std::uint64_t kMaxImageCatalogBytes = std::uint64_t{256} << 20;

// The bound of the archive file `relative` (generic, relative to the archive
// folder); nullopt for a file of unbounded size (chunks, recovery volumes).
std::optional<std::uint64_t> archiveFileSizeLimit(std::string_view relative);

// Throws ToolError "<shown> is larger than <limit> bytes, more than this file
// ever holds" when the open file `fd`, the archive file `relative`, is larger
// than its bound; `shown` names it in the message.
void requireArchiveFileWithinLimit(int fd, std::string_view relative, const std::filesystem::path& shown);

// The same for a file of the archive in `archiveDirectory`, where image.index
// is bounded by the frames its manifest implies (frameIndexSizeBound; the
// fixed bound when the manifest cannot be read).
void requireArchiveFileWithinLimit(int fd, const std::filesystem::path& archiveDirectory,
                                   std::string_view relative, const std::filesystem::path& shown);

}  // namespace tvn
