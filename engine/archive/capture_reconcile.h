#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/capture_journal.h"

namespace tvn {

// What reconcileCaptureArtifacts did.
struct CaptureReconcileResult {
    std::uint64_t checkedChunks = 0;            // committed chunks found intact
    std::vector<std::string> removedArtifacts;  // file names, in the order of removal
    bool transactionRolledBack = false;
    bool journalRewritten = false;
};

// Brings an interrupted capture's directory back in line with its journal before a
// resume reads the source again: proves that every committed chunk is a regular file
// of its recorded size (nothing is removed unless all pass), rolls back the open
// chunk transaction (removing its partial file, and its final file unless that is
// committed, then rewriting the journal), and with `scanDirectory` removes the
// leftovers only a capture makes: journal temporaries and uncommitted chunk files
// named after the journal's image base name. Every other file stays. Only safe plain
// names are ever removed. `journal` is changed in place by a rollback. Throws
// ToolError; files removed before a failure stay removed.
CaptureReconcileResult reconcileCaptureArtifacts(const std::filesystem::path& archiveDirectory,
                                                 CaptureJournal& journal, bool scanDirectory);

}  // namespace tvn
