/*
 * Runs the mount and unmount commands against real loop devices and kernel mounts, then checks
 * both what they print and what they leave on the system. A typical test mounts an archive into a
 * temporary folder, reads the image path, device and mount points from the "mounted" event,
 * inspects them, and unmounts by image path or device. Tests of refusals look for exit status 2,
 * the exact message, and folders left empty. The later tests run the engine on behalf of an
 * ordinary user, where ownership and modes decide who may read what.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "attached_image.h"
#include "mount_fixture.h"
#include "support/test_support.h"
#include "support/test_user_lock.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using mount_test::Caller;
using mount_test::hasOption;
using mount_test::loopsBackedBy;
using mount_test::missingKernelFeature;
using mount_test::mounted;
using mount_test::mountOptionsOf;
using mount_test::mountTestUser;
using mount_test::RuntimeFolder;
using mount_test::trimmedJq;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// Each test mounts the sample disk's archive (mount_fixture.h) into a folder
// of its own.
class MountCommand : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so bodies can rely on a
    // usable archive. The folder is opened to 0755 because some tests enter it as another user.
    void SetUp() override {
        const std::string missing = missingKernelFeature();
        if (!missing.empty()) GTEST_SKIP() << missing;
        archive = mount_test::sampleArchive();
        ASSERT_FALSE(archive.empty()) << "the sample disk's archive could not be made";
        ::chmod(dir.path().c_str(), 0755);
    }

    fs::path archive;
    TempDir dir;
    // Declared after dir, from which it is built. SetUp does not create it: most tests leave that
    // to mount, and one creates it beforehand to give it an owner.
    fs::path temp = dir / "mounts";
};

// Follows one mount from start to end: the reported paths, the modes on disk, the mount options,
// the files' contents, and then that unmount removes all of it.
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

    // The image sits alone in a folder that only root may change and anyone
    // may enter, to read the volumes, inside a private folder made in the
    // temporary folder.
    const fs::path base = image.parent_path().parent_path();
    // The image path has the form temp/tolvane-mounts-X/folder/image, so two parent_path calls
    // lead to the private folder and a third leads back to temp.
    EXPECT_EQ(base.parent_path(), temp);
    EXPECT_TRUE(base.filename().string().starts_with("tolvane-mounts-")) << base;
    EXPECT_EQ(fs::status(image.parent_path()).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // Mode 0600 on the image: others may enter its folder to reach the volumes, but cannot read
    // the raw disk through the image file.
    EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // For /dev/loop3 this reads /sys/block/loop3/ro; 1 means that the block device itself refuses
    // writes, apart from the ro option of the mount checked below.
    EXPECT_EQ(readFile("/sys/block/" + fs::path(device).filename().string() + "/ro"), "1\n");

    ASSERT_TRUE(mounted(point)) << point;
    const std::string options = mountOptionsOf(point);
    for (const char* option : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_TRUE(hasOption(options, option)) << option << " missing from " << options;
    EXPECT_EQ(readFile(fs::path(point) / "hello.txt"), readFile(mount_test::sampleSource("hello.txt")));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents, as
    // EXPECT_EQ would.
    EXPECT_TRUE(readFile(fs::path(point) / "blob.bin") == readFile(mount_test::sampleSource("blob.bin")));
    // The errno is what matters: EROFS shows that the filesystem is read-only, whereas a refusal
    // by file permissions would give EACCES.
    EXPECT_LT(::open((fs::path(point) / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(errno, EROFS);

    // The image path from the mounted event is enough to undo the mount, and the surplus word is
    // ignored.
    const CommandResult undo = engine({"--porcelain", "unmount", image.string(), "extra"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(trimmedJq(undo.out, "select(.e == \"result\") | [.cmd, .vhd_path] | @tsv"),
              "unmount\t" + image.string());
    EXPECT_FALSE(mounted(point));
    EXPECT_TRUE(loopsBackedBy(image).empty());
    EXPECT_FALSE(fs::exists(image));
    // The private folder must be gone while temp itself stays, since is_empty throws for a path
    // that does not exist.
    EXPECT_TRUE(fs::is_empty(temp));
}

// Covers three things together: a loop device as the argument of unmount, a volume with an open
// file, and the gap list that --salvage writes beside the image, which has to outlive the image.
TEST_F(MountCommand, UnmountByDeviceForcesABusyVolumeAndKeepsTheGapList) {
    const CommandResult run =
        engine({"--porcelain", "mount", archive.string(), "--temp", temp.string(), "--salvage"});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
    const std::string device = trimmedJq(run.out, "select(.e == \"mounted\") | .device");
    const std::string point = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points[0]");
    {
        // The stream must stay open across the unmount call, hence the block: it is closed at the
        // brace, after the forced detach and before the remaining checks.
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

// Finding nothing to mount is not an error: mount ends 0 with an empty mount_points list, tells
// the user about the raw device, and leaves it attached until unmount is given the image path.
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
    // Attached by the test and not by mount, so unmount has to refuse it even though it is a loop
    // device like those that mount makes.
    const test::AttachedImage other(dir / "other.img");
    if (!other.attached()) GTEST_SKIP() << other.error();
    const CommandResult run = engine({"unmount", other.device().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(other.device().string() + " is not a disk image that Tolvane's `mount` attached"),
              std::string::npos)
        << run.err;
    // The refusal must come before any detaching: the foreign device is still attached afterwards.
    EXPECT_EQ(loopsBackedBy(dir / "other.img").size(), 1u);

    // The second kind of refusal: a path that backs no loop device at all gets a message of its
    // own.
    const CommandResult unknown = engine({"unmount", (dir / "nothing.img").string()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no attached disk image is backed by " + (dir / "nothing.img").string()),
              std::string::npos)
        << unknown.err;
}

TEST_F(MountCommand, AFailedRebuildLeavesNothingBehind) {
    const fs::path copy = dir / "damaged";
    fs::copy(archive, copy, fs::copy_options::recursive);
    // Flips every bit of 64 bytes, starting a third of the way in, in each file with .zst anywhere
    // in its name. A file of 3000 bytes is changed from 1000 to 1063. Inverting guarantees that
    // each of these bytes really differs. The range fits any file of at least 95 bytes.
    for (const auto& entry : fs::directory_iterator(copy)) {
        if (entry.path().filename().string().find(".zst") == std::string::npos) continue;
        std::string bytes = readFile(entry.path());
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
            bytes[i] = static_cast<char>(~bytes[i]);
        writeFile(entry.path(), bytes);
    }
    const CommandResult run = engine({"mount", copy.string(), "--temp", temp.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    // The failure is met after mount has begun its work in temp, so what it made there must be
    // removed again; temp itself has to exist for is_empty not to throw.
    EXPECT_TRUE(fs::is_empty(temp));
}

// A filesystem of its own on a new folder, for the life of the object.
class SmallFilesystem {
public:
    // `source` and `options` as mount(8) takes them.
    SmallFilesystem(const fs::path& where, const std::string& type, const std::string& source,
                    const std::string& options)
        : where_(where) {
        // The mount point has to exist before mount(8) runs. A failed mount does not throw: the
        // result is kept, and callers ask mounted() before they use the folder.
        fs::create_directories(where);
        result_ = runCommand({"mount", "-t", type, "-o", options, source, where.string()});
    }
    // Unmounts only what this object mounted. As a local of a test body it is destroyed before the
    // fixture's dir, so the filesystem is gone from the folder before dir is destroyed. The empty
    // mount point stays.
    ~SmallFilesystem() {
        if (result_.status == 0) runCommand({"umount", where_.string()});
    }
    // A copy would unmount the same folder a second time.
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    bool mounted() const { return result_.status == 0; }
    const std::string& error() const { return result_.err; }

private:
    fs::path where_;
    CommandResult result_;
};

// Archives the raw disk that `script` makes as disk.img in `folder`; returns the archive.
fs::path archiveOfDisk(const fs::path& folder, const std::string& script) {
    fs::create_directories(folder);
    // The word after the script becomes $0 and the folder becomes $1, so its path needs no quoting
    // inside the script. With set -e the first failing command ends the script with its status,
    // except where the shell exempts it, as in a condition.
    const CommandResult made =
        runCommand({"sh", "-c", "set -e; cd \"$1\"; " + script, "sh", folder.string()});
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // Execution goes on after a failure, so callers check that the returned path is not empty.
    EXPECT_EQ(made.status, 0) << made.err;
    const CommandResult archived =
        engine({"archive", "--from-image", (folder / "disk.img").string(), "--out", (folder / "out").string(),
                "--zstd-level", "1", "--skip-par2", "--skip-verify"});
    EXPECT_EQ(archived.status, 0) << archived.err;
    fs::path archive;
    // Expects the output folder to hold one archive; with several entries the last one listed
    // would be returned, and with none the path stays empty.
    for (const auto& entry : fs::directory_iterator(folder / "out")) archive = entry.path();
    return archive;
}

// A 256 MiB disk that holds 3 MiB: its image takes room for its data alone,
// so it mounts from a folder of 64 MiB, and its files read back whole.
TEST_F(MountCommand, AMostlyEmptyDiskMountsFromAnImageThatTakesRoomOnlyForItsData) {
    const fs::path made = dir / "sparse";
    const fs::path mostlyEmpty =
        archiveOfDisk(made,
                      "truncate -s 256M disk.img; mkdir src; "
                      "head -c 3M /dev/urandom > src/data.bin; echo note > src/note.txt; "
                      "mkfs.ext4 -q -d src disk.img");
    ASSERT_FALSE(mostlyEmpty.empty());
    const fs::path small = dir / "small";
    // 64 MiB of room against an image of 256 MiB: writing the zeros out would fill this
    // filesystem, so the mount can succeed only if they are left as holes.
    const SmallFilesystem room(small, "tmpfs", "tmpfs", "size=64m");
    ASSERT_TRUE(room.mounted()) << room.error();

    const CommandResult run =
        engine({"--porcelain", "mount", mostlyEmpty.string(), "--temp", small.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = mount_test::mountedField(run.out, ".vhd_path");
    const fs::path point = mount_test::mountedField(run.out, ".mount_points[0]");
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // st_size is the apparent length, the full 268,435,456 bytes. st_blocks counts units of 512
    // bytes whatever the filesystem's block size, so the next check allows fewer than 65,536 of
    // them, or 32 MiB of real room.
    EXPECT_EQ(info.st_size, 256 << 20);
    EXPECT_LT(info.st_blocks * 512, 32 << 20) << "the image's zeros took room";
    EXPECT_TRUE(readFile(point / "data.bin") == readFile(made / "src" / "data.bin"));
    EXPECT_EQ(readFile(point / "note.txt"), "note\n");

    const CommandResult undo = engine({"unmount", image.string()});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(fs::is_empty(small));
}

// A folder that fills while the image's data is written stops the mount with
// the reason, and nothing of it stays there or attached.
TEST_F(MountCommand, AFolderThatFillsStopsTheMountWithTheReasonAndKeepsNothing) {
    // Random bytes hold no long runs of zeros to leave out, so 8 MiB of them cannot fit in the 4
    // MiB filesystem below and writing must stop part of the way through.
    const fs::path noise = archiveOfDisk(dir / "full", "head -c 8M /dev/urandom > disk.img");
    ASSERT_FALSE(noise.empty());
    const fs::path small = dir / "small";
    const SmallFilesystem room(small, "tmpfs", "tmpfs", "size=4m");
    ASSERT_TRUE(room.mounted()) << room.error();

    const CommandResult run = engine({"mount", noise.string(), "--temp", small.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    const std::string said =
        "not enough free space in " + small.string() + " to mount this archive: it filled after ";
    // The amount written before the folder filled is not predictable, so the message is checked in
    // two pieces around it. Searching for the second piece from this position makes sure that it
    // follows the first.
    const std::size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(
        run.err.find(" of the disk image had been written there (its runs of zeros take no room); choose a "
                     "folder with more room with --temp FOLDER",
                     at),
        std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(small));
    EXPECT_TRUE(loopsBackedBy(small.string() + "/").empty());
}

// A filesystem that keeps no holes (exFAT, through its FUSE driver) is named
// in a warning, and must have room for the whole image before anything is
// written.
TEST_F(MountCommand, AFolderWithoutHolesIsSaidSoAndMustHoldTheWholeImage) {
    if (!test::haveTool("mkfs.exfat") || !test::haveTool("mount.exfat-fuse"))
        GTEST_SKIP() << "exfatprogs and exfat-fuse are needed for a filesystem without holes";
    const fs::path exfat = dir / "exfat.img";
    ASSERT_EQ(runCommand(
                  {"sh", "-c", "truncate -s 8M \"$1\" && mkfs.exfat \"$1\" >/dev/null", "sh", exfat.string()})
                  .status,
              0);
    // Declared before room, so at the end of the test the filesystem is unmounted before the
    // device under it is released.
    const test::AttachedImage device(exfat);
    if (!device.attached()) GTEST_SKIP() << device.error();
    const fs::path small = dir / "small";
    // Owned by root and closed to others' changes, as mount's folders must be.
    const SmallFilesystem room(small, "exfat-fuse", device.device().string(), "umask=022");
    if (!room.mounted()) GTEST_SKIP() << "exFAT cannot be mounted here: " << room.error();

    // The sample image is 16.00 MiB and the exFAT volume is made on 8 MiB, so it can never fit.
    // The warning about holes and the refusal must both appear in this one run.
    const CommandResult run = engine({"mount", archive.string(), "--temp", small.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(
        run.err.find("the filesystem of " + small.string() +
                     " keeps no holes in files: the temporary image takes its whole size there, 16.00 MiB, "
                     "zeros included"),
        std::string::npos)
        << run.err;
    // The text checked ends at the opening parenthesis because what follows depends on the free
    // space found.
    EXPECT_NE(
        run.err.find("not enough free space in " + small.string() +
                     " to mount this archive: mount first decompresses the whole disk image there, which "
                     "needs 16.00 MiB ("),
        std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(small));
}

// Each command line has to end with status 2 and name what is wrong. The unknown option comes with
// a good archive, so the option is the one thing left to complain about.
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

// Runs the engine the way sudo starts it for this user, so it acts with root's rights but knows
// whom the mount is for.
CommandResult engineAs(const mount_test::TestUser& user, const std::vector<std::string>& words) {
    return mount_test::engineFor(user, Caller::sudo, words);
}

// Run on behalf of a user (as sudo or pkexec start it), mount works in a folder
// of that user's and leaves the volumes readable by them, while the image's own
// folder stays root's.
TEST_F(MountCommand, OnBehalfOfAUserTheVolumesAreTheirsToRead) {
    // Declared first and therefore destroyed last, after the runtime folder that each pass of the
    // loop may set up.
    const test::TestUserLock lock;
    const test::SharedTemporaryFolder sharedTemporary;
    const auto user = mountTestUser();
    ASSERT_TRUE(user) << "scripts/setup creates the user tolvane-test";
    const fs::path runtimeFolder = fs::path("/run/user") / std::to_string(user->uid);
    const bool hadRuntime = fs::exists(runtimeFolder);
    // Two passes: without a runtime folder mount must fall back to a private folder in the
    // temporary directory, with one it must use the "tolvane" folder inside. If the user already
    // has a runtime folder, the first case cannot be staged and only the second runs.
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
            // canonical resolves links, so the comparison holds where the temporary directory is
            // itself reached through a link.
            EXPECT_EQ(base.parent_path(), fs::canonical(fs::temp_directory_path()));
            EXPECT_TRUE(base.filename().string().starts_with("tolvane-mounts-")) << base;
        }
        struct stat info {};
        ASSERT_EQ(::stat(base.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, user->uid) << base;
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits, so the mode must be exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << base;
        ASSERT_EQ(::stat(image.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);

        const CommandResult read = user->run({"cat", (fs::path(point) / "hello.txt").string()});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, readFile(mount_test::sampleSource("hello.txt")));
        // The base folder is the user's but the image's folder inside it is root's: the user may
        // pass through to read the volume, and may neither add files beside the image nor read it
        // raw.
        EXPECT_NE(user->run({"touch", (image.parent_path() / "planted").string()}).status, 0);
        EXPECT_NE(user->run({"cat", image.string()}).status, 0) << "the raw image is root's alone";

        const CommandResult undo = engineAs(*user, {"unmount", image.string()});
        ASSERT_EQ(undo.status, 0) << undo.err;
        EXPECT_FALSE(mounted(point));
        // The image's own folder goes in both cases; whether the folder above it goes too depends
        // on the case, as checked next.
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
    // Besides disturbing a folder in use, ln -s given an existing folder as its last argument
    // would put the link inside it and not in its place.
    if (fs::exists(runtime.path() / "tolvane")) GTEST_SKIP() << "the test user's mount folder is in use";
    const fs::path victim = dir / "victim";
    fs::create_directories(victim);
    // The user makes the link, not root, so it has the owner that such a link would have in real
    // use.
    ASSERT_EQ(user->run({"ln", "-s", victim.string(), (runtime.path() / "tolvane").string()}).status, 0);
    const CommandResult run = engineAs(*user, {"mount", archive.string()});
    // Removed before the checks, so the link does not outlive a failure. fs::remove deletes the
    // link itself and leaves the folder it points to, which is examined below.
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
    // Partition 1 covers 1 to 12 MiB and partition 2 covers 12 to 23 MiB, so each holds 11 MiB.
    // ext.img is 11 MiB and fat.img is 11264 KiB, also 11 MiB. dd copies them in at 1 MiB and 12
    // MiB; conv=notrunc keeps it from cutting disk.img off after the blocks it writes, which would
    // lose the second partition's room.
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
    // The user the mount is for reads the archive and has a folder of theirs for it.
    ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", (dir / "out").string()}).status, 0);
    fs::create_directories(temp);
    ASSERT_EQ(::chown(temp.c_str(), user->uid, user->gid), 0);

    const CommandResult run =
        engineAs(*user, {"--porcelain", "mount", twoVolumes.string(), "--temp", temp.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path image = trimmedJq(run.out, "select(.e == \"mounted\") | .vhd_path");
    const std::string count = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points | length");
    // The outcome depends on the kernel the test runs on, so both are accepted: two mounts with
    // FAT support, or the ext4 volume alone and a message that explains the other.
    if (count == "2") {
        // This kernel has (or just loaded) its FAT driver: the files are the user's.
        const fs::path fat = trimmedJq(run.out, "select(.e == \"mounted\") | .mount_points[1]");
        struct stat info {};
        // The short name may be shown in upper or lower case, depending on how FAT is mounted. The
        // second stat runs only if the first fails, so info is filled by whichever name exists.
        ASSERT_EQ(::stat((fat / "F.TXT").c_str(), &info) == 0 ? 0 : ::stat((fat / "f.txt").c_str(), &info),
                  0);
        // FAT records no owner for its files, so the uid seen here comes from the options that
        // mount passed for this user.
        EXPECT_EQ(info.st_uid, user->uid);
        EXPECT_TRUE(hasOption(mountOptionsOf(fat.string()), "noexec"));
    } else {
        EXPECT_EQ(count, "1");
        // Its device is the kernel's partition of the image's, or a loop device of its own.
        const std::size_t at = run.err.find("Volume 2 (FAT, /dev/loop");
        ASSERT_NE(at, std::string::npos) << run.err;
        // The message must start at the first closing parenthesis after the device name. With
        // /dev/loop3p2, for instance, only "3p2" may stand between the text found above and this
        // one.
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
    // An empty folder has no manifest, so reading it is the first thing that can fail.
    fs::create_directories(notAnArchive);
    for (const bool porcelain : {true, false}) {
        std::vector<std::string> argv{test::cliPath()};
        if (porcelain) argv.push_back("--porcelain");
        argv.insert(argv.end(), {"mount", notAnArchive.string()});
        // Started directly as the user and not through engineAs, so the process has no root rights
        // and would have to ask for them if it got that far.
        const CommandResult run = user->run(argv);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("manifest"), std::string::npos) << run.err;
        // Neither the demand for root nor advice to use sudo may appear, since elevating would not
        // make this folder an archive.
        EXPECT_EQ(run.err.find("root privileges required"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("sudo"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tvn
