#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/about_view_model.h"
#include "core/archive_wizard_view_model.h"
#include "core/cli_runner.h"
#include "core/doctor_view_model.h"
#include "core/drive_reading_view_model.h"
#include "core/drives_view_model.h"
#include "core/job_progress_aggregator.h"
#include "core/job_service.h"
#include "core/library_view_model.h"
#include "core/mounts_view_model.h"
#include "core/observable.h"
#include "core/privileged_launcher.h"
#include "core/running_job_guard.h"
#include "core/settings_store.h"
#include "core/update_check_view_model.h"

namespace tolvane {

// The sidebar's sections, in their order.
enum class AppSection { drives, archives, mounts, inspect, about };

namespace AppSections {
const std::vector<AppSection>& all();
// "drives", "archives", "mounts", "inspect", "about".
std::string rawValue(AppSection section);
// "Drives", "Archives", "Mounts", "Inspect", "About & Help".
std::string title(AppSection section);
}  // namespace AppSections

// The one pending alert of the main window; every alert has a new id.
struct AppAlert {
    std::string id;
    std::string title;
    std::string message;
    static AppAlert make(std::string title, std::string message);
};

// What the main window's banner, chip and job sheet read of the heavy job's
// view model; the job view model implements it.
class HeavyJobView : public Observable {
public:
    virtual std::string title() const = 0;
    // The one-line verdict of a finished job.
    virtual std::string outcomeText() const = 0;
    virtual const JobProgressAggregator& aggregator() const = 0;
    // The engine words of the job (CliJob::description).
    virtual std::string description() const = 0;
    // A pause was asked for and the engine has not paused yet.
    virtual bool pausePending() const { return false; }
};

class JobViewModel;

// The central state of the app: the engine's job manager, the settings store
// and every screen's view model, the selected section, the heavy job the job
// window shows, the open capture wizard and the one pending alert. Created
// once at start; main thread only.
class AppModel : public Observable {
public:
    struct Services {
        std::shared_ptr<JobService> jobs;
        std::shared_ptr<SettingsStore> settings;
        AppBundle bundle;
        DocumentLocation documents;
        // The capture wizard's readiness check; empty: the engine's doctor through jobs.
        WizardPreflightRunner wizardPreflight = {};
    };

    AppModel(Services services, MainQueue& queue);

    // Locates the engine beside the app (else in a development tree), loads the
    // settings from their default file, takes the administrator prompt (pkexec,
    // or the program TOLVANE_ADMIN_PROMPT names when root alone can change it)
    // and builds the model; the engine's location error when it is not found.
    static std::variant<std::unique_ptr<AppModel>, CliRunnerError> launch(MainQueue& queue);
    // The same for the app at the bundle's executable (an installed copy, in tests).
    static std::variant<std::unique_ptr<AppModel>, CliRunnerError> launch(MainQueue& queue,
                                                                          const AppBundle& bundle);

    JobService& jobs() { return *jobs_; }
    const std::shared_ptr<JobService>& jobService() const { return jobs_; }
    SettingsStore& settings() { return *settings_; }
    MainQueue& queue() { return queue_; }
    AboutViewModel& about() { return *about_; }
    HelpViewModel& help() { return *help_; }
    UpdateCheckViewModel& updates() { return *updates_; }
    MountsViewModel& mounts() { return *mounts_; }

    // Starts the words as the one heavy job and shows its window; a refused
    // start raises "Could not start the job" and never calls onFinished. When
    // the job ends it registers the job's mounted event, then calls
    // onFinished, then counts the finished job.
    void startHeavyJob(std::string title, std::vector<std::string> words,
                       std::function<void(JobViewModel&)> onFinished = {});
    DrivesViewModel& drives() { return *drives_; }
    DoctorViewModel& doctor() { return *doctor_; }
    InspectViewModel& inspect() { return *inspect_; }
    LibraryViewModel& library() { return *library_; }
    const std::shared_ptr<LibraryViewModel>& libraryModel() const { return library_; }

    const std::optional<AppSection>& selection() const { return selection_; }
    // The shown section: an empty selection shows the Drives page.
    AppSection shownSection() const { return selection_.value_or(AppSection::drives); }
    // Changing the section closes an open capture wizard.
    void setSelection(std::optional<AppSection> section);

    const std::shared_ptr<HeavyJobView>& activeJob() const { return activeJob_; }
    bool showingJob() const { return showingJob_; }
    void setShowingJob(bool showing);
    // Makes job the active heavy job and shows its window.
    void presentJob(std::shared_ptr<HeavyJobView> job);
    // The job window's Close: no active job, no window.
    void closeJob();
    // Counts finished heavy jobs, so observers redraw.
    void noteJobFinished();
    std::int64_t jobRevision() const { return jobRevision_; }
    // An active job whose window is hidden.
    bool showJobChip() const { return activeJob_ != nullptr && !showingJob_; }

    // The open capture wizard's view model, if any.
    const std::shared_ptr<Observable>& wizard() const { return wizard_; }
    void setWizard(std::shared_ptr<Observable> wizard);
    // The Drives page's "Archive…": opens the capture wizard for the row's drive
    // (or hands the row to an opener set in its place, as tests do).
    using WizardOpener = std::function<void(const DriveRow&)>;
    void setWizardOpener(WizardOpener opener) { wizardOpener_ = std::move(opener); }
    void openWizard(const DriveRow& row);

    // Opens the capture wizard for a drive and starts its readiness check,
    // unless a heavy job has not finished.
    void openWizard(const ArchiveWizardDrive& drive);
    // Starts a heavy job and shows its window; the start-job callback of the
    // screens that run long engine work.
    using StartJob = std::function<void(const std::string& title, const std::vector<std::string>& arguments,
                                        std::function<void(JobViewModel&)> onFinished)>;
    StartJob startJobCallback();
    // The wizard that started the active job, if any.
    const std::shared_ptr<ArchiveWizardViewModel>& activeJobWizard() const { return activeJobWizard_; }
    // The job window's way back to a failed capture's setup: the job is
    // dropped and its wizard reopened with every earlier choice.
    void reopenOriginatingWizard();

    const std::optional<AppAlert>& alert() const { return alert_; }
    void raiseAlert(std::string title, std::string message);
    void dismissAlert();

    // Whether quitting (or closing the main window) must ask first: while the
    // active job has not ended.
    RunningJobGuard::TerminationAdvice terminationAdvice() const;

private:
    void startHeavyJob(const std::string& title, const std::vector<std::string>& arguments,
                       std::function<void(JobViewModel&)> onFinished,
                       std::shared_ptr<ArchiveWizardViewModel> originatingWizard);

    std::shared_ptr<JobService> jobs_;
    std::shared_ptr<SettingsStore> settings_;
    MainQueue& queue_;
    std::optional<AppSection> selection_ = AppSection::drives;
    std::shared_ptr<HeavyJobView> activeJob_;
    // Heavy jobs whose engine has not exited yet. The engine reports "done" before
    // it exits, so the user may close the job window first; what the job's end
    // brings (a mount to list, the library to rescan) must still happen then.
    std::vector<std::shared_ptr<JobViewModel>> unfinishedJobs_;
    bool showingJob_ = false;
    std::shared_ptr<Observable> wizard_;
    std::optional<AppAlert> alert_;
    std::int64_t jobRevision_ = 0;
    std::unique_ptr<UpdateCheckViewModel> updates_;
    std::unique_ptr<AboutViewModel> about_;
    std::unique_ptr<HelpViewModel> help_;
    std::unique_ptr<MountsViewModel> mounts_;
    std::unique_ptr<DrivesViewModel> drives_;
    std::unique_ptr<DoctorViewModel> doctor_;
    std::unique_ptr<InspectViewModel> inspect_;
    WizardOpener wizardOpener_;
    std::shared_ptr<LibraryViewModel> library_;
    WizardPreflightRunner wizardPreflight_;
    std::shared_ptr<ArchiveWizardViewModel> activeJobWizard_;
    // Callbacks hold this weakly and do nothing once the model is gone.
    std::shared_ptr<AppModel*> self_ = std::make_shared<AppModel*>(this);
};

// The indicator and status line of a heavy job in the banner and the chip.
struct JobIndicator {
    // progress: a bar (banner) or a spinner (chip); paused: the bar standing
    // still and no spinner; the rest: the symbol of how the job ended, so a
    // cancelled job or one that found damage never looks like a success.
    // partly: it ended well but did not do all it was asked (a volume left
    // unmounted, blocks that could not be read), so it shows no success check.
    enum class Kind { progress, paused, succeeded, partly, cancelled, damaged, failed };
    Kind kind = Kind::progress;
    double barValue = 0;       // pct / 100 within 0...1
    std::string bannerStatus;  // "%.1f%%" while running, "Pausing… %.1f%%", "Paused at …", else the outcome
    std::string chipStatus;    // "Running…" until pct is above 0, "Pausing…", "Paused"
    std::string progressLabel;  // "Progress 42.5%", the bar's spoken label

    static JobIndicator describe(const HeavyJobView& job);
    static JobIndicator describe(std::optional<std::int64_t> exitCode, double pct, JobOutcome outcome,
                                 const std::string& outcomeText, bool paused = false, bool pausing = false,
                                 bool succeededInPart = false);
    // "%.1f%%" without the locale.
    static std::string percentText(double pct);
};

}  // namespace tolvane
