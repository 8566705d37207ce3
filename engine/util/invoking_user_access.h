#pragma once

#include <sys/types.h>

#include <vector>

#include "util/durable.h"

namespace tvn {

// While alive, the calling thread opens, lists and checks files with the file
// system rights of the invoking user (the sudo caller: uid, primary group and
// supplementary groups) instead of root's. Paths a user names, and files in
// that user's home (settings, signing identities), are opened inside one, so
// an elevated engine never reads for the user what the user could not read
// alone. Does nothing when not running as root or when no invoking user is
// known. Files opened inside stay usable after it ends. Throws ToolError when
// the user's groups cannot be taken (nothing is changed then). Only the
// calling thread is affected; keep the scope to the opens themselves.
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

// The user's groups as the system lists them; at least the primary group.
std::vector<gid_t> invokingUserGroups(const InvokingUser& user);

}  // namespace tvn
