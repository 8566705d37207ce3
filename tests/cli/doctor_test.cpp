#include "cli/cmd_doctor.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "capture_cli_fixture.h"
#include "sources/sysfs_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

Words wordsOf(const std::vector<std::string>& texts) {
    Words words{"tolvane-cli", "doctor"};
    for (const auto& t : texts) words.push_back(t);
    return words;
}

DriveInfo drive(int number, std::uint64_t size) {
    DriveInfo d;
    d.number = number;
    d.model = "Test Disk";
    d.bus = "USB";
    d.sizeBytes = size;
    return d;
}

struct DoctorRun {
    int status = -1;
    std::string out;
};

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
        EXPECT_EQ(out.str(), "") << c.message;
    }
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
    EXPECT_NE(refused.out.find("\nFAIL FAT (msdos) limits one file to 4.00 GiB, which is smaller"),
              std::string::npos)
        << refused.out;
    const auto smaller = doctor({"--out", (f.root() / "fat").string(), "--chunk-size-gib", "3"}, env);
    EXPECT_EQ(smaller.status, 0) << smaller.out;
    EXPECT_NE(smaller.out.find("\nNOTE FAT (msdos) limits one file to 4.00 GiB. Capture fits"),
              std::string::npos);
}

// The real command on a loop device: the destination on the drive itself, and a
// destination too small for the drive.
TEST(Doctor, RefusesTheSourceDiskAndTooLittleSpace) {
    test::TempDir dir;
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
    ASSERT_EQ(::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=4m"), 0);
    const auto small = runCommand(
        {test::cliPath(), "--porcelain", "doctor", "--drive", number, "--out", (dir / "small").string()});
    ::umount((dir / "small").c_str());
    EXPECT_EQ(small.status, 2) << small.out << small.err;
    const auto events = test::porcelainLines(small.out);
    std::vector<std::string> names;
    for (const auto& check : test::eventsNamed(events, "check")) names.push_back(check["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "par2", "temp_space", "output_space", "destination",
                                               "destination:destination-space",
                                               "destination:destination-disk-unknown", "drives", "drive"}));
    for (const auto& check : test::eventsNamed(events, "check")) {
        if (check["name"] == "destination") {
            EXPECT_FALSE(check["ok"].get<bool>());
            EXPECT_EQ(check["estimated_archive_bytes"].get<std::uint64_t>(), 64u << 20);
        }
        if (check["name"] == "destination:destination-space") {
            EXPECT_FALSE(check["advisory"].get<bool>());
        }
    }
    const auto result = test::eventsNamed(events, "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["cmd"], "doctor");
    EXPECT_FALSE(result[0]["ok"].get<bool>());

    const auto good =
        runCommand({test::cliPath(), "doctor", "--drive", number, "--out", dir.path().string()});
    EXPECT_NE(good.out.find("drive=" + number + " size=32.00 MiB"), std::string::npos) << good.out;
    EXPECT_EQ(good.out.find("FAIL"), std::string::npos) << good.out;
}

}  // namespace
}  // namespace tvn
