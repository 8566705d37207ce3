/*
 * Finds the archive folders under the registered roots, asks the engine about each one, and turns
 * the answers into the cards, summary and message that the library shows. A scan is a chain of
 * callbacks: candidateDirectories runs in the background, scanNext queries one folder at a time,
 * readFromDisk runs in the background again, and finishScan publishes the outcome. The steps share
 * one ScanResults, while isScanning_ stays set from scan until the last step has ended. Changing
 * the roots saves them to the settings, adjusts the schedule status and then leads to a scan.
 */
#include "core/library_view_model.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/cli_query.h"
#include "core/library_view_model_internal.h"
#include "core/timestamp_parser.h"
#include "core/verification_history.h"

namespace tolvane {

namespace fs = std::filesystem;
using library_detail::isDirectory;
using library_detail::joined;
using library_detail::withoutTrailingSlashes;

namespace {

// Either file is enough. The error-code overloads do not throw, so a folder whose contents cannot
// be examined counts as holding no metadata.
bool holdsArchiveMetadata(const std::string& folder) {
    std::error_code ec;
    if (fs::exists(fs::path(folder) / "manifest.toml", ec)) return true;
    return fs::exists(fs::path(folder) / "capture-state.toml", ec);
}

// Cuts dots and spaces from both ends so the reason fits inside brackets or before a full stop:
// "Permission denied." becomes "Permission denied", and dots within the text stay. Text made up of
// nothing else leaves first at the end and last at the beginning, so the comparison fails and the
// result is empty.
std::string trimmedReason(std::string text) {
    const auto keep = [](char c) { return c != '.' && c != ' '; };
    const auto first = std::find_if(text.begin(), text.end(), keep);
    const auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

// The roots are a snapshot taken when the scan starts, so finishScan judges the same roots that
// were searched even if roots_ has changed in the meantime.
struct LibraryViewModel::ScanResults {
    std::vector<std::string> roots;
    Candidates candidates;
    // Pairs of folder and info result, in the order of candidates.dirs.
    std::vector<std::pair<std::string, ResultEvent>> answers;
    std::vector<std::string> silent;  // "folder (reason)" of each folder whose info query failed
};

// ---------------------------------------------------------------- folders

void LibraryViewModel::addRoot() {
    if (!panels_) return;
    const auto chosen = panels_->chooseDirectory("Choose a folder that contains archive directories", "", "");
    if (chosen) addRoot(*chosen);
}

void LibraryViewModel::addRoot(const std::string& path) {
    // The queued task holds a weak pointer, so it does not keep the model alive and does nothing
    // once the model is gone.
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    queue_.post([weak, path] {
        if (auto self = weak.lock()) self->addRootAwaiting(path);
    });
}

void LibraryViewModel::addRootAwaiting(const std::string& path, Done done) {
    // A path that is already registered is not added twice, but the scan below still runs. The
    // comparison is on the exact string, so "/a" and "/a/" are two roots.
    if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) {
        roots_.push_back(path);
        const auto roots = roots_;
        settings_->update([&](AppSettings& s) { s.archiveRoots = roots; });
        // Set the schedule status before notifying, so that listeners see the new folders and the
        // matching status together.
        rootsChanged();
        notifyChanged();
    }
    scan(std::move(done));
}

void LibraryViewModel::removeRoot(const std::string& path) {
    // Removing a path that is not registered changes no root, yet the settings are still written
    // and a scan still follows.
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

// Changes the status text and nothing else; the installed schedule keeps its folders until
// enableSchedule registers it again. Having no folders left gets a text of its own.
void LibraryViewModel::rootsChanged() {
    if (!scheduleEnabled_) return;
    scheduleStatus_ =
        roots_.empty() ? library_detail::kScheduleFoldersGone : library_detail::kScheduleFoldersChanged;
}

// Looks at each root and its direct children, no deeper. A root that is not a directory goes to
// missing; one that exists but cannot be listed goes to unreadable with the reason in brackets.
// The set removes duplicates: with "/a" and "/a/b" both registered, an archive in "/a/b" is
// returned once.
LibraryViewModel::Candidates LibraryViewModel::candidateDirectories(const std::vector<std::string>& roots) {
    Candidates out;
    std::set<std::string> found;  // exact bytes: folders differing only in case are two folders
    for (const auto& root : roots) {
        if (!isDirectory(root)) {
            out.missing.push_back(root);
            continue;
        }
        // Done before the listing, so a root that is itself an archive is kept even when its
        // contents cannot be listed.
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
            // The file system root needs its own case, since joining with another slash would give
            // "//name", which the set would treat as a different folder from "/name".
            const std::string child = base == "/" ? "/" + name : base + "/" + name;
            if (isDirectory(child) && holdsArchiveMetadata(child)) found.insert(child);
        }
        // A listing that fails partway keeps the children found so far and still reports the root
        // as unreadable.
        if (ec) out.unreadable.push_back(root + " (" + trimmedReason(ec.message()) + ")");
    }
    out.dirs.assign(found.begin(), found.end());
    // The set hands over the folders in byte order, and the stable sort keeps that order between
    // names the locale treats as equal, so the result does not depend on the order of the roots or
    // of the directory listing.
    std::stable_sort(out.dirs.begin(), out.dirs.end(), [](const std::string& a, const std::string& b) {
        return LibraryText::localeLess(a, b);
    });
    return out;
}

// ---------------------------------------------------------------- scan

void LibraryViewModel::queryInfo(const std::string& folder, std::function<void(InfoAnswer)> answer) {
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery({"info", folder});
    } catch (const std::exception& error) {
        answer({std::nullopt, trimmedReason(error.what())});
        return;
    }
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    CliQuery::drainAsync(job, queue_, [weak, answer = std::move(answer)](QueryOutcome outcome) {
        // With the model gone the answer is dropped, which is what lets scanNext and refreshCard
        // capture a bare this in their callbacks.
        if (!weak.lock()) return;
        // The engine's own reason goes to the user: nothing else records it.
        if (outcome.exitCode != 0) return answer({std::nullopt, trimmedReason(outcome.failureSummary())});
        // The first "info" result wins and other events are skipped. A zero exit code without such
        // a result still counts as no answer.
        for (const auto& event : outcome.events)
            if (const auto* result = event.as<ResultEvent>(); result && result->cmd == "info")
                return answer({*result, {}});
        answer({std::nullopt, "the engine gave no answer"});
    });
}

void LibraryViewModel::scan(Done done) {
    // A call during a running scan starts no second one and does not wait for the first: done runs
    // at once.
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
    // The background task works on its own copy, so roots_ can be edited while the disk is being
    // searched.
    const auto roots = roots_;
    inBackground<Candidates>([roots] { return candidateDirectories(roots); },
                             [results, done](LibraryViewModel& self, Candidates found) {
                                 results->candidates = std::move(found);
                                 self.scanNext(results, 0, done);
                             });
}

// Handles one folder and calls itself with the next index from the answer, so the queries run one
// after another. With three folders, indexes 0 to 2 are queried and index 3 moves on to the disk
// reading; with none, the first call goes straight there.
void LibraryViewModel::scanNext(std::shared_ptr<ScanResults> results, std::size_t index, Done done) {
    const auto& dirs = results->candidates.dirs;
    if (index >= dirs.size()) {
        const std::string historyPath = settings_->settings().verificationHistoryPath;
        std::vector<std::string> folders;
        // Folders that did not answer have no card, so their catalogs are not read.
        for (const auto& [folder, info] : results->answers) folders.push_back(folder);
        inBackground<DiskReading>([historyPath, folders] { return readFromDisk(historyPath, folders); },
                                  [results, done](LibraryViewModel& self, DiskReading reading) {
                                      self.finishScan(results, std::move(reading), done);
                                  });
        return;
    }
    const std::string folder = dirs[index];
    busy_->setDetail("Reading archive metadata — " + std::to_string(index + 1) + " of " +
                     std::to_string(dirs.size()) + " (" +
                     fs::path(withoutTrailingSlashes(folder)).filename().string() + ")");
    // A failed query is noted and the chain goes on, so one silent archive does not end the scan.
    // The captured results pointer keeps the folder list alive between the steps.
    queryInfo(folder, [this, results, index, done, folder](InfoAnswer answer) {
        if (answer.result)
            results->answers.emplace_back(folder, std::move(*answer.result));
        else
            results->silent.push_back(folder + " (" + answer.reason + ")");
        scanNext(results, index + 1, done);
    });
}

// Works from its arguments alone and touches no member, so it can run in the background.
LibraryViewModel::DiskReading LibraryViewModel::readFromDisk(const std::string& historyPath,
                                                             const std::vector<std::string>& folders) {
    DiskReading reading;
    reading.history = VerificationHistory::load(historyPath);
    // A history that cannot be loaded is replaced by an empty one, because the callers dereference
    // the pointer without checking it.
    if (!reading.history) reading.history = VerificationHistory::empty();
    for (const std::string& folder : folders)
        reading.catalogs[folder] = ArchiveCard::readCatalogPresence(folder);
    return reading;
}

void LibraryViewModel::finishScan(std::shared_ptr<ScanResults> results, DiskReading reading, Done done) {
    const std::shared_ptr<const VerificationHistory>& history = reading.history;
    const TimePoint now = TimestampParser::now();
    std::vector<ArchiveCard> cards = ArchiveCard::group(results->answers);
    const bool unexplained =
        !settings_->settings().copyMemoryExplained && settings_->settings().knownArchiveCopies.empty();

    // Every archive folder the scan saw, answering or not: an archive that did
    // not answer is still there, so none of its copies counts as gone.
    const std::set<std::string> seen(results->candidates.dirs.begin(), results->candidates.dirs.end());
    // Roots that are missing or could not be listed say nothing about the copies inside them, so
    // noteMissingCopies is told about them. Unreadable entries read "root (reason)" and are
    // matched with the bracket included: "/a" matches "/a (Permission denied)" but not "/ab
    // (Permission denied)".
    std::set<std::string> unreachable(results->candidates.missing.begin(), results->candidates.missing.end());
    for (const auto& root : results->roots)
        for (const auto& entry : results->candidates.unreadable)
            if (entry.starts_with(root + " (")) unreachable.insert(root);
    for (auto& card : cards) {
        card.apply(*history, now, overdueDays(), scheduleEnabled_);
        card.applyCatalogs(reading.catalogs);
        noteMissingCopies(card, seen, unreachable);
    }
    // Copied, not moved, because cards is still counted and tested below.
    archives_ = cards;

    // The notice is given on the first scan that finds cards; a scan that finds none leaves the
    // flag unset for a later one. Two cards with two and one replica paths are described as 2
    // archives and 3 copies.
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
    // Problems come first, since an unreachable folder may be why nothing was found. The hint to
    // add a folder appears only when there are roots, all could be read, and no card came out.
    if (!problems.empty())
        scanMessage_ = problems;
    else if (!cards.empty() || results->roots.empty())
        scanMessage_.clear();
    else
        scanMessage_ =
            "No archives were found in the folders you added. If your archives are somewhere else, choose "
            "Add "
            "folder to point Tolvane at them.";

    // The flag is cleared before done runs, so done may start another scan.
    const auto finish = [done](LibraryViewModel& self) {
        self.busy_->stop();
        self.isScanning_ = false;
        self.notifyChanged();
        if (done) done();
    };
    if (scheduleEnabled_ && agentManager_) {
        // Shows the new cards while systemd is still being asked. The scan counts as running until
        // that answer is in.
        notifyChanged();
        const auto agent = agentManager_;
        inBackground<std::optional<bool>>([agent] { return agent->isLoaded(); },
                                          [finish](LibraryViewModel& self, std::optional<bool> loaded) {
                                              self.setAgentAnswer(loaded);
                                              finish(self);
                                          });
        return;
    }
    finish(*this);
}

// Renews one card without a full scan. If the archive does not answer, the old card stays as it is
// and no change is announced.
void LibraryViewModel::refreshCard(const ArchiveCard& card, Done done) {
    // A copy, because the argument may refer into archives_, which a scan can replace before the
    // answer arrives.
    const ArchiveCard old = card;
    queryInfo(old.id(), [this, old, done](InfoAnswer answer) {
        if (!answer.result) {
            if (done) done();
            return;
        }
        const std::string historyPath = settings_->settings().verificationHistoryPath;
        const ResultEvent info = *answer.result;
        inBackground<DiskReading>(
            [historyPath, folders = old.replicaPaths] { return readFromDisk(historyPath, folders); },
            [old, info, done](LibraryViewModel& self, DiskReading reading) {
                ArchiveCard fresh(old.replicaPaths, info);
                fresh.apply(*reading.history, TimestampParser::now(), self.overdueDays(),
                            self.scheduleEnabled_);
                fresh.applyCatalogs(reading.catalogs);
                // The card is looked up again by id, since the list may have changed during the
                // query. If it has gone, nothing is put in its place.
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

// Returns an empty string when there is nothing to report, which finishScan takes as no problems.
// Each kind of problem adds its own sentence after the common opening, with separate wording for
// one entry and for several.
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
    // Each entry carries the engine's own reason in brackets.
    if (unreadableArchives.size() == 1)
        text += " One archive did not answer when asked about itself: " + unreadableArchives[0] + ".";
    else if (!unreadableArchives.empty())
        text += " " + std::to_string(unreadableArchives.size()) +
                " archives did not answer when asked about themselves: " + joined(unreadableArchives, ", ") +
                ".";
    return text;
}

// Based on the interval currently chosen, whether or not it has been applied to the schedule.
std::int64_t LibraryViewModel::overdueDays() const {
    return LaunchAgentManager::overdueDays(verificationEveryDays_);
}

}  // namespace tolvane
