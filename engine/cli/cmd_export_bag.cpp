/*
 * Checks the two folder arguments, hands them to exportBag and reports what came back. Skipped
 * links are logged as warnings before the summary, and they do not change the status, which is 0
 * whenever exportBag returns.
 */
#include <filesystem>
#include <iostream>
#include <string>

#include "cli/cmd_export.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/bagit_export.h"

namespace tvn {

int cmdExportBag(const Words& words) {
    // Exactly four words are accepted, so a fifth is named in the error rather than ignored.
    if (words.size() < 4) throw ToolError("export-bag requires <archive-dir> and <bag-dir>");
    if (words.size() > 4) throw ToolError("unknown argument: " + words[4]);
    const std::string archiveText = words[2];
    const std::string bagText = words[3];
    const BagExportResult result = exportBag(utf8ToPath(archiveText), utf8ToPath(bagText));
    for (const std::string& skipped : result.skippedLinks) logWarn("Skipped link: " + skipped);
    logInfo("Wrote bag: " + bagText + " (" + std::to_string(result.payloadFiles) + " files, " +
            humanSize(result.payloadBytes) + ")");
    // Porcelain readers get the exact byte count, as does the plain line; only the log message
    // rounds it through humanSize.
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "export-bag")
            .field("archive", archiveText)
            .field("bag", bagText)
            .field("payload_files", result.payloadFiles)
            .field("payload_bytes", result.payloadBytes)
            .emit();
    } else {
        std::cout << "bag=" << bagText << " payload_files=" << result.payloadFiles
                  << " payload_bytes=" << result.payloadBytes << "\n";
    }
    return 0;
}

}  // namespace tvn
