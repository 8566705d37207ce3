#pragma once

#include <filesystem>
#include <string>

namespace tvn {

// Taken before a command changes a finished archive and replaces its MANIFEST.sha256:
// the list as it was and the hashes it promises for the two survival documents
// (RECOVERY.md and README.txt). A plain value; it holds no files or locks.
struct ArchiveRewriteGuard {
    std::string priorListSha256;      // SHA-256 of MANIFEST.sha256 when prepared
    std::string recoveryGuideSha256;  // the list's promise for RECOVERY.md
    std::string readmeSha256;         // the list's promise for README.txt
};

// Throws the ToolError prepareArchiveRewriteGuard gives when the folder has no
// MANIFEST.sha256 to open: a command that makes files (a lock's included)
// checks this first, so a folder that is no archive is left as it was.
void requireArchiveList(const std::filesystem::path& archiveDirectory);

// Records the prior state. A missing or damaged survival document is rewritten from the
// engine's built-in copy when that copy has exactly the promised hash; otherwise the
// command is refused. Never touches the list. Throws ToolError.
ArchiveRewriteGuard prepareArchiveRewriteGuard(const std::filesystem::path& archiveDirectory);

namespace detail {
// Throws unless the list and both survival documents are still as the guard recorded.
void requireRewriteGuardStillHolds(const std::filesystem::path& archiveDirectory,
                                   const ArchiveRewriteGuard& guard);
}  // namespace detail

}  // namespace tvn
