/*
 * Cuts a raw image held in memory into chunk files on disk, so that tests can open it through the
 * same code that reads an archive. A manifest gathers name, sizes and hash as the chunks are
 * written, then goes to disk and back to the caller. The checksum list comes last, after the
 * chunks and the manifest have been written.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "archive/digest.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "support/test_support.h"

namespace tvn::test {

// A finished archive of a given raw image, as far as reading its image needs:
// chunk files of Zstandard frames with seek tables, the manifest and
// MANIFEST.sha256 (no recovery data, no frame index).
struct ImageArchiveOptions {
    std::uint64_t chunkRawBytes = 1 << 20;
    std::uint64_t frameSpan = 256 * 1024;  // 0: one frame per chunk
    std::vector<ArchiveManifest::ReadError> readErrors = {};
    std::uint32_t sectorSize = 512;
};

inline ArchiveManifest makeImageArchive(const std::filesystem::path& dir, const std::string& raw,
                                        const ImageArchiveOptions& options = {}) {
    std::filesystem::create_directories(dir);
    ArchiveManifest manifest;
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "2.5.1";
    manifest.capture_date_utc = "2026-01-01T00:00:00Z";
    manifest.label = "image fixture";
    manifest.source_kind = "image-file";
    manifest.source_image_path = "/images/disk.img";
    manifest.sector_size = options.sectorSize;
    manifest.chunk_size = options.chunkRawBytes;
    manifest.frame_span_bytes = options.frameSpan;
    manifest.image_base_name = "image.img";
    manifest.read_errors = options.readErrors;
    ZstdEncoder::Options encoder;
    encoder.level = 1;
    encoder.workers = 1;
    // Parts count from 1. With the default chunk size an image of 2.5 MiB gives three parts, the
    // last of 512 KiB because substr stops at the end; an empty image gives none.
    for (std::uint64_t start = 0, index = 1; start < raw.size(); start += options.chunkRawBytes, ++index) {
        const std::string piece = raw.substr(start, options.chunkRawBytes);
        std::string number = std::to_string(index);
        // Pads to four digits, 7 becoming 0007, so the chunk size must keep the count below 10000.
        const std::string name = "image.img.zst.part" + std::string(4 - number.size(), '0') + number;
        const WrittenChunkFile written = writeChunkFile(dir / name, piece, options.frameSpan, encoder);
        // The hash is of the compressed file as stored, not of the raw piece.
        manifest.chunks.push_back({name, written.fileSize, piece.size(), hashFileSha256(dir / name)});
    }
    manifest.raw_image_size = raw.size();
    manifest.raw_image_sha256 = Sha256::hashHex(raw.data(), raw.size());
    writeManifest(dir, manifest);
    writeArchiveSha256(dir);
    return manifest;
}

}  // namespace tvn::test
