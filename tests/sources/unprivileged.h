#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>
#include "support/runs_as_root.h"

namespace tvn::test {

// Container imports refuse to run as root, and CI runs as root: within this
// scope the process acts as the unprivileged test user (effective ids only, so
// root comes back at the end of the scope). Makes dir readable to that user.
// Outside root it does nothing.
class RunUnprivileged {
public:
    explicit RunUnprivileged(const std::filesystem::path& dir = {}) {
        if (!tvn::test::runsAsRoot()) return;
        const passwd* user = ::getpwnam("tolvane-test");
        if (user == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
        if (!dir.empty()) ::chmod(dir.c_str(), 0755);
        // Root's supplementary groups would still open group-readable nodes.
        const int count = ::getgroups(0, nullptr);
        savedGroups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0) ::getgroups(count, savedGroups_.data());
        const gid_t own = user->pw_gid;
        if (::setgroups(1, &own) != 0 || ::setegid(user->pw_gid) != 0 || ::seteuid(user->pw_uid) != 0)
            throw std::runtime_error("cannot take the identity of tolvane-test");
        active_ = true;
    }
    ~RunUnprivileged() {
        if (active_) {
            (void)::seteuid(0);
            (void)::setegid(0);
            (void)::setgroups(savedGroups_.size(), savedGroups_.data());
        }
    }
    RunUnprivileged(const RunUnprivileged&) = delete;
    RunUnprivileged& operator=(const RunUnprivileged&) = delete;

private:
    bool active_ = false;
    std::vector<gid_t> savedGroups_;
};

}  // namespace tvn::test
