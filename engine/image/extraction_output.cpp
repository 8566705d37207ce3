#include "image/extraction_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "image/file_extraction.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::extraction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerName = "INCOMPLETE.txt";
constexpr std::string_view kMarkerText =
    "Extraction did not finish. Do not treat these files as a complete recovery.\n";
constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void failWith(int error, const std::string& what) {
    throwSystemError(static_cast<unsigned>(error), what);
}

// The directory helpers below name a path only when they fail: `shown` makes
// it, since building one for every entry of a volume costs more than the entry.

// A new directory by name below an open directory.
template <class Shown>
void newDirectoryBelow(int parent, const std::string& name, const Shown& shown) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) return;
    const int error = errno;
    if (error == EEXIST) throw ToolError("extraction requires a new directory: " + shown());
    failWith(error, "cannot create extraction directory: " + shown());
}

// An existing real directory opened by name below another, never through a
// link; invalid when there is nothing of that name. Anything else there throws.
template <class Shown>
FileDescriptor openDirectoryBelow(int parent, const std::string& name, const Shown& shown) {
    FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen() && errno != ENOENT)
        throw ToolError("extraction parent must be a real directory: " + shown());
    return fd;
}

template <class Shown>
FileDescriptor makeAndOpenBelow(int parent, const std::string& name, const Shown& shown) {
    newDirectoryBelow(parent, name, shown);
    FileDescriptor fd = openDirectoryBelow(parent, name, shown);
    if (!fd.isOpen()) throw ToolError("extraction parent must be a real directory: " + shown());
    return fd;
}

OutputFile newFileBelow(int directory, const std::string& name, std::string shownAs) {
    FileDescriptor fd(::openat(directory, name.c_str(), kNewFileFlags, 0600));
    if (!fd.isOpen()) {
        const int error = errno;
        failWith(error, "cannot create extraction file exclusively: " + shownAs);
    }
    return OutputFile(std::move(fd), std::move(shownAs));
}

OutputFile existingFileBelow(int directory, const std::string& name, std::string shownAs) {
    FileDescriptor fd(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        const int error = errno;
        failWith(error, "cannot open extracted output again: " + shownAs);
    }
    return OutputFile(std::move(fd), std::move(shownAs));
}

auto fixed(const fs::path& path) {
    return [text = pathToUtf8(path)] { return text; };
}

}  // namespace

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

void OutputFile::writeAt(const void* data, std::size_t count, std::uint64_t offset) {
    if (const int error = writeFullyAt(fd_.get(), data, count, offset); error != 0)
        failWith(error, "failed writing extracted output (check free space): " + shownAs_);
}

void OutputFile::append(std::string_view text) {
    writeAt(text.data(), text.size(), appended_);
    appended_ += text.size();
}

std::size_t OutputFile::readAt(void* data, std::size_t count, std::uint64_t offset) {
    const ReadOutcome got = readFullyAt(fd_.get(), data, count, offset);
    if (got.error != 0) failWith(got.error, "cannot read back extracted output: " + shownAs_);
    return static_cast<std::size_t>(got.bytes);
}

void OutputFile::resize(std::uint64_t length) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
        const int error = errno;
        failWith(error, "failed writing extracted output (check free space): " + shownAs_);
    }
}

bool OutputFile::resizeIfAllowed(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    // FAT and exFAT keep no holes: growing the file now would write every zero
    // and the data again after. Only FAT's one limit is checked here; the length
    // is set when the file is finished.
    constexpr long kFatMagic = 0x4d44;
    constexpr long kExfatMagic = 0x2011BAB0;
    struct statfs fs {};
    if (::fstatfs(fd_.get(), &fs) == 0 && (fs.f_type == kFatMagic || fs.f_type == kExfatMagic))
        return fs.f_type != kFatMagic || length <= 0xFFFFFFFFull;
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0) return true;
    const int error = errno;
    // EINVAL: past the largest size the filesystem allows (ext4 gives EFBIG).
    if (error == EFBIG || error == EINVAL) return false;
    failWith(error, "failed writing extracted output (check free space): " + shownAs_);
}

void OutputFile::close() {
    if (!fd_.isOpen()) return;
    errno = 0;
    if (!fd_.close()) failWith(errno, "failed closing extracted output: " + shownAs_);
}

OutputTree::OutputTree(const fs::path& root) : root_(root), filesText_(pathToUtf8(root / "files")) {
    const fs::path parent = root.parent_path();
    checkParents(parent);
    FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.isOpen()) {
        const int error = errno;
        failWith(error, "cannot open extraction parent: " + pathToUtf8(parent));
    }
    rootFd_ = makeAndOpenBelow(parentFd.get(), pathToUtf8(root.filename()), fixed(root));
    {
        OutputFile marker =
            newFileBelow(rootFd_.get(), std::string(kMarkerName), pathToUtf8(root / kMarkerName));
        marker.append(kMarkerText);
        marker.close();
    }
    files_ = makeAndOpenBelow(rootFd_.get(), "files", fixed(root / "files"));
}

int OutputTree::streamsDirectory() {
    if (!streams_.isOpen()) streams_ = makeAndOpenBelow(rootFd_.get(), "streams", fixed(root_ / "streams"));
    return streams_.get();
}

// How the first `count` host components below files/ are shown in messages.
std::string OutputTree::shownText(const std::vector<std::string>& names, std::size_t count) const {
    std::size_t length = filesText_.size();
    for (std::size_t i = 0; i < count; ++i) length += 1 + names[i].size();
    std::string text;
    text.reserve(length);
    text += filesText_;
    for (std::size_t i = 0; i < count; ++i) {
        text += '/';
        text += names[i];
    }
    return text;
}

// The open directory that holds an entry below files/ (names: the entry's host
// components), making the missing ones on the way and accepting existing ones
// only as real directories.
int OutputTree::parentDirectory(const std::vector<std::string>& names) {
    const std::size_t depth = names.size() - 1;
    std::size_t shared = 0;
    while (shared < openNames_.size() && shared < depth && openNames_[shared] == names[shared]) ++shared;
    openNames_.resize(shared);
    openDirectories_.resize(shared);
    for (std::size_t i = shared; i < depth; ++i) {
        const int parent = i == 0 ? files_.get() : openDirectories_.back().get();
        const auto shown = [&] { return shownText(names, i + 1); };
        FileDescriptor next = openDirectoryBelow(parent, names[i], shown);
        if (!next.isOpen()) next = makeAndOpenBelow(parent, names[i], shown);
        openNames_.push_back(names[i]);
        openDirectories_.push_back(std::move(next));
    }
    return depth == 0 ? files_.get() : openDirectories_.back().get();
}

void OutputTree::makeDirectory(const std::vector<std::string>& names) {
    const int parent = parentDirectory(names);
    newDirectoryBelow(parent, names.back(), [&] { return shownText(names, names.size()); });
}

OutputFile OutputTree::createFile(const std::vector<std::string>& names) {
    const int parent = parentDirectory(names);
    return newFileBelow(parent, names.back(), shownText(names, names.size()));
}

OutputFile OutputTree::reopenFile(const std::vector<std::string>& names) {
    const int parent = parentDirectory(names);
    return existingFileBelow(parent, names.back(), shownText(names, names.size()));
}

OutputFile OutputTree::createStream(const std::string& name) {
    return newFileBelow(streamsDirectory(), name, pathToUtf8(root_ / "streams" / name));
}

OutputFile OutputTree::reopenStream(const std::string& name) {
    return existingFileBelow(streamsDirectory(), name, pathToUtf8(root_ / "streams" / name));
}

OutputFile OutputTree::createInRoot(const std::string& name) {
    return newFileBelow(rootFd_.get(), name, pathToUtf8(root_ / name));
}

void OutputTree::removeFile(const std::vector<std::string>& names) {
    ::unlinkat(parentDirectory(names), names.back().c_str(), 0);
}

void OutputTree::removeStream(const std::string& name) { ::unlinkat(streamsDirectory(), name.c_str(), 0); }

void OutputTree::flushAhead() {
    if (flushing_.exchange(true)) return;
    if (flusher_.joinable()) flusher_.join();
    // A descriptor of its own: a write-back error this flush meets is still
    // reported to the final flush through the root's descriptor.
    FileDescriptor fd(::openat(rootFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) {
        flushing_ = false;
        return;
    }
    try {
        flusher_ = std::jthread([this, fd = std::move(fd)] {
            ::syncfs(fd.get());
            flushing_ = false;
        });
    } catch (const std::system_error&) {
        flushing_ = false;  // no thread to spare: the final flush does it all
    }
}

void OutputTree::clearMarker() {
    // Everything written reaches the disk before the marker goes: after a power
    // cut, a folder without it must still hold every file whole. One flush of
    // the filesystem costs what the kernel would write back anyway.
    const int flushed = ::syncfs(rootFd_.get());
    const int flushError = errno;
    if (flusher_.joinable()) flusher_.join();
    if (flushed != 0) failWith(flushError, "cannot flush extracted output to disk: " + pathToUtf8(root_));
    if (::unlinkat(rootFd_.get(), std::string(kMarkerName).c_str(), 0) == 0) return;
    const int error = errno;
    if (error == ENOENT) throw ToolError("cannot clear incomplete extraction marker");
    failWith(error, "cannot remove extraction marker: " + pathToUtf8(root_ / kMarkerName));
}

FileDescriptor OutputTree::scratchFile() {
    FileDescriptor unnamed(::openat(rootFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (unnamed.isOpen()) return unnamed;
    // Hosts without unnamed files (FAT, exFAT, FUSE): a named one, removed at
    // once; the open descriptor keeps its bytes.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = ".scratch-" + std::to_string(attempt);
        FileDescriptor named(
            ::openat(rootFd_.get(), name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600));
        if (!named.isOpen()) {
            if (errno == EEXIST) continue;
            return FileDescriptor();
        }
        if (::unlinkat(rootFd_.get(), name.c_str(), 0) != 0) return FileDescriptor();
        return named;
    }
    return FileDescriptor();
}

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

}  // namespace tvn::extraction
