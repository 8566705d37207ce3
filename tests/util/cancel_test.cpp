/*
 * Drives a separate probe process through its cancel and pause waits, using signals or marker
 * files, and judges it by its output lines and exit status. The child takes the signals, so the
 * test process needs no handlers. Each case reads the line for the current state before it acts,
 * so that no signal or marker is sent ahead of the state it is meant for.
 */
#include "util/cancel.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/test_support.h"

namespace tvn {
namespace {

TEST(Cancel, SignalsEndAWaitWithTheCancelError) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        test::ChildProcess probe({TVN_UTIL_PROBE, "wait-cancel"});
        ASSERT_EQ(probe.readLine(), "ready");
        probe.signal(sig);
        EXPECT_EQ(probe.readLine(), "cancelled by user during probe wait") << sig;
        EXPECT_EQ(probe.wait(), 4) << sig;
    }
}

TEST(Cancel, MarkerInTheControlDirectoryIsSeenAndKept) {
    test::TempDir control;
    test::ChildProcess probe({TVN_UTIL_PROBE, "wait-cancel"},
                             {"TOLVANE_CONTROL_DIR=" + control.path().string()});
    ASSERT_EQ(probe.readLine(), "ready");
    // The marker is empty: its presence alone is the request.
    test::writeFile(control / "cancel", "");
    EXPECT_EQ(probe.readLine(), "cancelled by user during probe wait");
    EXPECT_EQ(probe.wait(), 4);
    EXPECT_TRUE(std::filesystem::exists(control / "cancel"));
}

TEST(Pause, MarkersPauseAndResumeAndAreConsumed) {
    test::TempDir control;
    test::ChildProcess probe({TVN_UTIL_PROBE, "pause-cycle"},
                             {"TOLVANE_CONTROL_DIR=" + control.path().string()});
    ASSERT_EQ(probe.readLine(), "ready");
    test::writeFile(control / "pause", "");
    ASSERT_EQ(probe.readLine(), "paused");
    test::writeFile(control / "resume", "");
    EXPECT_EQ(probe.readLine(), "resumed pause=0");
    EXPECT_EQ(probe.wait(), 0);
    // Unlike the cancel marker, which stays, both of these must be gone once the cycle has ended.
    EXPECT_FALSE(std::filesystem::exists(control / "pause"));
    EXPECT_FALSE(std::filesystem::exists(control / "resume"));
}

TEST(Pause, SignalsPauseAndResume) {
    test::ChildProcess probe({TVN_UTIL_PROBE, "pause-cycle"});
    ASSERT_EQ(probe.readLine(), "ready");
    probe.signal(SIGUSR1);
    ASSERT_EQ(probe.readLine(), "paused");
    probe.signal(SIGUSR2);
    EXPECT_EQ(probe.readLine(), "resumed pause=0");
    EXPECT_EQ(probe.wait(), 0);
}

TEST(Pause, CancelWhilePausedEndsTheWait) {
    test::ChildProcess probe({TVN_UTIL_PROBE, "pause-cycle"});
    ASSERT_EQ(probe.readLine(), "ready");
    probe.signal(SIGUSR1);
    ASSERT_EQ(probe.readLine(), "paused");
    // No resume is sent, so the paused wait itself has to notice the cancel and end with the same
    // status 4.
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.readLine(), "cancelled by user during probe pause");
    EXPECT_EQ(probe.wait(), 4);
}

}  // namespace
}  // namespace tvn
