// The job view model over real engine runs of a scripted stand-in: batching
// through the pump, what finishing adds, the sentences and the report.
#include "core/job_view_model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/fake_engine.h"
#include "core/shell_test_support.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ManualQueue;

// An engine that prints lines, waits for the file "go" in its folder when asked
// (ignoring the pause signal meanwhile), then ends with a status.
class LinesEngine {
public:
    // A gated engine prints nothing before begin(), so that handlers added after
    // the view model's see every event live, after it.
    LinesEngine(const std::vector<std::string>& lines, int status, bool waitForGo = false,
                bool gated = false) {
        std::string script = "#!/bin/sh\ntrap '' USR1\n";
        if (gated) script += "while [ ! -e '" + (dir_ / "begin").string() + "' ]; do sleep 0.02; done\n";
        for (const auto& line : lines) script += "printf '%s\\n' '" + line + "'\n";
        if (waitForGo) script += "while [ ! -e '" + (dir_ / "go").string() + "' ]; do sleep 0.02; done\n";
        script += "exit " + std::to_string(status) + "\n";
        test::writeScript(dir_ / "engine", script);
    }
    std::shared_ptr<CliJob> start(const std::vector<std::string>& words) {
        return CliJob::start(dir_ / "engine", words);
    }
    void begin() { test::writeText(dir_ / "begin", ""); }
    void go() { test::writeText(dir_ / "go", ""); }

private:
    test::TempDir dir_;
};

// Counts what the job has published, after the view model's own handler has it, and
// wakes a waiter at each event.
class EventCount {
public:
    explicit EventCount(const std::shared_ptr<CliJob>& job) {
        job->addEventHandler([state = state_](const CliEvent&) {
            std::lock_guard guard(state->lock);
            ++state->count;
            state->changed.notify_all();
        });
    }
    // Blocks until at least n events are in; a minute means a broken test.
    void waitFor(int n) const {
        std::unique_lock guard(state_->lock);
        if (!state_->changed.wait_for(guard, std::chrono::minutes(1), [&] { return state_->count >= n; }))
            throw std::runtime_error("the job's events did not arrive");
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string log(const std::string& text) { return R"({"e":"log","level":"info","msg":")" + text + R"("})"; }

TEST(JobViewModel, EventsArriveInBatchesAndTheEndIsSynthesisedWhenMissing) {
    LinesEngine engine({log("one"), R"({"e":"phase","name":"verify","index":1,"total":1})",
                        R"({"e":"progress","phase":"verify","pct":10,"done":1,"total":10})",
                        R"({"e":"progress","phase":"verify","pct":20,"done":2,"total":10})"},
                       4, true, true);
    ManualQueue queue;
    auto job = engine.start({"verify", "/a"});
    auto model = JobViewModel::create(job, "Verify archive \xE2\x80\x94 A", false, queue);
    int finished = 0;
    model->onFinished = [&](JobViewModel&) { ++finished; };
    const EventCount seen(job);
    engine.begin();
    // Once all four lines are in, one drain is scheduled, however many arrived.
    seen.waitFor(4);
    EXPECT_EQ(queue.delayedCount(), 1u);
    queue.advance(EventPump::kInterval);
    EXPECT_EQ(model->revision(), 1);
    EXPECT_EQ(model->phases().size(), 1u);
    EXPECT_EQ(model->progressDetail(), "2 B of 10 B");
    EXPECT_EQ(model->outcomeText(), "Running\xE2\x80\xA6");
    EXPECT_FALSE(model->isCaptureJob());

    engine.go();
    queue.runUntil([&] { return model->completionObserved(); });
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(model->aggregator().exitCode(), 4);
    EXPECT_EQ(model->aggregator().outcome(), JobOutcome::Cancelled);
    EXPECT_EQ(model->outcomeText(), "Cancelled. No completed archive data was removed.");
    const std::string report = model->diagnosticReport();
    EXPECT_EQ(
        report.rfind(
            "Tolvane diagnostic report\nJob: verify /a\nEngine version: \nExit code: 4\n\nRecent log:\n", 0),
        0u)
        << report;
}

TEST(JobViewModel, TheLogShowsFourHundredLinesAndTheReportAThousand) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1200; ++i) lines.push_back(log("line " + std::to_string(i)));
    lines.push_back(R"({"e":"done","exit_code":0})");
    LinesEngine engine(lines, 0);
    ManualQueue queue;
    auto model = JobViewModel::create(engine.start({"health", "/a"}), "Health", false, queue);
    queue.runUntil([&] { return model->completionObserved(); });
    ASSERT_EQ(model->logLines().size(), 400u);
    EXPECT_NE(model->logLines().back().find("line 1199"), std::string::npos);
    EXPECT_NE(model->logLines().front().find("line 800"), std::string::npos);
    const std::string report = model->diagnosticReport();
    EXPECT_EQ(report.find("line 199\n"), std::string::npos);
    EXPECT_NE(report.find("line 200\n"), std::string::npos);
}

TEST(JobViewModel, BatchesOfIgnoredEventsPublishNothing) {
    LinesEngine engine({R"({"e":"drive","number":1})", R"({"e":"check","name":"admin","ok":true})"}, 0, true,
                       true);
    ManualQueue queue;
    auto job = engine.start({"doctor"});
    auto model = JobViewModel::create(job, "Doctor", false, queue);
    const std::int64_t before = model->revision();
    const EventCount seen(job);
    engine.begin();
    seen.waitFor(2);
    queue.advance(EventPump::kInterval);
    EXPECT_EQ(model->revision(), before);
    engine.go();
    queue.runUntil([&] { return model->completionObserved(); });
}

TEST(JobViewModel, APauseIsPendingUntilTheNextCaptureState) {
    LinesEngine engine({R"({"e":"hello","tool":"tolvane-cli","version":"1","protocol":1})",
                        R"({"e":"phase","name":"imaging","index":2,"total":8})"},
                       2, true, true);
    ManualQueue queue;
    auto job = engine.start({"archive", "--drive", "3"});
    auto model = JobViewModel::create(job, "Creating archive \xE2\x80\x94 X", true, queue);
    const EventCount seen(job);
    engine.begin();
    seen.waitFor(2);
    queue.advance(EventPump::kInterval);
    ASSERT_TRUE(model->isCaptureJob());
    ASSERT_TRUE(model->canPause());
    ASSERT_TRUE(model->requestPause());
    EXPECT_TRUE(model->pausePending());
    EXPECT_FALSE(model->canPause());
    EXPECT_EQ(model->outcomeText(), "Pausing after the current chunk checkpoint\xE2\x80\xA6");
    engine.go();
    queue.runUntil([&] { return model->completionObserved(); });
    EXPECT_EQ(
        model->outcomeText(),
        "This did not finish, so there is no complete archive to use yet. Nothing on the source drive was "
        "changed. The log below shows where it stopped. Exit code 2, if you report this.");
    EXPECT_FALSE(model->showPause());
}

TEST(JobViewModel, VerdictsAndRemainingTime) {
    const auto text = [](JobOutcome outcome, std::uint64_t raw, std::uint64_t errors, bool paused = false) {
        return JobViewModel::outcomeText(outcome, false, paused, true, true, raw, errors, false, std::nullopt,
                                         "");
    };
    EXPECT_EQ(text(JobOutcome::Running, 0, 0, true),
              "Paused safely at 0 B. Source volumes stay unmounted; choose Resume to continue.");
    EXPECT_NE(text(JobOutcome::SucceededWithWarnings, 0, 1)
                  .find("1 region of the source could not be read, so it was"),
              std::string::npos);
    EXPECT_NE(text(JobOutcome::SucceededWithWarnings, 0, 2)
                  .find("2 regions of the source could not be read, so they were"),
              std::string::npos);
    EXPECT_EQ(
        JobViewModel::outcomeText(JobOutcome::Running, true, true, true, true, 0, 0, false, std::nullopt, ""),
        "Cancelling\xE2\x80\xA6");
    EXPECT_EQ(JobViewModel::reportingCode(std::nullopt), "");

    const std::pair<double, const char*> eta[] = {{59.9, "0m 59s remaining"},
                                                  {245, "4m 05s remaining"},
                                                  {3599, "59m 59s remaining"},
                                                  {3600, "1h 00m remaining"},
                                                  {7620, "2h 07m remaining"}};
    for (const auto& [seconds, expected] : eta)
        EXPECT_EQ(JobViewModel::etaText(seconds), expected) << seconds;
    EXPECT_TRUE(JobViewModel::isCaptureDescription("resume /a"));
    EXPECT_FALSE(JobViewModel::isCaptureDescription("archived"));
}

}  // namespace
}  // namespace tolvane
