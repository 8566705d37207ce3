// The main of the test programs: GoogleTest's, with a suite whose set-up
// failed reported as failed tests rather than skips.
#include <gtest/gtest.h>

#include "support/suite_setup_failures.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tvn::test::reportSuiteSetUpFailuresAsFailures();
    return RUN_ALL_TESTS();
}
