/*
 * Exports a finished archive folder as a new BagIt bag: the payload is copied under data/, then
 * checksum and description files are written beside it. exportBag drives the work: it checks both
 * paths, reads the manifest, lists the sources, makes the bag folder and copies file by file. Each
 * copy returns the size and hash of the bytes that landed in the bag, and these feed the payload
 * manifest and the totals in bag-info.txt. The order matters: sources are listed before the bag
 * exists, tag files follow the last copy, and the tag manifest comes after the files it hashes.
 */
#include "verify/bagit_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "archive/canonical_chunks.h"
#include "archive/digest.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/text.h"
#include "util/version.h"

namespace fs = std::filesystem;

namespace tvn {
namespace bagit {

// A line break in a name would split its manifest line in two, so it is escaped. The percent sign
// must be escaped too, or decoding would be ambiguous: a name holding the literal text "a%0Ab"
// becomes "a%250Ab", while a real newline between a and b gives "a%0Ab". Other bytes pass through
// unchanged.
std::string encodeManifestPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace bagit

namespace {

// Sole owner of one descriptor. A negative number is accepted, so callers construct first and then
// test get(); copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is seen.
    int release() {
        const int result = ::close(fd_);
        // Cleared even when close failed, so the destructor does not close the number again; by
        // then it could belong to another open file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

struct PayloadSource {
    fs::path listed;    // as found in the archive; names the copy
    fs::path readFrom;  // the listed path, or a link's resolved target inside the archive
};

// Compares whole path elements, not characters: /a/arch2 is not inside /a/arch, though the text
// starts the same. The root counts as inside itself. Both paths must already be canonical, since
// ".." is not resolved here.
bool isInside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

// Every regular file, sorted element by element; links only when they resolve to a
// regular file inside the archive, so a planted link cannot pull outside files in.
// Special files (named pipes, device nodes) are never opened, only named.
std::vector<PayloadSource> listPayload(const fs::path& archive, std::vector<std::string>& skipped,
                                       std::vector<std::string>& skippedSpecial) {
    // Link targets below are canonical, so the root must be as well; otherwise an archive reached
    // through a link would appear not to contain its own files.
    const fs::path root = fs::canonical(archive);
    std::vector<PayloadSource> sources;
    // The iterator does not descend into linked folders by default, so a link to a folder arrives
    // here as a single entry and is skipped as something other than a file.
    for (fs::recursive_directory_iterator it(archive), end; it != end; ++it) {
        const fs::directory_entry& entry = *it;
        const fs::path relative = entry.path().lexically_relative(archive);
        if (entry.is_symlink()) {
            std::error_code ec;
            const fs::path target = fs::canonical(entry.path(), ec);
            if (ec) {
                skipped.push_back(genericPathUtf8(relative) + ": link does not resolve");
            } else if (!isInside(root, target)) {
                skipped.push_back(genericPathUtf8(relative) + ": link leads out of the archive folder");
            } else if (!fs::is_regular_file(fs::symlink_status(target))) {
                skipped.push_back(genericPathUtf8(relative) + ": link to something other than a file");
            } else {
                // The copy takes the link's name and the target's content, so the bag holds a
                // regular file where the archive had a link.
                sources.push_back({entry.path(), target});
            }
            continue;
        }
        const fs::file_status status = entry.symlink_status();
        if (fs::is_regular_file(status)) {
            sources.push_back({entry.path(), entry.path()});
        } else if (!fs::is_directory(status)) {
            struct stat st {};
            // If lstat fails, mode 0 is passed on, so the entry is still reported and not silently
            // dropped.
            const unsigned mode = ::lstat(entry.path().c_str(), &st) == 0 ? st.st_mode : 0;
            skippedSpecial.push_back(genericPathUtf8(relative) + ": " + detail::describeSpecialFile(mode) +
                                     ", not a file");
        }
    }
    // Directory order is unspecified; sorting gives the manifest lines a stable order. By
    // elements, a/b comes before a.txt, which a plain text sort would reverse.
    std::sort(sources.begin(), sources.end(),
              [](const PayloadSource& a, const PayloadSource& b) { return a.listed < b.listed; });
    return sources;
}

// The error number is an argument, so building the message cannot overwrite errno before it is
// read.
[[noreturn]] void copyFailed(const fs::path& source, int error) {
    throw ToolError("cannot copy " + pathToUtf8(source) + " into the bag: " + std::strerror(error));
}

struct CopiedFile {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Byte copy into a new file, made inside the held bag folder; refuses an
// existing target and a source that is not, or is no longer, a regular file.
// Returns the size and hash of what was written, read back from the copy.
CopiedFile copyFile(const fs::path& listed, const fs::path& source, const fs::path& target) {
    // Non-blocking for the open only: a FIFO swapped in for a file must not hang the export.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // listPayload has already resolved links, so O_NOFOLLOW turns away no listed source; the open
    // fails if the file has become a link since.
    if (in.get() < 0) copyFailed(listed, errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) copyFailed(listed, errno);
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    if (!S_ISREG(info.st_mode)) copyFailed(listed, EINVAL);
    if (const int status = ::fcntl(in.get(), F_GETFL); status >= 0)
        ::fcntl(in.get(), F_SETFL, status & ~O_NONBLOCK);
    // Opened for reading as well as writing, because the finished copy is hashed through this same
    // descriptor.
    Fd out(openInFolder(target, O_RDWR | O_CREAT | O_EXCL, 0644).release());
    if (out.get() < 0) copyFailed(listed, errno);
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernelCopy) {
            // Null offsets make the kernel advance both file positions, so each call, and the read
            // loop if it takes over, continues where the last one stopped. A call copies at most 1
            // GiB and may copy less; zero means end of file.
            const ssize_t n =
                ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            // These codes can mean that the kernel cannot copy between this pair of files, so
            // plain reads and writes take over. Others, such as a full disk, end the export.
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                copyFailed(listed, errno);
            kernelCopy = false;
            buffer.resize(std::size_t{1} << 20);
        }
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            copyFailed(listed, errno);
        }
        if (n == 0) break;
        if (const int error = writeFully(out.get(), buffer.data(), static_cast<std::size_t>(n)); error != 0)
            copyFailed(listed, error);
    }
    CopiedFile copied;
    struct stat written {};
    // Both size and hash are taken from the copy, so they agree with each other even if the source
    // changed while it was read. The copy left the position at the end, hence the rewind.
    if (::fstat(out.get(), &written) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0) copyFailed(listed, errno);
    copied.bytes = static_cast<std::uint64_t>(written.st_size);
    copied.sha256 = hashOpenFileSha256(out.get(), target);
    // Some filesystems report a failed write only at close, so the copy counts as good only after
    // this succeeds.
    if (out.release() != 0) copyFailed(listed, errno);
    return copied;
}

// Makes the bag folder inside its parent, opened once by name (a link there
// is the caller's own choice), and holds it from that descriptor without
// following a link: whoever may write to the parent may put a link where the
// new folder was at any moment, and the bag never goes where it leads.
FileDescriptor makeBagFolder(const fs::path& bagDirectory) {
    // A trailing slash leaves an empty last element: "out/bag/" becomes "out/bag", which gives
    // parent "out" and name "bag". A bare "bag" uses the current folder as parent.
    const fs::path bag = bagDirectory.has_filename() ? bagDirectory : bagDirectory.parent_path();
    const fs::path parent = bag.has_parent_path() ? bag.parent_path() : fs::path(".");
    if (bag.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw ToolError("cannot create " + pathToUtf8(parent) + ": " + ec.message());
    }
    const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.isOpen())
        throw ToolError("cannot create " + pathToUtf8(bagDirectory) + ": " + std::strerror(errno));
    const std::string name = bag.filename().native();
    // Fails if the name exists in any form, even as a dangling link, which also covers the time
    // since exportBag looked.
    if (::mkdirat(parentFd.get(), name.c_str(), 0755) != 0)
        throw ToolError("cannot create " + pathToUtf8(bagDirectory) + ": " + std::strerror(errno));
    FileDescriptor folder(
        ::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen()) {
        // Saved first, because building the message strings may change errno.
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            throw ToolError("cannot open the bag folder " + pathToUtf8(bagDirectory) +
                            ": it was replaced by something else as it was made");
        throw ToolError("cannot open the bag folder " + pathToUtf8(bagDirectory) + ": " +
                        std::strerror(error));
    }
    return folder;
}

// Why a bag stops when its folder's name no longer leads to the folder made.
[[noreturn]] void bagFolderMoved(const fs::path& bagDirectory) {
    throw ToolError(
        "stopped: " + pathToUtf8(bagDirectory) +
        " no longer leads to the bag folder this command made (it was moved or replaced while the "
        "export ran); nothing more is written");
}

// bag-info.txt holds one field per line, so a line break inside a value could start a false field.
// A CR LF pair becomes two spaces.
std::string cleaned(std::string value) {
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');
    return value;
}

// The match is exact and case-sensitive, and looks at the listed name, not at a link's target.
bool hasRecoveryFiles(const std::vector<PayloadSource>& sources) {
    return std::any_of(sources.begin(), sources.end(),
                       [](const PayloadSource& source) { return source.listed.extension() == ".par2"; });
}

// Needs the final payload totals, so it is called after the copy loop. Fields whose manifest value
// is empty are left out, except the model, which falls back to "unknown model".
std::string bagInfo(const ArchiveManifest& manifest, const BagExportResult& result, bool recoveryData) {
    std::string text;
    text +=
        std::string("Bag-Software-Agent: ") + kToolName + " " + kToolVersion + " <" + kProductWebSite + ">\n";
    text += "Bagging-Date: " + isoTimestampUtc().substr(0, 10) + "\n";
    // Total bytes, a dot, then the number of files: three files of 100 bytes each give "300.3".
    text += "Payload-Oxum: " + std::to_string(result.payloadBytes) + "." +
            std::to_string(result.payloadFiles) + "\n";
    if (!manifest.archive_id.empty()) text += "External-Identifier: " + cleaned(manifest.archive_id) + "\n";
    if (!manifest.label.empty()) text += "Internal-Sender-Identifier: " + cleaned(manifest.label) + "\n";
    text += "External-Description: Tolvane archive of a whole drive: " +
            (manifest.model.empty() ? std::string("unknown model") : cleaned(manifest.model)) + ", " +
            humanSize(manifest.size_bytes) + ", captured " + cleaned(manifest.capture_date_utc) +
            (recoveryData ? ". A raw image in zstd chunks with SHA-256 and PAR2 recovery data;"
                          : ". A raw image in zstd chunks with SHA-256;") +
            " RECOVERY.md inside describes reassembly with ordinary tools.\n";
    if (!manifest.provenance.owner.empty())
        text += "Source-Organization: " + cleaned(manifest.provenance.owner) + "\n";
    if (!manifest.provenance.why_archived.empty())
        text += "Internal-Sender-Description: " + cleaned(manifest.provenance.why_archived) + "\n";
    return text;
}

}  // namespace

// Throws if the archive has no manifest or no chunks, or if the bag path exists. A failure or
// cancel after the folder is made removes nothing here, so a second run to the same path is
// refused while that folder remains.
BagExportResult exportBag(const fs::path& archiveDirectory, const fs::path& bagDirectory) {
    // A root run copies only what its invoking user could read, into a folder that
    // user reaches and could write to, never one a link leads it to.
    const InvokingUserFileAccess asUser;
    std::error_code ec;
    const bool hasManifest = fs::is_regular_file(archiveDirectory / "manifest.toml", ec);
    // A missing manifest falls through to the "not a completed archive" message; other errors,
    // such as denied access, are reported as what they are.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw ToolError("cannot read " + pathToUtf8(archiveDirectory / "manifest.toml") + ": " +
                        ec.message());
    if (!hasManifest)
        throw ToolError("not a completed archive (no manifest.toml): " + pathToUtf8(archiveDirectory));
    ec.clear();
    // Does not follow links, so even a dangling link at the bag path counts as existing.
    const fs::file_status bagStatus = fs::symlink_status(bagDirectory, ec);
    if (!ec && fs::exists(bagStatus))
        throw ToolError("bag directory already exists: " + pathToUtf8(bagDirectory));

    const ArchiveManifest manifest = readManifest(archiveDirectory);
    if (manifest.chunks.empty()) throw ToolError(kNoImageChunksMessage);
    BagExportResult result;
    result.bagDirectory = bagDirectory;
    // Listed before the bag exists, so a bag inside the archive never copies itself.
    const std::vector<PayloadSource> sources =
        listPayload(archiveDirectory, result.skippedLinks, result.skippedSpecialFiles);
    for (const std::string& skipped : result.skippedSpecialFiles) logWarn("Skipped special file: " + skipped);

    const FileDescriptor held = makeBagFolder(bagDirectory);
    // Built on the descriptor that held owns, and scope is built on bag in turn; this declaration
    // order destroys them in reverse, so the descriptor closes last.
    const ArchiveFolder bag(held.get(), ".", bagDirectory);
    const ArchiveFolderScope scope(bag);
    try {
        const fs::path data = bagDirectory / "data";
        createFoldersInFolder(data);
        std::string payloadManifest;
        for (const PayloadSource& source : sources) {
            throwIfCancelled("bag export");
            const fs::path relative = source.listed.lexically_relative(archiveDirectory);
            const fs::path target = data / relative;
            createFoldersInFolder(target.parent_path());
            const CopiedFile copied = copyFile(source.listed, source.readFrom, target);
            // Only the manifest line carries the encoded name; the file on disk keeps its own. A
            // file a%b is stored as data/a%b and listed as data/a%25b.
            payloadManifest +=
                copied.sha256 + "  data/" + bagit::encodeManifestPath(genericPathUtf8(relative)) + "\n";
            result.payloadFiles += 1;
            result.payloadBytes += copied.bytes;
        }

        // Written once every copy has succeeded, and before bagit.txt, so an export stopped during
        // copying leaves a folder without either file.
        writeFileAtomically(bagDirectory / "manifest-sha256.txt", payloadManifest, "bag payload manifest");
        writeFileAtomically(bagDirectory / "bagit.txt",
                            std::string_view("BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n"),
                            "bagit.txt");
        writeFileAtomically(bagDirectory / "bag-info.txt",
                            bagInfo(manifest, result, hasRecoveryFiles(sources)), "bag-info.txt");
        std::string tagManifest;
        for (const char* name : {"bagit.txt", "bag-info.txt", "manifest-sha256.txt"})
            tagManifest += hashFileSha256(bagDirectory / name) + "  " + name + "\n";
        // Last of the tag files, because it holds the hashes of the other three as they were
        // written; it does not list itself.
        writeFileAtomically(bagDirectory / "tagmanifest-sha256.txt", tagManifest, "bag tag manifest");
        // Confirms that the bag path still leads to the folder that was filled, before success is
        // reported.
        bag.requireStillNamed();
    } catch (const CancelledError&) {
        // Handled ahead of the general case, so a cancel reaches the caller as a cancel and is
        // never reported as a moved folder.
        throw;
    } catch (const std::exception&) {
        // Any failure above may be a side effect of the folder having been moved, so the name is
        // checked again. If it no longer leads there, that message replaces the original error;
        // otherwise the original is rethrown unchanged.
        try {
            bag.requireStillNamed();
        } catch (const ToolError&) {
            bagFolderMoved(bagDirectory);
        }
        throw;
    }
    return result;
}

}  // namespace tvn
