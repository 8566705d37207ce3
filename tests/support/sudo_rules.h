#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tvn::test {

// PID-sSTART: this process's id and its start (clock ticks after boot), which
// together name it while it runs and after, whatever process later takes the id.
inline std::string processMark() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    // From the state (field 3) to the start (field 22).
    for (int at = 3; at <= 22 && fields >> field; ++at) {
    }
    return std::to_string(::getpid()) + "-s" + field;
}

// Where a test writes a sudo rule of its own: /etc/sudoers.d/tolvane-sudo-
// rights-PID-sSTART-NAME (processMark), as tests/packaging/test_user.sh names a
// check's. Every rule a test writes is named so: scripts/test removes one whose
// process has ended, should the test not have (killed at its timeout), and
// leaves the rules of processes that still run (another run's). NAME holds no
// dot (sudo skips such files).
inline std::filesystem::path sudoRulePath(const std::string& name) {
    return "/etc/sudoers.d/tolvane-sudo-rights-" + processMark() + "-" + name;
}

// The same for a polkit rule: /etc/polkit-1/rules.d/49-tolvane-test-rights-
// PID-sSTART-NAME.rules, which scripts/test removes alike.
inline std::filesystem::path polkitRulePath(const std::string& name) {
    return "/etc/polkit-1/rules.d/49-tolvane-test-rights-" + processMark() + "-" + name + ".rules";
}

}  // namespace tvn::test
