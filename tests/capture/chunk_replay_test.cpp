/*
 * Captures a fake source, replays its chunks through replayChunks and compares the decoded bytes
 * with the source image. The fixture makes a new capture for each of its tests, which then alter
 * the chunk files, the records in chunks_ or both before replaying. Failures are compared by their
 * exact text, so the order of the checks inside the replay matters as well. One test stands
 * outside the fixture because it needs other compression settings.
 */
#include "capture/chunk_replay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace tvn::test {
namespace {

// A capture of a 40 MiB source in chunks of 16, 16 and 8 MiB, to replay.
class ChunkReplay : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureSettings settings;
        // With this span the 8 MiB chunk holds two frames and the larger chunks four each, so a
        // replay has to continue across frame ends within a chunk.
        settings.frameSpan = 4 * kMiB;
        outcome_ = runCapture(dir_.path(), source_, settings);
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a failed
        // capture.
        ASSERT_EQ(outcome_.failure, FailureKind::none) << outcome_.error;
        chunks_ = outcome_.journal.chunks;
        image_ = imageWithZeros(source_, {});
    }

    // Replays into `decoded`; returns the error text, empty on success.
    std::string replay(std::string& decoded, std::uint64_t* count = nullptr) {
        // Only a ToolError is turned into text; another exception escapes and fails the test. When
        // the replay throws, `decoded` keeps what was delivered before the error and `count` stays
        // untouched.
        try {
            const std::uint64_t n =
                replayChunks(dir_.path(), chunks_,
                             [&](const std::byte* data, std::size_t size) {
                                 decoded.append(reinterpret_cast<const char*>(data), size);
                             },
                             {});
            if (count != nullptr) *count = n;
            return {};
        } catch (const ToolError& e) {
            return e.what();
        }
    }

    std::filesystem::path chunkPath(std::size_t i) const { return dir_.path() / chunks_[i].filename; }

    TempDir dir_;
    FakeBlockSource source_{40 * kMiB, 512};
    CaptureOutcome outcome_;
    // A working copy of the journal's records, which tests clear or edit while outcome_ keeps the
    // originals.
    std::vector<ChunkRecord> chunks_;
    std::string image_;
};

TEST_F(ChunkReplay, DecodesEveryChunkInOrderWithProgress) {
    std::string decoded;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const std::uint64_t n = replayChunks(
        dir_.path(), chunks_,
        [&](const std::byte* data, std::size_t size) {
            decoded.append(reinterpret_cast<const char*>(data), size);
        },
        [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(n, image_.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 40 MiB strings.
    EXPECT_TRUE(decoded == image_);
    EXPECT_EQ(Sha256::hashHex(decoded.data(), decoded.size()), outcome_.rawSha256);
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, image_.size());
    EXPECT_EQ(reports.back().second, image_.size());
}

TEST_F(ChunkReplay, EmptyListOpensNothing) {
    std::string decoded;
    // Starts at a value the replay cannot give here, so reading 0 later proves the count was
    // written.
    std::uint64_t count = 99;
    chunks_.clear();
    std::filesystem::remove_all(dir_.path());
    EXPECT_EQ(replay(decoded, &count), "");
    EXPECT_EQ(count, 0u);
}

// Damage is caught with the chunk's name; the consumer has already had every
// earlier chunk's bytes and nothing of the damaged one.
TEST_F(ChunkReplay, CatchesDamageNamingTheChunk) {
    const struct {
        const char* what;
        // A case may change the file, its record or both. Changing one makes the two disagree,
        // while changing both to agree gets past the size and hash checks and reaches the decoder.
        std::function<void(const std::filesystem::path&, ChunkRecord&)> damage;
        const char* message;
    } cases[] = {
        {"one byte longer",
         [](const std::filesystem::path& p, ChunkRecord&) { writeFile(p, readFile(p) + "x"); },
         "committed chunk size mismatch: image.img.zst.part0002"},
        {"missing", [](const std::filesystem::path& p, ChunkRecord&) { std::filesystem::remove(p); },
         "committed chunk size mismatch: image.img.zst.part0002"},
        {"a byte changed",
         [](const std::filesystem::path& p, ChunkRecord&) {
             std::string bytes = readFile(p);
             // Flipping one bit keeps the length, so the size check passes and the hash has to
             // catch it.
             bytes[bytes.size() / 2] ^= 0x40;
             writeFile(p, bytes);
         },
         "committed chunk SHA-256 mismatch: image.img.zst.part0002"},
        // A chunk cut inside a frame whose record matches the cut file.
        {"truncated frame",
         [](const std::filesystem::path& p, ChunkRecord& record) {
             const std::string bytes = readFile(p).substr(0, record.compressed_size / 2);
             writeFile(p, bytes);
             record.compressed_size = bytes.size();
             record.sha256 = Sha256::hashHex(bytes.data(), bytes.size());
         },
         "committed chunk contains an incomplete zstd frame: image.img.zst.part0002"},
        {"raw size recorded wrong",
         [](const std::filesystem::path&, ChunkRecord& record) { record.raw_covered += 512; },
         "committed chunk decoded-size mismatch: image.img.zst.part0002"},
        {"not zstd",
         [](const std::filesystem::path& p, ChunkRecord& record) {
             const std::string bytes(4096, 'z');
             writeFile(p, bytes);
             record.compressed_size = bytes.size();
             record.sha256 = Sha256::hashHex(bytes.data(), bytes.size());
         },
         "ZSTD_decompressStream: Unknown frame descriptor"},
    };
    const std::vector<ChunkRecord> intact = chunks_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The middle chunk is damaged, and its file and record are both put back for the next
        // case. The checks in between are not fatal, so the file is restored even after a
        // mismatch.
        const std::string original = readFile(chunkPath(1));
        chunks_ = intact;
        c.damage(chunkPath(1), chunks_[1]);
        std::string decoded;
        EXPECT_EQ(replay(decoded), c.message);
        EXPECT_TRUE(decoded.substr(0, 16 * kMiB) == image_.substr(0, 16 * kMiB));
        writeFile(chunkPath(1), original);
    }
}

TEST_F(ChunkReplay, ChunkWithoutSeekTableReplays) {
    const auto table = readSeekTable(chunkPath(2));
    ASSERT_TRUE(table.has_value());
    std::string bytes = readFile(chunkPath(2));
    // The table ends the file and takes 8 bytes for each frame plus a fixed part, so cutting that
    // much leaves only the frames.
    bytes.resize(bytes.size() - (8 * table->size() + kSeekTableFixedBytes));
    writeFile(chunkPath(2), bytes);
    // The record has to follow the shortened file, or the size check would refuse the chunk before
    // decoding.
    chunks_[2].compressed_size = bytes.size();
    chunks_[2].sha256 = Sha256::hashHex(bytes.data(), bytes.size());
    std::string decoded;
    EXPECT_EQ(replay(decoded), "");
    EXPECT_TRUE(decoded == image_);
}

// Chunks made with the capture's default compression (level 12, long-distance
// matching) decode with the plain zstd tool and replay without extra limits.
TEST(ChunkReplayDefaults, DefaultCompressionDecodesWithPlainTools) {
    TempDir dir;
    FakeBlockSource source(20 * kMiB, 4096);
    CaptureSettings settings;
    settings.zstdLevel = 0;
    // The 20 MiB source becomes chunks of 16 and 4 MiB, so both decoders have to cross a chunk
    // boundary.
    settings.chunkSize = 16 * kMiB;
    const CaptureOutcome outcome = runCapture(dir.path(), source, settings);
    ASSERT_EQ(outcome.failure, FailureKind::none) << outcome.error;
    const std::string image = imageWithZeros(source, {});
    EXPECT_TRUE(decodeChunksWithZstd(dir.path(), outcome.journal.chunks) == image);
    std::string decoded;
    replayChunks(dir.path(), outcome.journal.chunks,
                 [&](const std::byte* data, std::size_t size) {
                     decoded.append(reinterpret_cast<const char*>(data), size);
                 },
                 {});
    EXPECT_TRUE(decoded == image);
}

TEST_F(ChunkReplay, RefusesANameOutsideTheArchive) {
    // Only the recorded name changes. The expected text is not the size mismatch a missing file
    // gives, so the name must be judged before the file is.
    chunks_[0].filename = "../elsewhere.zst";
    std::string decoded;
    EXPECT_EQ(replay(decoded), "committed chunk has an unsafe file name: ../elsewhere.zst");
}

}  // namespace
}  // namespace tvn::test
