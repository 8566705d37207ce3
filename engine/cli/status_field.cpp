/*
 * Looks up one `key = value` entry in an archive's status text, scanning line by line and
 * returning at the first match. An unreadable status, an absent key and a key with an empty value
 * all give the same empty string, so callers cannot tell them apart.
 */
#include "cli/status_field.h"

#include <sstream>

#include "archive/archive_status.h"
#include "util/errors.h"

namespace tvn {
namespace {

// The end set may hold characters the start set lacks. For "\r" with the sets used below, the
// first search stops at the "\r" and the second finds nothing, hence the second npos test.
std::string_view trim(std::string_view text, std::string_view atStart, std::string_view atEnd) {
    const std::size_t first = text.find_first_not_of(atStart);
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    const std::size_t last = text.find_last_not_of(atEnd);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

}  // namespace

std::string readStatusField(const std::filesystem::path& archiveDirectory, std::string_view key) {
    std::string text;
    try {
        text = readArchiveStatusText(archiveDirectory);
    } catch (const ToolError&) {
        // Only ToolError becomes an empty result; other exceptions reach the caller.
        return {};
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view view(line);
        // The comparison is case-sensitive. getline removes "\n" but leaves the "\r" of a CRLF
        // line, which the end set takes off.
        if (trim(view.substr(0, equals), " \t", " \t\r\n") != key) continue;
        // Copied into a string because the view points into line, which ends with this function.
        return std::string(trim(view.substr(equals + 1), " \t", " \t\r\n"));
    }
    return {};
}

}  // namespace tvn
