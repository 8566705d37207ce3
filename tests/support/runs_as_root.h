#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tvn::test {

// Whether this test process runs as root. Ask it wherever a test takes another
// path as root than as an ordinary user (acting for the test user, rows that
// need root), not only to skip: run as an ordinary user, it names the running
// test on a line of the file TVN_ROOT_PATHS_FILE, when that is set, so that a
// root run of scripts/test runs that test again as root, where the other path
// is taken. Header-only, for the app's tests too.
inline bool runsAsRoot() {
    if (::geteuid() == 0) return true;
    const char* file = std::getenv("TVN_ROOT_PATHS_FILE");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (file == nullptr || *file == '\0' || info == nullptr) return false;
    const std::string line = std::string(info->test_suite_name()) + "." + info->name() + "\n";
    // One write of a short line to a file opened for appending: lines from
    // test processes running side by side do not interleave.
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool recorded =
        fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    // Unrecorded, the root path would go untested without a word.
    if (!recorded) ADD_FAILURE() << "cannot name this test in " << file << ", the tests to run again as root";
    return false;
}

}  // namespace tvn::test
