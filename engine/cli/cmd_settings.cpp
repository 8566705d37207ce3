/*
 * Applies the requested `--check-for-updates` values to the loaded settings, then reports the
 * resulting state as one porcelain event or as readable text. Saving waits until the whole command
 * line has been accepted, so a bad argument throws with nothing changed. Without an option the
 * command only reports.
 */
#include <iostream>
#include <string>

#include "cli/option_readers.h"
#include "cli/settings.h"
#include "cli/update_commands.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {

int cmdSettings(const Words& words) {
    const std::filesystem::path path = settingsPath();
    Settings settings = loadSettings(path);
    bool changed = false;
    // requireString must move i on to the value it returns. Otherwise, in `--check-for-updates
    // on`, the next round would reject "on" as an unknown argument.
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (!argEq(words[i], "--check-for-updates")) throw ToolError("unknown argument: " + words[i]);
        const std::string value = requireString(i, words.size(), words);
        if (value == "on" || value == "true" || value == "yes") {
            settings.checkForUpdates = true;
        } else if (value == "off" || value == "false" || value == "no") {
            settings.checkForUpdates = false;
        } else {
            throw ToolError("--check-for-updates expects on or off");
        }
        changed = true;
    }
    if (changed) saveSettings(settings, path);

    if (porcelain::enabled()) {
        porcelain::Event("settings")
            .field("check_for_updates", settings.checkForUpdates)
            .field("last_update_check", settings.lastUpdateCheck)
            .field("path", pathToUtf8(path))
            .emit();
        return kExitSuccess;
    }
    // The porcelain branch has already returned, so a load error is logged only in text mode.
    if (!settings.loadError.empty()) logWarn(settings.loadError);
    std::ostream& out = std::cout;
    out << "check-for-updates : " << (settings.checkForUpdates ? "on" : "off") << "\n";
    out << "last-update-check : " << (settings.lastUpdateCheck.empty() ? "never" : settings.lastUpdateCheck)
        << "\n";
    out << "file              : " << pathToUtf8(path) << "\n";
    if (!settings.checkForUpdates) {
        out << "\n";
        out << "Automatic update checks are off, so Tolvane makes no\n";
        out << "network connection unless you run `check-updates`"
            << " yourself.\n";
        out << "Turn them on with:  tolvane-cli settings"
            << " --check-for-updates on\n";
    }
    out.flush();
    return kExitSuccess;
}

}  // namespace tvn
