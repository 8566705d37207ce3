#pragma once

#include "cli/command.h"

namespace tvn {

// `catalog-files <archive-dir>`: builds the catalogue of every file inside the
// archived image in this process (never as root: a crafted volume must not be
// parsed with root rights) and writes image-files.tsv text on standard output,
// or one porcelain event per entry. Writes nothing into the archive.
int cmdCatalogFiles(const Words& words);

// `index-image <archive-dir>`: refreshes the archive's image-files.tsv through a
// child `catalog-files` run as the invoking user, and reports the count.
int cmdIndexImage(const Words& words);

// `reader-worker <browse|extract-files|catalog-files> ...`: runs the engine again
// as the invoking user with the words after `reader-worker`, forwarding its
// standard output as it comes. `outputSeen` turns true with the first byte
// forwarded. Returns the child's status; writes hello and done itself only when
// it fails before or while running the child.
int cmdReaderWorker(const Words& words, bool& outputSeen);

}  // namespace tvn
