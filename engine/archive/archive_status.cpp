#include "archive/archive_status.h"

#include <new>
#include <stdexcept>
#include <string>

#include "util/durable.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

void appendOneLine(std::string& out, std::string_view value) {
    for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

void writeArchiveStatus(const std::filesystem::path& archiveDirectory, std::string_view state,
                        std::string_view detail) {
    std::string text;
    try {
        text = "state=";
        appendOneLine(text, state);
        text += "\nupdated_utc=" + isoTimestampUtc() + "\n";
        if (!detail.empty()) {
            text += "detail=";
            appendOneLine(text, detail);
            text += '\n';
        }
    } catch (const std::exception&) {
        throw ToolError("error writing ARCHIVE_STATUS.txt");
    }
    writeFileAtomically(archiveDirectory / kArchiveStatusFilename, text, "ARCHIVE_STATUS.txt");
}

}  // namespace tvn
