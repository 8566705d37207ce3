/*
 * Compares the copies of each archive remembered in the settings with those present now, words the
 * result for the cards and the library summary, and leads the user through adding or retiring a
 * copy. Three settings maps keyed by archive ID carry the state between calls: known, retired and
 * pending copies. noteMissingCopies fills the missing-copy text and paths that
 * updateLibrarySummary counts and retireCopies acts on, so it has to run before them. addCopy
 * leaves a pending record, which stays until enough copies are seen or the user answers
 * askAboutUnfinishedCopies.
 */
#include "core/library_view_model.h"

#include <algorithm>
#include <set>

#include "core/library_view_model_internal.h"
#include "core/timestamp_parser.h"

namespace tolvane {

using library_detail::holds;
using library_detail::isDirectory;
using library_detail::joined;
using library_detail::plural;
using library_detail::withoutTrailingSlashes;

// ---------------------------------------------------------------- copy notes

void LibraryViewModel::noteMissingCopies(ArchiveCard& card, const std::set<std::string>& seen,
                                         const std::set<std::string>& unreachableRoots) {
    // The archive ID is the key into the settings maps. A card without one keeps its fields as
    // they came, and nothing is remembered for it.
    if (card.archiveId.empty()) return;
    const AppSettings& s = settings_->settings();
    // Exact path bytes, as the engine tells folders apart: two folders that
    // differ only in case are two copies.
    const std::set<std::string> present(card.replicaPaths.begin(), card.replicaPaths.end());
    std::vector<std::string> retired;
    if (auto it = s.retiredArchiveCopies.find(card.archiveId); it != s.retiredArchiveCopies.end())
        retired = it->second;
    const std::set<std::string> retiredSet(retired.begin(), retired.end());
    // Sorting a second vector keeps the card's text in the same order from call to call, whatever
    // order the copies were retired in.
    std::vector<std::string> sortedRetired = retired;
    std::sort(sortedRetired.begin(), sortedRetired.end());
    card.retiredCopyText = describeRetiredCopies(sortedRetired);

    std::vector<std::string> offline;
    std::vector<std::string> keep;  // archive folders that are there but did not answer
    // Only remembered paths can be missed. Without an entry for this archive, the offline and
    // missing fields of the card stay untouched.
    if (auto it = s.knownArchiveCopies.find(card.archiveId); it != s.knownArchiveCopies.end()) {
        std::vector<std::string> gone;
        for (const auto& path : it->second) {
            // This test comes before the others, so a retired path can end up neither in the
            // offline text nor in the missing text.
            if (present.count(path) || retiredSet.count(path)) continue;
            // The path was met but is not among the card's replicas, so it is neither lost nor
            // offline. It goes back into the remembered list so that a later call still compares
            // it.
            if (seen.count(path)) {
                keep.push_back(path);
                continue;
            }
            // The deepest registered folder holding the copy decides whether its drive is there.
            const std::string* owner = nullptr;
            // With roots /a and /a/b, the copy /a/b/c belongs to /a/b: if that is an unplugged
            // mount point, the copy is offline even though /a still answers. Lengths are compared
            // without trailing slashes, or "/a///" (5) would outrank "/a/b" (4).
            for (const auto& root : roots_)
                if (holds(root, path) &&
                    (!owner || withoutTrailingSlashes(root).size() > withoutTrailingSlashes(*owner).size()))
                    owner = &root;
            // A path under no registered folder cannot be judged. It is not reported and not
            // remembered, so taking a folder off the list does not look like a lost copy.
            if (!owner) continue;
            // The set is searched with the root spelled exactly as in roots_, trailing slashes
            // included, so whoever fills it has to use the same spelling.
            if (unreachableRoots.count(*owner) || !isDirectory(*owner))
                offline.push_back(path);
            else
                gone.push_back(path);
        }
        // For an empty list these return an empty text, which also clears what the card said
        // before.
        card.offlineCopyText = describeOfflineCopies(offline);
        card.missingCopyText = describeMissingCopies(gone);
        card.missingCopyPaths = gone;
    }
    std::vector<std::string> memory = card.replicaPaths;
    memory.insert(memory.end(), offline.begin(), offline.end());
    memory.insert(memory.end(), keep.begin(), keep.end());
    // The comparison with the stored vector below depends on order. Sorted and free of duplicates,
    // the same set of paths gives the same vector, and an unchanged library causes no settings
    // update.
    std::sort(memory.begin(), memory.end());
    memory.erase(std::unique(memory.begin(), memory.end()), memory.end());
    const auto stored = s.knownArchiveCopies.find(card.archiveId);
    if (stored != s.knownArchiveCopies.end() && stored->second == memory) return;
    const std::string id = card.archiveId;
    // The lambda holds references to locals, so update has to run it before returning.
    settings_->update([&](AppSettings& settings) { settings.knownArchiveCopies[id] = memory; });
}

// Counts the cards and sets either the attention summary or the reassurance; the other one ends up
// empty. It reads missingCopyText, so the cards must already have been through noteMissingCopies.
void LibraryViewModel::updateLibrarySummary(const std::vector<ArchiveCard>& cards) {
    // A copy counts as checked only when its own last check passed.
    std::int64_t overdue = 0, damaged = 0, lost = 0, checked = 0, unchecked = 0;
    std::string lastChecked;
    bool haveLast = false;
    for (const auto& card : cards) {
        // These totals count archives, not copies: a card with three lost copies adds 1 to lost.
        // One card can add to several totals.
        overdue += card.verificationOverdue ? 1 : 0;
        damaged += card.needsAttention ? 1 : 0;
        lost += card.missingCopyText.empty() ? 0 : 1;
        if (card.everChecked) {
            ++checked;
            // An archive with 3 replicas of which 1 passed adds 2. The floor of 0 covers a card
            // with more passes recorded than replicas now present. Archives that were never
            // checked add nothing here, as the reassurance mentions them separately.
            unchecked += std::max<std::int64_t>(
                0, static_cast<std::int64_t>(card.replicaPaths.size()) - card.passedCopies);
            // The first checked card supplies the date, so the order of the cards decides which
            // one is shown.
            if (!haveLast) {
                lastChecked = card.lastCheckedText;
                haveLast = true;
            }
        }
    }
    hasOverdue_ = overdue > 0;
    attentionSummary_ = describeAttention(damaged, lost, overdue);
    // The reassurance says that archives are healthy, so it must not stand beside a warning, not
    // even a merely overdue check.
    if (!attentionSummary_.empty()) {
        reassurance_.clear();
        return;
    }
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop. An empty search text would never end; both calls below pass a fixed one.
    const auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    // Turns a card's sentence into a phrase that fits inside another: "Checked 3 May. Healthy."
    // becomes "on 3 May". The wording must match that of lastCheckedText, or the text passes
    // through unchanged.
    lastChecked = replaceAll(replaceAll(lastChecked, "Checked ", "on "), ". Healthy.", "");
    reassurance_ =
        describeReassurance(static_cast<std::int64_t>(cards.size()), checked, unchecked, lastChecked);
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

// Worded as a notice rather than an alarm, because an unplugged drive says nothing about the state
// of the copy. updateLibrarySummary does not count offline copies for the same reason.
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

// Damage or loss makes overdue checks one more item in the same sentence. With 1 damaged, 2
// missing and 0 overdue it reads "1 archive did not pass its last check, and 2 archives have lost
// a copy", followed by the pointer to the cards.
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
    // Here nothing is damaged or lost, so an overdue check alone gets the milder text. With no
    // overdue check either, the empty result lets updateLibrarySummary show the reassurance.
    if (overdue <= 0) return "";
    return (overdue == 1 ? std::string("1 archive missed its scheduled check, ")
                         : std::to_string(overdue) + " archives missed their scheduled check, ") +
           "most likely because the computer was off or asleep when it was due. Nothing is wrong yet: run "
           "the check "
           "now, or leave it for the next scheduled one.";
}

// With 5 archives, 3 checked, 2 unchecked copies and "on 3 May", the text is "3 of 5 archives were
// healthy at the last check, on 3 May. The other 2 have not been checked yet. 2 other copies have
// not been checked yet." It claims health for all checked archives, so it is meant for a library
// with nothing to warn about.
std::string LibraryViewModel::describeReassurance(std::int64_t archives, std::int64_t checkedArchives,
                                                  std::int64_t uncheckedCopies,
                                                  const std::string& lastCheckedText) {
    if (archives == 0) return "";
    // Handled before the general sentence, which would otherwise say that 0 archives were healthy.
    if (checkedArchives == 0)
        return "These archives have not been checked yet. Choose Check all copies to find out how they are "
               "doing. "
               "Nothing is wrong; Tolvane has simply not looked.";
    // Archives alone are counted here; copies get a sentence of their own.
    std::string text = archives == checkedArchives
                           ? (archives == 1 ? std::string("The archive was")
                                            : "All " + std::to_string(archives) + " archives were")
                           : std::to_string(checkedArchives) + " of " + std::to_string(archives) +
                                 " archives " + plural(checkedArchives, "was", "were");
    text += " healthy at the last check";
    if (!lastCheckedText.empty()) text += ", " + lastCheckedText;
    text += ".";
    if (archives > checkedArchives) {
        const std::int64_t d = archives - checkedArchives;
        text += " The other " + std::to_string(d) + " " + plural(d, "has", "have") + " not been checked yet.";
    }
    if (uncheckedCopies > 0)
        text += " " + std::to_string(uncheckedCopies) + " other " +
                plural(uncheckedCopies, "copy has", "copies have") + " not been checked yet.";
    return text;
}

// Explains the limit of the copy memory: noteMissingCopies can only miss a path that was recorded
// earlier. An empty library gets no text.
std::string LibraryViewModel::describeCopyMemoryStart(std::int64_t archives, std::int64_t copies) {
    if (archives == 0) return "";
    return "Tolvane is starting from what it can see today: " + std::to_string(copies) + " " +
           plural(copies, "copy", "copies") + " of " + std::to_string(archives) + " " +
           plural(archives, "archive", "archives") +
           ", in the folders you have added. From now on it will tell you if one of them goes missing. It "
           "cannot "
           "know about a copy it has never seen, so add the folder of any copy you want it to watch.";
}

// ---------------------------------------------------------------- copies

void LibraryViewModel::notePendingCopy(const ArchiveCard& card) {
    if (card.archiveId.empty()) return;
    // The record starts with its reminder flag false and replaces an earlier one for the same
    // archive, so starting a copy again allows one more reminder.
    PendingCopyRecord record{card.id(), card.displayName(), TimestampParser::now(), false};
    const std::string id = card.archiveId;
    settings_->update([&](AppSettings& s) { s.pendingCopies[id] = record; });
}

void LibraryViewModel::clearPendingCopy(const std::string& archiveId) {
    // Looking first avoids a settings update when there is nothing to erase.
    if (!settings_->settings().pendingCopies.count(archiveId)) return;
    settings_->update([&](AppSettings& s) { s.pendingCopies.erase(archiveId); });
}

void LibraryViewModel::addCopy(const ArchiveCard& card) {
    if (!panels_) return;
    // Recorded before any dialog opens. If the user cancels the folder choice or the copy is not
    // finished, the record remains and askAboutUnfinishedCopies can return to it.
    notePendingCopy(card);
    // The count as it was before the folder is added. The callback compares against it, since an
    // archive may already have several copies.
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
    // The posted task and the callback hold only weak pointers and their own copies of the values,
    // so neither keeps the view model alive nor refers to the card, which may be gone by then.
    queue_.post([weak, archiveId, chosen, before] {
        auto self = weak.lock();
        if (!self) return;
        self->addRootAwaiting(chosen, [weak, archiveId, chosen, before] {
            auto again = weak.lock();
            if (!again || !again->panels_) return;
            for (const auto& found : again->archives_) {
                if (archiveId.empty() || found.archiveId != archiveId) continue;
                // Merely finding the archive is not enough, as the original copy is there anyway.
                // Going from 1 to 2 replicas is a success; staying at 1 falls through to the
                // message below and keeps the pending record.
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
    for (const auto& [pendingId, record] : pending) {
        const std::string& archiveId = pendingId;  // a lambda cannot capture a binding in clang 14
        const auto card = std::find_if(archives_.begin(), archives_.end(),
                                       [&](const ArchiveCard& c) { return c.archiveId == archiveId; });
        // The archive is not in the library at present, perhaps because its folder is offline. Its
        // record stays for a later call.
        if (card == archives_.end()) continue;
        // Two replicas mean that the second copy has turned up without help, so the question is no
        // longer needed.
        if (card->replicaPaths.size() >= 2) {
            clearPendingCopy(archiveId);
            continue;
        }
        if (record.reminded) continue;
        const std::string id = archiveId;
        // Set before the dialog opens, so each record is asked about once at most, however the
        // dialog ends.
        settings_->update([&](AppSettings& s) { s.pendingCopies[id].reminded = true; });
        const bool choose = panels_->confirm("The second copy of " + record.archiveName,
                                             describeUnfinishedCopy(record.archiveName), "Choose the folder…",
                                             "I changed my mind");
        if (!choose) {
            clearPendingCopy(archiveId);
            continue;
        }
        const auto folder = panels_->chooseDirectory("Choose the folder that now contains the copy", "", "");
        // Cleared even when the folder choice is cancelled. The reminder flag is already set, so
        // the record would not lead to another question.
        clearPendingCopy(archiveId);
        if (!folder) continue;
        addRoot(*folder);
        // At most one folder is added per call. Records further on in the map have not been marked
        // as reminded and can still be asked about next time.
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
        // A path already on the list is not added twice, so the count in describeRetiredCopies
        // stays right.
        for (const auto& path : gone)
            if (std::find(retired.begin(), retired.end(), path) == retired.end()) retired.push_back(path);
        auto known = s.knownArchiveCopies[id];
        // Removes every retired path from the remembered copies, including those retired earlier,
        // so the two lists do not overlap after the update.
        std::erase_if(known, [&](const std::string& path) {
            return std::find(retired.begin(), retired.end(), path) != retired.end();
        });
        s.knownArchiveCopies[id] = known;
    });
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    // The card still shows the old state; the queued scan brings it up to date. The weak pointer
    // makes the task do nothing if the view model has been destroyed.
    queue_.post([weak] {
        if (auto self = weak.lock()) self->scan();
    });
}

// Lifts all retirements of the archive at once, not just the latest. Without a stored list there
// is no update and no scan.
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

// Mentions that the folder is registered because addCopy has already added it by the time this
// text is shown.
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
