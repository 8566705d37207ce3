/*
 * Rebuilds an image from an archive through runExtract and turns the salvage report into log
 * lines, a result event and an exit status. The options only choose how runExtract treats damage
 * and an output that already exists. Errors leave as exceptions, so the code after the call deals
 * with a finished run, whose image may still hold zeroed frames when salvage was asked for.
 */
#include "cli/cmd_extract.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "cli/option_readers.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/image_rebuild.h"

namespace tvn {

int cmdExtract(const Words& words) {
    if (words.size() < 4) throw ToolError("extract requires <archive-dir> and <output.img>");
    bool salvage = false;
    // An existing output is refused unless the replace option is given.
    ExistingOutput existing = ExistingOutput::refuse;
    for (std::size_t i = 4; i < words.size(); ++i) {
        if (argEq(words[i], "--salvage")) {
            salvage = true;
        } else if (argEq(words[i], kReplaceOutputOption)) {
            existing = ExistingOutput::replace;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    const std::filesystem::path archive = utf8ToPath(words[2]);
    const std::filesystem::path output = utf8ToPath(words[3]);

    SalvageReport report;
    runExtract(archive, output, salvage, &report, existing);
    if (salvage) {
        if (report.framesLost > 0) {
            logWarn("Salvage: " + std::to_string(report.framesLost) + " frame(s), " +
                    humanSize(report.bytesLost) + ", are zeros in the image; listed in " +
                    pathToUtf8(report.gapsFile));
        } else {
            logInfo("Salvage: every frame decoded; the image matches the manifest");
        }
    }
    // A size that cannot be read is reported as 0 and does not fail an extract that has already
    // finished.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    // The salvage fields are read from the report only with --salvage; a plain extract sends fixed
    // values: zero counts, a matching hash and an empty gaps file.
    porcelain::Event("result")
        .field("cmd", "extract")
        .field("output", pathToUtf8(output))
        .field("size_bytes", ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size))
        .field("salvage", salvage)
        .field("chunks_damaged", salvage ? report.chunksDamaged : 0)
        .field("frames_lost", salvage ? report.framesLost : 0)
        .field("bytes_lost", salvage ? report.bytesLost : 0)
        .field("image_hash_matches", salvage ? report.imageHashMatches : true)
        .field("gaps_file", salvage ? pathToUtf8(report.gapsFile) : std::string())
        .emit();
    // Lost frames give the failure status even though the image was written and the event sent.
    // Damaged chunks alone do not, because only framesLost is tested.
    return salvage && report.framesLost > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace tvn
