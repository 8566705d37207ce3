/*
 * Copies the regular files of a user-supplied folder tree into the archive's provenance folder,
 * and finds the folder that holds RECOVERY.md. The copy first rules out links, non-folders and
 * overlap with the archive, then walks the tree and handles one entry at a time. Looking up,
 * walking and opening the source happen in short scopes holding an InvokingUserFileAccess, while
 * the archive side is worked on outside them. File contents cross between the two through an
 * already open descriptor.
 */
#include "capture/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "capture/user_file_access.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies below it, component by component.
bool liesWithin(const fs::path& inner, const fs::path& outer) {
    // Comparing components rather than characters keeps /a/bc from counting as inside /a/b. A
    // trailing separator gives the outer path an empty last component, which must not be matched:
    // /a/b lies within /a/b/ too.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Copies the bytes of an open file into a new file; 0 or the error number. The
// new file is created exclusively, never through a link, and synced.
int copyContents(int sourceFd, const fs::path& target) {
    FileDescriptor out(
        openInFolder(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644).release());
    if (out.get() < 0) return errno;
    std::string buffer(1 << 20, '\0');
    int error = 0;
    while (error == 0) {
        const ssize_t n = ::read(sourceFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        // Zero bytes means end of file and leaves the error at 0, so the same exit serves success
        // and failure.
        if (n <= 0) break;
        error = writeFully(out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    if (error == 0 && ::fsync(out.get()) != 0) error = errno;
    // Releasing the descriptor first keeps the destructor from closing it again. An earlier error
    // is kept, since it is nearer the cause.
    if (::close(out.release()) != 0 && error == 0) error = errno;
    // A partial copy must not stay behind under the final name, where it would look like a
    // complete file.
    if (error != 0) unlinkInFolder(target);
    return error;
}

std::string describe(const std::error_code& ec) {
    return describeSystemError(static_cast<unsigned>(ec.value()));
}

}  // namespace

// Throws ToolError at the first problem; files copied before it stay in the archive.
void copyProvenanceFolder(const fs::path& archiveDirectory, const fs::path& provenanceFolder) {
    const fs::path destination = archiveDirectory / "provenance";
    std::error_code ec;
    {
        const InvokingUserFileAccess asUser;
        // Must come before the status call below, which follows links and would report the link's
        // target.
        if (isLinkOrReparsePoint(provenanceFolder))
            throw ToolError("--provenance-dir cannot be a link: " + pathToUtf8(provenanceFolder));
        const fs::file_status status = fs::status(provenanceFolder, ec);
        if (ec || !fs::is_directory(status))
            throw ToolError("--provenance-dir is not a folder: " + pathToUtf8(provenanceFolder));
    }

    std::error_code e1, e2, e3;
    fs::path canonicalSource;
    {
        const InvokingUserFileAccess asUser;
        canonicalSource = fs::weakly_canonical(provenanceFolder, e1);
    }
    // The weak form accepts a path whose tail does not exist yet, as is normal for the
    // destination.
    const fs::path canonicalArchive = fs::weakly_canonical(archiveDirectory, e2);
    const fs::path canonicalDestination = fs::weakly_canonical(destination, e3);
    // With the archive at /data/a, a source of /data is refused because the walk would meet its
    // own output, and so is /data/a/provenance/x; /data/a/notes is allowed.
    if (!e1 && !e2 && !e3 &&
        (liesWithin(canonicalArchive, canonicalSource) || liesWithin(canonicalSource, canonicalDestination)))
        throw ToolError("--provenance-dir cannot overlap the archive directory: " +
                        pathToUtf8(provenanceFolder));

    fs::recursive_directory_iterator it;
    {
        const InvokingUserFileAccess asUser;
        it = fs::recursive_directory_iterator(provenanceFolder, fs::directory_options::none, ec);
    }
    if (ec) throw ToolError("failed to enumerate --provenance-dir: " + describe(ec));
    std::uint64_t copied = 0;
    // The iterator is advanced at the end of the body, because stepping reads the source tree and
    // needs the access scope and an error code.
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        fs::file_status status;
        {
            const InvokingUserFileAccess asUser;
            status = fs::symlink_status(entry, ec);
        }
        if (ec) throw ToolError("cannot inspect " + pathToUtf8(entry) + ": " + describe(ec));
        if (fs::is_symlink(status))
            throw ToolError("--provenance-dir contains a link, which an archive cannot carry: " +
                            pathToUtf8(entry));
        // Folders are created only as parents of copied files, so empty ones are not carried over.
        if (fs::is_regular_file(status)) {
            const fs::path relative = entry.lexically_relative(provenanceFolder);
            if (relative.empty() || *relative.begin() == "..")
                throw ToolError("cannot place " + pathToUtf8(entry) +
                                " under provenance/: " + describeSystemError(EINVAL));
            const fs::path target = destination / relative;
            // Looking at the link itself makes even a dangling link count as existing.
            if (fs::exists(fs::symlink_status(target, ec)))
                throw ToolError("provenance/" + genericPathUtf8(relative) + " already exists in the archive");
            fs::create_directories(target.parent_path(), ec);
            if (ec)
                throw ToolError("cannot create " + pathToUtf8(target.parent_path()) + ": " + describe(ec));
            int openError = 0;
            int fd = -1;
            {
                const InvokingUserFileAccess asUser;
                // The entry may have changed since it was inspected: a link now fails to open, a
                // FIFO cannot block the open, and the type is checked again on the descriptor.
                fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                // Saved inside the scope, since leaving it may change errno.
                if (fd < 0) openError = errno;
            }
            FileDescriptor source(fd);
            struct stat st {};
            if (openError == 0 && (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)))
                openError = errno != 0 ? errno : EINVAL;
            const int error = openError != 0 ? openError : copyContents(source.get(), target);
            if (error != 0)
                throw ToolError("cannot copy " + pathToUtf8(entry) +
                                " into the archive: " + describeSystemError(static_cast<unsigned>(error)));
            ++copied;
        }
        {
            const InvokingUserFileAccess asUser;
            it.increment(ec);
        }
        // A failed step turns the iterator into the end iterator, so without this check a walk cut
        // short would pass for a complete one.
        if (ec) throw ToolError("failed to enumerate --provenance-dir: " + describe(ec));
    }
    if (copied == 0)
        throw ToolError("--provenance-dir has no files to copy: " + pathToUtf8(provenanceFolder));
    logInfo("Copied " + std::to_string(copied) + " provenance file(s) into provenance/");
}

fs::path findToolRootFrom(const fs::path& executableFolder) {
    std::error_code ec;
    if (executableFolder.empty()) {
        fs::path cwd = fs::current_path(ec);
        return ec ? fs::path(".") : cwd;
    }
    // Installed: the engine in <prefix>/libexec/tolvane, the documents and
    // specifications in <prefix>/share/tolvane.
    const fs::path installed = executableFolder.parent_path().parent_path() / "share" / "tolvane";
    // For an executable folder of /usr/libexec/tolvane this looks in /usr/share/tolvane.
    if (fs::is_regular_file(installed / "RECOVERY.md", ec)) return installed;
    fs::path folder = executableFolder;
    // Looks in the executable's folder and at most five levels above it.
    for (int i = 0; i < 6; ++i) {
        const fs::file_status status = fs::status(folder / "RECOVERY.md", ec);
        if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::none) return folder;
        const fs::path parent = folder.parent_path();
        // The root is its own parent, and a single relative component has an empty one.
        if (parent.empty() || parent == folder) break;
        folder = parent;
    }
    return executableFolder;
}

fs::path findToolRoot() { return findToolRootFrom(executableDirectory()); }

}  // namespace tvn
