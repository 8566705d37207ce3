#pragma once

#include <sys/types.h>

#include <vector>

#include "util/durable.h"

namespace tvn {

// One rule for a root run that acts for an invoking user (the sudo or pkexec
// caller): root's own rights are used for the drive (its opens, identity and
// health queries) and for attaching and mounting, and nowhere else. Every path
// a command is given or finds -- archive folders, outputs and the folders made
// for them, histories, replicas, the folders searched and what lies in them --
// is reached with the invoking user's file system rights, so root reads and
// writes only what that user could, and what a run creates is the user's by
// creation.
//
// adoptInvokingUserFileIdentity makes this so: called once by main before any
// thread exists, it gives the process the user's file system uid, gid and
// groups, which every thread started later inherits. RootFileAccess takes
// root's back on the calling thread only, for the drive and mount steps named
// above. Without an invoking user (a root shell, a timer) the engine acts as
// root and neither does anything. Throws ToolError when the identity cannot be
// taken (nothing is changed then).
void adoptInvokingUserFileIdentity();
// Whether the process acts with the invoking user's file system identity.
bool invokingUserFileIdentityAdopted();

// While alive, the calling thread has root's file system rights back (after
// adoptInvokingUserFileIdentity; otherwise it does nothing). Keep the scope to
// device opens, device queries, unmounting a source and attaching or mounting,
// and start no thread inside it: a thread inherits the rights of its maker.
// errno survives its end.
class RootFileAccess {
public:
    RootFileAccess();
    ~RootFileAccess();
    RootFileAccess(const RootFileAccess&) = delete;
    RootFileAccess& operator=(const RootFileAccess&) = delete;

private:
    bool active_ = false;
    std::vector<gid_t> previousGroups_;
    uid_t previousUid_ = 0;
    gid_t previousGid_ = 0;
};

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
