#include "core/library_view_model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "core/cli_query.h"
#include "core/job_view_model.h"
#include "core/timestamp_parser.h"
#include "core/utf8_text.h"
#include "core/verification_history.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

std::string plural(std::int64_t count, const std::string& one, const std::string& many) {
    return count == 1 ? one : many;
}

// A path without its trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether path is folder itself or lies below it, compared byte for byte by
// whole path components: "/media/Disk" does not hold "/media/Disk2/x".
bool holds(const std::string& folder, const std::string& path) {
    const std::string base = withoutTrailingSlashes(folder);
    if (base.empty()) return false;
    if (path == base) return true;
    if (base == "/") return path.starts_with("/");
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool holdsArchiveMetadata(const std::string& folder) {
    std::error_code ec;
    if (fs::exists(fs::path(folder) / "manifest.toml", ec)) return true;
    return fs::exists(fs::path(folder) / "capture-state.toml", ec);
}

std::string trimmedReason(std::string text) {
    const auto keep = [](char c) { return c != '.' && c != ' '; };
    const auto first = std::find_if(text.begin(), text.end(), keep);
    const auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
    return first < last ? std::string(first, last) : std::string();
}

// The length of a leading blank (a Unicode space separator or a tab) at text[i], else 0.
std::size_t blankAt(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const std::size_t left = text.size() - i;
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (left >= 2 && byte(i) == 0xC2 && byte(i + 1) == 0xA0) return 2;  // U+00A0
    if (left >= 3) {
        const unsigned a = byte(i), b = byte(i + 1), c = byte(i + 2);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;               // U+1680
        if (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) return 3;  // U+2000..U+200A
        if (a == 0xE2 && b == 0x80 && c == 0xAF) return 3;               // U+202F
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;               // U+205F
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;               // U+3000
    }
    return 0;
}

// The query without blanks and tabs at both ends; line feeds stay.
std::string trimmedQuery(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t n = blankAt(text, start);
        if (n == 0) break;
        start += n;
    }
    std::size_t end = text.size();
    for (;;) {
        // Walk back to the start of the last character and test it.
        if (end <= start) break;
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        const std::size_t n = blankAt(text, k);
        if (n == 0 || k + n != end) break;
        end = k;
    }
    return text.substr(start, end - start);
}

}  // namespace

struct LibraryViewModel::ScanResults {
    std::vector<std::string> roots;
    Candidates candidates;
    std::vector<std::pair<std::string, ResultEvent>> answers;
    std::vector<std::string> silent;  // archive folders whose info query failed
};

template <typename T>
void LibraryViewModel::inBackground(std::function<T()> work, std::function<void(LibraryViewModel&, T)> then) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    std::thread([weak, queue, work = std::move(work), then = std::move(then)]() mutable {
        T value = work();
        queue->post([weak, then = std::move(then), value = std::move(value)]() mutable {
            if (auto self = weak.lock()) then(*self, std::move(value));
        });
    }).detach();
}

std::shared_ptr<LibraryViewModel> LibraryViewModel::create(
    std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
    std::shared_ptr<const LaunchAgentManager> agentManager, JobStarter startJob, MainQueue& queue) {
    return std::make_shared<LibraryViewModel>(std::move(jobs), std::move(settings), std::move(agentManager),
                                              std::move(startJob), queue);
}

LibraryViewModel::LibraryViewModel(std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
                                   std::shared_ptr<const LaunchAgentManager> agentManager,
                                   JobStarter startJob, MainQueue& queue)
    : jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      agentManager_(std::move(agentManager)),
      startJob_(std::move(startJob)),
      queue_(queue),
      busy_(std::make_unique<BusyState>(queue)) {
    const AppSettings& s = settings_->settings();
    roots_ = s.archiveRoots;
    verificationEveryDays_ = s.verificationEveryDays < 2 ? 1 : s.verificationEveryDays;
    verificationRepair_ = s.verificationRepair;
    verificationFull_ = s.verificationFull;
    scheduleEnabled_ = s.verificationScheduleEnabled;
    scheduleStatus_ = scheduleStatusText(scheduleEnabled_, verificationEveryDays_, verificationFull_);
}

void LibraryViewModel::clearCheckAllResult() {
    checkAllResult_.reset();
    notifyChanged();
}

void LibraryViewModel::dismissCopyMemoryNotice() {
    copyMemoryNotice_.clear();
    notifyChanged();
}

// ---------------------------------------------------------------- folders

void LibraryViewModel::addRoot() {
    if (!panels_) return;
    const auto chosen = panels_->chooseDirectory("Choose a folder that contains archive directories", "", "");
    if (chosen) addRoot(*chosen);
}

void LibraryViewModel::addRoot(const std::string& path) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    queue_.post([weak, path] {
        if (auto self = weak.lock()) self->addRootAwaiting(path);
    });
}

void LibraryViewModel::addRootAwaiting(const std::string& path, Done done) {
    if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) {
        roots_.push_back(path);
        const auto roots = roots_;
        settings_->update([&](AppSettings& s) { s.archiveRoots = roots; });
        rootsChanged();
        notifyChanged();
    }
    scan(std::move(done));
}

void LibraryViewModel::removeRoot(const std::string& path) {
    std::erase(roots_, path);
    const auto roots = roots_;
    settings_->update([&](AppSettings& s) { s.archiveRoots = roots; });
    rootsChanged();
    notifyChanged();
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    queue_.post([weak] {
        if (auto self = weak.lock()) self->scan();
    });
}

void LibraryViewModel::rootsChanged() {
    if (!scheduleEnabled_) return;
    scheduleStatus_ = roots_.empty()
                          ? "The existing schedule still uses its previous folders. Add a folder and "
                            "apply changes, or turn off the schedule."
                          : "Archive folders changed; choose Apply schedule changes.";
}

LibraryViewModel::Candidates LibraryViewModel::candidateDirectories(const std::vector<std::string>& roots) {
    Candidates out;
    std::set<std::string> found;  // exact bytes: folders differing only in case are two folders
    for (const auto& root : roots) {
        if (!isDirectory(root)) {
            out.missing.push_back(root);
            continue;
        }
        if (holdsArchiveMetadata(root)) found.insert(root);
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) {
            out.unreadable.push_back(root + " (" + trimmedReason(ec.message()) + ")");
            continue;
        }
        const std::string base = withoutTrailingSlashes(root);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            const std::string child = base == "/" ? "/" + name : base + "/" + name;
            if (isDirectory(child) && holdsArchiveMetadata(child)) found.insert(child);
        }
        if (ec) out.unreadable.push_back(root + " (" + trimmedReason(ec.message()) + ")");
    }
    out.dirs.assign(found.begin(), found.end());
    std::stable_sort(out.dirs.begin(), out.dirs.end(), [](const std::string& a, const std::string& b) {
        return LibraryText::localeLess(a, b);
    });
    return out;
}

// ---------------------------------------------------------------- scan

void LibraryViewModel::queryInfo(const std::string& folder,
                                 std::function<void(std::optional<ResultEvent>)> answer) {
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery({"info", folder});
    } catch (const std::exception&) {
        answer(std::nullopt);
        return;
    }
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    CliQuery::drainAsync(job, queue_, [weak, answer = std::move(answer)](QueryOutcome outcome) {
        if (!weak.lock()) return;
        if (outcome.exitCode != 0) return answer(std::nullopt);
        for (const auto& event : outcome.events)
            if (const auto* result = event.as<ResultEvent>(); result && result->cmd == "info")
                return answer(*result);
        answer(std::nullopt);
    });
}

void LibraryViewModel::scan(Done done) {
    if (isScanning_) {
        if (done) done();
        return;
    }
    isScanning_ = true;
    busy_->start("Scanning archive folders…",
                 "Looking for archive directories under the registered folders.");
    notifyChanged();
    auto results = std::make_shared<ScanResults>();
    results->roots = roots_;
    const auto roots = roots_;
    inBackground<Candidates>([roots] { return candidateDirectories(roots); },
                             [results, done](LibraryViewModel& self, Candidates found) {
                                 results->candidates = std::move(found);
                                 self.scanNext(results, 0, done);
                             });
}

void LibraryViewModel::scanNext(std::shared_ptr<ScanResults> results, std::size_t index, Done done) {
    const auto& dirs = results->candidates.dirs;
    if (index >= dirs.size()) {
        const std::string historyPath = settings_->settings().verificationHistoryPath;
        inBackground<std::shared_ptr<const VerificationHistory>>(
            [historyPath] { return VerificationHistory::load(historyPath); },
            [results, done](LibraryViewModel& self, std::shared_ptr<const VerificationHistory> history) {
                self.finishScan(results, history, done);
            });
        return;
    }
    const std::string folder = dirs[index];
    busy_->setDetail("Reading archive metadata — " + std::to_string(index + 1) + " of " +
                     std::to_string(dirs.size()) + " (" +
                     fs::path(withoutTrailingSlashes(folder)).filename().string() + ")");
    queryInfo(folder, [this, results, index, done, folder](std::optional<ResultEvent> answer) {
        if (answer)
            results->answers.emplace_back(folder, std::move(*answer));
        else
            results->silent.push_back(folder);
        scanNext(results, index + 1, done);
    });
}

void LibraryViewModel::finishScan(std::shared_ptr<ScanResults> results,
                                  std::shared_ptr<const VerificationHistory> history, Done done) {
    if (!history) history = VerificationHistory::empty();
    const TimePoint now = TimestampParser::now();
    std::vector<ArchiveCard> cards = ArchiveCard::group(results->answers);
    const bool unexplained =
        !settings_->settings().copyMemoryExplained && settings_->settings().knownArchiveCopies.empty();

    // Every archive folder the scan saw, answering or not: an archive that did
    // not answer is still there, so none of its copies counts as gone.
    const std::set<std::string> seen(results->candidates.dirs.begin(), results->candidates.dirs.end());
    std::set<std::string> unreachable(results->candidates.missing.begin(), results->candidates.missing.end());
    for (const auto& root : results->roots)
        for (const auto& entry : results->candidates.unreadable)
            if (entry.starts_with(root + " (")) unreachable.insert(root);
    for (auto& card : cards) {
        card.apply(history->forArchive(card.archiveId, now, overdueDays(), scheduleEnabled_));
        noteMissingCopies(card, seen, unreachable);
    }
    archives_ = cards;

    if (unexplained && !cards.empty()) {
        std::int64_t copies = 0;
        for (const auto& card : cards) copies += static_cast<std::int64_t>(card.replicaPaths.size());
        copyMemoryNotice_ = describeCopyMemoryStart(static_cast<std::int64_t>(cards.size()), copies);
        const std::string started = TimestampParser::formatInternetUtc(now);
        settings_->update([&](AppSettings& s) {
            s.copyMemoryExplained = true;
            s.copyMemoryStartedUtc = started;
        });
    }
    updateLibrarySummary(archives_);

    const std::string problems =
        describeScanProblems(results->candidates.missing, results->candidates.unreadable, results->silent);
    if (!problems.empty())
        scanMessage_ = problems;
    else if (!cards.empty() || results->roots.empty())
        scanMessage_.clear();
    else
        scanMessage_ =
            "No archives were found in the folders you added. If your archives are somewhere else, choose "
            "Add "
            "folder to point Tolvane at them.";

    const auto finish = [done](LibraryViewModel& self) {
        self.busy_->stop();
        self.isScanning_ = false;
        self.notifyChanged();
        if (done) done();
    };
    if (scheduleEnabled_ && agentManager_) {
        notifyChanged();
        const auto agent = agentManager_;
        inBackground<std::optional<bool>>([agent] { return agent->isLoaded(); },
                                          [finish](LibraryViewModel& self, std::optional<bool> loaded) {
                                              self.agentLoaded_ = loaded;
                                              finish(self);
                                          });
        return;
    }
    finish(*this);
}

void LibraryViewModel::refreshCard(const ArchiveCard& card, Done done) {
    const ArchiveCard old = card;
    queryInfo(old.id(), [this, old, done](std::optional<ResultEvent> answer) {
        if (!answer) {
            if (done) done();
            return;
        }
        const std::string historyPath = settings_->settings().verificationHistoryPath;
        const ResultEvent info = *answer;
        inBackground<std::shared_ptr<const VerificationHistory>>(
            [historyPath] { return VerificationHistory::load(historyPath); },
            [old, info, done](LibraryViewModel& self, std::shared_ptr<const VerificationHistory> history) {
                if (!history) history = VerificationHistory::empty();
                ArchiveCard fresh(old.replicaPaths, info);
                fresh.apply(history->forArchive(fresh.archiveId, TimestampParser::now(), self.overdueDays(),
                                                self.scheduleEnabled_));
                for (auto& existing : self.archives_) {
                    if (existing.id() == old.id()) {
                        existing = fresh;
                        break;
                    }
                }
                self.updateLibrarySummary(self.archives_);
                self.notifyChanged();
                if (done) done();
            });
    });
}

std::string LibraryViewModel::describeScanProblems(const std::vector<std::string>& missingRoots,
                                                   const std::vector<std::string>& unreadableRoots,
                                                   const std::vector<std::string>& unreadableArchives) {
    if (missingRoots.empty() && unreadableRoots.empty() && unreadableArchives.empty()) return "";
    std::string text =
        "Some of what Tolvane watches could not be read just now, so the list below may be incomplete.";
    if (missingRoots.size() == 1)
        text += " One folder is not there right now, which usually means a drive is disconnected: " +
                missingRoots[0] + ". It will be read again when it is back.";
    else if (!missingRoots.empty())
        text += " " + std::to_string(missingRoots.size()) +
                " folders are not there right now, which usually means a drive is disconnected: " +
                joined(missingRoots, ", ") + ". They will be read again when they are back.";
    if (unreadableRoots.size() == 1)
        text +=
            " One folder could not be opened, so nothing inside it is listed: " + unreadableRoots[0] + ".";
    else if (!unreadableRoots.empty())
        text += " " + std::to_string(unreadableRoots.size()) +
                " folders could not be opened, so nothing inside them is listed: " +
                joined(unreadableRoots, ", ") + ".";
    if (unreadableArchives.size() == 1)
        text += " One archive did not answer when asked about itself: " + unreadableArchives[0] +
                ". The archive.log file in that same folder records why.";
    else if (!unreadableArchives.empty())
        text += " " + std::to_string(unreadableArchives.size()) +
                " archives did not answer when asked about themselves: " + joined(unreadableArchives, ", ") +
                ". Each one keeps an archive.log in its own folder recording why.";
    return text;
}

std::int64_t LibraryViewModel::overdueDays() const {
    return LaunchAgentManager::overdueDays(verificationEveryDays_);
}

// ---------------------------------------------------------------- copy notes

void LibraryViewModel::noteMissingCopies(ArchiveCard& card, const std::set<std::string>& seen,
                                         const std::set<std::string>& unreachableRoots) {
    if (card.archiveId.empty()) return;
    const AppSettings& s = settings_->settings();
    // Exact path bytes, as the engine tells folders apart: two folders that
    // differ only in case are two copies.
    const std::set<std::string> present(card.replicaPaths.begin(), card.replicaPaths.end());
    std::vector<std::string> retired;
    if (auto it = s.retiredArchiveCopies.find(card.archiveId); it != s.retiredArchiveCopies.end())
        retired = it->second;
    const std::set<std::string> retiredSet(retired.begin(), retired.end());
    std::vector<std::string> sortedRetired = retired;
    std::sort(sortedRetired.begin(), sortedRetired.end());
    card.retiredCopyText = describeRetiredCopies(sortedRetired);

    std::vector<std::string> offline;
    std::vector<std::string> keep;  // archive folders that are there but did not answer
    if (auto it = s.knownArchiveCopies.find(card.archiveId); it != s.knownArchiveCopies.end()) {
        std::vector<std::string> gone;
        for (const auto& path : it->second) {
            if (present.count(path) || retiredSet.count(path)) continue;
            if (seen.count(path)) {
                keep.push_back(path);
                continue;
            }
            // The deepest registered folder holding the copy decides whether its drive is there.
            const std::string* owner = nullptr;
            for (const auto& root : roots_)
                if (holds(root, path) &&
                    (!owner || withoutTrailingSlashes(root).size() > withoutTrailingSlashes(*owner).size()))
                    owner = &root;
            if (!owner) continue;
            if (unreachableRoots.count(*owner) || !isDirectory(*owner))
                offline.push_back(path);
            else
                gone.push_back(path);
        }
        card.offlineCopyText = describeOfflineCopies(offline);
        card.missingCopyText = describeMissingCopies(gone);
        card.missingCopyPaths = gone;
    }
    std::vector<std::string> memory = card.replicaPaths;
    memory.insert(memory.end(), offline.begin(), offline.end());
    memory.insert(memory.end(), keep.begin(), keep.end());
    std::sort(memory.begin(), memory.end());
    memory.erase(std::unique(memory.begin(), memory.end()), memory.end());
    const auto stored = s.knownArchiveCopies.find(card.archiveId);
    if (stored != s.knownArchiveCopies.end() && stored->second == memory) return;
    const std::string id = card.archiveId;
    settings_->update([&](AppSettings& settings) { settings.knownArchiveCopies[id] = memory; });
}

void LibraryViewModel::updateLibrarySummary(const std::vector<ArchiveCard>& cards) {
    std::int64_t overdue = 0, damaged = 0, lost = 0, checked = 0, copies = 0;
    std::string lastChecked;
    bool haveLast = false;
    for (const auto& card : cards) {
        overdue += card.verificationOverdue ? 1 : 0;
        damaged += card.needsAttention ? 1 : 0;
        lost += card.missingCopyText.empty() ? 0 : 1;
        copies += static_cast<std::int64_t>(card.replicaPaths.size());
        if (card.everChecked) {
            ++checked;
            if (!haveLast) {
                lastChecked = card.lastCheckedText;
                haveLast = true;
            }
        }
    }
    hasOverdue_ = overdue > 0;
    attentionSummary_ = describeAttention(damaged, lost, overdue);
    if (!attentionSummary_.empty()) {
        reassurance_.clear();
        return;
    }
    const auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    lastChecked = replaceAll(replaceAll(lastChecked, "Checked ", "on "), ". Healthy.", "");
    reassurance_ = describeReassurance(static_cast<std::int64_t>(cards.size()), checked, copies, lastChecked);
}

std::string LibraryViewModel::describeMissingCopies(const std::vector<std::string>& gone) {
    if (gone.empty()) return "";
    if (gone.size() == 1)
        return "A copy of this archive is gone from a folder that is otherwise readable: " + gone[0] +
               ". Check the copies you still have, then make another one.";
    return std::to_string(gone.size()) +
           " copies of this archive are gone from folders that are otherwise readable: " +
           joined(gone, ", ") + ". Check the copies you still have, then make another one.";
}

std::string LibraryViewModel::describeOfflineCopies(const std::vector<std::string>& offline) {
    if (offline.empty()) return "";
    if (offline.size() == 1)
        return "One copy of this archive is on a folder that is not reachable right now, which usually means "
               "a "
               "drive is disconnected: " +
               offline[0] + ". Nothing is wrong, and it will be checked again when it is back.";
    return std::to_string(offline.size()) +
           " copies of this archive are on folders that are not reachable right now, which usually means a "
           "drive "
           "is disconnected: " +
           joined(offline, ", ") + ". Nothing is wrong, and it will be checked again when it is back.";
}

std::string LibraryViewModel::describeRetiredCopies(const std::vector<std::string>& retired) {
    if (retired.empty()) return "";
    if (retired.size() == 1)
        return "Not counting one copy you retired: " + retired[0] + ". Tolvane will not mention it again.";
    return "Not counting " + std::to_string(retired.size()) +
           " copies you retired: " + joined(retired, ", ") + ". Tolvane will not mention them again.";
}

std::string LibraryViewModel::describeAttention(std::int64_t damaged, std::int64_t missingCopies,
                                                std::int64_t overdue) {
    if (damaged > 0 || missingCopies > 0) {
        std::vector<std::string> items;
        if (damaged == 1) items.push_back("1 archive did not pass its last check");
        if (damaged > 1) items.push_back(std::to_string(damaged) + " archives did not pass their last check");
        if (missingCopies == 1) items.push_back("1 archive has lost a copy");
        if (missingCopies > 1) items.push_back(std::to_string(missingCopies) + " archives have lost a copy");
        if (overdue == 1) items.push_back("1 archive missed its scheduled check");
        if (overdue > 1) items.push_back(std::to_string(overdue) + " archives missed their scheduled check");
        return joined(items, ", and ") +
               ". The affected archives are marked below, each with what to do about it.";
    }
    if (overdue <= 0) return "";
    return (overdue == 1 ? std::string("1 archive missed its scheduled check, ")
                         : std::to_string(overdue) + " archives missed their scheduled check, ") +
           "most likely because the computer was off or asleep when it was due. Nothing is wrong yet: run "
           "the check "
           "now, or leave it for the next scheduled one.";
}

std::string LibraryViewModel::describeReassurance(std::int64_t archives, std::int64_t checkedArchives,
                                                  std::int64_t copies, const std::string& lastCheckedText) {
    if (archives == 0) return "";
    if (checkedArchives == 0)
        return "These archives have not been checked yet. Choose Check all copies to find out how they are "
               "doing. "
               "Nothing is wrong; Tolvane has simply not looked.";
    std::string text = "All " + std::to_string(copies) + " " + plural(copies, "copy", "copies") + " of " +
                       std::to_string(checkedArchives) + " " +
                       plural(checkedArchives, "archive", "archives") + " were healthy at the last check";
    if (!lastCheckedText.empty()) text += ", " + lastCheckedText;
    text += ".";
    if (archives > checkedArchives) {
        const std::int64_t d = archives - checkedArchives;
        text += " " + std::to_string(d) + " of them " + plural(d, "has", "have") + " not been checked yet.";
    }
    return text;
}

std::string LibraryViewModel::describeCopyMemoryStart(std::int64_t archives, std::int64_t copies) {
    if (archives == 0) return "";
    return "Tolvane is starting from what it can see today: " + std::to_string(copies) + " " +
           plural(copies, "copy", "copies") + " of " + std::to_string(archives) + " " +
           plural(archives, "archive", "archives") +
           ", in the folders you have added. From now on it will tell you if one of them goes missing. It "
           "cannot "
           "know about a copy it has never seen, so add the folder of any copy you want it to watch.";
}

// ---------------------------------------------------------------- actions

std::vector<std::string> LibraryViewModel::arguments(const std::string& command, const ArchiveCard& card,
                                                     const std::vector<std::string>& extra,
                                                     const std::string& historyPath) {
    std::vector<std::string> words{command, card.id()};
    if (command == "repair")
        for (std::size_t i = 1; i < card.replicaPaths.size(); ++i) {
            words.push_back("--replica");
            words.push_back(card.replicaPaths[i]);
        }
    if ((command == "verify" || command == "health") && !historyPath.empty()) {
        words.push_back("--history");
        words.push_back(historyPath);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

void LibraryViewModel::startArchiveJob(const ArchiveCard& card, const std::string& command,
                                       const std::string& verb, const std::vector<std::string>& extra) {
    const std::string title = verb + " — " + card.displayName();
    const auto words = arguments(command, card, extra, settings_->settings().verificationHistoryPath);
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    startJob_(title, words, [weak, queue, card](JobViewModel&) {
        queue->post([weak, card] {
            if (auto self = weak.lock()) self->refreshCard(card);
        });
    });
}

std::string LibraryViewModel::repairConfirmationText(const ArchiveCard& card) {
    const std::vector<std::string> others(card.replicaPaths.begin() + 1, card.replicaPaths.end());
    std::string source;
    if (others.empty())
        source =
            "\n\nNo other copy of this archive is in your library, so repair will use this archive's own "
            "recovery "
            "data alone. A second copy somewhere else would give it more to work with.";
    else
        source = "\n\nIt will draw good pieces from " +
                 (others.size() == 1 ? std::string("this copy:")
                                     : "these " + std::to_string(others.size()) + " copies:") +
                 "\n\n  " + joined(others, "\n  ") +
                 "\n\nAnything none of them has is rebuilt from this archive's own recovery data.";
    return "Repair can replace damaged archive pieces, regenerate recovery files, and rewrite archive "
           "checksums. It "
           "changes files inside:\n\n" +
           card.id() + source + "\n\nThe result is checked afterwards.";
}

void LibraryViewModel::resume(const ArchiveCard& card) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    startJob_("Resume capture — " + card.displayName(), {"resume", card.id()}, [weak, queue](JobViewModel&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

void LibraryViewModel::extract(const ArchiveCard& card) {
    if (!panels_) return;
    const auto target = panels_->saveFile("Extract raw image to…", card.dirName() + ".img",
                                          settings_->settings().lastOutputDirectory);
    if (!target) return;
    // The save panel has asked before an existing file is chosen; the engine
    // refuses to replace one unless told.
    startJob_("Extract — " + card.displayName(), {"extract", card.id(), *target, "--replace"}, {});
}

void LibraryViewModel::indexFiles(const ArchiveCard& card) {
    if (!panels_) return;
    // Removable volumes are mounted under /media on Linux.
    const auto volume = panels_->chooseDirectory(
        "Choose the mounted volume whose files should be added to this archive's search index", "", "/media");
    if (!volume) return;
    startArchiveJob(card, "index-files", "Build file-search index", {*volume});
}

void LibraryViewModel::printSummary(const ArchiveCard& card) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    const auto fallback = [weak, card] {
        if (auto self = weak.lock()) self->startArchiveJob(card, "report", "Print summary");
    };
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery({"report", card.id()});
    } catch (const std::exception&) {
        fallback();
        return;
    }
    CliQuery::drainAsync(job, queue_, [weak, fallback](QueryOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        if (outcome.exitCode == 0)
            for (const auto& event : outcome.events)
                if (const auto* result = event.as<ResultEvent>(); result && result->cmd == "report") {
                    const std::string path = result->raw.string("report");
                    if (path.empty() || !self->panels_) break;
                    self->panels_->openFile(path);
                    return;
                }
        fallback();
    });
}

void LibraryViewModel::openRecovery(const ArchiveCard& card) {
    if (panels_) panels_->openFile((fs::path(card.id()) / "RECOVERY.md").string());
}

std::string LibraryViewModel::machineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

PreservationRecord LibraryViewModel::preservationRecord(const ArchiveCard& card) const {
    return preservationRecord(card, settings_->settings(), PreservationRecord::localURL(card.archiveId),
                              machineName());
}

namespace {

// The lines of a text split at every line break (LF, CR, VT, FF, NEL, LS, PS);
// CRLF leaves an empty line, which the history reader skips.
std::vector<std::string> splitAtLineBreaks(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
            breakLength = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            breakLength = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength == 0) {
            line.push_back(text[i]);
            continue;
        }
        lines.push_back(std::move(line));
        line.clear();
        i += breakLength - 1;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

PreservationRecord LibraryViewModel::preservationRecord(const ArchiveCard& card, const AppSettings& settings,
                                                        const fs::path& recordFile,
                                                        const std::string& machine) {
    std::error_code ec;
    PreservationRecord record = fs::exists(recordFile, ec)
                                    ? PreservationRecord::read(recordFile, card.archiveId)
                                    : PreservationRecord(card.archiveId, card.displayName());
    record.label = card.displayName();
    std::vector<std::string> folders = card.replicaPaths;
    if (const auto known = settings.knownArchiveCopies.find(card.archiveId);
        known != settings.knownArchiveCopies.end())
        folders.insert(folders.end(), known->second.begin(), known->second.end());
    record.rememberCopies(folders, machine);
    const fs::path history = settings.verificationHistoryPath;
    if (!history.empty() && fs::exists(history, ec)) {
        if (fs::is_directory(history, ec))
            throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                                    "could not read " + history.string());
        std::ifstream in(history, std::ios::binary);
        if (!in.is_open())
            throw std::system_error(errno, std::generic_category(), "could not open " + history.string());
        std::string bytes;
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (in.bad())
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "could not read " + history.string());
        // Folder names are bytes on Linux and the engine writes them as they
        // are; one odd name must not make every record unopenable.
        record.applyHistory(splitAtLineBreaks(replaceInvalidUtf8(bytes)), machine);
    }
    return record;
}

void LibraryViewModel::checkAllCopies() {
    if (roots_.empty()) return;
    std::vector<std::string> words{"repair-set"};
    for (const auto& root : roots_) {
        words.push_back("--root");
        words.push_back(root);
    }
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    startJob_("Check and repair all copies", words, [weak, queue](JobViewModel& job) {
        auto self = weak.lock();
        if (!self) return;
        self->checkAllResult_ = summarise(job);
        self->notifyChanged();
        queue->post([weak] {
            if (auto again = weak.lock()) again->scan();
        });
    });
}

std::string LibraryViewModel::summarise(const JobViewModel& job) {
    const auto& result = job.aggregator().result();
    if (!result || result->cmd != "repair-set")
        return "The check did not finish. Open the job log to see why.";
    const auto count = [&](const char* key) {
        const auto value = result->raw.member(key);
        return value ? value->int64Value().value_or(0) : std::int64_t{0};
    };
    return describeCheckAllResult(job.aggregator().exitCode(), count("archives"), count("copies_repaired"),
                                  count("copies_failed"), count("single_copy_archives"),
                                  count("chunks_from_copies"), count("chunks_from_recovery_data"));
}

std::string LibraryViewModel::describeCheckAllResult(std::optional<std::int64_t> exitCode,
                                                     std::int64_t archives, std::int64_t copiesRepaired,
                                                     std::int64_t copiesFailed,
                                                     std::int64_t singleCopyArchives,
                                                     std::int64_t chunksFromCopies,
                                                     std::int64_t chunksFromRecoveryData) {
    if (!exitCode) return "The check did not finish.";
    if (copiesFailed >= 1)
        return std::to_string(copiesFailed) + " of " + std::to_string(copiesRepaired + copiesFailed) +
               " copies could not be repaired. Open the job log to see which ones and why. The copies that "
               "could be "
               "repaired were.";
    const std::string all = "All " + std::to_string(copiesRepaired) + " " +
                            plural(copiesRepaired, "copy", "copies") + " of " + std::to_string(archives) +
                            " " + plural(archives, "archive", "archives") + " ";
    if (chunksFromCopies != 0 || chunksFromRecoveryData != 0) {
        std::vector<std::string> clauses;
        if (chunksFromCopies >= 1)
            clauses.push_back(std::to_string(chunksFromCopies) + " damaged piece" +
                              plural(chunksFromCopies, " was", "s were") + " replaced from another copy");
        if (chunksFromRecoveryData >= 1)
            clauses.push_back(std::to_string(chunksFromRecoveryData) + " " +
                              plural(chunksFromRecoveryData, "was", "were") + " rebuilt from recovery data");
        return "Fixed. " + joined(clauses, ", and ") + ". " + all +
               "were checked afterwards and are healthy.";
    }
    std::string text = all + "are healthy. Nothing needed repairing.";
    if (singleCopyArchives >= 1)
        text +=
            " " + std::to_string(singleCopyArchives) +
            " of them has only one copy; a second copy somewhere else would let the two repair each other.";
    return text;
}

// ---------------------------------------------------------------- search

void LibraryViewModel::setSearchQuery(std::string query) {
    searchQuery_ = std::move(query);
    notifyChanged();
}

bool LibraryViewModel::canSearch() const {
    return !isSearching_ && !roots_.empty() && !trimmedQuery(searchQuery_).empty();
}

void LibraryViewModel::search(Done done) {
    const std::string query = trimmedQuery(searchQuery_);
    if (!canSearch()) {
        if (done) done();
        return;
    }
    isSearching_ = true;
    searchMessage_ = "Searching file indexes…";
    searchResults_.clear();
    notifyChanged();
    std::vector<std::string> words{"search"};
    for (const auto& root : roots_) {
        words.push_back("--root");
        words.push_back(root);
    }
    words.push_back("--query");
    words.push_back(query);
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery(words);
    } catch (const std::exception& error) {
        searchMessage_ = std::string("File search failed: ") + error.what();
        isSearching_ = false;
        notifyChanged();
        if (done) done();
        return;
    }
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    CliQuery::drainAsync(job, queue_, [weak, done](QueryOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        std::vector<SearchHit> hits;
        std::size_t malformed = 0;
        for (const auto& event : outcome.events) {
            if (const auto* file = event.as<FileEvent>()) hits.push_back(SearchHit{FileSearchResult(*file)});
            if (event.as<MalformedLine>()) ++malformed;
        }
        self->searchResults_ = std::move(hits);
        const auto count = static_cast<std::int64_t>(self->searchResults_.size());
        if (outcome.exitCode != 0) {
            self->searchMessage_ = "File search failed: " + outcome.failureSummary();
        } else {
            self->searchMessage_ = std::to_string(count) + " matching file" + plural(count, "", "s") + ".";
            if (malformed > 0)
                self->searchMessage_ +=
                    " Ignored " + std::to_string(malformed) + " malformed output line(s).";
        }
        self->isSearching_ = false;
        self->notifyChanged();
        if (done) done();
    });
}

// ---------------------------------------------------------------- schedule

void LibraryViewModel::setVerificationEveryDays(std::int64_t days) {
    verificationEveryDays_ = days;
    scheduleInputsChanged();
}

void LibraryViewModel::setVerificationFull(bool full) {
    verificationFull_ = full;
    scheduleInputsChanged();
}

void LibraryViewModel::setVerificationRepair(bool repair) {
    verificationRepair_ = repair;
    notifyChanged();
}

void LibraryViewModel::scheduleInputsChanged() {
    if (verificationEveryDays_ < 1) verificationEveryDays_ = 1;
    if (scheduleEnabled_) scheduleStatus_ = "Schedule settings changed; choose Apply schedule changes.";
    notifyChanged();
}

bool LibraryViewModel::canEnableSchedule() const { return !isScheduling_ && !roots_.empty(); }

std::string LibraryViewModel::agentStateText() const {
    if (!scheduleEnabled_ || !agentLoaded_) return "";
    return *agentLoaded_
               ? "systemd has the agent loaded."
               : "systemd does not have the agent loaded — choose Apply schedule changes to reinstall it.";
}

std::string LibraryViewModel::scheduleStatusText(bool enabled, std::int64_t everyDays, bool full) {
    if (!enabled) return "Automatic checks are off.";
    const std::string n = std::to_string(everyDays);
    return "Runs every " + n + " day" + (everyDays == 1 ? "" : "s") + " at 3:00 AM" +
           (full ? " with full-image verification." : " with a standard integrity check.") +
           " Runs fall on fixed days of the month (never closer together than " + n + " days).";
}

void LibraryViewModel::enableSchedule(Done done) {
    if (!canEnableSchedule() || !agentManager_) {
        if (done) done();
        return;
    }
    isScheduling_ = true;
    scheduleStatus_ = "Registering scheduled verification…";
    notifyChanged();
    const auto agent = agentManager_;
    const std::string cliPath = jobs_->cliPath().string();
    const auto roots = roots_;
    const std::string history = settings_->settings().verificationHistoryPath;
    const std::int64_t days = verificationEveryDays_;
    const bool full = verificationFull_;
    const bool repair = verificationRepair_;
    inBackground<LaunchAgentManager::Outcome>(
        [=] { return agent->registerAgent(cliPath, roots, history, days, full, repair); },
        [=](LibraryViewModel& self, LaunchAgentManager::Outcome outcome) {
            if (outcome.ok) {
                self.settings_->update([&](AppSettings& s) {
                    s.verificationScheduleEnabled = true;
                    s.verificationEveryDays = days;
                    s.verificationFull = full;
                    s.verificationRepair = repair;
                    s.verificationAgentLabel = agent->label();
                });
                self.scheduleEnabled_ = true;
                self.scheduleStatus_ = scheduleStatusText(true, days, full) + "\n" + outcome.detail;
            } else {
                self.scheduleStatus_ = "Could not enable schedule: " + outcome.detail;
            }
            self.isScheduling_ = false;
            self.notifyChanged();
            if (outcome.ok)
                self.scan(done);
            else if (done)
                done();
        });
}

void LibraryViewModel::disableSchedule(Done done) {
    if (isScheduling_ || !scheduleEnabled_ || !agentManager_) {
        if (done) done();
        return;
    }
    isScheduling_ = true;
    scheduleStatus_ = "Removing scheduled verification…";
    notifyChanged();
    const auto agent = agentManager_;
    inBackground<LaunchAgentManager::Outcome>(
        [agent] { return agent->remove(); },
        [done](LibraryViewModel& self, LaunchAgentManager::Outcome outcome) {
            if (outcome.ok) {
                self.settings_->update([](AppSettings& s) { s.verificationScheduleEnabled = false; });
                self.scheduleEnabled_ = false;
                self.agentLoaded_.reset();
                self.scheduleStatus_ = "Automatic checks are off.";
            } else {
                self.scheduleStatus_ = "Could not disable schedule: " + outcome.detail;
            }
            self.isScheduling_ = false;
            self.notifyChanged();
            if (outcome.ok)
                self.scan(done);
            else if (done)
                done();
        });
}

void LibraryViewModel::runMissedCheckNow() {
    if (roots_.empty()) return;
    auto words = LaunchAgentManager::buildArguments("", roots_, settings_->settings().verificationHistoryPath,
                                                    verificationFull_, verificationRepair_);
    words.erase(words.begin());
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    startJob_("Run the missed check", words, [weak, queue](JobViewModel&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

// ---------------------------------------------------------------- copies

void LibraryViewModel::notePendingCopy(const ArchiveCard& card) {
    if (card.archiveId.empty()) return;
    PendingCopyRecord record{card.id(), card.displayName(), TimestampParser::now(), false};
    const std::string id = card.archiveId;
    settings_->update([&](AppSettings& s) { s.pendingCopies[id] = record; });
}

void LibraryViewModel::clearPendingCopy(const std::string& archiveId) {
    if (!settings_->settings().pendingCopies.count(archiveId)) return;
    settings_->update([&](AppSettings& s) { s.pendingCopies.erase(archiveId); });
}

void LibraryViewModel::addCopy(const ArchiveCard& card) {
    if (!panels_) return;
    notePendingCopy(card);
    const std::size_t before = card.replicaPaths.size();
    panels_->revealInFileManager(card.id());
    const auto folder = panels_->chooseDirectory(
        "Choose the folder that now contains the copy",
        "Copy the archive folder somewhere else first, then choose the folder you put it in. Choose the "
        "folder that "
        "CONTAINS the copy, not the copy itself. Nothing is copied or changed by choosing a folder.",
        "");
    if (!folder) return;
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    const std::string archiveId = card.archiveId;
    const std::string chosen = *folder;
    queue_.post([weak, archiveId, chosen, before] {
        auto self = weak.lock();
        if (!self) return;
        self->addRootAwaiting(chosen, [weak, archiveId, chosen, before] {
            auto again = weak.lock();
            if (!again || !again->panels_) return;
            for (const auto& found : again->archives_) {
                if (archiveId.empty() || found.archiveId != archiveId) continue;
                if (found.replicaPaths.size() > before) {
                    again->clearPendingCopy(archiveId);
                    again->panels_->inform(
                        "Found it", describeCopyFound(static_cast<std::int64_t>(found.replicaPaths.size())));
                    return;
                }
                break;
            }
            again->panels_->inform("No copy found there yet", describeCopyNotFound(chosen));
        });
    });
}

void LibraryViewModel::askAboutUnfinishedCopies() {
    if (!panels_) return;
    // A copy of the map: answering changes the stored one.
    const auto pending = settings_->settings().pendingCopies;  // ordered by archive ID
    for (const auto& [archiveId, record] : pending) {
        const auto card = std::find_if(archives_.begin(), archives_.end(),
                                       [&](const ArchiveCard& c) { return c.archiveId == archiveId; });
        if (card == archives_.end()) continue;
        if (card->replicaPaths.size() >= 2) {
            clearPendingCopy(archiveId);
            continue;
        }
        if (record.reminded) continue;
        const std::string id = archiveId;
        settings_->update([&](AppSettings& s) { s.pendingCopies[id].reminded = true; });
        const bool choose = panels_->confirm("The second copy of " + record.archiveName,
                                             describeUnfinishedCopy(record.archiveName), "Choose the folder…",
                                             "I changed my mind");
        if (!choose) {
            clearPendingCopy(archiveId);
            continue;
        }
        const auto folder = panels_->chooseDirectory("Choose the folder that now contains the copy", "", "");
        clearPendingCopy(archiveId);
        if (!folder) continue;
        addRoot(*folder);
        return;
    }
}

void LibraryViewModel::retireCopies(const ArchiveCard& card) {
    if (card.archiveId.empty() || card.missingCopyPaths.empty() || !panels_) return;
    const bool one = card.missingCopyPaths.size() == 1;
    const std::string pronoun = one ? "it" : "them";
    const std::string message =
        joined(card.missingCopyPaths, "\n") + "\n\nTolvane will stop reporting " + pronoun +
        " as lost, and will stop counting " + pronoun +
        " among the copies you have. Nothing is deleted, and you can undo this from the "
        "same card.";
    if (!panels_->confirm(one ? "Retire this copy?" : "Retire these copies?", message,
                          one ? "Retire the copy" : "Retire the copies", "Cancel"))
        return;
    const std::string id = card.archiveId;
    const auto gone = card.missingCopyPaths;
    settings_->update([&](AppSettings& s) {
        auto& retired = s.retiredArchiveCopies[id];
        for (const auto& path : gone)
            if (std::find(retired.begin(), retired.end(), path) == retired.end()) retired.push_back(path);
        auto known = s.knownArchiveCopies[id];
        std::erase_if(known, [&](const std::string& path) {
            return std::find(retired.begin(), retired.end(), path) != retired.end();
        });
        s.knownArchiveCopies[id] = known;
    });
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    queue_.post([weak] {
        if (auto self = weak.lock()) self->scan();
    });
}

void LibraryViewModel::undoRetireCopies(const ArchiveCard& card) {
    if (card.archiveId.empty() || !settings_->settings().retiredArchiveCopies.count(card.archiveId)) return;
    const std::string id = card.archiveId;
    settings_->update([&](AppSettings& s) { s.retiredArchiveCopies.erase(id); });
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    queue_.post([weak] {
        if (auto self = weak.lock()) self->scan();
    });
}

std::string LibraryViewModel::describeCopyFound(std::int64_t copies) {
    return "Found it. This archive now has " + std::to_string(copies) +
           " copies, and each one can repair the others: a damaged piece in one is replaced with the good "
           "one from "
           "another.";
}

std::string LibraryViewModel::describeCopyNotFound(const std::string& folder) {
    return "I did not find a copy of this archive in " + folder +
           ". Has the copy finished?\n\nNothing is wrong with the archive you already have, and nothing was "
           "changed. "
           "The folder is now registered, so the copy will appear here on its own once it is complete -- "
           "choose "
           "Rescan to look again.";
}

std::string LibraryViewModel::describeUnfinishedCopy(const std::string& archiveName) {
    return "Earlier you started making a second copy of " + archiveName +
           ", and Tolvane has not seen it yet.\n\nIf the copy is finished, choose its folder now and it will "
           "be "
           "counted. If you changed your mind, say so and this will not be mentioned again.";
}

}  // namespace tolvane
