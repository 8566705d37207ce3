#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_row.h"
#include "core/cli_event.h"
#include "core/timestamp_parser.h"
#include "core/verification_history.h"

namespace tolvane {

// One archive as the Archives page shows it: every registered folder holding a
// complete copy of it, the engine's `info` facts, and the notes the library scan
// adds. A plain value, compared field by field; its identity is its first folder.
struct ArchiveCard {
    std::vector<std::string> replicaPaths;  // never empty
    std::string archiveId;
    std::string label;
    std::string status;
    std::string captureUtc;
    std::string driveModel;
    std::string driveSerial;
    std::uint64_t rawSize = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t chunks = 0;
    std::uint64_t readErrors = 0;
    bool hasFileIndex = false;
    bool isResumable = false;
    std::string toolVersion;
    std::string verificationText = "No scheduled verification history.";
    bool verificationOverdue = false;
    bool needsAttention = false;
    std::string lastOutcomeText;
    std::string attentionAgeText;
    std::string missingCopyText;
    std::vector<std::string> missingCopyPaths;
    std::string retiredCopyText;
    std::string offlineCopyText;
    bool everChecked = false;
    std::string lastCheckedText;
    std::int64_t passedCopies = 0;  // folders whose own latest check passed
    // The file lists the copies hold, once read: a file index (files.sha256,
    // made by index-files) answers name and SHA-256 searches; the image
    // catalogue made at capture answers name searches only.
    bool hasHashIndex = false;
    bool hasImageCatalog = false;
    // How much of the image recovery data covers, from the engine's `info`:
    // the state of the copy with the least ("complete", "partial", "pending" or
    // "unknown"; empty where the engine does not say), that copy's covered
    // pieces, and the folders whose recovery data is not whole.
    std::string recovery;
    std::uint64_t recoveryCoveredChunks = 0;
    std::vector<std::string> foldersLackingRecovery;

    // A card from a non-empty folder list and the `info` result of its first folder.
    ArchiveCard(std::vector<std::string> folders, const ResultEvent& info);

    // The cards of one scan: (folder, info result) pairs in the order collected.
    // The complete, non-resumable copies of one identifier (compared in lower case)
    // share a card; every other folder stands alone. Sorted by first folder.
    static std::vector<ArchiveCard> group(const std::vector<std::pair<std::string, ResultEvent>>& results);

    // Sets the verification fields from one archive's history summary.
    void apply(const VerificationHistorySummary& history);
    // Sets the verification fields, and the copies that passed, from the history.
    void apply(const VerificationHistory& history, TimePoint now, std::int64_t everyDays,
               bool scheduleEnabled);

    // Which file lists one archive folder holds; reads the folder.
    struct CatalogPresence {
        bool hashIndex = false;
        bool imageCatalog = false;
        bool operator==(const CatalogPresence&) const = default;
    };
    static CatalogPresence readCatalogPresence(const std::string& folder);
    // Sets hasHashIndex and hasImageCatalog from what the card's folders hold.
    void applyCatalogs(const std::map<std::string, CatalogPresence>& byFolder);

    const std::string& id() const { return replicaPaths.front(); }
    // The label, else dirName().
    std::string displayName() const;
    std::string dirName() const;
    std::string summaryText() const;
    std::string sizeText() const;
    std::string detailText() const;
    std::string attentionAdvice() const;
    // Whether every copy has recovery data for every piece, as far as the
    // engine says (an engine that does not say is taken at the card's word).
    bool recoveryWhole() const { return foldersLackingRecovery.empty(); }
    // The protection line: describeCopiesKnown where the recovery data is
    // whole, else what it lacks and the command that builds it.
    std::string protectionText() const;
    // The command that builds the missing recovery data; empty when whole.
    std::string buildRecoveryCommand() const;
    // The status pill: "Capture incomplete", "Complete", "Status unavailable" or
    // the status with each "-" as a blank, with its tone.
    std::pair<std::string, CheckTone> statusPill() const;

    bool operator==(const ArchiveCard&) const = default;
};

namespace LibraryText {
// The protection line of a card with this many copies.
std::string describeCopiesKnown(std::size_t copies);
// The age of an unresolved failure: empty without a date or below two checks.
std::string describeUnresolvedSince(const std::optional<TimePoint>& since, std::int64_t checks);
// "2024-05-01 03:00 UTC".
std::string cardDate(TimePoint time);
// The platform's locale-aware, case-insensitive order of folder paths (the
// user's locale); true when a sorts before b. Equal texts in other case compare
// equal, so a stable sort keeps their order.
bool localeLess(std::string_view a, std::string_view b);
}  // namespace LibraryText

}  // namespace tolvane
