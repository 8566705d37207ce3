#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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
// adoptInvokingUserFileIdentity; otherwise the rights are root's already).
// Keep the scope to device opens, device queries, unmounting a source and
// attaching or mounting, and start no thread inside it: a thread inherits the
// rights of its maker. Inside it no path is taken by name: root's steps work
// through descriptors they hold, and util's path-form helpers refuse
// (refuseNamedPathInRootScope), whether or not an identity was adopted, so that
// a by-name step fails in tests rather than in the field. errno survives its end.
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

// Whether the calling thread is inside a RootFileAccess scope.
bool insideRootFileAccess();
// Throws ToolError "refusing to open <path> by name with root's file rights: ..."
// inside a RootFileAccess scope; nothing otherwise. util's helpers that take a
// path by name call it first.
void refuseNamedPathInRootScope(const std::filesystem::path& path);

// The user id that a file made now, on the calling thread, belongs to: the file
// system uid in force -- the invoking user's once adopted (or inside
// InvokingUserFileAccess), root's inside RootFileAccess, else the effective
// uid. Owner checks of files a run made compare with it, never with the
// process's effective uid (root's in a run for a caller).
uid_t fileSystemUidInForce();

// Root's own file system identity from before adoptInvokingUserFileIdentity:
// what a child that stays root takes back before exec. Nothing when no
// identity was adopted.
struct FileSystemIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
std::optional<FileSystemIdentity> rootFileSystemIdentity();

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

}  // namespace tvn
