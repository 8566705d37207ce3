/*
 * Checks the Btrfs extent decompressor against streams that the tests build in memory with the
 * zstd and zlib libraries. A patterned buffer is compressed, zero-padded to a 4 KiB boundary where
 * the test needs it, and passed either straight to btrfs::decompress or through a btrfs::Decoder
 * that reads it from an in-memory image. Successful results are compared with the original buffer,
 * and refusals are matched on their exact message.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/file_image_source.h"
#include "support/test_support.h"

namespace tvn {
namespace {

// Adding the block number i / 4096 to a 13-byte phrase makes each 4 KiB block differ from the
// next, so bytes taken from the wrong offset fail a comparison.
std::vector<std::byte> text(std::size_t size) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>("btrfs extent "[i % 13] + (i / 4096));
    return out;
}

// A Zstandard frame as the tool writes it, with or without a content size and
// with the window the caller chooses.
std::vector<std::byte> zstdFrame(const std::vector<std::byte>& data, int windowLog, bool contentSize) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    // ZSTD_compressBound leaves room for the worst case, so the single ZSTD_e_end call below can
    // finish the whole frame.
    std::vector<std::byte> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{data.data(), data.size(), 0};
    ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

std::vector<std::byte> zlibStream(const std::vector<std::byte>& data) {
    uLongf size = compressBound(data.size());
    std::vector<std::byte> out(size);
    // size goes in as the buffer's capacity and comes back as the stream's length, which the
    // resize then trims to.
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), 6);
    out.resize(size);
    return out;
}

TEST(BtrfsDecompress, DecodesZstdAndZlibPaddingShortStreamsWithZeros) {
    const auto data = text(100'000);
    for (const auto& stream : {zstdFrame(data, 17, true), zlibStream(data)}) {
        // Compressing the same data again gives identical bytes, so equality identifies the zlib
        // stream: type 1 is zlib, 3 is zstd.
        const std::uint8_t type = stream == zlibStream(data) ? 1 : 3;
        auto padded = stream;
        // Rounds up to whole sectors: 5,000 bytes would give 9,095 / 4,096 = 2 sectors, or 8,192
        // bytes.
        padded.resize((padded.size() + 4095) / 4096 * 4096);  // sector padding after the stream
        const auto decoded = btrfs::decompress(padded.data(), padded.size(), 131'072, type);
        ASSERT_EQ(decoded.size(), 131'072u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin())) << int(type);
        EXPECT_TRUE(std::all_of(decoded.begin() + 100'000, decoded.end(),
                                [](std::byte b) { return b == std::byte{0}; }));
    }
}

TEST(BtrfsDecompress, RefusesDamagedTruncatedAndOversizedExtents) {
    const auto data = text(131'072);
    const auto frame = zstdFrame(data, 17, true);
    // Carries no content size, so its header cannot give away the excess length; its window
    // exceeds 128 KiB.
    const auto wide = zstdFrame(text(131'072 * 4), 20, false);
    const auto zlib = zlibStream(data);
    const struct {
        const char* name;
        std::vector<std::byte> bytes;
        // The size the caller claims for the decoded extent, which several cases set wrong on
        // purpose.
        std::uint64_t decoded;
        std::uint8_t type;
        const char* message;
    } cases[] = {
        {"truncated",
         std::vector<std::byte>(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)), 131'072,
         3, "Btrfs zstd extent is truncated"},
        {"wide window", wide, 131'072, 3, "Btrfs zstd extent is damaged"},
        {"not zstd", std::vector<std::byte>(64, std::byte{7}), 4096, 3, "Btrfs zstd extent is damaged"},
        {"too long", frame, 65'536, 3, "Btrfs zstd extent decompresses to more than its recorded size"},
        {"decoded too big", frame, 131'073, 1, "Btrfs compressed extent exceeds the 128 KiB format limit"},
        {"decoded zero", frame, 0, 3, "Btrfs compressed extent exceeds the 128 KiB format limit"},
        {"zlib too long", zlib, 4096, 1, "Btrfs zlib extent: deflate data expands beyond its recorded size"},
        {"zlib header", std::vector<std::byte>(64, std::byte{0}), 4096, 1,
         "Btrfs zlib extent: unsupported zlib header or preset dictionary"},
        {"lzo", frame, 4096, 2, "Btrfs extent uses an unsupported compression type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            test::errorOf([&] { btrfs::decompress(c.bytes.data(), c.bytes.size(), c.decoded, c.type); }),
            c.message)
            << c.name;
    }
}

TEST(BtrfsDecoder, ReadsItsPieceOfTheDecodedExtentOnly) {
    const auto data = text(131'072);
    auto frame = zstdFrame(data, 17, true);
    frame.resize((frame.size() + 4095) / 4096 * 4096);
    std::vector<std::byte> image(8192 + frame.size(), std::byte{0x11});
    std::copy(frame.begin(), frame.end(), image.begin() + 8192);
    test::MemoryImageSource source(image);
    // The piece starts 4,096 bytes into the decoded extent and is 65,536 long, so read(100, 1000)
    // must return decoded bytes from 4,196 on.
    btrfs::Decoder decoder(source, 8192, 4096, 65'536, 131'072, frame.size(), 3);
    const auto piece = decoder.read(100, 1000);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + 4096 + 100));
    EXPECT_EQ(decoder.read(65'536, 0).size(), 0u);
    // 65,000 + 1,000 = 66,000 passes the piece's end at 65,536, though the decoded extent itself
    // reaches further.
    EXPECT_EQ(test::errorOf([&] { decoder.read(65'000, 1000); }),
              "Btrfs decoder request lies outside its extent");
    // 100,000 + 65,536 exceeds the 131,072 decoded bytes, so even a one-byte read at 0 is refused.
    btrfs::Decoder beyond(source, 8192, 100'000, 65'536, 131'072, frame.size(), 3);
    EXPECT_EQ(test::errorOf([&] { beyond.read(0, 1); }), "Btrfs decoder request lies outside its extent");
    // One unreadable byte among the stored bytes fails a read of a single decoded byte.
    test::MemoryImageSource gapped(image, {{8192 + 100, 1}});
    btrfs::Decoder overGap(gapped, 8192, 0, 4096, 131'072, frame.size(), 3);
    EXPECT_EQ(test::errorOf([&] { overGap.read(0, 1); }),
              "filesystem metadata overlaps unreadable source bytes");
}

}  // namespace
}  // namespace tvn
