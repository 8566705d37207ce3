#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "archive/frame_index.h"
#include "util/file_descriptor.h"

namespace tvn {

// A Zstandard stream decoder standing at some raw position inside one frame of
// a chunk file (or, for a chunk without a frame list, inside the whole chunk).
// It only moves forward; reaching the frame's end checks that the frame ends
// there exactly. Its window is bounded to 256 MiB. One thread at a time.
class ImageFrameDecoder {
public:
    // Throws "cannot allocate image decoder", "cannot bound decoder memory",
    // "cannot open image frame".
    ImageFrameDecoder(const std::filesystem::path& chunkPath, std::size_t chunk, const FrameRecord& frame);
    ~ImageFrameDecoder();
    // Starts over at the beginning of another frame, keeping the memory the
    // decoder already holds. Throws as the constructor does.
    void restart(const std::filesystem::path& chunkPath, std::size_t chunk, const FrameRecord& frame);
    ImageFrameDecoder(const ImageFrameDecoder&) = delete;
    ImageFrameDecoder& operator=(const ImageFrameDecoder&) = delete;

    std::size_t chunk() const { return chunk_; }
    const FrameRecord& frame() const { return frame_; }
    // Raw bytes of the frame produced so far.
    std::uint64_t position() const { return position_; }
    bool finished() const { return position_ == frame_.raw_length; }
    // Whether this decoder can produce the frame's bytes from `rawPosition` on.
    bool serves(std::size_t chunk, const FrameRecord& frame, std::uint64_t rawPosition) const {
        return chunk == chunk_ && frame.raw_offset == frame_.raw_offset &&
               frame.compressed_offset == frame_.compressed_offset && position_ <= rawPosition;
    }
    // Memory the decoder has in use: its window as far as it was ever filled.
    std::uint64_t memoryBytes() const;
    // The memory it will have in use once it has produced the frame's bytes up to
    // `rawPosition`: its window grows with what it produces, up to the window's size.
    std::uint64_t memoryBytesAt(std::uint64_t rawPosition) const;
    // The same for a new decoder of a frame with this window (0: unknown).
    static std::uint64_t newMemoryBytesAt(std::uint64_t windowBytes, std::uint64_t rawPosition);
    // The window the frame asks for, from its header; 0 when unknown.
    std::uint64_t windowBytes() const { return windowBytes_; }

    // The next `length` raw bytes of the frame into `out`; at the frame's end also
    // checks that nothing follows and that the frame is complete. Throws "short
    // read from image frame", "damaged image frame", "image frame does not match
    // its recorded size", and CancelledError while reading its input.
    void decode(std::byte* out, std::uint64_t length);
    // Passes over `length` raw bytes (decoded into a scratch buffer).
    void skip(std::uint64_t length);

private:
    bool inputExhausted() const { return in_.pos == in_.size && read_ == frame_.compressed_length; }
    bool refill();
    void checkEnd();

    std::size_t chunk_ = 0;
    FrameRecord frame_;
    ZSTD_DStream* context_ = nullptr;
    FileDescriptor file_;
    std::vector<std::byte> input_;
    std::vector<std::byte> scratch_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::uint64_t read_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t windowBytes_ = 0;
    std::uint64_t reached_ = 0;  // the furthest raw position of any frame it decoded
    std::size_t lastResult_ = 1;
};

}  // namespace tvn
