#define ZSTD_STATIC_LINKING_ONLY
#include "image/image_frame_decoder.h"

#include <fcntl.h>

#include <algorithm>

#include "util/cancel.h"
#include "util/errors.h"
#include "util/large_memory.h"
#include "util/read_only_file.h"

namespace tvn {

namespace {

constexpr int kMaxWindowLog = 28;

// A window of up to 256 MiB is filled once per frame; mapped so that filling
// it takes few page faults.
void* allocateForDecoder(void*, std::size_t bytes) { return allocateLarge(bytes); }
void freeForDecoder(void*, void* memory) { freeLarge(memory); }
constexpr std::size_t kScratchBytes = 256 << 10;
// The context's block buffers and tables besides its window.
constexpr std::uint64_t kBlockSlack = 1 << 20;

}  // namespace

ImageFrameDecoder::ImageFrameDecoder(const std::filesystem::path& chunkPath, std::size_t chunk,
                                     const FrameRecord& frame) {
    context_ = ZSTD_createDStream_advanced({allocateForDecoder, freeForDecoder, nullptr});
    if (context_ == nullptr) throw ToolError("cannot allocate image decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
        ZSTD_freeDStream(context_);
        throw ToolError("cannot bound decoder memory");
    }
    try {
        restart(chunkPath, chunk, frame);
    } catch (...) {
        ZSTD_freeDStream(context_);
        throw;
    }
}

void ImageFrameDecoder::restart(const std::filesystem::path& chunkPath, std::size_t chunk,
                                const FrameRecord& frame) {
    // Resetting the session keeps the context's buffers, whose pages are
    // already in memory: a fresh window would fault in up to 256 MiB again.
    if (ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_only)))
        throw ToolError("cannot allocate image decoder");
    chunk_ = chunk;
    frame_ = frame;
    in_ = {nullptr, 0, 0};
    read_ = 0;
    position_ = 0;
    windowBytes_ = 0;
    lastResult_ = 1;
    file_.reset(::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file_.isOpen()) throw ToolError("cannot open image frame");
    input_.resize(
        std::min<std::uint64_t>(ZSTD_DStreamInSize(), std::max<std::uint64_t>(frame.compressed_length, 1)));
    // The header tells how much window the frame needs; a header that cannot be
    // read here fails later, when the frame is decoded.
    std::byte header[ZSTD_FRAMEHEADERSIZE_MAX];
    const std::uint64_t want = std::min<std::uint64_t>(sizeof header, frame.compressed_length);
    ZSTD_frameHeader parsed{};
    if (readFullyAt(file_.get(), header, want, frame.compressed_offset).bytes == want &&
        ZSTD_getFrameHeader(&parsed, header, static_cast<std::size_t>(want)) == 0)
        windowBytes_ = std::min<std::uint64_t>(parsed.windowSize, std::uint64_t{1} << kMaxWindowLog);
}

ImageFrameDecoder::~ImageFrameDecoder() { ZSTD_freeDStream(context_); }

// The window is written from its start in every frame and wraps at its size,
// so no more of it is in use than the furthest any frame has reached.
std::uint64_t ImageFrameDecoder::memoryBytes() const {
    const std::uint64_t context =
        std::min<std::uint64_t>(ZSTD_sizeof_DStream(context_), reached_ + kBlockSlack);
    return context + input_.size() + scratch_.size();
}

std::uint64_t ImageFrameDecoder::memoryBytesAt(std::uint64_t rawPosition) const {
    // A window not allocated yet is bounded by the frame's header.
    const std::uint64_t window =
        (windowBytes_ != 0 ? windowBytes_ : std::uint64_t{1} << kMaxWindowLog) + kBlockSlack;
    const std::uint64_t allocated = std::max<std::uint64_t>(ZSTD_sizeof_DStream(context_), window);
    const std::uint64_t context = std::min(allocated, std::max(reached_, rawPosition) + kBlockSlack);
    return context + input_.size() + (rawPosition > position_ ? kScratchBytes : scratch_.size());
}

std::uint64_t ImageFrameDecoder::newMemoryBytesAt(std::uint64_t windowBytes, std::uint64_t rawPosition) {
    const std::uint64_t window = windowBytes != 0 ? windowBytes : std::uint64_t{1} << kMaxWindowLog;
    return std::min(window, rawPosition) + kBlockSlack + ZSTD_DStreamInSize() + kScratchBytes;
}

void ImageFrameDecoder::decode(std::byte* out, std::uint64_t length) {
    ZSTD_outBuffer output{out, static_cast<std::size_t>(length), 0};
    while (output.pos < output.size) {
        const bool refilled = refill();
        const std::size_t before = output.pos;
        const std::size_t consumed = in_.pos;
        const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
        if (ZSTD_isError(result)) throw ToolError("damaged image frame");
        lastResult_ = result;
        if (output.pos == before && in_.pos == consumed && !refilled && inputExhausted())
            throw ToolError("image frame does not match its recorded size");
    }
    position_ += length;
    reached_ = std::max(reached_, position_);
    if (finished()) checkEnd();
}

void ImageFrameDecoder::skip(std::uint64_t length) {
    scratch_.resize(kScratchBytes);
    while (length > 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(length, scratch_.size());
        decode(scratch_.data(), piece);
        length -= piece;
    }
}

// Loads the next piece of compressed input once the last one is used up.
bool ImageFrameDecoder::refill() {
    if (in_.pos < in_.size || read_ == frame_.compressed_length) return false;
    throwIfCancelled("decoding image frame");
    const std::uint64_t want = std::min<std::uint64_t>(input_.size(), frame_.compressed_length - read_);
    const std::uint64_t got =
        readFullyAt(file_.get(), input_.data(), want, frame_.compressed_offset + read_).bytes;
    if (got != want) throw ToolError("short read from image frame");
    read_ += got;
    in_ = {input_.data(), static_cast<std::size_t>(got), 0};
    return true;
}

// Every byte of input after the last raw byte must decode to nothing, and the
// stream must end on a frame boundary.
void ImageFrameDecoder::checkEnd() {
    std::byte spare[1];
    for (;;) {
        const bool refilled = refill();
        if (!refilled && in_.pos == in_.size) break;
        ZSTD_outBuffer output{spare, sizeof spare, 0};
        const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
        if (ZSTD_isError(result) || output.pos != 0) throw ToolError("damaged image frame");
        lastResult_ = result;
    }
    if (lastResult_ != 0) {
        // Output may have ended exactly with the last block before the decoder
        // saw the frame's end; one more call with no input settles it.
        ZSTD_outBuffer output{spare, sizeof spare, 0};
        const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
        if (ZSTD_isError(result) || output.pos != 0) throw ToolError("damaged image frame");
        if (result != 0) throw ToolError("image frame does not match its recorded size");
    }
}

}  // namespace tvn
