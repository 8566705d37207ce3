#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// The lines of extraction-report.ndjson (schema "tolvane-file-extraction-v1"):
// one JSON object per line, keys in a fixed order, each line ended by "\n".
// Every function returns one whole line; the caller writes it with one write.

// What file extraction did, returned to its caller and summed up in the final line.
// Every file or stream that is not intact is incomplete, as callers have always
// read it, and is also counted in one of two parts: missing bytes (it has gaps,
// or its data cannot be located), else unconfirmed (every byte read, but through
// metadata that failed a check).
struct ExtractionCounts {
    std::uint64_t files = 0;
    std::uint64_t incompleteFiles = 0;
    std::uint64_t missingBytesFiles = 0;
    std::uint64_t unconfirmedFiles = 0;
    std::uint64_t bytes = 0;  // sum of the sizes of extracted files and streams
    std::uint64_t streams = 0;
    std::uint64_t incompleteStreams = 0;
    std::uint64_t missingBytesStreams = 0;
    std::uint64_t unconfirmedStreams = 0;
    std::uint64_t skippedEntries = 0;
    // Folders extracted whose listing is not intact: entries or their names may
    // be missing from the output (records on unreadable bytes, damaged records),
    // or the listing came through metadata that failed a check.
    std::uint64_t incompleteFolders = 0;
};

// The report's string form: '"' and '\' get a backslash, bytes below 0x20 and
// 0x7F become \u00xx (lower-case hex), every other byte is copied unchanged.
std::string quoteReportText(std::string_view text);

std::string extractionHeaderLine(std::string_view imageSha256, std::uint32_t volume,
                                 std::string_view filesystem, std::string_view selectedPath);

// outputPath: the output's path relative to the output folder when it is not
// simply "files/" + the entry's path (a shortened name); empty otherwise.
// listing: the folder's state, "intact" or "partial" with its detail.
// Throws "invalid receipt field from filesystem reader" for a key that is not
// [0-9a-z_]+ or an empty value.
std::string directoryRecordLine(const ImageFile& directory, const FileLayout& listing,
                                std::string_view outputPath, const std::vector<ReceiptField>& receipt);

// A file or named stream. outputPath: for a stream "streams/N.bin" (always
// written); for a file only when its name was shortened, else empty.
std::string fileRecordLine(const ImageFile& entry, const FileLayout& layout, std::string_view outputSha256,
                           std::string_view outputPath, const std::vector<ReceiptField>& receipt);

// kind: "file", "directory" or "stream"; streamName written only when non-empty.
std::string skippedRecordLine(std::string_view path, std::string_view kind, std::string_view streamName,
                              std::string_view reason);

std::string finalRecordLine(const ExtractionCounts& counts);

}  // namespace tvn
