#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/chunk_fixture.h"
#include "archive/digest.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "par2/par2_engine.h"
#include "support/test_support.h"

// A finished archive without recovery data, assembled from the engine's own
// record writers: chunk files compressed like a capture writes them, the
// manifest, the status file, an archive log and MANIFEST.sha256.
namespace tvn::test {

inline std::string chunkName(std::size_t index) { return "image.00" + std::to_string(index) + ".zst"; }

inline std::vector<ChunkRecord> makeArchiveWithoutRecovery(const std::filesystem::path& archive,
                                                           std::size_t chunkCount,
                                                           std::size_t rawBytes = 96 << 10,
                                                           std::int32_t redundancy = 100) {
    std::filesystem::create_directories(archive);
    ArchiveManifest manifest;
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "2.5.1";
    manifest.archive_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    manifest.par2_redundancy_percent = redundancy;
    manifest.par2_generated = false;
    ZstdEncoder::Options options;
    options.level = 1;
    options.workers = 1;
    for (std::size_t k = 0; k < chunkCount; ++k) {
        const std::string name = chunkName(k);
        // Random bytes stay about their own size, so each chunk gets many slices.
        const std::string data = makeData(DataKind::random, rawBytes, static_cast<std::uint32_t>(k + 7));
        const WrittenChunkFile written = writeChunkFile(archive / name, data, 0, options);
        manifest.chunks.push_back({name, written.fileSize, rawBytes, hashFileSha256(archive / name)});
        manifest.raw_image_size += rawBytes;
    }
    writeManifest(archive, manifest);
    writeArchiveStatus(archive, "complete", "");
    writeFile(archive / "README.txt", "This folder is a disk archive.\n");
    writeFile(archive / "archive.log", "");
    writeArchiveSha256(archive);
    return manifest.chunks;
}

// Builds one chunk's set beside it and lists the set, as a capture would have.
inline void addListedSet(const std::filesystem::path& archive, const std::string& chunk) {
    Par2::WrittenFiles written;
    const std::string bytes = readFile(archive / chunk);
    Par2::createFromBytes(archive, chunk, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 100, {},
                          &written);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [path, sha256] : written) entries.emplace_back(path.filename().string(), sha256);
    addArchiveSha256Entries(archive, entries, hashFileSha256(archive / kArchiveSha256Filename));
}

// `sha256sum -c MANIFEST.sha256` run inside the archive, as a reader without
// this engine would check it.
inline CommandResult checkListWithSha256sum(const std::filesystem::path& archive) {
    return runCommand({"env", "-C", archive.string(), "sha256sum", "--strict", "-c", "MANIFEST.sha256"});
}

}  // namespace tvn::test
