// A capture of a disk like the demo's (an ext4 and a FAT partition behind an MBR)
// records the files of its filesystems in image-files.tsv.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "image/image_catalog.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Runs a setup tool and returns its standard output. A failing tool throws, which GoogleTest
// reports as a failed test, so a broken image stops the test at its cause. Captures call
// test::runCommand directly because their status is asserted. argv must not be empty, as the error
// text uses argv[0].
std::string run(const std::vector<std::string>& argv, const std::string& input = {}) {
    const auto r = test::runCommand(argv, input);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

// Builds an ext4 image from a folder, places it in a partitioned disk, captures the disk and
// compares the catalogue with a walk of the same folder.
TEST(SampleDiskCatalog, TheExtPartitionsFilesAreListedLikeFindListsTheirFolder) {
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    if (tvn::test::runsAsRoot()) {
        EXPECT_EQ(::chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);  // the caller's own folder
    }
    const fs::path files = dir / "files";
    fs::create_directories(files / "letters" / "old");
    fs::create_directories(files / "photos");
    test::writeFile(files / "letters" / "2019-letter.txt", "Dear Ada,\nthe drive goes into the archive.\n");
    test::writeFile(files / "letters" / "old" / "empty.txt", "");
    test::writeFile(files / "photos" / "holiday.jpg", std::string(300'000, 'j'));
    const fs::path ext = dir / "ext4.img";
    // The -d option fills the filesystem from the folder without mounting it, so this step needs
    // no root rights.
    run({"mkfs.ext4", "-q", "-F", "-d", files.string(), ext.string(), "8M"});
    const fs::path disk = dir / "disk.img";
    run({"truncate", "-s", "12M", disk.string()});
    // In 512-byte sectors the 8M image is 16384 long, so it fills the first partition exactly and
    // ends at 2048 + 16384 = 18432, where the second begins. That one takes the rest of the 12M
    // and is left unformatted.
    run({"sfdisk", "-q", disk.string()},
        "label: dos\nstart=2048, size=16384, type=83\nstart=18432, type=c\n");
    // seek=2048 matches the first partition's start. Without conv=notrunc dd would cut the disk
    // off after the ext4 image and the second partition would lose its space.
    run({"dd", "if=" + ext.string(), "of=" + disk.string(), "bs=512", "seek=2048", "conv=notrunc",
         "status=none"});
    ::chmod(disk.c_str(), 0644);

    const auto capture = test::runCommand(
        {test::cliPath(), "archive", "--from-image", disk.string(), "--out", (dir / "out").string(),
         "--label", "sample", "--frame-span-mib", "1", "--skip-verify"},
        {},
        {"SUDO_UID=" + std::to_string(user->pw_uid), "SUDO_GID=" + std::to_string(user->pw_gid),
         "SUDO_USER=tolvane-test"});
    ASSERT_EQ(capture.status, 0) << capture.err;
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(dir / "out")) archive = entry.path();
    ASSERT_FALSE(fs::exists(archive / "image-catalog-unavailable.txt"))
        << test::readFile(archive / "image-catalog-unavailable.txt");
    const ImageCatalog catalog = readImageCatalog(archive);

    std::map<std::string, std::pair<std::string, std::uint64_t>> ours;
    for (const auto& e : catalog.entries) {
        // The root (empty path) and lost+found, which mkfs.ext4 adds, have no counterpart in the
        // source folder. The test is on the prefix, so a sample file whose path starts with
        // lost+found would be skipped too.
        if (e.volume != 1 || e.path.empty() || e.path.rfind("lost+found", 0) == 0) continue;
        EXPECT_EQ(e.filesystem, "ext4");
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        // Folders count as size 0 on both sides, because a folder's size depends on the filesystem
        // that holds it.
        ours[e.path] = {e.kind, e.kind == "file" ? e.size : 0};
    }
    std::map<std::string, std::pair<std::string, std::uint64_t>> expected;
    for (const auto& it : fs::recursive_directory_iterator(files)) {
        const std::string rel = it.path().lexically_relative(files).string();
        expected[rel] = {it.is_directory() ? "directory" : "file", it.is_directory() ? 0 : it.file_size()};
    }
    // Keyed by path, the maps compare without regard to listing order, and a missing or an extra
    // entry fails. Six entries are expected, for example letters/old/empty.txt as a file of size
    // 0.
    EXPECT_EQ(ours, expected);
}

// The note that some filesystems are kept only as raw bytes is given after the
// catalogue shows which filesystems the image holds, not before every capture.
TEST(SampleDiskCatalog, TheRawBytesNoteIsGivenOnlyForFilesystemsItConcerns) {
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    if (tvn::test::runsAsRoot()) {
        EXPECT_EQ(::chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);  // the caller's own folder
    }
    const fs::path ext = dir / "ext4.img";
    run({"mkfs.ext4", "-q", "-F", ext.string(), "4M"});
    const fs::path blank = dir / "blank.img";
    // truncate yields 4M of zero bytes with no filesystem in it, the case where the note is
    // expected.
    run({"truncate", "-s", "4M", blank.string()});
    const struct {
        fs::path image;
        bool noted;
    } cases[] = {{ext, false}, {blank, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.filename().string());
        ::chmod(c.image.c_str(), 0644);
        // Each image gets its own output folder, such as out-ext4, so the loop below finds just
        // one archive in it.
        const fs::path out = dir / ("out-" + c.image.stem().string());
        const auto capture =
            test::runCommand({test::cliPath(), "archive", "--from-image", c.image.string(), "--out",
                              out.string(), "--label", "note", "--skip-verify"},
                             {},
                             {"SUDO_UID=" + std::to_string(user->pw_uid),
                              "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=tolvane-test"});
        ASSERT_EQ(capture.status, 0) << capture.err;
        fs::path archive;
        for (const auto& entry : fs::directory_iterator(out)) archive = entry.path();
        // The catalogue must exist for the blank image too, so the note can't be put down to a
        // catalogue that was never written.
        ASSERT_TRUE(fs::exists(archive / "image-files.tsv"));
        const std::string log = test::readFile(archive / "archive.log");
        // Comparing the search result with c.noted checks both directions: the note must be in the
        // blank image's log and absent from the ext4 one's.
        EXPECT_EQ(log.find("are preserved as raw bytes") != std::string::npos, c.noted) << log;
    }
}

}  // namespace
}  // namespace tvn
