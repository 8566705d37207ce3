// FAT and exFAT volumes archived by `tolvane-cli archive`: the capture's
// catalogue lists them like fls, and every file read back through the archive's
// compressed image has its source file's SHA-256.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "filesystems/fat/exfat_builder.h"
#include "filesystems/fat/fat_fixture.h"
#include "image/archive_image_source.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Archives an image as root on behalf of the test user, so that the capture's
// catalogue step runs its reader as that user; returns the archive folder.
fs::path archiveImage(const test::TempDir& dir, const fs::path& image) {
    const passwd* user = ::getpwnam("tolvane-test");
    if (user == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
    fs::permissions(dir.path(), fs::perms(0755));
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path out = dir / "out";
    const auto result =
        test::runCommand({test::cliPath(), "archive", "--from-image", image.string(), "--out", out.string(),
                          "--zstd-level", "1"},
                         {},
                         {"SUDO_UID=" + std::to_string(user->pw_uid),
                          "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
    if (result.status != 0) throw std::runtime_error("archive failed: " + result.err);
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory()) return entry.path();
    throw std::runtime_error("archive made no folder");
}

// The catalogue the capture recorded, as fls-style lines of its one volume.
std::set<std::string> catalogueListing(const fs::path& archive, const std::string& filesystem) {
    const ImageCatalog catalog = readImageCatalog(archive);
    EXPECT_FALSE(catalog.partial);
    std::set<std::string> out;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.volume, 1u);
        EXPECT_EQ(e.filesystem, filesystem);
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        if (!e.path.empty()) out.insert(std::string(e.kind == "directory" ? "d " : "r ") + e.path);
    }
    return out;
}

// path -> SHA-256 of every file as read through the archive's image source.
std::map<std::string, std::string> hashesThroughArchive(const fs::path& archive) {
    ArchiveImageSource source(archive);
    const auto volumes = imageVolumes(source, 512);
    EXPECT_EQ(volumes.size(), 1u);
    auto reader = openFilesystem(source, volumes.at(0));
    std::map<std::string, std::string> out;
    for (const ImageFile& e : test::walkAll(*reader)) {
        if (e.directory) continue;
        const FileLayout layout = reader->layout(e);
        EXPECT_EQ(layout.state, FileState::intact) << e.path;
        out[e.path] = test::fat::sha256Hex(test::fat::readThroughLayout(source, layout, e.size));
    }
    return out;
}

TEST(FatArchive, CatalogueAndContentsThroughTheArchiveMatchTheSource) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "needs root to archive on behalf of the unprivileged test user";
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    test::TempDir dir;
    const fs::path archive = archiveImage(dir, image.image);

    std::set<std::string> fls;
    for (const std::string& line : test::flsListing(image.image))
        fls.insert(line == "r 100%.txt" ? "r 100%25.txt" : line);  // a short name's '%' is written %25
    EXPECT_EQ(catalogueListing(archive, "FAT16"), fls);

    const auto sums = test::sha256sumTree(image.source);
    const auto hashes = hashesThroughArchive(archive);
    EXPECT_EQ(hashes.size(), sums.size());
    for (const auto& [path, sum] : hashes) {
        const std::string stored = path == "100%25.txt" ? "100%.txt" : path;
        ASSERT_TRUE(sums.contains(stored)) << path;
        EXPECT_EQ(sum, sums.at(stored)) << path;
    }
}

// sudo gives root the union of its own umask and the user's, so a private user
// (umask 077) runs the capture as root under 077. The unelevated workers must
// still reach the archive: the catalogue lists the volume, the allocation plan
// holds its used ranges and no note of a failed read, and the files stay private.
TEST(FatArchive, UnderARootUmaskOf077TheUnelevatedWorkersStillReadTheArchive) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "needs root to archive on behalf of the unprivileged test user";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const test::FatImage& image = test::fatFixture().image("fat16-512x2");
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path out = dir / "out";
    // A regression makes each of the workers' reads wait out its deadline; the
    // cap only turns that into a failure instead of a stuck test.
    const auto result =
        test::runCommand({"timeout", "-s", "KILL", "300", "sh", "-c", "umask 077 && exec \"$0\" \"$@\"",
                          test::cliPath(), "archive", "--from-image", image.image.string(), "--out",
                          out.string(), "--zstd-level", "1", "--allocation-priority"},
                         {},
                         {"SUDO_UID=" + std::to_string(user->pw_uid),
                          "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
    ASSERT_EQ(result.status, 0) << result.err;
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory()) archive = entry.path();
    ASSERT_FALSE(archive.empty());

    std::set<std::string> fls;
    for (const std::string& line : test::flsListing(image.image))
        fls.insert(line == "r 100%.txt" ? "r 100%25.txt" : line);
    EXPECT_EQ(catalogueListing(archive, "FAT16"), fls);

    const std::string plan = test::readFile(archive / "allocation-order.txt");
    EXPECT_NE(plan.find("\nA "), std::string::npos) << plan;
    EXPECT_EQ(plan.find("\nN "), std::string::npos) << plan;

    for (const char* name : {"manifest.toml", "image.img.zst.part0001"}) {
        const auto perms = fs::status(archive / name).permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
    }
}

// extract-files run as the test user over the whole volume: every written file
// has its source's SHA-256, and the report's output_sha256 values pass sha256sum -c.
TEST(FatArchive, ExtractFilesWritesEverySourceFile) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const test::FatImage& image = test::fatFixture().image("fat32-512x1");
    test::TempDir dir;
    const fs::path archive = archiveImage(dir, image.image);
    const passwd* user = ::getpwnam("tolvane-test");
    const fs::path parent = dir / "extracted";
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path out = parent / "out";
    const auto run =
        test::runCommand(test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(),
                                                       out.string(), "--volume", "1", "--path", "/"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto sums = test::sha256sumTree(image.source);
    const auto written = test::sha256sumTree(out / "files");
    EXPECT_EQ(written.size(), sums.size());
    for (const auto& [path, sum] : written) {
        const std::string stored = path == "100%25.txt" ? "100%.txt" : path;
        ASSERT_TRUE(sums.contains(stored)) << path;
        EXPECT_EQ(sum, sums.at(stored)) << path;
    }
    const auto outputs = test::runCommand(
        {"jq", "-r",
         "select(.output_sha256) | .output_sha256 + \"  \" + (.output_path // (\"files/\" + .path))",
         (out / "extraction-report.ndjson").string()});
    ASSERT_EQ(outputs.status, 0) << outputs.err;
    const auto check =
        test::runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c", "sh", out.string()}, outputs.out);
    EXPECT_EQ(check.status, 0) << outputs.out << check.out << check.err;
}

TEST(FatArchive, ExfatVolumeThroughTheArchive) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "needs root to archive on behalf of the unprivileged test user";
    test::TempDir dir;
    const fs::path image = dir / "exfat.img";
    const std::string big = test::patternBytes(300'000, 7);
    test::buildExfat(image, {{.name = "Photo 0001.jpg", .data = big},
                             {.name = "DCIM",
                              .directory = true,
                              .children = {{.name = "chained.mov", .data = big, .fatChain = true},
                                           {.name = "tail.bin", .data = "valid", .size = 9000}}}});
    const fs::path archive = archiveImage(dir, image);
    EXPECT_EQ(catalogueListing(archive, "exFAT"), test::flsListing(image));
    const auto hashes = hashesThroughArchive(archive);
    std::string tail = "valid";
    tail.resize(9000, '\0');
    EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"Photo 0001.jpg", test::fat::sha256Hex(big)},
                                                          {"DCIM/chained.mov", test::fat::sha256Hex(big)},
                                                          {"DCIM/tail.bin", test::fat::sha256Hex(tail)}}));
}

}  // namespace
}  // namespace tvn
