/*
 * Walks the filesystems found in an image into one catalogue, writes that as tab-separated text,
 * and reads the text back under strict checks. Building opens a reader per discovered volume and
 * walks its tree depth-first, with one budget of entries and bytes shared by the volumes. A read
 * failure on an entry turns it into a metadata-only entry and one on a volume becomes an issue,
 * both marking the catalogue partial, while cancellation passes through. A refresh takes the text
 * from a worker process, parses it, and only then installs it and updates the archive's checksums.
 * Reading checks the stored checksum before parsing and the manifest's image hash after.
 */
#include "image/image_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "archive/archive_file_limits.h"
#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "image/checked_archive_read.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/read_only_file.h"

namespace tvn {

namespace {

// The parser compares the whole tag, version suffix included, so text under another tag is refused
// at its first line.
constexpr const char* kHeaderTag = "tolvane-image-catalog-v1";
constexpr std::size_t kMaxEntries = kMaxImageCatalogEntries;
constexpr std::size_t kMaxIssues = 256;
// The root is at depth 0, so a folder at depth 64 can still be listed, but a child of it is at 65
// and is refused.
constexpr std::size_t kMaxDepth = 64;
constexpr std::uint64_t kMaxCatalogBytes = kMaxImageCatalogBytes;
// The parser refuses a longer row. The writer adds the same amount to its largest reservation, as
// room for a row that crosses the size limit.
constexpr std::size_t kMaxRowBytes = 1 << 20;
// Kept free of entries: the header, the issue rows and the trailer.
constexpr std::uint64_t kReservedCatalogBytes = 1 << 20;

// The walk reached the catalogue's limit; `unfinished` is the image path of
// the folder (or the file with named streams) whose listing it cut short.
struct CatalogFull {
    // Empty stands for the volume's root; the message puts the leading slash in front.
    std::string unfinished;
    bool named = false;
};

// Invariant 4: the state agrees with the gap bytes and the size. A partial file
// without gaps is one whose bytes were placed by metadata that failed a check.
bool recoverabilityAgrees(FileState state, std::uint64_t gapBytes, std::uint64_t size) {
    // For a 10-byte file, gaps of 0 fit intact, 0 to 9 fit partial, and 10 fit missing. An empty
    // file can be partial without gaps but never missing.
    if (state == FileState::intact) return gapBytes == 0;
    if (state == FileState::partial) return gapBytes == 0 || gapBytes < size;
    if (state == FileState::missing) return size > 0 && gapBytes == size;
    // Any other state, metadata-only among them, takes any gap total up to the size.
    return gapBytes <= size;
}

// The field as the catalogue writes it, appended: bytes outside printable
// ASCII, and '%', as upper-case %XX escapes.
void appendEncoded(std::string& out, std::string_view field) {
    // Start of the run not yet copied; runs of plain bytes go out in one piece. For "a%b" the loop
    // appends "a" and "%25" and moves this to 2, and the tail "b" follows after the loop. Tabs and
    // newlines are escaped too, which lets the parser split rows and columns before decoding.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto b = static_cast<unsigned char>(field[i]);
        if (b != '%' && b >= 0x20 && b <= 0x7E) continue;
        out.append(field.substr(plain, i - plain));
        out += '%';
        appendHexByte(out, b, HexCase::upper);
        plain = i + 1;
    }
    out.append(field.substr(plain));
}

void appendDecimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
    // out of room.
    char digits[20];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// The catalog writes upper-case escapes only; a lower-case one is not its own.
int upperHexValue(char c) { return c >= 'a' && c <= 'f' ? -1 : hexDigitValue(c); }

// Reverses appendEncoded: "%2F" gives 2 * 16 + 15 = 47, the slash. Unescaped bytes are taken as
// they stand.
std::string decode(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c == '%') {
            // An escape needs three bytes from the percent sign on; a field ending in "%4" has two
            // left and is refused.
            if (field.size() - i < 3) throw ToolError("truncated catalog escape");
            const int high = upperHexValue(field[i + 1]);
            const int low = upperHexValue(field[i + 2]);
            if (high < 0 || low < 0) throw ToolError("invalid catalog escape");
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so a bare NUL and an escaped "%00" are both refused.
        if (c == '\0') throw ToolError("NUL in image catalog");
        out += c;
    }
    return out;
}

// The views point into the line, so its text must outlive them. Empty fields are kept, and an
// empty line gives one empty field, so callers may read the first column without a size check.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return out;
        start = tab + 1;
    }
}

std::uint64_t number(std::string_view text) {
    const std::optional<std::uint64_t> value = parseDecimal(text);
    if (!value) throw ToolError("invalid image catalog number");
    return *value;
}

// The bytes of an entry's row in image-files.tsv.
std::uint64_t entryRowBytes(const ImageCatalogEntry& e);

// One volume's walk: the reader, the directories already entered.
class CatalogWalk {
public:
    // The catalogue, reader and budget are held by reference and must outlive the walk.
    CatalogWalk(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume,
                detail::CatalogBudget& budget)
        : catalog_(catalog), reader_(reader), volume_(volume), budget_(budget), filesystem_(reader.name()) {}

    // Adds the entry, then its named streams, then its children, so a folder's row comes before
    // those below it. A ToolError while listing marks this entry metadata-only and the walk goes
    // on with its siblings; rows already added below it stay.
    void walk(const ImageFile& file, std::size_t depth) {
        throwIfCancelled("cataloging image files");
        // Thrown outside this call's own try, so the parent folder catches it: a folder at depth
        // 64 with a child becomes metadata-only.
        if (depth > kMaxDepth) throw ToolError("image catalog depth exceeded");
        // An index rather than a reference, because adding streams and children can move the
        // vector's storage. A full catalogue met here is thrown outside the try below, so the
        // parent is named as the unfinished listing.
        const std::size_t index = add(file);
        if (catalog_.entries[index].recoverability == FileState::metadataOnly) return;
        try {
            for (const ImageFile& stream : reader_.namedStreams(file)) add(stream);
            if (!file.directory) return;
            // The identifier is recorded before listing, so a folder that contains itself is
            // stopped at its second appearance. That second entry is marked metadata-only, while
            // the first keeps its listing.
            if (!visited_.insert(file.id).second) throw ToolError("aliased or cyclic catalog directory");
            const std::vector<ImageFile> children = reader_.list(file);
            // Must follow the listing, since the state of the folder is asked of the reader only
            // once it has been listed.
            applyListingState(catalog_.entries[index], file);
            for (const ImageFile& child : children) walk(child, depth + 1);
        } catch (CatalogFull& full) {
            // The innermost listing that was cut short names the subtree.
            if (!full.named) {
                full.unfinished = file.path;
                full.named = true;
            }
            throw;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            markMetadataOnly(catalog_.entries[index], error.what());
        }
    }

private:
    // A folder is intact only when every check on the way to its listing
    // passed: the reader knows once it has listed it.
    void applyListingState(ImageCatalogEntry& entry, const ImageFile& folder) {
        const FileLayout listing = reader_.layout(folder);
        if (listing.state == FileState::intact) return;
        // Thrown into the handler in walk, which marks the folder metadata-only and leaves its
        // children out.
        if (listing.state != FileState::partial)
            throw ToolError("filesystem reader reported an inconsistent folder state");
        // The catalogue's own partial flag stays as it is: metadata-only entries and issues set
        // it, a partial folder does not, and the parser applies the same rule.
        entry.recoverability = FileState::partial;
        entry.note = listing.detail;
    }

    void markMetadataOnly(ImageCatalogEntry& entry, std::string note) {
        // A gap total already recorded is kept, which the rule for this state permits up to the
        // size.
        entry.recoverability = FileState::metadataOnly;
        entry.note = std::move(note);
        catalog_.partial = true;
    }

    // Builds the entry completely before storing it, and returns its index. When the catalogue is
    // full it throws with the entries and the budget unchanged.
    std::size_t add(const ImageFile& file) {
        if (catalog_.entries.size() >= kMaxEntries || budget_.entries == 0) throw CatalogFull{};
        ImageCatalogEntry entry;
        entry.volume = volume_;
        entry.filesystem = filesystem_;
        entry.path = file.path;
        entry.stream = file.streamName;
        entry.size = file.size;
        entry.kind = file.directory ? "directory" : (file.streamName.empty() ? "file" : "stream");
        try {
            if (!file.unsupportedReason.empty()) {
                entry.recoverability = FileState::metadataOnly;
                entry.note = file.unsupportedReason;
            } else if (!file.directory) {
                // Directories are left out here because their state is known only after they are
                // listed; walk fills it in then.
                FileLayout layout = reader_.layout(file);
                std::uint64_t gapBytes = 0;
                for (const BadRegion& gap : layout.gaps) {
                    // Comparing with what remains keeps the sum from overflowing: for a size of
                    // 100, a gap of 60 leaves 40, so a further gap of 50 is refused. The total
                    // therefore never passes the size.
                    if (gap.length > file.size - gapBytes) throw ToolError("invalid catalog gap total");
                    gapBytes += gap.length;
                }
                // A state that disagrees with the gaps would make the whole
                // catalogue unreadable; keep the entry, marked as unreadable.
                if (!recoverabilityAgrees(layout.state, gapBytes, file.size))
                    throw ToolError("filesystem reader reported an inconsistent file layout");
                entry.recoverability = layout.state;
                entry.note = layout.detail;
                entry.gapBytes = gapBytes;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            entry.recoverability = FileState::metadataOnly;
            entry.note = error.what();
            entry.gapBytes = 0;
        }
        // The row is rendered to measure it, so escapes count at their written length: one byte
        // outside printable ASCII costs three.
        const std::uint64_t rowBytes = entryRowBytes(entry);
        if (rowBytes > budget_.bytes) throw CatalogFull{};
        budget_.bytes -= rowBytes;
        --budget_.entries;
        if (entry.recoverability == FileState::metadataOnly) catalog_.partial = true;
        catalog_.entries.push_back(std::move(entry));
        return catalog_.entries.size() - 1;
    }

    ImageCatalog& catalog_;
    FilesystemReader& reader_;
    std::uint32_t volume_;
    // Shared between volumes when a whole image is catalogued, so what this walk uses is gone for
    // the next one.
    detail::CatalogBudget& budget_;
    std::string filesystem_;
    std::unordered_set<std::uint64_t> visited_;
};

// A row's fields: numbers in decimal, texts escaped, or written as they stand.
struct Raw {
    // For texts that hold no tab, newline or percent sign, as the kind, state name and flag do;
    // the parser reads those columns without decoding them.
    std::string_view text;
};
void appendField(std::string& out, std::uint64_t value) { appendDecimal(out, value); }
void appendField(std::string& out, std::string_view text) { appendEncoded(out, text); }
void appendField(std::string& out, Raw raw) { out.append(raw.text); }

// One row, appended in place: its tag, each field after a tab, a newline. The
// text may pass the limit by the row that crossed it before it is refused.
template <typename... Fields>
void appendRow(std::string& text, std::string_view tag, const Fields&... fields) {
    // Fields go out in argument order: the tag "issue" with volume 2 and two texts gives "issue",
    // tab, "2", tab, first text, tab, second text, newline.
    text.append(tag);
    ((text += '\t', appendField(text, fields)), ...);
    text += '\n';
    if (text.size() > kMaxCatalogBytes) throw ToolError("image catalog exceeds size limit");
}

// Ten columns counting the tag; parseImageCatalog reads them by position, so a change of order or
// number must be made in both.
void appendEntryRow(std::string& text, const ImageCatalogEntry& e) {
    appendRow(text, "entry", e.volume, e.filesystem, e.path, e.stream, Raw{e.kind}, e.size,
              Raw{fileStateName(e.recoverability)}, e.gapBytes, e.note);
}

// Uses the writer's own function, so the bytes charged to the budget follow any change to the row
// format.
std::uint64_t entryRowBytes(const ImageCatalogEntry& e) {
    std::string row;
    appendEntryRow(row, e);
    return row.size();
}

// Adds one issue row and marks the catalogue partial; past the limit the last
// row says that more were left out.
void addIssue(ImageCatalog& catalog, std::uint32_t volume, const std::string& filesystem,
              std::string message) {
    // Set before the limit is tested, so an issue that is dropped still marks the catalogue
    // partial.
    catalog.partial = true;
    if (catalog.issues.size() >= kMaxIssues) return;
    // With a limit of 256, the first 255 messages are kept, the 256th is replaced by this notice
    // under its own volume, and later ones are dropped.
    if (catalog.issues.size() == kMaxIssues - 1) message = "more issues than a catalogue lists";
    catalog.issues.push_back({volume, filesystem, std::move(message)});
}

void walkVolume(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume,
                detail::CatalogBudget& budget) {
    CatalogWalk walk(catalog, reader, volume, budget);
    const ImageFile root = reader.find("/");
    // Room for the whole volume at once: a vector grown entry by entry moves
    // every entry again at each doubling, into freshly mapped memory.
    const std::uint64_t room =
        std::min<std::uint64_t>(budget.entries, kMaxEntries - std::min(kMaxEntries, catalog.entries.size()));
    // The hint only sizes the reservation and is capped by what the budget and the entry limit
    // leave. The inner minimum in that cap keeps the subtraction from wrapping below zero.
    try {
        catalog.entries.reserve(catalog.entries.size() +
                                std::min<std::uint64_t>(reader.walkEntriesHint(), room));
    } catch (const std::bad_alloc&) {
        // Grown as it goes.
    }
    reader.willWalk(root);
    walk.walk(root, 0);
}

}  // namespace

// The byte budget leaves out the reserve, so entries alone cannot use up the space of the header,
// issues and trailer.
detail::CatalogBudget::CatalogBudget()
    : entries(kMaxEntries), bytes(kMaxCatalogBytes - kReservedCatalogBytes) {}

void detail::catalogVolume(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume) {
    CatalogBudget budget;
    catalogVolume(catalog, reader, volume, budget);
}

// A full catalogue ends the volume normally with an issue, whereas another ToolError is passed on
// after the reader's own issues are recorded. Cancellation adds none.
void detail::catalogVolume(ImageCatalog& catalog, FilesystemReader& reader, std::uint32_t volume,
                           CatalogBudget& budget) {
    // Damage the reader met on the volume as a whole, also when the walk failed.
    const auto addReaderIssues = [&] {
        for (std::string& message : reader.volumeIssues())
            addIssue(catalog, volume, reader.name(), std::move(message));
    };
    try {
        walkVolume(catalog, reader, volume, budget);
    } catch (const CatalogFull& full) {
        // What was listed stays; the issue names where the listing stopped.
        const std::string where = "/" + full.unfinished;
        // For an unfinished "docs/a" the message names "/docs/a" and the folders above it; for the
        // root it names "/" alone, as nothing lies above.
        addIssue(catalog, volume, reader.name(),
                 "image catalog size limit reached: the listing of " + where +
                     (full.unfinished.empty() ? "" : " and of the folders above it") + " is not finished");
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        addReaderIssues();
        throw;
    }
    addReaderIssues();
}

ImageCatalog buildImageCatalog(ImageSource& source, std::uint32_t sectorSize,
                               const std::string& imageSha256) {
    ImageCatalog catalog;
    catalog.imageSha256 = imageSha256;
    const VolumeDiscovery discovery = discoverImageVolumes(source, sectorSize);
    // Volume numbers count from 1, so volume 3 is at index 2; an issue must name a volume in the
    // discovered list.
    for (const VolumeIssue& issue : discovery.issues)
        addIssue(catalog, issue.volume, discovery.volumes[issue.volume - 1].filesystem, issue.message);
    // Outside the loop, so the limits hold for the whole image. Once it is used up, a later volume
    // that opens and finds its root gets an issue instead of entries.
    detail::CatalogBudget budget;
    for (const ImageVolume& volume : discovery.volumes) {
        try {
            const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, volume);
            detail::catalogVolume(catalog, *reader, volume.number, budget);
        } catch (const CancelledError&) {
            // Rethrown ahead of the ToolError handler, so a cancelled run is not recorded as a
            // volume's issue.
            throw;
        } catch (const ToolError& error) {
            addIssue(catalog, volume.number, volume.filesystem, error.what());
        }
    }
    return catalog;
}

ImageCatalog catalogArchiveImage(const std::filesystem::path& archiveDirectory) {
    std::optional<ImageCatalog> catalog;
    readArchiveImageChecked(archiveDirectory, [&](ArchiveImageSource& source) {
        catalog.reset();  // a first run's, given back before the second builds its own
        catalog =
            buildImageCatalog(source, source.manifest().sector_size, source.manifest().raw_image_sha256);
    });
    return std::move(*catalog);
}

std::string serializeImageCatalog(const ImageCatalog& catalog) {
    if (!isSha256Hex(catalog.imageSha256)) throw ToolError("image catalog requires an image SHA-256");
    // One allocation for the whole text: escapes aside, its size is known.
    std::size_t estimate = 256;
    // The 96 bytes per entry allow for the tag, tabs, numbers and short names. A low estimate
    // costs a reallocation and does not change the text.
    for (const ImageCatalogEntry& e : catalog.entries)
        estimate += 96 + e.filesystem.size() + e.path.size() + e.stream.size() + e.note.size();
    for (const ImageCatalogIssue& issue : catalog.issues)
        estimate += 32 + issue.path.size() + issue.message.size();
    std::string text;
    text.reserve(std::min<std::size_t>(estimate, kMaxCatalogBytes + kMaxRowBytes));
    text += kHeaderTag;
    text += '\t';
    text += catalog.imageSha256;
    text += '\n';
    for (const ImageCatalogEntry& e : catalog.entries) appendEntryRow(text, e);
    for (const ImageCatalogIssue& issue : catalog.issues)
        appendRow(text, "issue", issue.volume, issue.path, issue.message);
    // The trailer comes last and carries the entry count, so text cut off at a row boundary or
    // missing an entry row is refused on reading.
    appendRow(text, "complete", catalog.entries.size(), Raw{catalog.partial ? "1" : "0"});
    return text;
}

// Accepts the text as a whole or throws. Entry and issue rows may be mixed, but nothing may follow
// the trailer.
ImageCatalog parseImageCatalog(std::string_view text) {
    if (text.size() > kMaxCatalogBytes) throw ToolError("image catalog exceeds size limit");
    std::vector<std::string_view> lines;
    // A final newline adds no extra line, while an empty line between rows does and is then
    // refused for its missing columns.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.empty()) throw ToolError("empty image catalog");
    const std::vector<std::string_view> header = columns(lines[0]);
    if (header.size() != 2 || header[0] != kHeaderTag || !isSha256Hex(header[1]))
        throw ToolError("invalid image catalog header");

    ImageCatalog catalog;
    catalog.imageSha256 = std::string(header[1]);
    bool trailerSeen = false;
    bool anyMetadataOnly = false;
    std::set<std::tuple<std::uint32_t, std::string, std::string>> keys;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (trailerSeen || line.size() > kMaxRowBytes)
            throw ToolError("invalid image catalog trailer or row size");
        const std::vector<std::string_view> fields = columns(line);
        if (fields[0] == "complete" && fields.size() == 3) {
            // After two entries, a trailer that counts three is refused.
            if (number(fields[1]) != catalog.entries.size() || (fields[2] != "0" && fields[2] != "1"))
                throw ToolError("invalid image catalog completion");
            catalog.partial = fields[2] == "1";
            trailerSeen = true;
            continue;
        }
        if (fields.size() < 2) throw ToolError("invalid image catalog row");
        const std::uint64_t volume = number(fields[1]);
        // Checked at full width before the narrowing casts below, so a huge number cannot wrap
        // into the valid range.
        if (volume < 1 || volume > 256) throw ToolError("invalid image catalog volume");
        if (fields[0] == "issue" && fields.size() == 4) {
            if (catalog.issues.size() >= kMaxIssues) throw ToolError("too many image catalog issues");
            catalog.issues.push_back(
                {static_cast<std::uint32_t>(volume), decode(fields[2]), decode(fields[3])});
            continue;
        }
        if (fields[0] != "entry" || fields.size() != 10 || catalog.entries.size() >= kMaxEntries)
            throw ToolError("invalid image catalog entry");
        ImageCatalogEntry e;
        e.volume = static_cast<std::uint32_t>(volume);
        e.filesystem = decode(fields[2]);
        e.path = decode(fields[3]);
        e.stream = decode(fields[4]);
        e.kind = std::string(fields[5]);
        e.size = number(fields[6]);
        const std::optional<FileState> state = fileStateNamed(fields[7]);
        // An unknown state name leaves the default here for the moment; the consistency test below
        // refuses the row.
        if (state) e.recoverability = *state;
        e.gapBytes = number(fields[8]);
        e.note = decode(fields[9]);
        // Requiring the normalized spelling keeps one path from passing the duplicate test under
        // two forms.
        if (normalizeImagePath(e.path) != e.path) throw ToolError("inconsistent image catalog entry");
        const bool knownKind = e.kind == "directory" || e.kind == "file" || e.kind == "stream";
        // A stream name must be present exactly when the kind is "stream". A file needs a path,
        // while a directory may have an empty one, the root. The same volume, path and stream may
        // not occur twice.
        if (!knownKind || (e.kind == "stream") != !e.stream.empty() || (e.kind == "file" && e.path.empty()) ||
            e.gapBytes > e.size || !state || !keys.emplace(e.volume, e.path, e.stream).second)
            throw ToolError("inconsistent image catalog entry");
        if (!recoverabilityAgrees(e.recoverability, e.gapBytes, e.size))
            throw ToolError("inconsistent image catalog recoverability");
        anyMetadataOnly = anyMetadataOnly || e.recoverability == FileState::metadataOnly;
        catalog.entries.push_back(std::move(e));
    }
    // A catalogue flagged complete may hold neither issues nor metadata-only entries. The reverse
    // is accepted: flagged partial with neither.
    if (!trailerSeen || (!catalog.partial && (!catalog.issues.empty() || anyMetadataOnly)))
        throw ToolError("incomplete image catalog");
    return catalog;
}

ImageCatalog readImageCatalog(const std::filesystem::path& archiveDirectory) {
    // Opened as every archive file is: a FIFO planted under the name must not hang a search.
    std::optional<FileDescriptor> opened;
    try {
        opened = tryOpenArchiveFile(archiveDirectory, kImageCatalogFilename);
    } catch (const ToolError&) {
        throw ToolError("invalid image catalog file");
    }
    // An absent file becomes a closed descriptor, which the next test refuses with the same
    // message as a failed open.
    FileDescriptor file = opened ? std::move(*opened) : FileDescriptor();
    struct stat st {};
    if (!file.isOpen() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxCatalogBytes)
        throw ToolError("invalid image catalog file");
    // The read has its own bound, because the file could grow after its size was taken.
    const BoundedFileRead read = readRestBounded(file.get(), kMaxCatalogBytes);
    if (!read.ok()) throw ToolError("cannot read bounded image catalog");
    const std::string& bytes = read.bytes;
    std::string reason;
    // The checksum is taken over the bytes in memory, the same ones parsed next, so a file
    // replaced in between cannot slip past it.
    if (!archiveBytesMatchStoredSha256(archiveDirectory, kImageCatalogFilename, bytes.data(), bytes.size(),
                                       reason))
        throw ToolError("untrusted image catalog: " + reason);
    ImageCatalog catalog = parseImageCatalog(bytes);
    // The checksum ties the bytes to the archive's inventory; this ties the content to the
    // archived image.
    if (catalog.imageSha256 != readManifest(archiveDirectory).raw_image_sha256)
        throw ToolError("image catalog belongs to another image");
    return catalog;
}

ImageCatalogRun runImageCatalogWorker(const std::filesystem::path& archiveDirectory,
                                      const std::filesystem::path& enginePath) {
    const ProcessOptions options = workerProcessOptions(kMaxCatalogBytes);
    // Made absolute so that the argument does not depend on the worker's current directory.
    const std::string directory = std::filesystem::absolute(archiveDirectory).string();
    ProcessResult result = runProcess(enginePath, {"catalog-files", directory}, options);
    if (result.exitCode != 0)
        throw ToolError("unelevated image catalog worker failed (exit " + std::to_string(result.exitCode) +
                        ")");
    // The text is kept as the worker gave it, so the bytes installed later are the ones parsed
    // here. The parsed catalogue owns its strings and does not point into the text.
    ImageCatalogRun run{std::move(result.output), {}};
    run.catalog = parseImageCatalog(run.text);
    if (run.catalog.imageSha256 != readManifest(archiveDirectory).raw_image_sha256)
        throw ToolError("catalog worker returned the wrong image identity");
    return run;
}

void installImageCatalog(const std::filesystem::path& archiveDirectory, const ImageCatalogRun& run) {
    // The new catalogue is in place before the file under the unavailable name is removed, and the
    // checksums come last because they must describe the result of both steps.
    writeFileAtomically(archiveDirectory / kImageCatalogFilename, run.text, "image file catalog");
    (void)unlinkInFolder(archiveDirectory / kImageCatalogUnavailableFilename);
    updateArchiveSha256(archiveDirectory, {kImageCatalogFilename, kImageCatalogUnavailableFilename});
}

ImageCatalog refreshImageCatalog(const std::filesystem::path& archiveDirectory,
                                 const std::filesystem::path& enginePath,
                                 const std::function<void(std::uint64_t)>& progress) {
    (void)progress;  // the worker reports no progress of its own
    // Asked before the worker runs, so an archive whose checksums cannot be updated fails before
    // the long work and with its catalogue untouched.
    requireArchiveSha256Updatable(archiveDirectory,
                                  {kImageCatalogFilename, kImageCatalogUnavailableFilename});
    // A failed worker or an unreadable result throws here, before installation, so an earlier
    // catalogue stays in place.
    ImageCatalogRun run = runImageCatalogWorker(archiveDirectory, enginePath);
    installImageCatalog(archiveDirectory, run);
    return std::move(run.catalog);
}

}  // namespace tvn
