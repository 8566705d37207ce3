/*
 * Tests the doctor command's option checks, its verdict on drives and destinations, and its advice
 * on administrator rights. Most verdict tests run runDoctor in-process through doctor(), with a
 * DoctorEnvironment that supplies a made-up drive list and, for the FAT case, a made-up mount
 * table. One test instead starts the real program against a loop device and a small tmpfs, and is
 * skipped where the loop filesystem cannot be set up. The administrator tests call the reporting
 * and detection functions directly, with chosen prompts and a fake process folder. Throughout,
 * status 0 means usable and 2 means a check failed.
 */
#include "cli/cmd_doctor.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "capture_cli_fixture.h"
#include "sources/sysfs_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// Puts the program and command names in front, since runDoctor is given the whole command line and
// not just the options.
Words wordsOf(const std::vector<std::string>& texts) {
    Words words{"tolvane-cli", "doctor"};
    for (const auto& t : texts) words.push_back(t);
    return words;
}

// Fields not set here keep their defaults; the 512 in the expected `sector_size=512` comes from
// there. Tests set the system and unresponsive flags on the result.
DriveInfo drive(int number, std::uint64_t size) {
    DriveInfo d;
    d.number = number;
    d.model = "Test Disk";
    d.bus = "USB";
    d.sizeBytes = size;
    return d;
}

struct DoctorRun {
    // Starts at a value no test expects, so a status that was never filled in cannot pass for a
    // verdict.
    int status = -1;
    std::string out;
};

// A ToolError from runDoctor passes through to the caller and the captured text is lost with it.
// The test of refused options therefore calls runDoctor itself, with a stream it can still read
// afterwards.
DoctorRun doctor(const std::vector<std::string>& args, DoctorEnvironment environment) {
    std::ostringstream out;
    DoctorRun run;
    run.status = runDoctor(wordsOf(args), environment, out);
    run.out = out.str();
    return run;
}

TEST(Doctor, RefusesBadOptionsBeforePrinting) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {{{"--chunk-size-gib", "0"}, "--chunk-size-gib is out of range"},
                 {{"--chunk-size-gib", "17179869184"}, "--chunk-size-gib is out of range"},
                 {{"--par2-redundancy", "0"}, "--par2-redundancy must be between 1 and 100"},
                 {{"--par2-redundancy", "101"}, "--par2-redundancy must be between 1 and 100"},
                 {{"--drive"}, "missing value for --drive"},
                 {{"--drive", "x"}, "invalid integer for --drive: x"},
                 {{"--bogus"}, "unknown argument: --bogus"}};
    for (const auto& c : cases) {
        std::ostringstream out;
        try {
            runDoctor(wordsOf(c.args), DoctorEnvironment{}, out);
            ADD_FAILURE() << "accepted " << c.args[0];
        } catch (const ToolError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // Options must be checked before the first report line, so a refused command leaves no
        // half report behind.
        EXPECT_EQ(out.str(), "") << c.message;
    }
    // An accepted option lets the checks run, so the drive list is replaced by an empty one to
    // keep the machine's own drives out of it. Only the absence of an exception is tested, not the
    // verdict.
    DoctorEnvironment none;
    none.enumerateDrives = [] { return std::vector<DriveInfo>{}; };
    EXPECT_NO_THROW(doctor({"--chunk-size-gib", "17179869183"}, none));
}

TEST(Doctor, SelectedDriveDecidesTheVerdict) {
    DoctorEnvironment env;
    env.enumerateDrives = [] {
        DriveInfo system = drive(1, 1 << 30);
        system.isSystemDrive = true;
        DriveInfo stuck = drive(2, 1 << 30);
        stuck.unresponsive = true;
        return std::vector<DriveInfo>{system, stuck};
    };
    // Drive 2 does not respond, yet without `--drive` the verdict is still good: only a selected
    // drive can fail the run. Selecting the system drive passes, while the unresponsive drive and
    // a number not in the list give 2.
    const auto none = doctor({}, env);
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("drives_found=2\nNOTE pass --drive N for selected-drive cautions\ndoctor_ok=1\n"),
              std::string::npos)
        << none.out;
    const auto system = doctor({"--drive", "1"}, env);
    EXPECT_EQ(system.status, 0) << system.out;
    EXPECT_NE(system.out.find("drive=1 size=1.00 GiB sector_size=512 bus=USB model=Test Disk\n"),
              std::string::npos)
        << system.out;
    EXPECT_EQ(doctor({"--drive", "2"}, env).status, 2);
    const auto missing = doctor({"--drive", "9"}, env);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.out.find("drive=9 status=missing\ndoctor_ok=0\n"), std::string::npos) << missing.out;
    env.enumerateDrives = [] { return std::vector<DriveInfo>{}; };
    EXPECT_EQ(doctor({}, env).status, 0) << "no drives is not a failure";
}

// A FAT destination seen through an injected mount table: the default 4 GiB
// chunk cannot be written there, a 3 GiB one can.
TEST(Doctor, FatDestinationThroughTheMountTable) {
    test::SysfsFixture f;
    test::buildSampleMachine(f);
    fs::create_directories(f.root() / "fat");
    // A line in mountinfo form: the mount point is the fifth field, and the file system type and
    // device follow the lone dash. The folder is really an ordinary one, hence `writable=1`; its
    // FAT type comes from this line alone, and /dev/sdb1 leads through the sample machine to the
    // disk number expected below.
    f.setMountInfo("25 1 0:44 / " + f.root().string() + "/fat rw - vfat " + f.roots().dev.string() +
                   "/sdb1 rw\n");
    DoctorEnvironment env;
    env.roots = f.roots();
    env.enumerateDrives = [] { return std::vector<DriveInfo>{}; };
    const auto refused = doctor({"--out", (f.root() / "fat").string()}, env);
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.out.find("destination=" + (f.root() / "fat").string() +
                               " writable=1 fs=FAT (msdos) disk=" + std::to_string(test::sample::kUsbUas) +
                               " free="),
              std::string::npos)
        << refused.out;
    // A FAT file can hold one byte less than 4 GiB. The limit is printed rounded as 4.00 GiB, but
    // a full 4 GiB chunk is still one byte too large.
    EXPECT_NE(refused.out.find("\nFAIL FAT (msdos) limits one file to 4.00 GiB, which is smaller"),
              std::string::npos)
        << refused.out;
    // At 3 GiB a chunk fits, so the same limit becomes a NOTE and no longer affects the status.
    const auto smaller = doctor({"--out", (f.root() / "fat").string(), "--chunk-size-gib", "3"}, env);
    EXPECT_EQ(smaller.status, 0) << smaller.out;
    EXPECT_NE(smaller.out.find("\nNOTE FAT (msdos) limits one file to 4.00 GiB. Capture fits"),
              std::string::npos);
}

// The real command on a loop device: the destination on the drive itself, and a
// destination too small for the drive.
TEST(Doctor, RefusesTheSourceDiskAndTooLittleSpace) {
    test::TempDir dir;
    // A 32 MiB filesystem on a loop device, which has a disk number of its own and can be both the
    // source drive and the place of the destination.
    test::MountedLoopFilesystem source(dir.path(), 32 << 20);
    if (!source.ready()) GTEST_SKIP() << source.error();
    const std::string number = std::to_string(source.diskNumber());

    const auto same = runCommand(
        {test::cliPath(), "doctor", "--drive", number, "--out", (source.mountPoint() / "archives").string()});
    EXPECT_EQ(same.status, 2) << same.out << same.err;
    EXPECT_NE(same.out.find("disk=" + number), std::string::npos) << same.out;
    EXPECT_NE(same.out.find("FAIL the destination is on the same physical disk as the source."),
              std::string::npos)
        << same.out;

    fs::create_directories(dir / "small");
    // 4 MiB is far too little for the 32 MiB drive, and a tmpfs has no disk behind it, which
    // brings up the unknown-disk check as well.
    ASSERT_EQ(::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=4m"), 0);
    // The tmpfs is unmounted right after this run and before any check of its output, so a failed
    // assertion cannot leave it mounted inside the temporary folder.
    const auto small = runCommand(
        {test::cliPath(), "--porcelain", "doctor", "--drive", number, "--out", (dir / "small").string()});
    ::umount((dir / "small").c_str());
    EXPECT_EQ(small.status, 2) << small.out << small.err;
    const auto events = test::porcelainLines(small.out);
    std::vector<std::string> names;
    for (const auto& check : test::eventsNamed(events, "check")) names.push_back(check["name"]);
    // Names and order are compared exactly, so a check that is added, dropped or moved needs a
    // change here. The two names with a "destination:" prefix are findings about the destination
    // and come straight after it.
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "par2", "temp_space", "output_space", "destination",
                                               "destination:destination-space",
                                               "destination:destination-disk-unknown", "drives", "drive"}));
    for (const auto& check : test::eventsNamed(events, "check")) {
        if (check["name"] == "destination") {
            EXPECT_FALSE(check["ok"].get<bool>());
            // 64 MiB, twice the size of the 32 MiB drive.
            EXPECT_EQ(check["estimated_archive_bytes"].get<std::uint64_t>(), 64u << 20);
        }
        if (check["name"] == "destination:destination-space") {
            // Lack of space must count as a failure and not as mere advice.
            EXPECT_FALSE(check["advisory"].get<bool>());
        }
    }
    const auto result = test::eventsNamed(events, "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["cmd"], "doctor");
    EXPECT_FALSE(result[0]["ok"].get<bool>());

    // The temporary folder itself lies outside the mounted loop filesystem, so the same-disk
    // refusal must not appear. Only FAIL lines are ruled out; warnings may occur, and the status
    // is not checked.
    const auto good =
        runCommand({test::cliPath(), "doctor", "--drive", number, "--out", dir.path().string()});
    EXPECT_NE(good.out.find("drive=" + number + " size=32.00 MiB"), std::string::npos) << good.out;
    EXPECT_EQ(good.out.find("FAIL"), std::string::npos) << good.out;
}

// Without root, the admin item names every command that needs it and says which
// password prompt is missing and what to install.
TEST(Doctor, AdminItemSaysWhichPasswordPromptIsMissing) {
    const std::string commands =
        "WARN archive, resume, drive-health, inspect, mount, and unmount require root privileges (run with "
        "sudo)\n";
    const struct {
        // The three flags stand for sudo, pkexec and a running polkit agent, in that order.
        AdministratorPrompts prompts;
        std::vector<std::string> expected;  // parts of the lines after the first warning
        // The cases rule out "sudo is" and not plain "sudo", because the first warning already
        // contains "sudo" in its advice. In the last case the agent must go unmentioned: without
        // pkexec there is nothing for it to answer.
        std::vector<std::string> absent;
    } cases[] = {
        {{true, true, true}, {}, {"install"}},
        {{false, true, true}, {"\nWARN sudo is not installed", "apt install sudo"}, {"pkexec"}},
        {{true, false, true},
         {"\nNOTE the desktop app asks for the administrator password through pkexec, which is not installed",
          "apt install pkexec polkitd"},
         {"sudo is"}},
        {{true, true, false},
         {"\nNOTE no polkit authentication agent is running", "policykit-1-gnome"},
         {"sudo is"}},
        {{false, false, false}, {"sudo is not installed", "pkexec, which is not installed"}, {"agent"}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        reportAdministratorAccess(false, c.prompts, out);
        const std::string text = out.str();
        EXPECT_TRUE(text.starts_with("admin=0\n" + commands)) << text;
        for (const auto& part : c.expected)
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        for (const auto& part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
        // With root rights the missing prompts do not matter, so each case must print this one
        // line and nothing else.
        std::ostringstream elevated;
        reportAdministratorAccess(true, c.prompts, elevated);
        EXPECT_EQ(elevated.str(), "admin=1\n");
    }
}

// A fake process table: the user's processes with these names.
TEST(Doctor, FindsAPolkitAgentAmongTheUsersProcesses) {
    // Linux cuts a process's comm to 15 characters, so the longer names appear here as they are
    // read, such as "polkit-gnome-au". Desktop shells like gnome-shell act as agents themselves.
    // polkitd and "polkit-agent-he" look similar but must not count, so a plain search for
    // "polkit" would be wrong.
    const struct {
        std::string comm;
        bool agent;
    } names[] = {{"polkit-gnome-au", true}, {"polkit-kde-auth", true}, {"lxpolkit", true},
                 {"lxqt-policykit-", true}, {"polkit-mate-aut", true}, {"gnome-shell", true},
                 {"cinnamon", true},        {"polkitd", false},        {"polkit-agent-he", false},
                 {"bash", false},           {"pkexec", false}};
    for (const auto& n : names) EXPECT_EQ(isPolkitAgentName(n.comm), n.agent) << n.comm;

    test::TempDir proc;
    // Lays out one process as /proc does: a folder named by its number, with a comm file that ends
    // in a newline. The folder belongs to whoever runs the test, and that ownership makes it this
    // user's process.
    const auto process = [&](const std::string& pid, const std::string& comm) {
        fs::create_directories(proc / pid);
        test::writeFile(proc / pid / "comm", comm + "\n");
    };
    process("self", "lxpolkit");  // not a process number
    process("12", "bash");
    process("13", "polkitd");
    const std::uint32_t me = ::getuid();
    // So far the only agent name is under "self", and the numbered processes are no agents, so
    // nothing may be found. Adding process 14 is what changes the answer.
    EXPECT_FALSE(detectAdministratorPrompts(me, proc.path(), "/nonexistent", "/nonexistent").polkitAgent);
    process("14", "polkit-gnome-au");
    EXPECT_TRUE(detectAdministratorPrompts(me, proc.path(), "/nonexistent", "/nonexistent").polkitAgent);
    // Another user's agent asks nobody on this user's behalf.
    EXPECT_FALSE(detectAdministratorPrompts(me + 1, proc.path(), "/nonexistent", "/nonexistent").polkitAgent);

    // pkexec counts only when root owns it and it is set-user-id.
    const fs::path fake = proc / "pkexec";
    test::writeFile(fake, "#!/bin/sh\n");
    // Mode 755 without the set-user-id bit: the file can be run but must not count, even when root
    // runs the test and so owns it.
    fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const AdministratorPrompts none = detectAdministratorPrompts(me, proc.path(), "/nonexistent", fake);
    EXPECT_FALSE(none.sudo);
    EXPECT_EQ(none.pkexec, false);
    // Only root can create a file owned by root, so the accepted case is tested only then. Adding
    // the bit to the same file is enough to make it count, both as pkexec and as sudo.
    if (tvn::test::runsAsRoot()) {
        fs::permissions(fake, fs::perms::set_uid, fs::perm_options::add);
        EXPECT_TRUE(detectAdministratorPrompts(me, proc.path(), fake, fake).pkexec);
        EXPECT_TRUE(detectAdministratorPrompts(me, proc.path(), fake, fake).sudo);
    }
}

}  // namespace
}  // namespace tvn
