#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/archive_card.h"
#include "core/busy_state.h"
#include "core/cli_event.h"
#include "core/file_search_result.h"
#include "core/job_service.h"
#include "core/launch_agent.h"
#include "core/observable.h"
#include "core/preservation_record.h"
#include "core/settings_store.h"
#include "core/verification_history.h"

namespace tolvane {

class JobViewModel;

// One row of the file search: a file the engine found.
struct SearchHit {
    FileSearchResult result;
    std::string id() const { return result.archiveId + "|" + result.path + "|" + result.sha256; }
    bool operator==(const SearchHit&) const = default;
};

// The modal questions the library asks. The app implements them with its
// desktop panels; tests answer them from a script. Main thread only; each call
// blocks until answered.
class LibraryPanels {
public:
    virtual ~LibraryPanels() = default;
    // The chosen folder, or nothing when the user cancels. An empty message
    // repeats the title; an empty start folder leaves the panel's default.
    virtual std::optional<std::string> chooseDirectory(const std::string& title, const std::string& message,
                                                       const std::string& initialDirectory) = 0;
    // The chosen file location, or nothing.
    virtual std::optional<std::string> saveFile(const std::string& title, const std::string& suggestedName,
                                                const std::string& initialDirectory) = 0;
    virtual void inform(const std::string& title, const std::string& message) = 0;
    // True when the first (confirming) button is chosen.
    virtual bool confirm(const std::string& title, const std::string& message,
                         const std::string& confirmTitle, const std::string& cancelTitle) = 0;
    // Shows the folder selected in the file manager.
    virtual void revealInFileManager(const std::string& path) = 0;
    // Opens a file with the desktop's default application.
    virtual void openFile(const std::string& path) = 0;
};

// The view model of the Archives page: the registered archive folders, the
// cards the scan builds from them, the copy memory, the per-archive jobs and
// check-all, the scheduled check and the file search. Lives as long as the app;
// main thread only. Work that waits (engine queries, folder listing, history,
// systemctl) resumes through the main queue and holds the model weakly.
class LibraryViewModel : public Observable, public std::enable_shared_from_this<LibraryViewModel> {
public:
    // Receives the finished job's view model.
    using JobCompletion = std::function<void(JobViewModel&)>;
    // Starts a heavy job in the job window: title, engine words, completion.
    using JobStarter = std::function<void(const std::string& title, const std::vector<std::string>& words,
                                          JobCompletion onFinished)>;
    using Done = std::function<void()>;

    static std::shared_ptr<LibraryViewModel> create(std::shared_ptr<JobService> jobs,
                                                    std::shared_ptr<SettingsStore> settings,
                                                    std::shared_ptr<const LaunchAgentManager> agentManager,
                                                    JobStarter startJob, MainQueue& queue);

    // The dialogs of addRoot(), the copy operations, extract and index. Without
    // panels those operations do nothing.
    void setPanels(std::shared_ptr<LibraryPanels> panels) { panels_ = std::move(panels); }

    // --- state ---
    const std::vector<std::string>& roots() const { return roots_; }
    const std::optional<std::string>& checkAllResult() const { return checkAllResult_; }
    void clearCheckAllResult();
    const std::string& attentionSummary() const { return attentionSummary_; }
    bool hasOverdue() const { return hasOverdue_; }
    const std::string& reassurance() const { return reassurance_; }
    const std::string& copyMemoryNotice() const { return copyMemoryNotice_; }
    void dismissCopyMemoryNotice();
    const std::vector<ArchiveCard>& archives() const { return archives_; }
    bool isScanning() const { return isScanning_; }
    const std::string& scanMessage() const { return scanMessage_; }
    BusyState& busy() { return *busy_; }
    const BusyState& busy() const { return *busy_; }
    SettingsStore& settings() { return *settings_; }

    // --- folders and scan ---
    // Asks for a folder with the panels, then addRoot(path).
    void addRoot();
    // Registers the folder (once) and rescans; returns at once.
    void addRoot(const std::string& path);
    // Registers the folder (once) and rescans; done runs after the rescan.
    void addRootAwaiting(const std::string& path, Done done = {});
    // Removes every entry equal to path and rescans.
    void removeRoot(const std::string& path);
    // A scan asked for while one runs returns at once (done runs then too).
    void scan(Done done = {});
    // Re-reads one card after a job; done runs when it has finished.
    void refreshCard(const ArchiveCard& card, Done done = {});

    struct Candidates {
        std::vector<std::string> dirs;
        std::vector<std::string> missing;
        std::vector<std::string> unreadable;  // "path (reason)"
        bool operator==(const Candidates&) const = default;
    };
    // The archive folders in and at the registered folders (one level deep).
    // Folders are told apart by their exact path bytes.
    static Candidates candidateDirectories(const std::vector<std::string>& roots);
    static std::string describeScanProblems(const std::vector<std::string>& missingRoots,
                                            const std::vector<std::string>& unreadableRoots,
                                            const std::vector<std::string>& unreadableArchives);

    // --- copy notes and summary ---
    static std::string describeMissingCopies(const std::vector<std::string>& gone);
    static std::string describeOfflineCopies(const std::vector<std::string>& offline);
    static std::string describeRetiredCopies(const std::vector<std::string>& retired);
    static std::string describeAttention(std::int64_t damaged, std::int64_t missingCopies,
                                         std::int64_t overdue);
    // uncheckedCopies: the copies of the checked archives whose own check has not passed yet.
    static std::string describeReassurance(std::int64_t archives, std::int64_t checkedArchives,
                                           std::int64_t uncheckedCopies, const std::string& lastCheckedText);
    static std::string describeCopyMemoryStart(std::int64_t archives, std::int64_t copies);

    // --- archive actions and check-all ---
    // verify, health, repair, mount, index-files, report: verb + " — " + name.
    void startArchiveJob(const ArchiveCard& card, const std::string& command, const std::string& verb,
                         const std::vector<std::string>& extra = {});
    static std::vector<std::string> arguments(const std::string& command, const ArchiveCard& card,
                                              const std::vector<std::string>& extra,
                                              const std::string& historyPath);
    static std::string repairConfirmationText(const ArchiveCard& card);
    // The question before checking every copy of these archives: it names the
    // copies whose recovery data is not whole, where only another copy can
    // mend a damaged piece that recovery data does not cover.
    static std::string checkAllConfirmationText(const std::vector<ArchiveCard>& archives);
    void resume(const ArchiveCard& card);
    void extract(const ArchiveCard& card);
    void indexFiles(const ArchiveCard& card);
    void printSummary(const ArchiveCard& card);
    void openRecovery(const ArchiveCard& card);
    // The draft the preservation editor opens with: the record kept on this
    // computer (else a new one), labelled with the card's name, with this
    // machine's copies remembered and the verification history folded in.
    // Nothing is saved. Throws the record's read and validation errors and the
    // history file's read error.
    PreservationRecord preservationRecord(const ArchiveCard& card) const;
    // The same from explicit inputs: the stored record's file and the machine name.
    static PreservationRecord preservationRecord(const ArchiveCard& card, const AppSettings& settings,
                                                 const std::filesystem::path& recordFile,
                                                 const std::string& machine);
    // This computer's host name.
    static std::string machineName();
    void checkAllCopies();
    static std::string summarise(const JobViewModel& job);
    static std::string describeCheckAllResult(std::optional<std::int64_t> exitCode, std::int64_t archives,
                                              std::int64_t copiesRepaired, std::int64_t copiesFailed,
                                              std::int64_t singleCopyArchives, std::int64_t chunksFromCopies,
                                              std::int64_t chunksFromRecoveryData);

    // --- copy bookkeeping ---
    void addCopy(const ArchiveCard& card);
    void askAboutUnfinishedCopies();
    void retireCopies(const ArchiveCard& card);
    void undoRetireCopies(const ArchiveCard& card);
    static std::string describeCopyFound(std::int64_t copies);
    static std::string describeCopyNotFound(const std::string& folder);
    static std::string describeUnfinishedCopy(const std::string& archiveName);

    // --- file search ---
    const std::string& searchQuery() const { return searchQuery_; }
    void setSearchQuery(std::string query);
    bool isSearching() const { return isSearching_; }
    const std::string& searchMessage() const { return searchMessage_; }
    const std::vector<SearchHit>& searchResults() const { return searchResults_; }
    bool canSearch() const;
    // done runs when the search has ended (or at once when it cannot start).
    void search(Done done = {});

    // --- scheduled checks ---
    std::int64_t verificationEveryDays() const { return verificationEveryDays_; }
    bool verificationFull() const { return verificationFull_; }
    bool verificationRepair() const { return verificationRepair_; }
    void setVerificationEveryDays(std::int64_t days);
    void setVerificationFull(bool full);
    void setVerificationRepair(bool repair);
    // The day stepper: one day at a time within 1 to the last day of the month
    // a run can fall on.
    static constexpr std::int64_t maxEveryDaysStep = LaunchAgentManager::lastRunDay;
    bool canStepVerificationEveryDays(std::int64_t by) const;
    void stepVerificationEveryDays(std::int64_t by);
    // "Every N day", with "s" unless N is 1.
    static std::string everyDaysText(std::int64_t days);
    bool scheduleEnabled() const { return scheduleEnabled_; }
    const std::string& scheduleStatus() const { return scheduleStatus_; }
    bool isScheduling() const { return isScheduling_; }
    const std::optional<bool>& agentLoaded() const { return agentLoaded_; }
    bool canEnableSchedule() const;
    // The pill beside the status: "Schedule enabled", "Schedule disabled", or
    // "Schedule not running" while it is on and systemd has its timer stopped.
    std::pair<std::string, CheckTone> schedulePill() const;
    static std::vector<std::string> schedulePillTexts();
    // The agent's line: empty while the schedule is off or systemd has not
    // been asked yet; otherwise what systemd answered, or that it could not
    // be asked (then no advice: none could work).
    std::string agentStateText() const;
    // Every text the agent's line can show, and the status texts that turning
    // the schedule on or off or changing its inputs shows in the ordinary
    // course: the page keeps room for the tallest, so nothing below moves.
    static std::vector<std::string> agentStateTexts();
    std::vector<std::string> scheduleStatusTexts() const;
    static std::string scheduleStatusText(bool enabled, std::int64_t everyDays, bool full);
    void enableSchedule(Done done = {});
    void disableSchedule(Done done = {});
    void runMissedCheckNow();

    // Use create().
    LibraryViewModel(std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
                     std::shared_ptr<const LaunchAgentManager> agentManager, JobStarter startJob,
                     MainQueue& queue);
    // Removes the private folders of the summaries it had written.
    ~LibraryViewModel() override;

private:
    struct ScanResults;
    // The engine's info result for the folder, else the engine's reason why not.
    struct InfoAnswer {
        std::optional<ResultEvent> result;
        std::string reason;
    };
    void queryInfo(const std::string& folder, std::function<void(InfoAnswer)> answer);
    void scanNext(std::shared_ptr<ScanResults> results, std::size_t index, Done done);
    // What a scan reads from disk after the engine has answered: the history
    // and the file lists each folder holds.
    struct DiskReading {
        std::shared_ptr<const VerificationHistory> history;
        std::map<std::string, ArchiveCard::CatalogPresence> catalogs;
    };
    static DiskReading readFromDisk(const std::string& historyPath, const std::vector<std::string>& folders);
    void finishScan(std::shared_ptr<ScanResults> results, DiskReading reading, Done done);
    // seen: every archive folder of the scan; unreachableRoots: registered
    // folders that are not there or could not be listed.
    void noteMissingCopies(ArchiveCard& card, const std::set<std::string>& seen,
                           const std::set<std::string>& unreachableRoots);
    void updateLibrarySummary(const std::vector<ArchiveCard>& cards);
    void rootsChanged();
    void scheduleInputsChanged();
    // The interval and choices of the schedule last saved, which is the one that runs.
    void takeSavedScheduleInputs();
    // Keeps systemd's answer; a status that says the saved schedule runs
    // follows it.
    void setAgentAnswer(std::optional<bool> loaded);
    // The status sentence of the schedule last saved, which is the one installed.
    std::string savedScheduleText() const;
    void notePendingCopy(const ArchiveCard& card);
    void clearPendingCopy(const std::string& archiveId);
    std::int64_t overdueDays() const;
    // Runs work on a background thread and hands its value to then on the main queue.
    template <typename T>
    void inBackground(std::function<T()> work, std::function<void(LibraryViewModel&, T)> then);
    // A summary file in a new folder of mode 0700 in the temporary directory; nothing when
    // the folder cannot be made (the engine then writes where it would).
    std::optional<std::filesystem::path> privateSummaryFile();

    std::shared_ptr<JobService> jobs_;
    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<const LaunchAgentManager> agentManager_;
    JobStarter startJob_;
    MainQueue& queue_;
    std::shared_ptr<LibraryPanels> panels_;
    std::unique_ptr<BusyState> busy_;

    std::vector<std::string> roots_;
    std::optional<std::string> checkAllResult_;
    std::string attentionSummary_;
    bool hasOverdue_ = false;
    std::string reassurance_;
    std::string copyMemoryNotice_;
    std::vector<ArchiveCard> archives_;
    bool isScanning_ = false;
    std::string scanMessage_;
    std::string searchQuery_;
    bool isSearching_ = false;
    std::string searchMessage_;
    std::vector<SearchHit> searchResults_;
    std::int64_t verificationEveryDays_ = 1;
    bool verificationRepair_ = false;
    bool verificationFull_ = false;
    bool scheduleEnabled_ = false;
    std::string scheduleStatus_;
    bool isScheduling_ = false;
    std::optional<bool> agentLoaded_;
    // Whether agentLoaded_ holds systemd's answer (nothing: it could not be
    // asked) rather than "not asked yet".
    bool agentAsked_ = false;
    // The last turn-off was refused and the units stayed: advice is to turn it off again.
    bool turnOffRefused_ = false;
    std::vector<std::filesystem::path> summaryFolders_;
};

}  // namespace tolvane
