/*
 * Exercises browsing and file extraction from archived disk images by running the real program and
 * checking its status, messages, events and written files. One disk is built and archived in four
 * variants, and each test works on private copies with permissions the test user can read.
 * Commands are then started as that user, as root, or through the worker with sudo's variables.
 * Results are checked against independent tools where possible: sfdisk for partitions, jq for the
 * report and sha256sum for extracted bytes. The last tests cover damaged data and metadata, where
 * a file can come out and still not count as intact.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// sfdisk gives starts and sizes in sectors of this size, while the program reports bytes.
constexpr std::uint64_t kSector = 512;

// 104 bytes on the disk, 304 once every colon is escaped: past the host's limit.
std::string longName() { return std::string(100, ':') + ".txt"; }
// The name as extraction escapes it: 100 times the three bytes %3A plus .txt, 304 bytes, where
// Linux filesystems commonly allow 255.
std::string longPortableName() {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "%3A";
    return name + ".txt";
}

// A failed step throws, so that no half-built shared fixture is kept.
void mustRun(const std::vector<std::string>& argv, const std::string& input = {}) {
    const auto run = runCommand(argv, input);
    if (run.status != 0) throw std::runtime_error(argv[0] + " failed: " + run.err);
}

// A 16 MiB disk with an MBR made by sfdisk: partition 1 holds an ext4
// filesystem made by mkfs.ext4 from a folder, partition 2 bytes of no known
// filesystem. Archived once per build tree (links/ holds a symbolic link, which
// is not extracted) into archives/, also with one sector of a file unreadable
// (damaged/), and both again with the ext superblock failing its checksum
// (unconfirmed/, unconfirmed-damaged/); each test works on its own copies,
// readable by the test user.
fs::path archivedDisk() {
    // The four archives are made in a fixed order, because they share one options object and one
    // disk file that is changed halfway. The two made before the superblock is altered need the
    // original bytes; the two after it need the altered ones.
    return test::sharedFixture("image-files-mbr-ext4-v3", [](const fs::path& dir) {
        const fs::path disk = dir / "disk.raw";
        std::string bytes = test::diskLikeBytes(16u << 20, 5);
        // The first MiB, where the partition table goes, is cleared; the filler stays in the rest,
        // so partition 2 has contents but no filesystem.
        std::fill(bytes.begin(), bytes.begin() + (1 << 20), '\0');
        test::writeFile(disk, bytes);
        // Partition 1 runs from 1 MiB to 9 MiB. Partition 2 starts at sector 18432, which is 9
        // MiB, and is 4 MiB long.
        mustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", disk.string()},
                "label: dos\nstart=2048, size=16384, type=83\nstart=18432, size=8192, type=83\n");
        fs::create_directories(dir / "tree/docs");
        test::writeFile(dir / "tree/docs/hello.txt", "hello from the archived disk\n");
        test::writeFile(dir / "tree/docs" / longName(), "another file\n");
        fs::create_directories(dir / "tree/links");
        test::writeFile(dir / "tree/links/target.txt", "target\n");
        fs::create_symlink("target.txt", dir / "tree/links/link");
        const fs::path ext = dir / "ext.img";
        // Metadata checksums whatever mke2fs.conf says: the superblock's is damaged below.
        mustRun({"mkfs.ext4", "-q", "-F", "-O", "metadata_csum", "-d", (dir / "tree").string(), ext.string(),
                 "8M"});
        // With 1 MiB blocks, seek=1 is sector 2048, the start of partition 1. conv=notrunc keeps
        // the bytes after the filesystem, partition 2 among them.
        mustRun({"dd", "if=" + ext.string(), "of=" + disk.string(), "bs=1M", "seek=1", "conv=notrunc",
                 "status=none"});
        // Keeps sfdisk's own account of the table, which the browse test compares with what the
        // program lists.
        test::writeFile(dir / "sfdisk.json", runCommand({"sfdisk", "--json", disk.string()}).out);

        ArchiveOptions options;
        options.sourceImage = disk;
        options.outputDirectory = dir / "archives";
        options.zstdLevel = 1;
        options.par2RedundancyPercent = 1;
        options.frameSpanBytes = 4u << 20;
        runArchive(options, captureServices());

        // The same disk with the sector that holds hello.txt unreadable.
        const std::string image = test::readFile(disk);
        // The map below marks one whole sector as unreadable, so the text has to start on a sector
        // boundary; otherwise the gap would not begin at the file's first byte.
        const std::size_t text = image.find("hello from the archived disk");
        if (text == std::string::npos || text % kSector != 0)
            throw std::runtime_error("text not found on the disk");
        char map[256];
        // A ddrescue map: a status line, then ranges marked + for read and - for unreadable, which
        // together cover the image without a hole. With the text at 0x500000 they are 0 to
        // 0x500000, then 0x200 bad bytes, then 0xAFFE00 bytes from 0x500200 to the end at 16 MiB.
        std::snprintf(map, sizeof map, "0x0 +\n0x0 0x%zx +\n0x%zx 0x200 -\n0x%zx 0x%zx +\n", text, text,
                      text + 512, image.size() - text - 512);
        test::writeFile(dir / "disk.map", map);
        options.mapFile = dir / "disk.map";
        options.outputDirectory = dir / "damaged";
        runArchive(options, captureServices());

        // A byte of the superblock's own checksum flipped: its fields all hold,
        // and the volume's one block group keeps no copy to stand in for it.
        std::string flipped = image;
        // The volume starts at 1 MiB, its superblock 1024 bytes further on, and the checksum is
        // the last four of the superblock's 1024 bytes, at 0x3FC.
        flipped.at((1u << 20) + 1024 + 0x3FC) ^= 0x01;
        // Replaces the source disk itself, so this may happen only after the archives of the
        // original bytes are made.
        test::writeFile(disk, flipped);
        // The map from the step before is still set in the options, so this archive has both the
        // unreadable sector and the bad checksum.
        options.outputDirectory = dir / "unconfirmed-damaged";
        runArchive(options, captureServices());
        // Without clearing the map, the last archive would be missing the sector as well.
        options.mapFile.clear();
        options.outputDirectory = dir / "unconfirmed";
        runArchive(options, captureServices());
    });
}

// Gives each test its own intact and damaged archive, folders for output and the partition table
// as sfdisk reported it. The shared originals are only copied from, so a test may change or damage
// its copies.
class ImageFilesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds the shared archives if they are not there yet; it has to come before the copies
        // and the table that are read from them.
        const fs::path shared = archivedDisk();
        ::chmod(dir_.path().c_str(), 0755);
        archive_ = copyOf("archives");
        damaged_ = copyOf("damaged");
        partitions_ = nlohmann::json::parse(test::readFile(shared / "sfdisk.json"));
    }

    // This test's own copy of one of the shared archives, readable by the test user.
    fs::path copyOf(const std::string& name) {
        const fs::path folder = dir_ / name;
        fs::copy(test::onlyArchiveIn(archivedDisk() / name), folder, fs::copy_options::recursive);
        // The copy belongs to whoever runs the tests, possibly root, so it is opened for reading
        // to the test user. The iterator visits what is inside the folder but not the folder
        // itself, which is why that gets its mode separately.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        ::chmod(folder.c_str(), 0755);
        return folder;
    }

    // A folder the test user may create its output in.
    fs::path userFolder(const std::string& name) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        if (!tvn::test::runsAsRoot()) return folder;  // the engine runs as this user, who owns it
        const passwd* user = ::getpwnam("tolvane-test");
        // A missing user is recorded as a failure and the folder is still returned, so the test
        // ends with a message and not with a null pointer.
        EXPECT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        if (user != nullptr) {
            EXPECT_EQ(::chown(folder.c_str(), user->pw_uid, user->pw_gid), 0);
        }
        return folder;
    }

    // The engine run as the invoking user of an elevated run (sudo's variables).
    static std::vector<std::string> sudoEnvironment() {
        const passwd* user = ::getpwnam("tolvane-test");
        // With no such user the list is empty, and the worker is started without sudo's variables.
        if (user == nullptr) return {};
        return {"SUDO_UID=" + std::to_string(user->pw_uid), "SUDO_GID=" + std::to_string(user->pw_gid),
                "SUDO_USER=tolvane-test"};
    }

    test::TempDir dir_;
    fs::path archive_;
    fs::path damaged_;
    // The reference for volume numbers, offsets and lengths, from sfdisk and not from the program
    // under test.
    nlohmann::json partitions_;
};

// Each row is one command line and a part of the message it must give, and every one of them must
// end with status 2. The rows go from missing or malformed words to words that are well formed but
// do not fit this disk.
TEST_F(ImageFilesCommand, RefusesBadWordsWithTheirMessages) {
    const std::string a = archive_.string();
    const std::string out = (userFolder("words") / "out").string();
    const std::string inside = (archive_ / "sub").string();
    // Reached through this link, the output path does not start with the archive's path and yet
    // lies inside it, so comparing the spelling of the two paths would miss it.
    fs::create_directory_symlink(archive_, dir_ / "link-to-archive");
    const std::string throughLink = (dir_ / "link-to-archive" / "sub").string();
    // Volume 257 is out of range by its number alone, whereas 256 is a permitted number that this
    // disk, with two partitions, does not have. The messages differ accordingly.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"browse"}, "browse requires <archive-dir>"},
        {{"extract-files", a},
         "extract-files requires <archive-dir> <new-output-dir> --volume N --path <file-or-folder>"},
        {{"browse", a, "--volume", "0"}, "volume number must be between 1 and 256"},
        {{"browse", a, "--volume", "257"}, "volume number must be between 1 and 256"},
        {{"browse", a, "--volume", "x"}, "invalid integer for --volume: x"},
        {{"browse", a, "--volume"}, "missing value for --volume"},
        {{"browse", a, "--path", "/docs"}, "select --volume N and --path (use / for the root)"},
        {{"extract-files", a, out, "--volume", "1"}, "select --volume N and --path (use / for the root)"},
        {{"extract-files", a, out, "--path", "/"}, "select --volume N and --path (use / for the root)"},
        {{"browse", a, "--skip-unsupported"}, "unknown argument: --skip-unsupported"},
        {{"browse", a, "--volume", "1", "--path", "../x"}, "unsafe image path"},
        {{"browse", a, "--volume", "1", "--path", "/docs/"}, "use a relative image path, or / for the root"},
        {{"extract-files", a, a, "--volume", "1", "--path", "/"},
         "extraction output must be outside the archive"},
        {{"extract-files", a, inside, "--volume", "1", "--path", "/"},
         "extraction output must be outside the archive"},
        {{"extract-files", a, throughLink, "--volume", "1", "--path", "/"},
         "extraction output must be outside the archive"},
        {{"browse", a, "--volume", "1", "--path", "docs/hello.txt"},
         "browse --path must name a folder: docs/hello.txt"},
        {{"browse", a, "--volume", "1", "--path", "docs/none"}, "ext path not found: docs/none"},
        {{"browse", a, "--volume", "256"},
         "volume number not found; run browse without --volume to list volumes"},
        {{"browse", a, "--volume", "2"},
         "unsupported filesystem; use whole-image extract or mounting for this volume"},
        {{"extract-files", a, out, "--volume", "2", "--path", "/"},
         "unsupported filesystem; use whole-image extract or mounting for this volume"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Runs as the test user, because root would get the refusal of root in place of some of
        // these messages.
        const auto run = runCommand(test::asTestUser(argv));
        EXPECT_EQ(run.status, 2) << c.words[0] << " " << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    }
    // The refused extractions must not have created their output, neither in the user's folder nor
    // inside the archive.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(inside));
}

// What is not an archive is named for what it is, with the system's reason.
TEST_F(ImageFilesCommand, AFolderThatIsNoArchiveIsNamed) {
    const std::string out = (userFolder("na") / "out").string();
    const std::string missing = (dir_ / "no-archive").string();
    // This folder exists and can be opened but is empty, so it gets a different message from the
    // one that does not exist.
    const std::string plain = userFolder("plain").string();
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"extract-files", missing, out, "--volume", "1", "--path", "/"},
         "cannot open archive folder " + missing + " (errno 2: No such file or directory)"},
        {{"browse", missing},
         "cannot open archive folder " + missing + " (errno 2: No such file or directory)"},
        {{"browse", plain}, "not an archive folder: " + plain + " holds no manifest.toml"},
        {{"catalog-files", plain}, "not an archive folder: " + plain + " holds no manifest.toml"},
        {{"extract-files", plain, out, "--volume", "1", "--path", "/"},
         "not an archive folder: " + plain + " holds no manifest.toml"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto run = runCommand(test::asTestUser(argv));
        EXPECT_EQ(run.status, 2) << c.message << "\n" << run.err;
        // Matching from ERROR to the line's end also rules out extra words after the reason.
        EXPECT_NE(run.err.find("ERROR " + c.message + "\n"), std::string::npos) << c.message << "\n"
                                                                                << run.err;
    }
    EXPECT_FALSE(fs::exists(out));
}

// An output folder the user cannot write is a refusal naming the system's
// reason (status 2), with nothing written: a folder of another owner, and a
// read-only mount where the machine allows one.
TEST_F(ImageFilesCommand, AnOutputFolderThatCannotBeWrittenNamesTheReason) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "a folder of another owner and a read-only mount need root";
    // Made by root with mode 0755: the test user can enter it but not create anything there, which
    // gives errno 13.
    const fs::path notOurs = dir_ / "not-ours";
    fs::create_directory(notOurs);
    ::chmod(notOurs.c_str(), 0755);
    const fs::path readOnly = userFolder("read-only");
    // Mounting can be refused even to root, as in many containers; that case is then left out. A
    // tmpfs is writable for everyone by default, so the refusal comes from the read-only mount and
    // not from its permissions.
    const bool mounted =
        ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, "size=1m") == 0;
    const struct {
        bool possible;
        fs::path out;
        std::string reason;
    } cases[] = {
        {true, notOurs / "out", "(errno 13: Permission denied)"},
        {mounted, readOnly / "out", "(errno 30: Read-only file system)"},
    };
    for (const auto& c : cases) {
        if (!c.possible) continue;
        const auto run = runCommand(test::asTestUser({test::cliPath(), "extract-files", archive_.string(),
                                                      c.out.string(), "--volume", "1", "--path", "docs"}));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(
            run.err.find("ERROR cannot create extraction directory: " + c.out.string() + " " + c.reason),
            std::string::npos)
            << run.err;
        // The refusal must leave nothing behind at the path it names.
        EXPECT_FALSE(fs::exists(c.out));
    }
    // The mount lies inside the test's temporary folder, so it has to go before that folder is
    // removed. The checks above are EXPECTs, so a failed one does not skip this line.
    if (mounted) ::umount2(readOnly.c_str(), MNT_DETACH);
}

// Compares the listed volumes one by one with the partitions sfdisk reported, then checks the line
// a terminal user sees.
TEST_F(ImageFilesCommand, BrowseListsTheVolumesThatSfdiskWrote) {
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "--porcelain", "browse", archive_.string()}));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto volumes = test::eventsNamed(test::porcelainLines(run.out), "image-volume");
    const auto& table = partitions_["partitiontable"]["partitions"];
    // An ASSERT, because the loop uses one index for both lists.
    ASSERT_EQ(volumes.size(), table.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // Volumes count from 1 in the order of the table.
        EXPECT_EQ(volumes[i]["number"], i + 1);
        // Sectors become bytes: the first partition's 2048 × 512 gives an offset of 1048576.
        EXPECT_EQ(volumes[i]["offset"], table[i]["start"].get<std::uint64_t>() * kSector);
        EXPECT_EQ(volumes[i]["length"], table[i]["size"].get<std::uint64_t>() * kSector);
        EXPECT_EQ(volumes[i].value("partition_scheme", ""), "MBR");
    }
    EXPECT_EQ(volumes[1]["filesystem"], "unsupported filesystem");
    // No filesystem was recognised, so there is no label, and the key is left out instead of being
    // sent empty.
    EXPECT_FALSE(volumes[1].contains("volume_label"));

    const auto terminal = runCommand(test::asTestUser({test::cliPath(), "browse", archive_.string()}));
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    // 8192 sectors of 512 bytes are 4 MiB.
    EXPECT_NE(terminal.out.find("2  unsupported filesystem  4.00 MiB\n"), std::string::npos) << terminal.out;
}

// Three sides of one rule: root may not run the readers directly, the worker runs them for the
// user named by sudo, and it then has no more access than that user.
TEST_F(ImageFilesCommand, RootIsRefusedAndTheWorkerRunsTheReadersAsTheInvokingUser) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "running as root and as the invoking user of an elevated run needs root";
    for (const char* word : {"browse", "extract-files"}) {
        // extract-files gets its full set of words, since otherwise it could be refused for a
        // missing one and not for running as root.
        std::vector<std::string> argv{test::cliPath(), word, archive_.string()};
        if (std::string(word) == "extract-files")
            argv.insert(argv.end(), {(dir_ / "root-out").string(), "--volume", "1", "--path", "/"});
        const auto run = runCommand(argv);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(
            run.err.find("browse and extract-files must run from a terminal without administrator or root "
                         "privileges"),
            std::string::npos)
            << run.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "root-out"));

    // The same command that was just refused now succeeds, as the worker changes to the invoking
    // user first.
    const auto worker =
        runCommand({test::cliPath(), "--porcelain", "reader-worker", "browse", archive_.string()}, {},
                   sudoEnvironment());
    ASSERT_EQ(worker.status, 0) << worker.err;
    const auto events = test::porcelainLines(worker.out);
    // Both partitions are listed, the one without a known filesystem too.
    EXPECT_EQ(test::eventsNamed(events, "image-volume").size(), 2u);
    EXPECT_EQ(test::eventsNamed(events, "hello").size(), 1u);

    // An archive only root may read stays unread: the worker is not root.
    const fs::path rootOnly = dir_ / "root-only";
    fs::create_directory(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    // The folder above the copy has mode 0700 and belongs to root, so the test user cannot pass
    // through it whatever the modes of the files below are.
    fs::copy(archive_, rootOnly / "a", fs::copy_options::recursive);
    const auto refused = runCommand({test::cliPath(), "reader-worker", "browse", (rootOnly / "a").string()},
                                    {}, sudoEnvironment());
    EXPECT_EQ(refused.status, 2) << refused.err;
    // Nothing may be listed before the refusal, or root's rights would have been used for reading.
    EXPECT_EQ(refused.out, "");
}

// Extracts the docs folder through the worker, then checks owner, contents, hashes and report.
// Afterwards one file is extracted directly as the test user.
TEST_F(ImageFilesCommand, ExtractsAnExtVolumeThroughTheWorkerAsTheInvokingUser) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "running as the invoking user of an elevated run needs root";
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr);
    // The folder above belongs to the test user; out itself must be new, as the program creates
    // it.
    const fs::path out = userFolder("x") / "out";
    const auto run = runCommand({test::cliPath(), "--porcelain", "reader-worker", "extract-files",
                                 archive_.string(), out.string(), "--volume", "1", "--path", "docs"},
                                {}, sudoEnvironment());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto events = test::porcelainLines(run.out);
    EXPECT_EQ(test::eventsNamed(events, "extracted-file").size(), 2u);
    const auto result = test::eventsNamed(events, "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["cmd"], "extract-files");
    EXPECT_EQ(result[0]["output"], out.string());
    EXPECT_EQ(result[0]["files"], 2);
    // hello.txt has 29 bytes and the long-named file 13, together 42.
    EXPECT_EQ(result[0]["bytes"], 42);
    EXPECT_EQ(result[0]["skipped_entries"], 0);

    // Written by the invoking user, not by root.
    struct stat st {};
    ASSERT_EQ(::stat((out / "files/docs/hello.txt").c_str(), &st), 0);
    // The worker was started by root, so a change of user that came too late would show as owner
    // 0.
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(test::readFile(out / "files/docs/hello.txt"), "hello from the archived disk\n");
    EXPECT_FALSE(fs::exists(out / "INCOMPLETE.txt"));

    const std::string report = (out / "extraction-report.ndjson").string();
    // jq reads the records one after another and fails if one of them is not valid JSON.
    const auto parsed = runCommand({"jq", "-c", ".", report});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    // Turns the report into a sha256sum list. A record names its output_path when that differs
    // from files/ plus the path, and the shell-free fallback in the filter fills in the usual
    // case.
    const auto outputs = runCommand(
        {"jq", "-r",
         "select(.output_sha256) | .output_sha256 + \"  \" + (.output_path // (\"files/\" + .path))",
         report});
    // The list comes on standard input and its paths are relative to the output folder, hence the
    // cd. The extra sh fills $0, which makes the folder $1.
    const auto check = runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c", "sh", out.string()}, outputs.out);
    EXPECT_EQ(check.status, 0) << outputs.out << check.out << check.err;
    // The 304-byte name is shortened on disk. The 237 bytes kept are 79 whole escapes of three
    // bytes, so none is cut in half, and ~ marks the cut.
    EXPECT_NE(check.out.find("files/docs/" + longPortableName().substr(0, 237) + "~"), std::string::npos)
        << check.out;
    // The record with a schema is the header. It ties the extracted files to the image by the same
    // hash the manifest holds.
    const auto header =
        runCommand({"jq", "-r", "select(.schema) | [.volume, .filesystem, .image_sha256] | @tsv", report});
    EXPECT_EQ(header.out, "1\text4\t" + test::manifestValue(archive_, "raw_image_sha256") + "\n");
    // Just the shortened file has an output_path, and its full name is still in the report.
    const auto full = runCommand({"jq", "-r", "select(.output_path) | .path", report});
    EXPECT_EQ(full.out, "docs/" + longPortableName() + "\n");

    // One file alone, and the folder listing beside it.
    const fs::path single = userFolder("y") / "out";
    const auto one =
        runCommand(test::asTestUser({test::cliPath(), "extract-files", archive_.string(), single.string(),
                                     "--volume", "1", "--path", "docs/hello.txt"}));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("Extracted 1 files; 0 incomplete. Extracted 0 named streams; 0 incomplete. See "
                           "extraction-report.ndjson in the output folder."),
              std::string::npos)
        << one.err;
    EXPECT_EQ(test::readFile(single / "files/docs/hello.txt"), "hello from the archived disk\n");
    // The size column shows the 29 bytes of the text, newline included.
    const auto listing = runCommand(
        test::asTestUser({test::cliPath(), "browse", archive_.string(), "--volume", "1", "--path", "docs"}));
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("FILE  docs/hello.txt  29\n"), std::string::npos) << listing.out;
}

// Browse hashes the chunks beside its reads but shows nothing of a chunk whose
// hash differs, even when its frames decode: its seek table here, which only
// the hash covers. It says what a read that hashes first says.
TEST_F(ImageFilesCommand, BrowseShowsNothingOfAChunkWhoseHashDiffers) {
    const auto listing = [&] {
        return runCommand(test::asTestUser(
            {test::cliPath(), "browse", archive_.string(), "--volume", "1", "--path", "docs"}));
    };
    // The listing has to work first; otherwise the failures below could have another cause than
    // the changed byte.
    ASSERT_EQ(listing().status, 0);
    std::vector<fs::path> chunks;
    for (const auto& entry : fs::directory_iterator(archive_))
        if (entry.path().extension().string().starts_with(".part")) chunks.push_back(entry.path());
    // With a single chunk, each read of the image goes to the damaged one.
    ASSERT_EQ(chunks.size(), 1u);
    std::string bytes = test::readFile(chunks[0]);
    // Inverting a byte is certain to change it, whatever its value was.
    bytes.back() = static_cast<char>(~bytes.back());  // the end of the seek table's magic
    test::writeFile(chunks[0], bytes);
    const std::string expected = "image chunk is missing or damaged: " + chunks[0].filename().string();
    // Listing the volumes and listing a folder must both fail and name the chunk; the folder
    // listing must not let a file name out first.
    for (const bool volume : {false, true}) {
        const auto run =
            volume ? listing() : runCommand(test::asTestUser({test::cliPath(), "browse", archive_.string()}));
        EXPECT_NE(run.status, 0) << volume;
        EXPECT_EQ(run.out.find("hello.txt"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    }
}

// The links folder holds a regular file and a symbolic link. Without the option the whole
// extraction is refused; with it the file comes out and the link is recorded as skipped.
TEST_F(ImageFilesCommand, UnsupportedEntriesAreAProblemUnlessSkipped) {
    const fs::path refused = userFolder("u") / "out";
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "--porcelain", "extract-files", archive_.string(),
                                     refused.string(), "--volume", "1", "--path", "links"}));
    EXPECT_EQ(run.status, 2) << run.err;
    const auto problems = test::eventsNamed(test::porcelainLines(run.out), "problem");
    ASSERT_EQ(problems.size(), 1u) << run.out;
    // Callers get a fixed code besides the text, together with the first entry in the way and what
    // to do about it.
    EXPECT_EQ(problems[0]["code"], "unsupported-entries");
    EXPECT_EQ(problems[0]["title"], "Selection contains unsupported items");
    EXPECT_EQ(problems[0]["detail"], "links/link: ext symbolic links and special files are not extracted");
    EXPECT_EQ(problems[0]["steps"][0],
              "Re-run with --skip-unsupported to extract supported files and record skipped "
              "items in extraction-report.ndjson.");
    // The refusal comes before the output folder is made, so the same path can be used again in
    // the next run.
    EXPECT_FALSE(fs::exists(refused));

    const auto terminal =
        runCommand(test::asTestUser({test::cliPath(), "extract-files", archive_.string(), refused.string(),
                                     "--volume", "1", "--path", "links"}));
    EXPECT_EQ(terminal.status, 2);
    // On a terminal the same advice is worded as a tip, for someone typing the command.
    EXPECT_NE(
        terminal.err.find("Tip: pass --skip-unsupported to extract supported files and record skipped items "
                          "in extraction-report.ndjson."),
        std::string::npos)
        << terminal.err;

    const fs::path skipped = userFolder("v") / "out";
    const auto skipping =
        runCommand(test::asTestUser({test::cliPath(), "extract-files", archive_.string(), skipped.string(),
                                     "--volume", "1", "--path", "links", "--skip-unsupported"}));
    // Asking to skip does not make the result complete: one entry was left out, so the status is
    // still 2.
    EXPECT_EQ(skipping.status, 2) << skipping.err;
    EXPECT_NE(skipping.err.find(
                  "Extracted 1 files; 0 incomplete. Extracted 0 named streams; 0 incomplete. Skipped 1 "
                  "unsupported or unreadable entries. See extraction-report.ndjson in the output folder."),
              std::string::npos)
        << skipping.err;
    EXPECT_EQ(test::readFile(skipped / "files/links/target.txt"), "target\n");
    // symlink_status looks at the link itself. A plain exists would follow it and miss one whose
    // target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skipped / "files/links/link")));
    const auto record = runCommand(
        {"jq", "-c", "select(.state == \"skipped\")", (skipped / "extraction-report.ndjson").string()});
    // jq keeps the order of the keys, so this pins their order in the report as well as their
    // values.
    EXPECT_EQ(record.out,
              "{\"path\":\"links/link\",\"kind\":\"file\",\"state\":\"skipped\",\"detail\":\"ext "
              "symbolic links and special files are not extracted\"}\n");
}

// The sector holding hello.txt was unreadable when the disk was archived. The file is still
// written, is counted as incomplete and makes the command end with 2.
TEST_F(ImageFilesCommand, AFileOnUnreadableBytesComesOutIncompleteWithStatusTwo) {
    const fs::path out = userFolder("z") / "out";
    const auto run =
        runCommand(test::asTestUser({test::cliPath(), "--porcelain", "extract-files", damaged_.string(),
                                     out.string(), "--volume", "1", "--path", "docs"}));
    EXPECT_EQ(run.status, 2) << run.err;
    const auto result = test::eventsNamed(test::porcelainLines(run.out), "result");
    ASSERT_EQ(result.size(), 1u);
    // Both files count as extracted; incomplete_files says how many of those are not whole.
    EXPECT_EQ(result[0]["files"], 2);
    EXPECT_EQ(result[0]["incomplete_files"], 1);
    const std::string report = (out / "extraction-report.ndjson").string();
    // Records without a state, such as the header, have to be dropped first: null also differs
    // from "intact" and would pass the second test alone.
    const auto partial =
        runCommand({"jq", "-c", "select(.state and .state != \"intact\") | [.path, .state, .gaps]", report});
    // The gap is given within the file, so it is 29 bytes long and not the 512 of the bad sector.
    // It covers the whole file, which is why the state is missing.
    EXPECT_EQ(partial.out, "[\"docs/hello.txt\",\"missing\",[{\"offset\":0,\"length\":29}]]\n")
        << test::readFile(report);
    // Unread bytes are written as zeros, so the file keeps its length of 29.
    EXPECT_EQ(test::readFile(out / "files/docs/hello.txt"), std::string(29, '\0'));
    const auto outputs = runCommand(
        {"jq", "-r",
         "select(.output_sha256) | .output_sha256 + \"  \" + (.output_path // (\"files/\" + .path))",
         report});
    const auto check = runCommand({"sh", "-c", "cd \"$1\" && sha256sum -c", "sh", out.string()}, outputs.out);
    // The hashes in the report are those of the files as written, zeros included, so they match
    // even for the incomplete file.
    EXPECT_EQ(check.status, 0) << outputs.out << check.out << check.err;
}

// What an extraction says of its files, in its summary, its result and its
// report, and how it ends: every file that is not intact is incomplete; of
// those, a file with gaps has missing bytes and one whose every byte was read
// through the superblock that fails its checksum is unconfirmed (a file with
// gaps on that volume counts as missing bytes only). The folder listed through
// that superblock is an incomplete folder as well. Anything not intact ends
// with 2, through incomplete_files as callers read it.
TEST_F(ImageFilesCommand, MissingBytesAndBytesReadThroughAFailedCheckAreCountedApart) {
    // These parts are shared by the expected summaries below, so that the rows differ just where
    // the counts do.
    const std::string unconfirmed =
        " unconfirmed (read through metadata that failed a check, so their bytes may be wrong)";
    const std::string rest = ". Extracted 0 named streams; 0 incomplete.";
    const std::string folder = " 1 incomplete folders (their listings may lack entries or their names).";
    const std::string see = " See extraction-report.ndjson in the output folder.";
    // In each row the incomplete files are the sum of the two kinds: 1 + 0 for damaged, 0 + 2 for
    // unconfirmed and 1 + 1 for both together. The folder count depends on the superblock alone,
    // so damaged has 0 there.
    const struct {
        const char* archive;
        int status;
        int incomplete;
        int missingBytes;
        int unconfirmed;
        int folders;
        const char* helloState;  // docs/hello.txt in the report
        std::string summary;
    } cases[] = {
        {"archives", 0, 0, 0, 0, 0, "intact", "Extracted 2 files; 0 incomplete" + rest + see},
        {"damaged", 2, 1, 1, 0, 0, "missing", "Extracted 2 files; 1 incomplete (missing bytes)" + rest + see},
        {"unconfirmed", 2, 2, 0, 2, 1, "partial", "Extracted 2 files; 2" + unconfirmed + rest + folder + see},
        {"unconfirmed-damaged", 2, 2, 1, 1, 1, "missing",
         "Extracted 2 files; 1 incomplete (missing bytes), 1" + unconfirmed + rest + folder + see},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        // SetUp has already copied two of the four archives under these names; the other two are
        // copied when their row comes.
        const fs::path archive = fs::exists(dir_ / c.archive) ? dir_ / c.archive : copyOf(c.archive);
        const fs::path out = userFolder(std::string("out-") + c.archive) / "out";
        const auto run =
            runCommand(test::asTestUser({test::cliPath(), "--porcelain", "extract-files", archive.string(),
                                         out.string(), "--volume", "1", "--path", "docs"}));
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const auto events = test::porcelainLines(run.out);
        // Gathers the matching messages in a list, so a summary given twice fails just like a
        // missing one.
        std::vector<std::string> said;
        for (const auto& log : test::eventsNamed(events, "log")) {
            const std::string message = log.value("msg", "");
            if (message.starts_with("Extracted ")) said.push_back(message);
        }
        EXPECT_EQ(said, std::vector<std::string>{c.summary});
        auto result = test::eventsNamed(events, "result");
        ASSERT_EQ(result.size(), 1u) << run.out;
        // What callers are told: 2 exactly when one of these four is not 0.
        const bool whole =
            result[0].value("skipped_entries", -1) == 0 && result[0].value("incomplete_files", -1) == 0 &&
            result[0].value("incomplete_streams", -1) == 0 && result[0].value("incomplete_folders", -1) == 0;
        // A count absent from the result is read as -1 above, which is not 0, so a dropped key
        // cannot pass for a whole extraction.
        EXPECT_EQ(run.status, whole ? 0 : 2);
        EXPECT_EQ(result[0]["output"], out.string());
        // The path differs from row to row and has just been checked. Without it the rest can be
        // compared as one object, where an unexpected extra key fails too.
        result[0].erase("output");
        EXPECT_EQ(result[0], nlohmann::json({{"e", "result"},
                                             {"cmd", "extract-files"},
                                             {"files", 2},
                                             {"incomplete_files", c.incomplete},
                                             {"missing_bytes_files", c.missingBytes},
                                             {"unconfirmed_files", c.unconfirmed},
                                             {"bytes", 42},
                                             {"streams", 0},
                                             {"incomplete_streams", 0},
                                             {"missing_bytes_streams", 0},
                                             {"unconfirmed_streams", 0},
                                             {"skipped_entries", 0},
                                             {"incomplete_folders", c.folders}}));

        // The report's last line, byte for byte: a stored report is read by
        // scripts that know only the first keys.
        const std::string report = test::readFile(out / "extraction-report.ndjson");
        // The report ends with a newline, so the search starts one byte before it and finds the
        // end of the line before the last. If there is none, the report is a single line and is
        // taken from its start.
        const std::size_t last = report.rfind('\n', report.size() - 2);
        EXPECT_EQ(report.substr(last == std::string::npos ? 0 : last + 1),
                  "{\"complete\":true,\"files\":2,\"incomplete_files\":" + std::to_string(c.incomplete) +
                      ",\"missing_bytes_files\":" + std::to_string(c.missingBytes) +
                      ",\"unconfirmed_files\":" + std::to_string(c.unconfirmed) +
                      ",\"streams\":0,\"incomplete_streams\":0,\"missing_bytes_streams\":0,"
                      "\"unconfirmed_streams\":0,\"skipped_entries\":0,\"incomplete_folders\":" +
                      std::to_string(c.folders) + "}\n");
        // The state of this one file tells the kinds apart: missing where its sector was
        // unreadable, partial where only the superblock's check failed.
        EXPECT_EQ(runCommand({"jq", "-r", "select(.path == \"docs/hello.txt\") | .state",
                              (out / "extraction-report.ndjson").string()})
                      .out,
                  std::string(c.helloState) + "\n");
        // Read through the failed check, the bytes are those of the source all the same.
        if (std::string(c.helloState) != "missing") {
            EXPECT_EQ(test::readFile(out / "files/docs/hello.txt"), "hello from the archived disk\n");
        }
    }
}

}  // namespace
}  // namespace tvn
