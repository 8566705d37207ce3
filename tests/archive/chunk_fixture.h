#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/seek_table.h"
#include "archive/zstd_encoder.h"

namespace tvn::test {

// Raw data of three characters: text-like (compresses well), random (does not)
// and zeros.
enum class DataKind { text, random, zeros };

inline const char* dataKindName(DataKind kind) {
    switch (kind) {
        case DataKind::text:
            return "text";
        case DataKind::random:
            return "random";
        case DataKind::zeros:
            return "zeros";
    }
    return "?";
}

inline std::string makeData(DataKind kind, std::size_t size, std::uint32_t seed = 1) {
    std::string data(size, '\0');
    std::mt19937_64 rng(seed);
    if (kind == DataKind::random) {
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t v = rng();
            for (std::size_t b = 0; b < 8 && i + b < size; ++b) data[i + b] = static_cast<char>(v >> (8 * b));
        }
    } else if (kind == DataKind::text) {
        static const char* const words[] = {"sector ", "archive ", "the ", "drive ", "frame ", "of ",
                                            "chunk ",  "image ",   "\n",   "zstd ",  "seek ",  "table "};
        std::size_t i = 0;
        while (i < size) {
            const char* word = words[rng() % (sizeof words / sizeof words[0])];
            for (const char* c = word; *c != '\0' && i < size; ++c) data[i++] = *c;
        }
    }
    return data;
}

// What a chunk written like the capture writes it looks like.
struct WrittenChunkFile {
    std::vector<SeekTableEntry> frames;  // one per data frame, in order
    std::uint64_t fileSize = 0;
};

// Compresses data into one chunk file as the capture does: a new frame after
// every `span` raw bytes (0: one frame), fed in pieces of `feed` bytes, then the
// seek table of the recorded frames.
inline WrittenChunkFile writeChunkFile(const std::filesystem::path& path, const std::string& data,
                                       std::uint64_t span, const ZstdEncoder::Options& options,
                                       std::size_t feed = 1 << 20) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    WrittenChunkFile chunk;
    std::uint64_t frameCompressed = 0;
    std::uint64_t frameRaw = 0;
    const CompressedSink sink = [&](const std::byte* p, std::size_t n) {
        out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
        frameCompressed += n;
        chunk.fileSize += n;
    };
    const auto closeFrame = [&] {
        chunk.frames.push_back(
            {static_cast<std::uint32_t>(frameCompressed), static_cast<std::uint32_t>(frameRaw)});
        frameCompressed = frameRaw = 0;
    };
    ZstdEncoder encoder(options);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t piece = std::min(feed, data.size() - pos);
        if (span != 0) piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, span - frameRaw));
        encoder.compress(data.data() + pos, piece, sink);
        pos += piece;
        frameRaw += piece;
        if (span != 0 && frameRaw == span && pos < data.size()) {
            encoder.restartFrame(sink);
            closeFrame();
        }
    }
    encoder.finish(sink);
    closeFrame();
    const std::vector<std::byte> table = renderSeekTable(chunk.frames);
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    chunk.fileSize += table.size();
    out.close();
    if (!out) throw std::runtime_error("cannot write fixture chunk " + path.string());
    return chunk;
}

}  // namespace tvn::test
