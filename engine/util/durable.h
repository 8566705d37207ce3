#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// Durable writing: every metadata file goes through these. Labels name the file's
// role ("manifest.toml", "capture journal") in error messages. All throw ToolError;
// those that take a path by name also inside a RootFileAccess scope
// (util/invoking_user_access.h), where only the descriptor forms may be used.

// Writes a sibling temporary file exclusively, syncs it, renames it over the
// target and syncs the directory. A reader sees the whole old file or the whole
// new one.
void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size,
                         std::string_view label);
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, std::string_view label);
// The name of the next temporary file of a durable write of `target` (a file
// name) in this process: "<target>.tolvane-tmp.<pid>.<n>", with n from a
// counter of the process, so that no two tries share a name.
std::string nextWriterTemporaryName(std::string_view target);
// A file name in the exact shape nextWriterTemporaryName gives: its target and
// the id of the process that made it. Empty for every other name, also one
// that merely holds ".tolvane-tmp." (a number with a sign, a leading zero or
// a further part, an empty target).
struct WriterTemporary {
    std::string_view target;  // a view into the name parsed
    std::uint64_t pid = 0;
};
std::optional<WriterTemporary> parseWriterTemporary(std::string_view name);
// Whether `relative`, a path inside an archive folder, is the temporary of a
// durable write, in its exact shape at the folder's top level, whose process
// still runs this program: a run that writes beside a locked one (index-files,
// sign, the image catalogue) is using it, so it is neither a leftover to remove
// nor a file to list. A process this one may not signal counts as running; one
// that runs another program (the id was reused, pid 1) does not.
bool isTemporaryOfARunningWriter(std::string_view relative);
// The same for `name` in the open folder `folderFd`: the temporary file, the
// rename and the sync all go through that descriptor, never through a name.
void writeFileAtomicallyAt(int folderFd, std::string_view name, const void* data, std::size_t size,
                           std::string_view label);
// Renames an already written and synced file over the target; the label is the whole step.
void renameReplace(const std::filesystem::path& source, const std::filesystem::path& target,
                   std::string_view label);
// The same between names in open folders; the target folder is synced.
void renameReplaceAt(int fromFolderFd, std::string_view fromName, int toFolderFd, std::string_view toName,
                     std::string_view label);
// Appends bytes exactly as given under an exclusive flock, then syncs.
void appendLineLocked(const std::filesystem::path& path, std::string_view bytes, std::string_view label);
void flushFileToStableStorage(const std::filesystem::path& path);

// What offsets, lengths and memory of writes around the page cache are multiples of.
inline constexpr std::size_t kDirectIoAlignment = 4096;
// Turns O_DIRECT on or off for an open file; false when the filesystem refuses it.
// Writes and reads around the page cache suit files written once and read once.
bool setDirectIo(int fd, bool on);
// Writes all `size` bytes at the file position (retrying short and interrupted
// writes); returns 0 or the error number, EIO for a write of nothing.
int writeFully(int fd, const void* data, std::size_t size);
// The same at `offset`, leaving the file position alone.
int writeFullyAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
// Writes `size` bytes at `offset`: while `direct` holds, the largest whole
// multiple of kDirectIoAlignment of them around the page cache (data and offset
// then aligned to it), then the rest through it. A refusal of the direct write (EINVAL: the
// filesystem cannot) or an unaligned rest turns `direct` off for the file's later
// writes. Returns 0 or the error number.
int writeAtAroundPageCache(int fd, bool& direct, const void* data, std::size_t size, std::uint64_t offset);
// A root run that acts for an invoking user makes what it makes with that
// user's file system identity (util/invoking_user_access.h), so nothing is
// handed over afterwards: this warns about what under `path` (a file or a
// tree, never followed through a link) does not belong to that user. Does
// nothing without an invoking user; never throws. A path inside a bound
// archive folder (util/archive_folder.h) is reached through its descriptor.
void checkOwnedByInvokingUser(const std::filesystem::path& path);
// The invoking user's ~/.config/tolvane (XDG_CONFIG_HOME only when not elevated);
// empty when no home directory is known. Not created here.
std::filesystem::path perUserDataDirectory();

// The ordinary user behind a root run: the sudo caller, else the user who
// answered pkexec's prompt. None for a root run without either, and for a run
// that is not root.
struct InvokingUser {
    bool known = false;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<gid_t> groups;  // the user's groups as the system lists them, the primary one included
    std::string name;
    std::string home;
};
// Computed once per process, for files and children alike. A root run whose
// environment names a caller (SUDO_UID or PKEXEC_UID set and not empty) has that
// caller resolved -- user id, primary group and groups -- or is refused: it
// throws ToolError with the reason, every time it is asked, and nothing may be
// done for that run with root's rights. The user id must name an account, and
// SUDO_USER (when set) and SUDO_GID must be that account's name and primary
// group; a caller whose primary group is root's is refused too.
const InvokingUser& invokingUser();

namespace detail {
// Computes the invoking user from the current environment; throws ToolError
// when it names a caller that cannot be resolved.
InvokingUser computeInvokingUser();
// For tests that change SUDO_UID and the like: the next invokingUser()
// computes the caller afresh. Call it while no other thread of the process uses
// the invoking user.
void forgetInvokingUser();
}  // namespace detail

}  // namespace tvn
