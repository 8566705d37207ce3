#include "core/doctor_view_model.h"

#include <gtest/gtest.h>

#include "core/shell_test_support.h"

namespace tolvane {
namespace {

CheckRow doctorRow(const std::string& key, bool ok, bool advisory = false) {
    return CheckRow(key, key, ok, advisory, "");
}

TEST(PreflightRule, OnlyTheAdminRowMayFailWhenTheEngineSaysOk) {
    const struct {
        const char* what;
        bool resultOk;
        std::vector<CheckRow> rows;
        bool ready;
    } cases[] = {
        {"admin only failing", true, {doctorRow("admin", false), doctorRow("par2", true)}, true},
        {"Admin in another case", true, {doctorRow("Admin", false), doctorRow("par2", true)}, false},
        {"failing advisory finding",
         true,
         {doctorRow("admin", true), doctorRow("destination:destination-space", false, true)},
         false},
        {"all pass, result not ok", false, {doctorRow("admin", true), doctorRow("par2", true)}, false},
        {"no rows, ok", true, {}, true},
        {"no rows, not ok", false, {}, false},
        {"a passing advisory row", true, {doctorRow("destination:x", true, true)}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(PreflightRule::isReady(c.resultOk, c.rows), c.ready) << c.what;
}

QueryOutcome outcomeOf(const std::vector<std::string>& lines, int exitCode) {
    QueryOutcome outcome;
    for (const auto& line : lines) outcome.events.push_back(CliEvent::parse(line));
    outcome.exitCode = exitCode;
    return outcome;
}

TEST(DoctorRun, ReadsRowsAndTheLastDoctorResult) {
    const std::string admin = R"({"e":"check","name":"admin","ok":false,"detail":"needs root"})";
    const std::string par2 = R"({"e":"check","name":"par2","ok":true})";
    const struct {
        const char* what;
        std::vector<std::string> lines;
        int exitCode;
        std::size_t rows;
        bool resultOk;
        std::optional<std::string> failure;
    } cases[] = {
        {"ok boolean", {admin, par2, R"({"e":"result","cmd":"doctor","ok":true})"}, 0, 2, true, std::nullopt},
        {"ok as number 1", {par2, R"({"e":"result","cmd":"doctor","ok":1})"}, 0, 1, false, std::nullopt},
        {"another command's result",
         {par2, R"({"e":"result","cmd":"inspect","ok":true})"},
         0,
         1,
         false,
         std::nullopt},
        {"the later doctor result counts",
         {par2, R"({"e":"result","cmd":"doctor","ok":true})", R"({"e":"result","cmd":"doctor","ok":false})"},
         0,
         1,
         false,
         std::nullopt},
        {"rows and a negative verdict with status 2",
         {admin, R"({"e":"result","cmd":"doctor","ok":false})"},
         2,
         1,
         false,
         std::nullopt},
        {"no rows, status 0", {R"({"e":"result","cmd":"doctor","ok":true})"}, 0, 0, true, std::nullopt},
        {"no rows, status 1",
         {R"({"e":"log","level":"error","msg":"unknown argument: --x"})",
          R"({"e":"result","cmd":"doctor","ok":true})"},
         1,
         0,
         false,
         "unknown argument: --x"},
        {"nothing, status 3", {}, 3, 0, false, "The command ended with code 3."},
    };
    for (const auto& c : cases) {
        const auto outcome = DoctorRun::evaluate(outcomeOf(c.lines, c.exitCode), {"--drive", "4"});
        EXPECT_EQ(outcome.rows.size(), c.rows) << c.what;
        EXPECT_EQ(outcome.resultOk, c.resultOk) << c.what;
        EXPECT_EQ(outcome.failureText, c.failure) << c.what;
        EXPECT_EQ(outcome.arguments, (std::vector<std::string>{"--drive", "4"})) << c.what;
    }
}

TEST(DoctorRun, EachResultNamesTheSelectionItWasAskedFor) {
    // Two checks for two selections, answered in any order: the caller keeps
    // only the one whose arguments match its current selection.
    test::ManualQueue queue;
    test::ScriptedJobService jobs(
        {{"doctor",
          {{R"({"e":"check","name":"drive","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
    std::vector<DoctorRunOutcome> results;
    DoctorRun::perform(jobs, queue, {"--drive", "1"}, [&](DoctorRunOutcome o) { results.push_back(o); });
    DoctorRun::perform(jobs, queue, {"--drive", "2"}, [&](DoctorRunOutcome o) { results.push_back(o); });
    queue.runUntil([&] { return results.size() == 2; });
    std::set<std::vector<std::string>> seen;
    for (const auto& r : results) seen.insert(r.arguments);
    EXPECT_EQ(seen, (std::set<std::vector<std::string>>{{"--drive", "1"}, {"--drive", "2"}}));
    EXPECT_EQ(jobs.started().size(), 2u);
    for (const auto& words : jobs.started()) EXPECT_EQ(words.front(), "doctor");
}

TEST(DoctorViewModel, AFailingAdminRowAloneIsReady) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
        {"doctor",
         {{R"({"e":"check","name":"admin","ok":false,"detail":"root"})",
           R"({"e":"check","name":"par2","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
    DoctorViewModel model(jobs, queue);
    EXPECT_FALSE(model.hasRun());
    model.run();
    EXPECT_TRUE(model.isRunning());
    EXPECT_EQ(model.busy().label(), "Running checks…");
    model.run();  // returns at once
    queue.runUntil([&] { return !model.isRunning(); });
    EXPECT_EQ(jobs->started(), (std::vector<std::vector<std::string>>{{"doctor"}}));
    EXPECT_TRUE(model.hasRun());
    EXPECT_TRUE(model.allOk());
    EXPECT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.verdictText(),
              "This computer is ready. Tolvane will also check the selected source and destination before a "
              "capture.");
}

// The app's own prompt decides the admin doctorRow: a missing prompt program blocks
// readiness (nothing needing root can start); an agent that was not found is
// said, but does not block.
TEST(DoctorViewModel, TheAdminRowSaysWhenNoPasswordPromptCanBeShown) {
    const struct {
        PromptProblem problem;
        bool ready;
    } cases[] = {{{"", false}, true},
                 {{"No polkit authentication agent is running", false}, true},
                 {{"pkexec is not installed", true}, false}};
    for (const auto& c : cases) {
        test::ManualQueue queue;
        auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
            {"doctor",
             {{R"({"e":"check","name":"admin","ok":false,"detail":"root"})",
               R"({"e":"check","name":"par2","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
        jobs->promptProblem = c.problem;
        DoctorViewModel model(jobs, queue);
        model.run();
        queue.runUntil([&] { return !model.isRunning(); });
        ASSERT_EQ(model.rows().size(), 2u);
        EXPECT_EQ(model.rows()[0].promptProblem, c.problem.text);
        EXPECT_EQ(model.rows()[0].lacksPrompt(), !c.problem.text.empty());
        EXPECT_EQ(model.rows()[1].promptProblem, "") << "only the admin row";
        EXPECT_EQ(model.allOk(), c.ready) << c.problem.text;
    }
}

TEST(DoctorViewModel, ARerunKeepsTheOldVerdictUntilItEnds) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
        {"doctor",
         {{R"({"e":"check","name":"temp_space","ok":false,"detail":"low"})",
           R"({"e":"result","cmd":"doctor","ok":false})"},
          2}}});
    DoctorViewModel model(jobs, queue);
    model.run();
    queue.runUntil([&] { return !model.isRunning(); });
    EXPECT_FALSE(model.allOk());
    EXPECT_EQ(model.verdictText(), DoctorPresentation::notReadyText);
    const auto rows = model.rows();

    jobs->refused.insert("doctor");
    model.run();
    EXPECT_TRUE(model.isRunning());
    EXPECT_EQ(model.rows(), rows);
    EXPECT_EQ(model.verdictText(), DoctorPresentation::notReadyText);
    queue.runUntil([&] { return !model.isRunning(); });
    EXPECT_TRUE(model.rows().empty());
    EXPECT_FALSE(model.allOk());
    EXPECT_EQ(model.verdictText(), "Tolvane could not run its checks: engine cannot start");
    EXPECT_FALSE(model.busy().isActive());
}

TEST(DoctorViewModel, TheRealEngineRunsItsChecksAsTheUser) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    DoctorViewModel model(jobs, queue);
    model.run();
    queue.runUntil([&] { return model.hasRun(); });
    EXPECT_EQ(model.failureText(), "");
    ASSERT_FALSE(model.rows().empty());
    EXPECT_EQ(model.rows().front().key, "admin");
}

}  // namespace
}  // namespace tolvane
