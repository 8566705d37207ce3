/*
 * Checks every archive found under the given roots and leaves a history record for each outcome.
 * Options are parsed first, then discovery runs, and entries it skipped are recorded as failures
 * before the checks begin. A failing archive does not stop the run; a cancellation does, after the
 * interrupted archive was recorded. The two counters feed the summary, the notification and the
 * exit status.
 */
#include "cli/cmd_scheduled_health.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "archive/manifest_file.h"
#include "cli/notify.h"
#include "cli/option_readers.h"
#include "library/archive_discovery.h"
#include "library/health_history.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/archive_verify.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// roots and history must be filled; parseOptions does not return otherwise.
struct ScheduledHealthOptions {
    std::vector<fs::path> roots;
    fs::path history;
    bool full = false;
    bool notify = false;
};

ScheduledHealthOptions parseOptions(const Words& words) {
    ScheduledHealthOptions options;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (argEq(word, "--root")) {
            options.roots.push_back(requirePath(i, words.size(), words));
        } else if (argEq(word, "--history")) {
            options.history = requirePath(i, words.size(), words);
        } else if (argEq(word, "--full")) {
            options.full = true;
        } else if (argEq(word, "--notify")) {
            options.notify = true;
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    // An empty history path stands for a missing --history, so this test runs after all words are
    // read.
    if (options.roots.empty() || options.history.empty())
        throw ToolError("scheduled-health requires --root and --history");
    return options;
}

std::uint64_t millisecondsSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

int cmdScheduledHealth(const Words& words) {
    const ScheduledHealthOptions options = parseOptions(words);
    const ArchiveDiscovery discovery = findArchives(options.roots);
    const std::vector<fs::path>& archives = discovery.archives;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    // Knows two outcomes only, which is enough: a cancelled record is written to the history but
    // never passed here.
    const auto report = [&](const ScheduledHealthRecord& record) {
        porcelain::Event("scheduled-health")
            .field("archive_id", record.archiveId)
            .field("archive", pathToUtf8(record.archiveDir))
            .field("outcome", record.outcome == ScheduledHealthOutcome::passed ? "passed" : "failed")
            .field("detail", record.detail)
            .field("files_checked", record.filesChecked)
            .emit();
    };
    // An entry that cannot even be looked at has not been checked: it is named,
    // recorded and counted as a failure, and the others are still checked.
    for (const SkippedArchiveEntry& entry : discovery.skipped) {
        logError("Skipping " + entry.reason);
        ScheduledHealthRecord record;
        record.checkedUtc = isoTimestampUtc();
        record.archiveDir = entry.path;
        record.archiveId = unreadableArchiveId(entry.path);
        record.scheduled = true;
        record.outcome = ScheduledHealthOutcome::failed;
        record.detail = entry.reason;
        // The record goes to the history before its event is emitted, so a reader of the event can
        // already find it there. The loop below keeps the same order.
        appendScheduledHealthRecord(options.history, record);
        report(record);
        ++failed;
    }
    for (const fs::path& archive : archives) {
        // Stops between archives, before a record is begun, so a cancellation seen here leaves no
        // record for the archive that was next.
        throwIfCancelled("scheduled archive health");
        ScheduledHealthRecord record;
        record.checkedUtc = isoTimestampUtc();
        record.archiveDir = archive;
        // A provisional ID, replaced once the manifest is read. If that read throws, the failure
        // is still recorded under an ID.
        record.archiveId = unreadableArchiveId(archive);
        record.scheduled = true;
        const Clock::time_point start = Clock::now();
        try {
            record.archiveId = archiveId(readManifest(archive));
            // The full flag is passed through; whether the raw image was in fact verified is taken
            // from the summary, not from the flag.
            const VerifySummary summary = runArchiveCheck(archive, options.full);
            record.outcome = ScheduledHealthOutcome::passed;
            record.filesChecked = summary.filesChecked;
            record.detail =
                summary.rawImageVerified ? "archive and full raw image verified" : "archive verified";
            ++passed;
        } catch (const CancelledError&) {
            // The interrupted archive is written down as cancelled, counted neither as passed nor
            // failed. Rethrowing skips the result event and the notification.
            record.outcome = ScheduledHealthOutcome::cancelled;
            record.filesChecked = 0;
            record.detail = "cancelled";
            record.durationMs = millisecondsSince(start);
            appendScheduledHealthRecord(options.history, record);
            throw;
        } catch (const std::exception& error) {
            // Any other error counts against this archive alone, and the loop goes on. The error
            // text becomes the record's detail.
            record.outcome = ScheduledHealthOutcome::failed;
            record.filesChecked = 0;
            record.detail = error.what();
            ++failed;
        }
        record.durationMs = millisecondsSince(start);
        appendScheduledHealthRecord(options.history, record);
        report(record);
    }
    // Equals passed plus failed when the loops have run to their end. With 4 archives, of which 1
    // fails, and 1 skipped entry, this is 5, with 3 passed and 2 failed.
    const auto found = static_cast<std::uint64_t>(archives.size() + discovery.skipped.size());
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "scheduled-health")
            .field("archives", found)
            .field("passed", passed)
            .field("failed", failed)
            .field("history", pathToUtf8(options.history))
            .emit();
    } else {
        std::cout << "archives=" << found << " passed=" << passed << " failed=" << failed << "\n";
        std::cout.flush();
    }
    if (options.notify) {
        const std::string text =
            describeCheckFoundProblems(static_cast<int>(failed), static_cast<int>(found));
        if (!text.empty()) notifyUser("Tolvane", text);
    }
    // One failure is enough for the failure status, a skipped entry included. With no archives
    // found the run succeeds.
    return failed != 0 ? kExitFailure : kExitSuccess;
}

}  // namespace tvn
