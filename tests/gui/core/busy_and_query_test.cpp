/*
 * Checks how a finished command's events, exit code and launch error become one result, and how a
 * busy indicator counts time. The query tests feed scripted output through a fake job service and
 * drain it either directly or through a hand-driven queue. The busy tests drive a BusyState with
 * two separate time sources: a settable clock that measures elapsed time and a manual queue that
 * fires its delayed ticks. Nothing waits for real seconds, so a test must move both sources
 * itself.
 */
#include <gtest/gtest.h>

#include "core/busy_state.h"
#include "core/cli_query.h"
#include "core/shell_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

LogEvent logAt(const std::string& level, const std::string& message) { return LogEvent{level, message, {}}; }

// Error logs are joined with "; " in arrival order, while info logs and stderr lines are left out.
// The level match is case sensitive, so "ERROR" falls through to the exit code text. A launch
// error wins even when an error log is present.
TEST(QueryOutcome, FailureSummaryPrefersTheLaunchErrorThenErrorLogsThenTheCode) {
    const struct {
        std::vector<CliEvent> events;
        int exitCode;
        std::optional<std::string> launchError;
        std::string summary;
    } cases[] = {
        {{logAt("error", "first"), logAt("info", "skip"), StderrLine{"noise"}, logAt("error", "second")},
         2,
         std::nullopt,
         "first; second"},
        {{logAt("info", "skip")}, 2, std::nullopt, "The command ended with code 2."},
        {{logAt("ERROR", "upper case is not an error")}, 3, std::nullopt, "The command ended with code 3."},
        {{logAt("error", "hidden")},
         3,
         std::string("The administrator prompt was dismissed."),
         "The administrator prompt was dismissed."},
        {{}, -1, std::nullopt, "The command ended with code -1."},
    };
    for (const auto& c : cases) {
        QueryOutcome outcome{c.events, c.exitCode, c.launchError};
        EXPECT_EQ(outcome.failureSummary(), c.summary);
    }
    EXPECT_EQ(
        (QueryOutcome{{logAt("error", "a"), logAt("warn", "b"), logAt("error", "c")}, 2, {}}).errorMessages(),
        (std::vector<std::string>{"a", "c"}));
}

TEST(CliQuery, DrainCollectsEveryEventAndTheRealStatus) {
    test::ScriptedJobService jobs(
        {{"doctor",
          {{R"({"e":"log","level":"error","msg":"no space"})", R"({"e":"check","name":"par2","ok":false})"},
           2}}});
    const auto outcome = CliQuery::drain(jobs.startQuery({"doctor"}));
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_FALSE(outcome.launchError);
    // The script lists two lines, yet four events arrive; the first is a HelloEvent that the
    // script does not contain.
    ASSERT_EQ(outcome.events.size(), 4u);
    EXPECT_TRUE(outcome.events.front().is<HelloEvent>());
    EXPECT_TRUE(outcome.first<CheckEvent>());
    EXPECT_EQ(outcome.failureSummary(), "no space");
}

TEST(CliQuery, DrainAsyncDeliversOnTheMainQueueEvenForAFinishedJob) {
    test::ScriptedJobService jobs({{"settings", {{}, 0}}});
    test::ManualQueue queue;
    const auto job = jobs.startQuery({"settings"});
    std::optional<QueryOutcome> result;
    // The callback writes to a local by reference, so the queue has to run it before this test
    // returns.
    CliQuery::drainAsync(job, queue, [&](QueryOutcome o) { result = std::move(o); });
    queue.runUntil([&] { return result.has_value(); });
    EXPECT_EQ(result->exitCode, 0);
    // A job that has already ended answers at once, still through the queue.
    std::optional<QueryOutcome> again;
    CliQuery::drainAsync(job, queue, [&](QueryOutcome o) { again = std::move(o); });
    EXPECT_FALSE(again);
    queue.runReady();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->events.size(), result->events.size());
}

class BusyStateTest : public ::testing::Test {
protected:
    test::ManualQueue queue_;
    // Declared before busy_, as is queue_, so both outlive the state that uses them.
    std::chrono::steady_clock::time_point now_{};
    BusyState busy_{queue_, [this] { return now_; }};
};

TEST_F(BusyStateTest, StoppingAnIdleStateIsHarmless) {
    busy_.stop();
    EXPECT_FALSE(busy_.isActive());
    EXPECT_EQ(busy_.elapsedText(), "");
}

TEST_F(BusyStateTest, CountsWholeSecondsFromTheLastStart) {
    int changes = 0;
    auto subscription = busy_.observe([&] { ++changes; });
    busy_.start("Reading drives", "first");
    EXPECT_TRUE(busy_.isActive());
    EXPECT_EQ(busy_.label(), "Reading drives");
    now_ += 1500ms;
    // The clock stands at 1500ms and the text reads "1s", because part seconds are dropped.
    queue_.advance(1000ms);
    EXPECT_EQ(busy_.elapsedText(), "1s");
    // A second start restarts the count and replaces the texts.
    now_ += 300ms;
    busy_.start("Checking", "");
    EXPECT_EQ(busy_.elapsedText(), "");
    EXPECT_EQ(busy_.detail(), "");
    // Only 900ms have passed since the second start, but 2700ms since the first, so a count kept
    // from the first would show "2s".
    now_ += 900ms;
    queue_.advance(1000ms);  // the earlier start's tick finds a newer start and ends
    EXPECT_EQ(busy_.elapsedText(), "");
    // 900ms plus 74100ms makes exactly 75000ms since the second start.
    now_ += 74100ms;
    queue_.advance(1000ms);
    EXPECT_EQ(busy_.elapsedText(), "75s");
    busy_.stop();
    EXPECT_EQ(busy_.elapsedText(), "");
    EXPECT_EQ(busy_.label(), "Checking");
    // Running past any pending tick shows that none schedules another after the stop.
    queue_.advance(5000ms);
    EXPECT_EQ(busy_.elapsedText(), "");
    EXPECT_EQ(queue_.delayedCount(), 0u);
    EXPECT_GE(changes, 5);
}

TEST(BusyState, AReleasedStateEndsItsTicker) {
    test::ManualQueue queue;
    {
        // The inner scope destroys the state while its tick may still be queued.
        BusyState busy(queue);
        busy.start("x", "");
    }
    queue.advance(1000ms);  // must not touch the released state
    EXPECT_EQ(queue.delayedCount(), 0u);
}

TEST(BusyState, ElapsedIsPlainSeconds) {
    EXPECT_EQ(BusyState::formatElapsed(999ms), "");
    EXPECT_EQ(BusyState::formatElapsed(1000ms), "1s");
    EXPECT_EQ(BusyState::formatElapsed(3600s), "3600s");
}

}  // namespace
}  // namespace tolvane
