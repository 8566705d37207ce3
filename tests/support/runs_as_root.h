#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tvn::test {

// The tests that a root run of scripts/test runs again as root after its test
// user's pass: those that take another path as root, and those that skip for
// an ordinary user.
inline constexpr const char* kRootPathsList = TVN_SOURCE_DIR "/tests/root-paths.txt";

// Whether this test process runs as root. Ask it wherever a test takes another
// path as root than as an ordinary user (acting for the test user, rows that
// need root), not only to skip. Run as an ordinary user in a root run of
// scripts/test (TVN_ROOT_RUN=1), a test that asks and is not in
// tests/root-paths.txt is reported skipped, with the reason: root's pass runs
// only the tests that list names (nothing the test user's pass reports may
// choose what root runs), so its root path would go unseen. It is not failed:
// which tests ask can depend on the machine (its loop devices, its tools), and
// the list is written on one. Header-only, for the app's tests too.
inline bool runsAsRoot() {
    if (::geteuid() == 0) return true;
    const char* mark = std::getenv("TVN_ROOT_RUN");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (mark == nullptr || std::string_view(mark) != "1" || info == nullptr) return false;
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::ifstream list(kRootPathsList);
    if (!list) {
        ADD_FAILURE() << "cannot read " << kRootPathsList << ", the tests a root run runs again as root";
        return false;
    }
    for (std::string line; std::getline(list, line);) {
        if (line == name) return false;
    }
    // Recorded without leaving the test: its ordinary user's path still runs.
    GTEST_MESSAGE_(
        (name + " takes another path as root and " + kRootPathsList +
         " does not name it: add it there, so that a root run of scripts/test runs it again as root")
            .c_str(),
        ::testing::TestPartResult::kSkip);
    return false;
}

}  // namespace tvn::test
