#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "filesystems/reader.h"
#include "image/extraction_report.h"

namespace tvn {

// Copies one entry of a filesystem inside an image (a file, a directory with
// everything below it, or the whole volume for the root) into a NEW folder:
//   INCOMPLETE.txt            present until the very last step
//   files/<image path>        directories and files under their image paths
//   streams/N.bin             named streams, numbered in planning order
//   extraction-report.ndjson  one record per entry (see extraction_report.h)
// Bytes on layout gaps, holes and unavailable extents are written as zeros.
//
// Plans the whole selection first (at most 100,000 entries, 64 levels deep, no
// directory id twice, every path safe, free space for every file byte) and
// creates nothing until planning succeeded. Every directory it makes is new and
// every file is created exclusively without following links; a component longer
// than the host's 255-byte limit is written under a shortened name (a prefix,
// "~" and 16 hex digits of the SHA-256 of the full name) that the report gives.
//
// source must be the image the reader was opened on. Throws
// UnsupportedExtractionEntryError for an entry with an unsupported reason unless
// skipUnsupported, ToolError for the limits and output failures, CancelledError;
// errors of the reader, the source and std::filesystem pass unchanged. After a
// failure the output folder keeps what was written and the marker.
ExtractionCounts extractImageFiles(ImageSource& source, FilesystemReader& reader, const ImageFile& selected,
                                   const std::filesystem::path& outputDirectory,
                                   const std::string& imageSha256, std::uint32_t volume,
                                   bool skipUnsupported);

// The host file name for one portable path component: unchanged when it fits
// in 255 bytes, else a prefix cut at a character boundary, "~" and 16 hex digits
// of the SHA-256 of the whole component, 255 bytes in all.
std::string hostComponentName(std::string_view component);

}  // namespace tvn
