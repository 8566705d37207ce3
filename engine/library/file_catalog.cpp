#include "library/file_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "archive/archive_path_keys.h"
#include "archive/file_inventory.h"
#include "image/image_catalog.h"
#include "util/archive_file.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/line_reader.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRelativePathBytes = 32767;
// The paths of an inventory out of path order held to find repeats.
constexpr std::uint64_t kMaxUnsortedInventoryLines = 2000000;
// The entries of one catalogue held at once (a merge of copies, a list).
constexpr std::size_t kMaxHeldCatalogEntries = 1000000;

// A carriage return may follow the longest line.
LineReader inventoryLines(int fd, const fs::path& path,
                          LineReader::Buffer buffer = LineReader::Buffer::threadShared) {
    return LineReader(fd, "files.sha256: " + pathToUtf8(path), kMaxFileInventoryLineBytes + 1, buffer);
}

std::string lineLabel(std::uint64_t number, const char* what) {
    return "files.sha256 line " + std::to_string(number) + " " + what;
}

// Classifies 64 bytes at once (the loop has no exit, so it vectorises): bit 0
// set when some byte is not a hex digit, bit 1 when some byte is an upper-case one.
inline unsigned classifyHash(const char* text) {
    std::uint8_t bad = 0;
    std::uint8_t upper = 0;
    for (int i = 0; i < 64; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        const bool digit = static_cast<std::uint8_t>(c - '0') < 10;
        const bool lower = static_cast<std::uint8_t>(c - 'a') < 6;
        const bool capital = static_cast<std::uint8_t>(c - 'A') < 6;
        bad |= static_cast<std::uint8_t>(!(digit | lower | capital));
        upper |= static_cast<std::uint8_t>(capital);
    }
    return (bad != 0 ? 1u : 0u) | (upper != 0 ? 2u : 0u);
}

constexpr unsigned kPathSuspicious = 1;
constexpr unsigned kPathBackslash = 2;

// Looks at a listed path for what could make it fail its component checks (a
// NUL, "//" or "/." anywhere, a leading ".") and for backslashes, sixteen bytes
// at a time through the compiler's portable vector types; the last window
// overlaps the one before it instead of a byte loop.
unsigned scanListedPath(std::string_view path) {
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
    const std::size_t n = path.size();
    unsigned flags = p[0] == '.' ? kPathSuspicious : 0;
    if (n < 17) {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == 0 || (p[i] == '/' && i + 1 < n && (p[i + 1] == '/' || p[i + 1] == '.')))
                flags |= kPathSuspicious;
            if (p[i] == '\\') flags |= kPathBackslash;
        }
        return flags;
    }
    Bytes odd{};
    Bytes slash{};
    const auto window = [&](std::size_t i) {
        Bytes here;
        Bytes next;
        std::memcpy(&here, p + i, 16);
        std::memcpy(&next, p + i + 1, 16);
        odd |= reinterpret_cast<Bytes>((here == '/') & ((next == '/') | (next == '.'))) |
               reinterpret_cast<Bytes>(here == 0);
        slash |= reinterpret_cast<Bytes>(here == '\\');
    };
    std::size_t i = 0;
    for (; i + 17 <= n; i += 16) window(i);
    if (i + 1 < n) window(n - 17);
    std::uint64_t lanes[4];
    std::memcpy(lanes, &odd, 16);
    std::memcpy(lanes + 2, &slash, 16);
    if ((lanes[0] | lanes[1]) != 0 || p[n - 1] == 0) flags |= kPathSuspicious;
    if ((lanes[2] | lanes[3]) != 0 || p[n - 1] == '\\') flags |= kPathBackslash;
    return flags;
}

// The checks of listedFilePath on a view; the label is built only for an error.
// Returns the path, in `scratch` when it had to change.
template <typename Label>
std::string_view checkListedPath(std::string_view text, const Label& label, bool windowsSeparators,
                                 std::string& scratch) {
    const auto fail = [&](const char* what) { throw ToolError(label() + what); };
    if (text.empty()) fail(" is empty");
    if (text.size() > kMaxRelativePathBytes) fail(" is too long");
    const auto isSeparator = [&](char c) { return c == '/' || (windowsSeparators && c == '\\'); };
    if (isSeparator(text.front()) || isSeparator(text.back()))
        fail(" must be a non-empty relative file path");
    std::string_view path = text;
    unsigned scan = scanListedPath(text);
    if (windowsSeparators && (scan & kPathBackslash) != 0) {
        scratch.assign(text);
        for (char& c : scratch)
            if (c == '\\') c = '/';
        path = scratch;
        scan = scanListedPath(path);
    }
    // The exact component walk runs only where the quick scan saw a reason.
    if ((scan & kPathSuspicious) == 0) return path;
    // The one byte no filesystem name can hold is reported before any component.
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) fail(" contains a control character");
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view component =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (component.empty()) fail(" contains an empty path component");
        if (component == "." || component == "..") fail(" contains a traversal path component");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return path;
}

// One line of files.sha256 taken apart and checked in place.
class InventoryLineParser {
public:
    explicit InventoryLineParser(std::uint64_t& number) : number_(number) {}

    FileInventoryEntryView parse(std::string_view line) {
        const bool escaped = !line.empty() && line.front() == '\\';
        const std::string_view body = escaped ? line.substr(1) : line;
        if (body.size() < 67 || body[64] != ' ' || body[65] != ' ') malformed();
        std::string_view path = body.substr(66);
        if (escaped) {
            const std::optional<FileInventoryLine> parsed = parseFileInventoryLine(line);
            if (!parsed) malformed();
            unescaped_ = parsed->path;
            path = unescaped_;
        }
        const std::string_view hash = body.substr(0, 64);
        const unsigned classes = classifyHash(hash.data());
        if (classes & 1)
            throw ToolError(lineLabel(number_, "hash") + " must be exactly 64 hexadecimal characters");
        std::string_view sha256 = hash;
        if (classes & 2) {
            lowered_ = lowercaseHex(hash, "hash");
            sha256 = lowered_;
        }
        // Only a line that is not escaped can come from a writer that used "\" as
        // its separator; in an escaped line "\" is part of a name.
        path = checkListedPath(
            path, [&] { return lineLabel(number_, "path"); }, !escaped, separators_);
        return {sha256, path};
    }

private:
    [[noreturn]] void malformed() {
        throw ToolError("malformed files.sha256 line " + std::to_string(number_));
    }

    std::uint64_t& number_;
    std::string unescaped_;
    std::string lowered_;
    std::string separators_;
};

// Inventories written by the engine are sorted by path bytes, so a repeat sits
// next to its first line. At the first line out of order, the lines before it
// are read again into a set, which then takes every later path.
class DuplicateCheck {
public:
    DuplicateCheck(int fd, const fs::path& path) : fd_(fd), path_(path) {}

    // False when the path was listed on an earlier line.
    bool add(std::string_view path, std::uint64_t number) {
        if (!seen_) {
            if (number == 1 || previous_ < path) {
                previous_.assign(path);
                return true;
            }
            if (previous_ == path) return false;
            collectEarlierLines(number);
        }
        if (seen_->size() >= kMaxUnsortedInventoryLines) tooMany();
        return seen_->emplace(path).second;
    }

    [[noreturn]] void tooMany() const {
        throw ToolError("files.sha256 is not in path order and lists more than " +
                        std::to_string(kMaxUnsortedInventoryLines) +
                        " files, more than are checked for repeats out of order: " + pathToUtf8(path_));
    }

private:
    void collectEarlierLines(std::uint64_t number) {
        // Only a list out of path order needs this set; it is bounded so that
        // a hostile or huge list ends with a message, not an exhausted memory.
        if (number > kMaxUnsortedInventoryLines) tooMany();
        seen_.emplace();
        LineReader again = inventoryLines(fd_, path_, LineReader::Buffer::own);
        std::uint64_t earlier = 0;
        InventoryLineParser parser(earlier);
        for (bool tooLong = false; ++earlier < number;) {
            std::optional<std::string_view> line = again.next(tooLong);
            if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
            seen_->emplace(parser.parse(*line).path);
        }
    }

    int fd_;
    const fs::path& path_;
    std::string previous_;
    std::optional<std::unordered_set<std::string>> seen_;
};

FileCatalog readImageCatalogFiles(const fs::path& archive) {
    const ImageCatalog catalog = readImageCatalog(archive);
    FileCatalog files;
    files.partial = catalog.partial;
    for (const ImageCatalogEntry& entry : catalog.entries) {
        if (entry.kind != "file") continue;
        FileCatalogEntry file;
        file.path = "volume-" + std::to_string(entry.volume) + "/" + entry.path;
        file.state = std::string(fileStateName(entry.recoverability));
        file.volume = entry.volume;
        file.size = entry.size;
        file.fromImageCatalog = true;
        files.entries.push_back(std::move(file));
    }
    return files;
}

// files.sha256 opened as every archive file is (no link followed, no FIFO
// waited on); nullopt when it does not exist.
std::optional<FileDescriptor> openInventory(const fs::path& inventory) {
    try {
        return tryOpenArchiveFile(inventory.parent_path(), inventory.filename());
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open files.sha256: ") + error.what());
    }
}

}  // namespace

std::string listedFilePath(std::string_view text, std::string_view label, bool windowsSeparators) {
    std::string scratch;
    return std::string(checkListedPath(
        text, [&] { return std::string(label); }, windowsSeparators, scratch));
}

bool fileInventoryIsPartial(const fs::path& archiveDirectory) {
    struct stat st {};
    const fs::path path = archiveDirectory / kFileInventorySkippedFilename;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw ToolError("cannot inspect files.skipped.txt: " + std::generic_category().message(errno));
    }
    if (!S_ISREG(st.st_mode)) throw ToolError("files.skipped.txt is not a direct regular file");
    return true;
}

namespace detail {

void visitFileInventory(int fd, const fs::path& inventoryPath,
                        const std::function<void(const FileInventoryEntryView&)>& visit) {
    LineReader reader = inventoryLines(fd, inventoryPath);
    DuplicateCheck duplicates(fd, inventoryPath);
    std::uint64_t number = 0;
    InventoryLineParser parser(number);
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
        const FileInventoryEntryView entry = parser.parse(*line);
        if (!duplicates.add(entry.path, number))
            throw ToolError("duplicate files.sha256 path at line " + std::to_string(number) + ": " +
                            std::string(entry.path));
        visit(entry);
    }
}

}  // namespace detail

void visitFileInventory(const fs::path& archiveDirectory,
                        const std::function<void(const FileInventoryEntryView&)>& visit) {
    const fs::path inventory = archiveDirectory / kFileInventoryFilename;
    const std::optional<FileDescriptor> fd = openInventory(inventory);
    if (!fd) throw ToolError("failed to open files.sha256: " + pathToUtf8(inventory));
    detail::visitFileInventory(fd->get(), inventory, visit);
}

FileCatalog readFileCatalog(const fs::path& archiveDirectory) {
    const fs::path inventory = archiveDirectory / kFileInventoryFilename;
    const std::optional<FileDescriptor> fd = openInventory(inventory);
    if (!fd) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(archiveDirectory / kImageCatalogFilename, ec)))
            return readImageCatalogFiles(archiveDirectory);
        throw ToolError("failed to open files.sha256: " + pathToUtf8(inventory));
    }
    FileCatalog catalog;
    catalog.partial = fileInventoryIsPartial(archiveDirectory);
    detail::visitFileInventory(fd->get(), inventory, [&](const FileInventoryEntryView& entry) {
        if (catalog.entries.size() >= kMaxHeldCatalogEntries)
            throw ToolError("files.sha256 lists more than " + std::to_string(kMaxHeldCatalogEntries) +
                            " files, more than are held in memory at once: " + pathToUtf8(inventory));
        FileCatalogEntry& added = catalog.entries.emplace_back();
        added.sha256.assign(entry.sha256);
        added.path.assign(entry.path);
    });
    return catalog;
}

}  // namespace tvn
