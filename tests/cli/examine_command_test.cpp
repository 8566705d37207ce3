/*
 * Tests the command line's drive inspection from outside: real partitioning and formatting tools
 * prepare image files, these are attached as drives, and the built program is run against their
 * drive numbers. Results are judged by exit status, standard error, the JSON events of porcelain
 * mode and the written report text. Most disk tests go through one helper that runs the
 * inspection, checks its single result event and hands back the report for substring checks. The
 * later tests cover where the report file may go, who owns it, which option errors end a run, and
 * what an unprivileged user is refused or allowed. Tests that need a drive skip when the image
 * cannot be attached.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "attached_image.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::runCommand;

// Parses one JSON value per line. A line that is not JSON makes parse throw, which fails the
// calling test, so using this also checks that standard output carries nothing but events. Empty
// output gives an empty vector.
std::vector<nlohmann::json> eventsOf(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    return events;
}

// Returns a pointer into the caller's vector, so that vector must stay alive and unchanged while
// the result is used. Every event needs an "e" key, because operator[] on a const object does not
// insert a missing one. Null means no result event was sent.
const nlohmann::json* resultOf(const std::vector<nlohmann::json>& events) {
    for (const auto& e : events)
        if (e["e"] == "result") return &e;
    return nullptr;
}

bool examineContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ASSERT_TRUE needs a void function and returns only from this one: a missing tool marks the test
// as failed, and the caller then goes on to its next statement.
void requireTool(const std::string& name) {
    ASSERT_TRUE(test::haveTool(name)) << name << " is missing; scripts/setup installs it";
}

// Runs `inspect --drive N --out report` in porcelain mode and returns the report.
std::string inspectReport(int number, const std::filesystem::path& report,
                          std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{test::cliPath(),        "--porcelain", "inspect",      "--drive",
                                  std::to_string(number), "--out",       report.string()};
    // Extras go after the fixed options, so a test controls the order among its own options, as
    // the repeated --spot-check does.
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto run = runCommand(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto events = eventsOf(run.out);
    const auto* result = resultOf(events);
    // ASSERT macros cannot be used in a function that returns a string, hence the EXPECT followed
    // by a null check before the pointer is read.
    EXPECT_TRUE(result != nullptr) << run.out;
    if (result != nullptr) {
        // Comparing whole dumps also catches additional fields in the event. Key order does not
        // matter, since nlohmann::json keeps object keys sorted by default.
        EXPECT_EQ(result->dump(),
                  nlohmann::json(
                      {{"e", "result"}, {"cmd", "inspect"}, {"drive", number}, {"report", report.string()}})
                      .dump());
    }
    EXPECT_EQ(events.size(), 3u) << "nothing of the report reaches standard output:\n" << run.out;
    return test::readFile(report);
}

// The same layout is written at both sector sizes, because block addresses change with the sector
// while the sizes in MiB must not.
TEST(InspectCommand, GptDiskMadeWithSgdiskAtBothSectorSizes) {
    requireTool("sgdisk");
    for (const unsigned sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        test::TempDir dir;
        // The four partitions take 8 + 24 + 8 + 16 = 56 MiB, which leaves room in 96 MiB for
        // alignment and both GPT copies.
        test::makeSparseFile(dir / "disk.img", 96 << 20);
        // Declared after dir, so it is destroyed before the directory holding its backing file.
        test::AttachedImage image(dir / "disk.img", sector);
        if (!image.attached()) GTEST_SKIP() << image.error();
        const auto made = runCommand({"sgdisk", "-n1:0:+8M", "-t1:ef00", "-c1:EFI system", "-n2:0:+24M",
                                      "-t2:8300", "-c2:Linux data", "-n3:0:+8M", "-t3:8200", "-n4:0:+16M",
                                      "-t4:0700", "-c4:Windows data", image.device().string()});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string report = inspectReport(image.number(), dir / "report.txt");
        // 1048576 / 512 = 2048 and 1048576 / 4096 = 256, the first partition's start in each pass.
        const std::string mib = sector == 512 ? "2048" : "256";  // sgdisk aligns to 1 MiB
        EXPECT_TRUE(examineContains(report, "Sector:  " + std::to_string(sector) + " bytes\n")) << report;
        // One contiguous string, so the order and adjacency of these lines are checked too. It
        // stops after the second entry's type; the remaining entries are matched piecemeal,
        // without their start addresses.
        EXPECT_TRUE(examineContains(report,
                                    "  GPT header present at LBA 1 ('EFI PART' magic)\n"
                                    "  Protective MBR present at LBA 0 (expected)\n"
                                    "  GPT: 128 entries, entrySize=128, entriesLBA=2\n"
                                    "  GPT[0]: c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n"
                                    "          type=EFI System\n"
                                    "          firstLBA=" +
                                        mib +
                                        "  size=8.00 MiB  name=\"EFI system\"\n"
                                        "  GPT[1]: 0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                                        "          type=Linux filesystem\n"))
            << report;
        EXPECT_TRUE(examineContains(report, "size=24.00 MiB  name=\"Linux data\"\n")) << report;
        EXPECT_TRUE(examineContains(
            report, "  GPT[2]: 0657fd6d-a4ab-43c4-84e5-0933c84b4f4f\n          type=Linux swap\n"));
        EXPECT_TRUE(examineContains(report,
                                    "  GPT[3]: ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\n"
                                    "          type=Microsoft Basic Data\n"));
        EXPECT_TRUE(examineContains(report, "size=16.00 MiB  name=\"Windows data\"\n"));
        // The table has 128 slots but four are in use; unused slots must not be listed.
        EXPECT_FALSE(examineContains(report, "GPT[4]"));
    }
}

TEST(InspectCommand, MbrDiskMadeWithSfdisk) {
    requireTool("sfdisk");
    test::TempDir dir;
    test::makeSparseFile(dir / "disk.img", 32 << 20);
    // The table is written into the plain file before it is attached, so no kernel re-read is
    // wanted. The second argument is the script sfdisk reads from standard input.
    const auto made = runCommand({"sfdisk", "--no-reread", "--no-tell-kernel", (dir / "disk.img").string()},
                                 "label: dos\n"
                                 "start=2048, size=20480, type=c, bootable\n"
                                 "start=22528, size=20480, type=83\n"
                                 "start=43008, size=8192, type=82\n"
                                 "start=51200, type=7\n");
    ASSERT_EQ(made.status, 0) << made.err;
    test::AttachedImage image(dir / "disk.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    const std::string report = inspectReport(image.number(), dir / "report.txt");
    // With 512-byte sectors, startByte is startLBA * 512: 22528 * 512 = 11534336. The last
    // partition has no size in the script and takes the rest of the disk: 65536 - 51200 = 14336
    // sectors, or 7 MiB. The closing blank line pins the end of the section, so nothing may follow
    // the fourth entry there.
    EXPECT_TRUE(examineContains(report,
                                "--- Partition table ---\n"
                                "  MBR signature: 0x55AA present\n"
                                "  MBR[0]: type=0x0c (FAT32 (LBA))  startLBA=2048  size=10.00 MiB\n"
                                "          boot=0x80  startByte=1048576\n"
                                "  MBR[1]: type=0x83 (Linux filesystem)  startLBA=22528  size=10.00 MiB\n"
                                "          boot=0x00  startByte=11534336\n"
                                "  MBR[2]: type=0x82 (Linux swap / Solaris)  startLBA=43008  size=4.00 MiB\n"
                                "          boot=0x00  startByte=22020096\n"
                                "  MBR[3]: type=0x07 (NTFS/exFAT/HPFS)  startLBA=51200  size=7.00 MiB\n"
                                "          boot=0x00  startByte=26214400\n\n"))
        << report;
}

// Filesystems made on the whole disk, as on a superfloppy or an optical image,
// are named by their signatures at the standard offsets.
TEST(InspectCommand, WholeDiskFilesystemsMadeByTheirOwnTools) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "iso-content");
    test::writeFile(dir / "iso-content" / "readme.txt", "an optical disc\n");
    const struct {
        const char* tool;
        // Zero means the tool creates the image file itself, as xorriso does; otherwise a sparse
        // file of this size is made first.
        std::uintmax_t size;
        // Since the path comes last, the xorriso arguments end in -o and take it as that option's
        // value. FAT32 uses one sector per cluster because 40 MiB holds 81920 sectors, enough to
        // stay above the 65525 clusters that separate FAT32 from FAT16.
        std::vector<std::string> args;  // the image path is appended
        std::string line;
    } cases[] = {
        {"mkfs.ext4", 8 << 20, {"mkfs.ext4", "-q", "-F"}, "  ext2/3/4     magic 0xEF53 @offset 0x438\n"},
        {"mkfs.vfat",
         40 << 20,
         {"mkfs.vfat", "-F", "32", "-s", "1"},
         "  FAT32        filesystem type 'FAT32   ' @offset 0x52\n"},
        {"mkfs.vfat",
         16 << 20,
         {"mkfs.vfat", "-F", "16"},
         "  FAT16        filesystem type 'FAT16   ' @offset 0x36\n"},
        {"mkfs.ntfs",
         16 << 20,
         {"mkfs.ntfs", "-F", "-Q", "-q"},
         "  NTFS         OEM ID 'NTFS    ' @offset 3\n"},
        {"mkswap", 4 << 20, {"mkswap"}, "  Linux swap   'SWAPSPACE2' @offset 4086 (page 4096)\n"},
        {"mkudffs",
         8 << 20,
         {"mkudffs"},
         "  UDF          volume recognition 'BEA01' @offset 0x8001, 'NSR03' @offset 0x8801\n"},
        {"xorriso",
         0,
         {"xorriso", "-as", "mkisofs", "-quiet", "-V", "ARCHIVE", (dir / "iso-content").string(), "-o"},
         "  ISO 9660     'CD001' @offset 0x8001\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        requireTool(c.tool);
        const auto image = dir / "fs.img";
        // All cases share one image path. Starting from a fresh file keeps a signature left by the
        // previous tool from showing up in the next report.
        std::filesystem::remove(image);
        if (c.size != 0) test::makeSparseFile(image, c.size);
        auto argv = c.args;
        argv.push_back(image.string());
        const auto made = runCommand(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        test::AttachedImage loop(image);
        if (!loop.attached()) GTEST_SKIP() << loop.error();
        // The size is part of the name because mkfs.vfat occurs twice, giving
        // report-mkfs.vfat41943040.txt and report-mkfs.vfat16777216.txt. A shared name would fail,
        // as inspect refuses to write to an existing report.
        const auto reportPath = dir / (std::string("report-") + c.tool + std::to_string(c.size) + ".txt");
        const std::string report = inspectReport(loop.number(), reportPath);
        // The heading and the line are matched together, so the expected signature must be the
        // first one reported.
        EXPECT_TRUE(examineContains(report, "--- Filesystem signatures (whole-disk scan) ---\n" + c.line))
            << report;
        EXPECT_FALSE(examineContains(report, "essentially zero"));
    }
}

TEST(InspectCommand, TailAndSpotChecksOfABlankDrive) {
    test::TempDir dir;
    test::makeSparseFile(dir / "blank.img", 16 << 20);
    test::AttachedImage image(dir / "blank.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    const std::string report = inspectReport(image.number(), dir / "report.txt",
                                             {"--tail", "--spot-check", "3", "--spot-check", "2"});
    EXPECT_TRUE(examineContains(report, "Drive head is essentially zero"));
    // The tail is the last 1 MiB: 16777216 - 1048576 = 15728640.
    EXPECT_TRUE(examineContains(report, "Read 1048576 bytes from tail (disk offset 15728640 onwards).\n"));
    // The first of two samples lies a third of the way in: 16777216 / 3 = 5592405, rounded down to
    // a 512-byte sector gives 5592064. Had the earlier value 3 won, both the heading and this
    // offset would differ.
    EXPECT_TRUE(examineContains(report,
                                "--- Spot-check: 2 samples of 128 KiB across the device ---\n"
                                "  offset=5592064        (5.33 MiB)  zero=100.00% [ALL ZERO]\n"))
        << "the later --spot-check wins:\n"
        << report;
    EXPECT_TRUE(examineContains(report,
                                "Spot-check summary: 2/2 samples fully zero.\n"
                                "The drive head and all sampled regions appear zero-filled."));
}

TEST(InspectCommand, TerminalRunPrintsTheReportAndWhereItWent) {
    test::TempDir dir;
    test::makeSparseFile(dir / "blank.img", 1 << 20);
    test::AttachedImage image(dir / "blank.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    const auto path = dir / "report.txt";
    const auto run = runCommand(
        {test::cliPath(), "inspect", "--drive", std::to_string(image.number()), "--out", path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string report = test::readFile(path);
    EXPECT_EQ(run.out.substr(0, report.size()), report);
    // 21 is the length of the fixed text around the path: 20 characters up to and including the
    // space after the colon, plus the final newline.
    EXPECT_EQ(run.out.substr(report.size(), 21 + path.string().size()),
              "\nReport written to: " + path.string() + "\n");
}

// Without --out the report goes into a new folder only its owner can enter; a
// root run hands both to the user who ran sudo.
TEST(InspectCommand, DefaultReportGoesToAPrivateFolderOwnedByTheInvokingUser) {
    // The entry lives in static storage that a later getpw call may overwrite, and it is read
    // until the ownership checks below, so no other lookup should come in between.
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    test::TempDir dir;
    test::makeSparseFile(dir / "blank.img", 1 << 20);
    test::AttachedImage image(dir / "blank.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    const auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    // Open to everyone, as /tmp is: the report folder is made with the caller's rights.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    // Pointing TMPDIR at an empty directory of its own lets the test locate the report folder and
    // count what is left there at the end.
    std::vector<std::string> environment{"TMPDIR=" + tmp.string()};
    // These variables make a root run look as if it had been started through sudo by the test
    // user.
    if (tvn::test::runsAsRoot()) {
        environment.push_back("SUDO_UID=" + std::to_string(pw->pw_uid));
        environment.push_back("SUDO_GID=" + std::to_string(pw->pw_gid));
        environment.push_back("SUDO_USER=tolvane-test");
    }
    const auto run =
        runCommand({test::cliPath(), "--porcelain", "inspect", "--drive", std::to_string(image.number())}, {},
                   environment);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto events = eventsOf(run.out);
    const auto* result = resultOf(events);
    ASSERT_NE(result, nullptr);
    const std::filesystem::path report = (*result)["report"].get<std::string>();
    EXPECT_EQ(report.filename(), "tolvane-cli-inspect-" + std::to_string(image.number()) + ".txt");
    // The expected layout is tmp/folder/report, so the folder's parent must be tmp itself.
    EXPECT_EQ(report.parent_path().parent_path(), tmp);
    // rfind with position 0 is a prefix test; the rest of the folder name is left open.
    EXPECT_EQ(report.parent_path().filename().string().rfind("tolvane-cli-inspect-", 0), 0u);
    EXPECT_TRUE(examineContains(test::readFile(report), "=== Drive Inspection ==="));
    struct stat folder {};
    ASSERT_EQ(::stat(report.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    if (tvn::test::runsAsRoot()) {
        struct stat file {};
        ASSERT_EQ(::stat(report.c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, pw->pw_uid);
        EXPECT_EQ(folder.st_uid, pw->pw_uid);
    }

    // A failed run leaves no folder behind.
    const auto failed =
        runCommand({test::cliPath(), "--porcelain", "inspect", "--drive", "2147483647"}, {}, environment);
    EXPECT_EQ(failed.status, 2);
    // The successful run's folder is still there, so the count must be exactly 1. A leftover from
    // the failed run would make it 2.
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp)) ++folders;
    EXPECT_EQ(folders, 1u);
}

TEST(InspectCommand, NeverOverwritesOrFollowsTheReportPath) {
    test::TempDir dir;
    test::makeSparseFile(dir / "blank.img", 1 << 20);
    test::AttachedImage image(dir / "blank.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    test::writeFile(dir / "existing.txt", "keep me\n");
    test::writeFile(dir / "target.txt", "keep me too\n");
    // The link points to an existing file, so following it would change target.txt, whose content
    // is checked at the end.
    std::filesystem::create_symlink(dir / "target.txt", dir / "link.txt");
    for (const char* name : {"existing.txt", "link.txt"}) {
        const auto path = dir / name;
        const auto run = runCommand(
            {test::cliPath(), "inspect", "--drive", std::to_string(image.number()), "--out", path.string()});
        EXPECT_EQ(run.status, 2) << name;
        // The match stops before the errno value, so the number itself is not fixed.
        EXPECT_TRUE(
            examineContains(run.err, "failed to open inspect output file: " + path.string() + " (errno "))
            << run.err;
    }
    EXPECT_EQ(test::readFile(dir / "existing.txt"), "keep me\n");
    EXPECT_EQ(test::readFile(dir / "target.txt"), "keep me too\n");
}

TEST(InspectCommand, OptionErrorsEndWithStatus2AndNoResult) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "for an ordinary user inspect asks for root before it reads its options";
    // A negative drive number parses as an integer yet gets the same message as a missing option.
    // The cases with drive 3 must fail on their options, whether or not such a drive exists.
    // 2147483647 is the largest 32-bit int: it parses, and the lookup then fails.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{}, "inspect requires --drive N"},
        {{"--drive", "-1"}, "inspect requires --drive N"},
        {{"--tail"}, "inspect requires --drive N"},
        {{"--drive", "x"}, "invalid integer for --drive: x"},
        {{"--drive"}, "missing value for --drive"},
        {{"--drive", "3", "--spot-check", "many"}, "invalid integer for --spot-check: many"},
        {{"--drive", "3", "--colour"}, "unknown argument: --colour"},
        {{"--drive", "2147483647"}, "drive 2147483647 not found"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath(), "--porcelain", "inspect"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto run = runCommand(argv);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_TRUE(examineContains(run.err, "ERROR " + c.message + "\n")) << run.err;
        // The temporary vector lives until the end of this statement, long enough for a comparison
        // with null.
        EXPECT_EQ(resultOf(eventsOf(run.out)), nullptr) << c.message;
    }
}

// The engine copied where the unprivileged user can run it.
std::string unprivilegedEngine(const test::TempDir& dir) {
    // Gives mode 0711: other users can pass through the directory to a known path but cannot list
    // it or create files in it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const auto cli = dir / "tolvane-cli";
    std::filesystem::copy_file(test::cliPath(), cli);
    return cli.string();
}

TEST(DriveCommandElevation, PorcelainRefusesUnlessTheDriveIsReadable) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root for loop devices";
    test::TempDir dir;
    const std::string cli = unprivilegedEngine(dir);
    test::makeSparseFile(dir / "blank.img", 1 << 20);
    test::AttachedImage image(dir / "blank.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    const std::string number = std::to_string(image.number());
    const auto asTestUser = [&](std::vector<std::string> words) {
        std::vector<std::string> argv{cli, "--porcelain"};
        argv.insert(argv.end(), words.begin(), words.end());
        return runCommand(test::asUser("tolvane-test", argv));
    };
    const std::string refusal =
        "root privileges required; --porcelain never invokes sudo, run the calling process with sudo";
    // The device node outlives the loop device and other tests reuse it: its mode
    // goes back to what it was.
    struct stat node {};
    ASSERT_EQ(::stat(image.device().c_str(), &node), 0);
    // A destructor restores the mode even when an ASSERT leaves the test early. Being declared
    // after image, it runs before image is destroyed.
    struct RestoreMode {
        std::filesystem::path device;
        mode_t mode;
        ~RestoreMode() { ::chmod(device.c_str(), mode); }
    } restore{image.device(), static_cast<mode_t>(node.st_mode & 07777)};
    ::chmod(image.device().c_str(), node.st_mode & 07770);
    // With access for others removed, each command must be refused for lack of rights. The
    // malformed numbers and the missing --drive must yield this same refusal rather than an option
    // error, and --drive need not come first.
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"inspect", "--drive", number},
                                               {"drive-health", "--drive", number},
                                               {"inspect", "--out", "x", "--drive", "+" + number},
                                               {"inspect", "--drive", number + "x"},
                                               {"inspect"}}) {
        const auto run = asTestUser(words);
        EXPECT_EQ(run.status, 2) << words.back();
        EXPECT_TRUE(examineContains(run.err, refusal)) << run.err;
        const auto events = eventsOf(run.out);
        EXPECT_EQ(resultOf(events), nullptr);
        bool logged = false;
        // The refusal must also arrive as a log event with exactly this text. "msg" is read only
        // after the type has matched, because other events may lack that key.
        for (const auto& e : events) logged = logged || (e["e"] == "log" && e["msg"] == refusal);
        EXPECT_TRUE(logged) << run.out;
    }

    // A drive this user may read runs without root.
    ::chmod(image.device().c_str(), 0664);
    // The user cannot create files in the 0711 temporary directory, so the report gets a
    // world-writable one.
    const auto out = dir / "out";
    std::filesystem::create_directories(out);
    ::chmod(out.c_str(), 0777);
    const auto inspect = asTestUser({"inspect", "--drive", number, "--out", (out / "report.txt").string()});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    struct stat st {};
    ASSERT_EQ(::stat((out / "report.txt").c_str(), &st), 0);
    // Ownership by the test user shows that the report was written without switching to root.
    EXPECT_EQ(st.st_uid, ::getpwnam("tolvane-test")->pw_uid);
    const auto health = asTestUser({"drive-health", "--drive", number});
    EXPECT_EQ(health.status, 0) << health.err;
    const auto healthEvents = eventsOf(health.out);
    const auto* result = resultOf(healthEvents);
    ASSERT_NE(result, nullptr);
    // The attached image offers no ATA health data; that is reported as a status value while the
    // command still exits with 0.
    EXPECT_EQ((*result)["ata_status"], "unsupported");
}

}  // namespace
}  // namespace tvn
