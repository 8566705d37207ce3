#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "archive/chunk_record.h"

namespace tvn {

// Replay of the chunks an earlier run committed: proves each file against its
// journal record (size, then SHA-256), decodes it and hands the raw bytes on in
// order, so a resumed capture can rebuild the raw-image hash it never stores.

// Receives each decoded piece; the bytes are valid only during the call.
using ReplayByteConsumer = std::function<void(const std::byte* data, std::size_t size)>;
// (raw bytes decoded so far over all chunks, sum of raw_covered of all chunks).
using ReplayProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Returns the raw bytes decoded. The consumer must be set; progress may be empty.
// Throws ToolError naming the chunk: "committed chunk size mismatch: ",
// "committed chunk SHA-256 mismatch: ", "cannot open committed chunk: " (with the
// path), "ZSTD_decompressStream: ", "committed chunk contains an incomplete zstd
// frame: ", "committed chunk decoded-size mismatch: "; CancelledError on cancel.
// Writes nothing.
std::uint64_t replayChunks(const std::filesystem::path& archiveDirectory,
                           const std::vector<ChunkRecord>& chunks, const ReplayByteConsumer& consumer,
                           const ReplayProgress& progress);

}  // namespace tvn
