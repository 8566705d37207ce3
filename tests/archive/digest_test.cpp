/*
 * Checks the hashing code from the inside out: the incremental Sha256 and Digest objects, the
 * parsing of algorithm names, the hashing of whole files, and the lookup of files and buffers in
 * an archive's MANIFEST.sha256. Results are compared with published vectors and with the coreutils
 * tools, so the code is not merely measured against itself. Failures are compared by message text,
 * which makes the wording part of what is tested. The test of a growing file hooks into the read
 * loop through a process-wide observer that has to be cleared again afterwards.
 */
#include "archive/digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

using test::errorOf;

// Some bytes that are not all alike, of a length that straddles the read size.
std::string patternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // A xorshift generator with a fixed start, so each run hashes the same bytes. The start must
    // not be 0, because the shifts and XORs would then yield only zeros.
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

std::string toolDigest(const std::string& tool, const std::filesystem::path& file) {
    const auto result = runCommand({tool, file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The tools print the digest, then a space, then the file name, so the text before the first
    // space is the digest.
    return result.out.substr(0, result.out.find(' '));
}

TEST(Sha256, MatchesPublishedVectors) {
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha256::hashHex(c.input.data(), c.input.size()), c.hex) << c.input;
        Sha256 pieces;
        // One byte per call must give the same digest as a single call. The 56-byte input also
        // needs a second block, because its padding and length no longer fit into the first 64
        // bytes.
        for (char ch : c.input) pieces.update(&ch, 1);
        EXPECT_EQ(pieces.finalizeHex(), c.hex) << c.input;
    }
}

TEST(Sha256, RefusesUseAfterFinalizeButAcceptsEmptyUpdates) {
    Sha256 sha;
    sha.update("abc", 3);
    (void)sha.finalize();
    // An empty update adds nothing to the message and is allowed even after finalize; one with
    // data would be lost and is refused.
    EXPECT_NO_THROW(sha.update("x", 0));
    EXPECT_EQ(errorOf([&] { sha.update("x", 1); }), "SHA-256 update after finalize");
    // The first call was finalize and this one is finalizeHex: both count as finalizing the same
    // object.
    EXPECT_EQ(errorOf([&] { (void)sha.finalizeHex(); }), "SHA-256 finalize called twice");

    Sha256 source;
    source.update("ab", 2);
    // The move carries over the bytes hashed so far, so adding "c" to the moved "ab" yields the
    // digest of "abc".
    Sha256 target = std::move(source);
    target.update("c", 1);
    EXPECT_EQ(target.finalizeHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A moved-from object behaves like a finalized one: it reports an error instead of hashing
    // into a state it no longer has.
    EXPECT_EQ(errorOf([&] { source.update("x", 1); }), "SHA-256 update after finalize");  // NOLINT
}

TEST(Digest, MatchesPublishedVectorsAndRefusesReuse) {
    const struct {
        HashAlgorithm algorithm;
        const char* hex;
    } cases[] = {
        {HashAlgorithm::md5, "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        Digest digest(c.algorithm);
        digest.update("abc", 3);
        const std::string hex = digest.finalizeHex();
        EXPECT_EQ(hex, c.hex);
        // 32 characters for MD5, 40 for SHA-1 and 64 for SHA-256.
        EXPECT_EQ(hex.size(), hashHexLength(c.algorithm));
        EXPECT_NO_THROW(digest.update("x", 0));
        EXPECT_EQ(errorOf([&] { digest.update("x", 1); }), "digest update after finalize");
        EXPECT_EQ(errorOf([&] { (void)digest.finalizeHex(); }), "digest finalized twice");
    }
}

TEST(HashAlgorithm, ParsesOnlyTheListedSpellings) {
    // Matching is exact, not case-insensitive: all lower case with or without the hyphen, or all
    // upper case without it. "SHA-256" is therefore refused although "sha-256" and "SHA256" are
    // both accepted.
    const struct {
        const char* text;
        std::optional<HashAlgorithm> expected;
    } cases[] = {
        {"sha256", HashAlgorithm::sha256},
        {"SHA256", HashAlgorithm::sha256},
        {"sha-256", HashAlgorithm::sha256},
        {"sha1", HashAlgorithm::sha1},
        {"SHA1", HashAlgorithm::sha1},
        {"sha-1", HashAlgorithm::sha1},
        {"md5", HashAlgorithm::md5},
        {"MD5", HashAlgorithm::md5},
        {"SHA-1", std::nullopt},
        {"Md5", std::nullopt},
        {"sha_256", std::nullopt},
        {"Sha256", std::nullopt},
        {"SHA-256", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHashAlgorithm(c.text), c.expected) << c.text;
    // Whatever spelling was parsed, the name given back is the lower-case one without a hyphen.
    EXPECT_EQ(hashAlgorithmName(HashAlgorithm::sha1), "sha1");
}

TEST(HashFile, AgreesWithTheCoreutilsTools) {
    TempDir dir;
    const auto file = dir / "data.bin";
    // 9449529 bytes: two full reads of 4 MiB and a last one of 1060921 bytes, so both full and
    // partial reads are covered.
    writeFile(file, patternBytes((9u << 20) + 12345));  // crosses several 4 MiB reads
    EXPECT_EQ(hashFileSha256(file), toolDigest("sha256sum", file));
    EXPECT_EQ(hashFileHex(file, HashAlgorithm::sha256), toolDigest("sha256sum", file));
    EXPECT_EQ(hashFileHex(file, HashAlgorithm::sha1), toolDigest("sha1sum", file));
    EXPECT_EQ(hashFileHex(file, HashAlgorithm::md5), toolDigest("md5sum", file));

    const auto empty = dir / "empty";
    writeFile(empty, "");
    // An empty file is no error; it has the digest of the empty message, the same as in the
    // vectors above.
    EXPECT_EQ(hashFileSha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFile, ReportsFailuresWithThePathInsteadOfADigest) {
    TempDir dir;
    const auto missing = (dir / "missing").string();
    EXPECT_EQ(errorOf([&] { hashFileSha256(missing); }), "failed to open for hashing: " + missing);
    EXPECT_EQ(errorOf([&] { hashFileHex(missing, HashAlgorithm::md5); }),
              "failed to open for hashing: " + missing);
    // A directory is refused by its type, with the reason placed after the general prefix.
    EXPECT_EQ(errorOf([&] { hashFileSha256(dir.path()); }), "failed to open for hashing: refusing to open " +
                                                                dir.path().string() +
                                                                ": it is not an ordinary file");
    // A FIFO under a file's name fails at once instead of waiting for a writer.
    const auto fifo = (dir / "fifo").string();
    // An ASSERT, since without the FIFO the next checks would only repeat the missing-file case.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string notOrdinary =
        "failed to open for hashing: refusing to open " + fifo + ": it is not an ordinary file";
    EXPECT_EQ(errorOf([&] { hashFileSha256(fifo); }), notOrdinary);
    EXPECT_EQ(errorOf([&] { hashFileHex(fifo, HashAlgorithm::sha1); }), notOrdinary);
    // Nor through a link planted under the name.
    writeFile(dir / "target", "t");
    // The target is an ordinary file that could be hashed, so the refusal can only come from the
    // link itself.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(errorOf([&] { hashFileSha256(dir / "link"); }),
              "failed to open for hashing: refusing to open " + (dir / "link").string() +
                  ": it is a symbolic link");
    // The kernel reports size 0 for this file but delivers bytes: more than the size taken.
    EXPECT_EQ(errorOf([] {
                  // Only the start of the message is compared, because the number of bytes after
                  // "got " depends on the running process.
                  hashFileSha256("/proc/self/status");
              }).rfind("read failed while hashing /proc/self/status: got ", 0),
              0u);
}

// The file grows at a chosen point of the read: after the first read, and after
// the last byte of its first size was read.
TEST(HashFile, RefusesAFileThatGrowsWhileItIsRead) {
    TempDir dir;
    const auto file = dir / "growing.bin";
    // Two reads of 4 MiB. Growing at 1 fires on the first report of progress, growing at kSize
    // only once every original byte has been read, when just a check for further data can notice
    // the change.
    constexpr std::uint64_t kSize = 8 << 20;
    for (const std::uint64_t growAt : {std::uint64_t{1}, kSize}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            // Seeking to the last position and writing one byte gives a file of exactly kSize
            // bytes without writing the rest. Opening with trunc first discards what the previous
            // round appended.
            out.seekp(kSize - 1);
            out.put('\0');
        }
        bool grown = false;
        detail::setHashReadObserver([&](std::uint64_t read) {
            // Appends once only; otherwise the file would grow again with each later report.
            if (grown || read < growAt) return;
            // The temporary stream is destroyed at the end of the statement, so the bytes are
            // flushed and the file is closed before hashing goes on.
            std::ofstream(file, std::ios::binary | std::ios::app) << std::string(65536, 'g');
            grown = true;
        });
        const std::string text = errorOf([&] { hashFileSha256(file); });
        // The observer holds references to locals of this loop round, so it must be gone before
        // they are, and before any other test hashes a file.
        detail::setHashReadObserver({});
        // Guards against an empty pass: without it, an observer that was never called would look
        // like some other failure.
        EXPECT_TRUE(grown);
        EXPECT_EQ(text.rfind("read failed while hashing " + file.string() + ": got ", 0), 0u)
            << growAt << ": " << text;
    }
}

// The strict lookup behind the stored-hash checks.
TEST(StoredSha256, LooksUpOneEntryAndChecksTheWholeList) {
    TempDir dir;
    writeFile(dir / "a.txt", "alpha\n");
    std::filesystem::create_directory(dir / "sub");
    writeFile(dir / "sub" / "b.txt", "beta\n");
    const std::string a = hashFileSha256(dir / "a.txt");
    const std::string b = hashFileSha256(dir / "sub" / "b.txt");
    // The digest of "abc" in upper case: valid hexadecimal, but not the form the list demands.
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // The format of sha256sum: the digest, two spaces, the path relative to the archive, one entry
    // to a line.
    const std::string good = a + "  a.txt\n" + b + "  sub/b.txt\n";
    // Several cases ask for an entry that is itself correct and still fail, because a bad line
    // anywhere spoils the whole list: a repeated a.txt makes the lookup of sub/b.txt fail. A
    // leading "./" in the request is accepted, while "..", absolute, empty and "." paths are
    // refused.
    const struct {
        std::string list;
        std::string relative;
        bool ok;
        std::string error;
    } cases[] = {
        {good, "a.txt", true, ""},
        {good, "./sub/b.txt", true, ""},
        {a + "  a.txt\r\n" + b + "  sub/b.txt", "sub/b.txt", true, ""},  // CR LF, no final LF
        {good, "c.txt", false, "MANIFEST.sha256 has no entry for c.txt"},
        {good, "../a.txt", false, "unsafe archive-relative checksum path: ../a.txt"},
        {good, "/etc/passwd", false, "unsafe archive-relative checksum path: /etc/passwd"},
        {good, ".", false, "unsafe archive-relative checksum path: ."},
        {good, "", false, "unsafe archive-relative checksum path: "},
        {good + a + "  a.txt\n", "sub/b.txt", false, "MANIFEST.sha256 contains duplicate entry: a.txt"},
        {good + upper + "  other\n", "a.txt", false, "MANIFEST.sha256 contains a non-lowercase SHA-256"},
        {a + " a.txt\n", "a.txt", false, "MANIFEST.sha256 contains a malformed line"},
        {"x\n", "a.txt", false, "MANIFEST.sha256 contains a malformed line"},
        {good + a + "  ../../etc/passwd\n", "a.txt", false,
         "MANIFEST.sha256 line 3 lists '../../etc/passwd', which is not a plain relative path inside the "
         "archive"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "MANIFEST.sha256", c.list);
        // Success must clear the text as well, so a message left from an earlier call cannot be
        // taken for a current one.
        std::string error = "stale";
        EXPECT_EQ(archiveFileMatchesStoredSha256(dir.path(), c.relative, error), c.ok) << c.relative;
        EXPECT_EQ(error, c.error) << c.relative;
    }
}

TEST(StoredSha256, ReportsMismatchesMissingFilesAndEscapes) {
    TempDir dir;
    writeFile(dir / "a.txt", "alpha\n");
    std::filesystem::create_directory(dir / "d");
    TempDir outside;
    writeFile(outside / "secret", "secret\n");
    std::filesystem::create_directory_symlink(outside.path(), dir / "out");
    const std::string a = hashFileSha256(dir / "a.txt");
    const std::string s = hashFileSha256(outside / "secret");
    // Every path has an entry, and the digest for out/secret is the true one, so that refusal
    // comes from the path and not from a missing entry or a mismatch.
    writeFile(dir / "MANIFEST.sha256", a + "  a.txt\n" + a + "  d\n" + a + "  gone\n" + s + "  out/secret\n");
    std::string error;
    EXPECT_TRUE(archiveFileMatchesStoredSha256(dir.path(), "a.txt", error)) << error;
    // The entry d carries the digest of a.txt only to make its line valid; the type of the file is
    // refused before any digest is compared.
    EXPECT_FALSE(archiveFileMatchesStoredSha256(dir.path(), "d", error));
    EXPECT_EQ(error, "refusing to open " + (dir / "d").string() + ": it is not an ordinary file");
    EXPECT_FALSE(archiveFileMatchesStoredSha256(dir.path(), "gone", error));
    // Compared up to the opening bracket only, since the reason that follows is not fixed here.
    EXPECT_EQ(error.rfind("checksummed file is missing or not regular: gone (", 0), 0u) << error;
    EXPECT_FALSE(archiveFileMatchesStoredSha256(dir.path(), "out/secret", error));
    // The last component is an ordinary file; it is the directory link on the way that is refused,
    // and the message names that component.
    EXPECT_EQ(error, "refusing to open " + (dir / "out" / "secret").string() + ": " + (dir / "out").string() +
                         " is a symbolic link");

    // The list is not rewritten, so it still holds the digest of the old content.
    writeFile(dir / "a.txt", "changed\n");
    EXPECT_FALSE(archiveFileMatchesStoredSha256(dir.path(), "a.txt", error));
    EXPECT_EQ(error, "stored SHA-256 mismatch for a.txt");

    const std::string bytes = "alpha\n";
    // Checks the buffer and not the file: the old bytes match the stored digest although a.txt on
    // disk has just been changed.
    EXPECT_TRUE(archiveBytesMatchStoredSha256(dir.path(), "a.txt", bytes.data(), bytes.size(), error));
    EXPECT_FALSE(archiveBytesMatchStoredSha256(dir.path(), "./a.txt", "x", 1, error));
    // "./a.txt" finds the entry for a.txt, but the message repeats the path as the caller wrote
    // it.
    EXPECT_EQ(error, "stored SHA-256 mismatch for ./a.txt");
}

}  // namespace
}  // namespace tvn
