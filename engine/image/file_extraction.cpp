#include "image/file_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "archive/digest.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::uint64_t kPieceBytes = 1024 * 1024;
constexpr std::size_t kHostComponentLimit = 255;
constexpr std::size_t kShortNameHashDigits = 16;
constexpr std::string_view kMarkerText =
    "Extraction did not finish. Do not treat these files as a complete recovery.\n";

[[noreturn]] void throwPlatformError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Every path from p up to its root must be a real directory, links not followed.
void checkParents(fs::path p) {
    while (true) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ToolError("extraction parent must be a real directory: " + pathToUtf8(p));
        const fs::path parent = p.parent_path();
        if (parent == p || parent.empty()) return;
        p = parent;
    }
}

void newDirectory(const fs::path& d) {
    checkParents(d.parent_path());
    if (::mkdir(d.c_str(), 0777) == 0) return;
    const int error = errno;
    if (error == EEXIST) throw ToolError("extraction requires a new directory: " + pathToUtf8(d));
    throwPlatformError("cannot create extraction directory", d, error);
}

// One new output file, created exclusively without following a link (at a path,
// or by name in an open directory); the owner closes it with close(),
// destruction closes silently after a failure.
class NewFile {
public:
    explicit NewFile(const fs::path& p) : NewFile(AT_FDCWD, p.c_str(), p) {}
    NewFile(int directory, const char* name, const fs::path& shownAs)
        : fd_(::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd_.isOpen())
            throw ToolError("cannot create extraction file exclusively: " + pathToUtf8(shownAs));
    }

    void write(const void* data, std::size_t count) {
        const auto* bytes = static_cast<const char*>(data);
        while (count > 0) {
            const ssize_t n = ::write(fd_.get(), bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw ToolError("failed writing extracted output (check free space)");
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    void write(std::string_view text) { write(text.data(), text.size()); }

    void close() {
        if (!fd_.close()) throw ToolError("failed closing extracted output");
    }

private:
    FileDescriptor fd_;
};

// An existing real directory opened by name below another, never through a link;
// invalid when there is nothing of that name. Anything else there throws.
FileDescriptor openDirectoryBelow(int parent, const std::string& name, const fs::path& shownAs) {
    FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen() && errno != ENOENT)
        throw ToolError("extraction parent must be a real directory: " + pathToUtf8(shownAs));
    return fd;
}

// Creates one new directory by name below an open directory.
void newDirectoryBelow(int parent, const std::string& name, const fs::path& shownAs) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) return;
    const int error = errno;
    if (error == EEXIST) throw ToolError("extraction requires a new directory: " + pathToUtf8(shownAs));
    throwPlatformError("cannot create extraction directory", shownAs, error);
}

struct SkippedEntry {
    std::string path;
    std::string kind;
    std::string streamName;
    std::string reason;
};

std::uint64_t addSize(std::uint64_t total, std::uint64_t size) {
    if (size > ~std::uint64_t{0} - total) throw ToolError("extraction size overflow");
    return total + size;
}

// The host names of an image path's components.
std::vector<std::string> hostComponents(std::string_view imagePath) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < imagePath.size()) {
        std::size_t slash = imagePath.find('/', start);
        if (slash == std::string_view::npos) slash = imagePath.size();
        out.push_back(hostComponentName(imagePath.substr(start, slash - start)));
        start = slash + 1;
    }
    return out;
}

class Extraction {
public:
    Extraction(ImageSource& source, FilesystemReader& reader, bool skipUnsupported)
        : source_(source), reader_(reader), skipUnsupported_(skipUnsupported) {}

    void plan(const ImageFile& entry, int depth);
    void prepare(const fs::path& outputDirectory, const std::string& imageSha256, std::uint32_t volume,
                 const ImageFile& selected);
    void writeAll();
    ExtractionCounts finish();

private:
    std::size_t entryCount() const { return planned_.size() + skipped_.size(); }
    int parentDirectory(const std::vector<std::string>& names);
    void writeEntry(const ImageFile& entry, std::uint64_t& streamNumber);
    void writeContents(const FileLayout& layout, std::uint64_t size, NewFile& out, Sha256& hash);
    void writePiece(std::byte* data, std::size_t count, const std::vector<BadRegion>& gaps,
                    std::size_t& gapCursor, NewFile& out, Sha256& hash);

    ImageSource& source_;
    FilesystemReader& reader_;
    const bool skipUnsupported_;
    std::vector<ImageFile> planned_;
    std::vector<SkippedEntry> skipped_;
    std::set<std::uint64_t> directoryIds_;
    std::uint64_t plannedBytes_ = 0;
    fs::path root_;
    std::unique_ptr<NewFile> report_;
    FileDescriptor files_;
    FileDescriptor streams_;
    // The open directories below files/ on the way to the last entry written
    // (depth-first order makes neighbours share them), with their host names.
    std::vector<std::string> openNames_;
    std::vector<FileDescriptor> openDirectories_;
    ExtractionCounts counts_;
    std::uint64_t written_ = 0;
};

void Extraction::plan(const ImageFile& entry, int depth) {
    throwIfCancelled("planning file extraction");
    if (depth > kMaxDepth || entryCount() >= kMaxEntries)
        throw ToolError("extraction exceeds its depth or entry limit");
    normalizeImagePath(entry.path);
    const char* kind = entry.directory ? "directory" : "file";
    if (!entry.unsupportedReason.empty()) {
        if (!skipUnsupported_)
            throw UnsupportedExtractionEntryError(entry.path + ": " + entry.unsupportedReason);
        skipped_.push_back({entry.path, kind, {}, entry.unsupportedReason});
        return;
    }
    if (!entry.path.empty()) planned_.push_back(entry);
    for (auto& stream : reader_.namedStreams(entry)) {
        if (entryCount() > kMaxEntries - 1) throw ToolError("extraction exceeds its entry limit");
        if (stream.streamName.empty() || stream.directory)
            throw ToolError("invalid or unsupported named stream");
        if (!stream.unsupportedReason.empty()) {
            if (!skipUnsupported_)
                throw UnsupportedExtractionEntryError("invalid or unsupported named stream");
            skipped_.push_back({entry.path, "stream", stream.streamName, stream.unsupportedReason});
            continue;
        }
        plannedBytes_ = addSize(plannedBytes_, stream.size);
        planned_.push_back(std::move(stream));
    }
    if (entry.directory) {
        if (!directoryIds_.insert(entry.id).second) throw ToolError("aliased or cyclic directory tree");
        for (const auto& child : reader_.list(entry)) plan(child, depth + 1);
    } else {
        plannedBytes_ = addSize(plannedBytes_, entry.size);
    }
}

void Extraction::prepare(const fs::path& outputDirectory, const std::string& imageSha256,
                         std::uint32_t volume, const ImageFile& selected) {
    fs::path absolute = fs::absolute(outputDirectory).lexically_normal();
    if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
    const fs::path parent = fs::canonical(absolute.parent_path());
    root_ = parent / absolute.filename();
    checkParents(parent);
    if (fs::space(parent).available < plannedBytes_)
        throw ToolError("not enough free space for selected files");
    newDirectory(root_);
    {
        NewFile marker(root_ / "INCOMPLETE.txt");
        marker.write(kMarkerText);
        marker.close();
    }
    newDirectory(root_ / "files");
    files_ = openDirectoryBelow(AT_FDCWD, (root_ / "files").string(), root_ / "files");
    const bool anyStream = std::any_of(planned_.begin(), planned_.end(),
                                       [](const ImageFile& e) { return !e.streamName.empty(); });
    if (anyStream) {
        newDirectory(root_ / "streams");
        streams_ = openDirectoryBelow(AT_FDCWD, (root_ / "streams").string(), root_ / "streams");
    }
    report_ = std::make_unique<NewFile>(root_ / "extraction-report.ndjson");
    report_->write(extractionHeaderLine(imageSha256, volume, reader_.name(), selected.path));
}

// The open directory that will hold an entry below files/ (names: the entry's
// host components), creating the missing ones on the way and accepting existing
// ones only as real directories. Works by descriptor, so neither a link nor the
// host's limit on a whole path's length stands in the way of a deep tree.
int Extraction::parentDirectory(const std::vector<std::string>& names) {
    const std::size_t depth = names.size() - 1;
    std::size_t shared = 0;
    while (shared < openNames_.size() && shared < depth && openNames_[shared] == names[shared]) ++shared;
    openNames_.resize(shared);
    openDirectories_.resize(shared);
    fs::path shownAs = root_ / "files";
    for (std::size_t i = 0; i < shared; ++i) shownAs /= utf8ToPath(names[i]);
    for (std::size_t i = shared; i < depth; ++i) {
        const int parent = i == 0 ? files_.get() : openDirectories_.back().get();
        shownAs /= utf8ToPath(names[i]);
        FileDescriptor next = openDirectoryBelow(parent, names[i], shownAs);
        if (!next.isOpen()) {
            newDirectoryBelow(parent, names[i], shownAs);
            next = openDirectoryBelow(parent, names[i], shownAs);
            if (!next.isOpen())
                throw ToolError("extraction parent must be a real directory: " + pathToUtf8(shownAs));
        }
        openNames_.push_back(names[i]);
        openDirectories_.push_back(std::move(next));
    }
    return depth == 0 ? files_.get() : openDirectories_.back().get();
}

void Extraction::writeAll() {
    std::uint64_t streamNumber = 0;
    for (const auto& entry : planned_) writeEntry(entry, streamNumber);
}

void Extraction::writeEntry(const ImageFile& entry, std::uint64_t& streamNumber) {
    const bool stream = !entry.streamName.empty();
    int directory = -1;
    std::string name;
    fs::path shownAs;
    std::string outputPath;
    if (stream) {
        ++streamNumber;
        name = std::to_string(streamNumber) + ".bin";
        directory = streams_.get();
        shownAs = root_ / "streams" / name;
        outputPath = "streams/" + name;
    } else {
        const std::vector<std::string> names = hostComponents(entry.path);
        directory = parentDirectory(names);
        name = names.back();
        std::string relative = "files";
        shownAs = root_ / "files";
        for (const auto& n : names) {
            relative += "/" + n;
            shownAs /= utf8ToPath(n);
        }
        if (relative != "files/" + entry.path) outputPath = relative;
    }
    throwIfCancelled("extracting files");
    if (entry.directory) {
        newDirectoryBelow(directory, name, shownAs);
        report_->write(directoryRecordLine(entry, outputPath, reader_.receiptFields(entry)));
        return;
    }
    const FileLayout layout = reader_.layout(entry);
    NewFile out(directory, name.c_str(), shownAs);
    Sha256 hash;
    writeContents(layout, entry.size, out, hash);
    out.close();
    report_->write(
        fileRecordLine(entry, layout, hash.finalizeHex(), outputPath, reader_.receiptFields(entry)));
    const bool incomplete = layout.state != FileState::intact;
    if (stream) {
        ++counts_.streams;
        if (incomplete) ++counts_.incompleteStreams;
    } else {
        ++counts_.files;
        if (incomplete) ++counts_.incompleteFiles;
    }
    counts_.bytes += entry.size;
    porcelain::Event(stream ? "extracted-stream" : "extracted-file")
        .field("path", entry.path)
        .field("stream_name", entry.streamName)
        .field("state", fileStateName(layout.state))
        .field("size", entry.size)
        .emit();
    const double pct = plannedBytes_ == 0
                           ? 100.0
                           : static_cast<double>(counts_.bytes) * 100.0 / static_cast<double>(plannedBytes_);
    porcelain::emitProgress("extract-files", pct, counts_.bytes, plannedBytes_);
}

void Extraction::writeContents(const FileLayout& layout, std::uint64_t size, NewFile& out, Sha256& hash) {
    std::vector<BadRegion> gaps = layout.gaps;
    std::sort(gaps.begin(), gaps.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::size_t gapCursor = 0;
    written_ = 0;
    if (!layout.residentData.empty()) {
        std::vector<std::byte> resident = layout.residentData;
        writePiece(resident.data(), resident.size(), gaps, gapCursor, out, hash);
    }
    std::vector<std::byte> zeroPiece;
    for (const auto& extent : layout.extents) {
        if (extent.fileOffset != written_) throw ToolError("non-contiguous extraction layout");
        const bool fromImage = !extent.zero && !extent.unavailable && !extent.decoder;
        if (fromImage && extent.length > ~std::uint64_t{0} - extent.imageOffset)
            throw ToolError("invalid or oversized image read");
        for (std::uint64_t done = 0; done < extent.length;) {
            throwIfCancelled("extracting file bytes");
            const std::uint64_t piece = std::min(kPieceBytes, extent.length - done);
            if (extent.zero || extent.unavailable) {
                zeroPiece.assign(piece, std::byte{0});
                writePiece(zeroPiece.data(), zeroPiece.size(), gaps, gapCursor, out, hash);
            } else {
                std::vector<std::byte> bytes = extent.decoder
                                                   ? extent.decoder->read(done, piece)
                                                   : source_.read(extent.imageOffset + done, piece, true);
                if (bytes.size() != piece)
                    throw ToolError("filesystem reader decoded the wrong number of bytes");
                writePiece(bytes.data(), bytes.size(), gaps, gapCursor, out, hash);
            }
            done += piece;
        }
    }
    while (written_ < size) {
        throwIfCancelled("writing missing file bytes");
        const std::uint64_t piece = std::min(size - written_, kPieceBytes);
        zeroPiece.assign(piece, std::byte{0});
        writePiece(zeroPiece.data(), zeroPiece.size(), gaps, gapCursor, out, hash);
    }
}

// Zeroes the bytes of the buffer that fall on a gap (gaps sorted by offset; the
// cursor skips those that end before the buffer), then writes and hashes it.
void Extraction::writePiece(std::byte* data, std::size_t count, const std::vector<BadRegion>& gaps,
                            std::size_t& gapCursor, NewFile& out, Sha256& hash) {
    const std::uint64_t start = written_;
    const std::uint64_t end = start + count;
    auto gapEnd = [](const BadRegion& g) {
        return g.length > ~std::uint64_t{0} - g.offset ? ~std::uint64_t{0} : g.offset + g.length;
    };
    while (gapCursor < gaps.size() && gapEnd(gaps[gapCursor]) <= start) ++gapCursor;
    for (std::size_t i = gapCursor; i < gaps.size() && gaps[i].offset < end; ++i) {
        const std::uint64_t from = std::max(gaps[i].offset, start);
        const std::uint64_t to = std::min(gapEnd(gaps[i]), end);
        if (to > from) std::fill(data + (from - start), data + (to - start), std::byte{0});
    }
    out.write(data, count);
    hash.update(data, count);
    written_ = end;
}

ExtractionCounts Extraction::finish() {
    for (const auto& s : skipped_) report_->write(skippedRecordLine(s.path, s.kind, s.streamName, s.reason));
    counts_.skippedEntries = skipped_.size();
    report_->write(finalRecordLine(counts_));
    report_->close();
    const fs::path marker = root_ / "INCOMPLETE.txt";
    if (::unlink(marker.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT) throw ToolError("cannot clear incomplete extraction marker");
        throwPlatformError("cannot remove extraction marker", marker, error);
    }
    return counts_;
}

}  // namespace

std::string hostComponentName(std::string_view component) {
    if (component.size() <= kHostComponentLimit) return std::string(component);
    std::size_t cut = kHostComponentLimit - 1 - kShortNameHashDigits;
    // Never split a UTF-8 sequence or a %XX escape.
    while (cut > 0 && (static_cast<unsigned char>(component[cut]) & 0xC0) == 0x80) --cut;
    if (cut >= 1 && component[cut - 1] == '%')
        cut -= 1;
    else if (cut >= 2 && component[cut - 2] == '%')
        cut -= 2;
    const std::string digest = Sha256::hashHex(component.data(), component.size());
    return std::string(component.substr(0, cut)) + "~" + digest.substr(0, kShortNameHashDigits);
}

ExtractionCounts extractImageFiles(ImageSource& source, FilesystemReader& reader, const ImageFile& selected,
                                   const fs::path& outputDirectory, const std::string& imageSha256,
                                   std::uint32_t volume, bool skipUnsupported) {
    Extraction extraction(source, reader, skipUnsupported);
    extraction.plan(selected, 0);
    extraction.prepare(outputDirectory, imageSha256, volume, selected);
    extraction.writeAll();
    return extraction.finish();
}

}  // namespace tvn
