/*
 * Translates the command's words into ResumeOptions, hands them to resumeArchive with the services
 * from captureServices, and reports the directory that comes back. Options not given keep the
 * defaults of ResumeOptions.
 */
#include "cli/cmd_resume.h"

#include <string>

#include "capture/resume_archive.h"
#include "cli/cmd_archive.h"
#include "cli/option_readers.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {

int cmdResume(const Words& words) {
    if (words.size() < 3) throw ToolError("resume requires an incomplete archive directory");
    ResumeOptions options;
    options.archiveDirectory = utf8ToPath(words[2]);
    const std::size_t count = words.size();
    for (std::size_t i = 3; i < count; ++i) {
        const std::string word = words[i];
        // Compared with ==, so an option must be spelled exactly.
        if (word == "--drive") {
            options.driveNumber = requireInt(i, count, words);
        } else if (word == "--allow-source-mismatch") {
            options.allowSourceMismatch = true;
        } else if (word == "--retry-archive-id") {
            options.retryArchiveId = requireString(i, count, words);
            // An empty value is refused here rather than passed on, where it could not be told
            // from an option not given.
            if (options.retryArchiveId.empty())
                throw ToolError("--retry-archive-id requires the failed archive ID");
        } else if (word == "--signer") {
            options.signer = requireString(i, count, words);
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    const std::filesystem::path directory = resumeArchive(options, captureServices());
    // Reached only after the capture has finished, because failures are thrown.
    porcelain::Event("result").field("cmd", "resume").field("archive_dir", pathToUtf8(directory)).emit();
    return kExitSuccess;
}

}  // namespace tvn
