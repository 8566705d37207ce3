/*
 * Runs one invocation of the program from its raw words to its exit status. The global options are
 * taken out first and most are applied to process-wide settings, so they hold before any command
 * starts. cliMain then sends the remaining words to a hidden worker, to the usage text or to
 * dispatchCommand. An ordinary command is framed by the porcelain hello and done events, while the
 * worker and help paths leave before that framing.
 */
#include "cli/driver.h"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "capture/allocation_worker.h"
#include "cli/cmd_image_catalog.h"
#include "cli/cmd_mount.h"
#include "cli/update_commands.h"
#include "cli/usage.h"
#include "par2/par2_engine.h"
#include "util/cancel.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/mount_probe.h"

namespace tvn {
namespace {

// A decimal digit first, then an unsigned 64-bit number with nothing left over.
bool parseGlobalNumber(const std::string& text, std::uint64_t& value) {
    // On failure value keeps what it held, so callers must test the result before using it.
    const std::optional<std::uint64_t> v = parseDecimal(text);
    if (v) value = *v;
    return v.has_value();
}

// Applies the global options in order and returns the remaining words. The
// external recovery engine is only noted here: taking it logs a warning, which
// must not come before the porcelain hello.
Words stripGlobalOptions(const Words& arguments, std::optional<std::filesystem::path>& recoveryEngine) {
    Words remaining;
    if (arguments.empty()) return remaining;
    // The program word is kept so that the command stays at position 1 for all later code.
    remaining.push_back(arguments[0]);
    bool recoveryEngineGiven = false;
    // Global options are recognised anywhere, also after the command word: "prog verify
    // --par2-threads 4 dir" leaves "prog verify dir".
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string word = arguments[i];
        // Moves i onto the value, and the loop's own step then passes it, so a value is never
        // examined as an option, even when it looks like one.
        auto value = [&](const char* option) {
            if (i + 1 >= arguments.size()) throw ToolError(std::string("missing value for ") + option);
            return arguments[++i];
        };
        if (word == "--porcelain") {
            // Takes effect at once, so an error in a later option is already reported in porcelain
            // mode.
            porcelain::enable();
        } else if (word == "--control-dir") {
            setControlDirectory(utf8ToPath(value("--control-dir")));
        } else if (word == "--par2-threads") {
            std::uint64_t n = 0;
            if (!parseGlobalNumber(value("--par2-threads"), n))
                throw ToolError("--par2-threads must be a number");
            // Checked before the cast to 32 bits, which would otherwise cut a large number down to
            // one that looks valid.
            if (n < 1 || n > 256) throw ToolError("--par2-threads must be between 1 and 256");
            Par2::setCreateThreads(static_cast<std::uint32_t>(n));
        } else if (word == "--par2-memory-gib") {
            std::uint64_t n = 0;
            if (!parseGlobalNumber(value("--par2-memory-gib"), n))
                throw ToolError("--par2-memory-gib must be a number");
            // With this bound the product below is at most 2^40 bytes and cannot overflow; 4
            // becomes 4294967296. Zero is accepted here.
            if (n > 1024) throw ToolError("--par2-memory-gib must be at most 1024");
            Par2::setPipelineMemoryBytes(n * 1073741824ULL);
        } else if (word == "--recovery-engine") {
            const std::string path = value("--recovery-engine");
            if (recoveryEngineGiven) throw ToolError("--recovery-engine may be supplied only once");
            recoveryEngineGiven = true;
            recoveryEngine = utf8ToPath(path);
        } else {
            // Words not known here, misspelt options included, are left for the command to judge.
            remaining.push_back(arguments[i]);
        }
    }
    return remaining;
}

// Only on a terminal: --help or -h after the command word answers with the usage.
bool helpRequested(const Words& words) {
    // A help word in the command position itself is answered by runHandler.
    if (words.size() < 3) return false;
    const bool isSearch = words[1] == "search";
    // Options whose value may be any text. The value is skipped, so in "archive --notes -h" the -h
    // is a note and not a request for help.
    static const char* const kFreeTextOptions[] = {"--query",     "--label",        "--notes",
                                                   "--owner",     "--computer",     "--in-use-from",
                                                   "--in-use-to", "--why-archived", "--contents-summary",
                                                   "--archive",   "--ext",          "--state"};
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string word = words[i];
        if (word == "--") return false;
        if (word == "--help" || word == "-h") return true;
        // For search, the word after --path is still examined as a possible help word.
        bool takesFreeText = word == "--path" && !isSearch;
        for (const char* option : kFreeTextOptions) takesFreeText = takesFreeText || word == option;
        if (takesFreeText && i + 1 < words.size()) ++i;
    }
    return false;
}

// `allocation-worker <response base> <size> <sector size>`: the unelevated planner
// a capture starts; it writes its lines on standard output and no porcelain event.
int runAllocationWorkerCommand(const Words& words) {
    porcelain::disable();
    try {
        // The five words are the program, the command word and the three arguments.
        if (words.size() != 5) throw ToolError("invalid allocation worker arguments");
        const std::optional<std::uint64_t> size = parseDecimal(words[3]);
        const std::optional<std::uint64_t> sectorSize = parseDecimal(words[4]);
        if (!size || !sectorSize) throw ToolError("invalid allocation worker arguments");
        // The bound also makes the cast to 32 bits below lossless.
        if (*sectorSize > 65536) throw ToolError("invalid allocation worker sector size");
        return runAllocationWorker(utf8ToPath(words[2]), *size, static_cast<std::uint32_t>(*sectorSize));
    } catch (const std::exception& error) {
        logError(error.what());
        return kExitFailure;
    }
}

}  // namespace

int cliMain(const Words& arguments) {
    Words words;
    std::optional<std::filesystem::path> recoveryEngine;
    try {
        words = stripGlobalOptions(arguments, recoveryEngine);
    } catch (const ToolError& error) {
        // A rejected option still yields a hello before the error and a done after it.
        porcelain::emitHello();
        logError(error.what());
        porcelain::emitDone(kExitUsage);
        return kExitUsage;
    }

    // Taking the external engine logs a warning, so the porcelain hello goes first.
    const bool helloWritten = recoveryEngine.has_value();
    if (recoveryEngine) {
        porcelain::emitHello();
        try {
            Par2::setRecoveryEngineOverride(*recoveryEngine);
        } catch (const ToolError& error) {
            logError(error.what());
            porcelain::emitDone(kExitUsage);
            return kExitUsage;
        }
    }

    // The workers are matched before the help test and the usual hello, because they control their
    // own output.
    if (words.size() >= 2 && words[1] == "allocation-worker") return runAllocationWorkerCommand(words);
    if (words.size() >= 2 && words[1] == kVolumeProbeWorkerCommand) return cmdVolumeProbeWorker(words);

    // The reader worker passes on its child's hello and done instead of its own.
    if (words.size() >= 2 && words[1] == "reader-worker") {
        // Starts as true when the recovery engine option has already caused a hello.
        bool outputSeen = helloWritten;
        return cmdReaderWorker(words, outputSeen);
    }

    if (!porcelain::enabled() && helpRequested(words)) {
        printUsage(std::cout);
        return kExitSuccess;
    }

    if (!helloWritten) porcelain::emitHello();
    const int status = dispatchCommand(words);
    // Runs after the command is finished and cannot alter the status returned; done is emitted
    // last, after anything the check does.
    runDailyUpdateCheckAfter(status, words);
    porcelain::emitDone(status);
    return status;
}

}  // namespace tvn
