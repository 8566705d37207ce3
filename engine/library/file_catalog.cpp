#include "library/file_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "archive/file_inventory.h"
#include "image/image_catalog.h"
#include "library/archive_paths.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBufferBytes = 4u << 20;
constexpr std::size_t kMaxRelativePathBytes = 32767;

// Lines of a file read through one 4 MiB buffer; a line is held apart only when
// it crosses the buffer's end, and never beyond the line limit.
class LineReader {
public:
    LineReader(int fd, const fs::path& path) : fd_(fd), path_(path), buffer_(kReadBufferBytes) {}

    // The next line without its line feed; nullopt at the end. `tooLong` is set
    // (and the line left unread) when it passes the limit with its carriage return.
    std::optional<std::string_view> next(bool& tooLong) {
        carry_.clear();
        for (;;) {
            if (begin_ < end_) {
                const char* start = buffer_.data() + begin_;
                const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
                const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
                if (carry_.size() + length > kMaxFileInventoryLineBytes + 1) {
                    tooLong = true;
                    return std::string_view{};
                }
                if (feed) {
                    begin_ += length + 1;
                    if (carry_.empty()) return std::string_view(start, length);
                    carry_.append(start, length);
                    return std::string_view(carry_);
                }
                carry_.append(start, length);
                begin_ = end_;
            }
            if (eof_) {
                if (carry_.empty()) return std::nullopt;
                return std::string_view(carry_);
            }
            fill();
        }
    }

private:
    void fill() {
        begin_ = end_ = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError("error while reading files.sha256: " + pathToUtf8(path_));
            if (n == 0) eof_ = true;
            end_ = static_cast<std::size_t>(n);
            return;
        }
    }

    int fd_;
    const fs::path& path_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string carry_;
};

// Inventories written by the engine are sorted by path bytes, so a repeat sits
// next to its first line; a set of every path is built only when a line is out
// of order.
class DuplicateCheck {
public:
    // False when the path was listed before.
    bool add(const std::string& path, const std::vector<FileCatalogEntry>& earlier) {
        if (!seen_) {
            if (earlier.empty() || earlier.back().path < path) return true;
            if (earlier.back().path == path) return false;
            seen_.emplace();
            seen_->reserve(earlier.size() * 2);
            for (const FileCatalogEntry& entry : earlier) seen_->insert(entry.path);
        }
        return seen_->insert(path).second;
    }

private:
    std::optional<std::unordered_set<std::string>> seen_;
};

std::string lineLabel(std::uint64_t number, const char* what) {
    return "files.sha256 line " + std::to_string(number) + " " + what;
}

// files.skipped.txt marks the inventory as partial; only its presence counts.
bool skippedListPresent(const fs::path& archive) {
    struct stat st {};
    const fs::path path = archive / kFileInventorySkippedFilename;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw ToolError("cannot inspect files.skipped.txt: " + std::generic_category().message(errno));
    }
    if (!S_ISREG(st.st_mode)) throw ToolError("files.skipped.txt is not a direct regular file");
    return true;
}

FileCatalog readImageCatalogFiles(const fs::path& archive) {
    const ImageCatalog catalog = readImageCatalog(archive);
    FileCatalog files;
    files.partial = catalog.partial;
    for (const ImageCatalogEntry& entry : catalog.entries) {
        if (entry.kind != "file") continue;
        FileCatalogEntry file;
        file.path = "volume-" + std::to_string(entry.volume) + "/" + entry.path;
        file.state = entry.recoverability;
        file.volume = entry.volume;
        file.size = entry.size;
        file.fromImageCatalog = true;
        files.entries.push_back(std::move(file));
    }
    return files;
}

}  // namespace

std::string listedFilePath(std::string_view text, std::string_view label, bool windowsSeparators) {
    const std::string prefix(label);
    if (text.empty()) throw ToolError(prefix + " is empty");
    if (text.size() > kMaxRelativePathBytes) throw ToolError(prefix + " is too long");
    const auto isSeparator = [&](char c) { return c == '/' || (windowsSeparators && c == '\\'); };
    if (isSeparator(text.front()) || isSeparator(text.back()))
        throw ToolError(prefix + " must be a non-empty relative file path");
    std::string path(text);
    for (char& c : path) {
        // The one byte no filesystem name can hold.
        if (c == '\0') throw ToolError(prefix + " contains a control character");
        if (isSeparator(c)) c = '/';
    }
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view component =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (component.empty()) throw ToolError(prefix + " contains an empty path component");
        if (component == "." || component == "..")
            throw ToolError(prefix + " contains a traversal path component");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return path;
}

namespace detail {

std::vector<FileCatalogEntry> readFileInventory(int fd, const fs::path& inventoryPath) {
    std::vector<FileCatalogEntry> entries;
    LineReader reader(fd, inventoryPath);
    DuplicateCheck duplicates;
    std::uint64_t number = 0;
    for (;;) {
        bool tooLong = false;
        std::optional<std::string_view> line = reader.next(tooLong);
        ++number;
        if (tooLong) throw ToolError("files.sha256 line " + std::to_string(number) + " is too long");
        if (!line) break;
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        if (line->empty()) throw ToolError("blank files.sha256 line " + std::to_string(number));
        if (line->size() > kMaxFileInventoryLineBytes)
            throw ToolError("files.sha256 line " + std::to_string(number) + " is too long");
        const std::optional<FileInventoryLine> parsed = parseFileInventoryLine(*line);
        if (!parsed) throw ToolError("malformed files.sha256 line " + std::to_string(number));
        FileCatalogEntry entry;
        entry.sha256 = lowercaseHex(parsed->hash, lineLabel(number, "hash"));
        // Only a line that is not escaped can come from a writer that used "\" as
        // its separator; in an escaped line "\" is part of a name.
        const bool escaped = line->front() == '\\';
        entry.path = listedFilePath(parsed->path, lineLabel(number, "path"), !escaped);
        if (!duplicates.add(entry.path, entries))
            throw ToolError("duplicate files.sha256 path at line " + std::to_string(number) + ": " +
                            entry.path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace detail

FileCatalog readFileCatalog(const fs::path& archiveDirectory) {
    const fs::path inventory = archiveDirectory / kFileInventoryFilename;
    // Non-blocking, so a FIFO planted under the name cannot hang the reader.
    FileDescriptor fd(::open(inventory.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isOpen()) {
        const int error = errno;
        if (error != ENOENT) throw ToolError("failed to open files.sha256: " + pathToUtf8(inventory));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(archiveDirectory / kImageCatalogFilename, ec)))
            return readImageCatalogFiles(archiveDirectory);
        throw ToolError("failed to open files.sha256: " + pathToUtf8(inventory));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ToolError("failed to open files.sha256: " + pathToUtf8(inventory));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    FileCatalog catalog;
    catalog.partial = skippedListPresent(archiveDirectory);
    catalog.entries = detail::readFileInventory(fd.get(), inventory);
    return catalog;
}

}  // namespace tvn
