/*
 * Walks a directory tree depth first from an open descriptor, handing entries to one callback and
 * failures, with their errno, to another. walkFolderTree starts walkLevel at depth 0 with an empty
 * path, and walkLevel calls itself for each subfolder it can open. The levels share one path
 * string, which a level extends for an entry and cuts back to its own length. A level below the
 * top keeps two descriptors open until it returns, so deep trees need many.
 */
#include "util/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tvn {
namespace {

constexpr int kMaxDepth = 4096;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

void walkLevel(int folderFd, std::string& relative, int depth,
               const std::function<void(const FolderWalkEntry&)>& visit,
               const std::function<void(std::string_view, int)>& failed) {
    // fdopendir takes over a descriptor of its own, so the caller's stays valid.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        failed(relative, errno);
        return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        // A failed fdopendir leaves listFd owned here, and errno is saved because close may change
        // it.
        const int error = errno;
        ::close(listFd);
        failed(relative, error);
        return;
    }
    const std::size_t base = relative.size();
    for (;;) {
        // A null from readdir means either the end or an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            const int error = errno;
            relative.resize(base);
            if (error != 0) failed(relative, error);
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        relative.resize(base);
        if (base > 0) relative += '/';
        relative += name;
        FolderWalkEntry found;
        found.folderFd = ::dirfd(dir.get());
        found.name = name;
        found.relative = relative;
        if (::fstatat(found.folderFd, name, &found.status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            failed(relative, error);
            continue;
        }
        visit(found);
        if (!S_ISDIR(found.status.st_mode)) continue;
        // The walked folder is depth 0, so folders down to depth 4095 are listed; one at depth
        // 4096 is visited but not entered.
        if (depth + 1 >= kMaxDepth) {
            failed(relative, ELOOP);
            continue;
        }
        const int child = ::openat(found.folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            const int error = errno;
            failed(relative, error);
            continue;
        }
        try {
            walkLevel(child, relative, depth + 1, visit, failed);
        } catch (...) {
            ::close(child);
            throw;
        }
        ::close(child);
    }
    relative.resize(base);
}

}  // namespace

void walkFolderTree(int folderFd, const std::function<void(const FolderWalkEntry&)>& visit,
                    const std::function<void(std::string_view relative, int error)>& failed) {
    std::string relative;
    walkLevel(folderFd, relative, 0, visit, failed);
}

}  // namespace tvn
