#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attached_image.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;
using test::engine;

std::string jq(const std::string& out, const std::string& filter) {
    const CommandResult result = runCommand({"jq", "-r", filter}, out);
    EXPECT_EQ(result.status, 0) << result.err << out;
    std::string text = result.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Why mount cannot be tested here; empty when it can.
std::string missingKernelFeature() {
    if (::geteuid() != 0) return "mounting needs root";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "this kernel offers no /dev/loop-control";
    ::close(control);
    if (readFile("/proc/filesystems").find("\text4\n") == std::string::npos)
        return "this kernel cannot mount ext4";
    return {};
}

// Loop devices whose backing file is the image.
std::vector<std::string> loopsBackedBy(const fs::path& image) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        const fs::path backing = entry.path() / "loop" / "backing_file";
        if (!fs::exists(backing)) continue;
        std::string text = readFile(backing);
        if (text.rfind(image.string(), 0) == 0) names.push_back(entry.path().filename().string());
    }
    return names;
}

bool mounted(const std::string& point) {
    return readFile("/proc/self/mountinfo").find(" " + point + " ") != std::string::npos;
}

// The sample disk: an MBR with one ext4 partition holding two files, archived by
// the engine from the image file. Made once for the whole suite.
class MountCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!missingKernelFeature().empty()) return;
        root = new TempDir;
        const fs::path dir = root->path();
        fs::create_directories(dir / "src");
        writeFile(dir / "src" / "hello.txt", "hello from the old disk\n");
        std::string blob(300000, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 3);
        writeFile(dir / "src" / "blob.bin", blob);
        const std::string script =
            "set -e; cd \"$1\"; truncate -s 16M disk.img; parted -s disk.img mklabel msdos mkpart primary "
            "ext4 "
            "1MiB 15MiB; truncate -s 14M fs.img; mkfs.ext4 -q -d src fs.img; "
            "dd if=fs.img of=disk.img bs=1M seek=1 conv=notrunc status=none";
        const CommandResult made = runCommand({"sh", "-c", script, "sh", dir.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        const CommandResult archived =
            engine({"archive", "--from-image", (dir / "disk.img").string(), "--out", (dir / "out").string(),
                    "--zstd-level", "1", "--skip-par2"});
        ASSERT_EQ(archived.status, 0) << archived.err;
        for (const auto& entry : fs::directory_iterator(dir / "out")) archive = entry.path();
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        const std::string missing = missingKernelFeature();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_FALSE(archive.empty());
    }

    static inline TempDir* root = nullptr;
    static inline fs::path archive;
    TempDir dir;
    fs::path temp = dir / "mounts";
};

TEST_F(MountCommand, MountsThePartitionReadOnlyAndUnmountUndoesEverything) {
    const CommandResult run = engine({"--porcelain", "mount", archive.string(), "--temp", temp.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string event = "select(.e == \"mounted\") | ";
    const fs::path image = jq(run.out, event + ".vhd_path");
    const std::string device = jq(run.out, event + ".device");
    const std::string point = jq(run.out, event + ".mount_points[0]");
    EXPECT_EQ(jq(run.out, event + ".archive"), archive.string());
    EXPECT_EQ(jq(run.out, event + ".mount_points | length"), "1");
    EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;

    // The image sits alone in a private folder of the temporary folder.
    EXPECT_EQ(image.parent_path().parent_path(), temp);
    EXPECT_EQ(fs::status(image.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile("/sys/block/" + fs::path(device).filename().string() + "/ro"), "1\n");

    ASSERT_TRUE(mounted(point)) << point;
    EXPECT_EQ(readFile(fs::path(point) / "hello.txt"), readFile(root->path() / "src" / "hello.txt"));
    EXPECT_TRUE(readFile(fs::path(point) / "blob.bin") == readFile(root->path() / "src" / "blob.bin"));
    EXPECT_LT(::open((fs::path(point) / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(errno, EROFS);

    const CommandResult undo = engine({"--porcelain", "unmount", image.string(), "extra"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(jq(undo.out, "select(.e == \"result\") | [.cmd, .vhd_path] | @tsv"),
              "unmount\t" + image.string());
    EXPECT_FALSE(mounted(point));
    EXPECT_TRUE(loopsBackedBy(image).empty());
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(image.parent_path()));
}

TEST_F(MountCommand, UnmountByDeviceForcesABusyVolumeAndKeepsTheGapList) {
    const CommandResult run =
        engine({"--porcelain", "mount", archive.string(), "--temp", temp.string(), "--salvage"});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = jq(run.out, "select(.e == \"mounted\") | .vhd_path");
    const std::string device = jq(run.out, "select(.e == \"mounted\") | .device");
    const std::string point = jq(run.out, "select(.e == \"mounted\") | .mount_points[0]");
    {
        std::ifstream held(fs::path(point) / "hello.txt");  // keeps the volume busy
        ASSERT_TRUE(held.good());
        const CommandResult undo = engine({"unmount", device});
        ASSERT_EQ(undo.status, 0) << undo.err;
        EXPECT_NE(undo.err.find("busy; forcing the detach of the read-only volume"), std::string::npos)
            << undo.err;
    }
    EXPECT_FALSE(mounted(point));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_TRUE(fs::exists(image.string() + ".salvage-gaps.txt"));
}

TEST_F(MountCommand, AnImageWithoutAMountableFilesystemStaysAttachedWithoutAVolume) {
    const fs::path plain = dir / "plain";
    test::makeFixtureArchive(plain);
    const CommandResult run = engine({"--porcelain", "mount", plain.string(), "--temp", temp.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = jq(run.out, "select(.e == \"mounted\") | .vhd_path");
    EXPECT_EQ(jq(run.out, "select(.e == \"mounted\") | .mount_points | length"), "0");
    EXPECT_NE(run.err.find(
                  "No volume was mounted: this computer cannot mount the filesystem in this image. The raw "
                  "device /dev/loop"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(loopsBackedBy(image).size(), 1u);
    const CommandResult undo = engine({"unmount", image.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(loopsBackedBy(image).empty());
    EXPECT_FALSE(fs::exists(image));
}

TEST_F(MountCommand, RefusesADeviceItDidNotAttach) {
    test::makeSparseFile(dir / "other.img", 4 << 20);
    const test::AttachedImage other(dir / "other.img");
    if (!other.attached()) GTEST_SKIP() << other.error();
    const CommandResult run = engine({"unmount", other.device().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(other.device().string() + " is not a disk image that Tolvane's `mount` attached"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(loopsBackedBy(dir / "other.img").size(), 1u);

    const CommandResult unknown = engine({"unmount", (dir / "nothing.img").string()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no attached disk image is backed by " + (dir / "nothing.img").string()),
              std::string::npos)
        << unknown.err;
}

TEST_F(MountCommand, AFailedRebuildLeavesNothingBehind) {
    const fs::path copy = dir / "damaged";
    fs::copy(archive, copy, fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(copy)) {
        if (entry.path().filename().string().find(".zst") == std::string::npos) continue;
        std::string bytes = readFile(entry.path());
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
            bytes[i] = static_cast<char>(~bytes[i]);
        writeFile(entry.path(), bytes);
    }
    const CommandResult run = engine({"mount", copy.string(), "--temp", temp.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(MountCommand, RejectsMissingAndUnknownWords) {
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"mount"}, "mount requires an archive directory"},
        {{"mount", archive.string(), "--bogus"}, "unknown argument: --bogus"},
        {{"unmount"}, "unmount requires a mounted image or device path"},
    };
    for (const auto& c : cases) {
        const CommandResult run = engine(c.words);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tvn
