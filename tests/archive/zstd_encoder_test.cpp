/*
 * Exercises the zstd encoder from outside: option resolution, refusal messages, frame boundaries
 * and the end of its life. Compressed bytes reach the tests through a sink that appends to a
 * string, and a plain libzstd streaming decoder turns that string back into data, so round trips
 * do not depend on the encoder's own code. An encoder takes any number of compress and
 * restartFrame calls and then finish, after which further input is refused.
 */
#include "archive/zstd_encoder.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "util/errors.h"

namespace tvn {
namespace {

// Feeds the whole string to one decoder. Frames placed one after another would decode into one
// result, so this alone does not prove that the input is a single frame. Empty input returns an
// empty string.
std::string decodeAll(const std::string& compressed) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string out;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    std::size_t rc = 0;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        rc = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(rc)) break;
        out.append(buffer.data(), o.pos);
    }
    // Freed before the check below so that the throwing path does not leak the context. A nonzero
    // rc that is no error means the decoder still expects data, as with a frame cut short.
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(rc) || rc != 0) throw std::runtime_error("frame does not decode completely");
    return out;
}

// The sink keeps a reference, so the string must outlive it. It appends, which lets several calls
// build up one frame.
CompressedSink appendTo(std::string& out) {
    return [&out](const std::byte* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); };
}

TEST(LongDistanceMode, ParsesExactlyTheThreeWords) {
    const struct {
        std::string text;
        std::optional<LongDistanceMode> mode;
    } cases[] = {{"auto", LongDistanceMode::automatic},
                 {"on", LongDistanceMode::on},
                 {"off", LongDistanceMode::off},
                 {"Auto", std::nullopt},
                 {"ON", std::nullopt},
                 {"", std::nullopt},
                 {"off ", std::nullopt}};
    // Accepted words must also survive the way back through longDistanceModeName. Rows with
    // nullopt expect a refusal: matching is case-sensitive and does not trim the trailing space.
    for (const auto& c : cases) {
        if (c.mode) {
            EXPECT_EQ(parseLongDistanceMode(c.text), *c.mode) << c.text;
            EXPECT_EQ(longDistanceModeName(*c.mode), c.text);
            continue;
        }
        try {
            parseLongDistanceMode(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid long-distance matching mode '" + c.text + "' (expected auto, on, or off)");
        }
    }
}

TEST(ZstdEncoder, DefaultWorkerCountLeavesOneThreadFreeUpToEight) {
    const struct {
        unsigned threads;
        int workers;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 3}, {8, 7}, {9, 8}, {16, 8}, {128, 8}};
    // The rule is threads minus one, held between 1 and 8: 4 gives 3, 9 gives 8, and 128 stays at
    // 8. Zero, which the standard library reports when the count is unknown, still gives one
    // worker.
    for (const auto& c : cases)
        EXPECT_EQ(ZstdEncoder::workerCountForHardwareThreads(c.threads), c.workers) << c.threads;
}

TEST(ZstdEncoder, ResolvesZeroOptionsAndExposesEffectiveValues) {
    const ZstdEncoder defaults(ZstdEncoder::Options{});
    EXPECT_EQ(defaults.level(), 12);
    EXPECT_EQ(defaults.workerCount(), ZstdEncoder::defaultWorkerCount());
    EXPECT_TRUE(defaults.longDistance());

    const ZstdEncoder chosen({.level = 5, .workers = 2, .longDistance = LongDistanceMode::off});
    EXPECT_EQ(chosen.level(), 5);
    EXPECT_EQ(chosen.workerCount(), 2);
    EXPECT_FALSE(chosen.longDistance());
    EXPECT_TRUE(ZstdEncoder({.longDistance = LongDistanceMode::on}).longDistance());
}

TEST(ZstdEncoder, RefusesBadOptionsWithTheLibraryReason) {
    try {
        ZstdEncoder encoder({.workers = -1});
        ADD_FAILURE() << "negative worker count accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "compression worker count cannot be negative");
    }
    try {
        ZstdEncoder encoder({.windowLog = 5});
        ADD_FAILURE() << "window log 5 accepted";
    } catch (const ToolError& e) {
        // Only the prefix is compared, because the text after it is the library's own wording.
        // zstd's smallest window log is 10, so 5 is out of range.
        EXPECT_EQ(std::string(e.what()).rfind("ZSTD_CCtx_setParameter(windowLog): ", 0), 0u) << e.what();
    }
}

TEST(ZstdEncoder, CompressingNothingProducesNoOutput) {
    ZstdEncoder encoder({.level = 3, .workers = 1});
    int calls = 0;
    // The pointer is valid and only the length is zero, so this pins that not even a frame header
    // is emitted.
    encoder.compress("x", 0, [&](const std::byte*, std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// Each restarted frame must be a complete frame with a content checksum that a
// standard decoder reads on its own, with one worker and with several.
TEST(ZstdEncoder, EveryRestartedFrameDecodesAlone) {
    // With jobs of 1 MiB, the first input is three jobs long and the second runs 17 bytes past one
    // job.
    const std::string first = test::makeData(test::DataKind::text, 3 << 20, 1);
    const std::string second = test::makeData(test::DataKind::random, (1 << 20) + 17, 2);
    for (const int workers : {1, 3}) {
        ZstdEncoder encoder({.level = 3, .workers = workers, .jobSize = 1 << 20});
        std::string frameA, frameB;
        encoder.compress(first.data(), first.size(), appendTo(frameA));
        // The end of the first frame goes to the sink given here, so it must be frameA's; what is
        // compressed next belongs to frameB.
        encoder.restartFrame(appendTo(frameA));
        encoder.compress(second.data(), second.size(), appendTo(frameB));
        encoder.finish(appendTo(frameB));

        for (const std::string* frame : {&frameA, &frameB}) {
            // The library measures the first frame only, so equality with the string's size shows
            // one complete frame with nothing after it.
            EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size())
                << "workers " << workers;
            // Frame_Header_Descriptor bit 2: Content_Checksum_Flag.
            ASSERT_GT(frame->size(), 4u);
            // Byte 4 is the descriptor because the magic number takes bytes 0 to 3.
            EXPECT_TRUE(static_cast<unsigned char>((*frame)[4]) & 0x04) << "no content checksum";
        }
        EXPECT_EQ(decodeAll(frameA), first) << "workers " << workers;
        EXPECT_EQ(decodeAll(frameB), second) << "workers " << workers;
    }
}

TEST(ZstdEncoder, AcceptsNothingAfterFinishButFinishesTwiceHarmlessly) {
    ZstdEncoder encoder({.level = 1, .workers = 1});
    std::string out;
    encoder.compress("abc", 3, appendTo(out));
    encoder.finish(appendTo(out));
    const std::size_t size = out.size();
    // A repeated finish must add no bytes, or the closed frame would be followed by stray data.
    encoder.finish(appendTo(out));
    EXPECT_EQ(out.size(), size);
    EXPECT_EQ(decodeAll(out), "abc");
    try {
        encoder.compress("d", 1, appendTo(out));
        ADD_FAILURE() << "compress after finish accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "ZstdEncoder::compress called after finish");
    }
    try {
        encoder.restartFrame(appendTo(out));
        ADD_FAILURE() << "restartFrame after finish accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "ZstdEncoder::restartFrame called after finish");
    }
}

}  // namespace
}  // namespace tvn
