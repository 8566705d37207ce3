/*
 * Turns the text of an EWF header section into case metadata. The bytes are decoded to one string,
 * cut into lines and scanned for a line reading "main"; the two lines after it are tab-separated
 * lists, identifiers first and values second, matched by position. The first such block is used
 * and the scan ends there. The helpers hold no state, so the caller's metadata object is what
 * carries results from one section to the next.
 */
#include "sources/ewf_header.h"

#include <ctime>
#include <string>
#include <string_view>

#include "sources/container.h"
#include "util/number_text.h"

namespace tvn::container {
namespace {

std::string decodeText(const std::vector<std::uint8_t>& bytes, bool isHeader2) {
    // A byte order mark makes plain "header" bytes count as UTF-16 too, and is skipped so that it
    // cannot become part of the first line. Without one, a zero byte ends the text of a "header"
    // section.
    const bool bom = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (isHeader2 || bom) {
        const std::size_t skip = bom ? 2 : 0;
        return decodeUtf16Le(bytes.data() + skip, bytes.size() - skip, true);
    }
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (b == 0) break;
        appendSanitizedUtf8(text, b);
    }
    return text;
}

// Empty parts are kept, because identifiers and values are paired by index: "a,,b" split at a
// comma gives "a", "" and "b".
std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string trimBlanks(std::string value) {
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

// Seconds since 1970 in 1 to 12 decimal digits become a UTC time stamp.
std::string acquisitionTime(const std::string& value) {
    // A value that is not a plain number is returned as it stands, so a date already written out
    // survives. 86400 becomes 1970-01-02T00:00:00Z.
    if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
        return value;
    const std::time_t seconds = static_cast<std::time_t>(*parseDecimal(value));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return value;
    char text[64];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return value;
    return text;
}

}  // namespace

void applyEwfHeaderText(const std::vector<std::uint8_t>& bytes, bool isHeader2, ContainerMetadata& metadata) {
    const std::string text = decodeText(bytes, isHeader2);
    std::vector<std::string> lines;
    for (std::string& line : splitAt(text, '\n')) {
        std::string kept;
        for (const char c : line) {
            if (c != '\r') kept += c;
        }
        lines.push_back(std::move(kept));
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // text ending in a line feed

    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != "main") continue;
        const std::vector<std::string> ids = splitAt(lines[i + 1], '\t');
        const std::vector<std::string> values = splitAt(lines[i + 2], '\t');
        // The shorter list ends the pairing, so neither index runs past its end.
        for (std::size_t k = 0; k < ids.size() && k < values.size(); ++k) {
            std::string* field = nullptr;
            if (ids[k] == "c")
                field = &metadata.caseNumber;
            else if (ids[k] == "n")
                field = &metadata.evidenceNumber;
            else if (ids[k] == "e")
                field = &metadata.examiner;
            else if (ids[k] == "a")
                field = &metadata.description;
            else if (ids[k] == "av")
                field = &metadata.creator;
            else if (ids[k] == "m")
                field = &metadata.acquiredDate;
            if (field == nullptr) continue;
            std::string value = trimBlanks(values[k]);
            if (ids[k] == "m") value = acquisitionTime(value);
            // A blank value never replaces one already present, not even from header2.
            if (value.empty()) continue;
            if (isHeader2 || field->empty()) *field = value;
        }
        return;
    }
}

}  // namespace tvn::container
