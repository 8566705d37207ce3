#include "util/invoking_user_access.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/elevation.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// The C library's setgroups changes every thread of the process; the system call
// itself changes only the calling thread, which is all that is meant here.
bool setThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) throwLastSystemError("list the groups of the engine");
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgroups(count, groups.data()) != count) throwLastSystemError("list the groups of the engine");
    return groups;
}

// The kernel clears a thread's parent-death signal whenever its file system ids
// change; a worker tied to its parent must stay tied.
class ParentDeathSignalKept {
public:
    ParentDeathSignalKept() { (void)::prctl(PR_GET_PDEATHSIG, &signal_); }
    ~ParentDeathSignalKept() {
        if (signal_ != 0) (void)::prctl(PR_SET_PDEATHSIG, signal_);
    }
    ParentDeathSignalKept(const ParentDeathSignalKept&) = delete;
    ParentDeathSignalKept& operator=(const ParentDeathSignalKept&) = delete;

private:
    int signal_ = 0;
};

// Groups first, while the thread may still change them, then the ids; false
// when any of them did not take.
bool setThreadFileIdentity(const std::vector<gid_t>& groups, uid_t uid, gid_t gid) {
    const ParentDeathSignalKept kept;
    if (!setThreadGroups(groups)) return false;
    ::setfsgid(gid);
    ::setfsuid(uid);
    // An id the call refuses leaves the current one, which an invalid id reads back.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

struct RootIdentity {
    bool adopted = false;
    std::vector<gid_t> groups;
    uid_t uid = 0;
    gid_t gid = 0;
};

RootIdentity& rootIdentity() {
    static RootIdentity identity;
    return identity;
}

thread_local unsigned t_rootScopeDepth = 0;

}  // namespace

void adoptInvokingUserFileIdentity() {
    RootIdentity& root = rootIdentity();
    const InvokingUser& user = invokingUser();
    if (root.adopted || !isRunningElevated() || !user.known || user.uid == 0) return;
    root.groups = threadGroups();
    root.uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    root.gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (!setThreadFileIdentity(user.groups, user.uid, user.gid)) {
        const int error = errno;
        setThreadFileIdentity(root.groups, root.uid, root.gid);
        throwSystemError(static_cast<unsigned>(error), "take the file system identity of the invoking user");
    }
    root.adopted = true;
}

bool invokingUserFileIdentityAdopted() { return rootIdentity().adopted; }

RootFileAccess::RootFileAccess() {
    const RootIdentity& root = rootIdentity();
    if (!root.adopted) {
        ++t_rootScopeDepth;
        return;
    }
    previousGroups_ = threadGroups();
    previousUid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    previousGid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (!setThreadFileIdentity(root.groups, root.uid, root.gid)) {
        const int error = errno;
        setThreadFileIdentity(previousGroups_, previousUid_, previousGid_);
        throwSystemError(static_cast<unsigned>(error), "take root's file system rights back for the drive");
    }
    active_ = true;
    ++t_rootScopeDepth;
}

RootFileAccess::~RootFileAccess() {
    // What the call inside left in errno is the caller's to read.
    const int error = errno;
    if (active_) setThreadFileIdentity(previousGroups_, previousUid_, previousGid_);
    --t_rootScopeDepth;
    errno = error;
}

bool insideRootFileAccess() { return t_rootScopeDepth > 0; }

void refuseNamedPathInRootScope(const std::filesystem::path& path) {
    if (t_rootScopeDepth == 0) return;
    throw ToolError("refusing to open " + pathToUtf8(path) +
                    " by name with root's file rights: root's own steps work only through folders and files "
                    "they hold open");
}

uid_t fileSystemUidInForce() {
    // An id the call cannot take leaves the current one in force, which it returns.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

std::optional<FileSystemIdentity> rootFileSystemIdentity() {
    const RootIdentity& root = rootIdentity();
    if (!root.adopted) return std::nullopt;
    return FileSystemIdentity{root.uid, root.gid, root.groups};
}

InvokingUserFileAccess::InvokingUserFileAccess() {
    const InvokingUser& user = invokingUser();
    if (!isRunningElevated() || !user.known || user.uid == 0) return;
    const int count = ::getgroups(0, nullptr);
    if (count >= 0) {
        previousGroups_.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, previousGroups_.data()) == count)
            groupsChanged_ = setThreadGroups(user.groups);
    }
    if (!groupsChanged_) groupsChanged_ = setThreadGroups({user.gid});
    // Root's own groups would still open files the user cannot.
    if (!groupsChanged_) throwLastSystemError("take the invoking user's groups for opening named files");
    active_ = true;
    // Groups first: once the file system uid is no longer root's, they can no
    // longer be changed.
    previousGid_ = static_cast<gid_t>(::setfsgid(user.gid));
    previousUid_ = static_cast<uid_t>(::setfsuid(user.uid));
}

InvokingUserFileAccess::~InvokingUserFileAccess() {
    if (!active_) return;
    ::setfsuid(previousUid_);
    ::setfsgid(previousGid_);
    if (groupsChanged_) setThreadGroups(previousGroups_);
}

}  // namespace tvn
