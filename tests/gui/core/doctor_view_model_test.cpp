/*
 * Checks how the events of the engine's "doctor" command become a verdict on whether this computer
 * is ready. The tests climb in layers: the bare rule on rows, the reading of rows and result from
 * event lines, then the view model that starts the command and words the verdict. One test sets
 * that verdict beside the archive wizard's for the same computer. Except in the last test, a
 * scripted job service answers with fixed JSON lines, and those answers reach the models when the
 * test pumps its ManualQueue, so run() is followed by runUntil() before results are read.
 */
#include "core/doctor_view_model.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "core/archive_wizard_view_model.h"
#include "core/shell_test_support.h"

namespace tolvane {
namespace {

// The key is passed for both leading strings and the last one stays empty, since these tests judge
// rows by key, ok and advisory alone.
CheckRow doctorRow(const std::string& key, bool ok, bool advisory = false) {
    return CheckRow(key, key, ok, advisory, "");
}

// Two conditions must hold together: the engine's own result is ok, and no row other than "admin"
// fails. The key is compared exactly, so a failing "Admin" blocks readiness. An advisory row gets
// no leniency: a failing one blocks although the engine said ok. With no rows nothing can fail, so
// the result flag alone decides.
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
    // EXPECT lets the loop go on after a mismatch, and c.what tells which case it was.
    for (const auto& c : cases) EXPECT_EQ(PreflightRule::isReady(c.resultOk, c.rows), c.ready) << c.what;
}

// Builds what a finished command would leave behind, one parsed event for each line plus the exit
// code. The launch fields keep their defaults, so evaluate() judges a command that did start.
QueryOutcome outcomeOf(const std::vector<std::string>& lines, int exitCode) {
    QueryOutcome outcome;
    for (const auto& line : lines) outcome.events.push_back(CliEvent::parse(line));
    outcome.exitCode = exitCode;
    return outcome;
}

// A result counts when its cmd is "doctor" and its ok is the boolean true; the number 1 or a
// result for "inspect" leaves resultOk false. Exit status matters mainly when there are no rows.
// Status 2 with one row is an ordinary negative verdict without failure text, while status 1 with
// no rows is a failure that quotes the logged error and overrides even an "ok":true result. With
// no error logged, the text falls back to the code, as in "The command ended with code 3."
TEST(DoctorRun, ReadsRowsAndTheLastDoctorResult) {
    const std::string admin = R"({"e":"check","name":"admin","ok":false,"detail":"needs root"})";
    const std::string par2 = R"({"e":"check","name":"par2","ok":true})";
    const struct {
        const char* what;
        std::vector<std::string> lines;
        int exitCode;
        std::size_t rows;
        bool resultOk;
        // Empty means the checks gave a verdict, good or bad; a text means they could not be
        // carried out.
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
        // The arguments play no part in the evaluation here. They must come back unchanged,
        // because callers use them to match an outcome to a selection.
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
    // Both calls get this same answer, so the outcomes differ in their arguments alone.
    test::ScriptedJobService jobs(
        {{"doctor",
          {{R"({"e":"check","name":"drive","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
    std::vector<DoctorRunOutcome> results;
    DoctorRun::perform(jobs, queue, {"--drive", "1"}, [&](DoctorRunOutcome o) { results.push_back(o); });
    DoctorRun::perform(jobs, queue, {"--drive", "2"}, [&](DoctorRunOutcome o) { results.push_back(o); });
    queue.runUntil([&] { return results.size() == 2; });
    // A set makes the comparison independent of arrival order. Had both outcomes carried the same
    // arguments, the set would hold one entry and the comparison would fail.
    std::set<std::vector<std::string>> seen;
    for (const auto& r : results) seen.insert(r.arguments);
    EXPECT_EQ(seen, (std::set<std::vector<std::string>>{{"--drive", "1"}, {"--drive", "2"}}));
    EXPECT_EQ(jobs.started().size(), 2u);
    for (const auto& words : jobs.started()) EXPECT_EQ(words.front(), "doctor");
}

// Follows one run from start to verdict. The admin row fails with no prompt problem set, par2
// passes and the result is ok, so the rule calls the computer ready although one of its two rows
// failed.
TEST(DoctorViewModel, AFailingAdminRowAloneIsReady) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
        {"doctor",
         {{R"({"e":"check","name":"admin","ok":false,"detail":"root"})",
           R"({"e":"check","name":"par2","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
    DoctorViewModel model(jobs, queue);
    EXPECT_FALSE(model.hasRun());
    model.run();
    // The scripted answer waits in the queue, so the model is still running here and its busy
    // label can be read before anything is delivered.
    EXPECT_TRUE(model.isRunning());
    EXPECT_EQ(model.busy().label(), "Running checks…");
    model.run();  // returns at once
    queue.runUntil([&] { return !model.isRunning(); });
    // One entry proves that the second run() started nothing, and the lone word shows that a check
    // of the computer itself passes no drive or destination arguments.
    EXPECT_EQ(jobs->started(), (std::vector<std::vector<std::string>>{{"doctor"}}));
    EXPECT_TRUE(model.hasRun());
    EXPECT_TRUE(model.allOk());
    EXPECT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.verdictText(),
              "This computer is ready. Tolvane will also check the selected source and destination before a "
              "capture.");
}

// The app's own prompt decides the admin row: a missing prompt program, or an
// agent that was not found, keeps the computer from being called ready.
TEST(DoctorViewModel, TheAdminRowSaysWhenNoPasswordPromptCanBeShown) {
    // An empty text means the prompt is fine. With a text, the flag chooses between the two bad
    // outcomes: false leaves the verdict in doubt, true makes it not ready. Neither counts as
    // ready.
    const struct {
        PromptProblem problem;
        bool ready;
        const char* verdict;
    } cases[] = {
        {{"", false}, true, DoctorViewModel::readyText},
        {{"No polkit authentication agent was found", false}, false, DoctorViewModel::promptInDoubtText},
        {{"pkexec is not installed", true}, false, DoctorPresentation::notReadyText}};
    for (const auto& c : cases) {
        test::ManualQueue queue;
        // The engine's answer is identical in the three cases, so a change of verdict can come
        // from the prompt problem alone.
        auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
            {"doctor",
             {{R"({"e":"check","name":"admin","ok":false,"detail":"root"})",
               R"({"e":"check","name":"par2","ok":true})", R"({"e":"result","cmd":"doctor","ok":true})"}}}});
        jobs->promptProblem = c.problem;
        DoctorViewModel model(jobs, queue);
        model.run();
        queue.runUntil([&] { return !model.isRunning(); });
        ASSERT_EQ(model.rows().size(), 2u);
        // The app adds the problem to the row the engine reported. The par2 row stays untouched,
        // which keeps the prompt's trouble from being shown against an unrelated check.
        EXPECT_EQ(model.rows()[0].promptProblem, c.problem.text);
        EXPECT_EQ(model.rows()[0].lacksPrompt(), !c.problem.text.empty());
        EXPECT_EQ(model.rows()[1].promptProblem, "") << "only the admin row";
        EXPECT_EQ(model.allOk(), c.ready) << c.problem.text;
        EXPECT_EQ(model.verdictText(), c.verdict) << c.problem.text;
    }
}

// "Check this computer" and the capture wizard judge the same computer alike,
// through the app's real pkexec prompt over a stand-in bus and /proc: a bus
// that answers with no authentication agent found leaves both in doubt, where
// neither calls the computer ready nor the prompt missing.
TEST(ReadinessAndWizard, AgreeOnThePasswordPrompt) {
    // The executor below is given this same default path, so the program must exist on the
    // machine. Its surroundings, meaning the bus socket, /proc and the service files, are replaced
    // for each case.
    if (!std::filesystem::exists(PkexecExecutor::defaultProgram))
        GTEST_SKIP() << "needs pkexec (package pkexec), the prompt whose parts are checked";
    namespace fs = std::filesystem;
    // The middle case is the delicate one: the doctor page withholds its ready verdict, yet the
    // wizard still lets the capture start with a warning. Without a bus the prompt cannot work, so
    // starting is blocked too.
    const struct {
        const char* what;
        bool bus;
        bool agent;
        const char* verdict;
        const char* wizardStatus;
        bool canStart;
    } cases[] = {
        {"no bus", false, false, DoctorPresentation::notReadyText, "Needs attention", false},
        {"a bus, no agent found", true, false, DoctorViewModel::promptInDoubtText,
         "Password prompt may not appear", true},
        {"a bus and an agent", true, true, DoctorViewModel::readyText, "Ready to create", true},
    };
    for (const auto& c : cases) {
        test::TempDir scratch;
        fs::create_directories(scratch / "proc/40");
        test::writeText(scratch / "proc/40/comm", "agent\n");
        // The mapped libraries of the made-up process 40 are the one difference between the second
        // and third cases. A process that has libpolkit-agent-1 mapped counts as an authentication
        // agent; one with libc alone does not.
        test::writeText(scratch / "proc/40/maps",
                        c.agent
                            ? "7f00-7f10 r-xp 0 fe:01 9 /usr/lib/x86_64-linux-gnu/libpolkit-agent-1.so.0\n"
                            : "7f00-7f10 r-xp 0 fe:01 9 /usr/lib/x86_64-linux-gnu/libc.so.6\n");
        // The polkit service file is present in each case, so its absence can never be what
        // explains a bad verdict.
        fs::create_directories(scratch / "services");
        test::writeText(scratch / "services/org.freedesktop.PolicyKit1.service", "[D-BUS Service]\n");
        const fs::path socketPath = scratch / "system_bus_socket";
        // The socket is created even for the case without a bus, but there it is never bound, so
        // nothing exists at socketPath. This also gives the close() at the end of the loop a valid
        // descriptor either way.
        const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(bus, 0);
        if (c.bus) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a short fixed array, so the scratch path has to fit in it; snprintf
            // bounds the copy and ends it with a null byte.
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
            ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            // Nobody calls accept(). A Unix stream connection completes once it is in the backlog,
            // so listening is enough for the path to look like a live bus.
            ASSERT_EQ(::listen(bus, 4), 0);
        }

        test::ManualQueue queue;
        const std::string admin = R"({"e":"check","name":"admin","ok":false,"detail":"needs root"})";
        auto jobs = std::make_shared<test::ScriptedJobService>(
            std::map<std::string, test::ScriptedAnswer>{{"doctor",
                                                         {{admin, R"({"e":"check","name":"par2","ok":true})",
                                                           R"({"e":"check","name":"destination","ok":true})",
                                                           R"({"e":"result","cmd":"doctor","ok":true})"}}}});
        jobs->prompt = std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecExecutor>(
            PkexecExecutor::defaultProgram,
            PkexecPlaces{scratch / "proc", socketPath, scratch / "services"}));

        DoctorViewModel doctor(jobs, queue);
        doctor.run();
        queue.runUntil([&] { return !doctor.isRunning(); });
        EXPECT_EQ(doctor.verdictText(), c.verdict) << c.what;
        // c.agent is true in just the last case, so it doubles as the expected readiness.
        EXPECT_EQ(doctor.allOk(), c.agent) << c.what << ": the success notice only when ready";

        auto store = std::make_shared<SettingsStore>(AppSettings{}, scratch / "gui-settings.json");
        // The wizard's preflight goes through the same jobs and queue as the doctor model. The
        // final callback is empty because the test asks whether a capture could start and never
        // starts one.
        auto wizard = ArchiveWizardViewModel::create(
            ArchiveWizardDrive{3, "Disk", "USB", 1 << 30, false, false, {}, "", ""}, jobs, store, queue,
            doctorPreflightRunner(jobs, queue), [](auto&, auto&, auto&) {});
        wizard->setOutputDirectory((scratch / "out").string());
        wizard->runPreflight();
        // Waits for a run that has both taken place and ended; an idle wizard that has not checked
        // yet would not do.
        queue.runUntil([&] { return wizard->preflightRan() && !wizard->preflightRunning(); });
        EXPECT_EQ(wizard->safetyStatusText(), c.wizardStatus) << c.what;
        EXPECT_EQ(wizard->canStart(), c.canStart) << c.what;
        // Compares the two models directly, so they must agree even if the expected texts in the
        // table are changed together.
        EXPECT_EQ(doctor.allOk(), wizard->safetyTone() == CheckTone::success) << c.what;
        ::close(bus);
    }
}

// The first answer ends with status 2 but has a row, so it is a verdict and not a failure. The
// second run cannot start its command, which shows both what stays visible during a rerun and what
// replaces it afterwards.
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
    // This is a copy, so it still holds the first run's rows once the model has moved on.
    const auto rows = model.rows();

    // From here the service refuses to start "doctor". The refusal still arrives through the
    // queue, so the model stays in its running state until the queue is pumped.
    jobs->refused.insert("doctor");
    model.run();
    EXPECT_TRUE(model.isRunning());
    EXPECT_EQ(model.rows(), rows);
    EXPECT_EQ(model.verdictText(), DoctorPresentation::notReadyText);
    queue.runUntil([&] { return !model.isRunning(); });
    // Old rows must not outlive a failed rerun, or they would stand beside a message saying that
    // the checks could not be run.
    EXPECT_TRUE(model.rows().empty());
    EXPECT_FALSE(model.allOk());
    EXPECT_EQ(model.verdictText(), "Tolvane could not run its checks: engine cannot start");
    EXPECT_FALSE(model.busy().isActive());
}

// Runs the built command-line program with no prompt launcher, so nothing can ask for a password.
// The results depend on the machine, so the test asks only for no failure, at least one row, and
// "admin" as the first.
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
