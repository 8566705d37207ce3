/*
 * Decides whether a relative name may be joined to the archive folder, first from its text alone
 * and then from what is on disk. The text check touches no file, and both the file-name check and
 * the link check start from it. The two disk checks differ: one follows symbolic links and
 * compares where the path ends up, the other walks down with lstat and refuses a link at any
 * component that exists.
 */
#include "archive/archive_confinement.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/errors.h"
#include "util/system.h"

#include "util/text.h"

namespace tvn {
namespace {

// True when `inner` equals `outer` or lies below it (both canonical).
bool isWithin(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Compared component by component, not as text: /a/b contains /a/b/c but not /a/bc, because b
    // and bc differ.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator of the outer path
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

bool isPlainArchivePath(std::string_view relative) {
    if (relative.empty() || relative == "." || relative == "..") return false;
    if (relative.find('\0') != std::string_view::npos) return false;
    if (relative.front() == '/' || relative.back() == '/') return false;
    const std::filesystem::path path = utf8ToPath(relative);
    if (path.has_root_name() || path.has_root_directory()) return false;
    // Normalizing turns a//b, a/./b and a/x/../b into a/b, which no longer equals the given text,
    // so a path passes in one spelling only.
    if (genericPathUtf8(path.lexically_normal()) != relative) return false;
    // lexically_normal keeps leading ".." components; no component may be "..".
    for (const auto& part : path)
        if (part == "..") return false;
    return true;
}

bool staysInsideArchive(const std::filesystem::path& archiveDirectory,
                        const std::filesystem::path& candidate) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(archiveDirectory, ec);
    if (ec) return false;
    // The candidate may not exist yet: weakly_canonical resolves the part that exists and appends
    // the rest, while canonical above fails for a missing archive folder.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(candidate, ec);
    if (ec) return false;
    return isWithin(root, resolved);
}

bool isPlainArchiveFileName(std::string_view name) {
    return isPlainArchivePath(name) && name.find('/') == std::string_view::npos;
}

void requireNoLinkInsideArchive(const std::filesystem::path& archiveDirectory, std::string_view relative,
                                std::string_view role) {
    const std::string shownRole(role);
    if (!isPlainArchivePath(relative))
        throw ToolError(shownRole + " '" + std::string(relative) +
                        "' is not a plain relative path inside the archive");
    std::filesystem::path current = archiveDirectory;
    const std::filesystem::path parts = utf8ToPath(relative);
    std::size_t remaining = 0;
    for (auto it = parts.begin(); it != parts.end(); ++it) ++remaining;
    for (const auto& part : parts) {
        current /= part;
        --remaining;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return;  // nothing there yet to lead elsewhere
            throwLastSystemError("cannot inspect " + shownRole + " " + pathToUtf8(current));
        }
        if (S_ISLNK(st.st_mode))
            throw ToolError("refusing to use " + shownRole + " " + pathToUtf8(current) +
                            ": it is a symbolic link, and this run only works inside the archive folder");
        // For a/b/c, remaining is 2 at a, 1 at b and 0 at c, so the folder test covers the parents
        // and leaves the last component free to be a file.
        if (remaining > 0 && !S_ISDIR(st.st_mode))
            throw ToolError("refusing to use " + shownRole + " " + std::string(relative) + ": " +
                            pathToUtf8(current) + " is not a folder");
    }
}

}  // namespace tvn
