/*
 * Takes the words left after the global options to a command handler and turns the outcome into an
 * exit status. dispatchCommand first makes the checks that should fail before a password prompt,
 * then calls runHandler inside runWithStatusMapping. runHandler decides whether the command must
 * be run again through sudo; if so, the elevated process does the work and this one only passes on
 * its status. Otherwise the handler from the command table runs here.
 */
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "archive/capture_journal.h"
#include "archive/manifest_file.h"
#include "cli/archive_options_cli.h"
#include "cli/command.h"
#include "cli/driver.h"
#include "cli/usage.h"
#include "sources/drive_info.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// An optional sign and decimal digits, nothing else, within the signed 32-bit range.
std::optional<std::int32_t> parseWholeInt(const std::string& text) {
    // The parser enforces the 32-bit limits, so the narrowing cast below cannot change the value:
    // 2147483648 comes back empty instead of wrapping to a negative number.
    const std::optional<std::int64_t> value =
        parseSignedDecimal(text, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), PlusSign::accept);
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// In porcelain mode the usage goes to standard error, which keeps its free text out of standard
// output.
std::ostream& usageStream() { return porcelain::enabled() ? std::cerr : std::cout; }

// Exact, case-sensitive match. The result points into the static table, so it is not owned by the
// caller; null means the word is no table command, which runHandler still checks against the help
// words.
const CommandEntry* findCommand(const std::string& word) {
    for (const CommandEntry& entry : commandTable()) {
        if (word == entry.word) return &entry;
    }
    return nullptr;
}

// Why sudo did not run the command as root, and what would.
std::string elevationRefusalText(ElevationRefusal refusal) {
    // Starts with a blank because it is appended directly to a finished sentence.
    const std::string cannot = " Cannot proceed without root privileges.";
    switch (refusal) {
        case ElevationRefusal::noSudo:
            return "sudo is not installed (/usr/bin/sudo is missing)." + cannot +
                   " Run this command as root.";
        case ElevationRefusal::passwordNeeded:
            return "sudo could not prompt for a password (no terminal is attached)." + cannot +
                   " Run this command at a terminal, where sudo can ask for your password, or as root.";
        case ElevationRefusal::passwordBeforeAnswer:
            return "sudo wants a password before it says whether you may run this command as root, and no "
                   "terminal is attached to ask on." +
                   cannot + " At a terminal sudo can ask for it and tell you; or run this command as root.";
        case ElevationRefusal::noRule:
            return "sudo has no rule that lets you run this command as root." + cannot +
                   " Run it as root, or ask an administrator for a sudo rule that lets you run " +
                   executablePath().native() + ".";
        case ElevationRefusal::passwordNotGiven:
            return "sudo did not run this command as root: it did not get the right password." + cannot +
                   " Run it again and give sudo your password, or run it as root.";
        case ElevationRefusal::refused:
            return "sudo did not run this command as root (its reason is above)." + cannot +
                   " Where sudo says you may not run it, run it as root, or ask an administrator for a sudo "
                   "rule; where it did not get your password, run it again and give it.";
        // Leaves the switch for the text after it; the other cases return their own.
        case ElevationRefusal::cancelled:
            break;
    }
    return "cancelled by user before sudo ran the command as root";
}

// The elevation rule, then the handler of word 1.
int runHandler(const Words& words) {
    // Needs at least two words; dispatchCommand has answered shorter lists with the usage.
    const std::string word = words[1];
    const CommandEntry* entry = findCommand(word);
    // The tests run from cheap to costly: the last one may parse options, read a journal or probe
    // a device, so it is reached only for a known command that needs root in a run that lacks it.
    // An unknown word has no entry and therefore never leads to sudo.
    if (entry != nullptr && commandNeedsElevation(word) && !isRunningElevated() &&
        !namedDriveReadableWithoutElevation(words)) {
        if (porcelain::enabled()) {
            logError(std::string("root") + " privileges required; " +
                     "--porcelain never invokes sudo, run the calling process with sudo");
            return kExitFailure;
        }
        logInfo("root privileges required. Requesting elevation with sudo...");
        const RelaunchResult relaunch = relaunchElevated();
        // Without a refusal the elevated run has already carried out the command, so its status is
        // returned and the handler must not run a second time here.
        if (!relaunch.refusal) return relaunch.status;
        logError(elevationRefusalText(*relaunch.refusal));
        return *relaunch.refusal == ElevationRefusal::cancelled ? kExitCancelled : kExitFailure;
    }
    // Asked for, the usage is a success; the same text after an unknown word below ends with the
    // usage status.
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

// This list is separate from the command table. A new command that needs root must be added to
// both, or it runs as the invoking user without asking for sudo.
bool commandNeedsElevation(const std::string& word) {
    return word == "resume" || word == "archive" || word == "drive-health" || word == "inspect" ||
           word == "mount" || word == "unmount";
}

// True tells runHandler to skip sudo. Besides a readable drive, that covers an archive or resume
// whose source is an image file, and a resume whose journal cannot be read.
bool namedDriveReadableWithoutElevation(const Words& words) {
    const std::string word = words.size() >= 2 ? words[1] : std::string();
    if (word == "archive") {
        // An image import runs as the invoking user.
        try {
            bool sourceNamed = false;
            // Only the source image matters here; sourceNamed is filled because the parser
            // requires it. An archive without an image goes on to the --drive scan below.
            if (!parseArchiveOptions(words.size(), words, sourceNamed).sourceImage.empty()) return true;
        } catch (const ToolError&) {
            return false;
        }
    }
    if (word == "resume" && words.size() >= 3) {
        // A journal that cannot be read is reported by the command itself, unelevated.
        try {
            // Any other bus type falls through to the --drive scan, as does a resume with no
            // journal path.
            if (readCaptureJournal(utf8ToPath(words[2])).source.bus_type == "ImageFile") return true;
        } catch (const ToolError&) {
            return true;
        }
    }
    // The first --drive among words 2 to n-2; its value must be a whole signed
    // decimal number, and anything else leaves the command needing root.
    for (std::size_t i = 2; i + 1 < words.size(); ++i) {
        if (words[i] != "--drive") continue;
        const auto number = parseWholeInt(words[i + 1]);
        // The first --drive decides and later ones are not looked at. For example, "--drive +1"
        // asks about drive 1, while "--drive 1x" gives no number and so returns false.
        return number && rawDeviceReadableWithoutElevation(*number);
    }
    return false;
}

int dispatchCommand(const Words& words) {
    if (words.size() < 2) {
        printUsage(usageStream());
        return kExitUsage;
    }
    // An archive that cannot be read is reported before anything else, and
    // before sudo asks for a password.
    if (words[1] == "mount" && words.size() >= 3) {
        // Read only for the error it may raise; the manifest itself is dropped. The check sits
        // outside runWithStatusMapping, so it turns a ToolError into the failure status itself. A
        // mount without an archive word is left to the handler.
        try {
            (void)readManifest(utf8ToPath(words[2]));
        } catch (const ToolError& error) {
            logError(error.what());
            return kExitFailure;
        }
    }
    // Bad archive options are reported before sudo asks for a password.
    if (words[1] == "archive" && !isRunningElevated()) {
        try {
            bool sourceNamed = false;
            // The parsed options are discarded, since a handler receives only the words and parses
            // them itself.
            const ArchiveOptions options = parseArchiveOptions(words.size(), words, sourceNamed);
            validateArchiveOptions(options);
        } catch (const ToolError& error) {
            logError(error.what());
            return kExitFailure;
        }
    }
    return runWithStatusMapping([&] { return runHandler(words); });
}

int runWithStatusMapping(const std::function<int()>& body) {
    try {
        // A status the body returns is passed on unchanged; only exceptions are mapped. The
        // clauses are tried from the top, so the general std::exception clause has to stay last.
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
