// The road of a capture through the app model: the wizard it opens, the heavy
// job it starts, and what the job window offers when that job ends.

#include <gtest/gtest.h>

#include "core/app_model.h"
#include "core/job_view_model.h"
#include "core/job_window_state.h"
#include "core/shell_test_support.h"

namespace tolvane {
namespace {

using test::DismissedPrompt;

// The scripted engine, with the one-heavy-job flag under the test's control and
// optionally a heavy job that has already ended when it is handed over.
class FlowJobs : public JobService {
public:
    explicit FlowJobs(std::map<std::string, test::ScriptedAnswer> answers) : engine_(std::move(answers)) {}
    const std::filesystem::path& cliPath() const override { return engine_.cliPath(); }
    // Answers from the flag alone, so a heavy job running in the engine does not make the service
    // busy unless the test says so.
    bool isBusy() const override { return busy; }
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override {
        // Thrown before the words are recorded, so a refused start leaves no entry in heavy.
        if (refuseHeavy) throw std::runtime_error("the administrator prompt is not available");
        heavy.push_back(words);
        // The words are recorded, but the job goes through a prompt that is dismissed instead of
        // through the scripted engine, so no scripted answer is needed for it.
        if (dismissPrompt)
            return CliJob::startPrivileged(engine_.cliPath(), words, std::make_shared<DismissedPrompt>());
        auto job = engine_.startHeavy(words);
        // Waiting here means the process is already gone when the model builds its view model,
        // which must then pick up output and exit status after the fact.
        if (endBeforeHandOver) job->waitForExit();
        return job;
    }
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) override {
        return engine_.startQuery(words);
    }
    bool busy = false;
    bool refuseHeavy = false;
    bool dismissPrompt = false;
    bool endBeforeHandOver = false;
    // The words of each heavy start that was not refused, in order. Queries are not recorded.
    std::vector<std::vector<std::string>> heavy;

private:
    test::ScriptedJobService engine_;
};

const std::string kHello = R"({"e":"hello","tool":"tolvane-cli","version":"1","protocol":1})";

class CaptureFlowTest : public ::testing::Test {
protected:
    // The model shares jobs_ and store_ with the fixture, so a test can flip the flags or read the
    // settings after the model is built. The model itself belongs to the test body and is
    // destroyed before the fixture members it refers to.
    std::unique_ptr<AppModel> makeModel(std::map<std::string, test::ScriptedAnswer> answers,
                                        AppSettings settings = {}) {
        jobs_ = std::make_shared<FlowJobs>(std::move(answers));
        store_ = std::make_shared<SettingsStore>(std::move(settings), dir_.path() / "gui-settings.json");
        AppModel::Services services{jobs_, store_, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}};
        // Stands in for the real preflight: it keeps the arguments for the test to inspect and
        // calls done before returning, so no process runs and nothing has to be waited for.
        services.wizardPreflight = [this](const std::vector<std::string>& arguments,
                                          std::function<void(WizardPreflightOutcome)> done) {
            preflightRequests_.push_back(arguments);
            done(WizardPreflightOutcome{{CheckRow("admin", "", false, false, "")}, true, std::nullopt});
        };
        return std::make_unique<AppModel>(std::move(services), queue_);
    }
    // The 9 and "Old Disk" come back in the expectations, as the --drive argument of the preflight
    // and in the job's title.
    static ArchiveWizardDrive drive() {
        return ArchiveWizardDrive{9, "Old Disk", "USB", 1 << 20, false, false, {}, "", ""};
    }
    // Gives null when no wizard is open or when the open one is of another type, so tests can
    // assert on the result.
    std::shared_ptr<ArchiveWizardViewModel> wizardOf(AppModel& model) {
        return std::dynamic_pointer_cast<ArchiveWizardViewModel>(model.wizard());
    }
    // Needs an active job, because the pointer is dereferenced unchecked. The returned reference
    // belongs to the current job only; fetch it again after a retry, which puts another job in its
    // place.
    JobViewModel& activeJob(AppModel& model) { return dynamic_cast<JobViewModel&>(*model.activeJob()); }
    // Opens the wizard, lets its first check pass and creates the archive.
    std::shared_ptr<ArchiveWizardViewModel> startCapture(AppModel& model) {
        model.openWizard(drive());
        auto wizard = wizardOf(model);
        EXPECT_TRUE(wizard);
        // Opening only queues the first check; running the queue carries it out before the choices
        // below are made.
        queue_.runReady();
        wizard->setOutputDirectory("/srv/archives");
        wizard->runPreflight();
        wizard->owner = "Ann";
        EXPECT_TRUE(wizard->canStart()) << wizard->createHelpText();
        wizard->start();
        // Returned so that a test can later check that the model brings back this very object and
        // not a copy.
        return wizard;
    }
    // Waits for the view model to notice the end, which arrives through the queue, and not merely
    // for the process to exit. The active job is looked up on each pass, so after a retry this
    // waits for the new job.
    void waitForEnd(AppModel& model) {
        queue_.runUntil([&] { return model.activeJob() && activeJob(model).completionObserved(); });
    }

    // Declared first and therefore destroyed last, after the settings store whose file lies in
    // this directory.
    test::TempDir dir_;
    test::ManualQueue queue_;
    std::shared_ptr<FlowJobs> jobs_;
    std::shared_ptr<SettingsStore> store_;
    std::vector<std::vector<std::string>> preflightRequests_;
};

TEST_F(CaptureFlowTest, OpeningTheWizardWhileAJobRunsRaisesTheBusyAlert) {
    auto model = makeModel({});
    jobs_->busy = true;
    model->openWizard(drive());
    EXPECT_FALSE(model->wizard());
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, "A job is already running");
    EXPECT_EQ(model->alert()->message, "Wait for it to finish (or cancel it) before starting another.");
    jobs_->busy = false;
    model->openWizard(drive());
    ASSERT_TRUE(wizardOf(*model));
    queue_.runReady();  // the first check starts on the main queue
    // The queue was not run after the refused opening, so a check queued by it would show up here
    // as a second request.
    ASSERT_EQ(preflightRequests_.size(), 1u);
    // Only the 9 comes from the drive; the other values are what the wizard uses with default
    // settings.
    EXPECT_EQ(preflightRequests_[0], (std::vector<std::string>{"--drive", "9", "--chunk-size-gib", "4",
                                                               "--par2-redundancy", "100"}));
}

TEST_F(CaptureFlowTest, ASuccessfulCaptureRunsInTheJobWindowToTheEnd) {
    auto model = makeModel({{"archive",
                             {{R"({"e":"phase","name":"imaging","index":0,"total":2})",
                               R"({"e":"log","level":"info","msg":"copying"})",
                               R"({"e":"result","cmd":"archive","archive_dir":"/srv/archives/a1"})"},
                              0}}});
    int finished = 0;
    auto wizard = startCapture(*model);
    EXPECT_FALSE(model->wizard());  // the sheet closes before the job starts
    ASSERT_TRUE(model->activeJob());
    EXPECT_TRUE(model->showingJob());
    ASSERT_EQ(jobs_->heavy.size(), 1u);
    EXPECT_EQ(jobs_->heavy[0][0], "archive");
    EXPECT_EQ(model->activeJob()->title(), "Creating archive — Old Disk");
    EXPECT_TRUE(activeJob(*model).canReviewBestEffort());
    // The observer copies the revision at each notification. It ends at 1 only if a notification
    // came after the revision was raised; one sent too early would leave 0 here.
    const auto subscription = model->observe([&] { finished = static_cast<int>(model->jobRevision()); });
    waitForEnd(*model);
    EXPECT_EQ(model->jobRevision(), 1);
    EXPECT_EQ(finished, 1);
    const auto state = JobWindowState::describe(activeJob(*model));
    EXPECT_FALSE(state.running);
    EXPECT_TRUE(state.showClose);
    EXPECT_EQ(state.back, JobWindowState::BackAction::none);
    EXPECT_TRUE(state.showOpenFolder);
    // Starting the capture stored the chosen folder in the settings.
    EXPECT_EQ(store_->settings().lastOutputDirectory, "/srv/archives");
}

TEST_F(CaptureFlowTest, AFailedStartFromTheWizardLeadsBackToItsSetupWithEveryChoiceKept) {
    // A dismissed password prompt ends the job without a hello.
    auto model = makeModel({{"archive", {{}, 126, false}}});
    // This job stays in its window after it ends and offers the way back as an action. A prompt
    // that fails in startPrivileged is handled differently: there the wizard returns by itself, as
    // AFailedStartReturnsToTheWizardWithEverythingKept expects.
    auto wizard = startCapture(*model);
    waitForEnd(*model);
    const auto state = JobWindowState::describe(activeJob(*model));
    EXPECT_EQ(state.back, JobWindowState::BackAction::reopenSetup);
    EXPECT_FALSE(state.showClose);
    EXPECT_EQ(state.verdictTone, CheckTone::danger);
    model->reopenOriginatingWizard();
    EXPECT_FALSE(model->activeJob());
    // The same object is expected, so the user's choices survive because the wizard was kept, not
    // because they were copied into a new one.
    EXPECT_EQ(wizardOf(*model), wizard);
    EXPECT_EQ(wizard->owner, "Ann");
    EXPECT_EQ(wizard->consistencyMode(), "strict");  // not switched to best effort
}

TEST_F(CaptureFlowTest, ASourceLockFailureOffersRetryOfflineAndBestEffortReview) {
    // The capture-state event supplies the folder and the id that the retry needs, and the problem
    // code brings up the source lock card. The "resume" answer lets the retried job end with
    // status 0.
    auto model = makeModel(
        {{"archive",
          {{R"({"e":"capture-state","state":"failed","archive_dir":"/srv/archives/a2","archive_id":"ID-2"})",
            R"({"e":"problem","code":"source-volume-busy","title":"Busy","detail":"d","steps":["close it"]})"},
           3}},
         {"resume", {{}, 0}}});
    auto wizard = startCapture(*model);
    waitForEnd(*model);
    auto state = JobWindowState::describe(activeJob(*model));
    EXPECT_TRUE(state.showSourceLockCard);
    EXPECT_TRUE(state.showReviewBestEffort);
    EXPECT_EQ(state.back, JobWindowState::BackAction::reviewBestEffort);
    // Replaces the active job with a resume. The folder /srv/archives/a2 and the id ID-2 from the
    // failed capture's event become its words, so the retry continues that archive and does not
    // begin a new one.
    activeJob(*model).onRetrySourceOffline();
    ASSERT_EQ(jobs_->heavy.size(), 2u);
    EXPECT_EQ(jobs_->heavy[1],
              (std::vector<std::string>{"resume", "/srv/archives/a2", "--retry-archive-id", "ID-2"}));
    EXPECT_EQ(model->activeJob()->title(), "Creating archive — Old Disk");
    waitForEnd(*model);
    EXPECT_TRUE(activeJob(*model).canReviewBestEffort());  // the retry keeps its wizard
}

TEST_F(CaptureFlowTest, ReviewingBestEffortReopensTheSameWizard) {
    // There is no capture-state event this time, so the job never learns a folder or an id. The
    // second half of the test depends on that.
    auto model = makeModel(
        {{"archive",
          {{R"({"e":"problem","code":"source-volume-lock-failed","title":"","detail":"","steps":[]})"}, 3}}});
    auto wizard = startCapture(*model);
    waitForEnd(*model);
    activeJob(*model).onReviewBestEffort();
    EXPECT_FALSE(model->activeJob());
    EXPECT_FALSE(model->showingJob());
    EXPECT_EQ(wizardOf(*model), wizard);
    // Unlike a plain return to the setup, this way back changes a choice: the mode becomes
    // best-effort and the section of advanced options is opened, while the output folder stays.
    EXPECT_EQ(wizard->consistencyMode(), "best-effort");
    EXPECT_TRUE(wizard->advancedOptionsExpanded());
    EXPECT_EQ(wizard->outputDirectory(), "/srv/archives");
    // Without a folder and id the retry repeats the first words.
    auto again = startCapture(*model);
    waitForEnd(*model);
    activeJob(*model).onRetrySourceOffline();
    // By now heavy holds three starts: the first capture, the second and this retry. Comparing the
    // last with the first therefore also requires both captures to have been started with the same
    // words.
    EXPECT_EQ(jobs_->heavy.back(), jobs_->heavy.front());
    waitForEnd(*model);
}

TEST_F(CaptureFlowTest, AJobStartedElsewhereHasNoWayBackToAWizard) {
    // The problem code is the one that offers a best-effort review to a wizard's capture. Here no
    // wizard stands behind the job, so the same code must not lead to that offer.
    auto model = makeModel(
        {{"verify",
          {{R"({"e":"problem","code":"source-volume-busy","title":"","detail":"","steps":[]})"}, 1}}});
    bool called = false;
    model->startJobCallback()("Checking", {"verify", "/srv/a"}, [&](JobViewModel&) { called = true; });
    waitForEnd(*model);
    EXPECT_TRUE(called);
    EXPECT_FALSE(activeJob(*model).canReviewBestEffort());
    // The callback is left empty for such a job, so code that uses it has to test it before
    // calling.
    EXPECT_FALSE(activeJob(*model).onReviewBestEffort);
    const auto state = JobWindowState::describe(activeJob(*model));
    EXPECT_EQ(state.back, JobWindowState::BackAction::none);
    EXPECT_TRUE(state.showClose);
    activeJob(*model).onClose();
    EXPECT_FALSE(model->activeJob());
}

// A capture that cannot start goes back to its setup with every choice the user
// made, whether the start fails at once or the prompt fails while it is open.
TEST_F(CaptureFlowTest, AFailedStartReturnsToTheWizardWithEverythingKept) {
    // No scripted answers are needed: the first start throws before it reaches the engine, and the
    // second goes to the dismissed prompt.
    auto model = makeModel({});
    jobs_->refuseHeavy = true;
    // The exception leaves startHeavy while the wizard is starting. The model catches it, shows
    // the wizard again and uses the exception's text as the alert's message.
    auto wizard = startCapture(*model);
    EXPECT_EQ(model->wizard(), wizard);
    EXPECT_FALSE(model->activeJob());
    EXPECT_EQ(wizard->owner, "Ann");
    EXPECT_EQ(wizard->outputDirectory(), "/srv/archives");
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, "Could not start the job");
    EXPECT_EQ(model->alert()->message, "the administrator prompt is not available");

    // Clears the first alert, so that the one checked at the end must come from the second
    // failure.
    model->dismissAlert();
    jobs_->refuseHeavy = false;
    jobs_->dismissPrompt = true;
    // The wizard can be started again as it is, with no new preflight and no choice entered twice.
    wizard->start();
    EXPECT_FALSE(model->wizard());
    ASSERT_TRUE(model->activeJob());
    // The model drops this job when the prompt fails, and waitForEnd needs an active job to look
    // at. The return of the wizard is therefore the event to wait for.
    queue_.runUntil([&] { return model->wizard() != nullptr; });
    EXPECT_EQ(model->wizard(), wizard);
    EXPECT_FALSE(model->activeJob());
    EXPECT_EQ(wizard->owner, "Ann");
    EXPECT_EQ(wizard->outputDirectory(), "/srv/archives");
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, "The capture did not start");
    EXPECT_EQ(model->alert()->message, "The administrator prompt was cancelled. Nothing was started.");
}

TEST_F(CaptureFlowTest, AJobThatEndedBeforeItsViewModelStillShowsItsLogResultAndFolder) {
    auto model = makeModel({{"archive",
                             {{R"({"e":"log","level":"info","msg":"all done"})",
                               R"({"e":"result","cmd":"archive","archive_dir":"/srv/archives/a3"})"},
                              0}}});
    jobs_->endBeforeHandOver = true;
    startCapture(*model);
    waitForEnd(*model);
    auto& job = activeJob(*model);
    EXPECT_EQ(job.aggregator().outcome(), JobOutcome::Succeeded);
    ASSERT_FALSE(job.logLines().empty());
    EXPECT_EQ(job.logLines().back(), "[info] all done");
    EXPECT_EQ(job.resultFolder(), "/srv/archives/a3");
    EXPECT_TRUE(JobWindowState::describe(job).showOpenFolder);
    // The end is counted once, even though it came before the view model existed.
    EXPECT_EQ(model->jobRevision(), 1);
}

// ---- The job window's footer and texts ----

class JobWindowStateTest : public ::testing::Test {
protected:
    // A job over a script that prints lines and then waits to be released.
    std::shared_ptr<JobViewModel> run(const std::string& word, std::vector<std::string> lines,
                                      int status = 0) {
        // Replaces the engine of the previous run. A test may still hold jobs from earlier runs,
        // because each of them was seen to end before run returned.
        engine_ = std::make_unique<test::ScriptedJobService>(
            std::map<std::string, test::ScriptedAnswer>{{word, {std::move(lines), status}}});
        auto job = JobViewModel::create(engine_->startHeavy({word, "x"}), "Job", false, queue_);
        queue_.runUntil([&] { return job->completionObserved(); });
        return job;
    }
    test::ManualQueue queue_;
    std::unique_ptr<test::ScriptedJobService> engine_;
};

TEST_F(JobWindowStateTest, FooterWhileRunningPausedAndFinished) {
    const struct {
        std::string name;
        std::vector<CliEvent> events;
        bool capture;
        // The expected footer. Pause is shown for a running capture but enabled only while
        // imaging, so the manifest phase has true, false. In a paused capture Resume takes its
        // place. Once the job is done, only the copy and close buttons remain.
        bool pause, pauseOn, resume, cancel, hide, copy, close;
    } cases[] = {
        {"capture imaging",
         {CliEvent(PhaseEvent{"imaging", 0, 2, {}})},
         true,
         true,
         true,
         false,
         true,
         true,
         false,
         false},
        {"capture manifest",
         {CliEvent(PhaseEvent{"manifest", 1, 2, {}})},
         true,
         true,
         false,
         false,
         true,
         true,
         false,
         false},
        {"capture paused",
         {CliEvent(PhaseEvent{"imaging", 0, 2, {}}), CliEvent(CaptureStateEvent{"paused", "/a", 10, {}})},
         true,
         false,
         false,
         true,
         true,
         true,
         false,
         false},
        {"verify running",
         {CliEvent(PhaseEvent{"verify", 0, 1, {}})},
         false,
         false,
         false,
         false,
         true,
         true,
         false,
         false},
        {"finished", {CliEvent(DoneEvent{0, {}})}, true, false, false, false, false, false, true, true},
    };
    for (const auto& c : cases) {
        // A job that never ends by itself: its events are fed here.
        auto engine =
            std::make_unique<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{});
        // The first word is what tells the view model whether the job is a capture.
        const std::string word = c.capture ? "archive" : "verify";
        auto script = engine->cliPath().parent_path() / "hang";
        // With exec, sleep takes over the shell's process, so ending the job leaves no child
        // behind.
        test::writeScript(script, "#!/bin/sh\nexec sleep 600\n");
        auto job = JobViewModel::create(CliJob::start(script, {word}), "Job", false, queue_);
        // The view model exposes its aggregator read-only. The cast lets the test feed events in
        // directly while the process prints nothing, so even the "finished" case is judged by its
        // DoneEvent while sleep still runs.
        auto& aggregator = const_cast<JobProgressAggregator&>(job->aggregator());
        for (const auto& event : c.events) aggregator.apply(event);
        const auto state = JobWindowState::describe(*job);
        EXPECT_EQ(state.showPause, c.pause) << c.name;
        EXPECT_EQ(state.pauseEnabled, c.pauseOn) << c.name;
        EXPECT_EQ(state.showResume, c.resume) << c.name;
        EXPECT_EQ(state.showCancel, c.cancel) << c.name;
        EXPECT_EQ(state.showHide, c.hide) << c.name;
        EXPECT_EQ(state.showCopyReport, c.copy) << c.name;
        EXPECT_EQ(state.showClose, c.close) << c.name;
        // A state is a snapshot, so describe has to be called again after the cancel is marked.
        // The button stays in the footer but is disabled, which prevents a second request.
        if (c.cancel) {
            EXPECT_TRUE(state.cancelEnabled);
            job->markCancelPending();
            EXPECT_FALSE(JobWindowState::describe(*job).cancelEnabled) << c.name;
        }
        // Ends the sleeping process before the engine, whose directory holds the script, goes out
        // of scope.
        job->job()->requestCancel();
        job->job()->waitForExit();
    }
}

// Rate, remaining time and percentage describe the work as it is now: nothing
// moves while paused or cancelling, and an ended job shows where it ended.
TEST_F(JobWindowStateTest, FiguresFollowTheJobsState) {
    const CliEvent imaging(PhaseEvent{"imaging", 0, 2, {}});
    // The total is fixed at 1000, so the two figures have to agree: 72.7 percent goes with 727
    // done.
    const auto progress = [](const char* phase, double pct, std::uint64_t done) {
        return CliEvent(ProgressEvent{phase, pct, done, 1000, {}});
    };
    const struct {
        std::string name;
        std::string word;
        std::vector<CliEvent> events;
        bool cancelled;  // the user confirmed a cancel
        bool rate;
        // How the job ended decides this figure. Damage found ends with status 2 after a full
        // check, so 50.4 becomes 100.0%, as does status 0 without any progress. Status 1 and a
        // cancel with status 4 keep the last value, 30.0% and 20.0%.
        std::string percent;
        std::vector<std::string> stepper;  // accessible names
        std::string placeholder;
    } cases[] = {
        {"imaging",
         "archive",
         {imaging, progress("imaging", 10, 100), progress("imaging", 20, 200)},
         false,
         true,
         "20.0%",
         {"imaging: in progress"},
         ""},
        {"paused",
         "archive",
         {imaging, progress("imaging", 20, 200), CliEvent(CaptureStateEvent{"paused", "/a", 10, {}})},
         false,
         false,
         "20.0%",
         {"imaging: in progress"},
         ""},
        {"cancelling",
         "archive",
         {imaging, progress("imaging", 20, 200)},
         true,
         false,
         "20.0%",
         {"imaging: in progress"},
         ""},
        // One sample measures no speed: no rate is shown yet.
        {"progress without phases",
         "verify",
         {progress("verify-image", 72.7, 727)},
         false,
         false,
         "72.7%",
         {"verify-image: in progress"},
         ""},
        {"nothing yet", "verify", {}, false, false, "0.0%", {}, "Starting…"},
        {"damage found",
         "verify",
         {progress("verify-image", 50.4, 504),
          CliEvent(ResultEvent{"verify", JSONValue::parse(R"({"health":"fail","failure":"chunk 2"})")}),
          CliEvent(DoneEvent{2, {}})},
         false,
         false,
         "100.0%",
         {"verify-image: done"},
         ""},
        {"done without any progress",
         "unmount",
         {CliEvent(DoneEvent{0, {}})},
         false,
         false,
         "100.0%",
         {},
         ""},
        {"failed midway",
         "verify",
         {CliEvent(PhaseEvent{"verify", 0, 1, {}}), progress("verify", 30, 300), CliEvent(DoneEvent{1, {}})},
         false,
         false,
         "30.0%",
         {"verify: in progress"},
         ""},
        {"cancelled",
         "archive",
         {imaging, progress("imaging", 20, 200), CliEvent(DoneEvent{4, {}})},
         false,
         false,
         "20.0%",
         {"imaging: in progress"},
         ""},
    };
    std::chrono::steady_clock::time_point at{};  // outlives every job below
    for (const auto& c : cases) {
        auto engine =
            std::make_unique<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{});
        auto script = engine->cliPath().parent_path() / "hang";
        test::writeScript(script, "#!/bin/sh\nexec sleep 600\n");
        auto job = JobViewModel::create(CliJob::start(script, {c.word}), "Job", false, queue_);
        auto& aggregator = const_cast<JobProgressAggregator&>(job->aggregator());
        // A second passes between the events.
        at = {};
        // Assigning into the existing object keeps the view model's aggregator in place and only
        // swaps its clock. Time moves one second per reading, so the rate does not depend on how
        // fast the test runs: in the first case progress grows from 100 to 200, which is enough to
        // measure a speed.
        aggregator = JobProgressAggregator([&at] { return at += std::chrono::seconds(1); });
        for (const auto& event : c.events) aggregator.apply(event);
        // The stepper reads the view model's copy of the phases.
        const_cast<std::vector<PhaseInfo>&>(job->phases()) = aggregator.phases();
        if (c.cancelled) job->markCancelPending();
        const auto state = JobWindowState::describe(*job);
        EXPECT_EQ(!state.rateText.empty(), c.rate) << c.name;
        // Without a rate there must be no remaining time either. With a rate, the remaining time
        // is not checked.
        if (!c.rate) {
            EXPECT_EQ(state.etaText, "") << c.name;
        }
        EXPECT_EQ(state.percentText, c.percent) << c.name;
        std::vector<std::string> stepper;
        for (const auto& phase : state.stepperPhases)
            stepper.push_back(JobWindowState::phaseAccessibleName(phase));
        EXPECT_EQ(stepper, c.stepper) << c.name;
        EXPECT_EQ(state.stepperPlaceholder, c.placeholder) << c.name;
        job->job()->requestCancel();
        job->job()->waitForExit();
    }
    // The table above reaches only the "in progress" and "done" names, so the pending one is
    // checked directly.
    EXPECT_EQ(JobWindowState::phaseAccessibleName({"manifest", 1, PhaseState::Pending}), "manifest: pending");
}

TEST_F(JobWindowStateTest, VerdictToneNeverShowsDamageOrUnreadableRegionsAsSuccess) {
    auto ok = run("archive", {});
    EXPECT_EQ(JobWindowState::describe(*ok).verdictTone, CheckTone::info);
    // The exit status is 0 here, so the warning comes from the read-error event alone.
    auto unreadable = run("archive", {R"({"e":"read-error","offset":0,"length":512,"count":2})"});
    EXPECT_EQ(unreadable->aggregator().outcome(), JobOutcome::SucceededWithWarnings);
    EXPECT_EQ(JobWindowState::describe(*unreadable).verdictTone, CheckTone::warning);
    auto damage = run("verify", {R"({"e":"result","cmd":"verify","health":"fail","failure":"chunk 3"})"}, 2);
    EXPECT_EQ(damage->aggregator().outcome(), JobOutcome::DamageFound);
    EXPECT_EQ(JobWindowState::describe(*damage).verdictTone, CheckTone::danger);
}

TEST_F(JobWindowStateTest, SmallTexts) {
    // Seconds are cut off, so 59.9 shows 59. 3599 is 59 * 60 + 59 and still shows seconds; from
    // 3600 on the text changes to hours and two-digit minutes.
    EXPECT_EQ(JobViewModel::etaText(59.9), "0m 59s remaining");
    EXPECT_EQ(JobViewModel::etaText(3599), "59m 59s remaining");
    EXPECT_EQ(JobViewModel::etaText(3600), "1h 00m remaining");
    // Each part of a hyphenated name gets its own capital.
    EXPECT_EQ(JobWindowState::phaseTitle("verify-image"), "Verify-Image");
    EXPECT_EQ(JobWindowState::phaseTitle("imaging"), "Imaging");
    auto one = run("verify", {R"({"e":"log","level":"info","msg":"x"})"});
    EXPECT_EQ(JobWindowState::describe(*one).logCountText, "1 line");
    auto none = run("verify", {}, 0);
    // The scripted hello is not logged once seen, so nothing is in the log.
    EXPECT_EQ(JobWindowState::describe(*none).logCountText, "0 lines");
    EXPECT_EQ(JobWindowState::describe(*none).progressTitle, "Progress");
    // An ended job without phases shows no "Starting…", which is meant for a job that has yet to
    // report.
    EXPECT_EQ(JobWindowState::describe(*none).stepperPlaceholder, "");
}

}  // namespace
}  // namespace tolvane
