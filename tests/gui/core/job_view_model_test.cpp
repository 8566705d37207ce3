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
        // USR1 ends a process by default, so the trap keeps the script alive when a test asks the
        // job to pause. Shells pass an ignored signal on to their children, so the running sleep
        // survives it too.
        std::string script = "#!/bin/sh\ntrap '' USR1\n";
        // The gates are files polled every 0.02 seconds. Their paths stand in single quotes, so a
        // space in the folder name does no harm but a single quote would end the word early.
        if (gated) script += "while [ ! -e '" + (dir_ / "begin").string() + "' ]; do sleep 0.02; done\n";
        // Passing the line as an argument to '%s\n', not as the format, keeps percent signs and
        // backslashes in the JSON as they are. A line must not contain a single quote, which would
        // close the shell quoting.
        for (const auto& line : lines) script += "printf '%s\\n' '" + line + "'\n";
        if (waitForGo) script += "while [ ! -e '" + (dir_ / "go").string() + "' ]; do sleep 0.02; done\n";
        script += "exit " + std::to_string(status) + "\n";
        test::writeScript(dir_ / "engine", script);
    }
    // The script ignores its arguments. The words matter to the view model, as in "Job: verify /a"
    // in the report.
    std::shared_ptr<CliJob> start(const std::vector<std::string>& words) {
        return CliJob::start(dir_ / "engine", words);
    }
    void begin() { test::writeText(dir_ / "begin", ""); }
    void go() { test::writeText(dir_ / "go", ""); }

private:
    // Holds the script and the gate files it polls, which are the test's only way to steer the
    // running process, so the engine object has to stay in scope until the job has ended.
    test::TempDir dir_;
};

// An engine that prints each stage of lines once the file "stage-<n>" is in its
// folder, in order (ignoring the pause signal), then ends with a status.
class StagedEngine {
public:
    // Each stage has its gate in front of it, the first one included. An empty last stage
    // therefore prints nothing but holds back the exit: with stages {a}, {b}, {}, the process
    // lives on after b until release(2).
    StagedEngine(const std::vector<std::vector<std::string>>& stages, int status) {
        std::string script = "#!/bin/sh\ntrap '' USR1\n";
        for (std::size_t i = 0; i < stages.size(); ++i) {
            script += "while [ ! -e '" + stageFile(i).string() + "' ]; do sleep 0.02; done\n";
            for (const auto& line : stages[i]) script += "printf '%s\\n' '" + line + "'\n";
        }
        script += "exit " + std::to_string(status) + "\n";
        test::writeScript(dir_ / "engine", script);
    }
    std::shared_ptr<CliJob> start(const std::vector<std::string>& words) {
        return CliJob::start(dir_ / "engine", words);
    }
    // The script checks the gates one after another, so releasing stage 2 early shows no effect
    // until stage 1 has been released as well.
    void release(std::size_t stage) { test::writeText(stageFile(stage), ""); }

private:
    // Both the script text and release() take the name from here, counting from 0, so the file
    // waited for and the file written cannot drift apart.
    std::filesystem::path stageFile(std::size_t stage) const {
        return dir_ / ("stage-" + std::to_string(stage));
    }
    test::TempDir dir_;
};

// Counts what the job has published, after the view model's own handler has it, and
// wakes a waiter at each event.
class EventCount {
public:
    // Construct this after JobViewModel::create and before the engine is let go: handlers added in
    // that order make a counted event one the model already holds. The lambda copies the shared
    // pointer and not this, so a late event still finds its state after the EventCount is gone.
    explicit EventCount(const std::shared_ptr<CliJob>& job) {
        job->addEventHandler([state = state_](const CliEvent&) {
            std::lock_guard guard(state->lock);
            ++state->count;
            state->changed.notify_all();
        });
    }
    // Blocks until at least n events are in; a minute means a broken test.
    void waitFor(int n) const {
        // The count covers the whole job and is never reset, so n is a running total: after
        // waitFor(3), waitFor(4) waits for one more event. The predicate is tested before
        // sleeping, so events that came earlier are not missed.
        std::unique_lock guard(state_->lock);
        if (!state_->changed.wait_for(guard, std::chrono::minutes(1), [&] { return state_->count >= n; }))
            throw std::runtime_error("the job's events did not arrive");
    }

private:
    // Written by whichever thread delivers the job's events and read by the test's thread, hence
    // the lock around count.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The text goes into the JSON unescaped, so it must be free of double quotes and backslashes, and
// of single quotes because of the shell script around it.
std::string log(const std::string& text) { return R"({"e":"log","level":"info","msg":")" + text + R"("})"; }

TEST(JobViewModel, EventsArriveInBatchesAndTheEndIsSynthesisedWhenMissing) {
    // No "done" line is among the four, so the end has to be made up from the process's exit
    // status, 4. The two flags hold the script before its first line and again before its exit.
    LinesEngine engine({log("one"), R"({"e":"phase","name":"verify","index":1,"total":1})",
                        R"({"e":"progress","phase":"verify","pct":10,"done":1,"total":10})",
                        R"({"e":"progress","phase":"verify","pct":20,"done":2,"total":10})"},
                       4, true, true);
    // Drains run when the test moves this queue on, so the state between arrival and publication
    // can be checked without racing a timer.
    ManualQueue queue;
    auto job = engine.start({"verify", "/a"});
    auto model = JobViewModel::create(job, "Verify archive \xE2\x80\x94 A", false, queue);
    int finished = 0;
    model->onFinished = [&](JobViewModel&) { ++finished; };
    const EventCount seen(job);
    engine.begin();
    // Once all four lines are in, one drain is scheduled, however many arrived.
    seen.waitFor(4);
    // The first event schedules the drain and the other three join it; a count of 4 here would
    // mean one wakeup per event.
    EXPECT_EQ(queue.delayedCount(), 1u);
    queue.advance(EventPump::kInterval);
    // The revision rises once per drain that changed something, not once per event: four events,
    // one step.
    EXPECT_EQ(model->revision(), 1);
    EXPECT_EQ(model->phases().size(), 1u);
    // Both progress events were in the batch and the later one, 2 of 10, is what remains.
    EXPECT_EQ(model->progressDetail(), "2 B of 10 B");
    EXPECT_EQ(model->outcomeText(), "Running\xE2\x80\xA6");
    EXPECT_FALSE(model->isCaptureJob());

    engine.go();
    queue.runUntil([&] { return model->completionObserved(); });
    EXPECT_EQ(finished, 1);
    // The 4 is the script's exit status. It reads as a cancellation, which has its own sentence
    // instead of a failure text.
    EXPECT_EQ(model->aggregator().exitCode(), 4);
    EXPECT_EQ(model->aggregator().outcome(), JobOutcome::Cancelled);
    EXPECT_EQ(model->outcomeText(), "Cancelled. No completed archive data was removed.");
    const std::string report = model->diagnosticReport();
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
    // log after it open. The engine version is blank because this engine sent no "hello".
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
    // No gate is needed, since nothing here counts events or looks at a state in between; the test
    // just runs the queue to the end.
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
    // Taken before the engine may print, so that any publication caused by the two events would
    // show as a difference.
    const std::int64_t before = model->revision();
    const EventCount seen(job);
    engine.begin();
    // Without this wait the revision could be unchanged simply because nothing had arrived yet,
    // and the test would pass for the wrong reason.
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
    // The script ignores the signal and prints no capture state, so the request stays unanswered.
    // While it is pending, canPause() is false and a second request is not offered.
    ASSERT_TRUE(model->requestPause());
    EXPECT_TRUE(model->pausePending());
    EXPECT_FALSE(model->canPause());
    EXPECT_EQ(model->outcomeText(), "Pausing after the current chunk checkpoint\xE2\x80\xA6");
    // The process now exits with 2 while the pause is still pending. The final verdict has to
    // replace the "Pausing" sentence, and the pause control has to go.
    engine.go();
    queue.runUntil([&] { return model->completionObserved(); });
    EXPECT_EQ(
        model->outcomeText(),
        "This did not finish, so there is no complete archive to use yet. Nothing on the source drive was "
        "changed. The log below shows where it stopped. Exit code 2, if you report this.");
    EXPECT_FALSE(model->showPause());
}

// The engine commits the chunk it was writing (a checkpoint) before it pauses,
// and a slow destination can hold the pause itself for a while after: the
// window, banner and chip keep saying "Pausing" until the engine has paused, or
// until the capture leaves imaging without pausing.
TEST(JobViewModel, APauseStaysPendingThroughTheCheckpointUntilTheEngineAnswers) {
    // 16777216 bytes are 16 * 1024 * 1024, the "16.00 MiB" of the paused verdict. A checkpoint is
    // a capture state too, but not an answer to the pause.
    const std::string capturing =
        R"({"e":"capture-state","state":"checkpoint","archive_dir":"/a","raw_committed":16777216})";
    // The two ways a pending pause ends: the engine reports "paused", or it moves on to the next
    // phase. In the second the percentage starts again at 0.0, as no progress has come for
    // "manifest".
    const struct {
        const char* name;
        std::string answer;
        const char* verdict;
        const char* banner;
        const char* chip;
    } cases[] = {
        {"paused", R"({"e":"capture-state","state":"paused","archive_dir":"/a","raw_committed":16777216})",
         "Paused safely at 16.00 MiB. Source volumes stay unmounted; choose Resume to continue.",
         "Paused at 10.0%", "Paused"},
        {"left imaging", R"({"e":"phase","name":"manifest","index":3,"total":8})", "Running\xE2\x80\xA6",
         "0.0%", "Running\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stage 0 brings three events, stages 1 and 2 one each, hence the totals 3, 4 and 5 waited
        // for below. Progress is 16777216 of 167772160, the 10.0% in the banner.
        StagedEngine engine(
            {{R"({"e":"hello","tool":"tolvane-cli","version":"1","protocol":1})",
              R"({"e":"phase","name":"imaging","index":2,"total":8})",
              R"({"e":"progress","phase":"imaging","pct":10.0,"done":16777216,"total":167772160})"},
             {capturing},
             {c.answer},
             {}},
            4);
        ManualQueue queue;
        auto job = engine.start({"archive", "--drive", "3"});
        auto model = JobViewModel::create(job, "Creating archive", true, queue);
        const EventCount seen(job);
        engine.release(0);
        seen.waitFor(3);
        queue.advance(EventPump::kInterval);
        ASSERT_TRUE(model->canPause());
        ASSERT_TRUE(model->requestPause());
        // Run before and after the checkpoint with the same expectations, so the checkpoint must
        // change nothing that the window, banner or chip shows.
        const auto pausing = [&] {
            EXPECT_TRUE(model->pausePending());
            EXPECT_FALSE(model->canPause());
            EXPECT_EQ(model->outcomeText(), "Pausing after the current chunk checkpoint\xE2\x80\xA6");
            const auto indicator = JobIndicator::describe(*model);
            EXPECT_EQ(indicator.kind, JobIndicator::Kind::progress);
            EXPECT_EQ(indicator.bannerStatus, "Pausing\xE2\x80\xA6 10.0%");
            EXPECT_EQ(indicator.chipStatus, "Pausing\xE2\x80\xA6");
        };
        pausing();

        engine.release(1);
        seen.waitFor(4);
        queue.advance(EventPump::kInterval);
        // Proves that the checkpoint has reached the model; otherwise the second pausing() would
        // merely repeat the first.
        ASSERT_EQ(model->aggregator().captureState(), "checkpoint");
        pausing();

        engine.release(2);
        seen.waitFor(5);
        queue.advance(EventPump::kInterval);
        EXPECT_FALSE(model->pausePending());
        EXPECT_EQ(model->outcomeText(), c.verdict);
        const auto indicator = JobIndicator::describe(*model);
        EXPECT_EQ(indicator.bannerStatus, c.banner);
        EXPECT_EQ(indicator.chipStatus, c.chip);

        // Up to here the empty last stage has kept the process running. Had it exited right after
        // the answer, the final verdict could have replaced the texts just compared.
        engine.release(3);
        queue.runUntil([&] { return model->completionObserved(); });
    }
}

TEST(JobViewModel, VerdictsAndRemainingTime) {
    // Fixes the arguments these cases do not vary, leaving the outcome, the committed bytes, the
    // unreadable regions and the paused flag.
    const auto text = [](JobOutcome outcome, std::uint64_t raw, std::uint64_t errors, bool paused = false) {
        return JobViewModel::outcomeText(outcome, false, paused, true, true, raw, errors, false, std::nullopt,
                                         "");
    };
    EXPECT_EQ(text(JobOutcome::Running, 0, 0, true),
              "Paused safely at 0 B. Source volumes stay unmounted; choose Resume to continue.");
    // The count decides both noun and verb: "1 region ... so it was", "2 regions ... so they
    // were".
    EXPECT_NE(text(JobOutcome::SucceededWithWarnings, 0, 1)
                  .find("1 region of the source could not be read, so it was"),
              std::string::npos);
    EXPECT_NE(text(JobOutcome::SucceededWithWarnings, 0, 2)
                  .find("2 regions of the source could not be read, so they were"),
              std::string::npos);
    // Called directly because the lambda holds the second argument at false. With it and the
    // paused flag both true, cancelling wins over the paused sentence.
    EXPECT_EQ(
        JobViewModel::outcomeText(JobOutcome::Running, true, true, true, true, 0, 0, false, std::nullopt, ""),
        "Cancelling\xE2\x80\xA6");
    EXPECT_EQ(JobViewModel::reportingCode(std::nullopt), "");

    // Seconds are cut off, not rounded: 59.9 gives 59s and not 1m 00s. From 3600 on the text
    // changes to hours and minutes, so 7620 = 2 * 3600 + 7 * 60 reads "2h 07m". The smaller unit
    // is padded to two digits, the larger is not.
    const std::pair<double, const char*> eta[] = {{59.9, "0m 59s remaining"},
                                                  {245, "4m 05s remaining"},
                                                  {3599, "59m 59s remaining"},
                                                  {3600, "1h 00m remaining"},
                                                  {7620, "2h 07m remaining"}};
    for (const auto& [seconds, expected] : eta)
        EXPECT_EQ(JobViewModel::etaText(seconds), expected) << seconds;
    EXPECT_TRUE(JobViewModel::isCaptureDescription("resume /a"));
    // "archived" begins with the capture word "archive", so comparing just the start of the text
    // would accept it; the whole first word has to match.
    EXPECT_FALSE(JobViewModel::isCaptureDescription("archived"));
}

// A job that ended with 0 still says what it did: the pieces a repair fixed,
// the volumes a mount left unmounted; only a job with nothing to say says nothing.
TEST(JobViewModel, ASuccessSaysWhatWasFixedOrLeftUnmounted) {
    const std::string done = R"({"e":"done","exit_code":0})";
    // The message is cut into two raw strings, which the compiler joins, so the JSON is one line.
    // The sentence expected for a mount repeats this message word for word.
    const std::string noVfat =
        R"({"e":"log","level":"warn","msg":"Volume 1 (FAT32, /dev/loop3p1) is attached read-only but was not )"
        R"(mounted: this computer has no vfat filesystem driver"})";
    // An empty optional means no extra sentence. The first case carries both "chunks_repaired" and
    // "chunks_repaired_par2" for one piece, which must be told once. The mount cases differ in
    // whether "mount_points" is empty, and the failed repair shows that a repaired count is not
    // reported when the exit code is 1.
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::optional<std::string> text;
    } cases[] = {
        {"repair from recovery data",
         {R"({"e":"result","cmd":"repair","archive":"/a","chunks_ok":3,"chunks_repaired":1,"replicas_checked":0,)"
          R"("chunks_from_replicas":0,"chunks_repaired_par2":1,"par2_created":0,"par2_skipped":4})",
          done},
         "Done. Fixed: 1 damaged piece was rebuilt from recovery data. The archive was checked afterwards "
         "and "
         "is healthy."},
        {"repair from a copy and new recovery data",
         {R"({"e":"result","cmd":"repair","chunks_from_replicas":2,"chunks_repaired_par2":0,"par2_created":1})",
          done},
         "Done. Fixed: 2 damaged pieces were replaced from another copy, and recovery data was recreated for "
         "1 "
         "piece. The archive was checked afterwards and is healthy."},
        {"repair with nothing to do",
         {R"({"e":"result","cmd":"repair","chunks_from_replicas":0,"chunks_repaired_par2":0,"par2_created":0})",
          done},
         std::nullopt},
        {"check all copies that repaired",
         {R"({"e":"result","cmd":"repair-set","archives":2,"copies_repaired":3,"copies_failed":0,)"
          R"("chunks_from_copies":1,"chunks_from_recovery_data":2})",
          done},
         "Done. Fixed: 1 damaged piece was replaced from another copy, and 2 damaged pieces were rebuilt "
         "from "
         "recovery data. Every repaired copy was checked afterwards."},
        {"a mount without its only volume",
         {noVfat,
          R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop3","mount_points":[]})",
          done},
         "The image is attached read-only, but no volume was mounted. Volume 1 (FAT32, /dev/loop3p1) is "
         "attached "
         "read-only but was not mounted: this computer has no vfat filesystem driver. Extract "
         "files\xE2\x80\xA6, "
         "on the archive's card, reads these volumes without a kernel driver."},
        {"a mount with one volume of two",
         {noVfat,
          R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop3","mount_points":["/m/2"]})",
          done},
         "Mounted, but not every volume: Volume 1 (FAT32, /dev/loop3p1) is attached read-only but was not "
         "mounted: this computer has no vfat filesystem driver. Extract files\xE2\x80\xA6, on the archive's "
         "card, "
         "reads these volumes without a kernel driver."},
        {"a mount without two volumes",
         {noVfat,
          R"({"e":"log","level":"warn","msg":"Volume 2 (exFAT, /dev/loop3p2) is attached read-only but was not )"
          R"(mounted: this computer has no exfat filesystem driver"})",
          R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop3","mount_points":[]})",
          done},
         "The image is attached read-only, but no volume was mounted. Volume 1 (FAT32, /dev/loop3p1) is "
         "attached read-only but was not mounted: this computer has no vfat filesystem driver. Volume 2 "
         "(exFAT, /dev/loop3p2) is attached read-only but was not mounted: this computer has no exfat "
         "filesystem driver. Extract files\xE2\x80\xA6, on the archive's card, reads these volumes without a "
         "kernel driver."},
        {"a full mount",
         {R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop3","mount_points":["/m/1"]})",
          done},
         std::nullopt},
        {"a failed repair",
         {R"({"e":"result","cmd":"repair","chunks_repaired_par2":1})", R"({"e":"done","exit_code":1})"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The lines go straight into the aggregator, with no process or queue, as the sentence
        // depends on the events alone. A new aggregator for each case keeps the warnings of one
        // mount out of the next.
        JobProgressAggregator aggregator;
        for (const auto& line : c.lines) aggregator.apply(CliEvent::parse(line));
        EXPECT_EQ(JobViewModel::finishedWorkText(aggregator), c.text) << c.what;
    }
}

}  // namespace
}  // namespace tolvane
