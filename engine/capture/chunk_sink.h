#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/chunk_record.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/zstd_encoder.h"
#include "capture/serial_worker.h"
#include "sources/block_source.h"

namespace tvn {

// The writer of a capture's image chunk files. Every chunk is written under its
// name + ".partial", ends in a seek table, is synced, renamed to its final name and
// only then recorded; the hooks turn each commit into a journal checkpoint and hand
// the chunk's bytes to the recovery pipeline. Main thread only.

// base + ".part" + the number, at least four digits: "image.img.zst.part0001".
std::string captureChunkName(std::string_view baseName, std::uint64_t number);

// Called before a chunk file is created: raw offset, temporary file name, final
// file name, raw bytes the chunk is meant to hold.
using ChunkOpenedHook = std::function<void(std::uint64_t rawOffset, const std::string& partialName,
                                           const std::string& finalName, std::uint64_t targetRawBytes)>;
// Called once a chunk file is in place under its final name.
using ChunkCommittedHook = std::function<void(const ChunkRecord& record)>;
// Receives a committed chunk's complete file bytes, moved in.
using ChunkKeptHook = std::function<void(const ChunkRecord& record, std::vector<std::uint8_t>&& bytes)>;

// What the imaging payload gives a new sink.
struct ChunkSinkSetup {
    std::filesystem::path directory;  // the archive directory
    std::uint64_t chunkSizeBytes = 0;
    std::string baseName;
    std::uint64_t sourceSizeBytes = 0;
    std::uint64_t nextRawOffset = 0;  // sum of raw_covered of the chunks already committed
    int chunkNumber = 0;              // count of the chunks already committed
    std::vector<ChunkRecord> committed;
    std::uint64_t frameSpanBytes = 0;  // 0: one frame per chunk
};

class ChunkSink {
public:
    explicit ChunkSink(ChunkSinkSetup setup);
    // Closes and deletes an uncommitted temporary file; never throws.
    ~ChunkSink();
    ChunkSink(const ChunkSink&) = delete;
    ChunkSink& operator=(const ChunkSink&) = delete;

    // Starts the next chunk: calls onOpened, then creates the temporary file
    // exclusively (never through a symbolic link; a stale file of that name is
    // removed first). Throws ToolError "cannot open a chunk beyond the source size"
    // (nothing created) and "failed to open for writing: " + temporary path.
    void openNextChunk();
    // The compressor's output: written to the temporary file, hashed, kept for the
    // recovery pipeline while within keepLimitBytes. Throws ToolError "write failed
    // on " + final path (a failed write may surface at a later call or at the
    // commit).
    void onCompressed(const std::byte* data, std::size_t size);
    // Ends the current chunk: seek table, flush, sync, rename, record, onCommitted,
    // onKept. A chunk without raw bytes is deleted and nothing is recorded. No
    // effect when no chunk is open. Throws ToolError for a failed write, flush, sync
    // or rename ("failed to flush " + temporary path); the temporary file is then
    // left for the destructor.
    void commitCurrentChunk();
    // Frees the keep buffer and, while onKept is set, reserves it for one chunk.
    void resetKept();

    // The compressor's output callback bound to onCompressed.
    CompressedSink compressedSink();
    // Feeds raw bytes to the compressor in pieces cut to the room left in the
    // current frame, ending each frame that fills while bytes of this call remain.
    void compressFramed(ZstdEncoder& encoder, const std::byte* data, std::size_t size);
    // Ends the current frame (the compressor starts an independent new one) and
    // records it.
    void endFrame(ZstdEncoder& encoder);
    // Ends the compressor's last frame into the current chunk (ZstdEncoder::finish),
    // then calls onCompressionFinished: nothing is compressed after this.
    void finishCompression(ZstdEncoder& encoder);
    // From here on the frames are compressed `lanes` at a time, each by an encoder
    // of these options on a thread of its own, and written in order; the encoder
    // arguments of compressFramed, endFrame and finishCompression are then left
    // untouched. Frames are independent, so the file holds the very bytes one
    // encoder gives, but the compressor's workers no longer sit idle while a
    // frame's last jobs finish, and several single-threaded frames use several
    // processors. Raw bytes are copied, up to about a frame per extra lane ahead.
    // Call before the first raw byte; no effect with one frame per chunk.
    void compressFramesInParallel(const ZstdEncoder::Options& options, unsigned lanes);
    // The lanes a capture runs with `encoder`: two for a single-threaded
    // compressor, which so gets a second processor; one with several workers,
    // where a second encoder would double the compressor's memory (a window of
    // the long matches and every worker's tables, about 600 MiB at 7 workers)
    // for the little its workers idle at a frame's end.
    static unsigned captureLanesFor(const ZstdEncoder& encoder) { return encoder.workerCount() <= 1 ? 2 : 1; }

    // Whether the current frame holds the frame span (never with span 0).
    bool frameFull() const { return frameSpanBytes != 0 && frameRawBytes >= frameSpanBytes; }

    // The writer's state, in the order the acquisitions and hooks know it.
    std::filesystem::path directory;
    std::uint64_t chunkSizeBytes = 0;
    std::string baseName;
    std::uint64_t sourceSizeBytes = 0;
    std::uint64_t nextRawOffset = 0;  // raw offset at which the current chunk begins
    int chunkNumber = 0;              // number of the current chunk
    std::string currentName;
    std::filesystem::path finalPath;
    std::filesystem::path partialPath;
    Sha256 chunkHash;                  // of the bytes written to the current chunk file (final at the commit)
    std::uint64_t keepLimitBytes = 0;  // largest chunk kept for the recovery pipeline
    ChunkKeptHook onKept;              // empty unless the recovery pipeline runs
    // With onKept set, gets each committed chunk that outgrew keepLimitBytes, so
    // its set can be built from the file instead (may be empty).
    ChunkCommittedHook onNotKept;
    std::vector<std::uint8_t> kept;  // the current chunk's bytes while keeping (whole at the commit)
    bool keptOverflowed = false;     // the current chunk outgrew keepLimitBytes
    std::uint64_t chunkCompressedBytes = 0;
    std::uint64_t chunkRawBytes = 0;
    std::uint64_t frameSpanBytes = 0;
    std::uint64_t frameRawBytes = 0;
    std::uint64_t frameCompressedBytes = 0;
    std::vector<WrittenFrame> frames;  // finished frames of the current chunk
    ChunkOpenedHook onOpened;
    ChunkCommittedHook onCommitted;
    // Sees every raw byte compressFramed receives, in order (may be empty).
    std::function<void(const std::byte* data, std::size_t size)> onRawBytes;
    // Called by finishCompression once the compressor's threads are free (may be empty).
    std::function<void()> onCompressionFinished;
    std::vector<ChunkRecord> committed;  // every committed chunk, earlier runs' first
    WrittenFrameMap framesByChunk;       // frames of each chunk committed by this sink

private:
    struct Lane {
        std::unique_ptr<ZstdEncoder> encoder;  // used on the worker only
        std::unique_ptr<SerialWorker> worker;  // declared last: joined first
    };
    struct PendingFrame {
        std::size_t lane = 0;
        std::uint64_t rawBytes = 0;
        std::uint64_t endTicket = 0;  // the lane's ticket for the frame's end; 0 while open
        std::vector<std::byte> output;
    };
    struct RawBlock {
        AlignedBuffer bytes;
        std::size_t lane = 0;
        std::uint64_t ticket = 0;  // the lane's ticket for the last compression of these bytes
    };
    void feedLanes(const std::byte* data, std::size_t size);
    void endLaneFrame(bool last);
    void emitEndedFrames(bool wait);

    void keepBytes(const std::byte* data, std::size_t size);
    void stage(const std::byte* data, std::size_t size);
    void handOver();
    void writeStaged(const std::byte* data, std::size_t size, std::uint64_t offset);
    void closeFile() noexcept;

    int fd_ = -1;
    bool direct_ = false;                        // the file takes writes around the page cache
    std::vector<AlignedBuffer> staging_;         // filled in turn, written by writer_
    std::vector<std::uint64_t> stagingTickets_;  // the writer's ticket for each buffer's last write
    std::size_t current_ = 0;                    // the buffer being filled
    std::size_t filled_ = 0;
    std::uint64_t handedBytes_ = 0;           // bytes of the current chunk handed to the writer
    std::deque<PendingFrame> pendingFrames_;  // frames not yet written, in order; the last may be open
    std::vector<RawBlock> rawBlocks_;
    std::size_t nextRawBlock_ = 0;
    std::size_t nextLane_ = 0;
    std::vector<std::vector<std::byte>> spareOutputs_;
    // Declared after what their tasks touch: joined before it goes away.
    std::vector<Lane> lanes_;
    std::unique_ptr<SerialWorker> writer_;
};

}  // namespace tvn
