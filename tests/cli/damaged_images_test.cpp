// Images as users bring them: made by other tools, then damaged. The archive
// command imports what it can, records what it cannot read like a drive's
// unreadable sectors, and says what is wrong with the rest.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "capture_cli_fixture.h"
#include "sources/ewf_writer.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// At kChunk's 32 KiB this makes 128 chunks, so a single damaged chunk leaves readable data around
// it.
constexpr std::uint64_t kDamagedImageBytes = 4u << 20;
constexpr std::uint64_t kChunk = 64 * 512;  // ewfacquire's default chunk

// Builds the value from the highest byte down, so the bytes 78 56 34 12 give 0x12345678. The cast
// to an unsigned byte matters: a plain char of 0x80 or more may be negative, and its sign bits
// would overwrite the bytes already shifted in.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Recomputes the Adler-32 of `count` bytes at `from` and stores it little-endian right behind
// them. Tests call it after changing a stored value, so that the section still passes its own
// checksum and the wrong value is read as declared instead of being dropped as damage. The string
// must already hold the four bytes after the range.
void fixAdler(std::string& s, std::size_t from, std::size_t count) {
    const auto sum = static_cast<std::uint32_t>(
        ::adler32(1, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(count)));
    for (int i = 0; i < 4; ++i) s[from + count + i] = static_cast<char>(sum >> (8 * i));
}

// The data offset of the first section of `type` in an E01 file.
std::size_t sectionData(const std::string& set, const std::string& type) {
    // The type is matched with its zero padding to 16 bytes, so "table" does not stop at a
    // "table2" section. A section descriptor starts with that field and is 76 bytes long, which is
    // why the data begins 76 bytes after the match. `type` may have at most 16 characters.
    const std::size_t at = set.find(type + std::string(16 - type.size(), '\0'));
    EXPECT_NE(at, std::string::npos) << type;
    return at + 76;
}

std::string hashOf(const std::string& bytes, HashAlgorithm algorithm) {
    Digest digest(algorithm);
    digest.update(bytes.data(), bytes.size());
    return digest.finalizeHex();
}

// Has ewfacquire make an intact E01 of known bytes for each test. A test copies `set_`, damages
// the copy and passes it to archive(), then compares the result with `raw_`.
class DamagedE01 : public ::testing::Test {
protected:
    void SetUp() override {
        raw_ = test::diskLikeBytes(kDamagedImageBytes, 21);
        test::writeFile(dir_ / "disk.raw", raw_);
        // `-u` keeps ewfacquire from asking questions, and `-d sha1` stores a SHA-1 beside the
        // MD5, which lets one digest be wrong while the other still matches. The target has no
        // extension because ewfacquire adds .E01 itself.
        const auto made = runCommand({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-d", "sha1", "-t",
                                      (dir_ / "evidence").string(), (dir_ / "disk.raw").string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        set_ = test::readFile(dir_ / "evidence.E01");
    }

    // Archives `set` as the test user; returns the run and the archive folder.
    fs::path archive(const std::string& name, const std::string& set, test::CommandResult& run,
                     const std::vector<std::string>& extra = {}) {
        // `name` becomes the image file, the output folder and the label, so two calls in one test
        // need different names. It also shows up in messages: the name "chunk" is reported as
        // chunk.E01.
        const fs::path image = dir_ / (name + ".E01");
        test::writeFile(image, set);
        const fs::path out = dir_ / ("out-" + name);
        test::giveToTestUser(dir_, out);
        std::vector<std::string> argv{test::cliPath(), "archive", "--from-image", image.string(),     "--out",
                                      out.string(),    "--label", name,           "--frame-span-mib", "1"};
        // `extra` goes last, behind the complete archive command. The exit status is not checked
        // here; callers look at `run` themselves.
        argv.insert(argv.end(), extra.begin(), extra.end());
        run = runCommand(test::asTestUser(argv));
        return test::onlyArchiveIn(out);
    }

    test::TempDir dir_;
    // The bytes the intact image was made from, and so the reference for what an import must
    // deliver.
    std::string raw_;
    std::string set_;
};

TEST_F(DamagedE01, AWrongStoredMd5IsAWarningInTheLogTheSummaryAndTheManifest) {
    // The MD5 stands at the start of both the hash and the digest section. Both copies get the
    // same flipped bit, so they agree on one wrong value, and the SHA-1 in the digest section
    // stays right. The checksums follow 32 and 76 bytes of data.
    std::string set = set_;
    const std::size_t hash = sectionData(set, "hash");
    set[hash] ^= 0x01;
    fixAdler(set, hash, 32);
    const std::size_t digest = sectionData(set, "digest");
    set[digest] ^= 0x01;
    fixAdler(set, digest, 76);

    test::CommandResult run;
    const fs::path dir = archive("md5", set, run);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string actualMd5 = hashOf(raw_, HashAlgorithm::md5);
    const std::string declared = test::manifestValue(dir, "source_md5");
    // The manifest must keep the declared value as the set states it, still 32 hex digits, and
    // give the computed one separately.
    EXPECT_NE(declared, actualMd5);
    EXPECT_EQ(declared.size(), 32u);
    EXPECT_EQ(test::manifestValue(dir, "source_md5_check"), "mismatch");
    EXPECT_EQ(test::manifestValue(dir, "source_md5_computed"), actualMd5);
    EXPECT_EQ(test::manifestValue(dir, "source_sha1_check"), "match");
    EXPECT_EQ(test::manifestValue(dir, "source_sha1"), hashOf(raw_, HashAlgorithm::sha1));
    const std::string warning =
        "The image container declares MD5 " + declared + ", but the imported data hashes to " + actualMd5;
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    EXPECT_NE(test::readFile(dir / "archive.log").find(warning), std::string::npos);
    const std::string summary = test::readFile(dir / "SUMMARY.txt");
    EXPECT_NE(summary.find("container-declared MD5 (MISMATCH: the imported data hashes to " + actualMd5 +
                           ") " + declared),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("container-declared SHA-1 (matches the imported data)"), std::string::npos)
        << summary;
    // Only the stored digest was changed, so the archive must still hold exactly the bytes of
    // disk.raw.
    test::expectCompleteArchive(dir, test::sha256Of(dir_ / "disk.raw"));
}

// Flips a byte inside the first compressed chunk after the start of the
// set's first table; returns that chunk's index (0 when there is none).
std::uint64_t damageACompressedChunk(std::string& set) {
    // The table starts with its entry count, has a 64-bit base offset at byte 8 and 4-byte entries
    // from byte 24. The top bit of an entry marks a compressed chunk and the other 31 bits are an
    // offset from the base. With base 0x100, the entry 0x80008000 puts the chunk at 0x8100, and
    // the byte changed is at 0x810A.
    const std::size_t table = sectionData(set, "table");
    const std::uint32_t count = le32(set, table);
    const std::uint64_t base = le32(set, table + 8) | std::uint64_t{le32(set, table + 12)} << 32;
    // Chunk 0 is passed over so that a result of 0 can only mean that nothing was damaged.
    for (std::uint32_t i = 1; i < count; ++i) {
        const std::uint32_t entry = le32(set, table + 24 + 4 * std::size_t{i});
        if ((entry & 0x80000000u) == 0) continue;
        // Ten bytes in is past the two-byte zlib header, so the damage falls in the compressed
        // data itself.
        set[static_cast<std::size_t>(base + (entry & 0x7FFFFFFFu) + 10)] ^= 0x40;
        return i;
    }
    return 0;
}

TEST_F(DamagedE01, AChunkThatDoesNotInflateIsAnUnreadableRegionOfTheCapture) {
    std::string set = set_;
    const std::uint64_t index = damageACompressedChunk(set);
    ASSERT_NE(index, 0u) << "no compressed chunk";

    test::CommandResult run;
    const fs::path dir = archive("chunk", set, run);
    EXPECT_EQ(run.status, 0) << run.err;
    // For index 1 the offset is 32768 and the message must say sectors 64 to 127: the last sector
    // is included, hence the minus one.
    const std::uint64_t offset = index * kChunk;
    const std::string sectors =
        "sectors " + std::to_string(offset / 512) + " to " + std::to_string((offset + kChunk) / 512 - 1);
    EXPECT_NE(
        run.err.find("E01 chunk " + std::to_string(index) + " (" + sectors + ", in chunk.E01) is unreadable"),
        std::string::npos)
        << run.err;

    // The image holds zeros there, and the range is recorded as a drive's would be.
    std::string expected = raw_;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(offset), kChunk, '\0');
    const std::string manifest = test::readFile(dir / "manifest.toml");
    // Offset and length must be exactly one chunk; a region widened to the whole read block would
    // fail here.
    EXPECT_NE(manifest.find("[[read_errors.regions]]\noffset = " + std::to_string(offset) +
                            "\nlength = " + std::to_string(kChunk) + "\n"),
              std::string::npos)
        << manifest;
    char line[64];
    // In a ddrescue map a line is position, size and status, and "-" means bad sectors. Chunk 1
    // gives "0x8000  0x8000  -".
    std::snprintf(line, sizeof line, "0x%llX  0x%llX  -", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(kChunk));
    const std::string map = test::readFile(dir / "rescue.map");
    EXPECT_NE(map.find(line), std::string::npos) << map;
    // ddrescuelog is an independent reader of the map. `-l-` lists the blocks marked "-", one
    // number to a line in 512-byte blocks, so 64 lines are expected: the first sector, then the
    // rest from the lambda.
    const auto ddrescuelog = runCommand({"ddrescuelog", "-l-", (dir / "rescue.map").string()});
    EXPECT_EQ(
        ddrescuelog.out, std::to_string(offset / 512) + "\n" +
                             [&] {
                                 std::string rest;
                                 for (std::uint64_t s = offset / 512 + 1; s < (offset + kChunk) / 512; ++s)
                                     rest += std::to_string(s) + "\n";
                                 return rest;
                             }())
        << ddrescuelog.err;
    // The set's MD5 covers the original data, while the import hashed zeros in place of the chunk.
    EXPECT_EQ(test::manifestValue(dir, "source_md5_check"), "mismatch");
    test::writeFile(dir_ / "expected.raw", expected);
    test::expectCompleteArchive(dir, test::sha256Of(dir_ / "expected.raw"));

    // A rescue capture retries the chunk's sectors and ends with the same region.
    test::CommandResult rescueRun;
    // The damage is in the file, so retries cannot recover it. The same map line and the same
    // zero-filled data must come out.
    const fs::path rescued = archive("chunk-rescue", set, rescueRun, {"--rescue", "gentle"});
    EXPECT_EQ(rescueRun.status, 0) << rescueRun.err;
    EXPECT_NE(test::readFile(rescued / "rescue.map").find(line), std::string::npos);
    test::expectCompleteArchive(rescued, test::sha256Of(dir_ / "expected.raw"));
}

// Acquisition errors the set records are journaled before reading; a chunk
// found unreadable while reading is journaled beside them, not lost.
TEST(DamagedE01Errors, UnreadableChunksJoinTheAcquisitionErrorsTheSetRecords) {
    test::TempDir dir;
    test::EwfSpec spec;
    spec.data = test::diskLikeBytes(1u << 20, 5);
    // Two sectors from sector 2 are bytes 1024 to 2047, the first region expected below. The
    // damaged chunk has index 1 or higher and so starts at 32768 or later, which keeps the two
    // regions apart.
    spec.errors = {{2, 2}};
    std::string set = test::writeEwf(spec).front();
    const std::uint64_t index = damageACompressedChunk(set);
    ASSERT_NE(index, 0u);
    test::writeFile(dir / "set.E01", set);
    const fs::path out = dir / "out";
    test::giveToTestUser(dir, out);
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "archive", "--from-image", (dir / "set.E01").string(),
                                     "--out", out.string(), "--label", "errors", "--skip-verify"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string manifest = test::readFile(test::onlyArchiveIn(out) / "manifest.toml");
    EXPECT_NE(manifest.find("[[read_errors.regions]]\noffset = 1024\nlength = 1024\n"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("[[read_errors.regions]]\noffset = " + std::to_string(index * kChunk) +
                            "\nlength = " + std::to_string(kChunk) + "\n"),
              std::string::npos)
        << manifest;
}

// A long damaged stretch is not a drive that stopped answering: the import
// goes on however many read blocks in a row hold nothing readable.
TEST(DamagedE01Errors, ALongDamagedStretchDoesNotStopTheImport) {
    test::TempDir dir;
    test::EwfSpec spec;
    // Without compression the chunks are stored as they are, so a flipped byte shows only through
    // the chunk's checksum.
    spec.compress = false;
    spec.data = test::diskLikeBytes(17u << 20, 8);
    std::string set = test::writeEwf(spec).front();
    // Every stored chunk of the first two 16 MiB read blocks' worth gets a flipped byte.
    const std::size_t table = sectionData(set, "table");
    const std::uint64_t base = le32(set, table + 8) | std::uint64_t{le32(set, table + 12)} << 32;
    // 512 chunks fill 16 MiB and 8 more reach into the next block, 520 in all or 17039360 bytes.
    // The 17 MiB image has 544 chunks, so the last 24 stay readable and the import has something
    // to go on to.
    const std::uint64_t damaged = (16u << 20) / kChunk + 8;
    for (std::uint64_t i = 0; i < damaged; ++i)
        set[static_cast<std::size_t>(base + (le32(set, table + 24 + 4 * i) & 0x7FFFFFFFu) + 7)] ^= 0x01;
    test::writeFile(dir / "set.E01", set);
    const fs::path out = dir / "out";
    test::giveToTestUser(dir, out);
    // With a limit of one failure in a row, the wholly unreadable first block would already end
    // the run if the limit applied to images.
    const auto run = runCommand(test::asTestUser(
        {test::cliPath(), "archive", "--from-image", (dir / "set.E01").string(), "--out", out.string(),
         "--label", "stretch", "--max-consecutive-failures", "1", "--skip-verify"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string manifest = test::readFile(test::onlyArchiveIn(out) / "manifest.toml");
    // All 520 chunks must come out as one joined region from offset 0, not as one region per chunk
    // or per block.
    EXPECT_NE(manifest.find(
                  "[[read_errors.regions]]\noffset = 0\nlength = " + std::to_string(damaged * kChunk) + "\n"),
              std::string::npos)
        << manifest;
}

TEST(FailedImport, ARetryIntoTheSameFolderSaysAFailedCaptureIsThereAndHowToGoOn) {
    test::TempDir dir;
    test::writeFile(dir / "disk.raw", test::diskLikeBytes(1u << 20));
    // A provenance folder with nothing to copy: the import fails after its folder
    // was made (a map made for another image is refused before that).
    fs::create_directories(dir / "empty-evidence/sub");
    const fs::path out = dir / "out";
    test::giveToTestUser(dir, out);
    // Both runs use this same command line, because the second must arrive at the folder the first
    // one left behind.
    const std::vector<std::string> argv = test::asTestUser(
        {test::cliPath(), "archive", "--from-image", (dir / "disk.raw").string(), "--provenance-dir",
         (dir / "empty-evidence").string(), "--out", out.string(), "--label", "disk"});
    const auto first = runCommand(argv);
    ASSERT_EQ(first.status, 2) << first.err;
    const fs::path archive = test::onlyArchiveIn(out);
    // Thirteen characters are "state=failed" and its newline, so the state must be the first line
    // and nothing may follow the word.
    EXPECT_EQ(test::readFile(archive / "ARCHIVE_STATUS.txt").substr(0, 13), "state=failed\n");

    const auto second = runCommand(argv);
    EXPECT_EQ(second.status, 2);
    // The message is compared with the full path in both places, so that the resume command in it
    // can be copied as it stands.
    EXPECT_NE(
        second.err.find("archive directory already exists: " + archive.string() +
                        "; it holds an earlier capture that did not finish (status failed). Retry it with "
                        "`tolvane-cli resume " +
                        archive.string() + "`, or remove that folder and run archive again"),
        std::string::npos)
        << second.err;
}

}  // namespace
}  // namespace tvn
