#pragma once

#include <pwd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tvn::test {

// The words before a command that run it, from root, as `user`: in a session of
// that user's own, without the caller's terminal, entered by exec (no process
// of root's waits between, to be stopped with it), with HOME, SHELL, USER and
// LOGNAME that user's and the rest of the environment as given. The one way
// tests enter another account. Header-only, for the app's tests too; the paths
// are whole, for callers that spawn without a search of PATH.
inline std::vector<std::string> asUserWords(const std::string& user) {
    const passwd* account = ::getpwnam(user.c_str());
    if (account == nullptr) throw std::runtime_error("no user " + user);
    // setsid forks only where the caller leads a process group, and then waits
    // as a plain parent, which no signal of the user's can stop (runuser stops
    // itself when its child stops, and only root could continue it).
    return {"/usr/bin/setsid",
            "-w",
            "/usr/bin/setpriv",
            "--reuid=" + std::to_string(account->pw_uid),
            "--regid=" + std::to_string(account->pw_gid),
            "--init-groups",
            "--",
            "/usr/bin/env",
            "HOME=" + std::string(account->pw_dir),
            "SHELL=" + std::string(account->pw_shell),
            "USER=" + std::string(account->pw_name),
            "LOGNAME=" + std::string(account->pw_name)};
}

}  // namespace tvn::test
