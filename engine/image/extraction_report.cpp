/*
 * Builds the lines of the extraction report as strings, with no I/O and no state kept between
 * calls. A record opens with its first member already in place, then grows through helpers that
 * each put a comma ahead of the key they add. Text goes through appendQuoted, while numbers and
 * receipt values are copied bare, which is why receipt fields are checked before they are
 * appended. The line functions close the object with a brace and a newline; quoteReportText gives
 * callers the same string form on its own.
 */
#include "image/extraction_report.h"

#include "util/errors.h"
#include "util/number_text.h"

namespace tvn {

namespace {

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass
        // the test below 0x20 and be escaped instead of copied.
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            appendHexByte(out, b);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Writes the comma without looking at what stands before it, so the object must already hold a
// member; straight after an opening brace the result would not be JSON.
void appendKey(std::string& out, std::string_view key) {
    out.push_back(',');
    appendQuoted(out, key);
    out.push_back(':');
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
    appendKey(out, key);
    appendQuoted(out, value);
}

void appendNumber(std::string& out, std::string_view key, std::uint64_t value) {
    appendKey(out, key);
    out += std::to_string(value);
}

bool validReceiptKey(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

// Values are copied unquoted, so only a bare decimal integer keeps the line JSON.
bool validReceiptValue(std::string_view value) {
    // One leading minus is dropped before the digits are checked: -12 passes, a lone minus leaves
    // nothing and is refused, and 1.5 fails at the point.
    if (!value.empty() && value.front() == '-') value.remove_prefix(1);
    if (value.empty()) return false;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Checks and appends field by field, so a bad one can throw with earlier fields already in out.
// The callers build out as a local string, so the half-made line is lost with it.
void appendReceipt(std::string& out, const std::vector<ReceiptField>& receipt) {
    for (const auto& field : receipt) {
        if (!validReceiptKey(field.key) || !validReceiptValue(field.value))
            throw ToolError("invalid receipt field from filesystem reader");
        appendKey(out, field.key);
        out += field.value;
    }
}

void appendRanges(std::string& out, std::string_view key, const std::vector<BadRegion>& ranges) {
    appendKey(out, key);
    out.push_back('[');
    // No ranges still give the key with [], so readers can count on it. Ranges of 512 bytes at 0
    // and 4096 give [{"offset":0,"length":512},{"offset":4096,"length":512}].
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += "{\"offset\":" + std::to_string(ranges[i].offset) +
               ",\"length\":" + std::to_string(ranges[i].length) + "}";
    }
    out.push_back(']');
}

// Every record starts with the path; the opening brace stands before it.
std::string startRecord(std::string_view path, std::string_view kind) {
    // The path is written by hand because it is the first member; appendKey would put a comma
    // right after the brace.
    std::string out = "{\"path\":";
    appendQuoted(out, path);
    appendText(out, "kind", kind);
    return out;
}

}  // namespace

std::string quoteReportText(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::string extractionHeaderLine(std::string_view imageSha256, std::uint32_t volume,
                                 std::string_view filesystem, std::string_view selectedPath) {
    std::string out = "{\"schema\":\"tolvane-file-extraction-v1\"";
    appendText(out, "image_sha256", imageSha256);
    appendNumber(out, "volume", volume);
    appendText(out, "filesystem", filesystem);
    appendText(out, "selected_path", selectedPath);
    appendText(out, "gap_fill", "zero");
    out += "}\n";
    return out;
}

std::string directoryRecordLine(const ImageFile& directory, const FileLayout& listing,
                                std::string_view outputPath, const std::vector<ReceiptField>& receipt) {
    std::string out = startRecord(directory.path, "directory");
    appendText(out, "state", fileStateName(listing.state));
    appendText(out, "detail", listing.detail);
    if (!outputPath.empty()) appendText(out, "output_path", outputPath);
    appendReceipt(out, receipt);
    out += "}\n";
    return out;
}

std::string fileRecordLine(const ImageFile& entry, const FileLayout& layout, std::string_view outputSha256,
                           std::string_view outputPath, const std::vector<ReceiptField>& receipt) {
    const bool stream = !entry.streamName.empty();
    std::string out = startRecord(entry.path, stream ? "stream" : "file");
    appendNumber(out, "size", entry.size);
    appendText(out, "state", fileStateName(layout.state));
    appendText(out, "output_sha256", outputSha256);
    appendText(out, "detail", layout.detail);
    if (stream) appendText(out, "stream_name", entry.streamName);
    if (!outputPath.empty()) appendText(out, "output_path", outputPath);
    appendReceipt(out, receipt);
    appendRanges(out, "gaps", layout.gaps);
    // Takes the extents flagged zero, by their offsets in the file and not in the image.
    // Neighbours are not merged: zero extents of 4096 bytes at 0 and 4096 stay two entries.
    std::vector<BadRegion> zeroRanges;
    for (const auto& extent : layout.extents) {
        if (extent.zero) zeroRanges.push_back({extent.fileOffset, extent.length});
    }
    appendRanges(out, "logical_zero_ranges", zeroRanges);
    out += "}\n";
    return out;
}

std::string skippedRecordLine(std::string_view path, std::string_view kind, std::string_view streamName,
                              std::string_view reason) {
    std::string out = startRecord(path, kind);
    if (!streamName.empty()) appendText(out, "stream_name", streamName);
    appendText(out, "state", "skipped");
    appendText(out, "detail", reason);
    out += "}\n";
    return out;
}

std::string finalRecordLine(const ExtractionCounts& counts) {
    // extractImageFiles appends this line last, after the skipped records, so a report that lacks
    // it comes from a run that did not reach its end. counts.bytes is not reported here.
    std::string out = "{\"complete\":true";
    appendNumber(out, "files", counts.files);
    appendNumber(out, "incomplete_files", counts.incompleteFiles);
    appendNumber(out, "missing_bytes_files", counts.missingBytesFiles);
    appendNumber(out, "unconfirmed_files", counts.unconfirmedFiles);
    appendNumber(out, "streams", counts.streams);
    appendNumber(out, "incomplete_streams", counts.incompleteStreams);
    appendNumber(out, "missing_bytes_streams", counts.missingBytesStreams);
    appendNumber(out, "unconfirmed_streams", counts.unconfirmedStreams);
    appendNumber(out, "skipped_entries", counts.skippedEntries);
    appendNumber(out, "incomplete_folders", counts.incompleteFolders);
    out += "}\n";
    return out;
}

}  // namespace tvn
