/*
 * Checks how an image's file catalogue is made, printed and stored, by running the real
 * command-line program on small disks. Most cases use a disk whose two partitions hold no known
 * filesystem, so the expected catalogue is a short fixed text that can be compared whole. The same
 * text is expected from the reading command, from the worker that an elevated run goes through,
 * and from the file that indexing installs. A loop device and an ext4 volume cover a real drive
 * and a catalogue with entries. Cases that need root are skipped, or partly skipped, without it.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "archive/sha256_inventory.h"
#include "cli/capture_cli_fixture.h"
#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "sources/loop_device_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::TempDir;

// An archive of a disk with an MBR and two partitions of no known filesystem,
// readable by the test user.
struct TwoPartitionArchive {
    // Must stay declared before dir, whose initializer takes its path from it.
    TempDir temp;
    std::filesystem::path dir = temp.path() / "archive";
    std::string imageSha256;

    // Builds a 4 MiB zeroed disk, 8192 sectors of 512 bytes, and writes an MBR by hand. Its
    // entries start at byte 446 and take 16 bytes each, with the type at 4, the first sector at 8
    // and the length at 12. Partition 1 covers sectors 2048 to 4095 and partition 2 covers 4096 to
    // 6143, so both lie inside the disk.
    TwoPartitionArchive() {
        std::string raw(4 << 20, '\0');
        // MBR numbers are little-endian: 2048, or 0x800, is stored as 00 08 00 00.
        const auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) raw[at + i] = static_cast<char>(v >> (8 * i));
        };
        for (int i = 0; i < 2; ++i) {
            raw[446 + 16 * i + 4] = static_cast<char>(0x83);
            put32(446 + 16 * i + 8, 2048 + 2048 * i);
            put32(446 + 16 * i + 12, 2048);
        }
        // Without 55 AA at the end of the first sector, the table does not count as an MBR.
        raw[510] = static_cast<char>(0x55);
        raw[511] = static_cast<char>(0xAA);
        imageSha256 = test::makeImageArchive(dir, raw).raw_image_sha256;
        ::chmod(temp.path().c_str(), 0755);
    }

    // The whole catalogue for this disk: its image hash, one issue for each partition and no file
    // entries. Tests compare it byte for byte, so a stray line on standard output fails them.
    std::string expectedText() const {
        const std::string message =
            "unsupported filesystem; use whole-image extract or mounting for this volume";
        return "tolvane-image-catalog-v1\t" + imageSha256 + "\nissue\t1\tunsupported filesystem\t" + message +
               "\nissue\t2\tunsupported filesystem\t" + message + "\ncomplete\t0\t1\n";
    }
};

// Runs the command as the test user, then with settings that ask for update checks, then as root,
// and last with the wrong number of words.
TEST(CatalogFilesCommand, PrintsOnlyTheCatalogueTextAndNeverRunsAsRoot) {
    TwoPartitionArchive archive;
    const test::CommandResult asUser =
        test::runCommand(test::asTestUser({test::cliPath(), "catalog-files", archive.dir.string()}));
    EXPECT_EQ(asUser.status, 0) << asUser.err;
    EXPECT_EQ(asUser.out, archive.expectedText());
    // catalog-files prints the catalogue and leaves the archive as it was; storing it is the work
    // of index-image.
    EXPECT_FALSE(std::filesystem::exists(archive.dir / "image-files.tsv"));

    // The worker's standard output is the catalogue alone: no daily update check
    // runs after it, even when the user's settings ask for one.
    const std::filesystem::path home = archive.temp.path() / "home";
    std::filesystem::create_directories(home / ".config" / "tolvane");
    // A last check in 2001 makes a daily check overdue, so one would be due if this command made
    // them.
    test::writeFile(home / ".config" / "tolvane" / "settings.txt",
                    "check-for-updates = on\nlast-update-check = 2001-01-01\n");
    // The user must be able to write the settings; otherwise an unchanged date would prove
    // nothing.
    if (tvn::test::runsAsRoot()) test::runCommand({"chown", "-R", "tolvane-test", home.string()});
    const test::CommandResult withChecks = test::runCommand(test::asTestUser(
        {"env", "HOME=" + home.string(), test::cliPath(), "catalog-files", archive.dir.string()}));
    EXPECT_EQ(withChecks.status, 0) << withChecks.err;
    EXPECT_EQ(withChecks.out, archive.expectedText());
    // The old date still being there shows that no check was recorded.
    EXPECT_NE(test::readFile(home / ".config" / "tolvane" / "settings.txt").find("2001-01-01"),
              std::string::npos);

    // Without the reader worker, root is refused outright, with nothing on standard output that
    // could pass for a catalogue.
    if (tvn::test::runsAsRoot()) {
        const test::CommandResult asRoot =
            test::runCommand({test::cliPath(), "catalog-files", archive.dir.string()});
        EXPECT_EQ(asRoot.status, 2);
        EXPECT_NE(asRoot.err.find("filesystem cataloging must run unelevated"), std::string::npos)
            << asRoot.err;
        EXPECT_EQ(asRoot.out, "");
    }

    // One word too many and one too few. When the tests run as root, catalog-files still gives
    // this message, so the words are checked before the refusal of root.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"catalog-files", archive.dir.string(), "extra"}, {"index-image"}}) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        const test::CommandResult r = test::runCommand(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("catalog-files and index-image require one archive directory"),
                  std::string::npos);
    }
    // Marks the run as not fully checked. It comes last so that the checks above have run, and not
    // after a failure, which should be what the test reports.
    if (!tvn::test::runsAsRoot() && !HasFailure())
        GTEST_SKIP() << "the refusal to run as root was not checked: it needs root";
}

// The worker takes the archive and nothing else: a word after it, an option
// included, is refused before anything is read.
TEST(CatalogFilesCommand, TakesNoWordButTheArchive) {
    TwoPartitionArchive archive;
    // The option stands after the archive, before it, and with index-image. The same message is
    // wanted for the three, and not one about an unknown option or a bad value.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"catalog-files", archive.dir.string(), "--memory-mib", "640"},
          {"catalog-files", "--memory-mib", "64", archive.dir.string()},
          {"index-image", archive.dir.string(), "--memory-mib", "64"}}) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), words.begin(), words.end());
        const test::CommandResult r = test::runCommand(argv);
        EXPECT_EQ(r.status, 2) << words[1];
        EXPECT_NE(r.err.find("catalog-files and index-image require one archive directory"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << words[1];
    }
}

// Starts from an archive that holds a note of an earlier failure, and expects indexing to put the
// catalogue in its place. The command is then run again for its machine-readable events.
TEST(IndexImageCommand, InstallsTheWorkersCatalogueInTheArchive) {
    TwoPartitionArchive archive;
    test::writeFile(archive.dir / "image-catalog-unavailable.txt", "earlier failure\n");
    // Enters the note in the hash inventory, so the archive is consistent before indexing and the
    // removal has to reach the inventory too.
    updateArchiveSha256(archive.dir, {"image-catalog-unavailable.txt"});
    // The sudo caller's archive: root writes into it only as the caller could.
    if (tvn::test::runsAsRoot()) {
        // The colon with nothing after it also sets the group, to the user's login group.
        ASSERT_EQ(test::runCommand({"chown", "-R", "tolvane-test:", archive.dir.string()}).status, 0);
    }
    const test::CommandResult r = test::runCommand({test::cliPath(), "index-image", archive.dir.string()}, {},
                                                   test::testUserSudoVariables());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cataloged 0 entries (some metadata unavailable)\n");
    EXPECT_EQ(test::readFile(archive.dir / "image-files.tsv"), archive.expectedText());
    EXPECT_FALSE(std::filesystem::exists(archive.dir / "image-catalog-unavailable.txt"));
    const ImageCatalog catalog = readImageCatalog(archive.dir);
    EXPECT_EQ(catalog.issues.size(), 2u);
    // A line left in the inventory would name a file that is gone.
    EXPECT_EQ(readArchiveSha256(archive.dir).count("image-catalog-unavailable.txt"), 0u);

    // The archive already has its catalogue by now, so this also shows that indexing can be
    // repeated.
    const test::CommandResult porcelain =
        test::runCommand({test::cliPath(), "--porcelain", "index-image", archive.dir.string()}, {},
                         test::testUserSudoVariables());
    ASSERT_EQ(porcelain.status, 0) << porcelain.err;
    const auto events = test::porcelainLines(porcelain.out);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value("e", ""));
    // The full sequence is compared, so an extra, missing or reordered event fails. The two
    // issues, one for each partition, come before the result.
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "phase", "progress", "catalog-issue", "catalog-issue",
                                               "result", "done"}));
    EXPECT_EQ(test::eventsNamed(events, "progress").at(0)["pct"], 100.0);
    const auto result = test::eventsNamed(events, "result").at(0);
    EXPECT_EQ(result["cmd"], "index-image");
    EXPECT_EQ(result["entries"], 0);
    EXPECT_EQ(result["partial"], true);
    // Volumes are numbered from 1, so the second issue belongs to volume 2.
    EXPECT_EQ(test::eventsNamed(events, "catalog-issue").at(1)["volume"], 2);
}

// A drive read as root through sudo: the catalogue step parses the image only in
// a child running as the sudo caller, and records what it found.
TEST(IndexImageCommand, ADriveCaptureUnderSudoRecordsTheCatalogue) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "reading a block device needs root";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // An 8 MiB loop device stands for the drive; where the machine cannot attach one, the test is
    // skipped with the reason.
    test::LoopDevice loop(dir / "backing.img", 8 << 20, 0, true);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    // Partition 1 takes sectors 2048 to 6143. The second starts at 6144 and, having no size, takes
    // the rest of the disk.
    const test::CommandResult table =
        test::runCommand({"sfdisk", "-q", "--no-reread", loop.path().string()},
                         "label: dos\nstart=2048, size=4096, type=83\nstart=6144, type=7\n");
    ASSERT_EQ(table.status, 0) << table.err;
    // The archive goes into a folder of the sudo caller's.
    std::filesystem::create_directories(dir / "out");
    ASSERT_EQ(test::runCommand({"chown", "tolvane-test:", (dir / "out").string()}).status, 0);
    const test::CommandResult capture = test::runCommand(
        {test::cliPath(), "archive", "--drive", std::to_string(test::diskNumberOf(loop.name())), "--out",
         (dir / "out").string(), "--label", "sudo", "--frame-span-mib", "1"},
        {}, test::testUserSudoVariables());
    ASSERT_EQ(capture.status, 0) << capture.err;
    std::filesystem::path archive;
    // The archive's name is not known here, but the folder was empty before the capture, so what
    // it holds now is the archive.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) archive = entry.path();
    EXPECT_FALSE(std::filesystem::exists(archive / "image-catalog-unavailable.txt"));
    const ImageCatalog catalog = readImageCatalog(archive);
    // An ASSERT, because the next line reads the second issue.
    ASSERT_EQ(catalog.issues.size(), 2u);
    EXPECT_EQ(catalog.issues[1].volume, 2u);
}

// Started by root, catalog-files alone is refused; through reader-worker, with sudo's variables
// naming the user, it must succeed and print the same text.
TEST(ReaderWorkerCommand, RunsTheReaderAsTheInvokingUser) {
    TwoPartitionArchive archive;
    const test::CommandResult worker =
        test::runCommand({test::cliPath(), "reader-worker", "catalog-files", archive.dir.string()}, {},
                         test::testUserSudoVariables());
    EXPECT_EQ(worker.status, 0) << worker.err;
    EXPECT_EQ(worker.out, archive.expectedText());

    const test::CommandResult porcelain = test::runCommand(
        {test::cliPath(), "--porcelain", "reader-worker", "catalog-files", archive.dir.string()}, {},
        test::testUserSudoVariables());
    EXPECT_EQ(porcelain.status, 0) << porcelain.err;
    const auto events = test::porcelainLines(porcelain.out);
    // The worker and the command it runs must appear as a single event stream, with one hello at
    // the front and one done at the end.
    EXPECT_EQ(test::eventsNamed(events, "hello").size(), 1u);
    EXPECT_EQ(events.front()["e"], "hello");
    EXPECT_EQ(events.back()["e"], "done");
    EXPECT_EQ(test::eventsNamed(events, "catalog-issue").size(), 2u);
}

// With a reader on main (ext), the catalogue of a real volume through the
// reader worker lists what fls lists, and the partition of no known type is an issue.
TEST(ReaderWorkerCommand, CataloguesAnExtVolumeAsFlsListsIt) {
    // Builds a disk with an ext4 volume and compares its catalogue with the listing of a separate
    // tool, The Sleuth Kit's fls.
    TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    const std::string d = temp.path().string();
    // The 8 MiB filesystem is 16384 sectors, exactly partition 1, and goes in at sector 2048.
    // Partition 2 follows at 2048 + 16384 = 18432. conv=notrunc keeps dd from cutting the disk off
    // after the filesystem, and set -e makes a failed step fail the whole script.
    const test::CommandResult made =
        test::runCommand({"bash", "-c",
                          "set -e; cd '" + d +
                              "'; mkdir -p files/docs/deeper files/empty; echo hello > files/docs/a.txt; "
                              "seq 1 50000 > 'files/docs/deeper/number list.txt'; truncate -s 8M ext.img; "
                              "mkfs.ext4 -q -F -d files ext.img; truncate -s 12M disk.img; "
                              "printf 'label: dos\\nstart=2048, size=16384, type=83\\nstart=18432, "
                              "type=7\\n' | sfdisk -q disk.img; "
                              "dd if=ext.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::filesystem::path archiveDir = temp.path() / "archive";
    test::makeImageArchive(archiveDir, test::readFile(temp.path() / "disk.img"));

    const test::CommandResult worker =
        test::runCommand({test::cliPath(), "reader-worker", "catalog-files", archiveDir.string()}, {},
                         test::testUserSudoVariables());
    ASSERT_EQ(worker.status, 0) << worker.err;
    const ImageCatalog catalog = parseImageCatalog(worker.out);
    std::set<std::string> catalogued;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.volume, 1u);
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path;
        // fls lists what the root folder holds but not the root itself, so an entry with an empty
        // path has no counterpart there.
        if (!e.path.empty()) catalogued.insert(e.path);
    }
    ASSERT_EQ(catalog.issues.size(), 1u);
    EXPECT_EQ(catalog.issues[0].volume, 2u);

    // -r goes into folders, -p prints full paths, and -o gives the start of the partition in
    // sectors.
    const test::CommandResult fls =
        test::runCommand({"fls", "-r", "-p", "-o", "2048", (temp.path() / "disk.img").string()});
    ASSERT_EQ(fls.status, 0) << fls.err;
    std::set<std::string> listed;
    std::istringstream lines(fls.out);
    for (std::string line; std::getline(lines, line);) {
        // The path follows a tab, after the type and inode. In a line without a tab, npos + 1
        // wraps to 0 and the whole line is kept, which then shows up as a difference.
        const std::string path = line.substr(line.find('\t') + 1);
        // fls adds this virtual folder itself; it is not stored on the volume.
        if (path != "$OrphanFiles") listed.insert(path);
    }
    EXPECT_EQ(catalogued, listed);
    // Two empty sets would be equal as well; this makes sure the comparison had real names in it,
    // one of them with a space.
    EXPECT_TRUE(listed.contains("docs/deeper/number list.txt"));
}

// Tries the worker with no command and with one that is not a reading command. Each has its own
// message.
TEST(ReaderWorkerCommand, RefusesAnythingButTheReadingCommands) {
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"reader-worker"}, "reader-worker requires browse, extract-files or catalog-files"},
        {{"reader-worker", "verify", "/tmp"}, "reader-worker only accepts filesystem reading commands"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const test::CommandResult r = test::runCommand(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    const test::CommandResult porcelain = test::runCommand({test::cliPath(), "--porcelain", "reader-worker"});
    EXPECT_EQ(porcelain.status, 2);
    // A refusal is still a complete event stream: hello, the logged error, and a done that carries
    // the exit status.
    const auto events = test::porcelainLines(porcelain.out);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["e"], "hello");
    EXPECT_EQ(events[1]["e"], "log");
    EXPECT_EQ(events[2]["e"], "done");
    EXPECT_EQ(events[2]["exit_code"], 2);
}

}  // namespace
}  // namespace tvn
