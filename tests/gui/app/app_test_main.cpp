#include <clocale>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

#include "app/components.h"
#include "core/test_process.h"
#include "support/suite_setup_failures.h"
#include "support/tree_output.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tvn::test::reportSuiteSetUpFailuresAsFailures();
    // Listing the tests (CTest's discovery) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Under CTest the display is the shared Xvfb the fixture started.
    if (const char* state = std::getenv("TVN_XVFB_STATE")) {
        std::ifstream in(tvn::test::resolveTreeOutput(TVN_BUILD_DIR, state));
        std::string pid, display;
        if (in >> pid >> display) ::setenv("DISPLAY", (":" + display).c_str(), 1);
    }
    // Without a login session's runtime folder Qt makes runtime-<user> in the
    // temporary folder and leaves it there: the tests lend it one of their own.
    std::optional<tolvane::test::TempDir> runtime;
    if (const char* given = std::getenv("XDG_RUNTIME_DIR"); given == nullptr || *given == '\0') {
        runtime.emplace();
        ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    QApplication app(argc, argv);
    // As in the app, whose main window installs it.
    tolvane::installWheelGuard();
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}
