/*
 * Derives an archive's identity by hashing a canonical text built from its manifest. Values are
 * first brought into one form, then appended as length-prefixed fields in a fixed order, and the
 * finished text is hashed once. Field names, their order and the number format are all part of the
 * hash input, so changing one of them changes the identity of existing archives.
 */
#include "archive/archive_identity.h"

#include <vector>

#include "archive/archive_path_keys.h"
#include "archive/canonical_chunks.h"
#include "archive/digest.h"
#include "archive/manifest.h"

namespace tvn {
namespace {

constexpr const char* kReplicaSchema = "quessel-replica-v1";

// name ":" byte length ":" value "\n": the length keeps values holding colons or
// line feeds unambiguous.
void appendCanonicalField(std::string& text, std::string_view name, std::string_view value) {
    // The value 4096 under chunk_size becomes "chunk_size:4:4096" and a line feed.
    text += name;
    text += ':';
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += '\n';
}

}  // namespace

std::string archiveId(const ArchiveManifest& manifest) {
    // Manifests that differ only in the letter case of this hash get the same identity.
    const std::string rawSha256 = lowercaseHex(manifest.raw_image_sha256, "archive raw image SHA-256");
    const std::vector<CanonicalChunk> chunks = canonicalChunks(manifest);
    std::string text;
    text.reserve(chunks.size() * 160 + 512);
    appendCanonicalField(text, "schema", kReplicaSchema);
    appendCanonicalField(text, "raw_image_size", std::to_string(manifest.raw_image_size));
    appendCanonicalField(text, "raw_image_sha256", rawSha256);
    appendCanonicalField(text, "compression", manifest.compression);
    appendCanonicalField(text, "chunk_size", std::to_string(manifest.chunk_size));
    appendCanonicalField(text, "image_base_name", manifest.image_base_name);
    appendCanonicalField(text, "chunk_count", std::to_string(chunks.size()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The index ties each chunk's fields to its position, so reordered chunks give another
        // identity.
        const std::string prefix = "chunk[" + std::to_string(i) + "].";
        appendCanonicalField(text, prefix + "filename", chunks[i].filename);
        appendCanonicalField(text, prefix + "compressed_size", std::to_string(chunks[i].compressedSize));
        appendCanonicalField(text, prefix + "raw_covered", std::to_string(chunks[i].rawCovered));
        appendCanonicalField(text, prefix + "sha256", chunks[i].sha256);
    }
    return Sha256::hashHex(text.data(), text.size());
}

}  // namespace tvn
