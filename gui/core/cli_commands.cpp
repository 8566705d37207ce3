/*
 * Finds the command in a list of engine words and looks it up in a fixed set, so a list that holds
 * no command counts as not needing root.
 */
#include "core/cli_commands.h"

#include <unistd.h>

namespace tolvane::CliCommands {

const std::set<std::string>& requiringRoot() {
    // Mounting attaches loop devices and mounts filesystems, which Linux allows only root.
    static const std::set<std::string> words{"archive",      "resume", "inspect",
                                             "drive-health", "mount",  "unmount"};
    return words;
}

std::optional<std::string> command(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--porcelain") continue;
        if (word == "--control-dir" || word == "--recovery-engine") {
            // The option's value goes with it, so "--control-dir mount inspect" gives "inspect";
            // as the last word, the option moves i past the end and the loop stops.
            ++i;
            continue;
        }
        if (word.starts_with("--")) continue;
        return word;
    }
    return std::nullopt;
}

bool requiresRoot(const std::vector<std::string>& words) {
    const auto word = command(words);
    return word.has_value() && requiringRoot().contains(*word);
}

bool currentProcessIsRoot() { return ::geteuid() == 0; }

}  // namespace tolvane::CliCommands
