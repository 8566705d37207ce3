/*
 * Checks that writeRecoveryDocs puts README.txt, RECOVERY.md and the format specifications into an
 * archive, copying from a tool root. The tests run it through writeDocsLogging and compare both
 * the log and the files left behind. The guide compiled into the program is the reference: the
 * archive must end up with exactly those bytes whether the tool root has the same guide, a
 * different one or none. The source tree serves as a complete tool root, and temporary folders
 * stand in for incomplete ones.
 */
#include "archive/recovery_docs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "archive/digest.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Set by the build. The tests read the source tree while they run, so it has to be present on the
// machine that runs them.
const std::filesystem::path kSourceRoot = TVN_SOURCE_DIR;

// Runs the docs writer and returns what it logged.
std::string writeDocsLogging(const std::filesystem::path& archive, const std::filesystem::path& toolRoot) {
    // GoogleTest allows one stderr capture at a time, and it lasts until GetCapturedStderr ends
    // it.
    testing::internal::CaptureStderr();
    writeRecoveryDocs(archive, toolRoot);
    return testing::internal::GetCapturedStderr();
}

TEST(RecoveryDocs, ShipsTheBuiltInGuideAtTheToolRoot) {
    // If the checked-in guide and the built-in one drifted apart, an archive written from this
    // tree would fall back to the built-in text with a warning.
    EXPECT_EQ(readFile(kSourceRoot / "RECOVERY.md"), embedded::kRecoveryGuide);
    // Allows newlines and printable ASCII, so tabs, carriage returns and UTF-8 bytes fail. Bytes
    // from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7E).
    EXPECT_TRUE(std::all_of(kArchiveReadme.begin(), kArchiveReadme.end(),
                            [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }));
}

TEST(RecoveryDocs, CopiesTheVersionMatchedGuideAndEverySpecification) {
    TempDir archive;
    const std::string log = writeDocsLogging(archive.path(), kSourceRoot);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(readFile(archive / "README.txt"), kArchiveReadme);
    EXPECT_EQ(readFile(archive / "RECOVERY.md"), embedded::kRecoveryGuide);
    std::size_t shipped = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kSourceRoot / "specs")) {
        ++shipped;
        EXPECT_EQ(readFile(archive / "specs" / entry.path().filename()), readFile(entry.path()))
            << entry.path();
    }
    // With an empty specs folder the loop above would pass without comparing anything.
    EXPECT_GE(shipped, 7u);
    EXPECT_NE(log.find("Wrote " + std::to_string(shipped) + " format specification(s) to specs/"),
              std::string::npos);
    // The shipped copies are the published documents, unchanged (hashes from specs/README.md).
    const struct {
        const char* name;
        const char* sha256;
    } published[] = {
        {"par2-specification-v2.0.html", "6c8bd6fd3237d3eb4a94715bc32c3975d08a87b1a2918650ed38e1f03f7655e1"},
        {"rfc8878-zstandard.txt", "8ee6be03534113f5689cda75b9539a02e0704a2506d420814223e506420aeea4"},
        {"fips-180-4-sha256.pdf", "0455b406d89648d20cbde375561e19c245b9815e894164c2670772e3d54deb82"},
        {"toml-v1.0.0.md", "8c285ecc00c93bdd35749ecf676e518fe0dcea3d0a51a44a77f1b48acdae61bd"},
        {"rfc1321-md5.txt", "284a79d148400d9cd2a423211d1103b5cef0fb9256a4cbe6d7ebe5197c3149dd"},
        {"LICENSE-GFDL-1.2.txt", "d8e94ae5fdb5433fcae2961aeb1a8cf17174d6f4a0465d24bf37dd8a038bd439"},
    };
    // The loop above proves that the copies equal the source tree. These hashes also catch a
    // source file that was itself altered, for example by a line-ending conversion.
    for (const auto& p : published) EXPECT_EQ(hashFileSha256(archive / "specs" / p.name), p.sha256) << p.name;
}

TEST(RecoveryDocs, FallsBackToTheBuiltInGuide) {
    TempDir root;
    TempDir archive;
    std::string log = writeDocsLogging(archive.path(), root.path());
    EXPECT_NE(log.find("external RECOVERY.md unavailable; using embedded build-time guide. Source: " +
                       (root / "RECOVERY.md").string() + " (not found)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("format specifications not found at " + (root / "specs").string() +
                       "; this archive will not carry its own copies"),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(archive / "RECOVERY.md"), embedded::kRecoveryGuide);

    std::string altered(embedded::kRecoveryGuide);
    // Flips one bit and keeps the length, so the guide has to be compared by content to notice it.
    altered[altered.size() / 2] ^= 1;
    writeFile(root / "RECOVERY.md", altered);
    log = writeDocsLogging(archive.path(), root.path());
    EXPECT_NE(
        log.find("external RECOVERY.md is not the version-matched guide; using embedded build-time guide "
                 "(content does not match this Tolvane build)"),
        std::string::npos)
        << log;
    EXPECT_EQ(readFile(archive / "RECOVERY.md"), embedded::kRecoveryGuide);
}

TEST(RecoveryDocs, CopiesOnlyRegularFilesOfSpecsAndOverwrites) {
    TempDir root;
    TempDir archive;
    // The exact guide is needed here, or its warning would break the check for a log without WARN.
    writeFile(root / "RECOVERY.md", std::string(embedded::kRecoveryGuide));
    std::filesystem::create_directories(root / "specs" / "subfolder");
    writeFile(root / "specs" / "one.txt", "1");
    writeFile(root / "specs" / "two.txt", "2");
    std::filesystem::create_directories(archive / "specs");
    writeFile(archive / "specs" / "one.txt", "old copy");
    // The second run meets the files of the first and must give the same count of 2, which leaves
    // out the subfolder.
    for (int run = 0; run < 2; ++run) {
        const std::string log = writeDocsLogging(archive.path(), root.path());
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
        EXPECT_NE(log.find("Wrote 2 format specification(s) to specs/"), std::string::npos) << log;
    }
    EXPECT_EQ(readFile(archive / "specs" / "one.txt"), "1");
    EXPECT_FALSE(std::filesystem::exists(archive / "specs" / "subfolder"));

    // A link planted where a copy goes is replaced, not written through.
    TempDir elsewhere;
    writeFile(elsewhere / "victim", "untouched");
    std::filesystem::remove(archive / "specs" / "two.txt");
    // Opening this path for writing would follow the link and change the victim, so the writer has
    // to replace the name itself.
    std::filesystem::create_symlink(elsewhere / "victim", archive / "specs" / "two.txt");
    writeDocsLogging(archive.path(), root.path());
    EXPECT_EQ(readFile(elsewhere / "victim"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(archive / "specs" / "two.txt"));
    EXPECT_EQ(readFile(archive / "specs" / "two.txt"), "2");
}

}  // namespace
}  // namespace tvn
