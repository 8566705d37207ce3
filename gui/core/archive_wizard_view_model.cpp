/*
 * Holds the state behind one planned drive capture, checks it with the engine's doctor command and
 * hands over the capture command line once the gates are open. Setters change a field and notify;
 * those for folder, piece size and recovery percentage also discard the last check, because these
 * values are among its arguments. runPreflight sends the arguments through the runner, and
 * finishPreflight keeps the answer if they still match the current settings. The stored rows and
 * flags then feed the gate, the status texts and the folder name test. start goes on only while
 * canStart holds, and saves folder and signer before passing on the command.
 */
#include "core/archive_wizard_view_model.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/app_paths.h"
#include "core/byte_format.h"
#include "core/doctor_view_model.h"
#include "core/event_hub.h"
#include "core/unicode_text.h"

namespace tolvane {

std::string ArchiveWizardDrive::modelText() const { return model.empty() ? "(unknown model)" : model; }

// Reads the events in order, so a later doctor result overrides an earlier one. With no doctor
// result at all, resultOk keeps its default of false and the check cannot pass.
WizardPreflightOutcome judgeDoctorOutcome(const QueryOutcome& query) {
    WizardPreflightOutcome outcome;
    for (const CliEvent& event : query.events) {
        if (const auto* check = event.as<CheckEvent>()) {
            outcome.rows.emplace_back(*check);
        } else if (const auto* result = event.as<ResultEvent>()) {
            // Results of other commands are skipped, so they cannot set the verdict.
            if (result->cmd != "doctor") continue;
            const auto ok = result->raw.member("ok");
            // A missing "ok" or one that is not a boolean counts as false.
            outcome.resultOk = ok && ok->boolValue() ? *ok->boolValue() : false;
        }
    }
    // Rows outrank the exit code. With exit code 1 and three rows, the rows explain the problem
    // and no failure text is set; with exit code 1 and no row, the summary is all there is to
    // show. Exit code 0 without rows sets no failure text either.
    if (outcome.rows.empty() && query.exitCode != 0) {
        outcome.resultOk = false;
        outcome.failureText = query.failureSummary();
    }
    return outcome;
}

// The returned runner shares ownership of the job service but keeps a plain reference to the
// queue, so the queue must outlive the runner.
WizardPreflightRunner doctorPreflightRunner(std::shared_ptr<JobService> jobs, MainQueue& queue) {
    return [jobs = std::move(jobs), &queue](const std::vector<std::string>& arguments,
                                            std::function<void(WizardPreflightOutcome)> done) {
        std::vector<std::string> words = {"doctor"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::shared_ptr<CliJob> job;
        // A query that cannot be started becomes an ordinary outcome with a failure text, so the
        // caller's done callback has one path for both cases and the wizard does not stay in its
        // running state.
        try {
            job = jobs->startQuery(words);
        } catch (const std::exception& error) {
            WizardPreflightOutcome failed;
            failed.failureText = error.what();
            // The failure is posted to the queue like other main-thread work, not passed to done
            // by a direct call here. The return below keeps the moved-from done out of drainAsync.
            queue.post(
                [done = std::move(done), failed = std::move(failed)]() mutable { done(std::move(failed)); });
            return;
        }
        // The prompt problem is read here, when the query has been started, and kept for the rows
        // that arrive later.
        CliQuery::drainAsync(
            job, queue,
            [done = std::move(done), prompt = jobs->administratorPromptProblem()](QueryOutcome outcome) {
                // Judging comes first, so the test for empty rows sees what the engine sent,
                // before the prompt note works on the rows.
                WizardPreflightOutcome judged = judgeDoctorOutcome(outcome);
                DoctorRun::noteAdministratorPrompt(judged.rows, prompt);
                done(std::move(judged));
            });
    };
}

// The values these texts advise keeping repeat the field defaults in the header: level 12, 0
// threads, long distance on, 4 GiB pieces and a 256 MiB frame span. A changed default needs its
// text changed too.
const char* const ArchiveWizardViewModel::compressionGuidance =
    "Keep 12 for most archives. Choose 6 to 9 when finishing sooner matters more than a slightly smaller "
    "archive. "
    "Choose 15 or higher only when storage is tight and you can wait much longer; photos and video usually "
    "will not "
    "become smaller.";
const char* const ArchiveWizardViewModel::compressionThreadsGuidance =
    "Keep 0 to let Tolvane balance speed and responsiveness. Choose 1 or 2 when you need to keep using this "
    "computer "
    "or memory is limited. Choose more only when this computer can be dedicated to the capture.";
const char* const ArchiveWizardViewModel::longDistanceGuidance =
    "Keep this on for most drives, especially drives containing backups or duplicate folders. Turn it off "
    "only when "
    "memory is limited. It usually reduces archive size, but uses most of Tolvane's working memory.";
const char* const ArchiveWizardViewModel::chunkSizeGuidance =
    "Keep 4 GiB for normal hard drives and SSDs. Choose 1 GiB for an unreliable connection so less work is "
    "repeated "
    "after an interruption. Choose larger pieces only when having fewer files is important.";
const char* const ArchiveWizardViewModel::damageLimitGuidance =
    "Keep 256 MiB for most archives. Choose 64 MiB for especially valuable data when extra storage is "
    "acceptable. "
    "Choose 0 only for a disposable copy: damage to one part could make an entire archive piece unreadable.";
const char* const ArchiveWizardViewModel::signerGuidance =
    "Optional. The SHA-1 or SHA-256 fingerprint of a signing identity in ~/.config/tolvane/identities. Leave "
    "blank "
    "to keep the archive unsigned, which is the default and fully recoverable.";
const char* const ArchiveWizardViewModel::systemDriveWarning =
    "This is the startup disk running Linux right now. Files can change while Tolvane reads them, so the "
    "archive may "
    "not be perfectly consistent. The safest option is to connect this drive to another computer or start "
    "from a "
    "recovery environment.";

// The constructor is private, so the object is made with new inside the class. It must be owned by
// a shared_ptr: start calls shared_from_this, and the check callback reaches the wizard through
// weak_from_this.
std::shared_ptr<ArchiveWizardViewModel> ArchiveWizardViewModel::create(
    ArchiveWizardDrive drive, std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
    MainQueue& queue, WizardPreflightRunner preflight, StartJob startJob) {
    return std::shared_ptr<ArchiveWizardViewModel>(
        new ArchiveWizardViewModel(std::move(drive), std::move(jobs), std::move(settings), queue,
                                   std::move(preflight), std::move(startJob)));
}

ArchiveWizardViewModel::ArchiveWizardViewModel(ArchiveWizardDrive drive, std::shared_ptr<JobService> jobs,
                                               std::shared_ptr<SettingsStore> settings, MainQueue& queue,
                                               WizardPreflightRunner preflight, StartJob startJob)
    : id_(makeUuid()),
      drive_(std::move(drive)),
      jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      queue_(queue),
      preflight_(std::move(preflight)),
      startJob_(std::move(startJob)),
      busy_(queue) {
    // The fields are set directly, not through the setters, so construction neither notifies nor
    // touches the check state. The startup disk begins with "live", other drives with "strict".
    outputDirectory_ = settings_->settings().lastOutputDirectory;
    signerFingerprint_ = settings_->settings().signerFingerprint;
    consistencyMode_ = drive_.isSystemDrive ? "live" : "strict";
}

// Text of blanks alone gives an empty string. For a tab, a space, "/a b" and a final space, first
// is 2 and last is 5, so four characters are kept and the inner space stays.
std::string ArchiveWizardViewModel::trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Works on the text alone and does not look at the disk, so the folder need not exist and links
// are not resolved. With home /home/u, "~/x/../y" gives /home/u/y. "~bob" is not expanded: it
// counts as a relative name under the working directory.
std::string ArchiveWizardViewModel::absoluteFolder(const std::string& typed,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& workingDirectory) {
    const std::string folder = trimBlanks(typed);
    if (folder.empty()) return {};
    std::filesystem::path path(folder);
    // For "~" alone the offset is min(1, 2) = 1, which leaves an empty rest instead of reading
    // past the end. home joined with it ends in a slash, which is removed below.
    if (folder == "~" || folder.starts_with("~/"))
        path = home / folder.substr(std::min<std::size_t>(folder.size(), 2));
    else if (path.is_relative())
        path = workingDirectory / path;
    std::string normal = path.lexically_normal().string();
    // Normalising keeps a trailing slash, so "/mnt/a/" and "/mnt/a" would otherwise differ when
    // the check arguments are compared. The size test keeps the root "/" from becoming empty.
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string ArchiveWizardViewModel::effectiveOutputDirectory() const {
    // The engine may run as root in root's home, so it only ever gets the
    // folder the app itself would have meant.
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    // If the working directory cannot be read, relative folders are taken from the root, so the
    // result is still absolute.
    if (ec) here = "/";
    return absoluteFolder(outputDirectory_, AppPaths::homeDirectory(), here);
}

// Compares the raw text, so even an added blank discards the check although the effective folder
// stays the same. It starts no check by itself when none is running; that is left to the caller.
void ArchiveWizardViewModel::setOutputDirectory(const std::string& folder) {
    if (folder == outputDirectory_) return;
    outputDirectory_ = folder;
    invalidatePreflight();
    // The comparison in finishPreflight misses a folder that was changed and then changed back
    // while the check ran. This request makes sure that one more check follows in that case too.
    if (preflightRunning_) preflightRerunRequested_ = true;
    notifyChanged();
}

// One setter serves the public text fields, chosen by member pointer. None of them is in the
// doctor arguments, so the check stays valid; a new label can change the archive folder name, so
// that test alone runs again.
void ArchiveWizardViewModel::setText(std::string ArchiveWizardViewModel::*field, const std::string& value) {
    if (this->*field == value) return;
    this->*field = value;
    if (field == &ArchiveWizardViewModel::label) checkArchiveFolderName();
    notifyChanged();
}

namespace {
// low must not exceed high. For the range 1 to 22, 30 becomes 22 and 0 becomes 1.
std::int64_t clampTo(std::int64_t value, std::int64_t low, std::int64_t high) {
    return std::min(std::max(value, low), high);
}
}  // namespace

void ArchiveWizardViewModel::setZstdLevel(std::int64_t value) {
    zstdLevel_ = clampTo(value, 1, 22);
    notifyChanged();
}

void ArchiveWizardViewModel::setZstdThreads(std::int64_t value) {
    zstdThreads_ = clampTo(value, 0, 64);
    notifyChanged();
}

void ArchiveWizardViewModel::setZstdLongDistance(bool value) {
    zstdLongDistance_ = value;
    notifyChanged();
}

// There is a lower bound but no upper one. The comparison uses the value after the bound: with 1
// set, entering 0 gives 1 again and the finished check is kept.
void ArchiveWizardViewModel::setChunkGib(std::int64_t value) {
    const std::int64_t before = chunkGib_;
    chunkGib_ = std::max<std::int64_t>(value, 1);
    if (chunkGib_ != before) invalidatePreflight();
    notifyChanged();
}

// The span is not among the doctor arguments, so the check survives a change, as it does for the
// compression settings.
void ArchiveWizardViewModel::setFrameSpanMib(std::int64_t value) {
    frameSpanMib_ = clampTo(value, 0, 4096);
    notifyChanged();
}

// Goes into the doctor arguments like the piece size, so a real change discards the check. At 100,
// entering 150 is clamped to 100 and discards nothing.
void ArchiveWizardViewModel::setPar2Redundancy(std::int64_t value) {
    const std::int64_t before = par2Redundancy_;
    par2Redundancy_ = clampTo(value, 1, 100);
    if (par2Redundancy_ != before) invalidatePreflight();
    notifyChanged();
}

void ArchiveWizardViewModel::setRescueMode(const std::string& value) {
    rescueMode_ = value;
    notifyChanged();
}

void ArchiveWizardViewModel::setConsistencyMode(const std::string& value) {
    consistencyMode_ = value;
    notifyChanged();
}

void ArchiveWizardViewModel::setCaptureDriveHealth(bool value) {
    captureDriveHealth_ = value;
    notifyChanged();
}

void ArchiveWizardViewModel::setSignerFingerprint(const std::string& value) {
    signerFingerprint_ = value;
    notifyChanged();
}

void ArchiveWizardViewModel::setAllowSystemDrive(bool value) {
    allowSystemDrive_ = value;
    notifyChanged();
}

void ArchiveWizardViewModel::setAdvancedOptionsExpanded(bool value) {
    advancedOptionsExpanded_ = value;
    notifyChanged();
}

// The confirmation does not last: invalidatePreflight and each check that completes with an answer
// for the current settings take it back, because it was given for the earlier result.
void ArchiveWizardViewModel::setDestinationConfirmed(bool value) {
    destinationConfirmed_ = value;
    notifyChanged();
}

// Closes the gate by clearing preflightRan_ and preflightOk_. It leaves a running check alone and
// does not notify, so callers do that themselves once their new value is in place.
void ArchiveWizardViewModel::invalidatePreflight() {
    checks_.clear();
    preflightOk_ = false;
    engineChecksOk_ = false;
    preflightRan_ = false;
    preflightFailure_.clear();
    destinationConfirmationRequired_ = false;
    destinationConfirmed_ = false;
}

// The words are also the identity of a check: finishPreflight compares them to see whether an
// answer is still current. A new setting that affects doctor belongs here, and its setter must
// call invalidatePreflight. Drive 2 with the defaults and no folder gives "--drive 2
// --chunk-size-gib 4 --par2-redundancy 100", without "--out".
std::vector<std::string> ArchiveWizardViewModel::preflightArguments(std::int64_t driveNumber,
                                                                    std::int64_t chunkGib,
                                                                    std::int64_t par2Redundancy,
                                                                    const std::string& outputDirectory) {
    std::vector<std::string> words = {"--drive",           std::to_string(driveNumber),
                                      "--chunk-size-gib",  std::to_string(chunkGib),
                                      "--par2-redundancy", std::to_string(par2Redundancy)};
    const std::string folder = trimBlanks(outputDirectory);
    if (!folder.empty()) {  // callers pass the absolute folder
        words.push_back("--out");
        words.push_back(folder);
    }
    return words;
}

// Returns whether the check passed and whether the user must confirm the destination. The two are
// independent: an advisory destination row that is ok asks for confirmation while the check still
// passes.
std::pair<bool, bool> ArchiveWizardViewModel::evaluate(const WizardPreflightOutcome& outcome) {
    bool confirmation = false;
    bool rowsPass = true;
    for (const CheckRow& row : outcome.rows) {
        if (row.isAdvisory && row.key.rfind("destination:", 0) == 0) confirmation = true;
        // A failed "admin" row does not block by itself, since the password can be asked for when
        // the capture starts. It blocks when the prompt is certain to be missing. A failed row
        // with another key blocks even if it is advisory.
        if (!row.ok && (row.key != "admin" || row.promptCertainlyMissing)) rowsPass = false;
    }
    const bool ok = !outcome.failureText && outcome.resultOk && rowsPass;
    return {ok, confirmation};
}

std::vector<std::string> ArchiveWizardViewModel::currentPreflightArguments() const {
    return preflightArguments(drive_.number, chunkGib_, par2Redundancy_, effectiveOutputDirectory());
}

// At most one check runs at a time; calls made meanwhile collapse into a single further run. The
// previous rows and preflightOk_ stay until the answer comes, which is why canStart also tests
// preflightRunning_.
void ArchiveWizardViewModel::runPreflight() {
    if (preflightRunning_) {
        preflightRerunRequested_ = true;
        return;
    }
    preflightRerunRequested_ = false;
    preflightFailure_.clear();
    // Set before the runner is called, so that even a runner that answers at once finds the state
    // finishPreflight expects to end.
    preflightRunning_ = true;
    busy_.start("Checking source and destination…",
                "A drive that is slow to respond may take about 15 seconds.");
    notifyChanged();
    // A check still running when the wizard is dropped ends unobserved.
    std::vector<std::string> arguments = currentPreflightArguments();
    // The callback carries its own copy of the arguments, because the fields may have changed by
    // the time the answer arrives.
    preflight_(arguments, [weak = weak_from_this(), arguments](WizardPreflightOutcome outcome) {
        if (const auto self = weak.lock()) self->finishPreflight(arguments, std::move(outcome));
    });
}

void ArchiveWizardViewModel::finishPreflight(const std::vector<std::string>& checked,
                                             WizardPreflightOutcome outcome) {
    busy_.stop();
    // Must be cleared before either runPreflight call below, which would otherwise just note a
    // request and start nothing.
    preflightRunning_ = false;
    if (currentPreflightArguments() != checked) {
        // The folder, piece size or recovery percentage changed meanwhile:
        // this answer is for other settings, so it is dropped and asked again.
        preflightRerunRequested_ = false;
        // The request is already cleared, since this new run serves it as well. Otherwise a
        // second, identical check would follow.
        notifyChanged();
        runPreflight();
        return;
    }
    // A check that could not be completed still counts as run, so the texts show the failure and
    // not "Waiting to run".
    if (outcome.failureText) {
        checks_.clear();
        preflightOk_ = false;
        preflightRan_ = true;
        preflightFailure_ = *outcome.failureText;
    } else {
        const auto [ok, confirmation] = evaluate(outcome);
        // evaluate has read the rows by now, so they can be moved away.
        checks_ = std::move(outcome.rows);
        destinationConfirmationRequired_ = confirmation;
        destinationConfirmed_ = false;
        engineChecksOk_ = ok;
        preflightOk_ = ok;
        preflightRan_ = true;
        // Needs preflightRan_ and engineChecksOk_ already set: it returns early without the first
        // and works out preflightOk_ from the second.
        checkArchiveFolderName();
    }
    notifyChanged();
    if (preflightRerunRequested_) {
        preflightRerunRequested_ = false;
        runPreflight();
    }
}

// Worked out anew at each call from the current options, drive, host name and UTC date, so the
// name is not fixed when a check ends.
std::string ArchiveWizardViewModel::archiveFolderName() const {
    return ArchiveCommandBuilder::archiveFolderName(commandOptions(), drive_.model, drive_.serial,
                                                    ArchiveCommandBuilder::hostNameForFolders(),
                                                    ArchiveCommandBuilder::utcDateToday());
}

// Can be repeated without harm: it drops its earlier row and derives preflightOk_ again from the
// engine's verdict. If label "a" is taken, the check fails; after a change to a free "b", the row
// goes and preflightOk_ returns to engineChecksOk_ without another doctor run.
void ArchiveWizardViewModel::checkArchiveFolderName() {
    // There is no finished result to add to before a check or after one that failed to complete.
    if (!preflightRan_ || !preflightFailure_.empty()) return;
    std::erase_if(checks_, [](const CheckRow& row) { return row.key == takenFolderNameKey; });
    bool taken = false;
    if (hasOutputDirectory()) {
        const std::filesystem::path folder =
            std::filesystem::path(effectiveOutputDirectory()) / archiveFolderName();
        // The error code overload keeps a failed lookup from throwing. A path whose status cannot
        // be determined this way counts as not taken.
        std::error_code ec;
        // Any entry of that name, a link too: the engine makes its folder only where nothing is.
        taken = std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
        if (taken)
            checks_.emplace_back(
                takenFolderNameKey, "The archive destination already exists", false, false,
                "Tolvane will not overwrite or add files to the existing path: " + folder.string() +
                    ". Enter a different Archive name, or choose a different Save location. If the existing "
                    "folder is an interrupted capture, open Archives and use Resume instead.");
    }
    preflightOk_ = engineChecksOk_ && !taken;
}

void ArchiveWizardViewModel::browseOutput(const ChooseDirectory& choose) {
    const auto chosen =
        choose("Choose where Tolvane should create the archive",
               "Choose a folder on a different disk with enough free space. Tolvane creates the "
               "archive inside it.",
               outputDirectory_);
    // A cancelled panel leaves the folder and the check as they were.
    if (!chosen) return;
    setOutputDirectory(*chosen);
    // Queued, so the check starts after this call has returned, and held weakly, so the wizard may
    // be gone by then. It runs even when the same folder was chosen again, in which case
    // setOutputDirectory changed nothing.
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->runPreflight();
    });
}

// Covers what the user has to settle: folder, passed check and acknowledgements. Passing states
// such as a running check or a busy job service are left to canStart, so they do not move the
// workflow step back from 3 to 2.
bool ArchiveWizardViewModel::gateOpen() const {
    if (!hasOutputDirectory() || !preflightRan_ || !preflightOk_) return false;
    if (destinationConfirmationRequired_ && !destinationConfirmed_) return false;
    if (drive_.isSystemDrive && !allowSystemDrive_) return false;
    return true;
}

int ArchiveWizardViewModel::currentWorkflowStep() const { return gateOpen() ? 3 : 2; }

bool ArchiveWizardViewModel::canStart() const {
    return gateOpen() && !preflightRunning_ && !commandRefusal() && !jobs_->isBusy();
}

// Names the first condition that is unmet, so the order matters: a failed check is reported before
// a missing confirmation, and a refused text comes after both.
std::string ArchiveWizardViewModel::createHelpText() const {
    if (!hasOutputDirectory()) return "Choose a save location first.";
    if (preflightRunning_) return "Wait for the readiness check to finish.";
    if (!preflightRan_) return "Check the source and destination first.";
    if (!preflightOk_) {
        if (const CheckRow* row = promptRow(); row && row->promptCertainlyMissing)
            return "Tolvane cannot ask for the administrator password a capture needs. " + row->promptProblem;
        return "Resolve the failed readiness item before creating the archive.";
    }
    if (destinationConfirmationRequired_ && !destinationConfirmed_)
        return "Confirm that the destination is separate from the source and has enough free space.";
    if (drive_.isSystemDrive && !allowSystemDrive_)
        return "Read and confirm the startup-disk limitation first.";
    if (const auto refusal = commandRefusal()) return *refusal;
    // Reached when the check passed although a row reports a prompt problem, that is, when the
    // prompt is doubtful but not certainly missing.
    if (const CheckRow* row = promptRow())
        return "The required checks passed, but the administrator password prompt may not appear. " +
               row->promptProblem;
    return "The required checks passed. You can create the archive.";
}

// The tests stand in the same order as in safetyTone, so that wording and colour agree. A state
// added to one needs its counterpart in the other.
std::string ArchiveWizardViewModel::safetyStatusText() const {
    if (preflightRunning_) return "Checking this computer…";
    if (!preflightFailure_.empty()) return "Could not complete check";
    if (!preflightRan_) return "Waiting to run";
    if (!preflightOk_) return "Needs attention";
    // A check without a folder says nothing about the destination.
    if (!hasOutputDirectory()) return "Save location needed";
    if (destinationConfirmationRequired_ && !destinationConfirmed_) return "Confirmation needed";
    // Without a password prompt the capture cannot start, whatever else is ready.
    if (promptRow()) return "Password prompt may not appear";
    return "Ready to create";
}

CheckTone ArchiveWizardViewModel::safetyTone() const {
    if (preflightRunning_) return CheckTone::warning;
    if (!preflightFailure_.empty()) return CheckTone::danger;
    if (!preflightRan_) return CheckTone::warning;
    if (!preflightOk_) return CheckTone::danger;
    if (!hasOutputDirectory()) return CheckTone::warning;
    if (destinationConfirmationRequired_ && !destinationConfirmed_) return CheckTone::warning;
    if (promptRow()) return CheckTone::warning;
    return CheckTone::success;
}

// Speaks of a finished check. Before the first one preflightOk_ is false, which would give the
// text about a blocking problem, so callers should look at preflightRan_ first.
std::string ArchiveWizardViewModel::preflightSummary() const {
    if (!preflightFailure_.empty())
        return "Tolvane could not complete the readiness check: " + preflightFailure_;
    if (!preflightOk_)
        return "Tolvane found a blocking problem. Follow the instruction in the failed row, then run the "
               "check again.";
    if (!hasOutputDirectory())
        return "Tolvane checked the source and this computer. Choose a save location so that it can check "
               "the destination too.";
    if (destinationConfirmationRequired_ && !destinationConfirmed_)
        return "Automated checks passed, but Linux could not identify every destination detail. Confirm the "
               "destination statement below to continue.";
    const std::string confirmed =
        "Tolvane confirmed the selected source, destination write access, file-size compatibility, and "
        "enough free space for the displayed planning estimate. The source and destination are different "
        "physical disks, or you confirmed the destination when Linux could not identify it.";
    if (const CheckRow* row = promptRow())
        return "Not ready: the administrator password prompt may not appear, and the capture cannot start "
               "without it. " +
               confirmed + " " + row->promptProblem;
    std::string ready = "Ready. " + confirmed;
    if (!jobs_->appRunsAsRoot())
        ready += " An administrator password will be requested when the capture starts.";
    return ready;
}

CheckTone ArchiveWizardViewModel::preflightSummaryTone() const {
    if (!preflightOk_ || !preflightFailure_.empty()) return CheckTone::danger;
    return hasOutputDirectory() && !promptRow() ? CheckTone::success : CheckTone::warning;
}

// The pointer leads into checks_ and is valid until the rows change, as they do when a check ends,
// a label is set or the check is discarded.
const CheckRow* ArchiveWizardViewModel::promptRow() const {
    for (const CheckRow& row : checks_)
        if (row.lacksPrompt()) return &row;
    return nullptr;
}

std::string ArchiveWizardViewModel::createTooltip() const {
    // Asked first, because a process that already runs as root needs no password, whatever the
    // rows say.
    if (jobs_->appRunsAsRoot()) return "Starts the capture.";
    if (const CheckRow* row = promptRow()) return "Starts the capture. " + row->promptProblem;
    return "Starts the capture. An administrator password will be requested.";
}

// Picks the drive notes that begin with one of three phrases and joins them in their order with
// line breaks, with none at the end. Other notes are left out; without a match the text is empty.
std::string ArchiveWizardViewModel::sourceLimitations() const {
    std::string text;
    for (const std::string& note : drive_.notes) {
        if (note.rfind("Optical capture", 0) != 0 && note.rfind("Floppy capture", 0) != 0 &&
            note.rfind("Removable media", 0) != 0)
            continue;
        if (!text.empty()) text += '\n';
        text += note;
    }
    return text;
}

std::string ArchiveWizardViewModel::selectedDriveDetail() const {
    return ByteFormat::human(drive_.sizeBytes) + " · Disk " + std::to_string(drive_.number) + " · " +
           (drive_.bus.empty() ? "unknown bus" : drive_.bus);
}

std::string ArchiveWizardViewModel::archiveNameSummary() const {
    const std::string name = trimBlanks(label);
    // A label of blanks alone counts as no name here.
    return name.empty() ? "A dated folder name will be used" : name;
}

namespace {
// An unknown value falls back to the first choice, so the list must not be empty. The result
// refers to an element of the given list, which must outlive its use.
const ArchiveOptionChoice& choiceFor(const std::vector<ArchiveOptionChoice>& choices,
                                     const std::string& value) {
    for (const auto& choice : choices)
        if (choice.value == value) return choice;
    return choices.front();
}
}  // namespace

const ArchiveOptionChoice& ArchiveWizardViewModel::selectedRescueMode() const {
    return choiceFor(ArchiveOptionCatalog::rescueModes(), rescueMode_);
}

const ArchiveOptionChoice& ArchiveWizardViewModel::selectedConsistencyMode() const {
    return choiceFor(ArchiveOptionCatalog::consistencyModes(), consistencyMode_);
}

std::optional<std::string> ArchiveWizardViewModel::consistencyNotice() const {
    if (drive_.isSystemDrive || consistencyMode_ == "strict") return std::nullopt;
    // Any mode other than "best-effort" that gets this far, such as "live", takes the second
    // wording.
    const std::string lead = consistencyMode_ == "best-effort"
                                 ? "Best effort source handling is selected"
                                 : "The source will remain available during capture";
    return lead + " \xE2\x80\x94 " + selectedConsistencyMode().tradeoff;
}

// A fresh snapshot of the fields. The folder name, the refusal and the final command are all made
// from it, so they agree with each other; a new option has to be copied here to reach the command.
ArchiveCommandOptions ArchiveWizardViewModel::commandOptions() const {
    ArchiveCommandOptions options;
    options.driveNumber = drive_.number;
    // The folder the wizard showed and checked, never a variant with blanks.
    options.outputDirectory = effectiveOutputDirectory();
    options.label = label;
    options.notes = notes;
    options.owner = owner;
    options.computer = computer;
    options.inUseFrom = inUseFrom;
    options.inUseTo = inUseTo;
    options.whyArchived = whyArchived;
    options.contentsSummary = contentsSummary;
    options.zstdLevel = zstdLevel_;
    options.zstdThreads = zstdThreads_;
    options.zstdLongDistance = zstdLongDistance_;
    options.chunkGib = chunkGib_;
    options.frameSpanMib = frameSpanMib_;
    options.par2Redundancy = par2Redundancy_;
    options.isSystemDrive = drive_.isSystemDrive;
    options.allowSystemDrive = allowSystemDrive_;
    options.rescueMode = rescueMode_;
    options.consistencyMode = consistencyMode_;
    options.captureDriveHealth = captureDriveHealth_;
    options.signerFingerprint = signerFingerprint_;
    return options;
}

std::optional<std::string> ArchiveWizardViewModel::commandRefusal() const {
    return ArchiveCommandBuilder::refusal(commandOptions());
}

void ArchiveWizardViewModel::start() {
    // Tested again here, so a call that arrives after the state has changed does nothing.
    if (!canStart()) return;
    std::vector<std::string> arguments;
    try {
        arguments = ArchiveCommandBuilder::build(commandOptions());
    } catch (const ArchiveCommandError&) {
        // Leaves before the settings are updated, so a command that could not be built is not
        // remembered.
        return;  // the gate already shows the refusal
    }
    const std::string folder = effectiveOutputDirectory();
    const std::string signer = text::trimWhitespace(signerFingerprint_);
    // Saved before the callback, so the values are stored whatever the callback does. The folder
    // is the absolute one: "~/a" is remembered as /home/u/a, and the next wizard does not depend
    // on its working directory.
    settings_->update([&](AppSettings& settings) {
        settings.lastOutputDirectory = folder;
        settings.signerFingerprint = signer;
    });
    // The callback may drop the app model's hold on this wizard.
    const auto keep = shared_from_this();
    startJob_(*this, startTitle(), arguments);
}

}  // namespace tolvane
