#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "cli/cmd_export.h"
#include "cli/option_readers.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/html_report.h"

namespace tvn {
namespace {

bool keptInStem(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// The archive ID reduced to a safe file-name stem; a hash of the whole ID keeps
// two IDs that differ only in dropped characters apart.
std::string reportStem(const std::string& id) {
    if (id.empty()) return "archive";
    std::string stem;
    for (const char c : id)
        if (keptInStem(c)) stem += c;
    const bool dropped = stem.size() != id.size();
    if (stem.empty()) stem = "archive";
    if (dropped) stem += "-" + Sha256::hashHex(id.data(), id.size()).substr(0, 12);
    return stem;
}

}  // namespace

int cmdReport(const Words& words) {
    if (words.size() < 3) throw ToolError("report requires an archive directory");
    const std::string archiveText = words[2];
    const std::filesystem::path archive = utf8ToPath(archiveText);
    std::optional<std::filesystem::path> out;
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (argEq(words[i], "--out")) {
            out = requirePath(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    if (!std::filesystem::exists(std::filesystem::symlink_status(archive / "manifest.toml")))
        throw ToolError("not a completed archive (no manifest.toml): " + pathToUtf8(archive));
    const ArchiveManifest manifest = readManifest(archive);
    const std::filesystem::path target =
        out ? *out
            : std::filesystem::temp_directory_path() /
                  ("tolvane-summary-" + reportStem(manifest.archive_id) + ".html");
    writeFileAtomically(target, renderArchiveReportHtml(manifest), "archive report");
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "report")
            .field("archive", archiveText)
            .field("report", pathToUtf8(target))
            .emit();
    } else {
        std::cout << "report=" << pathToUtf8(target) << "\n";
    }
    return 0;
}

}  // namespace tvn
