/*
 * Holds the app's shared state and steers a capture from wizard to job and back. Opening a wizard
 * checks that no job is running; starting it hands the wizard to startHeavyJob, which keeps it
 * beside the active job so that a failed launch, a retry or a change of consistency mode can
 * return to the same choices. Callbacks that may outlive the model hold weak pointers and do
 * nothing once it is gone. JobIndicator turns a job's state into the texts and bar value that show
 * its progress.
 */
#include "core/app_model.h"

#include <cmath>
#include <cstdio>

#include "core/event_hub.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/launch_agent.h"

namespace tolvane {

namespace AppSections {

const std::vector<AppSection>& all() {
    // Built once, on the first call; the returned reference stays valid for the life of the
    // program.
    static const std::vector<AppSection> list = {AppSection::drives, AppSection::archives, AppSection::mounts,
                                                 AppSection::inspect, AppSection::about};
    return list;
}

std::string rawValue(AppSection section) {
    // With no default case, a compiler can warn when a new section is not handled; a value outside
    // the enum falls through to "drives".
    switch (section) {
        case AppSection::drives:
            return "drives";
        case AppSection::archives:
            return "archives";
        case AppSection::mounts:
            return "mounts";
        case AppSection::inspect:
            return "inspect";
        case AppSection::about:
            return "about";
    }
    return "drives";
}

std::string title(AppSection section) {
    // Keep this in step with rawValue: a new section needs a case in both.
    switch (section) {
        case AppSection::drives:
            return "Drives";
        case AppSection::archives:
            return "Archives";
        case AppSection::mounts:
            return "Mounts";
        case AppSection::inspect:
            return "Inspect";
        case AppSection::about:
            return "About & Help";
    }
    return "Drives";
}

}  // namespace AppSections

// Each alert gets a new identifier, so the same title and message raised twice still make two
// distinct alerts.
AppAlert AppAlert::make(std::string title, std::string message) {
    return AppAlert{makeUuid(), std::move(title), std::move(message)};
}

// Only jobs and settings are moved out of services here; the body still reads its bundle,
// documents and wizardPreflight. The view models below share jobs_ and queue_, so both must be set
// first.
AppModel::AppModel(Services services, MainQueue& queue)
    : jobs_(std::move(services.jobs)), settings_(std::move(services.settings)), queue_(queue) {
    updates_ = std::make_unique<UpdateCheckViewModel>(jobs_, queue_);
    about_ = std::make_unique<AboutViewModel>(jobs_, AboutInfo(services.bundle, services.documents), queue_);
    help_ = std::make_unique<HelpViewModel>(services.documents);
    drives_ = std::make_unique<DrivesViewModel>(jobs_, queue_);
    doctor_ = std::make_unique<DoctorViewModel>(jobs_, queue_);
    inspect_ = std::make_unique<InspectViewModel>(jobs_, queue_);
    // The mounts model lives inside this model, so its starter may hold this.
    mounts_ =
        std::make_unique<MountsViewModel>(settings_, [this](std::string title, std::vector<std::string> words,
                                                            std::function<void(JobViewModel&)> onFinished) {
            startHeavyJob(std::move(title), std::move(words), std::move(onFinished));
        });
    mounts_->reload();
    // The units always carry the app's own name; a stored earlier name is only retired.
    std::vector<std::string> retired{LaunchAgentManager::legacyLabel};
    auto agent = std::make_shared<LaunchAgentManager>(
        LaunchAgentManager::defaultLabel, LaunchAgentManager::defaultUnitDirectory(),
        LaunchAgentManager::defaultLogDirectory(), std::make_shared<ProcessSystemctlRunner>(),
        std::move(retired));
    // Unlike the mounts starter above, the library's holds a weak pointer, so a call made after
    // this model is gone starts nothing.
    std::weak_ptr<AppModel*> weak = self_;
    library_ = LibraryViewModel::create(
        jobs_, settings_, agent,
        [weak](const std::string& title, const std::vector<std::string>& words,
               std::function<void(JobViewModel&)> onFinished) {
            if (auto self = weak.lock()) (*self)->startHeavyJob(title, words, std::move(onFinished));
        },
        queue_);
    // Services may bring their own preflight runner; when it is unset, the doctor-based one is
    // used.
    wizardPreflight_ =
        services.wizardPreflight ? std::move(services.wizardPreflight) : doctorPreflightRunner(jobs_, queue_);
    // The warning lives in memory only; a later save writes settings without it.
    if (const auto& warning = settings_->settings().loadWarning)
        alert_ = AppAlert::make("Settings were reset", *warning);
}

// An installed wizardOpener_ takes over completely: neither the busy check nor the wizard creation
// below runs.
void AppModel::openWizard(const DriveRow& row) {
    if (wizardOpener_) {
        wizardOpener_(row);
        return;
    }
    const DriveEvent& d = row.drive;
    // The values are matched by position, so their order must follow the fields of
    // ArchiveWizardDrive.
    openWizard(ArchiveWizardDrive{d.number, d.model, d.bus, d.sizeBytes, d.isSystemDrive, d.unresponsive,
                                  d.notes, d.retentionAdvice, d.adapterAdvice, d.serial});
}

std::variant<std::unique_ptr<AppModel>, CliRunnerError> AppModel::launch(MainQueue& queue) {
    return launch(queue, AppBundle::running());
}

std::variant<std::unique_ptr<AppModel>, CliRunnerError> AppModel::launch(MainQueue& queue,
                                                                         const AppBundle& bundle) {
    // Optional because the runner is assigned inside the try block and used after it.
    std::optional<CliRunner> runner;
    try {
        runner = CliRunner::locate(bundle.executablePath);
    } catch (const CliRunnerError& error) {
        // Only CliRunnerError becomes a return value; any other exception passes through to the
        // caller. Settings are not loaded on this path.
        return error;
    }
    auto settings = std::make_shared<SettingsStore>(AppSettings::load());
    auto launcher = std::make_shared<AdministratorPromptLauncher>(PkexecExecutor::fromEnvironment());
    auto jobs = std::make_shared<JobManager>(*runner, launcher);
    // wizardPreflight is left out, so the constructor picks its default runner.
    return std::make_unique<AppModel>(Services{jobs, settings, bundle, DocumentLocation::standard(bundle)},
                                      queue);
}

// Moving to another section closes an open wizard; choosing the current section again keeps it.
// The wizard is reset directly rather than through setWizard, so observers are told once, with
// both changes in place.
void AppModel::setSelection(std::optional<AppSection> section) {
    if (section == selection_) return;
    selection_ = section;
    wizard_.reset();
    notifyChanged();
}

void AppModel::setShowingJob(bool showing) {
    if (showing == showingJob_) return;
    showingJob_ = showing;
    notifyChanged();
}

void AppModel::presentJob(std::shared_ptr<HeavyJobView> job) {
    activeJob_ = std::move(job);
    // Presenting a null job hides the job page, the same result as closeJob.
    showingJob_ = activeJob_ != nullptr;
    notifyChanged();
}

void AppModel::closeJob() {
    activeJob_.reset();
    showingJob_ = false;
    notifyChanged();
}

// The revision grows with every finished job, so an observer can compare numbers to notice a
// finish even when nothing else here changed.
void AppModel::noteJobFinished() {
    ++jobRevision_;
    notifyChanged();
}

void AppModel::startHeavyJob(std::string title, std::vector<std::string> words,
                             std::function<void(JobViewModel&)> onFinished) {
    // No originating wizard: a failed start then raises only the alert, and the job offers no way
    // back to a setup.
    startHeavyJob(title, words, std::move(onFinished), nullptr);
}

void AppModel::setWizard(std::shared_ptr<Observable> wizard) {
    wizard_ = std::move(wizard);
    notifyChanged();
}

void AppModel::openWizard(const ArchiveWizardDrive& drive) {
    // Checked before the wizard is created, so a refused request leaves any wizard already open in
    // place.
    if (jobs_->isBusy()) {
        raiseAlert("A job is already running",
                   "Wait for it to finish (or cancel it) before starting another.");
        return;
    }
    auto wizard = ArchiveWizardViewModel::create(
        drive, jobs_, settings_, queue_, wizardPreflight_,
        [weak = std::weak_ptr<AppModel*>(self_)](ArchiveWizardViewModel& origin, const std::string& title,
                                                 const std::vector<std::string>& arguments) {
            const auto self = weak.lock();
            if (!self) return;
            AppModel& model = **self;
            // Takes a share of the wizard before setWizard(nullptr) drops the model's own. This
            // closure was given to that wizard, so it must stay alive while the call runs; the
            // share then travels on with the job.
            auto kept = origin.shared_from_this();
            model.setWizard(nullptr);
            model.startHeavyJob(title, arguments, nullptr, std::move(kept));
        });
    setWizard(wizard);
    // Posted so that the preflight starts after the wizard has been set and observers told. The
    // weak pointer skips it if the wizard is gone by then.
    queue_.post([weak = std::weak_ptr<ArchiveWizardViewModel>(wizard)] {
        if (const auto shown = weak.lock()) shown->runPreflight();
    });
}

AppModel::StartJob AppModel::startJobCallback() {
    // The callback can be stored beyond the model's life; called after that, it does nothing.
    return [weak = std::weak_ptr<AppModel*>(self_)](const std::string& title,
                                                    const std::vector<std::string>& arguments,
                                                    std::function<void(JobViewModel&)> onFinished) {
        if (const auto self = weak.lock())
            (*self)->startHeavyJob(title, arguments, std::move(onFinished), nullptr);
    };
}

void AppModel::reopenOriginatingWizard() {
    // The local copy keeps the wizard alive once activeJobWizard_ is reset. Resetting first also
    // means a second call returns early instead of reopening it again.
    auto wizard = activeJobWizard_;
    if (!wizard) return;
    activeJobWizard_.reset();
    closeJob();
    setWizard(wizard);
}

void AppModel::startHeavyJob(const std::string& title, const std::vector<std::string>& arguments,
                             std::function<void(JobViewModel&)> onFinished,
                             std::shared_ptr<ArchiveWizardViewModel> originatingWizard) {
    std::shared_ptr<CliJob> job;
    try {
        // Nothing about the job is stored before this succeeds, so a failed start leaves the
        // active job and its wizard unchanged.
        job = jobs_->startHeavy(arguments);
    } catch (const std::exception& error) {
        // Back to the capture's setup, with everything the user chose.
        if (originatingWizard) setWizard(originatingWizard);
        raiseAlert("Could not start the job", error.what());
        return;
    }
    auto view = JobViewModel::create(job, title, originatingWizard != nullptr, queue_);
    const std::weak_ptr<AppModel*> weak = self_;
    const std::weak_ptr<JobViewModel> weakView = view;
    // The steps run in a fixed order: the finished view leaves the unfinished list, a mount is
    // registered, the caller's callback runs, then observers are told. A caller or observer that
    // looks at the mounts therefore finds the new one already registered.
    view->onFinished = [weak, onFinished, originatingWizard](JobViewModel& finished) {
        const auto self = weak.lock();
        if (!self) return;
        // The caller of finish() holds the view model while this runs.
        std::erase_if((*self)->unfinishedJobs_, [&](const auto& held) { return held.get() == &finished; });
        if (const auto& mounted = finished.aggregator().mounted()) (*self)->mounts_->registerMount(*mounted);
        if (onFinished) onFinished(finished);
        (*self)->noteJobFinished();
        // The administrator prompt was dismissed or failed, so the engine never
        // ran: back to the capture's setup with every choice kept, and why.
        const auto launchError = finished.job() ? finished.job()->launchErrorText() : std::nullopt;
        // A launch error without a wizard ends here, since there is no setup to return to.
        if (!launchError || !originatingWizard) return;
        // After this callback: reopening drops the job, whose callback this is.
        (*self)->queue_.post([weak, originatingWizard, text = *launchError] {
            const auto app = weak.lock();
            // By the time this runs the user may have closed the job or started another.
            // activeJobWizard_ then no longer matches, and the newer state is left alone.
            if (!app || (*app)->activeJobWizard_ != originatingWizard) return;
            (*app)->reopenOriginatingWizard();
            (*app)->raiseAlert("The capture did not start", text);
        });
    };
    // Each callback keeps its job view model (and so itself) alive while it
    // runs: dropping the active job would otherwise free the running closure.
    view->onClose = [weak, weakView] {
        const auto keep = weakView.lock();
        if (const auto self = weak.lock()) {
            (*self)->activeJobWizard_.reset();
            (*self)->closeJob();
        }
    };
    view->onRetrySourceOffline = [weak, weakView, title, arguments, onFinished, originatingWizard] {
        // Besides the view, this protects the closure's own captures: title and onFinished are
        // still read after closeJob has dropped the active job.
        const auto keep = weakView.lock();
        const auto self = weak.lock();
        if (!self) return;
        // A copy, because the captured arguments are const here. They are reused unchanged when
        // the view offers no offline retry words.
        std::vector<std::string> retry = arguments;
        if (keep)
            if (auto words = keep->sourceOfflineRetryArguments()) retry = std::move(*words);
        (*self)->activeJobWizard_.reset();
        (*self)->closeJob();
        (*self)->startHeavyJob(title, retry, onFinished, originatingWizard);
    };
    // The callback stays unset for jobs that did not come from a wizard, as there are no choices
    // to review.
    if (originatingWizard) {
        view->onReviewBestEffort = [weak, weakView, originatingWizard] {
            const auto keep = weakView.lock();
            const auto self = weak.lock();
            if (!self) return;
            // Changes the kept wizard before it is shown again, so it opens with best-effort
            // chosen and the advanced options expanded.
            originatingWizard->setConsistencyMode("best-effort");
            originatingWizard->setAdvancedOptionsExpanded(true);
            (*self)->activeJobWizard_.reset();
            (*self)->closeJob();
            (*self)->setWizard(originatingWizard);
        };
    }
    // Moved only now, after the callbacks above have taken their own copies.
    activeJobWizard_ = std::move(originatingWizard);
    // Keeps the view alive until it finishes, even if the user closes the job page first;
    // onFinished removes it again.
    unfinishedJobs_.push_back(view);
    presentJob(view);
}

void AppModel::raiseAlert(std::string title, std::string message) {
    alert_ = AppAlert::make(std::move(title), std::move(message));
    notifyChanged();
}

void AppModel::dismissAlert() {
    // With no alert showing, observers are not disturbed.
    if (!alert_) return;
    alert_.reset();
    notifyChanged();
}

RunningJobGuard::TerminationAdvice AppModel::terminationAdvice() const {
    // A job counts as running until its aggregator has an exit code. With no such job the advice
    // is asked for without a title.
    if (activeJob_ && !activeJob_->aggregator().exitCode())
        // The title, not the command words: a note may span lines.
        return RunningJobGuard::adviceForTermination(activeJob_->title());
    return RunningJobGuard::adviceForTermination(std::nullopt);
}

std::string JobIndicator::percentText(double pct) {
    char buffer[64];
    // %.1f never reads the locale's decimal mark here: the app keeps the C numeric locale.
    std::snprintf(buffer, sizeof buffer, "%.1f%%", pct);
    return buffer;
}

// Reads the live job into plain values and leaves every decision to the overload below, which
// needs no job and can be called with chosen values.
JobIndicator JobIndicator::describe(const HeavyJobView& job) {
    const auto& aggregator = job.aggregator();
    return describe(aggregator.exitCode(), aggregator.pct(), aggregator.outcome(), job.outcomeText(),
                    aggregator.captureState() == "paused", job.pausePending(), aggregator.succeededInPart());
}

JobIndicator JobIndicator::describe(std::optional<std::int64_t> exitCode, double pct, JobOutcome outcome,
                                    const std::string& outcomeText, bool paused, bool pausing,
                                    bool succeededInPart) {
    JobIndicator indicator;
    // No exit code means the job is still running, so the outcome and its text are ignored on this
    // path.
    if (!exitCode) {
        // A pending pause still counts as progress; the kind changes only once the capture state
        // is "paused".
        indicator.kind = paused ? Kind::paused : Kind::progress;
        // The bar runs from 0 to 1: 42.5 percent gives 0.425, 130 is held at 1, and a value that
        // is not finite gives 0.
        const double value = std::isfinite(pct) ? pct / 100.0 : 0.0;
        indicator.barValue = value < 0 ? 0 : value > 1 ? 1 : value;
        indicator.progressLabel = "Progress " + percentText(pct);
        if (paused) {
            indicator.bannerStatus = "Paused at " + percentText(pct);
            indicator.chipStatus = "Paused";
        } else if (pausing) {
            // A slow drive finishes the block it is reading first, which can take many seconds.
            indicator.bannerStatus = "Pausing… " + percentText(pct);
            indicator.chipStatus = "Pausing…";
        } else {
            indicator.bannerStatus = percentText(pct);
            // At exactly 0 the chip says "Running…" while the banner says "0.0%"; from the first
            // progress on, both show the number.
            indicator.chipStatus = pct > 0 ? percentText(pct) : "Running…";
        }
        return indicator;
    }
    // The bar value and progress label keep their defaults for a finished job, which is described
    // by its kind and outcome text alone.
    switch (outcome) {
        case JobOutcome::Failed:
            indicator.kind = Kind::failed;
            break;
        case JobOutcome::DamageFound:
            indicator.kind = Kind::damaged;
            break;
        case JobOutcome::Cancelled:
            indicator.kind = Kind::cancelled;
            break;
        default:
            // Every outcome not named above counts as a success, and succeededInPart separates a
            // partial one from a full one. The flag has no effect on failed, damaged or cancelled
            // jobs.
            indicator.kind = succeededInPart ? Kind::partly : Kind::succeeded;
    }
    indicator.bannerStatus = outcomeText;
    indicator.chipStatus = outcomeText;
    return indicator;
}

}  // namespace tolvane
