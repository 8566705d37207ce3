#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;

namespace tvn {

// The streaming chunk compressor: turns the raw image stream into a run of
// independent Zstandard frames, each with its content size and checksum, so any
// frame of a chunk decodes alone.

// Long-distance matching as requested on the command line. auto and on both
// turn it on; off forces it off.
enum class LongDistanceMode : std::int32_t { automatic = 0, on = 1, off = 2 };

// Exactly "auto", "on" or "off" (case-sensitive); anything else throws ToolError
// "invalid long-distance matching mode '<text>' (expected auto, on, or off)".
LongDistanceMode parseLongDistanceMode(std::string_view text);
// "auto", "on" or "off".
std::string_view longDistanceModeName(LongDistanceMode mode);

// Receives a piece of compressed output. The bytes are a view into the encoder's
// buffer, valid only during the call: consume or copy them before returning.
using CompressedSink = std::function<void(const std::byte* data, std::size_t size)>;

class ZstdEncoder {
public:
    struct Options {
        std::int32_t level = 0;    // 0: level 12
        std::int32_t workers = 0;  // 0: defaultWorkerCount()
        LongDistanceMode longDistance = LongDistanceMode::automatic;
        std::int32_t jobSize = 0;    // bytes per job with several workers; 0: 16 MiB
        std::int32_t windowLog = 0;  // 0: the library's default
    };

    static constexpr std::int32_t kDefaultLevel = 12;
    static constexpr std::int32_t kDefaultJobSize = 16 * 1024 * 1024;

    // 1 below 2 hardware threads, n - 1 for 2 to 8, 8 above.
    static int defaultWorkerCount();
    // The same rule for a given count of hardware threads (0 when unknown).
    static int workerCountForHardwareThreads(unsigned hardwareThreads);

    // Creates and configures the stream. Throws ToolError for a negative worker
    // count (before any stream exists), a library without multithreading when
    // more than one worker is asked for, and any parameter the library refuses.
    explicit ZstdEncoder(const Options& options);
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // Feeds raw bytes into the current frame; output goes to the sink as the
    // library produces it (possibly not at all until later calls). Throws
    // ToolError after finish() or on a library error; the encoder is then unusable.
    void compress(const void* data, std::size_t size, const CompressedSink& sink);
    // Ends the current frame (all of its bytes reach the sink before this returns)
    // and starts a new, independent one with the same parameters.
    void restartFrame(const CompressedSink& sink);
    // Ends the last frame. Afterwards compress and restartFrame throw; a second
    // finish does nothing.
    void finish(const CompressedSink& sink);

    // The values the encoder resolved from its options and compresses with.
    int level() const { return level_; }
    int workerCount() const { return workers_; }
    bool longDistance() const { return longDistance_; }

private:
    void endFrame(const CompressedSink& sink);

    ZSTD_CCtx_s* stream_ = nullptr;
    std::vector<std::byte> output_;
    bool finished_ = false;
    int level_ = kDefaultLevel;
    int workers_ = 1;
    bool longDistance_ = true;
};

}  // namespace tvn
