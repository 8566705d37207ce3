/*
 * Runs the three cataloging commands. One parses the archived image in this process, one leaves
 * the parsing to a child and reports the result, and one starts the engine again for a reading
 * command and relays its output. The first two share an argument check and one report function,
 * which chooses between porcelain events, a count and the serialized catalog. The third turns its
 * own failures into an exit code, while the other two let errors propagate.
 */
#include "cli/cmd_image_catalog.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "archive/manifest_file.h"
#include "image/image_catalog.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/process.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// `indexImage` counts only when porcelain is off: it selects the one-line count over the full
// catalog text.
void reportCatalog(const ImageCatalog& catalog, const char* command, bool indexImage) {
    if (porcelain::enabled()) {
        for (const ImageCatalogEntry& e : catalog.entries)
            porcelain::Event("catalog-file")
                .field("volume", std::uint64_t{e.volume})
                .field("filesystem", e.filesystem)
                .field("path", e.path)
                .field("stream_name", e.stream)
                .field("kind", e.kind)
                .field("size", e.size)
                .field("state", fileStateName(e.recoverability))
                .field("missing_bytes", e.gapBytes)
                .field("detail", e.note)
                .emit();
        for (const ImageCatalogIssue& issue : catalog.issues)
            porcelain::Event("catalog-issue")
                .field("volume", std::uint64_t{issue.volume})
                .field("filesystem", issue.path)
                .field("detail", issue.message)
                .emit();
        // Sent after all entries and issues, also for an empty catalog, which gives entries 0.
        porcelain::Event("result")
            .field("cmd", command)
            .field("entries", static_cast<std::uint64_t>(catalog.entries.size()))
            .field("partial", catalog.partial)
            .emit();
    } else if (indexImage) {
        std::cout << "Cataloged " << catalog.entries.size() << " entries"
                  << (catalog.partial ? " (some metadata unavailable)" : "") << "\n";
    } else {
        // The refresh reads this text back from the worker: nothing else may reach stdout.
        std::cout << serializeImageCatalog(catalog);
    }
    std::cout.flush();
}

std::filesystem::path archiveArgument(const Words& words) {
    // Exactly three words are accepted, so a stray option or a second directory is refused, not
    // ignored.
    if (words.size() != 3) throw ToolError("catalog-files and index-image require one archive directory");
    return utf8ToPath(words[2]);
}

}  // namespace

int cmdCatalogFiles(const Words& words) {
    const std::filesystem::path directory = archiveArgument(words);
    // Checked before the image is opened. index-image has no such check because its parsing
    // happens in the child.
    if (isRunningElevated()) throw ToolError("filesystem cataloging must run unelevated");
    reportCatalog(catalogArchiveImage(directory), "catalog-files", false);
    return kExitSuccess;
}

int cmdIndexImage(const Words& words) {
    const std::filesystem::path directory = archiveArgument(words);
    const std::filesystem::path worker = executableDirectory() / "tolvane-cli";
    std::uint64_t total = 0;
    // The compressed chunk sizes added up are the 100 percent mark for the progress callback.
    for (const ChunkRecord& chunk : readManifest(directory).chunks) total += chunk.compressed_size;
    porcelain::emitPhase("catalog", 1, 1);
    porcelain::ProgressThrottle throttle;
    const auto progress = [&](std::uint64_t count) {
        if (!porcelain::enabled() || total == 0) return;
        const std::uint64_t done = std::min(count, total);
        // Capped so that 100 appears only once the refresh has returned: with total 2000, a count
        // of 1000 gives 50.0 and a count of 2000 gives 99.9.
        const double pct = std::min(static_cast<double>(done) * 100.0 / static_cast<double>(total), 99.9);
        if (throttle.shouldEmit(pct)) porcelain::emitProgress("catalog", pct, done, total);
    };
    const ImageCatalog catalog = refreshImageCatalog(directory, worker, progress);
    if (porcelain::enabled() && total != 0) porcelain::emitProgress("catalog", 100.0, total, total);
    reportCatalog(catalog, "index-image", true);
    return kExitSuccess;
}

int cmdReaderWorker(const Words& words, bool& outputSeen) {
    try {
        if (words.size() < 3)
            throw ToolError("reader-worker requires browse, extract-files or catalog-files");
        const std::string& command = words[2];
        // A fixed list, so the child cannot be told to run reader-worker again or any other
        // command.
        if (command != "browse" && command != "extract-files" && command != "catalog-files")
            throw ToolError("reader-worker only accepts filesystem reading commands");
        std::vector<std::string> arguments;
        if (porcelain::enabled()) arguments.push_back("--porcelain");
        // Copying starts at the command name: `reader-worker browse A --volume 2` becomes `browse
        // A --volume 2`, after `--porcelain` when that is on.
        arguments.insert(arguments.end(), words.begin() + 2, words.end());
        ProcessOptions options = workerProcessOptions(256ull << 20);
        options.onOutput = [&](const char* data, std::size_t size) {
            // Set before the write, so a failure from here on does not add a second hello to a
            // stream the child has already begun.
            outputSeen = true;
            std::cout.write(data, static_cast<std::streamsize>(size));
            std::cout.flush();
        };
        return runProcess(executableDirectory() / "tolvane-cli", arguments, options).exitCode;
    } catch (const CancelledError& error) {
        if (!outputSeen) porcelain::emitHello();
        logError(error.what());
        porcelain::emitDone(kExitCancelled);
        return kExitCancelled;
    } catch (const std::exception& error) {
        if (!outputSeen) porcelain::emitHello();
        logError(error.what());
        porcelain::emitDone(kExitFailure);
        return kExitFailure;
    }
}

}  // namespace tvn
