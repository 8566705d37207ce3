// A test program for the test programs' own main: PROBE_SETUP=fail breaks its
// suite's set-up; its other test skips itself.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProbeSuite : ::testing::Test {
    static void SetUpTestSuite() {
        const char* setup = std::getenv("PROBE_SETUP");
        if (setup != nullptr && std::string(setup) == "fail") FAIL() << "the probe's set-up failed, as asked";
        if (setup != nullptr && std::string(setup) == "throw")
            throw std::runtime_error("the probe's set-up threw");
    }
};

TEST_F(ProbeSuite, Passes) { SUCCEED(); }

TEST(ProbeSkips, SkipsItself) { GTEST_SKIP() << "the probe skips, as asked"; }

}  // namespace
