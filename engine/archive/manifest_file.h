#pragma once

#include <cstdint>
#include <filesystem>

#include "archive/manifest.h"

namespace tvn {

// manifest.toml: a small fixed subset of TOML that any TOML parser reads.

// Readers refuse a manifest larger than this before reading it.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{256} << 20;

// Renders the manifest and writes archiveDirectory/manifest.toml atomically.
// Throws ToolError. Never use it on a signed manifest: the signature covers the bytes.
void writeManifest(const std::filesystem::path& archiveDirectory, const ArchiveManifest& manifest);

// Parses archiveDirectory/manifest.toml. Unknown tables, keys and stray lines are
// ignored; a wrong schema tag, a bad boolean, an out-of-range sector size, an oversized
// file, and a chunk or health-evidence name that is not a plain relative path inside
// the archive are refused with a ToolError naming the problem (and the line).
ArchiveManifest readManifest(const std::filesystem::path& archiveDirectory);

}  // namespace tvn
