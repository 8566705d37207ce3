/*
 * Drives one libzstd compression stream that turns raw bytes into consecutive frames and passes
 * the output to the caller's sink. The constructor replaces zero options by defaults and sets the
 * parameters once for all frames. After that compress feeds the open frame, while restartFrame and
 * finish both close it through endFrame and differ in whether the stream may go on. Output passes
 * through the one buffer output_, which the next library call overwrites.
 */
#include "archive/zstd_encoder.h"

#include <string>
#include <thread>

// The parameter switch values (ZSTD_ps_*) sit in the library's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "util/errors.h"
#include "util/system.h"

namespace tvn {
namespace {

void setParameter(ZSTD_CCtx* stream, ZSTD_cParameter parameter, int value, const char* name) {
    const std::size_t rc = ZSTD_CCtx_setParameter(stream, parameter, value);
    if (ZSTD_isError(rc))
        throw ToolError(std::string("ZSTD_CCtx_setParameter(") + name + "): " + ZSTD_getErrorName(rc));
}

}  // namespace

LongDistanceMode parseLongDistanceMode(std::string_view text) {
    if (text == "auto") return LongDistanceMode::automatic;
    if (text == "on") return LongDistanceMode::on;
    if (text == "off") return LongDistanceMode::off;
    throw ToolError("invalid long-distance matching mode '" + std::string(text) +
                    "' (expected auto, on, or off)");
}

std::string_view longDistanceModeName(LongDistanceMode mode) {
    // Without a default label a compiler can warn when a new enumerator is not handled here.
    switch (mode) {
        case LongDistanceMode::on:
            return "on";
        case LongDistanceMode::off:
            return "off";
        case LongDistanceMode::automatic:
            break;
    }
    return "auto";
}

int ZstdEncoder::workerCountForHardwareThreads(unsigned hardwareThreads) {
    // An unknown count of 0 gives 1. Otherwise one thread is left free up to the cap: 2 gives 1, 8
    // gives 7, and 9 or 64 give 8.
    if (hardwareThreads < 2) return 1;
    if (hardwareThreads <= 8) return static_cast<int>(hardwareThreads) - 1;
    return 8;
}

int ZstdEncoder::defaultWorkerCount() { return workerCountForHardwareThreads(usableProcessors()); }

ZstdEncoder::ZstdEncoder(const Options& options) {
    // Only 0 is replaced; negative levels, which Zstandard defines as its faster ones, go to the
    // library as they are.
    level_ = options.level == 0 ? kDefaultLevel : options.level;
    if (options.workers < 0) throw ToolError("compression worker count cannot be negative");
    workers_ = options.workers == 0 ? defaultWorkerCount() : options.workers;
    longDistance_ = options.longDistance != LongDistanceMode::off;

    stream_ = ZSTD_createCStream();
    if (stream_ == nullptr) throw ToolError("ZSTD_createCStream failed");
    // A constructor that throws gets no destructor call, so the stream has to be freed in the
    // handler below.
    try {
        setParameter(stream_, ZSTD_c_compressionLevel, level_, "level");
        setParameter(stream_, ZSTD_c_contentSizeFlag, 1, "contentSize");
        setParameter(stream_, ZSTD_c_checksumFlag, 1, "checksum");
        // 0 would leave the choice to the library, which turns long-distance
        // matching on by itself for large windows; off must mean off.
        setParameter(stream_, ZSTD_c_enableLongDistanceMatching,
                     longDistance_ ? ZSTD_ps_enable : ZSTD_ps_disable, "longDistanceMatching");
        if (options.windowLog != 0) setParameter(stream_, ZSTD_c_windowLog, options.windowLog, "windowLog");
        // With one worker nbWorkers keeps its default of 0, and compression runs in the calling
        // thread.
        if (workers_ > 1) {
            const std::size_t rc = ZSTD_CCtx_setParameter(stream_, ZSTD_c_nbWorkers, workers_);
            // An upper bound of 0 marks a library built without multithreading; a higher one means
            // that the library refused this particular count.
            if (ZSTD_isError(rc) && ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound > 0)
                throw ToolError(std::string("ZSTD_CCtx_setParameter(nbWorkers): ") + ZSTD_getErrorName(rc));
            if (ZSTD_isError(rc))
                throw ToolError(std::string("this build of libzstd has no multithreading support, so "
                                            "--zstd-threads cannot be honoured: ") +
                                ZSTD_getErrorName(rc));
            setParameter(stream_, ZSTD_c_jobSize, options.jobSize == 0 ? kDefaultJobSize : options.jobSize,
                         "jobSize");
        }
        output_.resize(ZSTD_CStreamOutSize());
    } catch (...) {
        ZSTD_freeCStream(stream_);
        stream_ = nullptr;
        throw;
    }
}

ZstdEncoder::~ZstdEncoder() { ZSTD_freeCStream(stream_); }

void ZstdEncoder::compress(const void* data, std::size_t size, const CompressedSink& sink) {
    if (finished_) throw ToolError("ZstdEncoder::compress called after finish");
    if (size == 0) return;
    ZSTD_inBuffer in{data, size, 0};
    // Runs until the input is consumed, not until all output is out: what the library still holds
    // comes with later calls or in endFrame.
    while (in.pos < in.size) {
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(stream_, &out, &in, ZSTD_e_continue);
        if (ZSTD_isError(rc)) throw ToolError(std::string("ZSTD_compressStream2: ") + ZSTD_getErrorName(rc));
        if (out.pos > 0) sink(output_.data(), out.pos);
    }
}

void ZstdEncoder::endFrame(const CompressedSink& sink) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(stream_, &out, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining))
            throw ToolError(std::string("ZSTD_compressStream2(end): ") + ZSTD_getErrorName(remaining));
        // Comes before the test for 0 because the round that completes the frame usually carries
        // its last bytes.
        if (out.pos > 0) sink(output_.data(), out.pos);
        if (remaining == 0) return;
    }
}

void ZstdEncoder::restartFrame(const CompressedSink& sink) {
    if (finished_) throw ToolError("ZstdEncoder::restartFrame called after finish");
    // The frame is ended even if nothing was fed since the last restart, which then yields an
    // empty frame; finish does the same.
    endFrame(sink);
    // Resets the session only, so the parameters set in the constructor stay in force for the next
    // frame.
    const std::size_t rc = ZSTD_CCtx_reset(stream_, ZSTD_reset_session_only);
    if (ZSTD_isError(rc)) throw ToolError(std::string("ZSTD_CCtx_reset: ") + ZSTD_getErrorName(rc));
}

void ZstdEncoder::finish(const CompressedSink& sink) {
    if (finished_) return;
    endFrame(sink);
    // Set only after endFrame returns, so a finish that threw is not taken for a completed one.
    finished_ = true;
}

}  // namespace tvn
