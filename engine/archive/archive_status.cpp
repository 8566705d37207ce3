#include "archive/archive_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/system.h"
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

std::string readArchiveStatusText(const std::filesystem::path& archiveDirectory) {
    constexpr std::size_t kMaxStatusBytes = 65536;
    const std::filesystem::path path = archiveDirectory / kArchiveStatusFilename;
    const std::optional<FileDescriptor> opened = tryOpenArchiveFile(archiveDirectory, kArchiveStatusFilename);
    if (!opened) return {};
    const FileDescriptor& fd = *opened;
    std::string text(kMaxStatusBytes, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastSystemError("cannot read " + pathToUtf8(path));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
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
        start = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("state=")) return std::string(line.substr(6));
    }
    return {};
}

}  // namespace tvn
