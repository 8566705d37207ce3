/*
 * Puts the texts a reader needs for recovery into an archive: the built-in README, the recovery
 * guide and copies of the format specifications. writeRecoveryDocs runs the steps in that order
 * and treats them differently: a README or guide that cannot be written throws, while trouble with
 * the specifications is at most logged. The guide on disk always has the built-in bytes, whether
 * they were read from the tool root or taken from memory. Files are written through
 * writeFileAtomically, so a failed copy is caught per file as a ToolError.
 */
#include "archive/recovery_docs.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "util/durable.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

// The rewrite guard hashes these exact bytes to decide whether it can restore a damaged
// README.txt. After any edit, even to spacing, a build can no longer restore the README of
// archives whose list promises the earlier text.
const std::string_view kArchiveReadme =
    "Tolvane archive directory\n"
    "=========================\n"
    "\n"
    "This directory is a long-term archival snapshot of a hard drive. It is meant to be\n"
    "readable decades from now without any custom tool, with commodity software.\n"
    "\n"
    "File layout:\n"
    "  manifest.toml           - drive metadata and chunk index (plain text)\n"
    "  manifest.toml.p7s       - optional detached CMS signature of manifest.toml\n"
    "  MANIFEST.sha256         - SHA-256 of every file, excluding the root list itself\n"
    "                            and the root archive.log (check: sha256sum -c)\n"
    "  ARCHIVE_STATUS.txt      - archive state marker (state=complete when finished)\n"
    "  SUMMARY.txt             - one page: what this is, whose drive, what failed, hashes\n"
    "  image.img.zst.part0001  - zstd-compressed chunks of the raw drive image\n"
    "  (and .part0002, ...)      (concatenate the decoded chunks in order)\n"
    "  *.par2                  - PAR2 recovery files beside each chunk (under recovery/\n"
    "                            in archives from before 1.2)\n"
    "  image.index             - optional frame index; an accelerator, never required\n"
    "  drive-health.toml       - optional drive health evidence (SMART/NVMe)\n"
    "  provenance/             - optional photos or documents about the drive, supplied\n"
    "                            at capture and hashed like everything else\n"
    "  files.sha256            - optional per-file hashes from a mounted pass\n"
    "  files.skipped.txt       - optional list of skipped file-index entries\n"
    "  specs/                  - copies of the format specifications\n"
    "\n"
    "In manifest.toml, [par2] generated = true promises a PAR2 base file and recovery\n"
    "volumes for every chunk; false means the capture skipped PAR2; when the key is\n"
    "missing, whether recovery data was built is unknown.\n"
    "\n"
    "Step-by-step recovery instructions are in RECOVERY.md.\n"
    "Read RECOVERY.md first.\n";

namespace {

// Reads a whole file; false on any failure. Unbounded, unlike readFileBounded: the
// tool root is this installation's own folder, copied whole whatever its files weigh.
bool readWhole(const std::filesystem::path& path, std::string& bytes) {
    // Binary mode keeps line endings as stored; the guide is compared byte by byte and the
    // specifications are copied as they are.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// True when the tool root's guide was copied (it matched the built-in one exactly).
bool copyVersionMatchedGuide(const std::filesystem::path& target, const std::filesystem::path& external) {
    // Every false return leaves the guide to the caller, which then writes the built-in one; a
    // problem with the external file is therefore only a warning.
    std::error_code ec;
    const auto status = std::filesystem::status(external, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        // A plain absence is worded as "not found"; other errors, such as denied access, keep the
        // system's own message. A path that exists but is no regular file has no error set and
        // also reads "not found".
        logWarn("external RECOVERY.md unavailable; using embedded build-time guide. Source: " +
                pathToUtf8(external) + " (" +
                (ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "not found") + ")");
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(external, ec);
    std::string bytes;
    // The order matters: size means nothing when ec is set, and a file of another length is
    // rejected before it is read. The full comparison comes last, because equal length does not
    // prove equal content.
    if (ec || size != embedded::kRecoveryGuide.size() || !readWhole(external, bytes) ||
        bytes != embedded::kRecoveryGuide) {
        logWarn("external RECOVERY.md is not the version-matched guide; using embedded build-time guide (" +
                (ec ? ec.message() : std::string("content does not match this Tolvane build")) + ")");
        return false;
    }
    try {
        // A ToolError here is not final: the caller tries the same target again with the built-in
        // text, and only that second failure stops the work.
        writeFileAtomically(target, bytes, "RECOVERY.md");
    } catch (const ToolError&) {
        logWarn("failed to copy external RECOVERY.md; using embedded build-time guide");
        return false;
    }
    return true;
}

}  // namespace

void writeRecoveryDocs(const std::filesystem::path& archiveDirectory, const std::filesystem::path& toolRoot) {
    writeFileAtomically(archiveDirectory / "README.txt", kArchiveReadme, "README.txt");
    const std::filesystem::path guide = archiveDirectory / "RECOVERY.md";
    if (!copyVersionMatchedGuide(guide, toolRoot / "RECOVERY.md")) {
        try {
            writeFileAtomically(guide, embedded::kRecoveryGuide, "RECOVERY.md");
        } catch (const ToolError&) {
            throw ToolError("failed to write embedded RECOVERY.md");
        }
    }
    std::error_code ec;
    // Looks at the disk once more instead of relying on the writes alone, so the function does not
    // go on to the specifications unless a guide is really there.
    if (!std::filesystem::is_regular_file(guide, ec))
        throw ToolError("archive recovery guide was not written: " + pathToUtf8(guide) +
                        (ec ? " (" + ec.message() + ")" : std::string()));
    writeFormatSpecifications(archiveDirectory, toolRoot);
}

void writeFormatSpecifications(const std::filesystem::path& archiveDirectory,
                               const std::filesystem::path& toolRoot) {
    const std::filesystem::path source = toolRoot / "specs";
    const std::filesystem::path target = archiveDirectory / "specs";
    std::error_code ec;
    // A tool root without specs is an accepted state: the archive is left without a specs folder,
    // and holdsFormatSpecifications then reports false for it.
    if (!std::filesystem::is_directory(source, ec)) {
        logWarn("format specifications not found at " + pathToUtf8(source) +
                "; this archive will not carry its own copies of the PAR2, Zstandard, SHA-256, TOML, and MD5 "
                "specifications. The archive is complete and RECOVERY.md is present.");
        return;
    }
    std::filesystem::create_directories(target, ec);
    // create_directories accepts an existing link to a directory, so the link test has to follow
    // it; otherwise the copies would land wherever the link points. The made-up error code sends
    // this case through the same warning as a failed creation.
    if (!ec && isLinkOrReparsePoint(target))
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (ec) {
        logWarn("could not create " + pathToUtf8(target) + ": " + ec.message() +
                "; specifications not copied");
        return;
    }
    std::filesystem::directory_iterator it(source, ec);
    if (ec) return;
    std::uint64_t copied = 0;
    std::vector<std::string> failures;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Separate from ec, which belongs to the directory walk, so one entry whose type cannot be
        // read is passed over and the others are still copied.
        std::error_code typeError;
        if (!std::filesystem::is_regular_file(it->path(), typeError)) continue;  // follows links
        // Written like every other archive file (exclusive temporary, rename), so a
        // planted link at the target is replaced, never written through.
        const std::filesystem::path name = it->path().filename();
        std::string bytes;
        if (!readWhole(it->path(), bytes)) {
            failures.push_back(pathToUtf8(name) + " (" + describeSystemError(static_cast<unsigned>(errno)) +
                               ")");
            continue;
        }
        // A failure is collected and the loop goes on, so one bad file does not cost the archive
        // the remaining specifications.
        try {
            writeFileAtomically(target / name, bytes, pathToUtf8(name));
            ++copied;
        } catch (const ToolError& e) {
            failures.push_back(pathToUtf8(name) + " (" + e.what() + ")");
        }
    }
    if (!failures.empty()) {
        std::string joined;
        // All failures share one warning, with a comma before each name but the first.
        for (const auto& f : failures) joined += (joined.empty() ? "" : ", ") + f;
        logWarn("some format specifications could not be copied: " + joined);
    }
    if (copied > 0) logInfo("Wrote " + std::to_string(copied) + " format specification(s) to specs/");
}

bool holdsFormatSpecifications(const std::filesystem::path& archiveDirectory) {
    const std::filesystem::path folder = archiveDirectory / "specs";
    std::error_code ec;
    // symlink_status does not follow the last link, so a specs that is itself a link to a folder
    // gives false.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return false;
    std::filesystem::directory_iterator it(folder, ec);
    // is_regular_file follows links, so the is_symlink test is what stops a link to a file from
    // counting. The first real file settles the answer; an empty or unreadable folder gives false.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) return true;
    return false;
}

}  // namespace tvn
