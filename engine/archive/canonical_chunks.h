#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {

struct ArchiveManifest;

// Why a manifest that lists no chunk is refused: it holds no image to check,
// protect or export.
inline constexpr const char* kNoImageChunksMessage = "archive manifest has no image chunks";

// One manifest chunk in the form every copy of an archive must share: the input of
// the archive ID and of replica validation and repair.
struct CanonicalChunk {
    std::string filename;              // safeRelativePath of the manifest name: "/" separators
    std::uint64_t compressedSize = 0;  // never 0
    std::uint64_t rawCovered = 0;      // never 0
    std::string sha256;                // 64 lowercase hexadecimal characters
};

// The manifest's chunks in manifest order, each checked with the label
// "chunk N " (N from 1). Throws ToolError for no chunks, an unsafe or duplicate
// name (duplicates compared by relativePathKey), a hash that is not 64 hex digits,
// a zero size or coverage, and a raw total that overflows or differs from a
// non-zero raw_image_size.
std::vector<CanonicalChunk> canonicalChunks(const ArchiveManifest& manifest);

}  // namespace tvn
