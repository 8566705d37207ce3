/*
 * Runs the repair pass on one archive, or on every copy found under some roots. The single repair
 * parses its words, runs the pass, appends the outcome to the history if asked and rethrows a
 * failure. The set repair first groups the discovered directories by archive ID, then repairs each
 * copy with the others of its group as sources and gives failed copies a second try once another
 * copy was repaired. It gathers failures instead of stopping, and turns them into one result
 * event, an optional notification and the exit status. Cancellation is passed on at once in both.
 */
#include "cli/cmd_repair.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "archive/manifest_file.h"
#include "cli/notify.h"
#include "cli/option_readers.h"
#include "library/archive_discovery.h"
#include "library/health_history.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/repair_pass.h"

namespace tvn {
namespace {

using Clock = std::chrono::steady_clock;

// Totals over all groups of one repair-set run. The two chunk totals grow only when a pass
// returns, so whatever a failing pass replaced before it threw is not in them.
struct SetCounts {
    std::int32_t archives = 0;
    std::int32_t copiesRepaired = 0;
    std::int32_t copiesFailed = 0;
    std::int32_t singleCopyArchives = 0;
    std::int32_t chunksFromCopies = 0;
    std::int32_t chunksFromRecoveryData = 0;
};

// Marks the record as scheduled, which the record that cmdRepair builds does not do. Failures are
// passed in with a duration of 0.
void appendSetRecord(const std::filesystem::path& history, const std::string& id,
                     const std::filesystem::path& copy, ScheduledHealthOutcome outcome,
                     std::uint64_t durationMs, const std::string& detail) {
    ScheduledHealthRecord record;
    record.checkedUtc = isoTimestampUtc();
    record.archiveId = id;
    record.archiveDir = copy;
    record.scheduled = true;
    record.outcome = outcome;
    record.durationMs = durationMs;
    record.detail = detail;
    appendScheduledHealthRecord(history, record);
}

}  // namespace

// Builds the sentence from up to two parts. 2 and 1 give "2 damaged pieces were replaced from
// another copy, and 1 was rebuilt from recovery data"; 1 and 0 give "1 damaged piece was replaced
// from another copy".
std::string describeSetMemberRepair(std::int32_t fromReplicas, std::int32_t fromRecoveryData) {
    if (fromReplicas == 0 && fromRecoveryData == 0) return "checked, nothing needed repairing";
    std::string text;
    if (fromReplicas >= 1)
        text = std::to_string(fromReplicas) + " damaged piece" + (fromReplicas == 1 ? " was" : "s were") +
               " replaced from another copy";
    if (fromRecoveryData >= 1)
        text += (text.empty() ? "" : ", and ") + std::to_string(fromRecoveryData) +
                (fromRecoveryData == 1 ? " was" : " were") + " rebuilt from recovery data";
    return text;
}

int cmdRepair(const Words& words) {
    if (words.size() < 3) throw ToolError("repair requires an archive directory");
    const std::string archiveText = words[2];
    const std::filesystem::path archive = utf8ToPath(archiveText);
    std::vector<std::filesystem::path> replicas;
    std::optional<std::filesystem::path> history;
    bool skipVerify = false;
    for (std::size_t i = 3; i < words.size(); ++i) {
        // requirePath has to move i on to the option's value, or the next turn would reject that
        // value as an unknown argument.
        if (argEq(words[i], "--replica")) {
            replicas.push_back(requirePath(i, words.size(), words));
        } else if (argEq(words[i], "--history")) {
            history = requirePath(i, words.size(), words);
        } else if (argEq(words[i], "--skip-verify")) {
            skipVerify = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    // Any kind of entry counts; a failing check is an unexpected filesystem
    // error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(archive / "manifest.toml")))
        throw ToolError("not an archive directory (no manifest.toml): " + pathToUtf8(archive));

    // The check that ends a repair is recorded like a manual verify, so a
    // library shows the archive as it is after the repair. Without that check
    // there is nothing to record.
    const auto record = [&](ScheduledHealthOutcome outcome, std::uint64_t durationMs,
                            const std::string& detail) {
        if (!history || skipVerify) return;
        ScheduledHealthRecord entry;
        entry.checkedUtc = isoTimestampUtc();
        // The manifest is read when the record is made, after the pass has ended. If it cannot be
        // read, perhaps the very reason the repair failed, the record still gets an ID, derived
        // from the directory.
        try {
            entry.archiveId = archiveId(readManifest(archive));
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            entry.archiveId = unreadableArchiveId(archive);
        }
        entry.archiveDir = archive;
        entry.outcome = outcome;
        entry.durationMs = durationMs;
        entry.detail = detail;
        appendScheduledHealthRecord(*history, entry);
    };
    const Clock::time_point start = Clock::now();
    RepairPassResult result;
    try {
        result = runRepairPass(archive, replicas, skipVerify);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        // The repair's own error is what the user must see, whatever the history does.
        try {
            // Has its own try because a history that cannot be written would otherwise replace the
            // repair's error. Here it only brings a warning.
            record(ScheduledHealthOutcome::failed, 0, error.what());
        } catch (const CancelledError&) {
            // A cancellation while recording does win over the repair's error.
            throw;
        } catch (const std::exception& unrecorded) {
            logWarn(std::string("could not record the failed repair: ") + unrecorded.what());
        }
        // The inner handlers have finished by now, so this rethrows the error of runRepairPass,
        // not the one from recording.
        throw;
    }
    // Stands outside the try above, so a history error here is not recorded as a failed repair. It
    // propagates, and the result event below is then not emitted.
    record(ScheduledHealthOutcome::passed,
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
           describeSetMemberRepair(result.chunksFromReplicas, result.chunksRepairedPar2));
    // chunks_repaired and chunks_repaired_par2 carry the same number; pieces taken from replicas
    // are counted only in chunks_from_replicas.
    porcelain::Event("result")
        .field("cmd", "repair")
        .field("archive", archiveText)
        .field("chunks_ok", result.chunksOk)
        .field("chunks_repaired", result.chunksRepairedPar2)
        .field("replicas_checked", result.replicasChecked)
        .field("chunks_from_replicas", result.chunksFromReplicas)
        .field("chunks_repaired_par2", result.chunksRepairedPar2)
        .field("par2_created", result.par2Created)
        .field("par2_skipped", result.par2Skipped)
        .emit();
    return kExitSuccess;
}

int cmdRepairSet(const Words& words) {
    std::vector<std::filesystem::path> roots;
    std::optional<std::filesystem::path> history;
    bool skipVerify = false;
    bool notify = false;
    // Starts at 2, not 3, because this command has no positional archive: everything after the
    // command word is an option.
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (argEq(words[i], "--root")) {
            roots.push_back(requirePath(i, words.size(), words));
        } else if (argEq(words[i], "--history")) {
            history = requirePath(i, words.size(), words);
        } else if (argEq(words[i], "--skip-verify")) {
            skipVerify = true;
        } else if (argEq(words[i], "--notify")) {
            notify = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    if (roots.empty()) throw ToolError("repair-set requires at least one --root");

    // Keyed by archive ID, so archives are worked through in ID order, and the copies of one
    // archive in the order discovery returned them. A group is created only together with its
    // first copy and is therefore never empty.
    std::map<std::string, std::vector<std::filesystem::path>> groups;
    std::vector<std::string> unreadable;
    const ArchiveDiscovery discovery = findArchives(roots);
    // An entry that cannot even be looked at is named and recorded as a failure,
    // and every other archive is still repaired.
    for (const SkippedArchiveEntry& entry : discovery.skipped) {
        unreadable.push_back(entry.reason);
        logError("Skipping " + entry.reason);
        if (history)
            appendSetRecord(*history, unreadableArchiveId(entry.path), entry.path,
                            ScheduledHealthOutcome::failed, 0, entry.reason);
    }
    for (const std::filesystem::path& directory : discovery.archives) {
        try {
            // Directories with equal IDs count as copies of one archive, wherever they lie. If the
            // manifest cannot be read there is no ID to group by, so the directory is neither
            // repaired nor offered as a source to others.
            groups[archiveId(readManifest(directory))].push_back(directory);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& error) {
            unreadable.push_back(pathToUtf8(directory) + ": " + error.what());
            logWarn("Skipping " + unreadable.back());
        }
    }
    // Leaves before any result event. Entries that discovery skipped are still notified first,
    // since the notification at the end is not reached.
    if (groups.empty()) {
        if (notify && !discovery.skipped.empty()) {
            const std::string text =
                describeRepairsThatFailed(static_cast<std::int32_t>(discovery.skipped.size()), 0);
            if (!text.empty()) notifyUser("Tolvane", text);
        }
        throw ToolError("no readable archives found under the given roots");
    }

    SetCounts counts;
    std::vector<std::string> failures;
    for (const auto& group : groups) {
        // Named, not bound: lambdas below capture them, which clang 14 refuses for bindings.
        const auto& id = group.first;
        const auto& copies = group.second;
        ++counts.archives;
        if (copies.size() == 1) ++counts.singleCopyArchives;
        logInfo("=== Archive " + id + ": " + std::to_string(copies.size()) + " cop" +
                (copies.size() == 1 ? "y" : "ies") + " ===");
        // One pass in order, then the copies that failed once more: a copy may need a
        // chunk from another copy that was itself repaired later in the pass.
        struct Failure {
            std::size_t copy;
            std::string error;
        };
        // Failures of the first round, kept back until it is known whether a second try makes
        // sense. The index points into copies, which does not change meanwhile.
        std::vector<Failure> failed;
        bool anyRepaired = false;
        // Makes a failure final: history, log, event and count. It runs at most once per copy,
        // because a first-round failure is only put aside and then either reported unchanged or
        // tried one last time.
        auto reportFailure = [&](std::size_t c, const std::string& error) {
            const std::filesystem::path& copy = copies[c];
            failures.push_back(pathToUtf8(copy) + ": " + error);
            if (history) appendSetRecord(*history, id, copy, ScheduledHealthOutcome::failed, 0, error);
            logError("Could not repair " + pathToUtf8(copy) + ": " + error);
            porcelain::Event("set_member")
                .field("archive_id", id)
                .field("archive", pathToUtf8(copy))
                .field("copies", static_cast<std::uint64_t>(copies.size()))
                .field("error", error)
                .emit();
            ++counts.copiesFailed;
        };
        // Repairs copy c from all the others. With lastTry a failure is reported at once,
        // otherwise it goes to the failed list. Only cancellation, or an error while recording or
        // reporting, leaves this lambda as an exception.
        auto attempt = [&](std::size_t c, bool lastTry) {
            const std::filesystem::path& copy = copies[c];
            std::vector<std::filesystem::path> sources;
            // For three copies and c = 1 the sources are copies 0 and 2. A copy that failed
            // earlier stays among them, as its other chunks may still be of use.
            for (std::size_t s = 0; s < copies.size(); ++s)
                if (s != c) sources.push_back(copies[s]);
            // Taken anew for each try, so the recorded duration of a copy that succeeds the second
            // time leaves out its first try.
            const Clock::time_point start = Clock::now();
            std::optional<RepairPassResult> result;
            try {
                result = runRepairPass(copy, sources, skipVerify);
            } catch (const CancelledError&) {
                throw;
            } catch (const std::exception& error) {
                if (lastTry) {
                    reportFailure(c, error.what());
                } else {
                    failed.push_back({c, error.what()});
                }
                return;
            }
            // Reached only when the pass returned. A copy that needed no repair sets this too, so
            // it means that some pass succeeded, not that data changed.
            anyRepaired = true;
            counts.chunksFromCopies += result->chunksFromReplicas;
            counts.chunksFromRecoveryData += result->chunksRepairedPar2;
            ++counts.copiesRepaired;
            if (history) {
                const auto duration =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                appendSetRecord(
                    *history, id, copy, ScheduledHealthOutcome::passed,
                    static_cast<std::uint64_t>(duration.count()),
                    describeSetMemberRepair(result->chunksFromReplicas, result->chunksRepairedPar2));
            }
            porcelain::Event("set_member")
                .field("archive_id", id)
                .field("archive", pathToUtf8(copy))
                .field("copies", static_cast<std::uint64_t>(copies.size()))
                .field("chunks_ok", result->chunksOk)
                .field("chunks_from_replicas", result->chunksFromReplicas)
                .field("chunks_repaired_par2", result->chunksRepairedPar2)
                .emit();
        };
        // A lone copy gets its last try right away: there is no other copy whose repair could help
        // it later. With copies A, B and C, where only A fails, A is put aside, B and C are done,
        // and A is tried again.
        for (std::size_t c = 0; c < copies.size(); ++c) attempt(c, copies.size() == 1);
        // Only another copy's repair can change the outcome of a second try.
        const std::vector<Failure> firstPass = std::move(failed);
        for (const Failure& failure : firstPass) {
            // No pass succeeded in this group, so a retry would meet the same sources. The first
            // error is reported instead.
            if (!anyRepaired) {
                reportFailure(failure.copy, failure.error);
                continue;
            }
            logInfo("Trying " + pathToUtf8(copies[failure.copy]) +
                    " again now that other copies were repaired");
            // As a last try it either succeeds or is reported, so there is no third round.
            attempt(failure.copy, true);
        }
    }
    logInfo("Set repair finished: " + std::to_string(counts.archives) + " archive(s), " +
            std::to_string(counts.copiesRepaired) + " cop(y/ies) checked and repaired, " +
            std::to_string(counts.copiesFailed) + " failed");
    porcelain::Event("result")
        .field("cmd", "repair-set")
        .field("archives", counts.archives)
        .field("copies_repaired", counts.copiesRepaired)
        .field("copies_failed", counts.copiesFailed)
        .field("single_copy_archives", counts.singleCopyArchives)
        .field("chunks_from_copies", counts.chunksFromCopies)
        .field("chunks_from_recovery_data", counts.chunksFromRecoveryData)
        .field("unreadable", unreadable)
        .field("failures", failures)
        .emit();
    // Entries discovery could not look at belong to no group and so are missing from copiesFailed.
    // They are added for the notification and the status: 2 failed copies and 1 skipped entry are
    // notified as 3 failures.
    const auto skipped = static_cast<std::int32_t>(discovery.skipped.size());
    if (notify) {
        const std::string text =
            describeRepairsThatFailed(counts.copiesFailed + skipped, counts.copiesRepaired);
        // An empty text means there is nothing to tell the user.
        if (!text.empty()) notifyUser("Tolvane", text);
    }
    return counts.copiesFailed > 0 || skipped > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace tvn
