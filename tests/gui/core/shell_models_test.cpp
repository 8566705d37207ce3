/*
 * Tests the state behind the app's window without drawing any of it: settings saving, checklist
 * rows, the about and help pages, the update card and the app model with its jobs. Where a model
 * needs the engine, a test hands it a scripted job service, and one test runs the real
 * command-line program instead. Results come back through a manual queue, so a test starts an
 * action, pumps the queue until a condition holds, and then reads the model. Texts are compared in
 * full in many places, so changing a wording means changing it here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/app_model.h"
#include "core/checklist_presentation.h"
#include "core/settings_store.h"
#include "core/shell_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The update function changes nothing, yet the observer count goes from 0 to 1 and the file
// appears. Callers may therefore rely on an update to write the file, even with unchanged values.
TEST(SettingsStore, EveryUpdateSavesAndPublishesEvenWithoutAChange) {
    test::TempDir dir;
    const fs::path path = dir / "gui-settings.json";
    SettingsStore store(AppSettings{}, path);
    int changes = 0;
    auto subscription = store.observe([&] { ++changes; });
    store.update([](AppSettings&) {});
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(store.lastSaveError());
}

// The failure is forced by putting a regular file where the settings folder has to be, which fails
// for root as well, unlike a folder with its permissions removed.
TEST(SettingsStore, AFailedSaveKeepsTheChangeAndTheNextSaveWritesBoth) {
    test::TempDir dir;
    const fs::path folder = dir / "settings";
    test::writeText(folder, "a file where the folder should be");
    SettingsStore store(AppSettings{}, folder / "gui-settings.json");
    store.update([](AppSettings& s) { s.lastOutputDirectory = "/archives/one"; });
    EXPECT_EQ(store.settings().lastOutputDirectory, "/archives/one");
    // Must be an ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(store.lastSaveError());
    EXPECT_TRUE(store.lastSaveError()->starts_with("Settings could not be saved: "))
        << *store.lastSaveError();
    // With the blocking file gone, the second save has to create the folder itself. It sets a
    // different field, so finding both values on disk shows that the whole of the current settings
    // is written, not just the latest change.
    fs::remove(folder);
    store.update([](AppSettings& s) { s.signerFingerprint = "ab12"; });
    EXPECT_FALSE(store.lastSaveError());
    const AppSettings saved = AppSettings::load(folder / "gui-settings.json");
    EXPECT_EQ(saved.lastOutputDirectory, "/archives/one");
    EXPECT_EQ(saved.signerFingerprint, "ab12");
}

// Loading a broken file yields usable settings plus a warning. The warning describes that one
// load, so if it were written out with the rest, it would come back at the next start although the
// file is sound again.
TEST(SettingsStore, TheLoadWarningIsNeverSaved) {
    test::TempDir dir;
    const fs::path path = dir / "gui-settings.json";
    test::writeText(path, "{ not json");
    SettingsStore store(AppSettings::load(path), path);
    ASSERT_TRUE(store.settings().loadWarning);
    store.update([](AppSettings&) {});
    // "unreadable" is a word from the warning's own text, so its absence shows that the warning
    // did not leak into the file under some other key.
    EXPECT_EQ(test::slurp(path).find("unreadable"), std::string::npos);
    EXPECT_FALSE(AppSettings::load(path).loadWarning);
}

// Both the key and the two flags decide the look of a row. A failed "admin" row becomes a lock
// with a warning tone, while a failed "par2" row with the same flags is a danger. The second flag
// outranks the first: the two destination rows differ in whether they passed, and both are shown
// as "Review".
TEST(ChecklistRowPresentation, TheFailingAdminRowAsksForThePasswordAtStart) {
    const struct {
        CheckRow row;
        ChecklistRowPresentation::Icon icon;
        CheckTone tone;
        std::string pill;
        std::string detail;
    } cases[] = {
        {{"admin", "Administrator", false, false, "root needed"},
         ChecklistRowPresentation::Icon::lock,
         CheckTone::warning,
         "Password at start",
         ChecklistRowPresentation::privilegeDetail},
        {{"admin", "Administrator", true, false, "running as root"},
         ChecklistRowPresentation::Icon::passed,
         CheckTone::success,
         "Passed",
         "running as root"},
        {{"destination:x", "X", true, true, "advice"},
         ChecklistRowPresentation::Icon::warning,
         CheckTone::warning,
         "Review",
         "advice"},
        {{"destination:y", "Y", false, true, "advice"},
         ChecklistRowPresentation::Icon::warning,
         CheckTone::warning,
         "Review",
         "advice"},
        {{"par2", "Recovery", false, false, "missing"},
         ChecklistRowPresentation::Icon::failed,
         CheckTone::danger,
         "Needs attention",
         "missing"},
    };
    // The same failing admin row, now with a reason why no password prompt can come up. The reason
    // replaces the usual detail text, and promptCertainlyMissing picks the tone: danger when true,
    // warning when false.
    CheckRow noPrompt{"admin", "Administrator", false, false, "root needed"};
    noPrompt.promptProblem = "pkexec is not installed";
    noPrompt.promptCertainlyMissing = true;
    CheckRow noAgent = noPrompt;
    noAgent.promptProblem = "No polkit authentication agent";
    noAgent.promptCertainlyMissing = false;
    // The row key is streamed into each check because a failure inside the loop would otherwise
    // not tell which case it came from.
    for (const auto& c : cases) {
        const auto shown = ChecklistRowPresentation::of(c.row);
        EXPECT_EQ(shown.icon, c.icon) << c.row.key;
        EXPECT_EQ(shown.tone, c.tone) << c.row.key;
        EXPECT_EQ(shown.pillText, c.pill) << c.row.key;
        EXPECT_EQ(shown.detail, c.detail) << c.row.key;
    }
    // Without a prompt the row says what to install instead of promising one.
    const auto missing = ChecklistRowPresentation::of(noPrompt);
    EXPECT_EQ(missing.pillText, "No password prompt");
    EXPECT_EQ(missing.tone, CheckTone::danger);
    EXPECT_EQ(missing.detail, "pkexec is not installed");
    // An agent not found is a doubt, never a certainty.
    const auto agentless = ChecklistRowPresentation::of(noAgent);
    EXPECT_EQ(agentless.pillText, "Password prompt may not appear");
    EXPECT_EQ(agentless.tone, CheckTone::warning);
    EXPECT_EQ(agentless.detail, "No polkit authentication agent");
}

// ---- About and help ----

TEST(AboutViewModel, TheEngineLineComesFromTheFirstHello) {
    // The first case puts a log event before the hello and a second hello after it: the log event
    // is skipped and the second hello ignored. An empty hello is still a hello, so its line keeps
    // the separators around the blank name and version, which gives three spaces before the
    // bracket. The fallback text is for event lists with no hello at all.
    const struct {
        std::vector<CliEvent> events;
        std::string line;
    } cases[] = {
        {{LogEvent{"info", "x", {}}, HelloEvent{"tolvane-cli", "2.5.1", 1, {}},
          HelloEvent{"other", "0", 7, {}}},
         "Engine: tolvane-cli 2.5.1 (porcelain protocol 1)"},
        {{HelloEvent{}}, "Engine:   (porcelain protocol 0)"},
        {{DoneEvent{2, {}}}, "Engine version: tolvane-cli gave no hello event"},
    };
    for (const auto& c : cases) EXPECT_EQ(AboutViewModel::engineVersionLine(c.events), c.line);
}

TEST(AboutViewModel, AskesTheEngineEvenWhenItFails) {
    // The scripted answer has no lines and exit status 2. The version 9.8.7 expected below is thus
    // the scripted service's own hello, and the failed exit must not hide it.
    auto jobs = std::make_shared<test::ScriptedJobService>(
        std::map<std::string, test::ScriptedAnswer>{{"settings", {{}, 2}}});
    test::ManualQueue queue;
    AboutInfo info{AppBundle{}, DocumentLocation{}};
    AboutViewModel about(jobs, info, queue);
    EXPECT_EQ(about.engineVersionText(), "Engine version: checking…");
    EXPECT_EQ(about.enginePath(), jobs->cliPath().string());
    EXPECT_EQ(about.eulaText(), AboutInfo::eulaUnavailableText);
    about.loadEngineVersion();
    // The answer arrives through the queue, so the text is still the checking text right after
    // loadEngineVersion() returns. Leaving that text is the sign that the load has ended, whether
    // it went well or not.
    queue.runUntil([&] { return about.engineVersionText() != AboutViewModel::checkingText; });
    EXPECT_EQ(about.engineVersionText(), "Engine: tolvane-cli 9.8.7 (porcelain protocol 1)");
    EXPECT_EQ(jobs->started(), (std::vector<std::vector<std::string>>{{"settings"}}));

    // A refused start is reported at once: the new text is there without pumping the queue, and it
    // replaces the version found earlier.
    jobs->refused.insert("settings");
    about.loadEngineVersion();
    EXPECT_EQ(about.engineVersionText(), "Engine version: could not run tolvane-cli");
}

// Runs the built command-line program, so it catches a hello that no longer fits what the app
// reads. The version number is left open and the protocol is pinned to 1, so a release does not
// break the test but a protocol change does.
TEST(AboutViewModel, TheRealEngineAnswersWithItsHello) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    AboutViewModel about(jobs, AboutInfo{AppBundle{}, DocumentLocation{}}, queue);
    about.loadEngineVersion();
    queue.runUntil([&] { return about.engineVersionText() != AboutViewModel::checkingText; });
    EXPECT_TRUE(about.engineVersionText().starts_with("Engine: tolvane-cli ")) << about.engineVersionText();
    EXPECT_TRUE(about.engineVersionText().ends_with(" (porcelain protocol 1)"));
}

// loadCount() makes the file reads visible. The constructor accounts for the first, selecting the
// same key again adds none, and a new key adds one.
TEST(HelpViewModel, ShowsTheRecoveryDocumentAndReadsOnlyOnAChange) {
    HelpViewModel help(DocumentLocation{{TVN_SOURCE_DIR}});
    EXPECT_EQ(help.selectedKey(), "recovery");
    EXPECT_EQ(help.errorText(), "");
    EXPECT_FALSE(help.blocks().empty());
    EXPECT_EQ(help.sourcePath(), (fs::path(TVN_SOURCE_DIR) / "RECOVERY.md").string());
    EXPECT_EQ(help.loadCount(), 1);
    help.setSelectedKey("recovery");
    EXPECT_EQ(help.loadCount(), 1);
    help.setSelectedKey("technical");
    EXPECT_EQ(help.loadCount(), 2);
    EXPECT_EQ(help.sourcePath(), (fs::path(TVN_SOURCE_DIR) / "README.md").string());
    // A key that names no document shows the recovery document.
    help.setSelectedKey("no-such-key");
    EXPECT_TRUE(help.selectedDocument().isRecovery);
    EXPECT_TRUE(help.sourcePath().ends_with("RECOVERY.md"));
}

// Both folders start out empty, so the error must name the two paths in search order. The guide is
// then put in the second folder only, which shows that the search goes past the first, and that a
// successful load clears the earlier error. Its heading and its paragraph make the two blocks.
TEST(HelpViewModel, AMissingDocumentListsEverySearchedPath) {
    test::TempDir a, b;
    HelpViewModel help(DocumentLocation{{a.path(), b.path()}});
    EXPECT_TRUE(help.blocks().empty());
    EXPECT_EQ(help.sourcePath(), "");
    EXPECT_EQ(help.errorText(), "The built-in help document 'RECOVERY.md' is missing. Searched:\n  " +
                                    (a.path() / "RECOVERY.md").string() + "\n  " +
                                    (b.path() / "RECOVERY.md").string());
    test::writeText(b / "USER-GUIDE.md", "# Guide\n\nText.\n");
    help.setSelectedKey("guide");
    EXPECT_EQ(help.errorText(), "");
    EXPECT_EQ(help.blocks().size(), 2u);
}

// ---- Update-check card ----

std::string updateLine(const std::string& fields) { return R"({"e":"update-check",)" + fields + "}"; }

// Shared pieces for the update card tests. The models are locals of the test bodies, so they are
// destroyed before the queue they refer to.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Scripts the two commands a check needs: "check-updates" gives the result and "settings"
    // gives the date of the last check. Both arguments are pasted into JSON as they are, so
    // updateFields must be valid members and lastCheck must need no escaping.
    std::shared_ptr<test::ScriptedJobService> engine(const std::string& updateFields,
                                                     const std::string& lastCheck) {
        return std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
            {"check-updates", {{updateLine(updateFields)}, 0}},
            {"settings",
             {{R"({"e":"settings","check_for_updates":true,"last_update_check":")" + lastCheck +
               R"(","path":"/home/u/.config/tolvane/settings.txt"})"},
              0}}});
    }
    // The model has to be busy as soon as the call returns, before the queue runs. Waiting for the
    // end of busy, not for a status text, also works for a second check on the same model, whose
    // old status is still there.
    void checkNow(UpdateCheckViewModel& model) {
        model.checkForUpdatesNow();
        EXPECT_TRUE(model.busy().isActive());
        queue_.runUntil([&] { return !model.busy().isActive(); });
    }
    test::ManualQueue queue_;
    // A fixed clock for the test that shows the app's own check time, so that the expected text
    // does not depend on when the test runs.
    const std::chrono::system_clock::time_point fixedNow_ =
        std::chrono::system_clock::from_time_t(1781000000);  // 2026-06-09 10:13 UTC
};

// "unknown" and "never" are different states: the first holds until the engine's settings are
// read, the second means they were read and hold an empty date. The list of started commands shows
// that a refresh reads the settings without starting an update check.
TEST_F(UpdateCheckTest, RefreshShowsTheEngineSettings) {
    auto jobs = engine(R"("status":"up-to-date")", "");
    UpdateCheckViewModel model(jobs, queue_);
    EXPECT_EQ(model.lastCheckLine(), "Last check: unknown");
    model.refresh();
    queue_.runUntil([&] { return model.hasChecked(); });
    EXPECT_TRUE(model.checkForUpdates());
    EXPECT_EQ(model.lastCheckLine(), "Last check: never");
    EXPECT_EQ(model.settingsPath(), "/home/u/.config/tolvane/settings.txt");
    EXPECT_EQ(jobs->started(), (std::vector<std::vector<std::string>>{{"settings"}}));
}

TEST_F(UpdateCheckTest, ResultsOfACheckNow) {
    // A critical update gets its own sentence, which leaves out the installed version. The detail
    // joins the release date and the summary with a blank line and drops whichever is missing. An
    // address is offered only along with an available update, so the up-to-date case yields none
    // despite its https address, and the plain http one is dropped too.
    const struct {
        std::string fields;
        std::string status;
        std::string detail;
        std::optional<std::string> url;
    } cases[] = {
        {R"("status":"up-to-date","current_version":"2.5.1","releases_url":"https://x.example/r")",
         "Tolvane 2.5.1 is the current version.", "", std::nullopt},
        {R"("status":"update-available","critical":true,"latest_version":"3.0")",
         "An update is available that affects archive integrity: 3.0.", "", std::nullopt},
        {R"("status":"update-available","critical":true,"latest_version":"3.0","released":"2026-01-02","summary":"Fixes.")",
         "An update is available that affects archive integrity: 3.0.", "Released 2026-01-02\n\nFixes.",
         std::nullopt},
        {R"("status":"update-available","latest_version":"3.0","current_version":"2.5.1","summary":"S","releases_url":"HTTPS://example.org/releases")",
         "Version 3.0 is available (you have 2.5.1).", "S", std::string("HTTPS://example.org/releases")},
        {R"("status":"update-available","latest_version":"3.0","releases_url":"http://example.org/releases")",
         "Version 3.0 is available (you have ).", "", std::nullopt},
        {R"("status":"unavailable","detail":"no network")", "Could not check for updates.", "no network",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto jobs = engine(c.fields, "2026-06-01");
        UpdateCheckViewModel model(jobs, queue_);
        checkNow(model);
        EXPECT_EQ(model.updateStatus(), c.status) << c.fields;
        EXPECT_EQ(model.updateDetail(), c.detail) << c.fields;
        EXPECT_EQ(model.releasesUrl(), c.url) << c.fields;
        // This date occurs only in the scripted settings answer, so seeing it proves that a check
        // also reads the engine's settings afterwards.
        EXPECT_EQ(model.lastUpdateCheck(), "2026-06-01") << c.fields;
    }
}

// With an empty engine date, the injected clock supplies the time, written in UTC so that the
// machine's time zone has no effect.
TEST_F(UpdateCheckTest, WithoutAnEngineDateTheCheckTimeIsShownInUtc) {
    auto jobs = engine(R"("status":"up-to-date","current_version":"1")", "");
    UpdateCheckViewModel model(jobs, queue_, {}, [this] { return fixedNow_; });
    checkNow(model);
    EXPECT_EQ(model.lastUpdateCheck(), "2026-06-09 10:13 UTC");

    // A check that cannot start must also replace the earlier time, or the card would show an old
    // success beside a failure.
    jobs->refused.insert("check-updates");
    checkNow(model);
    EXPECT_EQ(model.updateStatus(), "Could not check for updates.");
    EXPECT_EQ(model.lastUpdateCheck(), "check failed");
}

// The job service is null because a function stands in for the settings command. It records each
// value sent and posts the reply, copying `answer` at the moment it is called. Changing `answer`
// between a setter and runReady() therefore affects the reply, as the setter only queues the call.
TEST_F(UpdateCheckTest, TheToggleReachesTheEngineOnlyOnceSettingsLoaded) {
    std::vector<std::optional<std::string>> sent;
    std::optional<SettingsEvent> answer;
    UpdateCheckViewModel model(nullptr, queue_, [&](std::optional<std::string> value, auto done) {
        sent.push_back(value);
        queue_.post([done, answer] { done(answer); });
    });
    model.setCheckForUpdates(true);  // never loaded: nothing is sent
    queue_.runReady();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(model.checkForUpdates());

    answer = SettingsEvent{false, "", "/p", {}};
    model.refresh();
    queue_.runReady();
    EXPECT_FALSE(model.checkForUpdates());  // the engine's value wins
    model.setCheckForUpdates(true);
    answer.reset();  // the write fails: the toggle stays where the user put it
    queue_.runReady();
    // Two calls so far: the refresh, then the write of "on". The toggle set before the settings
    // were loaded has left no entry.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::optional<std::string>("on"));
    EXPECT_TRUE(model.checkForUpdates());

    answer = SettingsEvent{false, "", "/p", {}};  // the engine stored something else
    // Two quick changes queue two calls, making four in all. Each reads the toggle when it runs,
    // so the first one already sends "on" and the brief "off" never reaches the engine. The reply
    // then says false, and the engine's stored value replaces what the user chose.
    model.setCheckForUpdates(false);
    model.setCheckForUpdates(true);
    queue_.runReady();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], std::optional<std::string>("on"));  // the value when the task ran
    EXPECT_FALSE(model.checkForUpdates());
}

// The scheme is matched without regard to case and must be followed by two slashes and a host. A
// user name and a port do not count as a host, so "u@:443" is refused, while a bracketed IPv6
// address is accepted.
TEST(UpdateCheck, OnlyHttpsAddressesWithAHostAreOpened) {
    const struct {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://example.org/r", true}, {"HTTPS://EXAMPLE.ORG", true}, {"http://example.org", false},
        {"https:///path", false},        {"https://", false},           {"https:example.org", false},
        {"https://u@:443/x", false},     {"https://[::1]/", true},      {"", false},
        {"javascript:alert(1)", false}};
    for (const auto& c : cases) EXPECT_EQ(UpdateCheckViewModel::isUsableReleasesUrl(c.url), c.ok) << c.url;
}

// ---- App model ----

class FakeJob : public HeavyJobView {
public:
    std::string title() const override { return "Archive disk 4"; }
    std::string outcomeText() const override { return outcome_; }
    // Returns the public member, so a test can end the job by applying a done event to it, with no
    // process involved.
    const JobProgressAggregator& aggregator() const override { return aggregator_; }
    // Differs from title() so that the quit advice test can tell which of the two texts the
    // message uses.
    std::string description() const override { return "archive --drive 4 --out /a"; }
    JobProgressAggregator aggregator_;
    std::string outcome_ = "Finished";
};

class AppModelTest : public ::testing::Test {
protected:
    // Builds a model with an empty command script and a store in the test's own folder. Settings
    // passed in may carry a load warning, which is how the reset alert is brought about.
    std::unique_ptr<AppModel> makeModel(AppSettings settings = {}) {
        auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{});
        auto store = std::make_shared<SettingsStore>(std::move(settings), dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    test::TempDir dir_;
    test::ManualQueue queue_;
};

TEST_F(AppModelTest, StartsOnDrivesAndAnEmptySelectionStillShowsDrives) {
    auto model = makeModel();
    EXPECT_EQ(model->selection(), AppSection::drives);
    EXPECT_FALSE(model->alert());
    // An empty selection is kept apart from the shown section: the page falls back to the drives.
    model->setSelection(std::nullopt);
    EXPECT_EQ(model->shownSection(), AppSection::drives);
    EXPECT_EQ(AppSections::title(model->shownSection()), "Drives");
    EXPECT_EQ(model->help().selectedKey(), "recovery");
    EXPECT_EQ(model->about().appVersionText().rfind("Tolvane ", 0), 0u);
}

TEST_F(AppModelTest, ChangingTheSectionClosesTheWizard) {
    auto model = makeModel();
    auto wizard = std::make_shared<Observable>();
    std::weak_ptr<Observable> weak = wizard;
    // Moving the pointer leaves the model as the sole owner. The weak pointer can then prove that
    // the wizard was destroyed and not merely hidden; a copy kept here would hold it alive and
    // make that check fail.
    model->setWizard(std::move(wizard));
    model->setSelection(AppSection::about);
    EXPECT_FALSE(model->wizard());
    EXPECT_TRUE(weak.expired());
}

// The broken file has a different name from the one the store saves to, and its warning reaches
// the model through the loaded settings. The alert must be present right after construction,
// before any call on the model.
TEST_F(AppModelTest, AnUnreadableSettingsFileRaisesTheResetAlert) {
    test::writeText(dir_ / "broken.json", "[1,");
    auto model = makeModel(AppSettings::load(dir_ / "broken.json"));
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, "Settings were reset");
    EXPECT_TRUE(model->alert()->message.starts_with("settings file was unreadable ("));
    model->dismissAlert();
    EXPECT_FALSE(model->alert());
    model->raiseAlert("A", "B");
    const std::string first = model->alert()->id;
    model->raiseAlert("A", "B");
    EXPECT_NE(model->alert()->id, first);  // the same texts still count as a new alert
}

// Walks one job through its states: shown, hidden, ended, closed. The chip appears when a job
// exists and its window is hidden, whereas the quit question depends on the job still running.
// That is why the done event changes the advice but leaves the chip.
TEST_F(AppModelTest, JobWindowTransitionsAndQuitAdvice) {
    auto model = makeModel();
    EXPECT_FALSE(model->terminationAdvice().shouldConfirm);
    auto job = std::make_shared<FakeJob>();
    model->presentJob(job);
    EXPECT_TRUE(model->showingJob());
    EXPECT_FALSE(model->showJobChip());
    model->setShowingJob(false);  // hidden: banner, chip and toolbar button
    EXPECT_TRUE(model->showJobChip());
    const auto advice = model->terminationAdvice();
    EXPECT_TRUE(advice.shouldConfirm);
    // The title names the job; command words may hold a note of several lines.
    EXPECT_NE(advice.message.find("A job is still running (Archive disk 4). "), std::string::npos);
    job->aggregator_.apply(DoneEvent{0, {}});
    EXPECT_FALSE(model->terminationAdvice().shouldConfirm);  // an ended job never asks
    EXPECT_TRUE(model->showJobChip());                       // and stays until closed
    model->noteJobFinished();
    EXPECT_EQ(model->jobRevision(), 1);
    model->closeJob();
    EXPECT_FALSE(model->activeJob());
    EXPECT_FALSE(model->showJobChip());
}

// The engine says "done" before it exits; a job window closed in between must
// not lose what the job's end brings: the mount is still listed, the caller's
// callback still runs.
TEST_F(AppModelTest, AJobClosedBetweenItsDoneAndItsExitStillRegistersItsMount) {
    // The named pipe holds the scripted engine between its done event and its exit, which makes an
    // otherwise tiny gap last as long as the test needs.
    const fs::path release = dir_ / "release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    test::ScriptedAnswer mount;
    mount.lines = {R"({"e":"mounted","archive":"/a","vhd_path":"/run/a.vhd","device":"/dev/loop9",)"
                   R"("mount_points":["/m"]})"};
    mount.holdOnFifo = release.string();
    auto jobs = std::make_shared<test::ScriptedJobService>(
        std::map<std::string, test::ScriptedAnswer>{{"mount", mount}});
    auto store = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
    AppModel model(AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    bool called = false;
    model.startHeavyJob("Mount", {"mount", "/a"}, [&](JobViewModel&) { called = true; });
    // The exit code comes from the done event, so this stops once the job has reported its end
    // while its process is still held. Closing the window any earlier would test a different case.
    queue_.runUntilAdvancing([&] { return model.activeJob() && model.activeJob()->aggregator().exitCode(); });
    model.closeJob();
    // The mounted event alone does not list the mount; the row is added when the job has really
    // ended.
    EXPECT_TRUE(model.mounts().rows().empty());
    // Opening a named pipe for writing waits until a reader has it open, so the release cannot
    // come too early. The temporary stream closes at the end of the statement.
    std::ofstream(release) << "exit\n";  // the engine exits now
    queue_.runUntil([&] { return called; });
    ASSERT_EQ(model.mounts().rows().size(), 1u);
    // The record's path is the image path from "vhd_path", not the "/m" in "mount_points".
    EXPECT_EQ(model.mounts().rows()[0].record.mountPath, "/run/a.vhd");
    EXPECT_EQ(model.jobRevision(), 1);
}

TEST(JobIndicator, BannerAndChipTexts) {
    using K = JobIndicator::Kind;
    // While a job runs, the bar is the percentage divided by 100 and held between 0 and 1, so 130
    // gives 1 and -3 gives 0, but the banner prints the number unchanged. The chip says "Running…"
    // until the percentage is above zero. Once an exit code is present, the bar is 0 and both
    // texts are the outcome text passed in.
    const struct {
        std::optional<std::int64_t> exitCode;
        double pct;
        JobOutcome outcome;
        K kind;
        double bar;
        std::string banner;
        std::string chip;
    } cases[] = {
        {std::nullopt, 0, JobOutcome::Running, K::progress, 0, "0.0%", "Running…"},
        {std::nullopt, 42.5, JobOutcome::Running, K::progress, 0.425, "42.5%", "42.5%"},
        {std::nullopt, 130, JobOutcome::Running, K::progress, 1, "130.0%", "130.0%"},
        {std::nullopt, -3, JobOutcome::Running, K::progress, 0, "-3.0%", "Running…"},
        {1, 50, JobOutcome::Failed, K::failed, 0, "Failed", "Failed"},
        {0, 50, JobOutcome::Succeeded, K::succeeded, 0, "Failed", "Failed"},
        {0, 50, JobOutcome::SucceededWithWarnings, K::succeeded, 0, "Failed", "Failed"},
        // Neither a cancelled job nor one that found damage is drawn as a success.
        {4, 50, JobOutcome::Cancelled, K::cancelled, 0, "Failed", "Failed"},
        {2, 50, JobOutcome::DamageFound, K::damaged, 0, "Failed", "Failed"},
    };
    for (const auto& c : cases) {
        // "Failed" is passed for every row, even the successful ones, to show that the caller's
        // text is used as it is and that the kind does not depend on it.
        const auto shown = JobIndicator::describe(c.exitCode, c.pct, c.outcome, "Failed");
        EXPECT_EQ(shown.kind, c.kind) << c.pct;
        EXPECT_DOUBLE_EQ(shown.barValue, c.bar) << c.pct;
        EXPECT_EQ(shown.bannerStatus, c.banner) << c.pct;
        EXPECT_EQ(shown.chipStatus, c.chip) << c.pct;
    }
    EXPECT_EQ(JobIndicator::describe(std::nullopt, 42.5, JobOutcome::Running, "").progressLabel,
              "Progress 42.5%");
    // Paused: no spinner and no moving percentage.
    const auto paused = JobIndicator::describe(std::nullopt, 42.5, JobOutcome::Running, "", true);
    EXPECT_EQ(paused.kind, K::paused);
    EXPECT_DOUBLE_EQ(paused.barValue, 0.425);
    EXPECT_EQ(paused.bannerStatus, "Paused at 42.5%");
    EXPECT_EQ(paused.chipStatus, "Paused");
    // Pausing: still reading towards the checkpoint, and saying so.
    const auto pausing = JobIndicator::describe(std::nullopt, 42.5, JobOutcome::Running, "", false, true);
    EXPECT_EQ(pausing.kind, K::progress);
    EXPECT_EQ(pausing.bannerStatus, "Pausing… 42.5%");
    EXPECT_EQ(pausing.chipStatus, "Pausing…");
    // With both flags set, paused wins over pausing.
    EXPECT_EQ(JobIndicator::describe(std::nullopt, 42.5, JobOutcome::Running, "", true, true).chipStatus,
              "Paused");
}

}  // namespace
}  // namespace tolvane
