/*
 * Looks up the newest release and reports it, either on request or as a follow-up to another
 * command. cmdCheckUpdates reads its options, runs the check once and passes the one result to
 * either a porcelain event or printResult. runDailyUpdateCheckAfter is the follow-up: it filters
 * out the runs where extra output or a network request would be out of place, then hands over to
 * the daily check.
 */
#include <iostream>
#include <string>

#include "cli/option_readers.h"
#include "cli/settings.h"
#include "cli/update_check.h"
#include "cli/update_commands.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

const char* statusWord(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::upToDate:
            return "up-to-date";
        case UpdateStatus::updateAvailable:
            return "update-available";
        // Leaves the switch to share the return below, which also serves a value outside the
        // enumerators, so every path returns a word.
        case UpdateStatus::checkFailed:
            break;
    }
    return "unavailable";
}

void printResult(const UpdateCheckResult& result) {
    std::ostream& out = std::cout;
    switch (result.checkStatus) {
        case UpdateStatus::checkFailed:
            out << "Could not check for updates.\n";
            if (!result.message.empty()) out << result.message << "\n";
            break;
        case UpdateStatus::updateAvailable:
            // The integrity warning comes ahead of the version lines. The date, summary and link
            // are printed only when present, so an incomplete result leaves no empty labels.
            if (result.critical) out << "An update is available that affects archive integrity.\n\n";
            out << "Installed: " << result.currentVersion << "\n";
            out << "Available: " << result.latestVersion;
            if (!result.released.empty()) out << "  (released " << result.released << ")";
            out << "\n";
            if (!result.summary.empty()) out << "\n" << result.summary << "\n";
            if (!result.releasesUrl.empty()) out << "\n" << result.releasesUrl << "\n";
            break;
        case UpdateStatus::upToDate:
            out << "Tolvane " << result.currentVersion << " is the current version.\n";
            break;
    }
    out.flush();
}

}  // namespace

int cmdCheckUpdates(const Words& words) {
    // The default feed stands unless --url replaces it; when the option is repeated, the last one
    // wins.
    std::string url = defaultUpdateFeedUrl();
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (argEq(words[i], "--url")) {
            url = requireString(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    const UpdateCheckResult result = checkForUpdates(url);
    if (porcelain::enabled()) {
        // The fields are sent in every case, even when empty, so a reader tells the outcomes apart
        // by status and not by which fields exist.
        porcelain::Event("update-check")
            .field("status", statusWord(result.checkStatus))
            .field("current_version", result.currentVersion)
            .field("latest_version", result.latestVersion)
            .field("released", result.released)
            .field("critical", result.critical)
            .field("summary", result.summary)
            .field("releases_url", result.releasesUrl)
            .field("detail", result.message)
            .emit();
    } else {
        printResult(result);
    }
    // A check that could not be completed also returns success; callers must read the status field
    // or the printed text to notice it.
    return kExitSuccess;
}

void runDailyUpdateCheckAfter(int status, const Words& words) {
    // The size test must come before words[1] is read. Porcelain runs are left out because the
    // check writes plain text to standard output, where only events belong.
    if (status != kExitSuccess || words.size() < 2 || porcelain::enabled()) return;
    const std::string word = words[1];
    // catalog-files is the catalogue worker: its standard output is the catalogue
    // and nothing else, and a worker has no business asking the network.
    if (word == "settings" || word == "check-updates" || word == "catalog-files") return;
    runDailyUpdateCheck(std::cout, defaultUpdateFeedUrl(), settingsPath());
}

}  // namespace tvn
