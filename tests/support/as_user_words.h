#pragma once

#include <pwd.h>

#include <stdexcept>
#include <string>
#include <vector>

// The program the build makes of support/as_user.cpp (tests/CMakeLists.txt,
// tvn_enters_accounts).
#ifndef TVN_AS_USER_PROGRAM
#error "TVN_AS_USER_PROGRAM names the tvn-as-user program"
#endif

namespace tvn::test {

// The words before a command that run it, from root, as `user`: the one way
// tests enter another account (tvn-as-user, support/as_user.cpp). The command
// gets that user's groups and ids, HOME, USER and LOGNAME, a session of its own
// without a terminal, /dev/null for input and no other descriptor of the
// caller's; what it writes reaches the caller through the program, as it comes
// and without control characters, and every process it started ends with it
// (or at its deadline, or when the caller's signal ends the program).
// Header-only, for the app's tests too.
inline std::vector<std::string> asUserWords(const std::string& user) {
    if (::getpwnam(user.c_str()) == nullptr) throw std::runtime_error("no user " + user);
    return {TVN_AS_USER_PROGRAM, user, "--"};
}

}  // namespace tvn::test
