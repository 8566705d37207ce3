/*
 * Keeps an archive folder open by descriptor and reaches what lies inside it from there, so a
 * folder renamed or replaced during the run does not redirect the work. An ArchiveFolderScope
 * binds one such folder for the whole process in g_bound. The path helpers below ask whether a
 * path lies inside the bound folder; if so they walk down from its descriptor, otherwise they go
 * by name. Writers first check that the folder's name still leads to it. Some helpers throw and
 * others return an error number or set errno, so callers must know which kind they use.
 */
#include "util/archive_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "util/durable.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Not owned: the bound folder must outlive its scope. Null while none is bound.
std::atomic<const ArchiveFolder*> g_bound{nullptr};

// Works on the path text alone. For base /a/b, the path /a/b/c gives "c", /a/b itself gives "."
// and /a/x gives nullopt, since it would need "..".
std::optional<std::filesystem::path> relativeTo(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
    if (base.empty()) return std::nullopt;
    const std::filesystem::path relative = path.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

// The folder holding `path`, without throwing: 0 or the error number. Throws
// only when a write would reach a bound folder whose name now leads elsewhere.
int openContaining(const std::filesystem::path& path, bool forWriting, FolderEntry& entry) {
    refuseNamedPathInRootScope(path);
    // An empty path or one ending in a slash names no entry to act on.
    if (path.filename().empty()) return EINVAL;
    if (const ArchiveFolder* bound = boundArchiveFolder()) {
        // "." is the bound folder itself. Its entry lives in its parent, outside the held
        // descriptor, so it takes the route by name below.
        if (const auto relative = bound->relativeOf(path); relative && *relative != ".") {
            if (forWriting) bound->requireStillNamed();
            // For b/c.txt this opens b and keeps c.txt as the name; for a file directly in the
            // bound folder the parent is empty and the folder itself is opened.
            if (const int error = bound->openFolderBelow(relative->parent_path(), entry.folder); error != 0)
                return error;
            entry.name = relative->filename().native();
            return 0;
        }
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    entry.folder.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder one may write but not list still takes files by name; only its
    // sync is then left out.
    if (!entry.folder.isOpen() && errno == EACCES)
        entry.folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!entry.folder.isOpen()) return errno;
    entry.name = path.filename().native();
    return 0;
}

}  // namespace

ArchiveFolder::ArchiveFolder(const std::filesystem::path& named) : named_(named) {
    refuseNamedPathInRootScope(named);
    const std::filesystem::path shown = named.empty() ? std::filesystem::path(".") : named;
    const ArchiveFolder* outer = boundArchiveFolder();
    std::optional<std::filesystem::path> inside;
    if (outer != nullptr) inside = outer->relativeOf(shown);
    if (inside) {
        // Inside a folder this run already holds: reached from its descriptor, so
        // a name swapped since then is never resolved again.
        outer->requireStillNamed();
        if (const int error = outer->openFolderBelow(*inside, fd_); error != 0)
            throwSystemError(static_cast<unsigned>(error),
                             "cannot open the archive folder " + pathToUtf8(shown));
        resolved_ = (outer->resolved_ / *inside).lexically_normal();
    } else {
        std::error_code ec;
        resolved_ = std::filesystem::canonical(shown, ec);
        if (ec)
            throwSystemError(static_cast<unsigned>(ec.value()),
                             "cannot open the archive folder " + pathToUtf8(shown));
        // The path was just freed of links, so O_NOFOLLOW fails only if its last component has
        // become a link since.
        fd_.reset(::open(resolved_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd_.isOpen()) throwLastSystemError("cannot open the archive folder " + pathToUtf8(shown));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(shown));
    // Device and inode identify the folder whatever its name; requireStillNamed compares against
    // them.
    device_ = st.st_dev;
    inode_ = st.st_ino;
    lexical_ = lexicalAbsolutePath(shown);
}

// Opens a folder by its name within an already open parent. `named` is not used for the open; it
// serves the messages, relativeOf and the later name check.
ArchiveFolder::ArchiveFolder(int parentFd, const std::string& name, const std::filesystem::path& named)
    : named_(named) {
    fd_.reset(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.isOpen()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            throw ToolError("cannot open the archive folder " + pathToUtf8(named) +
                            ": it was replaced by something else as it was made");
        throwSystemError(static_cast<unsigned>(error), "cannot open the archive folder " + pathToUtf8(named));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(named));
    device_ = st.st_dev;
    inode_ = st.st_ino;
    std::error_code ec;
    // Asks the kernel for the path of the open descriptor instead of resolving the name again,
    // which might lead to another folder by now. This needs /proc.
    resolved_ = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), ec);
    if (ec) throwSystemError(static_cast<unsigned>(ec.value()), "cannot inspect " + pathToUtf8(named));
    lexical_ = lexicalAbsolutePath(named);
}

// Accepts a path written through the caller's name or through the resolved one. If /data is a link
// to /mnt/x, both /data/f and /mnt/x/f give "f".
std::optional<std::filesystem::path> ArchiveFolder::relativeOf(const std::filesystem::path& path) const {
    const std::filesystem::path lexical = lexicalAbsolutePath(path);
    if (auto relative = relativeTo(lexical, lexical_)) return relative;
    return relativeTo(lexical, resolved_);
}

FileDescriptor ArchiveFolder::openFolderBelow(const std::filesystem::path& relative) const {
    FileDescriptor folder;
    if (const int error = openFolderBelow(relative, folder); error != 0)
        throwSystemError(static_cast<unsigned>(error),
                         "cannot open the folder " + pathToUtf8(named_ / relative));
    return folder;
}

// Walks down one component at a time and returns 0 or the error number. After a failure `folder`
// may still hold the last folder reached, so go by the result, not by isOpen().
int ArchiveFolder::openFolderBelow(const std::filesystem::path& relative, FileDescriptor& folder) const {
    // Opens the folder anew, so the walk can replace and close its descriptor while fd_ stays
    // open.
    folder.reset(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen()) return errno;
    for (const std::filesystem::path& part : relative) {
        if (part.empty() || part == ".") continue;
        // ".." could climb out of the archive folder.
        if (part == "..") return EINVAL;
        // A link below the archive folder fails here (ELOOP or ENOTDIR): never followed.
        FileDescriptor next(
            ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) return errno;
        folder = std::move(next);
    }
    return 0;
}

void ArchiveFolder::requireStillNamed() const {
    struct stat st {};
    const std::filesystem::path shown = named_.empty() ? std::filesystem::path(".") : named_;
    // stat follows links, so a link the caller named still passes while it leads to the same
    // folder. A name that cannot be inspected counts as lost.
    if (::stat(shown.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return;
    throw ToolError("stopped: " + pathToUtf8(shown) +
                    " no longer leads to the archive folder this command opened (it was moved or replaced "
                    "while the command ran); nothing more is written");
}

ArchiveFolderScope::ArchiveFolderScope(const ArchiveFolder& folder) : previous_(g_bound.exchange(&folder)) {}

// Restores the folder bound before, so scopes may nest but must end in the reverse order of their
// start.
ArchiveFolderScope::~ArchiveFolderScope() { g_bound.store(previous_); }

const ArchiveFolder* boundArchiveFolder() { return g_bound.load(); }

// O_CREAT and O_TRUNC count as writing even with O_RDONLY, because they can create or empty a
// file.
bool opensForWriting(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

FolderEntry openContainingFolder(const std::filesystem::path& path, std::string_view purpose) {
    FolderEntry entry;
    if (const int error = openContaining(path, true, entry); error != 0)
        throwSystemError(static_cast<unsigned>(error), purpose);
    return entry;
}

// Reports a failed open like open(2): a closed descriptor with the reason in errno. The checks in
// openContaining can still throw. A link as the last component is refused.
FileDescriptor openInFolder(const std::filesystem::path& path, int flags, unsigned mode) {
    FolderEntry entry;
    if (const int error = openContaining(path, opensForWriting(flags), entry); error != 0) {
        errno = error;
        return FileDescriptor();
    }
    return FileDescriptor(::openat(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                                   static_cast<mode_t>(mode)));
}

int unlinkInFolder(const std::filesystem::path& path) {
    // Removing a file through the held descriptor never reaches a folder put in
    // place of the archive's, so this needs no check and never throws; inside a
    // root scope it removes nothing (EPERM).
    FolderEntry entry;
    int error = 0;
    try {
        error = openContaining(path, false, entry);
    } catch (...) {
        error = insideRootFileAccess() ? EPERM : ESTALE;
    }
    if (error == 0 && ::unlinkat(entry.folder.get(), entry.name.c_str(), 0) != 0) error = errno;
    errno = error;  // callers read either
    return error;
}

// Creates the missing folders along the path, one level at a time when it lies inside the bound
// folder.
void createFoldersInFolder(const std::filesystem::path& folder) {
    refuseNamedPathInRootScope(folder);
    const ArchiveFolder* bound = boundArchiveFolder();
    const auto relative = bound != nullptr ? bound->relativeOf(folder) : std::nullopt;
    if (!relative) {
        ensureDirectory(folder);
        return;
    }
    bound->requireStillNamed();
    FileDescriptor current = bound->openFolderBelow(".");
    for (const std::filesystem::path& part : *relative) {
        if (part.empty() || part == ".") continue;
        // An existing name is accepted here; the open below then fails if it is a file or a link
        // rather than a folder.
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            throwLastSystemError("cannot create the folder " + pathToUtf8(folder));
        }
        FileDescriptor next(
            ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) throwLastSystemError("cannot open the folder " + pathToUtf8(folder));
        current = std::move(next);
    }
}

// Makes one folder in an existing parent and returns it open. Unlike createFoldersInFolder, it
// fails with EEXIST if the name is taken.
FileDescriptor makeFolderInFolder(const std::filesystem::path& folder, unsigned mode) {
    FolderEntry entry;
    if (const int error = openContaining(folder, true, entry); error != 0) {
        errno = error;
        return FileDescriptor();
    }
    if (::mkdirat(entry.folder.get(), entry.name.c_str(), static_cast<mode_t>(mode)) != 0)
        return FileDescriptor();
    return FileDescriptor(
        ::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Both containing folders are opened and checked before anything is renamed, and either may lie
// outside the bound folder. Returns 0 or the error number, but a failed name check throws.
int renameInFolders(const std::filesystem::path& source, const std::filesystem::path& target) {
    FolderEntry from;
    FolderEntry to;
    if (const int error = openContaining(source, true, from); error != 0) return error;
    if (const int error = openContaining(target, true, to); error != 0) return error;
    return ::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) == 0 ? 0
                                                                                                   : errno;
}

}  // namespace tvn
