/*
 * Runs SourceGuard against real loop disks and compares two views of the result: the guard's own
 * report, and what the kernel shows through mount points, exclusive opens and mount commands. A
 * test prepares its disk and mounts first, then constructs a guard from the disk number, and where
 * a hold is taken checks it before giving it up and mounting again. A shared fixture supplies two
 * mounted ext4 partitions; tests that need nested mounts, unmounted partitions, a whole-disk
 * filesystem or swap build their own disk. A machine that lacks loop devices or ext4 leads to a
 * skip, while a mount that fails after those checks fails the test. The last two tests use no loop
 * disk and cover refusals and failed discovery.
 */
#include "sources/source_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "mounted_disk_fixture.h"
#include "sources/disk_arbitration.h"
#include "sources/sysdisk/whole_disk.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/porcelain.h"

namespace tvn {
namespace {

// A line of /proc/filesystems is an optional "nodev", a tab and the type name. Searching for the
// tab and the newline as well keeps a longer name that merely contains "ext4" from matching.
bool kernelMountsExt4() { return test::readFile("/proc/filesystems").find("\text4\n") != std::string::npos; }

// errno of an exclusive open of the device; 0 when it succeeded.
int exclusiveOpenError(const std::filesystem::path& device) {
    // On Linux, O_EXCL without O_CREAT on a block device fails with EBUSY while the device is
    // mounted or claimed by another exclusive opener. That makes this open a probe for a hold.
    // O_CLOEXEC keeps the descriptor out of commands started meanwhile.
    const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // errno is returned straight away, before another call can overwrite it.
    if (fd < 0) return errno;
    ::close(fd);
    // The descriptor is closed by now, so the probe leaves no claim behind that would make a later
    // mount or probe report busy.
    return 0;
}

// A loop disk with two ext4 partitions mounted at dir/a and dir/b.
struct TwoMountedVolumes {
    // The order of the members matters. The disk image path is built from dir, so dir has to be
    // constructed first, and destruction runs in reverse: the mounts go before the disk, and the
    // disk before the directory that holds its image.
    test::TempDir dir;
    test::PartitionedLoopDisk disk{dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2};
    // Both mounts stay empty when the constructor gives up early, so they may be dereferenced only
    // after skipReason was found empty.
    std::optional<test::ScopedMount> first;
    std::optional<test::ScopedMount> second;
    // Empty means the constructor got as far as the mounts, not that they succeeded; mounted() has
    // to be asked for that.
    std::string skipReason;

    // The reason is stored rather than acted on because GTEST_SKIP returns from the function it
    // stands in, which has to be the test body.
    explicit TwoMountedVolumes(const std::string& secondMountPoint = "b") {
        if (!disk.attached()) {
            skipReason = disk.error();
            return;
        }
        if (!kernelMountsExt4()) {
            skipReason = "this kernel cannot mount ext4";
            return;
        }
        test::makeExt4(disk.partitionPath(1));
        test::makeExt4(disk.partitionPath(2));
        // The volume at "a" is mounted before the second one. With a second mount point below "a",
        // the opposite order would hide the second mount under the first.
        first.emplace(disk.partitionPath(1), dir / "a");
        second.emplace(disk.partitionPath(2), dir / secondMountPoint);
    }
    // Only joins the path and does not look whether anything is mounted there. The name may
    // contain slashes: "a/scratch" gives a path inside the first volume.
    std::filesystem::path mountPoint(const std::string& name) const { return dir / name; }
};

// This has to be a macro, since GTEST_SKIP and ASSERT_TRUE must return from the test itself. The
// skip check comes first because the later lines dereference the optionals. It expands to several
// statements, so it cannot serve as the unbraced body of an if or a loop.
#define SKIP_UNLESS_READY(fixture)                                           \
    if (!(fixture).skipReason.empty()) GTEST_SKIP() << (fixture).skipReason; \
    ASSERT_TRUE((fixture).first->mounted()) << (fixture).first->error();     \
    ASSERT_TRUE((fixture).second->mounted()) << (fixture).second->error()

TEST(SourceGuardOnLoopDevice, StrictUnmountsBothVolumesAndHoldsTheDiskUntilReleased) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);

    // The constructor does the whole acquisition, so the report can be checked right after it.
    SourceGuard guard(f.disk.number(), SourceConsistencyMode::strict);
    const auto& report = guard.report();
    EXPECT_EQ(report.diskNumber, f.disk.number());
    EXPECT_EQ(report.effectiveMode, "strict");
    EXPECT_TRUE(report.fullyConsistent);
    EXPECT_FALSE(report.degraded);
    EXPECT_EQ(report.volumesDiscovered, 2u);
    EXPECT_EQ(report.volumesDismounted, 2u);
    EXPECT_EQ(report.volumesLocked, 2u);
    ASSERT_EQ(report.volumes.size(), 2u);
    // Volumes are expected in partition order: index 0 is partition 1 at "a", index 1 is partition
    // 2 at "b".
    for (int i = 0; i < 2; ++i) {
        const auto& outcome = report.volumes[static_cast<std::size_t>(i)];
        const std::string mountPoint = f.mountPoint(i == 0 ? "a" : "b").string();
        SCOPED_TRACE(outcome.volume.bsdName);
        EXPECT_EQ(outcome.volume.bsdName, f.disk.partitionName(i + 1));
        EXPECT_EQ(outcome.volume.mountPaths, std::vector<std::string>{mountPoint});
        EXPECT_TRUE(outcome.attempted && outcome.opened && outcome.lockAttempted && outcome.locked &&
                    outcome.dismountAttempted && outcome.dismounted);
        // released speaks of the hold, not of the unmount, so it stays false for as long as the
        // guard keeps the volume.
        EXPECT_FALSE(outcome.released);
        EXPECT_EQ(outcome.status, 0);
        // The detail carries a ready mount command, because giving up the guard does not bring the
        // mount back.
        EXPECT_EQ(outcome.detail,
                  "unmounted; not remounted automatically when the guard is released (use `mount " +
                      f.disk.partitionPath(i + 1).string() + " " + mountPoint + "` or reconnect the disk)");
        EXPECT_FALSE(test::isMountPoint(mountPoint));
    }

    // While held, the kernel refuses to mount a partition or to hand the disk to anyone else.
    const auto refused =
        test::runCommand({"mount", f.disk.partitionPath(1).string(), f.mountPoint("a").string()});
    // A nonzero status alone could have other causes, so the mount point and the exclusive opens
    // below are checked too. The whole disk and a partition are probed separately, as someone else
    // could try to claim either.
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(test::isMountPoint(f.mountPoint("a")));
    EXPECT_EQ(exclusiveOpenError(f.disk.path()), EBUSY);
    EXPECT_EQ(exclusiveOpenError(f.disk.partitionPath(2)), EBUSY);

    guard.release();
    // The second call checks that releasing an already released guard does no harm.
    guard.release();
    EXPECT_TRUE(guard.report().volumes[0].released && guard.report().volumes[1].released);
    EXPECT_FALSE(test::isMountPoint(f.mountPoint("a")));  // release remounts nothing
    // A successful mount of the same partition shows that the kernel claim is really gone, which
    // the released flags alone would not prove.
    test::ScopedMount again(f.disk.partitionPath(1), f.mountPoint("a"));
    EXPECT_TRUE(again.mounted()) << again.error();
}

// A plain unmount of the outer volume fails with EBUSY while the inner one is mounted inside it.
// Partition 2 therefore has to go before partition 1, the reverse of partition order.
TEST(SourceGuardOnLoopDevice, NestedVolumesAreUnmountedInnermostFirst) {
    // The second partition is mounted inside the first one's mount point.
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMountsExt4()) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.partitionPath(1));
    test::makeExt4(disk.partitionPath(2));
    test::ScopedMount outer(disk.partitionPath(1), dir / "a");
    ASSERT_TRUE(outer.mounted()) << outer.error();
    // Declared after outer, so it is also destroyed before it, which keeps the same
    // innermost-first order when the test ends early.
    test::ScopedMount inner(disk.partitionPath(2), dir / "a/inner");
    ASSERT_TRUE(inner.mounted()) << inner.error();

    SourceGuard guard(disk.number(), SourceConsistencyMode::strict);
    EXPECT_TRUE(guard.report().fullyConsistent);
    for (const auto& outcome : guard.report().volumes) {
        EXPECT_TRUE(outcome.dismounted) << outcome.volume.bsdName;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the rest of the text depends on the paths.
        EXPECT_EQ(outcome.detail.rfind("unmounted;", 0), 0u) << outcome.detail;
    }
    EXPECT_FALSE(test::isMountPoint(dir / "a/inner"));
    EXPECT_FALSE(test::isMountPoint(dir / "a"));
}

// The tmpfs does not live on the guarded disk, so the guard may not unmount it, yet it keeps the
// volume around it busy.
TEST(SourceGuardOnLoopDevice, ForeignMountInsideAVolumeIsLeftAloneAndStopsStrictMode) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);
    test::ScopedMount foreign("tmpfs", f.mountPoint("a/scratch"), {"-t", "tmpfs"});
    ASSERT_TRUE(foreign.mounted()) << foreign.error();

    try {
        SourceGuard guard(f.disk.number(), SourceConsistencyMode::strict);
        // Reached only when the constructor did not throw.
        FAIL() << "strict mode accepted a volume with a foreign mount inside";
    } catch (const ToolError& e) {
        // The message has to name the mount that is in the way, not just the volume. Type and
        // source both read "tmpfs" because the mount above was made with that word for both.
        EXPECT_EQ(std::string(e.what()),
                  "strict source consistency failed for " + f.disk.partitionName(1) +
                      ": umount2 failed: busy (status 0xF8DA0002): " + f.mountPoint("a/scratch").string() +
                      " (tmpfs from tmpfs) is mounted inside " + f.mountPoint("a").string());
    }
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("a/scratch")));
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("a")));
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("b")));  // never reached
}

TEST(SourceGuardOnLoopDevice, BusyVolumeStopsStrictModeWithAProblem) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);
    // Declared after the fixture and so destroyed before it; in the other order the volume would
    // still be in use while its mount is being taken down.
    test::BusyProcess busy(f.mountPoint("a"));
    ASSERT_TRUE(busy.running());

    // The problem event is expected on standard output, so porcelain is enabled first and the
    // stream is captured around the guard alone.
    porcelain::enable();
    testing::internal::CaptureStdout();
    // Declared outside the try so that the capture is ended on both paths. If nothing is thrown it
    // stays empty and the comparison below fails.
    std::string message;
    try {
        SourceGuard guard(f.disk.number(), SourceConsistencyMode::strict);
    } catch (const ToolError& e) {
        message = e.what();
    }
    const std::string events = testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, "strict source consistency failed for " + f.disk.partitionName(1) +
                           ": umount2 failed: busy (status 0xF8DA0002): " + f.mountPoint("a").string() +
                           ": errno 16: Device or resource busy");
    EXPECT_NE(events.find("\"code\":\"source-volume-busy\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"title\":\"The source disk is still in use\""), std::string::npos) << events;
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("a")));
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("b")));
    EXPECT_EQ(exclusiveOpenError(f.disk.path()), EBUSY);  // nothing of ours, but the mounts still hold it
}

TEST(SourceGuardOnLoopDevice, BestEffortRecordsTheBusyVolumeAndHoldsTheOther) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);
    test::BusyProcess busy(f.mountPoint("a"));
    ASSERT_TRUE(busy.running());

    SourceGuard guard(f.disk.number(), SourceConsistencyMode::bestEffort);
    const auto& report = guard.report();
    EXPECT_EQ(report.effectiveMode, "best-effort");
    EXPECT_FALSE(report.fullyConsistent);
    EXPECT_TRUE(report.degraded);
    EXPECT_EQ(report.volumesDismounted, 1u);
    EXPECT_EQ(report.volumesLocked, 1u);
    ASSERT_EQ(report.volumes.size(), 2u);

    const auto& busyOutcome = report.volumes[0];
    // 0xF8DA0002 has its top bit set, so as a signed 32-bit status it is negative (-119930878).
    // The cast gives both sides of the comparison the same signed type.
    EXPECT_EQ(busyOutcome.status, static_cast<std::int32_t>(kDaBusy));
    EXPECT_EQ(busyOutcome.detail, "umount2 failed: busy (status 0xF8DA0002): " + f.mountPoint("a").string() +
                                      ": errno 16: Device or resource busy");
    // released is expected to be true although this volume was never held: a volume that was tried
    // without success is already given up, while the held one below still reads false.
    EXPECT_TRUE(busyOutcome.attempted && busyOutcome.dismountAttempted && busyOutcome.released);
    EXPECT_FALSE(busyOutcome.dismounted || busyOutcome.locked);
    EXPECT_TRUE(test::isMountPoint(f.mountPoint("a")));

    const auto& heldOutcome = report.volumes[1];
    EXPECT_TRUE(heldOutcome.dismounted && heldOutcome.locked);
    EXPECT_FALSE(heldOutcome.released);
    EXPECT_EQ(heldOutcome.status, 0);
    EXPECT_FALSE(test::isMountPoint(f.mountPoint("b")));
    // The missing mount shows the unmount, and the refused command shows the hold; best effort has
    // to deliver both for the volume that was free.
    EXPECT_NE(
        test::runCommand({"mount", f.disk.partitionPath(2).string(), f.mountPoint("b").string()}).status, 0);

    guard.release();
    EXPECT_TRUE(guard.report().volumes[1].released);
    test::ScopedMount again(f.disk.partitionPath(2), f.mountPoint("b"));
    EXPECT_TRUE(again.mounted()) << again.error();
}

TEST(SourceGuardOnLoopDevice, LiveAndSnapshotModesOnlyRecordTheVolumes) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);
    // Each guard lives for one pass of the loop, and the mounts are checked at the end of the
    // pass, so the second mode starts from the same state as the first.
    for (const auto mode : {SourceConsistencyMode::live, SourceConsistencyMode::snapshot}) {
        SCOPED_TRACE(sourceConsistencyModeName(mode));
        SourceGuard guard(f.disk.number(), mode);
        const auto& report = guard.report();
        EXPECT_FALSE(guard.isHolding());
        EXPECT_EQ(report.effectiveMode, sourceConsistencyModeName(mode));
        EXPECT_FALSE(report.fullyConsistent);
        // Lacking consistency is no shortfall in modes that do not promise it, so degraded stays
        // false here. In best-effort mode a busy volume does set it.
        EXPECT_FALSE(report.degraded);
        EXPECT_EQ(report.volumesDiscovered, 2u);
        // The counters cannot be negative, so a sum of zero means both are zero.
        EXPECT_EQ(report.volumesLocked + report.volumesDismounted, 0u);
        for (const auto& outcome : report.volumes) {
            EXPECT_FALSE(outcome.attempted || outcome.opened || outcome.lockAttempted || outcome.locked ||
                         outcome.dismountAttempted || outcome.dismounted || outcome.released);
            EXPECT_EQ(outcome.volume.mountPaths.size(), 1u);
        }
        EXPECT_TRUE(test::isMountPoint(f.mountPoint("a")));
        EXPECT_TRUE(test::isMountPoint(f.mountPoint("b")));
    }
}

TEST(SourceGuardOnLoopDevice, FilesystemOnTheWholeDiskIsHeldByTheWholeDiskClaim) {
    test::TempDir dir;
    // An empty script and a partition count of 0 leave the disk without partitions, so the
    // filesystem can take up the whole 12 MiB device.
    test::PartitionedLoopDisk disk(dir / "disk.img", 12 * 1024 * 1024, "", 0);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMountsExt4()) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.path());
    test::ScopedMount mounted(disk.path(), dir / "whole");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();

    SourceGuard guard(disk.number(), SourceConsistencyMode::strict);
    const auto& report = guard.report();
    EXPECT_TRUE(report.fullyConsistent);
    ASSERT_EQ(report.volumes.size(), 1u);
    const auto& outcome = report.volumes[0];
    // The one volume reported carries the name of the disk itself, so the claim on the disk has to
    // double as the lock on the volume.
    EXPECT_EQ(outcome.volume.bsdName, disk.name());
    EXPECT_TRUE(outcome.opened && outcome.locked && outcome.dismounted);
    EXPECT_EQ(outcome.detail,
              "unmounted (the filesystem lives on the whole disk, which the guard holds); not remounted "
              "automatically when the guard is released (use `mount " +
                  disk.path().string() + " " + (dir / "whole").string() + "` or reconnect the disk)");
    EXPECT_NE(test::runCommand({"mount", disk.path().string(), (dir / "whole").string()}).status, 0);

    guard.release();
    EXPECT_TRUE(guard.report().volumes[0].released);
    test::ScopedMount again(disk.path(), dir / "whole");
    EXPECT_TRUE(again.mounted()) << again.error();
}

TEST(SourceGuardOnLoopDevice, MovedGuardKeepsTheHoldAndRefusesASecondAcquire) {
    TwoMountedVolumes f;
    SKIP_UNLESS_READY(f);
    // The optional lets the test destroy the moved-from guard at a chosen moment, while the new
    // owner is still alive.
    std::optional<SourceGuard> original(std::in_place, f.disk.number(), SourceConsistencyMode::strict);
    SourceGuard moved(std::move(*original));
    original.reset();  // the moved-from guard holds nothing to give up
    EXPECT_TRUE(moved.isHolding());
    // If destroying the moved-from guard had dropped the claim, this open would succeed, since the
    // volumes are no longer mounted.
    EXPECT_EQ(exclusiveOpenError(f.disk.path()), EBUSY);
    try {
        moved.acquire(f.disk.number(), SourceConsistencyMode::strict);
        FAIL() << "a second acquire was accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "source guard is already active");
    }
    // Assigning an empty guard has to give up the hold of the old value. The open below then
    // returns 0, which also confirms that neither volume was mounted again, as a mount would give
    // EBUSY.
    moved = SourceGuard{};
    EXPECT_EQ(exclusiveOpenError(f.disk.path()), 0);
}

// No check for ext4 support in the kernel is needed: the filesystems are created but never
// mounted.
TEST(SourceGuardOnLoopDevice, VolumesThatAreNotMountedCountAsDismounted) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    test::makeExt4(disk.partitionPath(1));
    test::makeExt4(disk.partitionPath(2));

    SourceGuard guard(disk.number(), SourceConsistencyMode::strict);
    EXPECT_TRUE(guard.report().fullyConsistent);
    // A volume that was not mounted already meets the goal, so it counts as dismounted and can
    // still be locked; strict mode would otherwise fail on an idle disk.
    EXPECT_EQ(guard.report().volumesDismounted, 2u);
    EXPECT_EQ(guard.report().volumesLocked, 2u);
    for (const auto& outcome : guard.report().volumes) {
        EXPECT_TRUE(outcome.dismounted && outcome.locked) << outcome.volume.bsdName;
        EXPECT_EQ(outcome.detail, "was not mounted; nothing to unmount");
    }
}

// An active swap area for the life of the object, at the lowest priority.
class SwapArea {
public:
    // The two failures are treated differently. A failed mkswap throws, as the setup itself is
    // broken, while a refused swapon is kept in error_ so that the test can skip. Callers have to
    // look at error() before they rely on active swap.
    explicit SwapArea(const std::filesystem::path& device) : device_(device) {
        const auto made = test::runCommand({"mkswap", "-q", device.string()});
        if (made.status != 0) throw std::runtime_error("mkswap failed: " + made.err);
        const auto on = test::runCommand({"swapon", "-p", "-1", device.string()});
        if (on.status != 0) error_ = "swap areas cannot be enabled here (swapon: " + on.err + ")";
    }
    ~SwapArea() {
        // Swap is turned off only if it was turned on here; left active, it would keep the
        // partition in use.
        if (error_.empty()) test::runCommand({"swapoff", device_.string()});
    }
    // A copy would run swapoff a second time for the same device.
    SwapArea(const SwapArea&) = delete;
    SwapArea& operator=(const SwapArea&) = delete;
    // Empty when the swap area is active.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path device_;
    std::string error_;
};

TEST(SourceGuardOnLoopDevice, SwapOnTheDiskStopsStrictBeforeAnyUnmountAndBestEffortHoldsTheRest) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (!kernelMountsExt4()) GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.partitionPath(1));
    test::ScopedMount mounted(disk.partitionPath(1), dir / "a");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();
    // Declared after the disk, so swap is turned off before the loop disk goes away.
    SwapArea swap(disk.partitionPath(2));
    if (!swap.error().empty()) GTEST_SKIP() << swap.error();
    const std::string swapName = disk.partitionName(2);

    try {
        SourceGuard guard(disk.number(), SourceConsistencyMode::strict);
        FAIL() << "strict mode accepted a disk with active swap";
    } catch (const ToolError& e) {
        // The error names the whole disk as the thing that could not be opened and adds the swap
        // partition as the cause, so the user learns what to turn off.
        EXPECT_EQ(std::string(e.what()),
                  "strict source consistency failed for " + disk.name() + ": exclusive open of " +
                      disk.name() + " failed: exclusive access held elsewhere (status 0xF8DA0004): " +
                      swapName + " is in use as swap");
    }
    EXPECT_TRUE(test::isMountPoint(dir / "a"));  // refused before anything was unmounted

    SourceGuard guard(disk.number(), SourceConsistencyMode::bestEffort);
    const auto& report = guard.report();
    EXPECT_FALSE(report.fullyConsistent);
    EXPECT_TRUE(report.degraded);
    ASSERT_EQ(report.volumes.size(), 2u);
    EXPECT_TRUE(report.volumes[0].dismounted && report.volumes[0].locked);
    EXPECT_FALSE(report.volumes[0].released);
    EXPECT_FALSE(test::isMountPoint(dir / "a"));
    // The mount is refused even though swap on the other partition stands in the way of a claim on
    // the whole disk, so partition 1 has to be held on its own.
    EXPECT_NE(test::runCommand({"mount", disk.partitionPath(1).string(), (dir / "a").string()}).status, 0);
    const auto& swapOutcome = report.volumes[1];
    // The swap partition has no mount and so counts as dismounted, but its exclusive open fails.
    // That is why the totals below differ: 2 dismounted, 1 locked.
    EXPECT_TRUE(swapOutcome.dismounted && swapOutcome.lockAttempted && swapOutcome.released);
    EXPECT_FALSE(swapOutcome.locked);
    EXPECT_EQ(swapOutcome.status, static_cast<std::int32_t>(kDaExclusiveAccess));
    EXPECT_EQ(swapOutcome.detail,
              "exclusive open failed: exclusive access held elsewhere (status 0xF8DA0004): " +
                  disk.partitionPath(2).string() + ": errno 16: Device or resource busy; " + swapName +
                  " is in use as swap");
    EXPECT_EQ(report.volumesLocked, 1u);
    EXPECT_EQ(report.volumesDismounted, 2u);
}

TEST(SourceGuard, RefusesTheSystemDiskInStrictAndBestEffortButLiveOnlyRecords) {
    const auto system = sysdisk::systemDisk();
    const auto disks = sysdisk::enumerateWholeDisks();
    if (disks.empty()) GTEST_SKIP() << "this machine shows no whole disks";
    // The disk with the root volume is preferred. If the system disk could not be identified, the
    // first disk will do, since the guard is then expected to refuse whichever disk it is given.
    const std::int32_t number =
        system.known && !system.wholeDisks.empty() ? system.wholeDisks.front() : disks.front().number;
    const auto name = sysdisk::describeWholeDisk(number)->name;

    porcelain::enable();
    // The number belongs to a real disk of this machine, so both modes have to refuse before they
    // touch a volume.
    for (const auto mode : {SourceConsistencyMode::strict, SourceConsistencyMode::bestEffort}) {
        SCOPED_TRACE(sourceConsistencyModeName(mode));
        testing::internal::CaptureStdout();
        std::string message;
        try {
            SourceGuard guard(number, mode);
        } catch (const ToolError& e) {
            message = e.what();
        }
        const std::string events = testing::internal::GetCapturedStdout();
        // Not knowing the system disk is a refusal of its own, with a different message and event
        // code; it must not be taken to mean that the disk is free to use.
        if (system.known) {
            EXPECT_EQ(message, "refusing to unmount " + name + ": it hosts the running system (root volume " +
                                   system.rootDevice + "); use --consistency live");
            EXPECT_NE(events.find("\"code\":\"source-disk-is-system\""), std::string::npos) << events;
        } else {
            EXPECT_EQ(message, "refusing to take " + name +
                                   " offline: the system disk could not be identified (" + system.error +
                                   ")");
            EXPECT_NE(events.find("\"code\":\"source-disk-system-unknown\""), std::string::npos) << events;
        }
    }
    // Live mode unmounts nothing, so it is accepted even for the disk that was refused above.
    SourceGuard live(number, SourceConsistencyMode::live);
    EXPECT_FALSE(live.isHolding());
    EXPECT_EQ(live.report().volumesDismounted, 0u);
}

TEST(SourceGuard, DiscoveryThatCannotBeCompletedStopsOnlyStrictMode) {
    // The largest 32-bit number, 2147483647 in the message below, stands for a disk that does not
    // exist.
    const std::int32_t missing = INT32_MAX;
    try {
        SourceGuard guard(missing, SourceConsistencyMode::strict);
        FAIL() << "strict mode accepted a disk it cannot see";
    } catch (const ToolError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "strict source consistency cannot prove volume discovery is complete: disk 2147483647 is not a "
            "whole disk in sysfs");
    }
    // The same failed discovery does not throw in live mode; it is recorded as one error and marks
    // the report as degraded and incomplete.
    SourceGuard live(missing, SourceConsistencyMode::live);
    EXPECT_TRUE(live.report().degraded);
    EXPECT_FALSE(live.report().discoveryComplete);
    EXPECT_EQ(live.report().errors.size(), 1u);

    // A negative number is an invalid argument rather than a missing disk, so live mode has to
    // throw as well, with the same message as strict.
    for (const auto mode : {SourceConsistencyMode::strict, SourceConsistencyMode::live}) {
        try {
            SourceGuard guard(-1, mode);
            FAIL() << "a negative disk number was accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), "disk number must be non-negative");
        }
    }
}

}  // namespace
}  // namespace tvn
