// The capture's final verify reads the files that are final while the
// catalogue's worker still runs, and after the catalogue is installed reads
// only what came or changed since: every listed file is read exactly once, and
// a file changed after its early read is read again.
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
#include "support/test_support.h"
#include "util/errors.h"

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

TEST(CaptureFinalVerify, ReadsEveryListedFileOnceAndAgainWhatChangedAfterItsEarlyRead) {
    test::TempDir dir;
    const fs::path image = dir / "disk.raw";
    test::writeFile(image, test::diskLikeBytes(40 * kImageMiB, 5));
    const std::string sourceSha = test::sha256Of(image);

    const struct {
        const char* name;
        // Runs after the early reads, before the verify that decides.
        std::function<void(const fs::path& archive)> between;
        std::vector<std::string> readAgain;  // besides the catalogue's files
        std::string error;                   // of the capture; empty when it passes
    } cases[] = {
        {"nothing changes", [](const fs::path&) {}, {}, ""},
        {"a file rewritten and listed again",
         [](const fs::path& archive) {
             test::writeFile(archive / "SUMMARY.txt", test::readFile(archive / "SUMMARY.txt") + "amended\n");
             updateArchiveSha256(archive, {"SUMMARY.txt"});
         },
         {"SUMMARY.txt"},
         ""},
        {"a chunk damaged in place",
         [](const fs::path& archive) {
             std::fstream chunk(archive / "image.img.zst.part0002",
                                std::ios::in | std::ios::out | std::ios::binary);
             chunk.seekg(100);
             const char byte = static_cast<char>(chunk.get() ^ 0x5a);
             chunk.seekp(100);
             chunk.put(byte);
         },
         {"image.img.zst.part0002"},
         "SHA-256 mismatch for image.img.zst.part0002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string("out-") + c.name);
        const ArchiveOptions options = test::quickImageCapture(image, out, "final-verify");

        CheckedArchiveFiles early;
        std::map<std::string, int> late;
        fs::path archive;
        CaptureServices services = captureServices();
        const auto verify = services.verify;
        services.verify = [&](const fs::path& at, const CheckedArchiveFiles& alreadyChecked) {
            archive = at;
            early = alreadyChecked;
            c.between(at);
            const HashedFiles hashed(at);
            struct Keep {
                std::map<std::string, int>& into;
                const HashedFiles& from;
                ~Keep() { into = from.counts(); }
            } keep{late, hashed};
            return verify(at, alreadyChecked);
        };
        const std::string error = test::errorOf([&] { runArchive(options, services); });
        EXPECT_NE(error.find(c.error.empty() ? "(no error)" : c.error), std::string::npos) << error;
        ASSERT_FALSE(archive.empty());

        const ArchiveSha256Map listed = readArchiveSha256(archive);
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
        if (c.error.empty()) test::expectCompleteArchive(archive, sourceSha);
    }
}

}  // namespace
}  // namespace tvn
