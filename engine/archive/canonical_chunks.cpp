/*
 * Turns a manifest's chunk list into a normalised copy and rejects the whole manifest at the first
 * bad chunk. One pass converts and checks each record while path keys and covered bytes build up;
 * the byte total is compared with the image size after the loop, so no partial list is ever
 * returned.
 */
#include "archive/canonical_chunks.h"

#include <set>

#include "archive/archive_path_keys.h"
#include "archive/manifest.h"
#include "util/errors.h"

namespace tvn {

std::vector<CanonicalChunk> canonicalChunks(const ArchiveManifest& manifest) {
    if (manifest.chunks.empty()) throw ToolError(kNoImageChunksMessage);
    std::vector<CanonicalChunk> chunks;
    chunks.reserve(manifest.chunks.size());
    std::set<PathKey> keys;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
        const ChunkRecord& record = manifest.chunks[i];
        const std::string label = "chunk " + std::to_string(i + 1) + " ";
        CanonicalChunk chunk;
        chunk.filename = safeRelativePath(record.filename, label + "filename");
        chunk.compressedSize = record.compressed_size;
        chunk.rawCovered = record.raw_covered;
        chunk.sha256 = lowercaseHex(record.sha256, label + "SHA-256");
        if (chunk.compressedSize == 0) throw ToolError(label + "has zero compressed size");
        if (chunk.rawCovered == 0) throw ToolError(label + "covers zero raw bytes");
        // Insertion fails when the key is already held, so two spellings that share a key clash
        // even though their text differs.
        if (!keys.insert(relativePathKey(chunk.filename)).second)
            throw ToolError("archive manifest has duplicate chunk path: " + chunk.filename);
        // The builtin returns true when the sum wraps, so a wrapped total cannot reach the
        // comparison below.
        if (__builtin_add_overflow(total, chunk.rawCovered, &total))
            throw ToolError("archive chunk raw byte total overflows uint64");
        chunks.push_back(std::move(chunk));
    }
    if (manifest.raw_image_size == 0 || total != manifest.raw_image_size)
        throw ToolError("archive chunk raw byte total does not match raw_image_size");
    return chunks;
}

}  // namespace tvn
