#pragma once

#include "cli/command.h"

namespace tvn {

// `browse <archive-dir> [--volume N] [--path <folder>]` (extract false): the
// volumes of an archived image, or the entries of one folder of one volume,
// after an `image-folder` event and a warning when that folder's listing is not
// intact; status 0.
// `extract-files <archive-dir> <new-output-dir> --volume N --path <p>
// [--skip-unsupported]` (extract true): copies one file or folder out of one
// volume into a new folder outside the archive, with extraction-report.ndjson;
// status 0, or 2 when an entry came out not intact (incomplete; of those, some
// with bytes missing, the others unconfirmed: read through metadata that failed
// a check) or was skipped, or a folder extracted was not listed in full
// (incomplete_folders).
//
// Both refuse to run as root: a crafted volume must never be parsed by a root
// process; elevated callers go through `reader-worker`, which runs them as the
// invoking user. Errors are thrown.
int cmdImageFiles(const Words& words, bool extract);

}  // namespace tvn
