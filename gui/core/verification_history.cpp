/*
 * Turns a file of one JSON record per line into entries grouped by lower-cased archive identity,
 * and answers questions about them. Loading streams the file through forEachLine, which hands
 * repaired lines to tryParse; accepted entries are appended in file order. The queries scan the
 * entries of one archive on each call and compare times, since file order need not be time order.
 * Where times are equal, the entry later in the file wins, so the append order matters.
 */
#include "core/verification_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json_value.h"
#include "core/unicode_text.h"
#include "core/utf8_text.h"

namespace tolvane {
namespace {

// Calls onLine for each line of the file (LF or CRLF ends a line); false when
// the file cannot be read, in which case nothing of it counts.
template <typename OnLine>
bool forEachLine(const std::filesystem::path& path, OnLine onLine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Closes the descriptor on each way out, including an exception thrown by onLine.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string current;
    bool overlong = false;
    // Ends the current line and resets the state for the next one. Bytes that are not UTF-8 are
    // replaced before onLine sees them, so one bad byte does not by itself cost the whole record.
    auto finish = [&] {
        if (!overlong) {
            if (current.ends_with('\r')) current.pop_back();
            if (!current.empty()) onLine(replaceInvalidUtf8(current));
        }
        current.clear();
        overlong = false;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; this is not a failure, so it
            // is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                finish();
            } else if (!overlong) {
                current.push_back(buffer[i]);
                // Once a line passes the limit its bytes are dropped and the rest is ignored up to
                // the next newline, which bounds the memory used. A carriage return counts too,
                // because it is only stripped in finish.
                if (current.size() > VerificationHistory::kMaxLineBytes) {
                    overlong = true;
                    current.clear();
                }
            }
        }
    }
    // The last line may lack a newline. After a final newline current is empty and this does
    // nothing.
    finish();
    return true;
}

}  // namespace

const std::shared_ptr<const VerificationHistory>& VerificationHistory::empty() {
    static const std::shared_ptr<const VerificationHistory> instance =
        std::make_shared<VerificationHistory>();
    return instance;
}

std::shared_ptr<const VerificationHistory> VerificationHistory::load(std::string_view path) {
    const std::string trimmed = text::trimWhitespace(path);
    if (trimmed.empty()) return empty();
    return loadFile(trimmed);
}

std::shared_ptr<const VerificationHistory> VerificationHistory::loadFile(const std::filesystem::path& path) {
    auto history = std::make_shared<VerificationHistory>();
    const bool read = forEachLine(path, [&](const std::string& line) {
        if (auto entry = tryParse(line)) {
            // The key is built before the entry is moved from, and the entry keeps the identity as
            // written.
            const std::string key = text::toLower(entry->archiveId);
            history->entries_[key].push_back(std::move(*entry));
        }
    });
    // A read error halfway also lands here, so entries already collected are thrown away rather
    // than shown as a complete history.
    if (!read) return empty();
    return history;
}

std::optional<VerificationHistory::Entry> VerificationHistory::tryParse(std::string_view line) {
    const std::string trimmed = text::trimWhitespace(line);
    if (trimmed.empty()) return std::nullopt;
    JSONValue value;
    try {
        value = JSONValue::parse(trimmed);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    const JSONValue::Object* members = value.objectMembers();
    if (!members || members->empty()) return std::nullopt;
    const auto schema = value.member("schema");
    // Comparing with an optional makes a schema that has no integer value unequal to 1, so it is
    // refused as well.
    if (!schema || schema->int64Value() != std::optional<std::int64_t>(1)) return std::nullopt;
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto member = value.member(key);
        return member ? member->stringValue() : std::nullopt;
    };
    const auto checked = text("checked_utc");
    const auto archiveId = text("archive_id");
    const auto outcome = text("outcome");
    if (!checked || !archiveId || !outcome) return std::nullopt;
    const auto time = TimestampParser::parse(*checked);
    if (!time || archiveId->empty()) return std::nullopt;
    // Lower-cased only for this test. The entry keeps the original spelling, which is why the
    // queries lower-case the outcome again.
    const std::string lowered = text::toLower(*outcome);
    if (lowered != "passed" && lowered != "failed" && lowered != "cancelled") return std::nullopt;
    return Entry{*time, *archiveId, *outcome, text("detail").value_or(""), text("archive_dir").value_or("")};
}

// Finds the latest entry for each folder and counts it if that one passed. A folder that passed on
// day 1 and failed on day 2 adds nothing, and neither does one without entries. A folder listed
// twice is counted twice.
std::int64_t VerificationHistory::passedCopies(std::string_view archiveId,
                                               const std::vector<std::string>& folders) const {
    const auto found = entries_.find(text::toLower(text::trimWhitespace(archiveId)));
    if (found == entries_.end()) return 0;
    const auto normal = [](const std::string& path) {
        // Works on the text alone and does not resolve links. Normalising keeps a trailing slash,
        // so "/a/./b/" becomes "/a/b/" and the loop then makes it "/a/b"; the size test preserves
        // the root "/".
        std::string text = std::filesystem::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    std::int64_t passed = 0;
    for (const std::string& folder : folders) {
        const std::string wanted = normal(folder);
        const Entry* latest = nullptr;
        for (const Entry& entry : found->second)
            if (!entry.archiveDir.empty() && normal(entry.archiveDir) == wanted &&
                (!latest || entry.checkedUtc >= latest->checkedUtc))
                latest = &entry;
        if (latest && text::toLower(latest->outcome) == "passed") ++passed;
    }
    return passed;
}

VerificationHistorySummary VerificationHistory::forArchive(std::string_view archiveId, TimePoint now,
                                                           std::int64_t everyDays,
                                                           bool scheduleEnabled) const {
    VerificationHistorySummary summary;
    const std::string key = text::toLower(text::trimWhitespace(archiveId));
    const auto found = key.empty() ? entries_.end() : entries_.find(key);
    if (found != entries_.end()) {
        const std::vector<Entry>& list = found->second;
        auto later = [](std::optional<TimePoint>& slot, TimePoint t) {
            if (!slot || t > *slot) slot = t;
        };
        for (const Entry& entry : list) {
            const std::string outcome = text::toLower(entry.outcome);
            // Equal times resolve to the entry that stands later in the file.
            if (!summary.lastAttemptUtc || entry.checkedUtc >= *summary.lastAttemptUtc) {
                summary.lastDetail = entry.detail;
                summary.lastAttemptFailed = outcome == "failed";
            }
            later(summary.lastAttemptUtc, entry.checkedUtc);
            if (outcome == "passed") later(summary.lastSuccessfulUtc, entry.checkedUtc);
            if (outcome == "failed") later(summary.lastFailedUtc, entry.checkedUtc);
        }
        // A second pass, because the last success is known only after all entries were seen. With
        // failed, passed, failed, failed on days 1 to 4, the count is 2 and the start is day 3.
        if (summary.lastAttemptFailed) {
            for (const Entry& entry : list) {
                if (text::toLower(entry.outcome) != "failed") continue;
                // A failure at the very time of the last success counts as resolved.
                if (summary.lastSuccessfulUtc && entry.checkedUtc <= *summary.lastSuccessfulUtc) continue;
                ++summary.unresolvedCheckCount;
                if (!summary.unresolvedSinceUtc || entry.checkedUtc < *summary.unresolvedSinceUtc)
                    summary.unresolvedSinceUtc = entry.checkedUtc;
            }
        }
    }
    if (scheduleEnabled) {
        if (!summary.lastAttemptUtc) {
            summary.isOverdue = true;
        } else {
            const double elapsed = std::chrono::duration<double>(now - *summary.lastAttemptUtc).count();
            // The limit is exclusive: with everyDays 7, exactly 604800 seconds is not yet overdue.
            // A last attempt later than now gives a negative elapsed time and is not overdue
            // either. Multiplying as double avoids integer overflow for a huge everyDays.
            summary.isOverdue = elapsed > static_cast<double>(std::max<std::int64_t>(everyDays, 1)) * 86400.0;
        }
    }
    return summary;
}

}  // namespace tolvane
