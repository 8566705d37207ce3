#include <functional>
#include <iostream>
#include <string>

#include "cli/command.h"
#include "cli/driver.h"
#include "cli/usage.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

std::ostream& usageStream() { return porcelain::enabled() ? std::cerr : std::cout; }

const CommandEntry* findCommand(const std::string& word) {
    for (const CommandEntry& entry : commandTable()) {
        if (word == entry.word) return &entry;
    }
    return nullptr;
}

// The elevation rule, then the handler of word 1.
int runHandler(const Words& words) {
    const std::string word = wideToUtf8(words[1]);
    const CommandEntry* entry = findCommand(word);
    if (entry != nullptr && commandNeedsElevation(word) && !isRunningElevated() && !namedDriveReadableWithoutElevation(words)) {
        if (porcelain::enabled()) {
            logError(std::string("root") + " privileges required; " +
                     "--porcelain never invokes sudo, run the calling process with sudo");
            return kExitFailure;
        }
        logInfo("root privileges required. Requesting elevation with sudo...");
        const int status = relaunchElevated();
        if (status != -1) return status;
        logError(std::string("sudo could not prompt for a password (no terminal is attached).") +
                 " Cannot proceed without " + "root" + " privileges." + " Re-run this command with sudo.");
        return kExitFailure;
    }
    if (word == "help" || word == "--help" || word == "-h") {
        printUsage(usageStream());
        return kExitSuccess;
    }
    if (entry != nullptr) return entry->handler(words);
    std::cerr << "unknown command: " << word << "\n\n";
    std::cerr.flush();
    printUsage(usageStream());
    return kExitUsage;
}

}  // namespace

bool commandNeedsElevation(const std::string& word) {
    return word == "resume" || word == "archive" || word == "drive-health" || word == "inspect";
}

bool namedDriveReadableWithoutElevation(const Words& words) {
    // The drive-reading commands and their source rules arrive with the capture
    // and drive layers; until one of them is in the table no word reaches here.
    (void)words;
    return false;
}

int dispatchCommand(const Words& words) {
    if (words.size() < 2) {
        printUsage(usageStream());
        return kExitUsage;
    }
    return runWithStatusMapping([&] { return runHandler(words); });
}

int runWithStatusMapping(const std::function<int()>& body) {
    try {
        return body();
    } catch (const CancelledError& error) {
        logError(error.what());
        return kExitCancelled;
    } catch (const ToolError& error) {
        logError(error.what());
        return kExitFailure;
    } catch (const std::exception& error) {
        logError(std::string("unexpected: ") + error.what());
        return kExitUnexpected;
    }
}

}  // namespace tvn
