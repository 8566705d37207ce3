/*
 * Builds the cards that describe the archives found in the user's folders, and the sentences they
 * show. Grouping merges complete results with the same archive id into one card and lets that card
 * speak for the copy with the least recovery data. Verification history and catalogue presence are
 * applied to a card afterwards, each overwriting its own set of fields. The text methods here
 * derive their wording from the fields on every call and store nothing. Folder order comes from
 * one collator shared by the whole process and guarded by a mutex.
 */
#include "core/archive_card.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/byte_format.h"
#include "core/shell_quoting.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace {

constexpr std::string_view kJoin = " \xC2\xB7 ";  // blank, U+00B7, blank

// The separator is added only once there is text before it, so one part stands alone and "a" with
// "b" gives "a · b".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += kJoin;
        out += part;
    }
    return out;
}

// Zero takes the plural: 0 gives "0 pieces", 1 gives "1 piece" and 2 gives "2 pieces".
std::string plural(std::uint64_t count, std::string_view singular, std::string_view suffix = "s") {
    std::string text = std::to_string(count) + " " + std::string(singular);
    if (count != 1) text += suffix;
    return text;
}

// Weakest first: the card speaks for the copy with the least recovery data.
int recoveryRank(const std::string& state) {
    if (state == "pending") return 0;
    if (state == "partial") return 1;
    if (state == "unknown") return 2;
    // Every other word, "complete" and the empty one included, ranks strongest, so a pending,
    // partial or unknown copy displaces it in the comparison that group makes.
    return 3;
}

// An empty state counts as not lacking, so a result that says nothing about recovery data puts no
// folder on the list to rebuild.
bool lacksRecovery(const ResultEvent& info) {
    const std::string state = info.raw.string("recovery");
    return !state.empty() && state != "complete";
}

// Unfinished and resumable captures keep a card of their own. The id must not be empty, or
// unrelated archives without one would all fall into a single group.
bool standsInGroup(const ResultEvent& info) {
    return info.raw.string("status") == "complete" && !info.raw.boolean("resumable") &&
           !info.raw.string("archive_id").empty();
}

// One collator of the user's locale for the whole process; secondary strength
// tells accents apart but not letter case.
class FolderCollator {
public:
    // Tries the user's locale first and the root locale next. If both fail the pointer stays null,
    // and less compares lowercased text instead.
    FolderCollator() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator_ != nullptr) collator_->setStrength(icu::Collator::SECONDARY);
    }
    // Two names that differ only in case are equal here: less("Disk", "disk") and less("disk",
    // "Disk") are both false. Callers that sort therefore need a stable sort to get a repeatable
    // order.
    bool less(std::string_view a, std::string_view b) {
        const std::lock_guard lock(mutex_);
        if (collator_ == nullptr) return text::toLower(a) < text::toLower(b);
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult order =
            collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                   icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
        if (U_FAILURE(status)) return text::toLower(a) < text::toLower(b);
        return order == UCOL_LESS;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<icu::Collator> collator_;
};

FolderCollator& collator() {
    // Built on the first call, with the default locale of that moment; a later change of the
    // default locale does not reach it.
    static FolderCollator instance;
    return instance;
}

}  // namespace

ArchiveCard::ArchiveCard(std::vector<std::string> folders, const ResultEvent& info)
    : replicaPaths(std::move(folders)),
      archiveId(info.raw.string("archive_id")),
      label(info.raw.string("label")),
      status(info.raw.string("status")),
      captureUtc(info.raw.string("capture_utc")),
      driveModel(info.raw.string("drive_model")),
      driveSerial(info.raw.string("drive_serial")),
      rawSize(info.raw.uint64("raw_image_size")),
      compressedSize(info.raw.uint64("compressed_size")),
      chunks(info.raw.uint64("chunks")),
      readErrors(info.raw.uint64("read_errors")),
      hasFileIndex(info.raw.boolean("files_index")),
      isResumable(info.raw.boolean("resumable")),
      toolVersion(info.raw.string("version")),
      recovery(info.raw.string("recovery")),
      recoveryCoveredChunks(info.raw.uint64("recovery_covered_chunks")) {
    // A card always has an identity; a caller passing no folder gets an empty one.
    if (replicaPaths.empty()) replicaPaths.emplace_back();
    // Right for a card of one folder. For a card of several copies group clears this list and
    // fills it again, since info describes only one of them.
    if (lacksRecovery(info)) foldersLackingRecovery.push_back(replicaPaths.front());
}

// Makes one card for each archive id among the complete results and one card for each remaining
// result. The first result with an id gathers all its copies in an inner pass over the whole list,
// so the work grows with the number of results times the number of distinct ids.
std::vector<ArchiveCard> ArchiveCard::group(const std::vector<std::pair<std::string, ResultEvent>>& results) {
    std::vector<ArchiveCard> cards;
    std::set<std::string> placed;
    for (const auto& [folder, info] : results) {
        if (!standsInGroup(info)) {
            cards.emplace_back(std::vector<std::string>{folder}, info);
            continue;
        }
        const std::string key = text::toLower(info.raw.string("archive_id"));
        // The id is compared in lower case. When it is already in the set, an earlier result has
        // gathered this folder too, and a second card would show the archive twice.
        if (!placed.insert(key).second) continue;
        // Folders are kept as their exact bytes: two that differ only in case
        // are two copies.
        std::vector<std::pair<std::string, const ResultEvent*>> copies;
        for (const auto& [other, otherInfo] : results) {
            if (standsInGroup(otherInfo) && text::toLower(otherInfo.raw.string("archive_id")) == key)
                copies.emplace_back(other, &otherInfo);
        }
        // Sorting decides which folder comes first in replicaPaths, and the first one gives the
        // card its directory name. Folders that compare equal keep the order of the results.
        std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
            return LibraryText::localeLess(a.first, b.first);
        });
        std::vector<std::string> folders;
        for (const auto& copy : copies) folders.push_back(copy.first);
        // Label, sizes and the other details come from the first result in input order, which need
        // not belong to the folder that sorted first.
        ArchiveCard& card = cards.emplace_back(std::move(folders), info);
        // Each copy holds recovery data of its own: the card names every copy
        // whose recovery data is not whole and counts for the one with least.
        card.foldersLackingRecovery.clear();
        for (const auto& [copyFolder, copyInfo] : copies) {
            if (!lacksRecovery(*copyInfo)) continue;
            card.foldersLackingRecovery.push_back(copyFolder);
            const std::string state = copyInfo->raw.string("recovery");
            const std::uint64_t covered = copyInfo->raw.uint64("recovery_covered_chunks");
            // A weaker state wins, and within the same state the smaller count wins. With copies
            // at complete, partial 40 and partial 25, the card goes from complete to partial 40
            // and then to partial 25. State and count are replaced together, so they describe the
            // same copy.
            if (recoveryRank(state) < recoveryRank(card.recovery) ||
                (state == card.recovery && covered < card.recoveryCoveredChunks)) {
                card.recovery = state;
                card.recoveryCoveredChunks = covered;
            }
        }
    }
    std::stable_sort(cards.begin(), cards.end(), [](const ArchiveCard& a, const ArchiveCard& b) {
        return LibraryText::localeLess(a.id(), b.id());
    });
    return cards;
}

// Rewrites every verification field that comes from the summary, so applying a newer one leaves
// nothing stale. With a pass, a failure and an overdue check, the text joins all three in that
// order.
void ArchiveCard::apply(const VerificationHistorySummary& history) {
    std::vector<std::string> parts;
    if (history.lastSuccessfulUtc)
        parts.push_back("last passed " + LibraryText::cardDate(*history.lastSuccessfulUtc));
    if (history.lastFailedUtc)
        parts.push_back("last failed " + LibraryText::cardDate(*history.lastFailedUtc));
    if (history.isOverdue) parts.emplace_back("scheduled verification overdue");
    verificationText = parts.empty() ? "No scheduled verification history." : joined(parts);
    verificationOverdue = history.isOverdue;
    needsAttention = history.lastAttemptFailed;
    everChecked = history.lastAttemptUtc.has_value();
    lastCheckedText.clear();
    if (history.lastAttemptUtc) {
        lastCheckedText = "Checked " + LibraryText::cardDate(*history.lastAttemptUtc);
        // Only a last attempt that did not fail earns the word; after a failed one the text stops
        // at the date.
        if (!history.lastAttemptFailed) lastCheckedText += ". Healthy.";
    }
    lastOutcomeText = history.lastDetail.empty() ? std::string() : "Last check: " + history.lastDetail;
    attentionAgeText =
        LibraryText::describeUnresolvedSince(history.unresolvedSinceUtc, history.unresolvedCheckCount);
}

void ArchiveCard::apply(const VerificationHistory& history, TimePoint now, std::int64_t everyDays,
                        bool scheduleEnabled) {
    // This must come first: it sets everChecked and needsAttention, which the correction of
    // passedCopies below reads.
    apply(history.forArchive(archiveId, now, everyDays, scheduleEnabled));
    passedCopies = history.passedCopies(archiveId, replicaPaths);
    // A last check that passed was a check of at least one of these folders,
    // even when its line names the folder differently.
    if (everChecked && !needsAttention && passedCopies == 0) passedCopies = 1;
}

ArchiveCard::CatalogPresence ArchiveCard::readCatalogPresence(const std::string& folder) {
    // Any kind of entry counts, as the engine counts it.
    const auto present = [&](const char* name) {
        std::error_code error;
        // The overload with an error code makes a missing or unreadable folder count as having no
        // catalogue instead of throwing. symlink_status does not follow links, so a dangling link
        // counts as present.
        return std::filesystem::exists(
            std::filesystem::symlink_status(std::filesystem::path(folder) / name, error));
    };
    return {present("files.sha256"), present("image-files.tsv")};
}

// One copy with a catalogue is enough to set its flag for the card. Both flags start from false,
// so a catalogue that has disappeared is forgotten, and a folder missing from the map adds
// nothing.
void ArchiveCard::applyCatalogs(const std::map<std::string, CatalogPresence>& byFolder) {
    hasHashIndex = false;
    hasImageCatalog = false;
    for (const std::string& folder : replicaPaths) {
        const auto found = byFolder.find(folder);
        if (found == byFolder.end()) continue;
        hasHashIndex = hasHashIndex || found->second.hashIndex;
        hasImageCatalog = hasImageCatalog || found->second.imageCatalog;
    }
}

std::string ArchiveCard::displayName() const { return label.empty() ? dirName() : label; }

std::string ArchiveCard::dirName() const {
    // front() is valid because the constructor puts in an empty folder when none is given.
    // "/srv/disk1/" loses its trailing slash and gives "disk1", while "/" stays as it is instead
    // of becoming an empty name.
    std::string path = replicaPaths.front();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ArchiveCard::summaryText() const {
    std::string text = driveModel.empty() ? "(unknown drive)" : driveModel;
    if (!driveSerial.empty()) text += std::string(kJoin) + driveSerial;
    if (!captureUtc.empty()) text += std::string(kJoin) + "captured " + captureUtc;
    return text;
}

std::string ArchiveCard::sizeText() const {
    return "Original drive: " + ByteFormat::human(rawSize) + std::string(kJoin) +
           "Stored image: " + ByteFormat::human(compressedSize) + " in " + plural(chunks, "piece");
}

std::string ArchiveCard::detailText() const {
    std::vector<std::string> items;
    // Both notes here are optional, but the search choice below always adds one, so the joined
    // text is never empty.
    if (isResumable)
        items.emplace_back("A committed checkpoint is available; reconnect the original drive to resume");
    if (readErrors != 0) items.push_back(plural(readErrors, "unreadable region") + " recorded");
    // Say what each kind of search can find here: the capture's catalogue has no checksums.
    if (hasHashIndex)
        items.emplace_back("Search by name or SHA-256 is available");
    else if (hasImageCatalog)
        items.emplace_back("Search by name is available; a SHA-256 search needs Index files\xE2\x80\xA6");
    else
        items.emplace_back(hasFileIndex ? "File search is available"
                                        : "No file-search index has been created");
    return joined(items);
}

// Chooses among four texts by two questions: is there another copy, and is the recovery data
// whole. The wording promises a rebuild from recovery data without reservation only when that data
// is whole.
std::string ArchiveCard::attentionAdvice() const {
    if (replicaPaths.size() < 2) {
        if (!recoveryWhole())
            return "This is the only copy, and its recovery data does not cover every piece, so a damaged "
                   "piece may not be repairable. A second copy somewhere else would give it more to work "
                   "with next time.";
        return "This is the only copy, so repairing it uses the archive's own recovery data. That is often "
               "enough. A second copy somewhere else would give it more to work with next time.";
    }
    const std::string copies = "You have " + std::to_string(replicaPaths.size()) +
                               " copies of this archive. A damaged piece can usually be replaced with a good "
                               "one from another copy";
    if (!recoveryWhole())
        return copies +
               "; what no copy has is rebuilt only where recovery data covers it, and not every "
               "copy has recovery data for every piece.";
    return copies + ", and anything no copy has is rebuilt from this archive's own recovery data.";
}

std::string ArchiveCard::protectionText() const {
    const std::size_t copies = replicaPaths.size();
    if (recoveryWhole()) return LibraryText::describeCopiesKnown(copies);
    const std::string held =
        copies < 2 ? "One copy in the folders you have added"
                   : "Protected by " + std::to_string(copies) + " copies in the folders you have added";
    const std::string build = "tolvane-cli build-recovery";
    // Reached only when recovery data is not whole. If some copies lack it and others do not, the
    // sentence counts them: 1 of 3 reads "1 of them lacks some of its". If all of them lack it,
    // the cases below describe the weakest copy instead.
    if (copies >= 2 && foldersLackingRecovery.size() < copies) {
        const std::size_t lacking = foldersLackingRecovery.size();
        return held + "; " + std::to_string(lacking) + " of them " +
               (lacking == 1 ? "lacks some of its" : "lack some of their") + " recovery data until " + build +
               " builds it";
    }
    if (recovery == "unknown")
        return held + ", whose recovery data could not be counted: see " + build + " --status";
    // The count must be below the total for this wording to make sense: 25 covered of 40 reads
    // "with recovery data for 25 of 40 pieces".
    if (recovery == "partial" && recoveryCoveredChunks < chunks)
        return held + ", with recovery data for " + std::to_string(recoveryCoveredChunks) + " of " +
               plural(chunks, "piece") + " until " + build + " builds the rest";
    return held + ", without recovery data until " + build + " builds it";
}

// One command names every folder that lacks recovery data, quoted for display. It is empty when
// there is nothing to build.
std::string ArchiveCard::buildRecoveryCommand() const {
    if (recoveryWhole()) return {};
    std::vector<std::string> words{"tolvane-cli", "build-recovery"};
    words.insert(words.end(), foldersLackingRecovery.begin(), foldersLackingRecovery.end());
    return ShellQuoting::displayCommand(words);
}

// The order matters: a resumable capture shows as incomplete whatever its status says. A status of
// nothing but blanks and tabs counts as unavailable.
std::pair<std::string, CheckTone> ArchiveCard::statusPill() const {
    if (isResumable) return {"Capture incomplete", CheckTone::warning};
    if (status == "complete") return {"Complete", CheckTone::success};
    if (status.find_first_not_of(" \t") == std::string::npos)
        return {"Status unavailable", CheckTone::danger};
    // An unfamiliar status is shown in its own words with hyphens turned into blanks, so
    // "not-verified" reads "not verified".
    std::string shown = status;
    for (char& c : shown)
        if (c == '-') c = ' ';
    return {shown, CheckTone::danger};
}

namespace LibraryText {

// A count of 0 gets the same sentence as 1.
std::string describeCopiesKnown(std::size_t copies) {
    if (copies < 2) return "One copy in the folders you have added, protected by its own recovery data";
    return "Protected by " + std::to_string(copies) +
           " copies in the folders you have added, and its own "
           "recovery data";
}

std::string describeUnresolvedSince(const std::optional<TimePoint>& since, std::int64_t checks) {
    // With fewer than two checks there is nothing that could be "still" unresolved, so the text
    // stays empty.
    if (!since || checks < 2) return {};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    // The date is the UTC day. Months count from 1, so March is 3 and reads entry 2 of the table.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(*since)};
    const std::string date = std::to_string(static_cast<unsigned>(day.day())) + " " +
                             std::string(kMonths[static_cast<unsigned>(day.month()) - 1]) + " " +
                             std::to_string(static_cast<int>(day.year()));
    return "First reported " + date + ", and still unresolved after " + std::to_string(checks) + " checks.";
}

std::string cardDate(TimePoint time) {
    // floor rounds down even before 1970, which keeps the time of day from going negative: one
    // minute before the epoch gives 1969-12-31 23:59. Seconds are cut, not rounded, so 14:05:59
    // shows as 14:05.
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day day{days};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::minutes>(time - days)};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
    return text;
}

bool localeLess(std::string_view a, std::string_view b) { return collator().less(a, b); }

}  // namespace LibraryText
}  // namespace tolvane
