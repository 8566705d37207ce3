/*
 * Decodes the listed chunk files one after another and passes their raw bytes to the consumer.
 * Each file is read twice: once for its hash, then in pieces through a single streaming decoder
 * shared by the whole run. Size and hash are checked before a chunk's first byte goes out, but
 * frame completeness and decoded length only after its last. When an exception leaves the
 * function, the consumer may therefore already hold bytes, and what it built from them is not a
 * finished result.
 */
#include "capture/chunk_replay.h"

#include <sys/stat.h>
#include <zstd.h>

#include <memory>
#include <string>

#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::string_view kContext = "committed chunk replay";
constexpr std::size_t kReadBufferBytes = 4u << 20;

// Lets the unique_ptr free the decoder on every exit, including a throw from the consumer or the
// progress callback.
struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

}  // namespace

std::uint64_t replayChunks(const std::filesystem::path& archiveDirectory,
                           const std::vector<ChunkRecord>& chunks, const ReplayByteConsumer& consumer,
                           const ReplayProgress& progress) {
    if (!consumer) throw ToolError("committed chunk replay needs a byte consumer");
    std::uint64_t total = 0;
    for (const ChunkRecord& chunk : chunks) total += chunk.raw_covered;
    if (chunks.empty()) return 0;

    std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
    if (!stream) throw ToolError("ZSTD_createDStream failed");
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<std::byte> output(ZSTD_DStreamOutSize());

    // Runs on across chunks, while chunkDecoded restarts for each: with chunks of 100 and 50 raw
    // bytes, progress in the second climbs from above 100 to 150 of 150.
    std::uint64_t decoded = 0;
    for (const ChunkRecord& chunk : chunks) {
        throwIfCancelled(kContext);
        // Names come from the journal: only plain names inside the archive are joined.
        if (!isSafeFilename(chunk.filename))
            throw ToolError("committed chunk has an unsafe file name: " + chunk.filename);
        const std::filesystem::path path = archiveDirectory / utf8ToPath(chunk.filename);

        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != chunk.compressed_size)
            throw ToolError("committed chunk size mismatch: " + chunk.filename);
        if (hashFileSha256(path) != chunk.sha256)
            throw ToolError("committed chunk SHA-256 mismatch: " + chunk.filename);

        // Drops the state left by the previous chunk, so each file has to begin with a frame of
        // its own.
        const std::size_t rc = ZSTD_initDStream(stream.get());
        if (ZSTD_isError(rc)) throw ToolError(std::string("ZSTD_initDStream: ") + ZSTD_getErrorName(rc));
        BufferedInputFile file(path, kReadBufferBytes);
        if (!file.stream.is_open()) throw ToolError("cannot open committed chunk: " + pathToUtf8(path));

        std::uint64_t chunkDecoded = 0;
        // An empty file never enters the decode loop, so this nonzero start makes it fail as an
        // incomplete frame.
        std::size_t lastResult = 1;  // no call yet: no completed frame
        for (;;) {
            throwIfCancelled(kContext);
            file.stream.read(input.data(), static_cast<std::streamsize>(input.size()));
            const auto got = static_cast<std::size_t>(file.stream.gcount());
            if (got == 0) break;
            ZSTD_inBuffer in{input.data(), got, 0};
            bool outputFull = false;
            // Until the input is used up and the decoder has nothing left to flush.
            while (in.pos < in.size || outputFull) {
                ZSTD_outBuffer out{output.data(), output.size(), 0};
                lastResult = ZSTD_decompressStream(stream.get(), &out, &in);
                if (ZSTD_isError(lastResult))
                    throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(lastResult));
                // A completed frame has been flushed whole; a full buffer otherwise
                // may leave decoded bytes inside the decoder.
                outputFull = out.pos == out.size && lastResult != 0;
                // The decoder can take in input, such as a frame header, before it has bytes to
                // give; the consumer is not called for that.
                if (out.pos == 0) continue;
                consumer(output.data(), out.pos);
                chunkDecoded += out.pos;
                decoded += out.pos;
                if (progress) progress(decoded, total);
            }
        }
        if (file.stream.bad()) throw ToolError("cannot read committed chunk: " + pathToUtf8(path));
        if (lastResult != 0)
            throw ToolError("committed chunk contains an incomplete zstd frame: " + chunk.filename);
        // Counts all frames of the file together: frames of 64 and 36 raw bytes satisfy a
        // raw_covered of 100.
        if (chunkDecoded != chunk.raw_covered)
            throw ToolError("committed chunk decoded-size mismatch: " + chunk.filename);
    }
    return decoded;
}

}  // namespace tvn
