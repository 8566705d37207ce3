/*
 * Checks the inflate code and its Adler-32 against zlib, which makes the test streams. One decoder
 * demands the exact expanded size and the other takes an upper bound; both run on good streams and
 * on copies damaged in one place, where the error text shows which check fired. Later tests cover
 * the expansion limit, stored blocks and compression levels, and decoding on several threads at
 * once.
 */
#include "util/zlib_inflate.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include "support/test_support.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/errors.h"

namespace tvn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same size gives the same bytes, so no seed is needed. Shifting the index in makes the
// pattern change every 32 bytes instead of simply repeating after 256.
Bytes sampleData(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
    return data;
}

// A zlib stream made by zlib itself, the way E01 writers make them.
Bytes zlibStream(const Bytes& data, int level = 6) {
    // On entry size is the room in out; compress2 replaces it with the bytes written, so the
    // vector must be cut to it before use.
    uLongf size = compressBound(data.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
    out.resize(size);
    return out;
}

using test::errorOf;

TEST(Adler32, MatchesZlibAndTheEmptyValue) {
    // Adler-32 starts at 1, so no data gives 1, and a null pointer is fine with length 0.
    EXPECT_EQ(adler32(nullptr, 0), 1u);
    const Bytes data = sampleData(100000);
    // The leading :: picks zlib's function; the plain name is the one under test.
    EXPECT_EQ(adler32(data.data(), data.size()), ::adler32(1, data.data(), static_cast<uInt>(data.size())));
    const std::string wiki = "Wikipedia";
    EXPECT_EQ(adler32(reinterpret_cast<const std::uint8_t*>(wiki.data()), wiki.size()), 0x11E60398u);
}

// Starts from one good stream and changes it per case, so a refusal can be tied to a single fault.
TEST(InflateZlib, DecodesExactSizesAndRefusesEveryCorner) {
    const Bytes data = sampleData(70000);
    const Bytes good = zlibStream(data);
    EXPECT_EQ(inflateZlib(good.data(), good.size(), data.size()), data);
    EXPECT_EQ(inflateZlibUpTo(good.data(), good.size(), data.size()), data);

    // An empty input still makes a stream with header and trailer, which must decode to nothing
    // under both an exact size of 0 and a larger bound.
    const Bytes empty = zlibStream({});
    EXPECT_TRUE(inflateZlib(empty.data(), empty.size(), 0).empty());
    EXPECT_TRUE(inflateZlibUpTo(empty.data(), empty.size(), 10).empty());

    Bytes trailing = good;
    trailing.push_back(0);
    Bytes flippedTrailer = good;
    // The last four bytes hold the Adler-32, so the data itself still decodes and only the
    // checksum comparison can fail.
    flippedTrailer.back() ^= 0x01;
    Bytes dictionary = good;  // FDICT set, check bits recomputed so only the flag is wrong
    // Sets the flag and clears the five check bits, which the next step fills so that the two
    // header bytes are a multiple of 31. With zlib's usual 78 9C, the second byte becomes A0;
    // 0x78A0 % 31 is 4, so 27 is added and the header is 78 BB.
    dictionary[1] = static_cast<std::uint8_t>((dictionary[1] | 0x20) & 0xE0);
    dictionary[1] =
        static_cast<std::uint8_t>(dictionary[1] + (31 - ((dictionary[0] << 8) | dictionary[1]) % 31) % 31);
    Bytes bigWindow = good;
    bigWindow[0] = 0x88;  // CINFO 8: a 64 KiB window
    // Cuts the four trailer bytes and six bytes of compressed data before them.
    Bytes truncated(good.begin(), good.end() - 10);
    const Bytes five(good.begin(), good.begin() + 5);

    const struct {
        const char* name;
        // Refers to the vectors above instead of copying them, so they must live as long as the
        // table.
        const Bytes& stream;
        std::uint64_t size;
        const char* message;
    } exact[] = {
        {"five bytes", five, data.size(), "short zlib stream"},
        {"preset dictionary", dictionary, data.size(), "unsupported zlib header or preset dictionary"},
        {"64 KiB window", bigWindow, data.size(), "unsupported zlib header or preset dictionary"},
        {"one byte fewer than expected", good, data.size() + 1, "invalid deflate data or expanded size"},
        {"one byte more than expected", good, data.size() - 1, "invalid deflate data or expanded size"},
        {"trailing byte", trailing, data.size(), "invalid deflate data or expanded size"},
        {"truncated stream", truncated, data.size(), "invalid deflate data or expanded size"},
        {"flipped trailer bit", flippedTrailer, data.size(), "zlib checksum mismatch"},
        {"above the limit", good, kZlibExpansionLimit + 1, "zlib expansion exceeds the reader limit"},
    };
    for (const auto& c : exact) {
        EXPECT_EQ(errorOf([&] { inflateZlib(c.stream.data(), c.stream.size(), c.size); }), c.message)
            << c.name;
    }

    // The bounded decoder accepts bytes after the trailer, which the exact one refuses in the
    // table above.
    EXPECT_EQ(inflateZlibUpTo(trailing.data(), trailing.size(), data.size()), data);
    const struct {
        const char* name;
        // One row builds its stream in place; brace initialisation of the table keeps that
        // temporary alive as long as the table.
        const Bytes& stream;
        std::uint64_t max;
        const char* message;
    } bounded[] = {
        {"one byte below the decoded size", good, data.size() - 1,
         "deflate data expands beyond its recorded size"},
        {"truncated stream", truncated, data.size(), "invalid deflate data"},
        {"trailer cut short", Bytes(good.begin(), good.end() - 2), data.size(), "invalid deflate data"},
        {"flipped trailer bit", flippedTrailer, data.size(), "zlib checksum mismatch"},
        {"above the limit", good, kZlibExpansionLimit + 1, "zlib expansion exceeds the reader limit"},
    };
    for (const auto& c : bounded) {
        EXPECT_EQ(errorOf([&] { inflateZlibUpTo(c.stream.data(), c.stream.size(), c.max); }), c.message)
            << c.name;
    }
}

TEST(InflateZlib, AcceptsExactlyTheExpansionLimit) {
    // The limit itself is allowed, one byte more is not; a smaller limit keeps it quick.
    constexpr std::uint64_t kLimit = 1 << 20;
    // A run of zeros packs into a short stream, the kind of input an expansion limit is meant for.
    const Bytes zeros(kLimit, 0);
    const Bytes stream = zlibStream(zeros, 1);
    const Bytes out = inflateZlib(stream.data(), stream.size(), kLimit, kLimit);
    EXPECT_EQ(out.size(), kLimit);
    EXPECT_EQ(out.back(), 0);
    EXPECT_EQ(inflateZlibUpTo(stream.data(), stream.size(), kLimit, kLimit).size(), kLimit);
    EXPECT_THROW(inflateZlib(stream.data(), stream.size(), kLimit + 1, kLimit), ToolError);
    EXPECT_THROW(inflateZlibUpTo(stream.data(), stream.size(), kLimit + 1, kLimit), ToolError);
    // The reader's own limit holds whatever a caller passes.
    EXPECT_THROW(inflateZlib(stream.data(), stream.size(), kZlibExpansionLimit + 1, UINT64_MAX), ToolError);
}

TEST(InflateZlib, StoredBlocksAndEveryLevelRoundTrip) {
    const Bytes data = sampleData(300000);
    // Level 0 makes zlib store the data uncompressed, which takes a different path through the
    // decoder than levels 1 and 9.
    for (const int level : {0, 1, 9}) {
        const Bytes stream = zlibStream(data, level);
        EXPECT_EQ(inflateZlib(stream.data(), stream.size(), data.size()), data) << level;
    }
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// Decodes hold no shared state: streams decoded on several threads at once each
// give back their own bytes (an AddressSanitizer or ThreadSanitizer build checks
// the rest).
TEST(InflateZlib, ThreadsDecodeAtOnce) {
    constexpr std::size_t kThreads = 4;
    std::vector<Bytes> inputs;
    std::vector<Bytes> streams;
    // Size, content and level differ per thread, for example 50000 bytes at level 1 and 53000 at
    // level 4, so a mix-up between threads shows as a mismatch. Both vectors are complete before
    // the first thread starts and are only read afterwards.
    for (std::size_t t = 0; t < kThreads; ++t) {
        Bytes data = sampleData(50000 + t * 1000);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(byte + t);
        streams.push_back(zlibStream(data, static_cast<int>(t % 9) + 1));
        inputs.push_back(std::move(data));
    }
    // A thread writes only its own element, so the counters need no lock.
    std::vector<int> matches(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const Bytes& stream = streams[t];
                if (inflateZlib(stream.data(), stream.size(), inputs[t].size()) == inputs[t] &&
                    inflateZlibUpTo(stream.data(), stream.size(), inputs[t].size()) == inputs[t])
                    ++matches[t];
            }
        });
    // The counters may be read only after the joins, which also make the threads' writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(matches, std::vector<int>(kThreads, 20));
}

}  // namespace
}  // namespace tvn
