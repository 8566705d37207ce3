/*
 * Builds missing recovery data for a list of archives, or only measures their coverage, and turns
 * the combined outcome into one exit status. Options are parsed in full first, then folders named
 * directly and folders found under the roots form a single list that is worked through in order. A
 * ToolError from one archive is logged and the loop goes on, while a cancel leaves the command at
 * once. Two flags carried across the loop decide the status at the end.
 */
#include "cli/cmd_build_recovery.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "archive/canonical_chunks.h"
#include "archive/recovery_coverage.h"
#include "cli/option_readers.h"
#include "library/archive_discovery.h"
#include "par2/par2_engine.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

struct BuildRecoveryOptions {
    std::vector<std::filesystem::path> archives;
    std::vector<std::filesystem::path> roots;
    bool statusOnly = false;
    // Low is the default, so only --priority normal changes it. With --status the option is still
    // checked but has no effect.
    bool lowPriority = true;
};

BuildRecoveryOptions parseOptions(const Words& words) {
    BuildRecoveryOptions options;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string word = words[i];
        if (word == "--root") {
            options.roots.push_back(requirePath(i, words.size(), words));
        } else if (word == "--status") {
            options.statusOnly = true;
        } else if (word == "--priority") {
            const std::string value = requireString(i, words.size(), words);
            if (value != "low" && value != "normal") throw ToolError("--priority must be low or normal");
            options.lowPriority = value == "low";
        } else if (word.starts_with("--")) {
            // Tested before the folder branch, so a mistyped option is refused instead of being
            // taken for an archive path.
            throw ToolError("unknown argument: " + word);
        } else {
            options.archives.push_back(utf8ToPath(word));
        }
    }
    return options;
}

// extra is appended as it stands and must bring its own leading space, as " built=2" does; pass an
// empty string for none.
void printCoverageLine(const std::string& name, const RecoveryCoverage& coverage, const std::string& extra) {
    // The porcelain stream carries only events; this command writes no result event.
    if (porcelain::enabled()) return;
    std::cout << "archive=" << name << " recovery=" << coverage.state() << " covered=" << coverage.covered
              << " total=" << coverage.total << extra << "\n";
    std::cout.flush();
}

}  // namespace

int cmdBuildRecovery(const Words& words) {
    BuildRecoveryOptions options = parseOptions(words);
    // Explicit folders first, then what the roots hold, in discovery order; no duplicates removed.
    if (!options.roots.empty()) {
        for (auto& found : discoverArchives(options.roots)) options.archives.push_back(std::move(found));
    }
    if (options.archives.empty()) throw ToolError("build-recovery needs an archive folder or --root");

    if (!options.statusOnly) {
        // Said only where it builds: --status builds nothing.
        if (Par2::engineInfo().user_override)
            logInfo(
                "build-recovery runs no external recovery engine: it builds recovery data with Tolvane's own "
                "PAR2 engine");
        // The priority is lowered only when low was chosen, and a failure only warns, because the
        // build can go on at normal priority.
        if (options.lowPriority && !enterBackgroundPriority())
            logWarn("could not lower this process's priority; continuing at normal priority");
        logInfo("Building recovery data with " + std::to_string(Par2::createThreads()) + " threads at " +
                (options.lowPriority ? "low" : "normal") + " priority");
    }

    // Two flags are needed because an archive can end fully covered and still report problems:
    // that leaves allComplete true but sets errors, and the status is then a failure.
    bool allComplete = true;
    bool errors = false;
    for (const std::filesystem::path& archive : options.archives) {
        throwIfCancelled("building recovery data");
        const std::string name = pathToUtf8(archive);
        std::error_code ec;
        // With the error_code overload a folder that cannot be queried counts as not a directory
        // instead of throwing. It is skipped, and the run ends with the failure status even if the
        // other archives are complete.
        if (!std::filesystem::is_directory(archive, ec)) {
            logWarn(name + ": not reachable now; skipped");
            allComplete = false;
            continue;
        }
        try {
            if (options.statusOnly) {
                const RecoveryCoverage coverage = recoveryCoverage(archive);
                // Thrown inside the try block, so the handler below logs it under this archive's
                // name and the loop moves on. Without this test, 0 covered of 0 would pass as
                // complete.
                if (coverage.total == 0) throw ToolError(kNoImageChunksMessage);
                logInfo(name + ": " + coverage.describe());
                printCoverageLine(name, coverage, "");
                if (coverage.covered != coverage.total) allComplete = false;
                continue;
            }
            const auto progress = [&name](std::uint64_t done, std::uint64_t total) {
                // Guards the division below. With 3 of 8 done the event reports 37.5 percent; with
                // 0 done an event is sent but no log line is written.
                if (total == 0) return;
                porcelain::emitProgress(
                    "recovery", static_cast<double>(done) * 100.0 / static_cast<double>(total), done, total);
                if (done != 0)
                    logInfo(name + ": built " + std::to_string(done) + " of " + std::to_string(total) +
                            " pending chunk(s)");
            };
            const BuildRecoveryOutcome outcome = buildRecoveryData(archive, progress);
            if (!outcome.skipReason.empty()) {
                logWarn(name + ": skipped: " + outcome.skipReason);
                allComplete = false;
                continue;
            }
            for (const std::string& problem : outcome.problems) logError(name + ": " + problem);
            logInfo(name + ": " + outcome.after.describe());
            printCoverageLine(name, outcome.after, " built=" + std::to_string(outcome.setsBuilt));
            if (!outcome.problems.empty()) errors = true;
            if (outcome.after.covered != outcome.after.total) allComplete = false;
        } catch (const CancelledError&) {
            // A cancel ends the whole command, whereas the ToolError handler below ends only this
            // archive's turn.
            throw;
        } catch (const ToolError& error) {
            logError(name + ": " + error.what());
            errors = true;
            allComplete = false;
        }
    }
    return allComplete && !errors ? kExitSuccess : kExitFailure;
}

}  // namespace tvn
