/*
 * Drives the capture wizard without an engine: the tests set values, run the readiness check,
 * answer it by hand and then look at the gate, the texts and the command that would start. The
 * fixture stores each check request with its callback, so a test decides when an answer arrives
 * and can change values while a check is pending. Starting is recorded instead of run. The last
 * tests judge raw query results and send one check to the real engine, to show that the hand-made
 * answers have the right form.
 */
#include "core/archive_wizard_view_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/shell_test_support.h"

namespace tolvane {
namespace {

// A job service whose only answer that matters here is isBusy.
class BusyFlagJobs : public JobService {
public:
    const std::filesystem::path& cliPath() const override { return path_; }
    bool isBusy() const override { return busy; }
    // The wizard starts a capture through the callback passed to it, not through this service, so
    // a call here would surface as an exception.
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>&) override {
        throw std::runtime_error("not used");
    }
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>&) override {
        throw std::runtime_error("no engine here");
    }
    bool appRunsAsRoot() const override { return root; }
    // Public and changeable so that a test can flip them after the wizard exists; the wizard asks
    // again each time, so the change shows at once.
    bool busy = false;
    bool root = false;

private:
    // The path is handed out by reference and so has to live as long as the service.
    std::filesystem::path path_ = "/nonexistent/tolvane-cli";
};

// The texts stay empty because a row is judged by its key and its two flags. An advisory row
// informs or asks for a confirmation.
CheckRow row(std::string key, bool ok, bool advisory = false) {
    return CheckRow(std::move(key), "", ok, advisory, "");
}

// The failing admin row as the app marks it when its password prompt is missing.
CheckRow noPrompt(std::string problem, bool certain) {
    // The row fails, as it does for any user without administrator rights. What sets it apart is
    // the problem text and whether the prompt is certain to be missing, since a certain loss
    // closes the gate and a possible one just warns.
    CheckRow admin = row("admin", false);
    admin.promptProblem = std::move(problem);
    admin.promptCertainlyMissing = certain;
    return admin;
}

// An answer from an engine that ran and reported success. The default rows include a failing
// "admin", which must not block, because the password prompt supplies those rights later.
WizardPreflightOutcome passed(std::vector<CheckRow> rows = {row("par2", true), row("admin", false)}) {
    return WizardPreflightOutcome{std::move(rows), true, std::nullopt};
}

// Holds everything the wizard is connected to. The members are public because the arrange
// functions in the gate table reach them through a reference to the fixture.
class WizardTest : public ::testing::Test {
public:
    std::shared_ptr<ArchiveWizardViewModel> make(ArchiveWizardDrive drive = {}, AppSettings settings = {}) {
        // Number 0 means that the test gave no drive, and a 1 GiB USB disk with number 7 takes its
        // place. A test with its own drive therefore needs a number other than 0.
        if (drive.number == 0) {
            drive.number = 7;
            drive.model = "Example Disk";
            drive.bus = "USB";
            drive.sizeBytes = 1024ull * 1024 * 1024;
        }
        // Each call makes a new store and replaces the old one, so store_ belongs to the wizard
        // made last. The file lies in the temporary folder, away from real settings.
        store_ = std::make_shared<SettingsStore>(std::move(settings), dir_.path() / "gui-settings.json");
        return ArchiveWizardViewModel::create(
            drive, jobs_, store_, queue_,
            [this](const std::vector<std::string>& arguments,
                   std::function<void(WizardPreflightOutcome)> done) {
                // Nothing is answered here: the request stays open until a test calls answer,
                // which is how values can be changed in the middle of a check.
                requests_.push_back(arguments);
                pending_.push_back(std::move(done));
            },
            [this](ArchiveWizardViewModel&, const std::string& title,
                   const std::vector<std::string>& arguments) {
                // Just recorded. startedArguments_ stays unset until a start really gets through,
                // so tests can also prove that nothing started.
                startedTitle_ = title;
                startedArguments_ = arguments;
            });
    }
    // Answers the oldest running check.
    void answer(WizardPreflightOutcome outcome) {
        ASSERT_FALSE(pending_.empty());
        // The callback is taken out of the queue before it runs, because finishing one check may
        // start the next, which adds to the same queue.
        auto done = std::move(pending_.front());
        pending_.pop_front();
        done(std::move(outcome));
    }
    // Brings an ordinary drive to the point where it can start: a folder and a check that passed
    // for it. A startup disk still needs its acknowledgement afterwards.
    void readyToStart(ArchiveWizardViewModel& wizard) {
        wizard.setOutputDirectory("/srv/archives");
        wizard.runPreflight();
        answer(passed());
    }

    test::TempDir dir_;
    test::ManualQueue queue_;
    std::shared_ptr<BusyFlagJobs> jobs_ = std::make_shared<BusyFlagJobs>();
    std::shared_ptr<SettingsStore> store_;
    std::vector<std::vector<std::string>> requests_;
    // Answered from the front, so the oldest check ends first even when a newer one is waiting.
    std::deque<std::function<void(WizardPreflightOutcome)>> pending_;
    std::string startedTitle_;
    std::optional<std::vector<std::string>> startedArguments_;
};

TEST_F(WizardTest, NumbersAreKeptWithinTheirLimits) {
    auto wizard = make();
    using W = ArchiveWizardViewModel;
    // Pairs each setter with its getter through member pointers. The limits are 1 to 22 for the
    // level, 1 to 100 for recovery, 0 to 4096 for the frame span, 0 to 64 for threads, and at
    // least 1 for the piece size.
    const struct {
        void (W::*set)(std::int64_t);
        std::int64_t (W::*get)() const;
        std::int64_t given;
        std::int64_t stored;
    } cases[] = {
        {&W::setZstdLevel, &W::zstdLevel, 0, 1},
        {&W::setZstdLevel, &W::zstdLevel, 30, 22},
        {&W::setZstdLevel, &W::zstdLevel, 9, 9},
        {&W::setPar2Redundancy, &W::par2Redundancy, 0, 1},
        {&W::setPar2Redundancy, &W::par2Redundancy, 250, 100},
        {&W::setFrameSpanMib, &W::frameSpanMib, -5, 0},
        {&W::setFrameSpanMib, &W::frameSpanMib, 5000, 4096},
        {&W::setZstdThreads, &W::zstdThreads, 100, 64},
        {&W::setZstdThreads, &W::zstdThreads, -1, 0},
        {&W::setChunkGib, &W::chunkGib, 0, 1},
        {&W::setChunkGib, &W::chunkGib, 100, 100},  // no upper limit in the model
    };
    for (const auto& c : cases) {
        ((*wizard).*c.set)(c.given);
        EXPECT_EQ(((*wizard).*c.get)(), c.stored) << c.given;
    }
}

TEST_F(WizardTest, StartsFromTheRememberedChoicesAndTheDrive) {
    AppSettings settings;
    settings.lastOutputDirectory = "/srv/old";
    settings.signerFingerprint = "ABCD";
    // A startup disk without model or bus, so the texts must fall back to their "unknown" forms.
    ArchiveWizardDrive system{
        3, "", "", 512, true, false, {"Removable media x", "Other", "Optical capture y"}, "", ""};
    auto wizard = make(system, settings);
    EXPECT_EQ(wizard->outputDirectory(), "/srv/old");
    EXPECT_EQ(wizard->signerFingerprint(), "ABCD");
    // The startup disk begins in live mode without any choice by the user; the ordinary drive at
    // the end of this test begins with strict.
    EXPECT_EQ(wizard->consistencyMode(), "live");
    EXPECT_EQ(wizard->startTitle(), "Creating archive — (unknown model)");
    EXPECT_EQ(wizard->selectedDriveDetail(), "512 B · Disk 3 · unknown bus");
    // Of the three notes, the two about removable media and optical capture are shown, and "Other"
    // is left out.
    EXPECT_EQ(wizard->sourceLimitations(), "Removable media x\nOptical capture y");
    EXPECT_EQ(wizard->archiveNameSummary(), "A dated folder name will be used");
    wizard->label = "  Grandpa's disk \t";
    // The typed label replaces the hint about a dated name once it holds more than blanks, and it
    // is shown trimmed.
    EXPECT_EQ(wizard->archiveNameSummary(), "Grandpa's disk");
    EXPECT_EQ(make()->consistencyMode(), "strict");
}

TEST_F(WizardTest, GateStatesAndTheirTexts) {
    using T = CheckTone;
    // Each row brings a new wizard into one state and names everything the user would then see.
    // Step 3 means that the requirements were met, which is not the same as being able to start: a
    // running job or a repeated check keeps step 3 while canStart is false.
    const struct {
        std::string name;
        std::function<void(ArchiveWizardViewModel&, WizardTest&)> arrange;
        bool systemDisk;
        int step;
        bool canStart;
        std::string help;
        std::string status;
        CheckTone tone;
    } cases[] = {
        {"no folder", [](auto& w, auto&) { w.setOutputDirectory("  \t"); }, false, 2, false,
         "Choose a save location first.", "Waiting to run", T::warning},
        {"not checked", [](auto& w, auto&) { w.setOutputDirectory("/srv/a"); }, false, 2, false,
         "Check the source and destination first.", "Waiting to run", T::warning},
        {"running",
         [](auto& w, auto&) {
             // The check is left unanswered, so the wizard is judged while it is still waiting.
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
         },
         false, 2, false, "Wait for the readiness check to finish.", "Checking this computer…", T::warning},
        {"could not complete",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             // A failure text means that the check itself did not finish. It closes the gate like
             // a failed row but has its own status.
             t.answer(WizardPreflightOutcome{{}, false, "engine missing"});
         },
         false, 2, false, "Resolve the failed readiness item before creating the archive.",
         "Could not complete check", T::danger},
        {"blocked",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             // This destination row failed and is not advisory, so no confirmation can get past
             // it.
             t.answer(passed({row("par2", true), row("destination:destination-on-source", false)}));
         },
         false, 2, false, "Resolve the failed readiness item before creating the archive.", "Needs attention",
         T::danger},
        {"needs confirmation",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             // Advisory and ok: the engine could not identify the disk, so the user has to vouch
             // for it before the gate opens.
             t.answer(passed({row("destination:destination-disk-unknown", true, true)}));
         },
         false, 2, false,
         "Confirm that the destination is separate from the source and has enough free space.",
         "Confirmation needed", T::warning},
        {"confirmed",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             t.answer(passed({row("destination:destination-disk-unknown", true, true)}));
             // Confirmed after the answer, because a completed check clears any earlier
             // confirmation.
             w.setDestinationConfirmed(true);
         },
         false, 3, true, "The required checks passed. You can create the archive.", "Ready to create",
         T::success},
        {"startup disk not acknowledged", [](auto& w, auto& t) { t.readyToStart(w); }, true, 2, false,
         "Read and confirm the startup-disk limitation first.", "Ready to create", T::success},
        {"startup disk acknowledged",
         [](auto& w, auto& t) {
             t.readyToStart(w);
             // The acknowledgement is separate from the check: the row above has the same passed
             // check and still cannot start.
             w.setAllowSystemDrive(true);
         },
         true, 3, true, "The required checks passed. You can create the archive.", "Ready to create",
         T::success},
        {"another job runs",
         [](auto& w, auto& t) {
             t.readyToStart(w);
             // Set after everything passed: just canStart changes, while the step and the texts
             // still describe the wizard's own state.
             t.jobs_->busy = true;
         },
         false, 3, false, "The required checks passed. You can create the archive.", "Ready to create",
         T::success},
        {"recheck keeps step 3",
         [](auto& w, auto& t) {
             t.readyToStart(w);
             // A second check on unchanged values closes the gate until it is answered but does
             // not send the user back a step.
             w.runPreflight();
         },
         false, 3, false, "Wait for the readiness check to finish.", "Checking this computer…", T::warning},
        {"no polkit service: no prompt can appear",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             // With no way to ask for a password the capture would be bound to fail, so this admin
             // row blocks, unlike the plain failing one.
             t.answer(passed({row("par2", true), noPrompt("The polkit service cannot be reached.", true)}));
         },
         false, 2, false,
         "Tolvane cannot ask for the administrator password a capture needs. The polkit service cannot be "
         "reached.",
         "Needs attention", T::danger},
        {"no agent found: a prompt may not appear",
         [](auto& w, auto& t) {
             w.setOutputDirectory("/srv/a");
             w.runPreflight();
             // The prompt is merely doubtful here, so starting stays possible and the warning tone
             // carries the doubt.
             t.answer(
                 passed({row("par2", true), noPrompt("No polkit authentication agent is running.", false)}));
         },
         false, 3, true,
         "The required checks passed, but the administrator password prompt may not appear. No polkit "
         "authentication agent is running.",
         "Password prompt may not appear", T::warning},
        {"a provenance text the engine would read as its option",
         [](auto& w, auto& t) {
             t.readyToStart(w);
             // Trimming leaves the bare option word, which the command builder refuses. The wizard
             // has to show that sentence here instead of letting the start fail.
             w.owner = " --porcelain ";
         },
         false, 3, false,
         "Owner cannot be exactly \"--porcelain\", because the engine would read that word as one of its own "
         "options. Change the text or leave it empty.",
         "Ready to create", T::success},
    };
    for (const auto& c : cases) {
        // Rows share the fixture, so its state is reset. A callback left over from the "running"
        // row would otherwise be answered first, in place of the next row's own check.
        jobs_->busy = false;
        pending_.clear();
        ArchiveWizardDrive drive{5, "M", "SATA", 1 << 20, c.systemDisk, false, {}, "", ""};
        auto wizard = make(drive);
        c.arrange(*wizard, *this);
        EXPECT_EQ(wizard->currentWorkflowStep(), c.step) << c.name;
        EXPECT_EQ(wizard->canStart(), c.canStart) << c.name;
        EXPECT_EQ(wizard->createHelpText(), c.help) << c.name;
        EXPECT_EQ(wizard->safetyStatusText(), c.status) << c.name;
        EXPECT_EQ(wizard->safetyTone(), c.tone) << c.name;
    }
}

// A second capture under the same name (the same drive and label on the same
// day) is caught by the check before Create: the folder the engine would make
// is there already, or a link has its name. Another name passes at once.
TEST_F(WizardTest, TheCheckCatchesAnArchiveFolderNameAlreadyTaken) {
    namespace fs = std::filesystem;
    ArchiveWizardDrive drive{7, "Example Disk", "USB", 1 << 30, false, false, {}, "", ""};
    drive.serial = "WD-123";
    // The second round uses a link instead of a folder, with its own output folder so that the
    // rounds do not meet.
    for (const bool link : {false, true}) {
        const fs::path out = dir_ / (link ? "out-link" : "out");
        fs::create_directories(out);
        auto wizard = make(drive);
        // Date and host differ between machines, so just the fixed start and the part from model
        // and serial are checked. The full name is used below to occupy the path.
        const std::string name = wizard->archiveFolderName();
        EXPECT_TRUE(name.starts_with("archive-")) << name;
        EXPECT_TRUE(name.ends_with("-Example-Disk-WD-123")) << name;
        if (link)
            fs::create_symlink(dir_ / "nowhere", out / name);
        else
            fs::create_directory(out / name);
        wizard->setOutputDirectory(out.string());
        wizard->runPreflight();
        // The engine's answer is a pass; the failure below is a row that the wizard adds by
        // itself.
        answer(passed());
        EXPECT_FALSE(wizard->preflightOk()) << name;
        EXPECT_FALSE(wizard->canStart());
        EXPECT_EQ(wizard->safetyStatusText(), "Needs attention");
        EXPECT_EQ(wizard->createHelpText(), "Resolve the failed readiness item before creating the archive.");
        ASSERT_FALSE(wizard->checks().empty());
        // Refers to an element of the wizard's list and is therefore used up before the label
        // changes, which changes the rows.
        const CheckRow& taken = wizard->checks().back();
        EXPECT_EQ(taken.key, ArchiveWizardViewModel::takenFolderNameKey);
        EXPECT_EQ(taken.name, "The archive destination already exists");
        EXPECT_FALSE(taken.ok);
        EXPECT_EQ(taken.detail,
                  "Tolvane will not overwrite or add files to the existing path: " + (out / name).string() +
                      ". Enter a different Archive name, or choose a different Save location. If "
                      "the existing folder is an interrupted capture, open Archives and use "
                      "Resume instead.");

        // A label names another folder: the check passes without running again.
        wizard->setText(&ArchiveWizardViewModel::label, "Second copy");
        EXPECT_TRUE(wizard->preflightOk());
        EXPECT_TRUE(wizard->canStart()) << wizard->createHelpText();
        // The extra row must be gone, not just ignored, or the user would still see a failure
        // beside an open gate.
        EXPECT_EQ(std::count_if(wizard->checks().begin(), wizard->checks().end(),
                                [](const CheckRow& row) {
                                    return row.key == ArchiveWizardViewModel::takenFolderNameKey;
                                }),
                  0);
        // Going back to the empty label brings back the occupied name, and the gate closes again
        // without a new check.
        wizard->setText(&ArchiveWizardViewModel::label, "");
        EXPECT_FALSE(wizard->canStart());
        EXPECT_EQ(requests_.size(), 1u) << "the name alone never runs the engine's check again";
        // Lets the second round count its own single request.
        requests_.clear();
    }
}

TEST_F(WizardTest, SummaryTexts) {
    auto wizard = make();
    wizard->setOutputDirectory("/srv/a");
    wizard->runPreflight();
    // An unfinished check puts its reason in the summary and leaves no rows, so nothing half
    // judged is displayed.
    answer(WizardPreflightOutcome{{}, false, "the engine could not start"});
    EXPECT_EQ(wizard->preflightSummary(),
              "Tolvane could not complete the readiness check: the engine could not start");
    EXPECT_TRUE(wizard->checks().empty());
    wizard->runPreflight();
    answer(passed({row("temp_space", false)}));
    EXPECT_EQ(wizard->preflightSummary(),
              "Tolvane found a blocking problem. Follow the instruction in the failed row, then run the "
              "check again.");
    wizard->runPreflight();
    // The same wizard goes from failure through blocked to advisory, so each answer has to replace
    // the summary of the one before.
    answer(passed({row("destination:destination-space-unknown", true, true)}));
    EXPECT_TRUE(
        wizard->preflightSummary().starts_with("Automated checks passed, but Linux could not identify"));
    wizard->setDestinationConfirmed(true);
    EXPECT_TRUE(wizard->preflightSummary().starts_with("Ready. Tolvane confirmed the selected source"));
}

TEST_F(WizardTest, EvaluateJudgesRowsAndResult) {
    // The first flag says whether the gate may open, the second whether a confirmation is needed.
    // Passing rows do not help if the engine's result was negative or a failure text is present. A
    // failed advisory row both blocks and asks. The colon belongs to the prefix: "destinationx" is
    // not a destination row and asks for nothing.
    const struct {
        WizardPreflightOutcome outcome;
        bool ok;
        bool confirm;
    } cases[] = {
        {passed({row("admin", false)}), true, false},  // the password prompt supplies it
        {passed({row("admin", false), row("par2", false)}), false, false},
        {WizardPreflightOutcome{{row("par2", true)}, false, std::nullopt}, false, false},
        {WizardPreflightOutcome{{}, true, std::nullopt}, true, false},
        {WizardPreflightOutcome{{}, true, "failed"}, false, false},
        {passed({row("destination:destination-shares-usb-controller", true, true)}), true, true},
        {passed({row("destination:x", false, true)}), false, true},
        {passed({row("destinationx", true, true)}), true, false},
    };
    for (const auto& c : cases) {
        const auto [ok, confirm] = ArchiveWizardViewModel::evaluate(c.outcome);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(confirm, c.confirm);
    }
}

TEST_F(WizardTest, CheckArgumentsCarryTheTrimmedFolderOnlyWhenOneIsChosen) {
    auto wizard = make();
    // Without a folder the check still runs for the source and the computer, and the request
    // simply lacks --out.
    wizard->runPreflight();
    answer(passed());
    // No check is running while these values change, so they send no request by themselves; the
    // count of two below confirms it.
    wizard->setPar2Redundancy(30);
    wizard->setChunkGib(2);
    wizard->setOutputDirectory("  /srv/with blanks\t");
    wizard->runPreflight();
    answer(passed());
    ASSERT_EQ(requests_.size(), 2u);
    // These are the starting values: pieces of 4 GiB and 100 percent recovery data.
    EXPECT_EQ(requests_[0], (std::vector<std::string>{"--drive", "7", "--chunk-size-gib", "4",
                                                      "--par2-redundancy", "100"}));
    EXPECT_EQ(requests_[1],
              (std::vector<std::string>{"--drive", "7", "--chunk-size-gib", "2", "--par2-redundancy", "30",
                                        "--out", "/srv/with blanks"}));
}

TEST(WizardFolder, EveryTypedFolderBecomesAbsolute) {
    // Home and working folder are passed in, so the results are the same on every machine. The
    // entry " ./a/../b/ " is trimmed, joined to /work/dir and resolved to /work/dir/b, without the
    // final slash. The root keeps its slash, and blank input stays empty instead of turning into
    // the working folder.
    const struct {
        std::string typed, absolute;
    } cases[] = {
        {"my-archives", "/work/dir/my-archives"},
        {" ./a/../b/ ", "/work/dir/b"},
        {"~", "/home/ann"},
        {"~/archives", "/home/ann/archives"},
        {"~ann/x", "/work/dir/~ann/x"},  // another user's home is not looked up
        {"/srv/archives/", "/srv/archives"},
        {"/", "/"},
        {"  ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArchiveWizardViewModel::absoluteFolder(c.typed, "/home/ann", "/work/dir"), c.absolute)
            << c.typed;
}

// Elevated, the engine starts in root's home: a relative folder would land there.
TEST_F(WizardTest, ARelativeFolderIsCheckedSentAndRememberedAbsolute) {
    // The wizard uses the real working folder of the test process, so the expected path is taken
    // from there.
    const std::string absolute = (std::filesystem::current_path() / "my-archives").string();
    auto wizard = make();
    wizard->setOutputDirectory("my-archives");
    EXPECT_EQ(wizard->effectiveOutputDirectory(), absolute);
    wizard->runPreflight();
    answer(passed());
    ASSERT_EQ(requests_.size(), 1u);
    // --out comes last in a check request, which makes the folder the final word.
    EXPECT_EQ(requests_[0].back(), absolute);
    ASSERT_TRUE(wizard->canStart());
    wizard->start();
    ASSERT_TRUE(startedArguments_);
    const auto out = std::find(startedArguments_->begin(), startedArguments_->end(), "--out");
    // The word after this one is read next, so a missing --out must end the test here.
    ASSERT_NE(out, startedArguments_->end());
    EXPECT_EQ(*std::next(out), absolute);
    // The settings must hold the absolute form too, or the next session could resolve it against
    // another working folder.
    EXPECT_EQ(store_->settings().lastOutputDirectory, absolute);
}

// Whatever the check covers, an answer for earlier values never opens the gate.
TEST_F(WizardTest, AnyCoveredValueChangedDuringACheckDropsItsOutcomeAndChecksAgain) {
    // One row for each value that can change among the check's arguments, with the complete
    // request that must follow the change.
    const struct {
        const char* name;
        std::function<void(ArchiveWizardViewModel&)> change;
        std::vector<std::string> second;
    } cases[] = {
        {"piece size",
         [](auto& w) { w.setChunkGib(8); },
         {"--drive", "7", "--chunk-size-gib", "8", "--par2-redundancy", "100", "--out", "/srv/a"}},
        {"recovery",
         [](auto& w) { w.setPar2Redundancy(40); },
         {"--drive", "7", "--chunk-size-gib", "4", "--par2-redundancy", "40", "--out", "/srv/a"}},
        {"folder",
         [](auto& w) { w.setOutputDirectory("/srv/b"); },
         {"--drive", "7", "--chunk-size-gib", "4", "--par2-redundancy", "100", "--out", "/srv/b"}},
    };
    for (const auto& c : cases) {
        requests_.clear();
        pending_.clear();
        auto wizard = make();
        wizard->setOutputDirectory("/srv/a");
        wizard->runPreflight();
        // Changed while the first check is still open, so the answer given below belongs to the
        // old values.
        c.change(*wizard);
        EXPECT_FALSE(wizard->preflightRan()) << c.name;
        answer(passed());  // computed for the earlier values: dropped unseen
        EXPECT_FALSE(wizard->preflightRan()) << c.name;
        EXPECT_FALSE(wizard->canStart()) << c.name;
        // The new request is sent by the wizard itself once the outdated answer has come in; the
        // test does not ask for it.
        ASSERT_EQ(requests_.size(), 2u) << c.name;
        EXPECT_EQ(requests_[1], c.second) << c.name;
        answer(passed());
        EXPECT_TRUE(wizard->canStart()) << c.name;
        // The second answer matches the current values, so no third check follows.
        EXPECT_EQ(requests_.size(), 2u) << c.name;
    }
    // Values outside the check (compression, say) keep its answer.
    requests_.clear();
    // The rows above left requests and callbacks behind, and the count and the answer below must
    // concern this wizard alone.
    pending_.clear();
    auto wizard = make();
    wizard->setOutputDirectory("/srv/a");
    wizard->runPreflight();
    // The level is not among the check's arguments, so the open check still fits and its answer
    // counts.
    wizard->setZstdLevel(5);
    answer(passed());
    EXPECT_TRUE(wizard->canStart());
    EXPECT_EQ(requests_.size(), 1u);
}

// A check without a folder, or an app already running as root, must not claim what it did not do.
TEST_F(WizardTest, TextsSayOnlyWhatTheCheckCoveredAndWhatWillBeAsked) {
    auto wizard = make();
    wizard->runPreflight();
    answer(passed());
    // The check passed, but with no folder the destination was never looked at, so the status must
    // not say ready.
    EXPECT_EQ(wizard->safetyStatusText(), "Save location needed");
    EXPECT_EQ(wizard->safetyTone(), CheckTone::warning);
    EXPECT_EQ(wizard->preflightSummaryTone(), CheckTone::warning);
    EXPECT_EQ(wizard->preflightSummary(),
              "Tolvane checked the source and this computer. Choose a save location so that it can check the "
              "destination too.");
    EXPECT_FALSE(wizard->canStart());

    // The same wizard now gets a folder and a new check, and the password is announced because the
    // app does not run as root.
    readyToStart(*wizard);
    EXPECT_EQ(wizard->safetyStatusText(), "Ready to create");
    EXPECT_EQ(wizard->preflightSummaryTone(), CheckTone::success);
    EXPECT_TRUE(wizard->preflightSummary().ends_with(
        " An administrator password will be requested when the capture starts."));
    EXPECT_EQ(wizard->createTooltip(), "Starts the capture. An administrator password will be requested.");
    // No new check is needed: the texts follow the current rights, and as root no password will be
    // asked for.
    jobs_->root = true;
    EXPECT_EQ(wizard->preflightSummary().find("administrator"), std::string::npos);
    EXPECT_EQ(wizard->createTooltip(), "Starts the capture.");
    // No password is promised where the app knows its prompt may not appear.
    jobs_->root = false;
    wizard->runPreflight();
    // The prompt is doubtful but not certain to be missing, so the summary and tooltip carry the
    // reason in place of the promise.
    answer(passed({noPrompt("No polkit authentication agent is running.", false)}));
    EXPECT_TRUE(
        wizard->preflightSummary().starts_with("Not ready: the administrator password prompt may not "
                                               "appear"))
        << wizard->preflightSummary();
    EXPECT_TRUE(wizard->preflightSummary().ends_with(" No polkit authentication agent is running."));
    EXPECT_EQ(wizard->preflightSummaryTone(), CheckTone::warning);
    EXPECT_EQ(wizard->createTooltip(), "Starts the capture. No polkit authentication agent is running.");
}

TEST_F(WizardTest, AFolderChangedDuringACheckDropsItsOutcomeAndChecksAgain) {
    auto wizard = make();
    wizard->setOutputDirectory("/srv/a");
    wizard->runPreflight();
    wizard->setOutputDirectory("/srv/b");
    // The change clears the state at once, before any answer, so no result for the old folder
    // remains on display.
    EXPECT_FALSE(wizard->preflightRan());
    answer(passed());  // for /srv/a: dropped unseen
    EXPECT_FALSE(wizard->preflightRan());
    // The dropped answer is what triggers the second request. It has to carry the new folder, the
    // last word of the arguments.
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1].back(), "/srv/b");
    answer(passed());
    EXPECT_TRUE(wizard->preflightOk());
    EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(WizardTest, RequestsDuringACheckRunExactlyOneMore) {
    auto wizard = make();
    wizard->setOutputDirectory("/srv/a");
    // The first call sends a request. The two that follow while it is open are remembered as a
    // single repeat, however many there are.
    wizard->runPreflight();
    wizard->runPreflight();
    wizard->runPreflight();
    EXPECT_EQ(requests_.size(), 1u);
    answer(passed({row("destination:x", true, true)}));
    EXPECT_EQ(requests_.size(), 2u);
    // The repeat started from within the first answer, so the wizard is already waiting again.
    EXPECT_TRUE(wizard->preflightRunning());
    // Given while the repeat is open; its answer must take the confirmation back, since it vouched
    // for an earlier result.
    wizard->setDestinationConfirmed(true);
    answer(passed({row("destination:x", true, true)}));
    EXPECT_FALSE(wizard->destinationConfirmed());  // every completed check asks again
    EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(WizardTest, BrowsingChecksTheChosenFolderAndCancellingChangesNothing) {
    auto wizard = make();
    readyToStart(*wizard);
    std::string askedTitle;
    // Stands in for the folder dialog. It receives the title and the folder to begin in, and
    // returning nothing means that the user cancelled.
    wizard->browseOutput([&](const std::string& title, const std::string&, const std::string& initial) {
        askedTitle = title;
        EXPECT_EQ(initial, "/srv/archives");
        return std::nullopt;
    });
    EXPECT_EQ(askedTitle, "Choose where Tolvane should create the archive");
    EXPECT_TRUE(wizard->preflightRan());
    // Runs the work that was put off, so a check queued by mistake after cancelling would show in
    // the count.
    queue_.runReady();
    EXPECT_EQ(requests_.size(), 1u);
    // The same folder again keeps the result but still checks.
    wizard->browseOutput([](auto&, auto&, auto&) { return std::optional<std::string>("/srv/archives"); });
    // The result stays visible because the folder is the same. The new check was put on the queue
    // and is sent when the queue runs.
    EXPECT_TRUE(wizard->preflightRan());
    queue_.runReady();
    EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(WizardTest, BuildsTheCaptureCommandLine) {
    auto wizard = make();
    readyToStart(*wizard);
    // The blanks differ from the folder already set but name the same one; the command and the
    // settings below must show it trimmed.
    wizard->setOutputDirectory(" /srv/archives ");  // blanks are not part of the folder
    wizard->runPreflight();
    answer(passed());
    wizard->label = " Family photos\n";
    wizard->owner = "Ann";
    // Above the limit of 22, so the command line below carries 22.
    wizard->setZstdLevel(30);
    wizard->setZstdThreads(2);
    wizard->setZstdLongDistance(false);
    wizard->setChunkGib(1);
    // The piece size is covered by the check, so changing it made the earlier answer useless. The
    // values set after this second answer are not covered and leave the gate open.
    wizard->runPreflight();
    answer(passed());
    wizard->setFrameSpanMib(64);
    wizard->setRescueMode("gentle");
    wizard->setConsistencyMode("best-effort");
    wizard->setCaptureDriveHealth(false);
    wizard->setSignerFingerprint(" AB:CD \n");
    ASSERT_TRUE(wizard->canStart());
    wizard->start();
    ASSERT_TRUE(startedArguments_);
    // The order is the builder's, not that of the calls above. Recovery data was left at its
    // starting value and so does not appear.
    EXPECT_EQ(*startedArguments_, (std::vector<std::string>{"archive",
                                                            "--drive",
                                                            "7",
                                                            "--out",
                                                            "/srv/archives",
                                                            "--label",
                                                            "Family photos",
                                                            "--owner",
                                                            "Ann",
                                                            "--zstd-level",
                                                            "22",
                                                            "--zstd-threads",
                                                            "2",
                                                            "--zstd-long",
                                                            "off",
                                                            "--chunk-size-gib",
                                                            "1",
                                                            "--frame-span-mib",
                                                            "64",
                                                            "--rescue",
                                                            "gentle",
                                                            "--consistency",
                                                            "best-effort",
                                                            "--skip-drive-health",
                                                            "--signer",
                                                            "AB:CD"}));
    EXPECT_EQ(startedTitle_, "Creating archive — Example Disk");
    // Starting is what saves the folder and the signer, both in their trimmed form.
    EXPECT_EQ(store_->settings().lastOutputDirectory, "/srv/archives");
    EXPECT_EQ(store_->settings().signerFingerprint, "AB:CD");
}

TEST_F(WizardTest, TheStartupDiskIsAlwaysCapturedLive) {
    ArchiveWizardDrive system{2, "Internal", "NVMe", 4096, true, false, {}, "", ""};
    auto wizard = make(system);
    readyToStart(*wizard);
    // An explicit strict choice must not reach the engine for the startup disk; the command below
    // still says live.
    wizard->setConsistencyMode("strict");
    // Starting checks the gate itself, so calling it directly does not get past the missing
    // acknowledgement.
    wizard->start();
    EXPECT_FALSE(startedArguments_);  // not acknowledged: nothing starts
    wizard->setAllowSystemDrive(true);
    wizard->start();
    ASSERT_TRUE(startedArguments_);
    EXPECT_EQ(*startedArguments_,
              (std::vector<std::string>{"archive", "--drive", "2", "--out", "/srv/archives", "--zstd-level",
                                        "12", "--frame-span-mib", "256", "--allow-system-drive",
                                        "--consistency", "live"}));
}

TEST_F(WizardTest, TheConsistencyNoticeFollowsTheModeAndTheDrive) {
    const std::string dash = " \xE2\x80\x94 ";
    // Strict needs no notice, as the source is unmounted. A startup disk gets none in either mode
    // tested, since it is captured live whatever is chosen.
    const struct {
        bool systemDrive;
        const char* mode;
        std::optional<std::string> notice;
    } cases[] = {
        {false, "strict", std::nullopt},
        {false, "live",
         "The source will remain available during capture" + dash +
             "Programs can change files while they are copied, so related files may represent different "
             "moments in time."},
        {false, "best-effort",
         "Best effort source handling is selected" + dash +
             "Any volume that cannot be unmounted stays live. The archive records the failure, but files "
             "changing during capture may be inconsistent."},
        // An unknown mode keeps the available-source lead and the first choice's trade-off.
        {false, "odd",
         "The source will remain available during capture" + dash +
             ArchiveOptionCatalog::consistencyModes().front().tradeoff},
        {true, "live", std::nullopt},
        {true, "best-effort", std::nullopt},
    };
    for (const auto& c : cases) {
        // The number is not 0, so make keeps this drive with its startup flag.
        ArchiveWizardDrive drive{3, "Disk", "USB", 4096, c.systemDrive, false, {}, "", ""};
        auto wizard = make(drive);
        wizard->setConsistencyMode(c.mode);
        EXPECT_EQ(wizard->consistencyNotice(), c.notice) << c.mode << " " << c.systemDrive;
    }
}

TEST_F(WizardTest, UnknownModesShowTheFirstChoiceButGoToTheEngine) {
    auto wizard = make();
    readyToStart(*wizard);
    wizard->setRescueMode("forensic");
    wizard->setConsistencyMode("odd");
    // The page needs an entry to show, so an unknown value displays the first choice, while the
    // options further down keep the word as it was set and leave the judgement to the engine.
    EXPECT_EQ(wizard->selectedRescueMode().value, "none");
    EXPECT_EQ(wizard->selectedConsistencyMode().value, "strict");
    const auto options = wizard->commandOptions();
    EXPECT_EQ(options.rescueMode, "forensic");
    EXPECT_EQ(options.consistencyMode, "odd");
}

TEST_F(WizardTest, NothingStartsWhileAnotherJobRuns) {
    auto wizard = make();
    readyToStart(*wizard);
    // Set after the wizard was ready, so the busy service is the one thing that stops the start.
    jobs_->busy = true;
    wizard->start();
    EXPECT_FALSE(startedArguments_);
    EXPECT_EQ(store_->settings().lastOutputDirectory, "");  // remembered only at a start
}

TEST_F(WizardTest, ACheckEndingAfterTheWizardIsGoneIsDropped) {
    auto wizard = make();
    wizard->runPreflight();
    // Releases the test's hold on the wizard while its callback still waits in the fixture. The
    // callback must not keep using the wizard, as would happen in the app when the window closes
    // during a check.
    wizard.reset();
    answer(passed());  // must not touch the freed wizard
    SUCCEED();
}

TEST(WizardDoctorOutcome, JudgedFromTheQuery) {
    // Builds a check event whose raw JSON repeats the name, since an event carries both the parsed
    // fields and the object they came from.
    auto check = [](const std::string& name, bool ok) {
        JSONValue::Object raw;
        raw["name"] = JSONValue::makeString(name);
        return CliEvent(CheckEvent{name, ok, "", JSONValue::makeObject(std::move(raw))});
    };
    auto result = [](bool ok) {
        JSONValue::Object raw;
        raw["cmd"] = JSONValue::makeString("doctor");
        raw["ok"] = JSONValue::makeBool(ok);
        return CliEvent(ResultEvent{"doctor", JSONValue::makeObject(std::move(raw))});
    };
    QueryOutcome rows;
    // Two checks and the closing result: the result is no row, so two rows are expected. The exit
    // code is not zero, yet it is no failure of the query, because the engine did deliver its
    // result.
    rows.events = {check("admin", false), check("par2", true), result(true)};
    rows.exitCode = 2;
    const auto judged = judgeDoctorOutcome(rows);
    EXPECT_EQ(judged.rows.size(), 2u);
    EXPECT_TRUE(judged.resultOk);
    EXPECT_FALSE(judged.failureText);

    QueryOutcome nothing;
    // With no events at all the exit code is the one thing known, so it becomes the failure text;
    // code 0 gives none.
    nothing.exitCode = 3;
    EXPECT_EQ(judgeDoctorOutcome(nothing).failureText, "The command ended with code 3.");
    nothing.exitCode = 0;
    EXPECT_FALSE(judgeDoctorOutcome(nothing).failureText);
}

TEST(WizardDoctorOutcome, RealEngineAnswersTheWizardsCheck) {
    test::ManualQueue queue;
    // Uses the engine binary built with the tests, so this test fails if the engine's rows no
    // longer fit what the wizard reads.
    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    const auto runner = doctorPreflightRunner(jobs, queue);
    std::optional<WizardPreflightOutcome> outcome;
    test::TempDir out;
    // The drive number is chosen so high that no such drive is expected, while the destination is
    // a real temporary folder. The check can therefore run on any machine without touching a disk.
    runner(ArchiveWizardViewModel::preflightArguments(999999, 4, 100, out.path().string()),
           [&](WizardPreflightOutcome o) { outcome = std::move(o); });
    // The answer arrives through the queue, which has to be run until the callback has filled the
    // outcome.
    queue.runUntil([&] { return outcome.has_value(); });
    // A failed row is an ordinary answer: the missing drive must not be reported as a check that
    // could not complete.
    ASSERT_FALSE(outcome->failureText);
    bool sawDrive = false, sawDestination = false;
    // The engine may report other rows that depend on the machine, so just the two that the
    // wizard's arguments must produce are looked for.
    for (const auto& r : outcome->rows) {
        if (r.key == "drive") {
            sawDrive = true;
            EXPECT_FALSE(r.ok);  // no such drive
        }
        if (r.key == "destination") sawDestination = true;
    }
    EXPECT_TRUE(sawDrive);
    EXPECT_TRUE(sawDestination);
    // The failed drive row has to keep the gate closed from end to end.
    EXPECT_FALSE(ArchiveWizardViewModel::evaluate(*outcome).first);
}

}  // namespace
}  // namespace tolvane
