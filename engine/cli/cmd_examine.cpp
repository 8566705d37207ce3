/*
 * Turns the words of an inspect command into one call of runInspect and names the resulting report
 * in a result event. parseInspectOptions settles the options first, and then the report path is
 * either the caller's --out or a fixed name inside a new PrivateReportFolder. That folder deletes
 * itself unless told to stay, so a failed inspection leaves nothing behind in the temporary
 * directory.
 */
#include "cli/cmd_examine.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/option_readers.h"
#include "sources/drive_examination.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

struct InspectOptions {
    std::optional<int> drive;
    std::filesystem::path out;
    int spotCheck = 0;
    bool tail = false;
};

InspectOptions parseInspectOptions(const Words& words) {
    InspectOptions options;
    const std::size_t count = words.size();
    // Options start at the third word. The value readers must move i past the value they take, or
    // the next round would reject it as an unknown argument.
    for (std::size_t i = 2; i < count; ++i) {
        if (argEq(words[i], "--drive")) {
            options.drive = requireInt(i, count, words);
        } else if (argEq(words[i], "--out")) {
            options.out = requirePath(i, count, words);
        } else if (argEq(words[i], "--spot-check")) {
            options.spotCheck = requireInt(i, count, words);
        } else if (argEq(words[i], "--tail")) {
            options.tail = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    // Drive 0 is valid. cmdInspect dereferences the drive without a check, relying on this test.
    if (!options.drive || *options.drive < 0) throw ToolError("inspect requires --drive N");
    return options;
}

// A folder only this user can enter, made by mkdtemp under the temporary
// directory, so that nobody can plant the report's name beforehand. Removed
// again unless kept.
class PrivateReportFolder {
public:
    PrivateReportFolder() {
        std::string pattern =
            pathToUtf8(std::filesystem::temp_directory_path() / "tolvane-cli-inspect-XXXXXX");
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the real folder name
        // only after this call.
        if (::mkdtemp(pattern.data()) == nullptr)
            throwLastSystemError("creating a private folder for the inspect report in " +
                                 pathToUtf8(std::filesystem::temp_directory_path()));
        path_ = utf8ToPath(pattern);
    }
    ~PrivateReportFolder() {
        if (kept_) return;
        std::error_code ignored;  // a leftover empty folder in the temporary directory harms nobody
        std::filesystem::remove_all(path_, ignored);
    }
    // A second owner would delete the folder while the first still uses it.
    PrivateReportFolder(const PrivateReportFolder&) = delete;
    PrivateReportFolder& operator=(const PrivateReportFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

}  // namespace

int cmdInspect(const Words& words) {
    const InspectOptions options = parseInspectOptions(words);
    const int drive = *options.drive;
    // Lives outside the if block so that the folder outlasts runInspect. It stays empty when --out
    // is given, and then nothing is cleaned up here.
    std::optional<PrivateReportFolder> folder;
    std::filesystem::path report = options.out;
    if (report.empty()) {
        folder.emplace();
        report = folder->path() / ("tolvane-cli-inspect-" + std::to_string(drive) + ".txt");
    }
    runInspect(drive, report, options.spotCheck, options.tail);
    // Reached only when runInspect did not throw; an exception before this removes the folder with
    // any half-written report in it.
    if (folder) folder->keep();
    porcelain::Event("result")
        .field("cmd", "inspect")
        .field("drive", drive)
        .field("report", pathToUtf8(report))
        .emit();
    return 0;
}

}  // namespace tvn
