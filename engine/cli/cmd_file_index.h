#pragma once

#include "cli/command.h"

namespace tvn {

// `index-files <archive-dir> <mounted-root>`: hashes every file of a mounted copy
// of the archived filesystem into files.sha256 (and files.skipped.txt), lists
// them in MANIFEST.sha256, marks the status complete and verifies the archive.
// A failure at any step leaves files.sha256, files.skipped.txt,
// ARCHIVE_STATUS.txt and MANIFEST.sha256 as they were. Status 0; errors thrown.
int cmdIndexFiles(const Words& words);

// `list-files <archive-dir>`: the archive's file catalogue, one line or event
// per file. Status 1 when the catalogue is partial, else 0.
int cmdListFiles(const Words& words);

// `search --root <dir>... --query <text> [--path|--sha256] [--ext <ext>]
// [--state <state>] [--archive <text>] [--limit N]`: files across every archive
// under the roots and their copies, ranked. Status 0; errors thrown.
int cmdSearch(const Words& words);

}  // namespace tvn
