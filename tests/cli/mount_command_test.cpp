#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attached_image.h"
#include "support/test_support.h"
#include "support/test_user_lock.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

std::string trimmedJq(const std::string& out, const std::string& filter) {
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

// The per-mount options of a mount point (the sixth field of its mountinfo line).
std::string mountOptionsOf(const std::string& point) {
    std::istringstream lines(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, where, options;
        if (fields >> id >> parent >> numbers >> root >> where >> options && where == point) return options;
    }
    return {};
}

bool hasOption(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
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
        // Runs on behalf of the test user read the archive as that user.
        ::chmod(dir.c_str(), 0755);
        ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", (dir / "out").string()}).status, 0);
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
    const fs::path image = trimmedJq(run.out, event + ".vhd_path");
    const std::string device = trimmedJq(run.out, event + ".device");
    const std::string point = trimmedJq(run.out, event + ".mount_points[0]");
    EXPECT_EQ(trimmedJq(run.out, event + ".archive"), archive.string());
    EXPECT_EQ(trimmedJq(run.out, event + ".mount_points | length"), "1");
    EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;

    // The image sits alone in a folder of the temporary folder that only root
    // may change and anyone may enter, to read the volumes.
    EXPECT_EQ(image.parent_path().parent_path(), temp);
    EXPECT_EQ(fs::status(image.parent_path()).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile("/sys/block/" + fs::path(device).filename().string() + "/ro"), "1\n");

    ASSERT_TRUE(mounted(point)) << point;
    const std::string options = mountOptionsOf(point);
    for (const char* option : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_TRUE(hasOption(options, option)) << option << " missing from " << options;
    EXPECT_EQ(readFile(fs::path(point) / "hello.txt"), readFile(root->path() / "src" / "hello.txt"));
    EXPECT_TRUE(readFile(fs::path(point) / "blob.bin") == readFile(root->path() / "src" / "blob.bin"));
    EXPECT_LT(::open((fs::path(point) / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(errno, EROFS);

    const CommandResult undo = engine({"--porcelain", "unmount", image.string(), "extra"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(trimmedJq(undo.out, "select(.e == \"result\") | [.cmd, .vhd_path] | @tsv"),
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
    const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
    const std::string device = trimmedJq(run.out, "select(.e == \"mounted\") | .device");
    const std::string point = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points[0]");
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
    const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
    EXPECT_EQ(trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points | length"), "0");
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

TEST_F(MountCommand, AFolderTooSmallForTheImageIsRefusedBeforeDecompressing) {
    // The sample disk is 16 MiB; a 4 MiB filesystem cannot hold its rebuilt image.
    const fs::path small = dir / "small";
    fs::create_directories(small);
    const CommandResult made = runCommand({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const CommandResult run = engine({"mount", archive.string(), "--temp", small.string()});
    const bool empty = fs::is_empty(small);
    runCommand({"umount", small.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("not enough free space in " + small.string() +
                           " to mount this archive: mount first decompresses the whole disk image there, "
                           "which needs 16.00 MiB (4.00 MiB available); choose a folder with more room "
                           "with --temp FOLDER"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(empty);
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

// The test user, as sudo would name them to a root engine.
struct TestUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::string> sudoEnvironment() const {
        return {"SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(gid),
                "SUDO_USER=tolvane-test"};
    }
    CommandResult run(const std::vector<std::string>& argv) const {
        std::vector<std::string> words{"sudo", "-u", "tolvane-test", "--"};
        words.insert(words.end(), argv.begin(), argv.end());
        return runCommand(words);
    }
};

std::optional<TestUser> mountTestUser() {
    const passwd* pw = ::getpwnam("tolvane-test");
    if (pw == nullptr) return std::nullopt;
    return TestUser{pw->pw_uid, pw->pw_gid};
}

// The user's runtime folder as logind makes it, for the life of the object;
// removed again only when this made it.
class RuntimeFolder {
public:
    explicit RuntimeFolder(const TestUser& user) : path_(fs::path("/run/user") / std::to_string(user.uid)) {
        existed_ = fs::exists(path_);
        if (existed_) return;
        fs::create_directories(path_);
        ::chown(path_.c_str(), user.uid, user.gid);
        ::chmod(path_.c_str(), 0700);
    }
    ~RuntimeFolder() {
        std::error_code ignored;  // a mount a failed test left inside must not abort the run
        if (!existed_) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool existed_ = false;
};

CommandResult engineAs(const TestUser& user, const std::vector<std::string>& words) {
    std::vector<std::string> argv{test::cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv, {}, user.sudoEnvironment());
}

// Run on behalf of a user (as sudo or pkexec start it), mount works in a folder
// of that user's and leaves the volumes readable by them, while the image's own
// folder stays root's.
TEST_F(MountCommand, OnBehalfOfAUserTheVolumesAreTheirsToRead) {
    const test::TestUserLock lock;
    const auto user = mountTestUser();
    ASSERT_TRUE(user) << "scripts/setup creates the user tolvane-test";
    const fs::path runtimeFolder = fs::path("/run/user") / std::to_string(user->uid);
    const bool hadRuntime = fs::exists(runtimeFolder);
    for (const bool withRuntime : {false, true}) {
        if (!withRuntime && hadRuntime) continue;  // only the runtime folder's case can run here
        std::optional<RuntimeFolder> runtime;
        if (withRuntime) runtime.emplace(*user);
        const CommandResult run = engineAs(*user, {"--porcelain", "mount", archive.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
        const std::string point = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points[0]");
        const fs::path base = image.parent_path().parent_path();
        if (withRuntime) {
            EXPECT_EQ(base, runtime->path() / "tolvane");
        } else {
            EXPECT_EQ(base.parent_path(), fs::canonical(fs::temp_directory_path()));
            EXPECT_TRUE(base.filename().string().starts_with("tolvane-mounts-")) << base;
        }
        struct stat info {};
        ASSERT_EQ(::stat(base.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, user->uid) << base;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << base;
        ASSERT_EQ(::stat(image.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);

        const CommandResult read = user->run({"cat", (fs::path(point) / "hello.txt").string()});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, readFile(root->path() / "src" / "hello.txt"));
        EXPECT_NE(user->run({"touch", (image.parent_path() / "planted").string()}).status, 0);
        EXPECT_NE(user->run({"cat", image.string()}).status, 0) << "the raw image is root's alone";

        const CommandResult undo = engineAs(*user, {"unmount", image.string()});
        ASSERT_EQ(undo.status, 0) << undo.err;
        EXPECT_FALSE(mounted(point));
        EXPECT_FALSE(fs::exists(image.parent_path()));
        // The runtime folder's "tolvane" stays for the next mount; a private folder goes.
        EXPECT_EQ(fs::exists(base), withRuntime) << base;
    }
}

// The user owns their runtime folder: a link they plant there is refused, not
// followed, and nothing is made where it points.
TEST_F(MountCommand, ALinkInTheUsersFolderIsNeverFollowed) {
    const test::TestUserLock lock;
    const auto user = mountTestUser();
    ASSERT_TRUE(user) << "scripts/setup creates the user tolvane-test";
    const RuntimeFolder runtime(*user);
    if (fs::exists(runtime.path() / "tolvane")) GTEST_SKIP() << "the test user's mount folder is in use";
    const fs::path victim = dir / "victim";
    fs::create_directories(victim);
    ASSERT_EQ(user->run({"ln", "-s", victim.string(), (runtime.path() / "tolvane").string()}).status, 0);
    const CommandResult run = engineAs(*user, {"mount", archive.string()});
    fs::remove(runtime.path() / "tolvane");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("cannot open " + (runtime.path() / "tolvane").string() +
                           " (it must be a folder, not a link)"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(victim));
}

// A disk with an ext4 and a FAT partition: whatever this kernel cannot mount is
// named with the reason; what it mounts from FAT belongs to the user.
TEST_F(MountCommand, SaysWhichVolumesItAttachedButCouldNotMount) {
    const auto user = mountTestUser();
    ASSERT_TRUE(user) << "scripts/setup creates the user tolvane-test";
    const std::string script =
        "set -e; cd \"$1\"; truncate -s 24M disk.img; parted -s disk.img mklabel msdos "
        "mkpart primary ext4 1MiB 12MiB mkpart primary fat16 12MiB 23MiB; "
        "truncate -s 11M ext.img; mkdir src; echo ext > src/e.txt; mkfs.ext4 -q -d src ext.img; "
        "mkfs.fat -C fat.img 11264 >/dev/null; echo fat > f.txt; mcopy -i fat.img f.txt ::; "
        "dd if=ext.img of=disk.img bs=1M seek=1 conv=notrunc status=none; "
        "dd if=fat.img of=disk.img bs=1M seek=12 conv=notrunc status=none";
    const CommandResult made = runCommand({"sh", "-c", script, "sh", dir.path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const CommandResult archived = engine({"archive", "--from-image", (dir / "disk.img").string(), "--out",
                                           (dir / "out").string(), "--zstd-level", "1", "--skip-par2"});
    ASSERT_EQ(archived.status, 0) << archived.err;
    fs::path twoVolumes;
    for (const auto& entry : fs::directory_iterator(dir / "out")) twoVolumes = entry.path();
    // The user the mount is for reads the archive and reaches the folder.
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", (dir / "out").string()}).status, 0);
    fs::create_directories(temp);

    const CommandResult run =
        engineAs(*user, {"--porcelain", "mount", twoVolumes.string(), "--temp", temp.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
    const std::string count = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points | length");
    if (count == "2") {
        // This kernel has (or just loaded) its FAT driver: the files are the user's.
        const fs::path fat = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points[1]");
        struct stat info {};
        ASSERT_EQ(::stat((fat / "F.TXT").c_str(), &info) == 0 ? 0 : ::stat((fat / "f.txt").c_str(), &info),
                  0);
        EXPECT_EQ(info.st_uid, user->uid);
        EXPECT_TRUE(hasOption(mountOptionsOf(fat.string()), "noexec"));
    } else {
        EXPECT_EQ(count, "1");
        // Its device is the kernel's partition of the image's, or a loop device of its own.
        const std::size_t at = run.err.find("Volume 2 (FAT, /dev/loop");
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(") is attached read-only but was not mounted: this computer has no vfat "
                               "filesystem driver",
                               at),
                  run.err.find(')', at))
            << run.err;
    }
    const CommandResult undo = engine({"unmount", image.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
}

// mount reads the manifest before anything else, so "not an archive" comes
// before any question of root, for root and for an ordinary user alike.
TEST_F(MountCommand, AnUnreadableArchiveIsReportedBeforeElevation) {
    const auto user = mountTestUser();
    ASSERT_TRUE(user) << "scripts/setup creates the user tolvane-test";
    const fs::path notAnArchive = dir / "empty";
    fs::create_directories(notAnArchive);
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    for (const bool porcelain : {true, false}) {
        std::vector<std::string> argv{test::cliPath()};
        if (porcelain) argv.push_back("--porcelain");
        argv.insert(argv.end(), {"mount", notAnArchive.string()});
        const CommandResult run = user->run(argv);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("manifest"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("root privileges required"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("sudo"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tvn
