#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/archive_command_builder.h"
#include "core/archive_option_catalog.h"
#include "core/busy_state.h"
#include "core/check_row.h"
#include "core/cli_query.h"
#include "core/job_service.h"
#include "core/observable.h"
#include "core/settings_store.h"

namespace tolvane {

// What the capture wizard needs of the drive it captures, as plain values, so
// the Drives page's row (or a test) can hand it over.
struct ArchiveWizardDrive {
    std::int64_t number = 0;
    std::string model;
    std::string bus;
    std::uint64_t sizeBytes = 0;
    bool isSystemDrive = false;
    bool unresponsive = false;
    std::vector<std::string> notes;
    std::string retentionAdvice;
    std::string adapterAdvice;
    std::string serial = {};  // as the drive event gives it; part of the archive folder's name

    // The model, or "(unknown model)" when the drive reports none.
    std::string modelText() const;
};

// One finished readiness check of the engine's doctor command.
struct WizardPreflightOutcome {
    std::vector<CheckRow> rows;
    bool resultOk = false;
    std::optional<std::string> failureText;  // the check could not be completed
};

// Runs "doctor" with the given words after it and hands the outcome to done on
// the main thread.
using WizardPreflightRunner = std::function<void(const std::vector<std::string>& arguments,
                                                 std::function<void(WizardPreflightOutcome)> done)>;

// The doctor query through the job service: rows from the check events, the
// last doctor result's "ok", and a failure text only when no row came and the
// engine did not end with 0 (or could not be started).
WizardPreflightRunner doctorPreflightRunner(std::shared_ptr<JobService> jobs, MainQueue& queue);
// The same judgement of a finished query, for tests and other runners.
WizardPreflightOutcome judgeDoctorOutcome(const QueryOutcome& outcome);

// Everything the capture wizard knows about one planned capture of one drive:
// the folder, the provenance texts, the capture choices, the acknowledgements
// and the readiness check for exactly this source and destination. It decides
// when Create works, words every check status, and builds the archive command
// line that it hands to the app model. Main thread only.
class ArchiveWizardViewModel : public Observable,
                               public std::enable_shared_from_this<ArchiveWizardViewModel> {
public:
    using StartJob = std::function<void(ArchiveWizardViewModel& wizard, const std::string& title,
                                        const std::vector<std::string>& arguments)>;
    // Opens the folder panel; nothing when the user cancels.
    using ChooseDirectory = std::function<std::optional<std::string>(
        const std::string& title, const std::string& message, const std::string& initialDirectory)>;

    static std::shared_ptr<ArchiveWizardViewModel> create(ArchiveWizardDrive drive,
                                                          std::shared_ptr<JobService> jobs,
                                                          std::shared_ptr<SettingsStore> settings,
                                                          MainQueue& queue, WizardPreflightRunner preflight,
                                                          StartJob startJob);

    const std::string& id() const { return id_; }
    const ArchiveWizardDrive& drive() const { return drive_; }
    BusyState& busy() { return busy_; }

    // Fields. Setters clamp and invalidate as the wizard's rules say; every
    // change notifies.
    const std::string& outputDirectory() const { return outputDirectory_; }
    void setOutputDirectory(const std::string& folder);
    std::string label, notes, owner, computer, inUseFrom, inUseTo, whyArchived, contentsSummary;
    void setText(std::string ArchiveWizardViewModel::*field, const std::string& value);

    std::int64_t zstdLevel() const { return zstdLevel_; }
    void setZstdLevel(std::int64_t value);
    std::int64_t zstdThreads() const { return zstdThreads_; }
    void setZstdThreads(std::int64_t value);
    bool zstdLongDistance() const { return zstdLongDistance_; }
    void setZstdLongDistance(bool value);
    std::int64_t chunkGib() const { return chunkGib_; }
    void setChunkGib(std::int64_t value);
    std::int64_t frameSpanMib() const { return frameSpanMib_; }
    void setFrameSpanMib(std::int64_t value);
    std::int64_t par2Redundancy() const { return par2Redundancy_; }
    void setPar2Redundancy(std::int64_t value);
    const std::string& rescueMode() const { return rescueMode_; }
    void setRescueMode(const std::string& value);
    const std::string& consistencyMode() const { return consistencyMode_; }
    void setConsistencyMode(const std::string& value);
    bool captureDriveHealth() const { return captureDriveHealth_; }
    void setCaptureDriveHealth(bool value);
    const std::string& signerFingerprint() const { return signerFingerprint_; }
    void setSignerFingerprint(const std::string& value);
    bool allowSystemDrive() const { return allowSystemDrive_; }
    void setAllowSystemDrive(bool value);
    bool advancedOptionsExpanded() const { return advancedOptionsExpanded_; }
    void setAdvancedOptionsExpanded(bool value);
    bool destinationConfirmed() const { return destinationConfirmed_; }
    void setDestinationConfirmed(bool value);

    // The readiness check.
    const std::vector<CheckRow>& checks() const { return checks_; }
    bool preflightRunning() const { return preflightRunning_; }
    bool preflightRan() const { return preflightRan_; }
    bool preflightOk() const { return preflightOk_; }
    const std::string& preflightFailure() const { return preflightFailure_; }
    bool destinationConfirmationRequired() const { return destinationConfirmationRequired_; }

    // Runs the check, or asks the running one for one more when it ends.
    void runPreflight();
    // The folder panel; a chosen folder becomes the folder and starts a check.
    void browseOutput(const ChooseDirectory& choose);
    // Hands the command line to the app model when the gate is open.
    void start();

    // Derived texts and gates.
    // The folder the wizard shows, checks, sends and remembers: blanks trimmed
    // and made absolute (absoluteFolder against the home and working folders).
    std::string effectiveOutputDirectory() const;
    bool hasOutputDirectory() const { return !effectiveOutputDirectory().empty(); }
    int currentWorkflowStep() const;
    std::string sourceLimitations() const;
    std::string selectedDriveDetail() const;
    std::string archiveNameSummary() const;
    const ArchiveOptionChoice& selectedRescueMode() const;
    const ArchiveOptionChoice& selectedConsistencyMode() const;
    // The warning under the consistency picker when the source stays available
    // ("<lead> — <trade-off>"); nothing for "strict" and for the startup disk.
    std::optional<std::string> consistencyNotice() const;
    std::string preflightSummary() const;
    // The summary notice's tone: success once every check passed for a chosen
    // folder, warning while only the folder is missing, danger otherwise.
    CheckTone preflightSummaryTone() const;
    std::string safetyStatusText() const;
    CheckTone safetyTone() const;
    std::string createHelpText() const;
    // The tooltip of "Create archive"; a password is mentioned only when one will be asked.
    std::string createTooltip() const;
    bool canStart() const;
    // A free text the engine would read as its own option; nothing otherwise.
    std::optional<std::string> commandRefusal() const;
    ArchiveCommandOptions commandOptions() const;
    std::string startTitle() const { return "Creating archive — " + drive_.modelText(); }
    // The name the engine would give the archive folder if the capture started now.
    std::string archiveFolderName() const;
    // The key of the check's row for an archive folder name already taken.
    static constexpr const char* takenFolderNameKey = "destination:archive-directory-already-exists";

    static std::vector<std::string> preflightArguments(std::int64_t driveNumber, std::int64_t chunkGib,
                                                       std::int64_t par2Redundancy,
                                                       const std::string& outputDirectory);
    // (ok, confirmationRequired) of a finished check.
    static std::pair<bool, bool> evaluate(const WizardPreflightOutcome& outcome);
    // The typed folder with blanks trimmed, "~" or "~/..." under home and any
    // other relative path under workingDirectory, lexically normal; empty stays empty.
    static std::string absoluteFolder(const std::string& typed, const std::filesystem::path& home,
                                      const std::filesystem::path& workingDirectory);
    // Spaces and tabs only; line breaks stay.
    static std::string trimBlanks(const std::string& text);

    static const char* const compressionGuidance;
    static const char* const compressionThreadsGuidance;
    static const char* const longDistanceGuidance;
    static const char* const chunkSizeGuidance;
    static const char* const damageLimitGuidance;
    static const char* const signerGuidance;
    static const char* const systemDriveWarning;

private:
    ArchiveWizardViewModel(ArchiveWizardDrive drive, std::shared_ptr<JobService> jobs,
                           std::shared_ptr<SettingsStore> settings, MainQueue& queue,
                           WizardPreflightRunner preflight, StartJob startJob);
    void invalidatePreflight();
    // Adds to a finished check whether the folder the capture would make is
    // there already (the engine then refuses it): a row saying so, and the
    // check no longer passes. Run again whenever the name can change.
    void checkArchiveFolderName();
    void finishPreflight(const std::vector<std::string>& checked, WizardPreflightOutcome outcome);
    // The words of a check for the current drive, piece size, recovery and folder.
    std::vector<std::string> currentPreflightArguments() const;
    bool gateOpen() const;
    // The checked admin row that says why the password prompt cannot (or may not) appear.
    const CheckRow* promptRow() const;

    std::string id_;
    ArchiveWizardDrive drive_;
    std::shared_ptr<JobService> jobs_;
    std::shared_ptr<SettingsStore> settings_;
    MainQueue& queue_;
    WizardPreflightRunner preflight_;
    StartJob startJob_;
    BusyState busy_;
    bool preflightRerunRequested_ = false;

    std::string outputDirectory_;
    std::int64_t zstdLevel_ = 12;
    std::int64_t zstdThreads_ = 0;
    bool zstdLongDistance_ = true;
    std::int64_t chunkGib_ = 4;
    std::int64_t frameSpanMib_ = 256;
    std::int64_t par2Redundancy_ = 100;
    std::string rescueMode_ = "none";
    std::string consistencyMode_;
    bool captureDriveHealth_ = true;
    std::string signerFingerprint_;
    bool allowSystemDrive_ = false;
    bool advancedOptionsExpanded_ = false;
    bool destinationConfirmed_ = false;
    std::vector<CheckRow> checks_;
    bool preflightRunning_ = false;
    bool preflightRan_ = false;
    bool preflightOk_ = false;
    bool engineChecksOk_ = false;  // the engine's rows alone
    std::string preflightFailure_;
    bool destinationConfirmationRequired_ = false;
};

}  // namespace tolvane
