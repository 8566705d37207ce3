#include "capture/standard_acquisition.h"

#include <array>
#include <chrono>
#include <limits>

#include "capture/capture_checkpoints.h"
#include "capture/chunk_sink.h"
#include "capture/serial_worker.h"
#include "sources/drive_advice.h"
#include "sources/image_file_source.h"
#include "util/cancel.h"
#include "util/log.h"
#include "util/porcelain.h"

namespace tvn {
namespace {

void endChunkAndOpenNext(ZstdEncoder& encoder, ChunkSink& sink) {
    sink.endFrame(encoder);
    sink.commitCurrentChunk();
    sink.openNextChunk();
}

}  // namespace

void runStandardAcquisition(const std::filesystem::path& archiveDirectory, const DriveInfo& drive,
                            BlockSource& source, ZstdEncoder& encoder, ChunkSink& sink, Sha256& hasher,
                            CaptureJournal& journal, std::uint64_t& rawOffset) {
    // Blocks are read into these in turn; the image hash runs on a thread of its
    // own, so a block is reused only once that thread is past it. The compressor
    // has taken its own copy of a block by the time compressFramed returns.
    std::array<AlignedBuffer, 3> buffers;
    for (AlignedBuffer& buffer : buffers) buffer = AlignedBuffer(kCaptureBlockBytes, 4096);
    std::array<std::uint64_t, 3> hashTickets{};
    SerialWorker hashing;  // declared after the buffers: joined before they are freed
    std::size_t turn = 0;
    ReadFailureMonitor monitor;
    const std::uint32_t limit = journal.options.max_consecutive_block_failures;
    monitor.limit = limit > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                        ? std::numeric_limits<int>::max()
                        : static_cast<int>(limit);
    // An image container's unreadable stretches are damaged data, not a device
    // that stopped answering: however long, they never stop the import.
    const bool container = !drive.containerFormat.empty() && drive.containerFormat != "raw";
    if (isImageFileSource(drive) && container) monitor.limit = 0;
    porcelain::ProgressThrottle throttle;
    std::chrono::steady_clock::duration readTime{};
    std::uint64_t bytesRead = 0;
    const std::uint64_t driveSize = drive.sizeBytes;

    for (;;) {
        throwIfCancelled("imaging");
        const std::size_t slot = turn++ % buffers.size();
        hashing.waitFor(hashTickets[slot]);
        const AlignedBuffer& buffer = buffers[slot];
        const std::uint64_t badBefore = source.badBytes();
        const std::uint64_t blockOffset = source.position();
        const auto started = std::chrono::steady_clock::now();
        const std::uint64_t got = source.read(buffer.data(), kCaptureBlockBytes);
        readTime += std::chrono::steady_clock::now() - started;
        if (got == 0) break;

        // Nothing readable: every byte returned was zero-filled.
        monitor.noteBlock(source.badBytes() - badBefore < got, blockOffset, got);
        hashTickets[slot] = hashing.post([&hasher, data = buffer.data(), got] { hasher.update(data, got); });
        bytesRead += got;
        sink.compressFramed(encoder, buffer.data(), got);
        rawOffset += got;

        bool justCommitted = false;
        if (rawOffset < driveSize) {
            if (sink.chunkRawBytes >= sink.chunkSizeBytes) {
                endChunkAndOpenNext(encoder, sink);
                justCommitted = true;
            } else if (sink.frameFull()) {
                sink.endFrame(encoder);
            }
        }
        if (rawOffset < driveSize && isPauseRequested()) {
            if (!justCommitted) endChunkAndOpenNext(encoder, sink);
            pauseCapture(archiveDirectory, journal);
        }
        if (porcelain::enabled() && driveSize != 0) {
            const double pct = static_cast<double>(rawOffset) * 100.0 / static_cast<double>(driveSize);
            if (throttle.shouldEmit(pct)) porcelain::emitProgress("imaging", pct, rawOffset, driveSize);
        }
    }

    hashing.drain();
    sink.finishCompression(encoder);
    sink.commitCurrentChunk();

    const double seconds = std::chrono::duration<double>(readTime).count();
    const std::string speed = readSpeedSummary(bytesRead, seconds, drive.usbLink);
    if (!speed.empty()) logInfo(speed);
}

}  // namespace tvn
