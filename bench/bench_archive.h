#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/seek_table.h"
#include "archive/sha256_inventory.h"
#include "archive/zstd_encoder.h"

namespace tvn::bench {

// Writes a finished archive of one chunk (as far as reading its image needs: the
// chunk with its seek table, the manifest and MANIFEST.sha256) whose raw image
// is `imageBytes` long, produced 16 MiB at a time by `fill` (offset, buffer).
// Frames of `frameBytes`, which must divide the image and 16 MiB must divide.
inline void writeBenchArchive(const std::filesystem::path& dir, std::uint64_t imageBytes,
                              std::uint64_t frameBytes,
                              const std::function<void(std::uint64_t, std::vector<char>&)>& fill) {
    const char* chunkName = "image.img.zst.part0001";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / chunkName, std::ios::binary | std::ios::trunc);
    ZstdEncoder::Options options;
    options.level = 1;
    ZstdEncoder encoder(options);
    std::vector<SeekTableEntry> frames;
    std::uint64_t frameCompressed = 0;
    std::uint64_t fileSize = 0;
    const CompressedSink sink = [&](const std::byte* p, std::size_t n) {
        out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
        frameCompressed += n;
        fileSize += n;
    };
    Sha256 raw;
    std::vector<char> section(16 << 20);
    for (std::uint64_t done = 0; done < imageBytes; done += section.size()) {
        fill(done, section);
        raw.update(section.data(), section.size());
        encoder.compress(section.data(), section.size(), sink);
        const std::uint64_t reached = done + section.size();
        if (reached % frameBytes == 0) {
            if (reached < imageBytes)
                encoder.restartFrame(sink);
            else
                encoder.finish(sink);
            frames.push_back(
                {static_cast<std::uint32_t>(frameCompressed), static_cast<std::uint32_t>(frameBytes)});
            frameCompressed = 0;
        }
    }
    const std::vector<std::byte> table = renderSeekTable(frames);
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    fileSize += table.size();
    out.close();

    ArchiveManifest manifest;
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "bench";
    manifest.source_kind = "image-file";
    manifest.chunk_size = imageBytes;
    manifest.frame_span_bytes = frameBytes;
    manifest.image_base_name = "image.img";
    manifest.raw_image_size = imageBytes;
    manifest.raw_image_sha256 = raw.finalizeHex();
    manifest.chunks.push_back({chunkName, fileSize, imageBytes, hashFileSha256(dir / chunkName)});
    writeManifest(dir, manifest);
    writeArchiveSha256(dir);
}

}  // namespace tvn::bench
