#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

#include "app/components.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Under CTest the display is the shared Xvfb the fixture started.
    if (const char* state = std::getenv("TVN_XVFB_STATE")) {
        std::ifstream in(state);
        std::string pid, display;
        if (in >> pid >> display) ::setenv("DISPLAY", (":" + display).c_str(), 1);
    }
    QApplication app(argc, argv);
    // As in the app, whose main window installs it.
    tolvane::installWheelGuard();
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}
