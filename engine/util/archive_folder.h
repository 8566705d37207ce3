#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_descriptor.h"

namespace tvn {

// An archive folder held open for the length of one run. A root run writes
// into a folder its user owns, beside other folders that user owns: the user
// may rename the folder away and put a link in its place at any moment, so
// every write of the run reaches the folder through this descriptor rather
// than through its name.
class ArchiveFolder {
public:
    // Resolves `named` once (a link there is the caller's own choice and is
    // followed), then opens the result with O_DIRECTORY|O_NOFOLLOW. Throws
    // ToolError when it is no folder.
    explicit ArchiveFolder(const std::filesystem::path& named);
    // Holds the folder `name` of the open folder `parentFd` from that
    // descriptor, opened O_NOFOLLOW: a link put in its place is refused. `named`
    // is how the caller names it. Throws ToolError.
    ArchiveFolder(int parentFd, const std::string& name, const std::filesystem::path& named);
    ArchiveFolder(const ArchiveFolder&) = delete;
    ArchiveFolder& operator=(const ArchiveFolder&) = delete;

    int fd() const { return fd_.get(); }
    // The name the caller gave.
    const std::filesystem::path& path() const { return named_; }

    // `path` relative to this folder ("." for the folder itself) when, by its
    // name alone, it lies inside it; nullopt otherwise.
    std::optional<std::filesystem::path> relativeOf(const std::filesystem::path& path) const;

    // The folder `relative` ("." for this one) below this one, opened
    // O_RDONLY|O_DIRECTORY one component at a time without following a link.
    // Throws ToolError ("cannot open ..." with errno's text).
    FileDescriptor openFolderBelow(const std::filesystem::path& relative) const;
    // The same without throwing: 0 or the error number.
    int openFolderBelow(const std::filesystem::path& relative, FileDescriptor& folder) const;

    // Throws ToolError unless the caller's name still leads to the folder held:
    // a run stops writing once its folder has been moved or replaced.
    void requireStillNamed() const;

private:
    FileDescriptor fd_;
    std::filesystem::path named_;
    std::filesystem::path lexical_;   // absolute and lexically normal
    std::filesystem::path resolved_;  // canonical when opened
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Every path-form helper below, and ArchiveFolder(named), throws ToolError
// inside a RootFileAccess scope (util/invoking_user_access.h).
//
// While one lives, the path-form helpers of util (writeFileAtomically,
// renameReplace, appendLineLocked, flushFileToStableStorage,
// checkOwnedByInvokingUser, the archive-file opens and the helpers below)
// reach every path inside `folder` from its descriptor, never following a link
// below it, and refuse to write once the folder's name leads elsewhere. Made
// before the run starts its threads; scopes nest. The folder must outlive it.
class ArchiveFolderScope {
public:
    explicit ArchiveFolderScope(const ArchiveFolder& folder);
    ~ArchiveFolderScope();
    ArchiveFolderScope(const ArchiveFolderScope&) = delete;
    ArchiveFolderScope& operator=(const ArchiveFolderScope&) = delete;

private:
    const ArchiveFolder* previous_;
};

// Whether open(2) flags can change a file: a write access mode, O_CREAT or O_TRUNC.
bool opensForWriting(int flags);

// The folder of the innermost live scope; nullptr when there is none.
const ArchiveFolder* boundArchiveFolder();

// The folder that holds a path, and the path's last component.
struct FolderEntry {
    FileDescriptor folder;  // O_RDONLY|O_DIRECTORY (O_PATH for a folder one may not list)
    std::string name;
};

// Opens the folder holding `path`: from the bound archive folder when `path`
// lies inside it (checking first that the folder is still the one named), by
// its name otherwise. Throws ToolError: `purpose` and the error number's text.
FolderEntry openContainingFolder(const std::filesystem::path& path, std::string_view purpose);

// openat(containing folder, name, flags | O_NOFOLLOW | O_CLOEXEC, mode); an
// unopened descriptor with errno set when the folder or the file fails. An
// open for writing throws ToolError once the bound folder's name leads elsewhere.
FileDescriptor openInFolder(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// unlinkat of `path` in its containing folder; 0 or the error number, which
// errno then holds too. Never throws: within the bound folder it removes through the held descriptor;
// inside a RootFileAccess scope it removes nothing (EPERM).
int unlinkInFolder(const std::filesystem::path& path);

// Creates `folder` and its missing parents. Inside the bound archive folder
// they are made from its descriptor, never through a link; elsewhere by name.
// Throws ToolError.
void createFoldersInFolder(const std::filesystem::path& folder);

// mkdirat of `folder` in its containing folder, then the new folder opened
// without following a link (O_RDONLY|O_DIRECTORY): an unopened descriptor with
// errno set when either fails (EEXIST when it exists). Throws ToolError once
// the bound folder's name leads elsewhere.
FileDescriptor makeFolderInFolder(const std::filesystem::path& folder, unsigned mode);

// renameat between the two containing folders; 0 or the error number. Throws
// ToolError once the bound folder's name leads elsewhere.
int renameInFolders(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tvn
