#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tvn::test {

// GoogleTest marks every test of a suite whose SetUpTestSuite failed as
// skipped, and CTest takes any output holding "[  SKIPPED ]" for a skip
// whatever the exit status: a fixture that broke would pass the run as skips.
// This printer stands in for GoogleTest's own and says such tests failed
// instead, leaving every other test's output as GoogleTest writes it.
class SuiteSetUpFailurePrinter : public ::testing::EmptyTestEventListener {
public:
    explicit SuiteSetUpFailurePrinter(::testing::TestEventListener* printer) : printer_(printer) {}

    void OnTestProgramStart(const ::testing::UnitTest& u) override { printer_->OnTestProgramStart(u); }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
        printer_->OnTestIterationStart(u, i);
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
        printer_->OnEnvironmentsSetUpStart(u);
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
        printer_->OnEnvironmentsSetUpEnd(u);
    }
    void OnTestSuiteStart(const ::testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
    void OnTestStart(const ::testing::TestInfo& t) override {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        brokenSuite_ = suite != nullptr && suite->ad_hoc_test_result().Failed();
        if (!brokenSuite_) printer_->OnTestStart(t);
    }
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (!brokenSuite_) printer_->OnTestPartResult(r);
    }
    void OnTestEnd(const ::testing::TestInfo& t) override {
        if (!brokenSuite_) return printer_->OnTestEnd(t);
        brokenSuite_ = false;
        ++notRun_;
        std::printf("[  FAILED  ] %s.%s: not run, its suite's SetUpTestSuite failed (above)\n",
                    t.test_suite_name(), t.name());
        std::fflush(stdout);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
        printer_->OnEnvironmentsTearDownStart(u);
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
        printer_->OnEnvironmentsTearDownEnd(u);
    }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
        // GoogleTest's summary would list those tests as skipped.
        if (notRun_ == 0) return printer_->OnTestIterationEnd(u, i);
        std::printf(
            "[==========] %d tests ran, %d passed, %d failed; %d not run because their suite's "
            "SetUpTestSuite failed\n",
            u.test_to_run_count(), u.successful_test_count(), u.failed_test_count(), notRun_);
        std::fflush(stdout);
    }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override { printer_->OnTestProgramEnd(u); }

private:
    std::unique_ptr<::testing::TestEventListener> printer_;
    bool brokenSuite_ = false;
    int notRun_ = 0;
};

// Puts the printer above in place of GoogleTest's own; call after InitGoogleTest.
inline void reportSuiteSetUpFailuresAsFailures() {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    if (::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
        listeners.Append(new SuiteSetUpFailurePrinter(printer));
}

}  // namespace tvn::test
