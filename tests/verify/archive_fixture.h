/*
 * Builds a small but complete archive folder for the verify tests, and offers helpers to damage a
 * file and to copy the folder. Chunks go to disk first, because their sizes and hashes fill the
 * manifest; recovery data and the frame index then work from the finished chunks and manifest, and
 * the checksum list closes the sequence. The caller gets the manifest and the raw image back, to
 * compare results with what went in.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/chunk_fixture.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/inventory_fixture.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/recovery_docs.h"
#include "archive/sha256_inventory.h"
#include "par2/create.h"
#include "support/test_support.h"
#include "util/durable.h"

namespace tvn::test {

// A finished archive assembled from the engine's record and chunk writers, the way
// a capture leaves one: chunks of Zstandard frames with seek tables, a PAR2 set
// per chunk from the engine's codec, the manifest, the frame index, the survival
// documents, a summary, the status and MANIFEST.sha256.
struct FixtureArchiveOptions {
    std::vector<DataKind> chunks{DataKind::text, DataKind::random, DataKind::text};
    // With the default span of 256 KiB, a chunk of 768 KiB divides into three frames.
    std::size_t chunkRawBytes = 768 * 1024;
    std::uint64_t frameSpan = 256 * 1024;
    bool recoveryData = true;
    std::int32_t redundancyPercent = 100;
    bool frameIndex = true;
    // Fixes the generated data, so the same options give the same raw image.
    std::uint32_t seed = 7;
};

struct FixtureArchive {
    ArchiveManifest manifest;
    std::string rawImage;  // the whole image, for comparisons

    // An index outside the manifest's chunks throws std::out_of_range.
    std::string chunkName(std::size_t index) const { return manifest.chunks.at(index).filename; }
};

// The index counts from 0 and the name from 1, padded to four digits: index 0 gives
// image.img.zst.part0001. The padding needs an index of at most 9998.
inline std::string fixtureChunkName(std::size_t index) {
    std::string number = std::to_string(index + 1);
    return "image.img.zst.part" + std::string(4 - number.size(), '0') + number;
}

inline FixtureArchive makeFixtureArchive(const std::filesystem::path& dir,
                                         const FixtureArchiveOptions& options = {}) {
    std::filesystem::create_directories(dir);
    FixtureArchive fixture;
    ArchiveManifest& manifest = fixture.manifest;
    // Constant identity fields, date included, keep the manifest independent of the clock and the
    // host.
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "2.5.1";
    manifest.capture_date_utc = "2024-05-01T02:30:00Z";
    manifest.label = "fixture disk";
    manifest.archive_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    manifest.source_kind = "image-file";
    manifest.source_image_path = "/images/disk.img";
    manifest.chunk_size = options.chunkRawBytes;
    manifest.frame_span_bytes = options.frameSpan;
    manifest.image_base_name = "image.img";
    manifest.par2_redundancy_percent = options.redundancyPercent;
    if (options.recoveryData) manifest.par2_generated = true;

    ZstdEncoder::Options encoder;
    encoder.level = 3;
    encoder.workers = 1;
    for (std::size_t i = 0; i < options.chunks.size(); ++i) {
        // Adding the index to the seed gives chunks of the same kind different seeds: by default
        // the two text chunks use 7 and 9.
        const std::string raw = makeData(options.chunks[i], options.chunkRawBytes, options.seed + i);
        const std::string name = fixtureChunkName(i);
        const WrittenChunkFile written = writeChunkFile(dir / name, raw, options.frameSpan, encoder);
        // The record holds the stored size, the raw size and the hash of the compressed file, so
        // the file must be fully written before it is hashed. Chunks are recorded in image order,
        // the order in which rawImage grows.
        manifest.chunks.push_back({name, written.fileSize, raw.size(), hashFileSha256(dir / name)});
        fixture.rawImage += raw;
    }
    // Size and hash cover the joined raw data, not the compressed files; the defaults give 3 x
    // 786432 = 2359296 bytes.
    manifest.raw_image_size = fixture.rawImage.size();
    manifest.raw_image_sha256 = Sha256::hashHex(fixture.rawImage.data(), fixture.rawImage.size());
    writeManifest(dir, manifest);

    if (options.recoveryData) {
        for (const ChunkRecord& chunk : manifest.chunks) {
            // The recovery set is computed from the chunk file on disk and named after it with
            // .par2 added, so damage to one chunk is repaired from its own set.
            par2::CreateOptions create;
            create.sliceSize = 4096;
            create.redundancyPercent = options.redundancyPercent;
            create.threads = 2;
            par2::create(dir / chunk.filename, dir / (chunk.filename + ".par2"), create, {});
        }
    }
    if (options.frameIndex) writeFrameIndex(dir, buildFrameIndex(dir, manifest));
    writeFileAtomically(dir / "README.txt", kArchiveReadme, "README.txt");
    writeFileAtomically(dir / "RECOVERY.md", embedded::kRecoveryGuide, "RECOVERY.md");
    writeFileAtomically(dir / "SUMMARY.txt",
                        std::string_view("TOLVANE ARCHIVE SUMMARY\nA fixture archive.\n"), "archive summary");
    writeArchiveStatus(dir, "complete", "");
    // Stays last, after the documents and the status, so that the files it covers have their final
    // content; changing one later would make its recorded checksum stale.
    writeArchiveSha256(dir);
    return fixture;
}

// Overwrites `count` bytes from `offset` with bytes that differ from the old ones.
inline void scramble(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t count) {
    // The whole file is read, changed in memory and written back at the same size. A range past
    // the end is cut: offset 10 and count 10 in a 15-byte file change bytes 10 to 14. XOR with a
    // non-zero value alters each byte it touches, and a second call with the same range restores
    // them.
    std::string bytes = readFile(file);
    for (std::uint64_t i = offset; i < offset + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    writeFile(file, bytes);
}

// Copies an archive folder whole, as a user copies it to another disk.
inline void copyArchive(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Only the parent is made here, since the recursive copy creates the target folder itself.
    // Files already in the target under the same names make the copy throw, so use a fresh one.
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace tvn::test
