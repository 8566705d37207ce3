#include "util/invoking_user_access.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/elevation.h"
#include "util/system.h"

namespace tvn {
namespace {

// The C library's setgroups changes every thread of the process; the system call
// itself changes only the calling thread, which is all that is meant here.
bool setThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

}  // namespace

std::vector<gid_t> invokingUserGroups(const InvokingUser& user) {
    std::vector<gid_t> groups(64);
    if (!user.name.empty()) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0 && count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
        }
        if (count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
    }
    return {user.gid};
}

InvokingUserFileAccess::InvokingUserFileAccess() {
    const InvokingUser& user = invokingUser();
    if (!isRunningElevated() || !user.known || user.uid == 0) return;
    const int count = ::getgroups(0, nullptr);
    if (count >= 0) {
        previousGroups_.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, previousGroups_.data()) == count)
            groupsChanged_ = setThreadGroups(invokingUserGroups(user));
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
