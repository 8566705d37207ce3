/*
 * Feeds engine events, one at a time, to a JobProgressAggregator and checks the state it builds
 * from them: phases, rate, remaining time, log tail, capture state and outcome. Events are written
 * as the JSON lines the engine prints, parsed by CliEvent and handed to apply, whose return value
 * is checked in places. Rates depend on time, so those tests pass in a clock they move by hand
 * between events, which makes the expected figures exact. The order of events matters throughout:
 * a hello changes how standard error is treated, a new phase restarts the rate, and the outcome is
 * settled by the closing "done" event together with what came before it.
 */
#include "core/job_progress_aggregator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/job_view_model.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function reads this object each time it is called, so a later change to now is
    // seen at once. The clock must outlive the aggregator and stay where it is, which the tests
    // ensure by declaring it first.
    JobProgressAggregator::Clock function() {
        return [this] { return now; };
    }
};

CliEvent ev(const std::string& line) { return CliEvent::parse(line); }
// The percentage is always 0.0, so expected rates and remaining times can only come from the done
// and total counts. The phase name is pasted in unescaped and must hold no quotes or backslashes.
CliEvent progress(const std::string& phase, std::uint64_t done, std::uint64_t total) {
    return ev(R"({"e":"progress","phase":")" + phase + R"(","pct":0.0,"done":)" + std::to_string(done) +
              R"(,"total":)" + std::to_string(total) + "}");
}
// The total is fixed at 9, as these tests check only names, indexes and states.
CliEvent phase(const std::string& name, int index) {
    return ev(R"({"e":"phase","name":")" + name + R"(","index":)" + std::to_string(index) + R"(,"total":9})");
}
CliEvent done(int code) { return ev(R"({"e":"done","exit_code":)" + std::to_string(code) + "}"); }

TEST(JobProgressAggregator, StartsRunningAndEmpty) {
    JobProgressAggregator a;
    EXPECT_EQ(a.outcome(), JobOutcome::Running);
    EXPECT_EQ(a.captureState(), "running");
    EXPECT_TRUE(a.phases().empty());
    EXPECT_FALSE(a.eta());
}

TEST(JobProgressAggregator, HelloProtocolAndStandardErrorBeforeAndAfterIt) {
    JobProgressAggregator a;
    // Before the hello, standard error is the only sign of trouble and is kept. After it the
    // engine's messages come as log events, so the line "late" is dropped and apply returns false.
    EXPECT_TRUE(a.apply(CliEvent(StderrLine{"early"})));
    EXPECT_TRUE(a.apply(ev(R"({"e":"hello","tool":"tolvane-cli","version":"1.2","protocol":1})")));
    EXPECT_FALSE(a.protocolTooNew());
    EXPECT_EQ(a.toolVersion(), "1.2");
    EXPECT_FALSE(a.apply(CliEvent(StderrLine{"late"})));
    EXPECT_TRUE(a.apply(ev(R"({"e":"log","level":"warn","msg":"x"})")));
    // A line that cannot be parsed is not lost: it enters the log under a [gui] mark, with the
    // reason in brackets.
    EXPECT_TRUE(a.apply(CliEvent(MalformedLine{"{oops", "porcelain line is not JSON: y"})));
    EXPECT_EQ(a.logTail(),
              (std::deque<std::string>{"early", "[warn] x",
                                       "[gui] unparseable output line: {oops (porcelain line is not "
                                       "JSON: y)"}));
    JobProgressAggregator b;
    // This hello leaves out the tool and version and is still accepted. Only its protocol number,
    // one above the accepted 1, sets the flag.
    b.apply(ev(R"({"e":"hello","protocol":2})"));
    EXPECT_TRUE(b.protocolTooNew());
    // These events belong to listings and change nothing here, so apply returns false.
    EXPECT_FALSE(b.apply(ev(R"({"e":"drive","number":1})")));
    EXPECT_FALSE(b.apply(ev(R"({"e":"image-volume"})")));
}

// Standard error and the events are read apart: the engine's first log lines can
// arrive ahead of the hello written before them. Each line is still shown once,
// while standard error that no event repeats stays.
TEST(JobProgressAggregator, EngineLogLinesReadBeforeTheHelloAreShownOnce) {
    JobProgressAggregator a;
    a.apply(CliEvent(StderrLine{"ld.so: warning: something of the loader"}));
    a.apply(CliEvent(StderrLine{"[2026-12-15T10:43:21Z] INFO  Verifying file hashes in /a..."}));
    a.apply(CliEvent(StderrLine{"[2026-12-15T10:43:21Z] INFO  Full hash check: decompressing image"}));
    a.apply(ev(R"({"e":"hello","tool":"tolvane-cli","version":"1.2","protocol":1})"));
    // Read after the hello, this line is dropped at once. Its text reaches the log only through
    // the matching event below.
    a.apply(CliEvent(StderrLine{"[2026-12-15T10:43:21Z] INFO  File hash check OK: 18 files"}));
    a.apply(ev(R"({"e":"log","level":"info","msg":"Verifying file hashes in /a..."})"));
    a.apply(ev(R"({"e":"log","level":"info","msg":"Full hash check: decompressing image"})"));
    a.apply(ev(R"({"e":"log","level":"info","msg":"File hash check OK: 18 files"})"));
    // The same message a second time. Its early copy was already used up by the first event, so
    // this one is a line of its own and the log ends with it.
    a.apply(ev(R"({"e":"log","level":"info","msg":"Verifying file hashes in /a..."})"));
    EXPECT_EQ(a.logTail(),
              (std::deque<std::string>{
                  "ld.so: warning: something of the loader", "[info] Verifying file hashes in /a...",
                  "[info] Full hash check: decompressing image", "[info] File hash check OK: 18 files",
                  "[info] Verifying file hashes in /a..."}));
}

TEST(JobProgressAggregator, PhasesFollowArrivalOrderAndReactivateByName) {
    JobProgressAggregator a;
    a.apply(phase("imaging", 2));
    a.apply(phase("manifest", 4));
    ASSERT_EQ(a.phases().size(), 2u);
    EXPECT_EQ(a.phases()[0], (PhaseInfo{"imaging", 2, PhaseState::Done}));
    EXPECT_EQ(a.phases()[1], (PhaseInfo{"manifest", 4, PhaseState::Active}));
    // A name already listed is made active again in its old place and keeps its first index, 2
    // rather than 7. The phase that was active becomes done, so the list does not grow.
    a.apply(phase("imaging", 7));
    ASSERT_EQ(a.phases().size(), 2u);
    EXPECT_EQ(a.phases()[0], (PhaseInfo{"imaging", 2, PhaseState::Active}));
    EXPECT_EQ(a.phases()[1].state, PhaseState::Done);
}

// The engine numbers the phases of its inner runs on their own (verify counts
// from 1 inside a capture), so indexes repeat and go down: the list stays in
// the order the phases arrived and the active one is always the newest.
TEST(JobProgressAggregator, SharedOrSwappedIndexesNeverMoveTheStepperBack) {
    JobProgressAggregator a;
    const struct {
        const char* name;
        int index;
    } run[] = {{"resume-check", 1}, {"imaging", 2}, {"manifest", 3},      {"chunk-check", 1},
               {"par2", 2},         {"verify", 4},  {"verify-frames", 4}, {"catalog", 3}};
    std::size_t lastActive = 0;
    for (std::size_t i = 0; i < std::size(run); ++i) {
        a.apply(phase(run[i].name, run[i].index));
        // All eight names differ, so each event must add exactly one entry, even where an index
        // repeats (verify and verify-frames, both 4) or drops (catalog, 3).
        ASSERT_EQ(a.phases().size(), i + 1);
        std::size_t active = 0, activeCount = 0;
        // Checks the whole list after each event, not just the new entry: names stay in arrival
        // order, and exactly one phase is active.
        for (std::size_t k = 0; k < a.phases().size(); ++k) {
            EXPECT_EQ(a.phases()[k].name, run[k].name);
            if (a.phases()[k].state == PhaseState::Active) {
                active = k;
                ++activeCount;
            }
        }
        EXPECT_EQ(activeCount, 1u);
        EXPECT_GE(active, lastActive) << run[i].name;
        lastActive = active;
    }
}

TEST(JobProgressAggregator, RateAndRemainingTimeFromTheClock) {
    ManualClock clock;
    JobProgressAggregator a(clock.function());
    a.apply(phase("imaging", 2));
    // One sample spans no time, so there is no rate yet.
    a.apply(progress("imaging", 0, 3000000000));
    EXPECT_EQ(a.bytesPerSecond(), 0.0);
    clock.now += 10s;
    a.apply(progress("imaging", 1000000000, 3000000000));
    // 1,000,000,000 bytes in 10 s make 100,000,000 bytes per second. The 2,000,000,000 still to go
    // then take 20 s.
    EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 100000000.0);
    ASSERT_TRUE(a.eta());
    EXPECT_DOUBLE_EQ(*a.eta(), 20.0);
    EXPECT_TRUE(a.currentPhaseIsBytes());

    // No progress since the oldest sample: the previous figures stay.
    clock.now += 5s;
    a.apply(progress("imaging", 0, 3000000000));
    EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 100000000.0);
    ASSERT_TRUE(a.eta());

    // All done with a positive rate: no remaining time.
    clock.now += 5s;
    a.apply(progress("imaging", 3000000000, 3000000000));
    // The rate is now 3,000,000,000 bytes over 20 s, so only the lack of remaining bytes removes
    // the time.
    EXPECT_GT(a.bytesPerSecond(), 0.0);
    EXPECT_FALSE(a.eta());

    // A phase outside the byte phases clears the rate.
    a.apply(progress("manifest", 1, 4));
    EXPECT_EQ(a.bytesPerSecond(), 0.0);
    EXPECT_FALSE(a.eta());
    EXPECT_FALSE(a.currentPhaseIsBytes());

    // Every byte phase of the engine counts, verify and verify-frames included.
    for (const char* p : {"extract", "verify", "verify-image", "verify-frames", "catalog"}) {
        a.apply(progress(p, 0, 100));
        EXPECT_EQ(a.bytesPerSecond(), 0.0) << p;  // first sample of a new window
        clock.now += 1s;
        a.apply(progress(p, 50, 100));
        EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 50.0) << p;
        // Each phase starts its own window, so the second sample gives 50 bytes in 1 s, and the
        // other 50 need 1 s more. With value_or, a missing time shows up as a failed comparison
        // with -1.
        EXPECT_DOUBLE_EQ(a.eta().value_or(-1), 1.0) << p;
    }
}

// A rate measured before a pause is not the speed after it: pausing and
// resuming each start the rate afresh.
TEST(JobProgressAggregator, APauseForgetsTheRateAndResumingStartsItAfresh) {
    // Builds a capture-state event for the given state; the other fields are fixed and do not
    // matter to the rate.
    const auto state = [](const char* name) {
        return ev(std::string(R"({"e":"capture-state","state":")") + name +
                  R"(","archive_dir":"/a","raw_committed":0})");
    };
    ManualClock clock;
    JobProgressAggregator a(clock.function());
    a.apply(phase("imaging", 0));
    a.apply(progress("imaging", 0, 4000));
    clock.now += 1s;
    a.apply(progress("imaging", 1000, 4000));
    ASSERT_DOUBLE_EQ(a.bytesPerSecond(), 1000.0);
    a.apply(state("paused"));
    EXPECT_EQ(a.bytesPerSecond(), 0.0);
    EXPECT_FALSE(a.eta());
    clock.now += 600s;  // a long pause
    a.apply(state("running"));
    a.apply(progress("imaging", 1000, 4000));
    EXPECT_EQ(a.bytesPerSecond(), 0.0) << "one sample after resuming is no rate yet";
    EXPECT_FALSE(a.eta());
    clock.now += 1s;
    a.apply(progress("imaging", 1500, 4000));
    // Only the two samples since resuming count: 500 bytes in 1 s, with 2500 left, so 5 s. Had the
    // pause stayed in the window, 1500 bytes over 602 s would give about 2.5 bytes per second.
    EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 500.0);
    EXPECT_DOUBLE_EQ(a.eta().value_or(-1), 5.0);
}

TEST(JobProgressAggregator, RateWindowKeepsTheNewestThirtySamples) {
    ManualClock clock;
    JobProgressAggregator a(clock.function());
    // Samples 1 s apart: ten slow steps of 1 byte, then steps of 1000 bytes.
    std::uint64_t done = 0;
    // Step 0 records the starting point without moving the clock, so the loop makes 31 samples,
    // one more than the window holds. Keeping them all would give 20010 / 30 = 667 bytes per
    // second instead of about 690.
    for (int i = 0; i <= 30; ++i) {
        if (i > 0) {
            clock.now += 1s;
            done += i <= 10 ? 1 : 1000;
        }
        a.apply(progress("verify", done, 1000000));
    }
    // The 31st sample dropped the one at 0 s (0 bytes): the window runs from
    // 1 s (1 byte) to 30 s (20010 bytes).
    EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 20009.0 / 29.0);
}

// A capture as the engine reports it, one second between lines.
TEST(JobProgressAggregator, ATranscriptOfACapture) {
    const char* transcript[] = {
        R"({"e":"hello","tool":"tolvane-cli","version":"2.5.1","protocol":1})",
        R"({"e":"phase","name":"imaging","index":2,"total":8})",
        R"({"e":"progress","phase":"imaging","pct":0.0,"done":0,"total":4000})",
        R"({"e":"progress","phase":"imaging","pct":25.0,"done":1000,"total":4000})",
        R"({"e":"read-error","offset":1024,"length":512,"count":1})",
        R"({"e":"progress","phase":"imaging","pct":50.0,"done":2000,"total":4000})",
        R"({"e":"capture-state","state":"checkpoint","archive_dir":"out/a","raw_committed":4000})",
        R"({"e":"phase","name":"health","index":3,"total":8})",
        R"({"e":"phase","name":"manifest","index":4,"total":8})",
        R"({"e":"phase","name":"par2","index":4,"total":8})",
        R"({"e":"phase","name":"verify","index":8,"total":8})",
        R"({"e":"progress","phase":"verify","pct":10.0,"done":100,"total":1000})",
        R"({"e":"progress","phase":"verify","pct":40.0,"done":400,"total":1000})",
        R"({"e":"progress","phase":"verify-par2","pct":100.0,"done":1,"total":1})",
        R"({"e":"progress","phase":"verify-frames","pct":50.0,"done":500,"total":1000})",
        R"({"e":"progress","phase":"verify-frames","pct":100.0,"done":1000,"total":1000})",
        R"({"e":"result","cmd":"archive","archive_dir":"out/a"})",
        R"({"e":"done","exit_code":0})",
    };
    ManualClock clock;
    JobProgressAggregator a(clock.function());
    for (const char* line : transcript) {
        // The clock moves for each line, including those without progress, so a line added between
        // two samples changes the expected rates.
        clock.now += 1s;
        EXPECT_TRUE(a.apply(CliEvent::tryParse(line))) << line;
        const std::string text = line;
        if (text.find(R"("done":2000)") != std::string::npos) {
            // 2000 bytes in the 3 s since the first sample (the read error took a line)
            EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 2000.0 / 3.0);
            // 2000 bytes are left at 2000/3 bytes per second, which makes 3 s.
            EXPECT_DOUBLE_EQ(a.eta().value_or(-1), 3.0);
            EXPECT_DOUBLE_EQ(a.pct(), 50.0);
        }
        // The search matches by prefix, so a line with "done":4000 would also end up here. From
        // 100 to 400 in 1 s is 300 bytes per second, and the remaining 600 take 2 s.
        if (text.find(R"("done":400)") != std::string::npos) {
            EXPECT_DOUBLE_EQ(a.bytesPerSecond(), 300.0);
            EXPECT_DOUBLE_EQ(a.eta().value_or(-1), 2.0);
        }
        // This phase counts something other than bytes, so the rate measured for "verify" must not
        // live on.
        if (text.find("verify-par2") != std::string::npos) {
            EXPECT_FALSE(a.eta());
            EXPECT_EQ(a.bytesPerSecond(), 0.0);
        }
    }
    std::vector<std::string> names;
    for (const auto& p : a.phases()) {
        names.push_back(p.name);
        EXPECT_EQ(p.state, PhaseState::Done) << p.name;
    }
    // Only phase events add to the list. verify-par2 and verify-frames came through progress
    // events alone, so they are missing here although verify-frames is the current phase.
    EXPECT_EQ(names, (std::vector<std::string>{"imaging", "health", "manifest", "par2", "verify"}));
    EXPECT_EQ(a.currentPhase(), "verify-frames");
    EXPECT_TRUE(a.currentPhaseIsBytes());
    EXPECT_EQ(a.readErrorCount(), 1u);
    EXPECT_EQ(a.rawCommitted(), 4000u);
    // The exit code is 0, but the one read error turns plain success into success with warnings.
    EXPECT_EQ(a.outcome(), JobOutcome::SucceededWithWarnings);
    EXPECT_EQ(a.toolVersion(), "2.5.1");
}

TEST(JobProgressAggregator, OutcomeFollowsExitCodeErrorsAndDamage) {
    {
        JobProgressAggregator a;
        a.apply(ev(R"({"e":"read-error","offset":0,"length":512,"count":3})"));
        // The event's own count is used, so a single event can stand for three errors.
        EXPECT_EQ(a.readErrorCount(), 3u);
        a.apply(done(0));
        EXPECT_EQ(a.outcome(), JobOutcome::SucceededWithWarnings);
    }
    const struct {
        int code;
        JobOutcome outcome;
    } plain[] = {{0, JobOutcome::Succeeded}, {4, JobOutcome::Cancelled}, {1, JobOutcome::Failed},
                 {2, JobOutcome::Failed},    {3, JobOutcome::Failed},    {137, JobOutcome::Failed}};
    // Only 0 and 4 have outcomes of their own without damage or read errors; every other code
    // listed here, 137 included, is a failure.
    for (const auto& c : plain) {
        JobProgressAggregator a;
        a.apply(phase("verify", 1));
        a.apply(done(c.code));
        EXPECT_EQ(a.outcome(), c.outcome) << c.code;
        EXPECT_EQ(a.exitCode(), c.code);
        // Only success (or damage) closes the active phase.
        EXPECT_EQ(a.phases()[0].state, c.code == 0 ? PhaseState::Done : PhaseState::Active) << c.code;
    }
    {
        JobProgressAggregator a;
        a.apply(phase("verify", 1));
        // The damage is known from the result before the exit code arrives. Together they make
        // exit code 2 a finding rather than a failure, and the phase counts as done because the
        // check ran to its end.
        a.apply(ev(R"({"e":"result","cmd":"verify","health":"fail","failure":"chunk 1 is damaged"})"));
        a.apply(done(2));
        EXPECT_EQ(a.outcome(), JobOutcome::DamageFound);
        EXPECT_EQ(a.damageDetail(), "chunk 1 is damaged");
        EXPECT_EQ(a.phases()[0].state, PhaseState::Done);
    }
    // Only the exact string "fail" reports damage. Another case, another word or a number (the 1
    // is pasted in without quotes) does not, and then the failure text is ignored too and code 2
    // is an ordinary failure.
    for (const char* health : {R"("FAIL")", R"("warn")", "1"}) {
        JobProgressAggregator a;
        a.apply(ev(std::string(R"({"e":"result","cmd":"verify","failure":"x","health":)") + health + "}"));
        a.apply(done(2));
        EXPECT_FALSE(a.resultReportsDamage()) << health;
        EXPECT_EQ(a.damageDetail(), "");
        EXPECT_EQ(a.outcome(), JobOutcome::Failed) << health;
    }
}

// The engine's warnings for volumes a mount left unmounted, as its own test
// writes them: each is one of those volumes, and the finished job names them.
// Other warnings, however close in wording, are not.
TEST(JobProgressAggregator, UnmountedVolumesAreTheEnginesSharedWarningLines) {
    std::ifstream fixture(TVN_SOURCE_DIR "/tests/support/unmounted-volume-warnings.ndjson");
    std::vector<std::string> lines, messages;
    for (std::string line; std::getline(fixture, line);) {
        lines.push_back(line);
        const CliEvent event = CliEvent::parse(line);
        const auto* log = event.as<LogEvent>();
        // The pointer is null when a line is not a log event, so the test must stop here before
        // the message is read.
        ASSERT_NE(log, nullptr) << line;
        messages.push_back(log->message);
    }
    // Also catches a fixture that could not be opened, since the loop above would then read
    // nothing and the later comparisons would have no lines to check.
    ASSERT_EQ(lines.size(), 2u);
    JobProgressAggregator a;
    // Near misses, each different in one respect: the level is info, the number is a word, the
    // wording differs, or the message is about a successful mount. None may appear in the list.
    for (
        const char* other :
        {R"({"e":"log","level":"info","msg":"Volume 2 (FAT, /dev/loop7p2) is attached read-only but was not mounted: x"})",
         R"({"e":"log","level":"warn","msg":"Volume two (FAT, /dev/loop7p2) is attached read-only but was not mounted: x"})",
         R"({"e":"log","level":"warn","msg":"Volume 2 could not be read; it was not mounted: x"})",
         R"({"e":"log","level":"warn","msg":"Mounted read-only at /m/1"})"})
        a.apply(ev(other));
    for (const std::string& line : lines) a.apply(ev(line));
    a.apply(ev(
        R"({"e":"mounted","archive":"/a","vhd_path":"/t/i.img","device":"/dev/loop7","mount_points":["/m/1"]})"));
    a.apply(done(0));
    // Messages are kept whole and in order of arrival. The finished text below joins them with
    // full stops.
    EXPECT_EQ(a.unmountedVolumes(), messages);
    const auto text = JobViewModel::finishedWorkText(a);
    ASSERT_TRUE(text);
    EXPECT_TRUE(
        text->starts_with("Mounted, but not every volume: " + messages[0] + ". " + messages[1] + ". "))
        << *text;
}

TEST(JobProgressAggregator, CaptureStateResultMountedAndProblem) {
    JobProgressAggregator a;
    a.apply(ev(
        R"({"e":"capture-state","state":"paused","archive_dir":"/a","raw_committed":42,"archive_id":"id1"})"));
    EXPECT_EQ(a.captureState(), "paused");
    EXPECT_EQ(a.captureArchiveDir(), "/a");
    EXPECT_EQ(a.captureArchiveId(), "id1");
    EXPECT_EQ(a.rawCommitted(), 42u);
    a.apply(ev(R"({"e":"mounted","archive":"/a","mount_points":["/m"]})"));
    ASSERT_TRUE(a.mounted());
    EXPECT_EQ(a.mounted()->mountPoints, std::vector<std::string>{"/m"});
    // The later problem replaces this one. Only the second code means that the source is locked,
    // and having no problem at all does not count as a lock.
    a.apply(ev(R"({"e":"problem","code":"source-disk-claim-failed"})"));
    EXPECT_FALSE(JobProblemCatalog::isSourceLockProblem(a.problem()));
    a.apply(ev(R"({"e":"problem","code":"source-volume-busy"})"));
    EXPECT_TRUE(JobProblemCatalog::isSourceLockProblem(a.problem()));
    EXPECT_FALSE(JobProblemCatalog::isSourceLockProblem(std::nullopt));
}

TEST(JobProgressAggregator, LogTailKeepsTheNewestThousandLines) {
    JobProgressAggregator a;
    // One line more than the tail holds, so exactly the oldest, "1", must drop out and the newest
    // must stay at the end.
    for (int i = 1; i <= 1001; ++i)
        a.apply(ev(R"({"e":"log","level":"info","msg":")" + std::to_string(i) + R"("})"));
    ASSERT_EQ(a.logTail().size(), 1000u);
    EXPECT_EQ(a.logTail().front(), "[info] 2");
    EXPECT_EQ(a.logTail().back(), "[info] 1001");
}

}  // namespace
}  // namespace tolvane
