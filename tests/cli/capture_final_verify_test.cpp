// The capture's final verify reads the files that are final while the
// catalogue's worker still runs, each chunk checked against its recovery set
// in the same read, and after the catalogue is installed reads only what came
// or changed since: every listed file is read exactly once, and a file changed
// after its early read is read again, its recovery set checked again with it.
// A verify of the finished archive later reads everything itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/sha256_inventory.h"
#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "par2/digest.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "verify/archive_verify.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kImageMiB = 1u << 20;
const std::vector<std::string> kCatalogFiles{"image-files.tsv", "image-catalog-unavailable.txt"};

// Records the files hashed while it lives, relative to the archive.
class HashedFiles {
public:
    explicit HashedFiles(const fs::path& archive) {
        detail::setHashedFileObserver([this, archive](const fs::path& shown) {
            const std::lock_guard lock(mutex_);
            ++counts_[shown.lexically_relative(archive).generic_string()];
        });
    }
    ~HashedFiles() { detail::setHashedFileObserver({}); }
    HashedFiles(const HashedFiles&) = delete;
    HashedFiles& operator=(const HashedFiles&) = delete;

    std::map<std::string, int> counts() const {
        const std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

void flipByteOf(const fs::path& file, std::streamoff at) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(at);
    const char byte = static_cast<char>(stream.get() ^ 0x5a);
    stream.seekp(at);
    stream.put(byte);
}

// The archive's recovery sets (base set files), by path relative to it.
std::vector<std::string> baseSetsOf(const ArchiveSha256Map& listed) {
    std::vector<std::string> sets;
    for (const auto& [path, hash] : listed)
        if (path.ends_with(".par2") && path.find(".vol") == std::string::npos) sets.push_back(path);
    return sets;
}

TEST(CaptureFinalVerify, ReadsEveryListedFileOnceAndAgainWhatChangedAfterItsEarlyRead) {
    test::TempDir dir;
    const fs::path image = dir / "disk.raw";
    test::writeFile(image, test::diskLikeBytes(40 * kImageMiB, 5));
    const std::string sourceSha = test::sha256Of(image);

    const fs::path chunk = "image.img.zst.part0002";
    const struct {
        const char* name;
        // Runs after the early reads, before the verify that decides.
        std::function<void(const fs::path& archive)> between;
        std::vector<std::string> readAgain;  // besides the catalogue's files
        bool par2Again;                      // the verify checks a recovery set itself
        std::string error;                   // of the capture; empty when it passes
    } cases[] = {
        {"nothing changes", [](const fs::path&) {}, {}, false, ""},
        {"a file rewritten and listed again",
         [](const fs::path& archive) {
             test::writeFile(archive / "SUMMARY.txt", test::readFile(archive / "SUMMARY.txt") + "amended\n");
             updateArchiveSha256(archive, {"SUMMARY.txt"});
         },
         {"SUMMARY.txt"},
         false,
         ""},
        {"a chunk damaged in place",
         [&](const fs::path& archive) { flipByteOf(archive / chunk, 100); },
         {chunk.string()},
         false,
         "SHA-256 mismatch for image.img.zst.part0002"},
        {"a recovery file damaged in place",
         [&](const fs::path& archive) { flipByteOf(archive / "image.img.zst.part0002.par2", 80); },
         {"image.img.zst.part0002.par2"},
         false,
         "SHA-256 mismatch for image.img.zst.part0002.par2"},
        // The inventory vouches for the new bytes; only the set can tell.
        {"a chunk damaged and listed again",
         [&](const fs::path& archive) {
             flipByteOf(archive / chunk, 100);
             updateArchiveSha256(archive, {chunk.string()});
         },
         {chunk.string()},
         true,
         "PAR2 verification failed: 1/2 sets healthy"},
        // The same bytes in another file: what the early pass read is gone.
        {"a recovery file replaced by a copy of itself",
         [](const fs::path& archive) {
             const fs::path file = archive / "image.img.zst.part0002.par2";
             const std::string bytes = test::readFile(file);
             fs::remove(file);
             test::writeFile(file, bytes);
         },
         {"image.img.zst.part0002.par2"},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string("out-") + c.name);
        const ArchiveOptions options = test::quickImageCapture(image, out, "final-verify");

        CheckedArchive earlyPass;
        std::map<std::string, int> late;
        std::uint64_t lateMd5Bytes = 0;
        fs::path archive;
        CaptureServices services = captureServices();
        const auto verify = services.verify;
        services.verify = [&](const fs::path& at, const CheckedArchive& alreadyChecked) {
            archive = at;
            earlyPass = alreadyChecked;
            c.between(at);
            const HashedFiles hashed(at);
            // The early pass has ended: every MD5 from here on is the verify's.
            struct Keep {
                std::map<std::string, int>& into;
                const HashedFiles& from;
                std::uint64_t& md5Bytes;
                std::uint64_t md5Before = par2::Md5::bytesHashed();
                ~Keep() {
                    into = from.counts();
                    md5Bytes = par2::Md5::bytesHashed() - md5Before;
                }
            } keep{late, hashed, lateMd5Bytes};
            return verify(at, alreadyChecked);
        };
        const std::string error = test::errorOf([&] { runArchive(options, services); });
        EXPECT_NE(error.find(c.error.empty() ? "(no error)" : c.error), std::string::npos) << error;
        ASSERT_FALSE(archive.empty());

        const CheckedArchiveFiles& early = earlyPass.files;
        const ArchiveSha256Map listed = readArchiveSha256(archive);
        // Each chunk was checked against its set in its one early read.
        const std::vector<std::string> sets = baseSetsOf(listed);
        ASSERT_EQ(sets.size(), 2u);
        for (const std::string& set : sets) {
            SCOPED_TRACE(set);
            ASSERT_TRUE(earlyPass.intactSets.contains(set));
            EXPECT_EQ(earlyPass.intactSets.at(set).protectedFile, set.substr(0, set.size() - 5));
        }
        if (c.par2Again) {
            EXPECT_GE(lateMd5Bytes, fs::file_size(archive / chunk));
        } else {
            EXPECT_EQ(lateMd5Bytes, 0u) << "no recovery set is checked twice";
        }

        std::vector<std::string> catalogFiles;
        for (const std::string& name : kCatalogFiles)
            if (listed.contains(name)) catalogFiles.push_back(name);
        EXPECT_EQ(catalogFiles.size(), 1u) << "the catalogue phase lists its outcome";
        for (const auto& [path, hash] : listed) {
            SCOPED_TRACE(path);
            const bool readEarly = early.contains(path);
            const int readLate = late.contains(path) ? late.at(path) : 0;
            const bool expectLate =
                std::find(c.readAgain.begin(), c.readAgain.end(), path) != c.readAgain.end();
            if (readEarly && !expectLate) {
                EXPECT_EQ(early.at(path).sha256, hash);
            }
            if (expectLate) {
                EXPECT_TRUE(readEarly);
                EXPECT_EQ(readLate, 1);
            } else if (c.error.empty()) {
                // Read once: early, or late when it was written after the early reads.
                EXPECT_EQ(int{readEarly} + readLate, 1);
            }
        }
        for (const std::string& name : catalogFiles) {
            EXPECT_FALSE(early.contains(name)) << name << " is written after the early reads";
            if (c.error.empty()) {
                EXPECT_EQ(late[name], 1) << name;
            }
        }
        if (!c.error.empty()) continue;
        test::expectCompleteArchive(archive, sourceSha);

        // A verify run later trusts nothing from the capture.
        const HashedFiles hashed(archive);
        const std::uint64_t md5Before = par2::Md5::bytesHashed();
        const VerifySummary summary = runArchiveCheck(archive, false);
        EXPECT_EQ(summary.par2Healthy, 2u);
        std::uint64_t chunkBytes = 0;
        for (const std::string& set : sets)
            chunkBytes += fs::file_size(archive / set.substr(0, set.size() - 5));
        EXPECT_GE(par2::Md5::bytesHashed() - md5Before, chunkBytes);
        const std::map<std::string, int> laterReads = hashed.counts();
        for (const auto& [path, hash] : listed) {
            EXPECT_EQ(laterReads.contains(path) ? laterReads.at(path) : 0, 1) << path;
        }
    }
}

}  // namespace
}  // namespace tvn
