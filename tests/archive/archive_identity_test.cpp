/*
 * Pins down how an archive id is derived from a manifest: which fields enter the hashed text, how
 * they are normalised and which manifests are refused. Each test starts from the same small valid
 * manifest and changes as little as it can, so a different id or message can be traced to that
 * change. The expected hash comes from a text spelled out in the test and hashed through OpenSSL.
 */
#include "archive/archive_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <limits>
#include <string>

#include "archive/canonical_chunks.h"
#include "archive/manifest.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

// Starts with letters so that a test can change their case; the length is the 64 digits a SHA-256
// needs.
const std::string kRawHash = "ab" + std::string(62, '1');

// The chunks cover 200 + 100 = 300 raw bytes, which must equal raw_image_size or the id is
// refused. Each chunk lists filename, compressed size, raw bytes covered and SHA-256, in that
// order.
ArchiveManifest twoChunkManifest() {
    ArchiveManifest manifest;
    manifest.raw_image_size = 300;
    manifest.raw_image_sha256 = kRawHash;
    manifest.compression = "zstd";
    manifest.chunk_size = 200;
    manifest.image_base_name = "image.img";
    manifest.chunks = {{"image.img.zst.part0001", 120, 200, std::string(64, 'c')},
                       {"image.img.zst.part0002", 70, 100, std::string(64, 'd')}};
    return manifest;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, sizeof digest);
}

// Returns a marker text when nothing was thrown, so a missing refusal shows up as a message
// mismatch. Exceptions other than ToolError pass through and fail the test.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "no error";
}

// Each line is name, length of the value, value: "image.img" has 9 characters and gives
// image_base_name:9:image.img. Chunks are indexed from 0 here, while the refusal messages count
// them from 1. Any change to order, lengths or line ends changes the id of existing archives.
TEST(ArchiveId, IsTheHashOfTheLengthPrefixedCanonicalText) {
    // Written out by hand from the field table, independently of the code.
    const std::string text =
        "schema:18:quessel-replica-v1\n"
        "raw_image_size:3:300\n"
        "raw_image_sha256:64:" +
        kRawHash +
        "\n"
        "compression:4:zstd\n"
        "chunk_size:3:200\n"
        "image_base_name:9:image.img\n"
        "chunk_count:1:2\n"
        "chunk[0].filename:22:image.img.zst.part0001\n"
        "chunk[0].compressed_size:3:120\n"
        "chunk[0].raw_covered:3:200\n"
        "chunk[0].sha256:64:" +
        std::string(64, 'c') +
        "\n"
        "chunk[1].filename:22:image.img.zst.part0002\n"
        "chunk[1].compressed_size:2:70\n"
        "chunk[1].raw_covered:3:100\n"
        "chunk[1].sha256:64:" +
        std::string(64, 'd') + "\n";
    EXPECT_EQ(archiveId(twoChunkManifest()), sha256Hex(text));
}

// The first group must leave the id alone: descriptive fields, the compression level and the
// letter case of hashes. The second must change it, including a mere swap of chunk order.
TEST(ArchiveId, IgnoresWhatDoesNotDescribeTheImage) {
    const std::string id = archiveId(twoChunkManifest());
    const std::function<void(ArchiveManifest&)> same[] = {
        [](ArchiveManifest& m) { m.label = "another label"; },
        [](ArchiveManifest& m) { m.notes = "notes"; },
        [](ArchiveManifest& m) { m.capture_date_utc = "2030-01-01T00:00:00Z"; },
        [](ArchiveManifest& m) { m.signature_scheme = "cms-detached-v1"; },
        [](ArchiveManifest& m) { m.compression_level = 3; },
        [](ArchiveManifest& m) { m.raw_image_sha256 = "AB" + std::string(62, '1'); },
        [](ArchiveManifest& m) { m.chunks[0].sha256 = std::string(64, 'C'); },
    };
    for (std::size_t i = 0; i < std::size(same); ++i) {
        ArchiveManifest m = twoChunkManifest();
        same[i](m);
        EXPECT_EQ(archiveId(m), id) << "case " << i;
    }
    // The last two cases put a colon and a newline into values. They are kept as part of the
    // value, which the length in front delimits.
    const std::function<void(ArchiveManifest&)> different[] = {
        [](ArchiveManifest& m) { m.chunks[1].sha256 = std::string(64, 'e'); },
        [](ArchiveManifest& m) { m.chunks[0].compressed_size = 121; },
        [](ArchiveManifest& m) {
            // The total stays 300, so the manifest is still accepted and only the split between
            // chunks differs.
            m.chunks[0].raw_covered = 100;
            m.chunks[1].raw_covered = 200;
        },
        [](ArchiveManifest& m) { std::swap(m.chunks[0], m.chunks[1]); },
        [](ArchiveManifest& m) { m.compression = "zstd:"; },
        [](ArchiveManifest& m) { m.image_base_name = "image.img\n"; },
    };
    for (std::size_t i = 0; i < std::size(different); ++i) {
        ArchiveManifest m = twoChunkManifest();
        different[i](m);
        EXPECT_NE(archiveId(m), id) << "case " << i;
    }
}

TEST(ArchiveId, BackslashAndSlashNamesGiveOneId) {
    ArchiveManifest a = twoChunkManifest();
    ArchiveManifest b = twoChunkManifest();
    a.chunks[0].filename = "sub/part1";
    b.chunks[0].filename = "sub\\part1";
    EXPECT_EQ(archiveId(a), archiveId(b));
}

// Each case breaks one rule of the base manifest and expects the exact message. The duplicate case
// differs from the first chunk only in letter case, so chunk names are compared without regard to
// it.
TEST(ArchiveId, RefusesManifestsWithoutACanonicalImageDescription) {
    const struct {
        std::function<void(ArchiveManifest&)> change;
        std::string message;
    } cases[] = {
        {[](ArchiveManifest& m) { m.raw_image_sha256 = "abc"; },
         "archive raw image SHA-256 must be exactly 64 hexadecimal characters"},
        {[](ArchiveManifest& m) { m.chunks.clear(); }, "archive manifest has no image chunks"},
        {[](ArchiveManifest& m) { m.chunks[1].filename = "../x"; },
         "chunk 2 filename contains a traversal path component"},
        {[](ArchiveManifest& m) { m.chunks[1].filename = ""; }, "chunk 2 filename is empty"},
        {[](ArchiveManifest& m) { m.chunks[0].sha256 = ""; },
         "chunk 1 SHA-256 must be exactly 64 hexadecimal characters"},
        {[](ArchiveManifest& m) { m.chunks[0].compressed_size = 0; }, "chunk 1 has zero compressed size"},
        {[](ArchiveManifest& m) { m.chunks[1].raw_covered = 0; }, "chunk 2 covers zero raw bytes"},
        {[](ArchiveManifest& m) { m.chunks[1].filename = "IMAGE.img.zst.PART0001"; },
         "archive manifest has duplicate chunk path: IMAGE.img.zst.PART0001"},
        {[](ArchiveManifest& m) { m.raw_image_size = 299; },
         "archive chunk raw byte total does not match raw_image_size"},
        {[](ArchiveManifest& m) {
             m.raw_image_size = 0;
             // Adding the second chunk's 100 bytes wraps past the uint64 maximum. The overflow
             // must be reported as such, not as a wrapped total that fails to match.
             m.chunks[0].raw_covered = std::numeric_limits<std::uint64_t>::max();
         },
         "archive chunk raw byte total overflows uint64"},
        {[](ArchiveManifest& m) {
             m.raw_image_size = 0;
             // One raw byte against a size of 0: zero is compared like any other size and does not
             // mean that the size is unknown.
             m.chunks = {{"x", 1, 1, std::string(64, 'a')}};
             m.raw_image_size = 0;
         },
         "archive chunk raw byte total does not match raw_image_size"},
    };
    for (const auto& c : cases) {
        ArchiveManifest m = twoChunkManifest();
        c.change(m);
        EXPECT_EQ(failureOf([&] { archiveId(m); }), c.message);
    }
}

// Checks the normalised chunk list directly: separators become slashes and hashes lower case,
// while the sizes carry over unchanged.
TEST(CanonicalChunks, NormalisesNamesAndHashes) {
    ArchiveManifest m = twoChunkManifest();
    m.chunks[0].filename = "sub\\part1";
    m.chunks[0].sha256 = std::string(64, 'C');
    const std::vector<CanonicalChunk> chunks = canonicalChunks(m);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].filename, "sub/part1");
    EXPECT_EQ(chunks[0].sha256, std::string(64, 'c'));
    EXPECT_EQ(chunks[0].compressedSize, 120u);
    EXPECT_EQ(chunks[1].rawCovered, 100u);
}

}  // namespace
}  // namespace tvn
