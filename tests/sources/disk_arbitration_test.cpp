/*
 * Tests requests that are answered by a worker, the veto on mounting, and the claiming and
 * unmounting of disks. startDaRequest runs a function that returns a DaAnswer, and awaitDa waits
 * for it, turning a refusal, an exception or a timeout into a status and a message. For real disks
 * the order is session, openDisk, claimDisk; the claim lasts as long as the disk object. Those
 * tests use a partitioned loop device and are skipped where one cannot be attached or ext4 cannot
 * be mounted.
 */
#include "sources/disk_arbitration.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>

#include "loop_device_fixture.h"
#include "mounted_disk_fixture.h"
#include "support/test_support.h"
#include "sysfs_fixture.h"
#include "util/errors.h"

namespace tvn {
namespace {

// The text is optional detail: awaitDa puts it after the status and a colon, and leaves out the
// colon when there is none.
DaAnswer dissentWith(std::uint32_t status, std::string text) {
    DaAnswer answer;
    answer.dissented = true;
    answer.status = status;
    answer.text = std::move(text);
    return answer;
}

TEST(DiskArbitration, DissentsReadAsStatusNameCodeAndText) {
    // The code is printed with eight hexadecimal digits, so 0x1234 becomes 0x00001234. A code with
    // no name, even one close to the known ones such as 0xF8DA000D, reads as unknown status and
    // keeps its number.
    const struct {
        std::uint32_t status;
        std::string text;
        std::string message;
    } cases[] = {
        {kDaBusy, "", "busy (status 0xF8DA0002)"},
        {kDaExclusiveAccess, "held by dm-0",
         "exclusive access held elsewhere (status 0xF8DA0004): held by dm-0"},
        {kDaNotMounted, "", "not mounted (status 0xF8DA0007)"},
        {kDaNotPrivileged, "", "not privileged (status 0xF8DA0009)"},
        {kDaUnsupported, "", "unsupported (status 0xF8DA000C)"},
        {0x1234, "odd", "unknown status (status 0x00001234): odd"},
        {0xF8DA000D, "", "unknown status (status 0xF8DA000D)"},
    };
    for (const auto& c : cases) {
        std::string message = "untouched";
        std::uint32_t status = 0;
        const auto completion = startDaRequest([&] { return dissentWith(c.status, c.text); });
        EXPECT_FALSE(awaitDa(completion, std::chrono::seconds(30), message, status)) << c.message;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(status, c.status);
    }

    // On success awaitDa must leave both outputs alone, so they start with values that it would
    // not write itself.
    std::string message = "untouched";
    std::uint32_t status = 7;
    EXPECT_TRUE(
        awaitDa(startDaRequest([] { return DaAnswer{}; }), std::chrono::seconds(30), message, status));
    EXPECT_EQ(message, "untouched");
    EXPECT_EQ(status, 7u);

    // An exception must not escape from the worker. It arrives as a refusal with the general error
    // code, and its what() text becomes the detail.
    const auto thrown = startDaRequest([]() -> DaAnswer { throw std::runtime_error("worker broke"); });
    EXPECT_FALSE(awaitDa(thrown, std::chrono::seconds(30), message, status));
    EXPECT_EQ(message, "error (status 0xF8DA0001): worker broke");
}

TEST(DiskArbitration, UnansweredRequestIsAbandonedAndItsLateClaimClosed) {
    // The write end plays the part of a claimed device: when it is closed, the read end can tell.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::promise<void> go;
    // A shared future can be copied, so the request function that captures it stays copyable too.
    auto released = go.get_future().share();
    // Observes the completion without keeping it alive. The loop at the end waits until the worker
    // has let go of it as well.
    std::weak_ptr<DaCompletion> watch;
    {
        const auto completion = startDaRequest([released, writeEnd = pipeEnds[1]] {
            released.wait();
            DaAnswer answer;
            answer.descriptor = writeEnd;  // as a claim that succeeded too late
            return answer;
        });
        watch = completion;
        std::string message;
        std::uint32_t status = 0;
        // The worker is still blocked on the promise here, so this wait can only run out. The
        // limit of 1000 ms is reported as 1 s.
        EXPECT_FALSE(awaitDa(completion, std::chrono::milliseconds(1000), message, status));
        EXPECT_EQ(message, "disk arbitration did not answer within 1 s");
        EXPECT_EQ(status, kDaNotReady);
    }
    // Must come after the timeout and after the test has dropped its own reference; released
    // earlier, the answer would be in time and the claim valid.
    go.set_value();
    // The late answer must not keep the claim: the write end gets closed, so the
    // read end sees the end of the pipe.
    pollfd readEnd{pipeEnds[0], POLLIN, 0};
    // Waiting with a limit makes a write end left open fail here, where a plain read would block
    // forever. A closed one wakes poll with a hangup, and the read then returns 0.
    ASSERT_EQ(::poll(&readEnd, 1, 60000), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
    ::close(pipeEnds[0]);
    while (!watch.expired()) std::this_thread::yield();
}

TEST(DiskArbitration, VetoCoversTheDiskItsPartitionsAndListedVolumesOnly) {
    test::SysfsFixture f;
    const auto loop1 = f.disk("virtual/block", {"loop1", 7, 1, 41, 2048, 512, false, 0, {}});
    f.partition(loop1, "loop1p1", 259, 0, 1024);
    const auto loop10 = f.disk("virtual/block", {"loop10", 7, 10, 42, 2048, 512, false, 0, {}});
    f.partition(loop10, "loop10p1", 259, 1, 1024);
    // dm-3 is not in the sysfs tree built above, so only its place in the list can cover it.
    // loop10 and loop10p1 begin with the text "loop1", so comparing name prefixes would wrongly
    // include them.
    const MountVeto veto{"loop1", {"loop1p1", "dm-3"}};
    const struct {
        const char* name;
        bool covered;
    } cases[] = {{"loop1", true},     {"loop1p1", true}, {"dm-3", true}, {"loop10", false},
                 {"loop10p1", false}, {"sda", false},    {"", false}};
    for (const auto& c : cases) EXPECT_EQ(mountVetoCovers(veto, c.name, f.roots()), c.covered) << c.name;

    // A partition found through sysfs, not through the listed names.
    const MountVeto wholeOnly{"loop1", {}};
    EXPECT_TRUE(mountVetoCovers(wholeOnly, "loop1p1", f.roots()));
    EXPECT_FALSE(mountVetoCovers(wholeOnly, "loop10p1", f.roots()));
}

TEST(DiskArbitration, SessionNeedsTheMountTable) {
    sysdisk::Roots roots;
    roots.mountinfo = "/nonexistent/mountinfo";
    try {
        // The mount table is needed when the session is opened, not only at the first unmount.
        openDaSession(roots);
        FAIL() << "a session without a mount table";
    } catch (const ToolError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "disk arbitration session could not be created: the mount table /nonexistent/mountinfo cannot be "
            "read");
    }
    const auto session = openDaSession();
    // An unknown name gives a null pointer, not an exception, so callers must check the result
    // before they claim.
    EXPECT_EQ(openDisk(session, "no-such-disk"), nullptr);
}

TEST(DiskArbitrationOnLoopDevice, ClaimIsExclusiveAndNamesWhatHoldsTheDisk) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    // The text searched for is a tab, ext4 and a newline, which is how /proc/filesystems ends the
    // line of that filesystem.
    if (test::readFile("/proc/filesystems").find("\text4\n") == std::string::npos)
        GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.partitionPath(2));
    const auto session = openDaSession();

    // Partition 1 is never mounted in this test, so unmounting it is a refusal with its own
    // status, not a silent success.
    auto unmounted = unmountDisk(*session, disk.partitionName(1));
    EXPECT_FALSE(unmounted.ok);
    EXPECT_EQ(unmounted.status, kDaNotMounted);
    EXPECT_EQ(unmounted.message, "not mounted (status 0xF8DA0007)");

    {
        // In a block of its own, so that the mount and the refused disk object are both gone
        // before the claim that has to succeed.
        test::ScopedMount mounted(disk.partitionPath(2), dir / "b");
        ASSERT_TRUE(mounted.mounted()) << mounted.error();
        auto whole = openDisk(session, disk.name());
        ASSERT_NE(whole, nullptr);
        // One mounted partition is enough to refuse the whole disk. The message joins the system's
        // error with the partition and its mount point, so a user can see what to unmount.
        const auto refused = claimDisk(*whole);
        EXPECT_FALSE(refused.ok);
        EXPECT_FALSE(whole->isClaimed());
        EXPECT_EQ(refused.status, kDaExclusiveAccess);
        EXPECT_EQ(refused.message, "exclusive access held elsewhere (status 0xF8DA0004): " +
                                       disk.path().string() + ": errno 16: Device or resource busy; " +
                                       disk.partitionName(2) + " is mounted at " + (dir / "b").string());

        unmounted = unmountDisk(*session, disk.partitionName(2));
        EXPECT_TRUE(unmounted.ok) << unmounted.message;
        EXPECT_FALSE(test::isMountPoint(dir / "b"));
    }

    auto whole = openDisk(session, disk.name());
    ASSERT_NE(whole, nullptr);
    const auto claimed = claimDisk(*whole);
    ASSERT_TRUE(claimed.ok) << claimed.message;
    EXPECT_TRUE(whole->isClaimed());
    // The same session gives no privilege: a second object for the disk is refused while the first
    // holds the claim.
    auto second = openDisk(session, disk.name());
    const auto again = claimDisk(*second);
    EXPECT_EQ(again.status, kDaExclusiveAccess);  // another claimant is refused, every time
    // The claim on the whole disk also keeps its partitions from being mounted.
    EXPECT_NE(test::runCommand({"mount", disk.partitionPath(2).string(), (dir / "b").string()}).status, 0);
    // Destroying the object gives up the claim. Without this step the mount below would fail like
    // the one above.
    whole.reset();
    test::ScopedMount remounted(disk.partitionPath(2), dir / "b");
    EXPECT_TRUE(remounted.mounted()) << remounted.error();
}

// The table is read before the unmount: a folder on a mount point's path
// replaced by a link meanwhile leads elsewhere. Root unmounts only what it
// reaches through real folders, so nothing is unmounted through the link.
TEST(DiskArbitrationOnLoopDevice, AMountPointWhosePathLeadsThroughALinkIsNotUnmounted) {
    test::TempDir dir;
    test::PartitionedLoopDisk disk(dir / "disk.img", test::kTwoPartitionImageBytes, test::kTwoPartitionScript,
                                   2);
    if (!disk.attached()) GTEST_SKIP() << disk.error();
    if (test::readFile("/proc/filesystems").find("\text4\n") == std::string::npos)
        GTEST_SKIP() << "this kernel cannot mount ext4";
    test::makeExt4(disk.partitionPath(2));
    test::ScopedMount mounted(disk.partitionPath(2), dir / "real" / "b");
    ASSERT_TRUE(mounted.mounted()) << mounted.error();
    // Both paths now lead to the same mount, so following the link would really unmount it.
    std::filesystem::create_directory_symlink(dir / "real", dir / "via");
    sysdisk::Roots roots;
    roots.mountinfo = dir / "mountinfo";
    // The table names the mount point by the path through the link. It has to be written before
    // the session is opened, because opening fails without a readable table.
    test::writeMountTableShowing(roots.mountinfo, dir / "real" / "b", dir / "via" / "b");
    const auto session = openDaSession(roots);

    const DaResult unmounted = unmountDisk(*session, disk.partitionName(2));
    EXPECT_FALSE(unmounted.ok);
    EXPECT_NE(unmounted.message.find((dir / "via" / "b").string() + ": errno 20: Not a directory"),
              std::string::npos)
        << unmounted.message;
    // The error alone is not enough: the real mount must have survived the attempt.
    EXPECT_TRUE(test::isMountPoint(dir / "real" / "b"));
}

}  // namespace
}  // namespace tvn
