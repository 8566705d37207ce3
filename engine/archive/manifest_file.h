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

// The manifest of a finished archive as every command that checks or rebuilds
// it reads it (verify, health, info, extract, repair): readManifest, then the
// checks the archive's identity rests on (canonicalChunks: at least one chunk,
// plain names that differ also without regard to case, 64-hex hashes, no zero
// size, chunk coverage adding up to raw_image_size; and a 64-hex raw image
// SHA-256). One reader and one set of checks, so no command passes what
// another refuses. Throws ToolError.
ArchiveManifest readFinishedManifest(const std::filesystem::path& archiveDirectory);

}  // namespace tvn
