#include "capture/chunk_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "archive/seek_table.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Staging buffers: while the writer takes one, the compressor's output fills the next.
constexpr std::size_t kStagingBytes = 4u << 20;
constexpr std::size_t kStagingBuffers = 3;
// Raw bytes are copied for the lanes in blocks of this size, at most this many:
// a lane starts its frame while the one before still holds up to that much of
// its own.
constexpr std::uint64_t kLaneBlockBytes = 16u << 20;
constexpr std::uint64_t kMaxLaneBlocks = 8;
constexpr std::uint64_t kMaxSeekTableField = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::string captureChunkName(std::string_view baseName, std::uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return std::string(baseName) + ".part" + digits;
}

ChunkSink::ChunkSink(ChunkSinkSetup setup)
    : directory(std::move(setup.directory)),
      chunkSizeBytes(setup.chunkSizeBytes),
      baseName(std::move(setup.baseName)),
      sourceSizeBytes(setup.sourceSizeBytes),
      nextRawOffset(setup.nextRawOffset),
      chunkNumber(setup.chunkNumber),
      frameSpanBytes(setup.frameSpanBytes),
      committed(std::move(setup.committed)) {
    for (std::size_t i = 0; i < kStagingBuffers; ++i)
        staging_.emplace_back(kStagingBytes, kDirectIoAlignment);
    stagingTickets_.assign(kStagingBuffers, 0);
}

ChunkSink::~ChunkSink() {
    closeFile();
    if (!partialPath.empty()) unlinkInFolder(partialPath);
}

// The writer goes first: it may still be writing to the descriptor.
void ChunkSink::closeFile() noexcept {
    writer_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    direct_ = false;
    current_ = 0;
    filled_ = 0;
    handedBytes_ = 0;
    stagingTickets_.assign(kStagingBuffers, 0);
}

CompressedSink ChunkSink::compressedSink() {
    return [this](const std::byte* data, std::size_t size) { onCompressed(data, size); };
}

void ChunkSink::openNextChunk() {
    writer_.reset();  // nothing of an abandoned chunk is written under the next one's names
    ++chunkNumber;
    currentName = captureChunkName(baseName, static_cast<std::uint64_t>(chunkNumber));
    finalPath = directory / utf8ToPath(currentName);
    partialPath = directory / utf8ToPath(currentName + ".partial");

    const std::uint64_t left = sourceSizeBytes > nextRawOffset ? sourceSizeBytes - nextRawOffset : 0;
    const std::uint64_t target = std::min(left, chunkSizeBytes);
    if (target == 0) throw ToolError("cannot open a chunk beyond the source size");
    if (onOpened) onOpened(nextRawOffset, pathToUtf8(partialPath.filename()), currentName, target);

    // The archive directory may belong to the user while the engine runs as root:
    // a leftover of this name (possibly a planted link) is unlinked, never followed,
    // and the new file must be ours alone.
    closeFile();
    unlinkInFolder(partialPath);
    fd_ = openInFolder(partialPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644).release();
    if (fd_ < 0) throwLastSystemError("failed to open for writing: " + pathToUtf8(partialPath));
    // Around the page cache when the filesystem allows: the chunk is read back
    // once, by the verify, and filling fresh page-cache pages costs more than the
    // disk writes themselves. The fsync at the commit is what makes it durable
    // either way.
    direct_ = setDirectIo(fd_, true);
    writer_ = std::make_unique<SerialWorker>();

    chunkHash = Sha256();
    resetKept();
    chunkCompressedBytes = 0;
    chunkRawBytes = 0;
    frameRawBytes = 0;
    frameCompressedBytes = 0;
    frames.clear();
}

// Runs on the writer. Every write but the chunk's last is a whole number of
// staging buffers at a multiple of their size, so only the last one can be
// refused around the page cache; that one, or everything after a refusal, goes
// through it.
void ChunkSink::writeStaged(const std::byte* data, std::size_t size, std::uint64_t offset) {
    keepBytes(data, size);
    chunkHash.update(data, size);
    if (const int error = writeAtAroundPageCache(fd_, direct_, data, size, offset); error != 0)
        throwSystemError(static_cast<unsigned>(error), "write failed on " + pathToUtf8(finalPath));
}

// Hands the filled part of the current buffer to the writer and moves to the
// next buffer once the writer is done with it.
void ChunkSink::handOver() {
    if (filled_ == 0) return;
    const std::byte* data = staging_[current_].data();
    const std::size_t size = filled_;
    const std::uint64_t offset = handedBytes_;
    stagingTickets_[current_] =
        writer_->post([this, data, size, offset] { writeStaged(data, size, offset); });
    handedBytes_ += size;
    filled_ = 0;
    current_ = (current_ + 1) % staging_.size();
    writer_->waitFor(stagingTickets_[current_]);
}

void ChunkSink::stage(const std::byte* data, std::size_t size) {
    while (size > 0) {
        const std::size_t piece = std::min(size, kStagingBytes - filled_);
        std::memcpy(staging_[current_].data() + filled_, data, piece);
        filled_ += piece;
        data += piece;
        size -= piece;
        if (filled_ == kStagingBytes) handOver();
    }
}

void ChunkSink::keepBytes(const std::byte* data, std::size_t size) {
    if (!onKept || keptOverflowed) return;
    if (kept.size() + size > keepLimitBytes) {
        keptOverflowed = true;
        std::vector<std::uint8_t>().swap(kept);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    kept.insert(kept.end(), bytes, bytes + size);
}

void ChunkSink::onCompressed(const std::byte* data, std::size_t size) {
    if (size == 0) return;
    if (fd_ < 0) throw ToolError("write failed on " + pathToUtf8(finalPath));
    stage(data, size);
    chunkCompressedBytes += size;
    frameCompressedBytes += size;
}

void ChunkSink::resetKept() {
    if (writer_) writer_->drain();
    std::vector<std::uint8_t>().swap(kept);
    keptOverflowed = false;
    if (onKept) kept.reserve(std::min(keepLimitBytes, chunkSizeBytes + chunkSizeBytes / 64 + 1048576));
}

void ChunkSink::compressFramesInParallel(const ZstdEncoder::Options& options, unsigned lanes) {
    if (frameSpanBytes == 0 || lanes < 2 || !lanes_.empty()) return;
    // Enough blocks for every lane but the oldest to be a whole frame ahead, as
    // far as memory allows.
    const std::uint64_t blocksPerFrame = (frameSpanBytes + kLaneBlockBytes - 1) / kLaneBlockBytes;
    const std::uint64_t blocks = std::min(kMaxLaneBlocks, blocksPerFrame * (lanes - 1) + 4);
    const std::uint64_t blockBytes = std::min(kLaneBlockBytes, (frameSpanBytes + 4095) / 4096 * 4096);
    for (std::uint64_t i = 0; i < blocks; ++i) rawBlocks_.push_back({AlignedBuffer(blockBytes, 4096), 0, 0});
    for (unsigned i = 0; i < lanes; ++i)
        lanes_.push_back({std::make_unique<ZstdEncoder>(options), std::make_unique<SerialWorker>()});
}

// Copies raw bytes of the open frame into free blocks and queues them on its lane.
void ChunkSink::feedLanes(const std::byte* data, std::size_t size) {
    if (pendingFrames_.empty() || pendingFrames_.back().endTicket != 0) {
        PendingFrame frame;
        frame.lane = nextLane_;
        nextLane_ = (nextLane_ + 1) % lanes_.size();
        if (!spareOutputs_.empty()) {
            frame.output = std::move(spareOutputs_.back());
            spareOutputs_.pop_back();
        } else {
            // Room for an incompressible frame, so the output never moves while it grows.
            frame.output.reserve(frameSpanBytes + frameSpanBytes / 64 + (1u << 20));
        }
        pendingFrames_.push_back(std::move(frame));
    }
    PendingFrame& frame = pendingFrames_.back();
    Lane& lane = lanes_[frame.lane];
    ZstdEncoder* encoder = lane.encoder.get();
    std::vector<std::byte>* output = &frame.output;
    while (size > 0) {
        RawBlock& block = rawBlocks_[nextRawBlock_];
        nextRawBlock_ = (nextRawBlock_ + 1) % rawBlocks_.size();
        if (block.ticket != 0) lanes_[block.lane].worker->waitFor(block.ticket);
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.bytes.size()));
        std::memcpy(block.bytes.data(), data, piece);
        const std::byte* bytes = block.bytes.data();
        block.lane = frame.lane;
        block.ticket = lane.worker->post([encoder, output, bytes, piece] {
            encoder->compress(bytes, piece, [output](const std::byte* out, std::size_t n) {
                output->insert(output->end(), out, out + n);
            });
        });
        data += piece;
        size -= piece;
    }
    emitEndedFrames(false);
}

// Ends the open frame on its lane (opening an empty one when none is open, as
// a single encoder's finish would end an empty frame).
void ChunkSink::endLaneFrame(bool last) {
    if (pendingFrames_.empty() || pendingFrames_.back().endTicket != 0) feedLanes(nullptr, 0);
    PendingFrame& frame = pendingFrames_.back();
    frame.rawBytes = frameRawBytes;
    ZstdEncoder* encoder = lanes_[frame.lane].encoder.get();
    std::vector<std::byte>* output = &frame.output;
    frame.endTicket = lanes_[frame.lane].worker->post([encoder, output, last] {
        const CompressedSink append = [output](const std::byte* out, std::size_t n) {
            output->insert(output->end(), out, out + n);
        };
        if (last) {
            encoder->finish(append);
        } else {
            encoder->restartFrame(append);
        }
    });
    frameRawBytes = 0;
    frameCompressedBytes = 0;
}

// Writes the ended frames at the front, in order, and records them.
void ChunkSink::emitEndedFrames(bool wait) {
    while (!pendingFrames_.empty()) {
        PendingFrame& frame = pendingFrames_.front();
        if (frame.endTicket == 0) return;
        SerialWorker& worker = *lanes_[frame.lane].worker;
        if (wait) {
            worker.waitFor(frame.endTicket);
        } else if (!worker.reached(frame.endTicket)) {
            return;
        }
        stage(frame.output.data(), frame.output.size());
        chunkCompressedBytes += frame.output.size();
        frames.push_back({frame.output.size(), frame.rawBytes});
        frame.output.clear();
        if (spareOutputs_.size() < lanes_.size()) spareOutputs_.push_back(std::move(frame.output));
        pendingFrames_.pop_front();
    }
}

void ChunkSink::compressFramed(ZstdEncoder& encoder, const std::byte* data, std::size_t size) {
    if (onRawBytes && size > 0) onRawBytes(data, size);
    if (size > 0 && frameFull()) endFrame(encoder);
    const CompressedSink output = compressedSink();
    while (size > 0) {
        std::size_t piece = size;
        if (frameSpanBytes != 0)
            piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, frameSpanBytes - frameRawBytes));
        if (lanes_.empty()) {
            encoder.compress(data, piece, output);
        } else {
            feedLanes(data, piece);
        }
        chunkRawBytes += piece;
        frameRawBytes += piece;
        data += piece;
        size -= piece;
        if (size > 0 && frameFull()) endFrame(encoder);
    }
}

void ChunkSink::finishCompression(ZstdEncoder& encoder) {
    if (lanes_.empty()) {
        encoder.finish(compressedSink());
    } else {
        endLaneFrame(true);
        emitEndedFrames(true);
    }
    if (onCompressionFinished) onCompressionFinished();
}

// A frame without raw bytes is never ended: it would add an empty frame to the
// chunk that the frame layout of the archive does not allow.
void ChunkSink::endFrame(ZstdEncoder& encoder) {
    if (frameRawBytes == 0) return;
    if (!lanes_.empty()) {
        endLaneFrame(false);
        emitEndedFrames(false);
        return;
    }
    encoder.restartFrame(compressedSink());
    frames.push_back({frameCompressedBytes, frameRawBytes});
    frameCompressedBytes = 0;
    frameRawBytes = 0;
}

void ChunkSink::commitCurrentChunk() {
    if (fd_ < 0) return;
    if (!lanes_.empty()) {
        if (frameRawBytes != 0) endLaneFrame(false);
        emitEndedFrames(true);
    }

    std::vector<WrittenFrame> chunkFrames = frames;
    if (frameCompressedBytes != 0 || frameRawBytes != 0)
        chunkFrames.push_back({frameCompressedBytes, frameRawBytes});

    // A chunk that covers no raw bytes (a source that ended early, right after a
    // chunk boundary) is no chunk: recording it would break the journal.
    const bool hasContent = chunkCompressedBytes != 0 && chunkRawBytes != 0;
    if (hasContent) {
        const bool fits = std::all_of(chunkFrames.begin(), chunkFrames.end(), [](const WrittenFrame& f) {
            return f.compressedSize <= kMaxSeekTableField && f.rawSize <= kMaxSeekTableField;
        });
        if (fits) {
            std::vector<SeekTableEntry> entries;
            entries.reserve(chunkFrames.size());
            for (const WrittenFrame& f : chunkFrames)
                entries.push_back(
                    {static_cast<std::uint32_t>(f.compressedSize), static_cast<std::uint32_t>(f.rawSize)});
            const std::vector<std::byte> table = renderSeekTable(entries);
            stage(table.data(), table.size());
            chunkCompressedBytes += table.size();
        }
    }

    handOver();
    writer_->drain();
    // Synced through the descriptor written, never by reopening the name.
    if (hasContent && ::fsync(fd_) != 0)
        throwLastSystemError("flush to stable storage: " + pathToUtf8(partialPath));
    closeFile();

    if (!hasContent) {
        unlinkInFolder(partialPath);
        std::vector<std::uint8_t>().swap(kept);
        keptOverflowed = false;
        return;
    }

    ChunkRecord record;
    record.filename = currentName;
    record.compressed_size = chunkCompressedBytes;
    record.raw_covered = chunkRawBytes;
    record.sha256 = chunkHash.finalizeHex();
    renameReplace(partialPath, finalPath, "promote completed chunk");
    committed.push_back(record);
    framesByChunk[currentName] = std::move(chunkFrames);
    nextRawOffset += record.raw_covered;
    if (onCommitted) onCommitted(record);

    if (onKept && !keptOverflowed && kept.size() == record.compressed_size) {
        // Not shrunk to fit: the reserve beyond the chunk was never touched, so it
        // holds no memory, and a shrink would copy the whole chunk into fresh pages.
        std::vector<std::uint8_t> bytes = std::move(kept);
        kept = {};
        onKept(record, std::move(bytes));
    } else if (onKept && onNotKept) {
        std::vector<std::uint8_t>().swap(kept);
        onNotKept(record);
    }
    std::vector<std::uint8_t>().swap(kept);
    keptOverflowed = false;
}

}  // namespace tvn
