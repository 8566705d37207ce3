/*
 * Connects the archive command to the drive layer, the capture engine, the verifier and the image
 * catalogue by filling records of callbacks. cmdArchive fills one record for the command's parser
 * and prompts, and its runArchive callback gets a second one from captureServices for the engine.
 * Cataloguing takes two steps: the worker runs first, and the closure handed back installs its
 * result when the engine calls it.
 */
#include "cli/cmd_archive.h"

#include <algorithm>
#include <memory>

#include "capture/archive_command.h"
#include "cli/archive_options_cli.h"
#include "image/image_catalog.h"
#include "sources/drive_enumeration.h"
#include "verify/archive_verify.h"
#include "verify/summary_text.h"

namespace tvn {

CaptureServices captureServices() {
    CaptureServices services;
    services.verify = [](const std::filesystem::path& archive, const CheckedArchive& alreadyChecked) {
        const VerifySummary summary = runVerify(archive, false, &alreadyChecked);
        return CaptureVerifyCounts{summary.filesChecked, summary.par2Sets, summary.par2Healthy};
    };
    services.writeSummary = writeArchiveSummary;
    services.buildCatalog = [](const std::filesystem::path& archive,
                               const std::filesystem::path& engine) -> CatalogInstall {
        // The closure below outlives this call, so it keeps its own copy of the path and shares
        // ownership of the run; copies of the closure install the same run.
        auto run = std::make_shared<ImageCatalogRun>(runImageCatalogWorker(archive, engine));
        return [archive, run] {
            installImageCatalog(archive, *run);
            const ImageCatalog& catalog = run->catalog;
            CatalogRefreshResult result{catalog.entries.size(), catalog.partial, {}};
            // Adds a name once, in first-seen order: ext4, ntfs, ext4 gives ext4, ntfs.
            const auto note = [&](const std::string& filesystem) {
                if (std::find(result.filesystems.begin(), result.filesystems.end(), filesystem) ==
                    result.filesystems.end())
                    result.filesystems.push_back(filesystem);
            };
            for (const ImageCatalogEntry& entry : catalog.entries) note(entry.filesystem);
            for (const ImageCatalogIssue& issue : catalog.issues) note(issue.path);
            return result;
        };
    };
    return services;
}

int cmdArchive(const Words& words) {
    ArchiveCommandServices services;
    services.enumerateDrives = [] { return enumerateDrives(); };
    // captureServices() is called only when a capture starts, so a session the user cancels never
    // builds it.
    services.runArchive = [](const ArchiveOptions& options) {
        return runArchive(options, captureServices());
    };
    return runArchiveCommand(words, services);
}

}  // namespace tvn
