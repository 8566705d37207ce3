#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp_parser.h"

namespace tolvane {

// What the history says about one archive's checks.
struct VerificationHistorySummary {
    std::optional<TimePoint> lastAttemptUtc;
    std::optional<TimePoint> lastSuccessfulUtc;
    std::optional<TimePoint> lastFailedUtc;
    bool isOverdue = false;
    std::string lastDetail;
    bool lastAttemptFailed = false;
    std::optional<TimePoint> unresolvedSinceUtc;  // first failure since the last success
    std::int64_t unresolvedCheckCount = 0;

    bool operator==(const VerificationHistorySummary&) const = default;
};

// The lenient reader of the scheduled-health history file the engine appends
// to. Never reports an error: an unreadable file is an empty history and an
// unusable line is skipped. Immutable once loaded, so it may be shared between threads.
class VerificationHistory {
public:
    // One accepted line.
    struct Entry {
        TimePoint checkedUtc;
        std::string archiveId;  // as written
        std::string outcome;    // as written; lower-cased it is passed, failed or cancelled
        std::string detail;
        std::string archiveDir;  // the copy checked, as written; empty when the line names none
    };

    // Lines longer than this are skipped; the engine writes far shorter ones.
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

    // The history at a path given as text: trimmed, and empty when nothing is left.
    static std::shared_ptr<const VerificationHistory> load(std::string_view path);
    static std::shared_ptr<const VerificationHistory> loadFile(const std::filesystem::path& path);
    // One process-wide history without entries.
    static const std::shared_ptr<const VerificationHistory>& empty();

    // One line of the file, or nothing when it is not a usable schema-1 record.
    static std::optional<Entry> tryParse(std::string_view line);

    // The summary of an archive identity (trimmed and lower-cased for the
    // lookup). everyDays below 1 counts as 1.
    VerificationHistorySummary forArchive(std::string_view archiveId, TimePoint now, std::int64_t everyDays,
                                          bool scheduleEnabled) const;

    // How many of these folders of the archive passed their own latest check
    // (folders compared as normalised paths).
    std::int64_t passedCopies(std::string_view archiveId, const std::vector<std::string>& folders) const;

    // Entries per lower-cased archive identity, in file order.
    const std::map<std::string, std::vector<Entry>>& entries() const { return entries_; }

private:
    std::map<std::string, std::vector<Entry>> entries_;
};

}  // namespace tolvane
