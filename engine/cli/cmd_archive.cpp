#include "cli/cmd_archive.h"

#include "capture/archive_command.h"
#include "cli/archive_options_cli.h"
#include "image/image_catalog.h"
#include "sources/drive_enumeration.h"
#include "verify/archive_verify.h"
#include "verify/summary_text.h"

namespace tvn {

CaptureServices captureServices() {
    CaptureServices services;
    services.verify = [](const std::filesystem::path& archive) {
        const VerifySummary summary = runVerify(archive, false);
        return CaptureVerifyCounts{summary.filesChecked, summary.par2Sets, summary.par2Healthy};
    };
    services.writeSummary = writeArchiveSummary;
    services.refreshCatalog = [](const std::filesystem::path& archive, const std::filesystem::path& engine,
                                 const std::function<void(std::uint64_t)>& progress) {
        const ImageCatalog catalog = refreshImageCatalog(archive, engine, progress);
        return CatalogRefreshResult{catalog.entries.size(), catalog.partial};
    };
    return services;
}

int cmdArchive(const Words& words) {
    ArchiveCommandServices services;
    services.enumerateDrives = [] { return enumerateDrives(); };
    services.runArchive = [](const ArchiveOptions& options) {
        return runArchive(options, captureServices());
    };
    return runArchiveCommand(words, services);
}

}  // namespace tvn
