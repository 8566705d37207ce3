/*
 * Writes the archive's status file and reads its state back. The writer builds the whole text in
 * memory, state line first, and replaces the file in one step. readArchiveStatusText throws when
 * the file cannot be read, while archiveStatusState turns that into an empty string, so its
 * callers cannot tell an unreadable file from a missing one.
 */
#include "archive/archive_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "archive/archive_file_limits.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

void appendOneLine(std::string& out, std::string_view value) {
    // Keeps a value on its own line, so that a detail cannot add a line starting with "state=".
    // Each break becomes one blank, so a CR LF pair gives two.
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
            // The detail gets at most 65536 - 4096 = 61440 bytes, which leaves 4096 for the state,
            // the time and the labels.
            text += "detail=";
            // Kept within the file's bound, which verify enforces.
            appendOneLine(text, detail.substr(0, kMaxArchiveStatusBytes - 4096));
            text += '\n';
        }
    } catch (const std::exception&) {
        throw ToolError("error writing ARCHIVE_STATUS.txt");
    }
    // Outside the try block, so a write error keeps its own message.
    writeFileAtomically(archiveDirectory / kArchiveStatusFilename, text, "ARCHIVE_STATUS.txt");
}

std::string readArchiveStatusText(const std::filesystem::path& archiveDirectory) {
    const std::filesystem::path path = archiveDirectory / kArchiveStatusFilename;
    const std::optional<FileDescriptor> opened = tryOpenArchiveFile(archiveDirectory, kArchiveStatusFilename);
    if (!opened) return {};
    BoundedFileRead read = readRestBounded(opened->get(), kMaxArchiveStatusBytes, BeyondLimit::keepFirst);
    if (read.error != 0)
        throwSystemError(static_cast<unsigned>(read.error), "cannot read " + pathToUtf8(path));
    return std::move(read.bytes);
}

std::string archiveStatusState(const std::filesystem::path& archiveDirectory) {
    std::string text;
    try {
        text = readArchiveStatusText(archiveDirectory);
    } catch (const ToolError&) {
        return {};
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // When the last line has no line feed, this moves start past the end of the text and stops
        // the loop.
        start = end + 1;
        // A file with CR LF line ends still yields "complete" and not "complete" plus a carriage
        // return, which would fail an exact comparison.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("state=")) return std::string(line.substr(6));
    }
    return {};
}

}  // namespace tvn
