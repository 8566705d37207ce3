#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "install/ordinary_user_driver.h"
#include "support/suite_setup_failures.h"

// The same program is the root test and, started again as the test user, the
// app that user drives.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == tolvane::install::kDriverFlag)
        return tolvane::install::runOrdinaryUserDriver(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    tvn::test::reportSuiteSetUpFailuresAsFailures();
    return RUN_ALL_TESTS();
}
