#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace tvn {

// While alive, the calling thread opens, lists and checks files with the file
// system rights of the invoking user (the sudo caller: uid, primary group and
// supplementary groups) instead of root's. Paths a user names on the command
// line (an image to import, its map, a provenance folder) are opened inside one,
// so an elevated engine never reads for the user what the user could not read
// alone. Does nothing when not running as root or when no invoking user is known.
// Files opened inside stay readable after it ends. Throws ToolError when the
// user's groups cannot be taken (nothing is changed then). Only the calling thread is
// affected; keep the scope to the opens themselves, since files the engine
// creates in its own archive need root's rights.
class InvokingUserFileAccess {
public:
    InvokingUserFileAccess();
    ~InvokingUserFileAccess();
    InvokingUserFileAccess(const InvokingUserFileAccess&) = delete;
    InvokingUserFileAccess& operator=(const InvokingUserFileAccess&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
    bool groupsChanged_ = false;
    std::vector<gid_t> previousGroups_;
    uid_t previousUid_ = 0;
    gid_t previousGid_ = 0;
};

// Container files (VHD, VHDX, E01) are parsed only by an unprivileged process.
// When running as root for a known invoking user and `image` is one, the whole
// process becomes that user for good, before anything of it is parsed: the
// archive folder is then made and written with the user's rights. Otherwise
// nothing changes (without an invoking user the container reader refuses root).
// Returns whether the process left root; throws ToolError when it could not.
bool leaveRootForContainerImport(const std::filesystem::path& image);

}  // namespace tvn
