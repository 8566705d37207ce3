#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "filesystems/reader.h"
#include "image/extraction_report.h"

namespace tvn {

// How an extraction plans and reads; the defaults suit every caller, tests
// lower the batch to show a large selection at a small size.
struct ExtractionOptions {
    // A selection is planned in batches of at most this many entries, and of
    // about `batchBytes` of plans and records, each written before the next is
    // planned, so that memory stays bounded whatever its size.
    std::size_t batchEntries = 131'072;
    std::uint64_t batchBytes = 32ull << 20;
    // Frames of an archive's image decoded at once while files are written; 0
    // takes it from the processors at hand.
    unsigned decodeThreads = 0;
    // The most entries below the selection one extraction visits; 0 is the
    // catalogue's limit.
    std::uint64_t entryLimit = 0;
};

// Copies one entry of a filesystem inside an image (a file, a directory with
// everything below it, or the whole volume for the root) into a NEW folder:
//   INCOMPLETE.txt            present until the very last step, after
//                             everything written was flushed to disk
//   files/<image path>        directories and files under their image paths
//   streams/N.bin             named streams, numbered in planning order
//   extraction-report.ndjson  one record per entry (see extraction_report.h);
//                             a folder's record gives the state of its listing,
//                             and the volume's root has one only when that is
//                             not intact
// Holes, unavailable extents and bytes on unreadable image sectors read as
// zeros and are left as holes in the output (they take no space); a declared
// size past the data is kept, its tail a hole, whatever the volume's size. Each
// output's length is set before its bytes: one the output folder cannot hold is
// skipped with "larger than the output filesystem allows". Holes of more bytes
// than the volume (and 1 GiB) are left out of the output's digest, which the
// detail says. Progress events count against
// the whole selection and never go back.
//
// The selection is planned depth-first in batches; the first is planned before
// anything is created, so an unsupported entry (without skipUnsupported) or too
// little free space for its bytes fails with nothing written. A folder listed
// without every entry under its own name (folderListingState) is extracted as
// listed and counted in incompleteFolders. An entry that cannot be read (damaged metadata, a folder deeper
// than 64 levels, an aliased folder, an unsafe name, data that cannot be decoded) is skipped with its reason
// in the report and the rest is extracted. Every directory made is new and every file is created exclusively
// without following links; a component longer than the host's 255-byte limit is written under a shortened
// name (a prefix, "~" and 16 hex digits of the SHA-256 of the full name) that the report gives.
//
// source must be the image the reader was opened on, volume the one it was
// opened for. Throws UnsupportedExtractionEntryError for an entry with an
// unsupported reason unless skipUnsupported, ToolError for failures of the
// output folder (naming the path and the system's reason), CancelledError.
// After a failure the output folder keeps what was written and the marker.
ExtractionCounts extractImageFiles(ImageSource& source, FilesystemReader& reader, const ImageFile& selected,
                                   const std::filesystem::path& outputDirectory,
                                   const std::string& imageSha256, const ImageVolume& volume,
                                   bool skipUnsupported, const ExtractionOptions& options = {});

// The host file name for one portable path component: unchanged when it fits
// in 255 bytes, else a prefix cut at a character boundary, "~" and 16 hex digits
// of the SHA-256 of the whole component, 255 bytes in all.
std::string hostComponentName(std::string_view component);

}  // namespace tvn
