// A Btrfs volume behind an MBR, archived as an image: the reader worker's
// catalogue lists what our reader lists on the raw volume, and extract-files
// writes every regular file with the SHA-256 that `btrfs restore` gives it,
// compressed extents included.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "filesystems/btrfs/btrfs_fixture.h"
#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// path -> SHA-256 of every regular file below a folder.
std::map<std::string, std::string> hashTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& it : fs::recursive_directory_iterator(root))
        if (it.is_regular_file())
            out[it.path().lexically_relative(root).string()] = test::sha256Hex(test::fileBytes(it.path()));
    return out;
}

TEST(BtrfsArchive, CatalogueAndExtractFilesAgreeWithBtrfsRestore) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act as the unprivileged test user";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    const auto& kernel = test::btrfsKernelImages();
    // The compressed volume when the kernel could make it, else the mixed one.
    const fs::path volume =
        kernel.noMount.empty() ? kernel.image("compressed") : test::btrfsImages().image("mixed");
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    if (const passwd* caller = ::getpwnam("tolvane-test"))  // the caller's own folder
        (void)::chown(dir.path().c_str(), caller->pw_uid, caller->pw_gid);
    const fs::path disk = dir / "disk.img";
    const std::uint64_t volumeBytes = fs::file_size(volume);
    test::mustRun({"truncate", "-s", std::to_string(volumeBytes + (1 << 20)), disk.string()});
    const auto table =
        test::runCommand({"sfdisk", "-q", disk.string()},
                         "label: dos\nstart=2048, size=" + std::to_string(volumeBytes / 512) + ", type=83\n");
    ASSERT_EQ(table.status, 0) << table.err;
    test::mustRun({"dd", "if=" + volume.string(), "of=" + disk.string(), "bs=1M", "seek=1",
                   "conv=notrunc,sparse", "status=none"});
    const fs::path archive = dir / "archive";
    test::makeImageArchive(archive, test::readFile(disk), {.chunkRawBytes = 64 << 20, .frameSpan = 4 << 20});

    const auto worker =
        test::runCommand({test::cliPath(), "reader-worker", "catalog-files", archive.string()}, {},
                         test::testUserSudoVariables());
    ASSERT_EQ(worker.status, 0) << worker.err;
    const ImageCatalog catalog = parseImageCatalog(worker.out);
    EXPECT_TRUE(catalog.issues.empty());
    std::set<std::string> catalogued;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.volume, 1u);
        EXPECT_EQ(e.filesystem, "Btrfs");
        if (!e.path.empty()) catalogued.insert(e.path);
    }
    test::FileImageSource source(volume.string());
    BtrfsReader reader(source, test::wholeImage(volume));
    std::map<std::string, ImageFile> ours;
    test::walkTree(reader, reader.find(""), ours);
    std::set<std::string> listed;
    for (const auto& [path, f] : ours) listed.insert(path);
    EXPECT_EQ(catalogued, listed);

    const fs::path parent = dir / "extracted";
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path out = parent / "out";
    const auto run = test::runCommand(
        test::asUser("tolvane-test", {test::cliPath(), "extract-files", archive.string(), out.string(),
                                      "--volume", "1", "--path", "/", "--skip-unsupported"}));
    std::size_t unsupported = 0;
    for (const auto& [path, f] : ours) unsupported += f.unsupportedReason.empty() ? 0 : 1;
    ASSERT_GT(unsupported, 0u) << "the LZO file, or the symbolic link and FIFO of the mixed volume";
    // Skipped entries make the extraction incomplete, which its exit status says.
    ASSERT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("Skipped " + std::to_string(unsupported) + " unsupported or unreadable entries."),
              std::string::npos)
        << run.err;
    auto written = hashTree(out / "files");

    const fs::path restoredDir = dir / "restored";
    fs::create_directories(restoredDir);
    test::mustRun({"btrfs", "restore", "-s", volume.string(), restoredDir.string()});
    auto restored = hashTree(restoredDir);
    // Entries the reader lists as not extractable (LZO data) are skipped by extraction.
    for (const auto& [path, f] : ours)
        if (!f.unsupportedReason.empty()) restored.erase(test::decodePercent(path));
    std::map<std::string, std::string> decoded;
    for (const auto& [path, sum] : written) decoded[test::decodePercent(path)] = sum;
    EXPECT_EQ(decoded, restored);
    EXPECT_FALSE(decoded.empty());
}

}  // namespace
}  // namespace tvn
