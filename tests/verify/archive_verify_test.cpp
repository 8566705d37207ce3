/*
 * Builds small archives in temporary folders and checks what runVerify makes of them, intact and
 * damaged. The intact cases read the returned summary. The damaged ones change files or the
 * manifest, renew the inventory where the damage must get past the file hashes, and compare the
 * thrown message. As one damage can fail several checks, the expected text also pins which check
 * speaks first. The cancel test runs in a child process, because it sets a control directory that
 * the other tests must not see.
 */
#include "verify/archive_verify.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "archive/archive_file_limits.h"
#include "archive/frame_index.h"
#include "archive/manifest_file.h"
#include "archive/seek_table.h"
#include "archive/sha256_inventory.h"
#include "archive_fixture.h"
#include "support/test_support.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Turns the outcome into text for the damage table. Just ToolError is caught, so another exception
// leaves the helper and fails the test; a body that finishes gives "no error", which matches none
// of the expected sentences.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "no error";
}

std::uint64_t listedFiles(const fs::path& archive) {
    const std::string list = readFile(archive / "MANIFEST.sha256");
    return static_cast<std::uint64_t>(std::count(list.begin(), list.end(), '\n'));
}

// What `zstd -dc` of the chunks in manifest order hashes to, with sha256sum.
std::string zstdImageSha256(const fs::path& archive, const ArchiveManifest& manifest) {
    // Chunks are joined in manifest order, because the image is their decoded output in that
    // order. Their names go into the script unquoted and so must hold no spaces or shell
    // characters; the folder arrives as $1 and may.
    std::string script = "cd \"$1\" && cat";
    for (const ChunkRecord& chunk : manifest.chunks) script += " " + chunk.filename;
    script += " | zstd -dc | sha256sum";
    // The second "sh" fills $0, which makes the archive path $1. The status is that of sha256sum,
    // the last command in the pipe, so a chunk zstd cannot decode shows as a different digest.
    const test::CommandResult result = test::runCommand({"sh", "-c", script, "sh", archive.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 64);
}

// Compares the verifier with two outside views: the inventory's line count and a digest made by
// command line tools. Three chunks give three recovery sets and three seek tables; nine frames
// make three for each chunk.
TEST(RunVerify, PassesAnIntactArchiveAndAgreesWithZstd) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeFixtureArchive(dir / "archive");
    const VerifySummary summary = runVerify(dir / "archive", true);
    EXPECT_EQ(summary.filesChecked, listedFiles(dir / "archive"));
    EXPECT_EQ(summary.par2Sets, 3u);
    EXPECT_EQ(summary.par2Healthy, 3u);
    EXPECT_TRUE(summary.rawImageVerified);
    EXPECT_EQ(summary.signature, "unsigned");
    EXPECT_TRUE(summary.frameIndexPresent);
    EXPECT_TRUE(summary.frameIndexMatches);
    EXPECT_EQ(summary.frameIndexFrames, 9u);
    EXPECT_EQ(summary.seekTablesMatched, 3u);
    EXPECT_EQ(zstdImageSha256(dir / "archive", fixture.manifest), fixture.manifest.raw_image_sha256);
}

TEST(RunVerify, WithoutRecoveryDataOrIndexStillChecksSeekTables) {
    TempDir dir;
    test::FixtureArchiveOptions options;
    options.recoveryData = false;
    options.frameIndex = false;
    test::makeFixtureArchive(dir / "archive", options);
    const VerifySummary summary = runVerify(dir / "archive", false);
    EXPECT_EQ(summary.par2Sets, 0u);
    EXPECT_EQ(summary.par2Healthy, 0u);
    EXPECT_FALSE(summary.frameIndexPresent);
    EXPECT_EQ(summary.seekTablesMatched, 3u);
    EXPECT_FALSE(summary.rawImageVerified);
}

// One damage per case, applied to a fresh archive and entered in its inventory
// where the damage is meant to get past the file check.
struct DamageCase {
    const char* what;
    std::function<void(const fs::path&, ArchiveManifest&)> damage;
    // Called after the damage, so it can hash the damaged file or use edited manifest fields. It
    // returns the beginning of the expected message, not always the whole.
    std::function<std::string(const fs::path&, const ArchiveManifest&)> message;
    // Mode of the first run; the second is full in any case. It is true for damage that shows when
    // the decoded image is compared with the manifest.
    bool full = false;
    // Picks, with frameIndex, the pristine archive a case starts from. Both are off where sets or
    // an index made from the original chunks would no longer fit the altered ones.
    bool recoveryData = true;
    bool frameIndex = true;
};

// The inventory hashes files as they are on disk, so it has to follow the new manifest. The other
// way round its manifest entry would be stale, and the file check would stop the run before the
// check a case is about.
void relist(const fs::path& archive, const ArchiveManifest& manifest) {
    writeManifest(archive, manifest);
    writeArchiveSha256(archive);
}

TEST(RunVerify, StopsAtTheFirstFailingCheckWithItsSentence) {
    const DamageCase cases[] = {
        {"flipped chunk byte",
         [](const fs::path& a, ArchiveManifest& m) { test::flipByte(a / m.chunks[1].filename, 1000); },
         [](const fs::path& a, const ArchiveManifest& m) {
             // There is no relist in this case, so the inventory keeps the old digest and the file
             // check fails. The expected digest is still the original; the other is taken from the
             // damaged file.
             return "SHA-256 mismatch for " + m.chunks[1].filename + " (expected " + m.chunks[1].sha256 +
                    ", got " + hashFileSha256(a / m.chunks[1].filename) + ")";
         }},
        {"health link with another case",
         [](const fs::path& a, ArchiveManifest& m) {
             // The name differs from the accepted one, used in the next case, only in its
             // capitals, so this pins a case-sensitive comparison that comes before the digest
             // check.
             writeFile(a / "Drive-Health.toml", "x");
             m.source_health_file = "Drive-Health.toml";
             m.source_health_sha256 = std::string(64, '0');
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("manifest contains an invalid source-health link");
         }},
        {"health evidence changed",
         [](const fs::path& a, ArchiveManifest& m) {
             writeFile(a / "drive-health.toml", "x");
             m.source_health_file = "drive-health.toml";
             m.source_health_sha256 = std::string(64, '0');
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("source health evidence SHA-256 mismatch");
         }},
        {"invalid undeclared signature",
         [](const fs::path& a, ArchiveManifest& m) {
             writeFile(a / "manifest.toml.p7s", "not a signature");
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("manifest signature is invalid: ");
         }},
        {"claimed set without volumes",
         [](const fs::path& a, ArchiveManifest& m) {
             // Removes the last chunk's volumes but leaves its base file, so three base sets are
             // still found and the failure has to come from the volumes. rfind with position 0
             // tests for a prefix.
             for (const auto& e : fs::directory_iterator(a))
                 if (e.path().filename().string().rfind(m.chunks[2].filename + ".vol", 0) == 0)
                     fs::remove(e.path());
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest& m) {
             return "manifest claims PAR2 was generated, but recovery volume is missing for chunk: " +
                    m.chunks[2].filename;
         }},
        {"claimed set missing",
         [](const fs::path& a, ArchiveManifest& m) {
             fs::rename(a / (m.chunks[0].filename + ".par2"), a / "elsewhere.bin");
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string(
                 "manifest claims PAR2 was generated for 3 chunks, but found 2 PAR2 base sets");
         }},
        {"damaged recovery volume",
         [](const fs::path& a, ArchiveManifest& m) {
             // Cuts the volumes to 100 bytes and the base file to 10, which leaves nothing usable
             // to check chunk 1 against. The file names stay, so three sets are counted and two
             // are healthy.
             for (const auto& e : fs::directory_iterator(a))
                 if (e.path().filename().string().rfind(m.chunks[1].filename + ".vol", 0) == 0)
                     fs::resize_file(e.path(), 100);
             fs::resize_file(a / (m.chunks[1].filename + ".par2"), 10);
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("PAR2 verification failed: 2/3 sets healthy");
         }},
        {"frame index disagrees",
         [](const fs::path& a, ArchiveManifest& m) {
             std::string index = readFile(a / "image.index");
             // The new number has as many digits as the old, so the index keeps its length and
             // layout and is wrong in one value alone.
             index.replace(index.rfind("262144"), 6, "262143");
             writeFile(a / "image.index", index);
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("frame index does not match the archive: ");
         }},
        {"seek table disagrees",
         [](const fs::path& a, ArchiveManifest& m) {
             // The first entry's decompressed size in a table without checksums:
             // 8 header bytes, then compressed size, then decompressed size.
             const fs::path chunk = a / m.chunks[0].filename;
             std::string bytes = readFile(chunk);
             // 17 is the 8-byte header plus a 9-byte footer, and three frames take 8 bytes each,
             // so the table is the last 41 bytes of the chunk.
             const std::size_t table = bytes.size() - (8 * 3 + 17);
             // Sizes are stored little-endian, so this is the lowest byte: flipping its last bit
             // turns 262144 into 262145, and the table still parses.
             bytes[table + 8 + 4] = static_cast<char>(bytes[table + 8 + 4] ^ 1);
             writeFile(chunk, bytes);
             m.chunks[0].sha256 = hashFileSha256(chunk);
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest& m) {
             return "seek table does not match the frames of " + m.chunks[0].filename;
         },
         false, false, false},
        {"raw hash differs",
         [](const fs::path& a, ArchiveManifest& m) {
             m.raw_image_sha256 = std::string(64, 'e');
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return "raw image SHA-256 mismatch: manifest says " + std::string(64, 'e') + " got ";
         },
         true},
        {"last chunk truncated inside a frame",
         [](const fs::path& a, ArchiveManifest& m) {
             // Without seek tables nothing scans the frames before the full hash.
             for (ChunkRecord& record : m.chunks) {
                 record.compressed_size -= 8 * 3 + 17;
                 fs::resize_file(a / record.filename, record.compressed_size);
                 record.sha256 = hashFileSha256(a / record.filename);
             }
             const fs::path chunk = a / m.chunks[2].filename;
             // The file is cut before the record is halved; the other order would leave a quarter.
             // With size and digest renewed, the loss shows when the image is decoded: it falls
             // short of 2359296 bytes, nine frames of 262144.
             fs::resize_file(chunk, m.chunks[2].compressed_size / 2);
             m.chunks[2].compressed_size /= 2;
             m.chunks[2].sha256 = hashFileSha256(chunk);
             relist(a, m);
         },
         [](const fs::path&, const ArchiveManifest&) {
             return std::string("raw image size mismatch: manifest says 2359296 got ");
         },
         true, false, false},
    };
    // Each case damages its own copy of a fresh archive of its kind: making one
    // (chunks compressed, recovery sets made) costs far more than copying it.
    TempDir pristine;
    std::map<std::pair<bool, bool>, test::FixtureArchive> made;
    for (const DamageCase& c : cases) {
        const std::pair<bool, bool> kind{c.recoveryData, c.frameIndex};
        // The table uses two kinds, both features on or both off, so two archives are built, in
        // folders named "11" and "00".
        const fs::path source = pristine / (std::to_string(kind.first) + std::to_string(kind.second));
        if (!made.count(kind)) {
            test::FixtureArchiveOptions options;
            options.recoveryData = c.recoveryData;
            options.frameIndex = c.frameIndex;
            made.emplace(kind, test::makeFixtureArchive(source, options));
        }
        TempDir dir;
        test::copyArchive(source, dir / "archive");
        // This is a copy, because the damage edits the manifest and later cases of the same kind
        // need the original.
        test::FixtureArchive fixture = made.at(kind);
        c.damage(dir / "archive", fixture.manifest);
        const std::string expected = c.message(dir / "archive", fixture.manifest);
        // The full image check runs beside the others; a failure it meets too
        // must not take the place of the earlier check's.
        for (const bool full : {c.full, true}) {
            const std::string got = failureOf([&] { runVerify(dir / "archive", full); });
            // Compares the beginning alone, since some messages go on with a value the case does
            // not predict. A message that is too short gives a shorter substring and fails without
            // throwing.
            EXPECT_EQ(got.substr(0, expected.size()), expected)
                << c.what << (full ? " (full)" : "") << ": " << got;
        }
    }
}

// A planted sparse file under the name of a file whose size the archive bounds
// is refused by its size, before hours of hashing zeros.
TEST(RunVerify, RefusesAnOversizedBoundedFileBeforeHashingIt) {
    TempDir dir;
    const fs::path clean = dir / "clean";
    const test::FixtureArchive fixture = test::makeFixtureArchive(clean);
    const std::vector<std::string> names{"ARCHIVE_STATUS.txt",
                                         "image.index",
                                         "image-files.tsv",
                                         "SUMMARY.txt",
                                         "README.txt",
                                         "RECOVERY.md",
                                         fixture.chunkName(0) + ".par2"};
    for (const std::string& name : names) {
        const fs::path archive = dir / "copy";
        fs::remove_all(archive);
        fs::copy(clean, archive, fs::copy_options::recursive);
        if (!fs::exists(archive / name)) {
            writeFile(archive / name, "x");
            updateArchiveSha256(archive, {name});
        }
        const std::optional<std::uint64_t> limit = archiveFileSizeLimit(name);
        ASSERT_TRUE(limit.has_value()) << name;
        // One byte over the limit is the smallest size to refuse. truncate extends the file
        // without writing data, and the inventory is not renewed, so a verifier that hashed first
        // would report a mismatch instead.
        ASSERT_EQ(::truncate((archive / name).c_str(), static_cast<off_t>(*limit + 1)), 0) << name;
        // The frame index is bounded tighter still, by the frames its manifest implies.
        const std::uint64_t shown =
            name == "image.index" ? frameIndexSizeBound(readManifest(archive)) : *limit;
        EXPECT_EQ(test::errorOf([&] { runVerify(archive, false); }),
                  (archive / name).string() + " is larger than " + std::to_string(shown) +
                      " bytes, more than this file ever holds")
            << name;
    }
}

// A manifest edited to a chunk size the file does not have, with the list
// updated to match, fails both verify modes.
TEST(RunVerify, ComparesEachChunkSizeWithTheManifest) {
    TempDir dir;
    const fs::path archive = dir / "archive";
    test::FixtureArchive fixture = test::makeFixtureArchive(archive);
    const std::uint64_t real = fs::file_size(archive / fixture.chunkName(1));
    // The second value is the largest a 64-bit size can hold; it must survive the written manifest
    // and reach the message unchanged.
    for (const std::uint64_t claimed : {std::uint64_t{1234}, ~std::uint64_t{0}}) {
        fixture.manifest.chunks[1].compressed_size = claimed;
        writeManifest(archive, fixture.manifest);
        writeArchiveSha256(archive);
        for (const bool full : {false, true})
            EXPECT_EQ(test::errorOf([&] { runVerify(archive, full); }),
                      "chunk " + fixture.chunkName(1) + " size mismatch: manifest says " +
                          std::to_string(claimed) + " but file is " + std::to_string(real) + " bytes")
                << claimed << (full ? " full" : "");
    }
}

TEST(RunVerify, ACancelEndsIt) {
    TempDir dir;
    test::makeFixtureArchive(dir / "archive");
    TempDir control;
    // The control directory setting ends with the child, so later tests in this process are not
    // cancelled.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit code tells the outcomes apart: 0 for the expected message, 1 if the verifier
        // finished, 2 for a cancel worded otherwise, 3 for another exception.
        int code = 1;
        try {
            writeFile(control / "cancel", "");
            setControlDirectory(control.path());
            runVerify(dir / "archive", true);
        } catch (const CancelledError& error) {
            code = std::string(error.what()) == "cancelled by user during archive verification" ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    // The child leaves through _exit, which runs no destructors, so the temporary folders are left
    // for the parent to remove after this wait.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tvn
