#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/recovery_docs.h"
#include "cli/cmd_export.h"
#include "cli/option_readers.h"
#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/porcelain.h"
#include "util/system.h"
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

// The user the report is for, whose the folder must be: the one files made now belong to.
uid_t reportUser() { return fileSystemUidInForce(); }

bool isPrivateFolderOf(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

// Where a report goes without --out: a folder of the user's alone, so that no
// other user can take or read its name. The runtime folder when there is one
// ($XDG_RUNTIME_DIR, or /run/user/<uid> for a root run), else tolvane-<uid> in
// the temporary folder, made 0700 when missing. Call as the user.
std::filesystem::path defaultReportFolder() {
    const uid_t uid = reportUser();
    std::filesystem::path runtime;
    if (isRunningElevated()) {
        runtime = "/run/user/" + std::to_string(uid);
    } else if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && *value == '/') {
        runtime = value;
    }
    if (!runtime.empty() && isPrivateFolderOf(runtime, uid)) return runtime;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tolvane-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throwLastSystemError("cannot create the report folder " + pathToUtf8(folder));
    if (!isPrivateFolderOf(folder, uid))
        throw ToolError("cannot use the report folder " + pathToUtf8(folder) +
                        ": it must be a folder of yours that no one else can enter");
    return folder;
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
    // Written as the user the report is for: the path is followed only where that user could go.
    const InvokingUserFileAccess asUser;
    const std::filesystem::path target =
        out ? *out : defaultReportFolder() / ("tolvane-summary-" + reportStem(manifest.archive_id) + ".html");
    try {
        const FormatSpecifications specs = holdsFormatSpecifications(archive)
                                               ? FormatSpecifications::inArchive
                                               : FormatSpecifications::missing;
        writeFileAtomically(target, renderArchiveReportHtml(manifest, specs), "archive report");
    } catch (const ToolError& error) {
        throw ToolError("cannot write the report " + pathToUtf8(target) + ": " + error.what());
    }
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
