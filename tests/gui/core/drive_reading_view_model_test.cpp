/*
 * Checks the model that lists drives, inspects the selected one and shows the report the engine
 * writes. Its static helpers, which build the command words and choose the failure text, are
 * tested without a job. The other tests follow the model's order of use: a listing must finish and
 * leave a listed drive selected before run() does anything. Some use scripted answers, others
 * start a small shell script as the engine so that real files and exit codes are involved. The
 * inspecting tests also check that no temporary report folder is left behind.
 */
#include "core/drive_reading_view_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/job_manager.h"
#include "core/shell_test_support.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A spot check count is passed on only when it is above zero: 0 and -3 add no words, 1 and 64 do.
// The tail flag is independent of it and comes last.
TEST(InspectViewModel, ArgumentsAddSamplesAndTailOnlyWhenAsked) {
    const struct {
        int spotCheck;
        bool tail;
        std::vector<std::string> words;
    } cases[] = {
        {0, false, {"inspect", "--drive", "7", "--out", "/r.txt"}},
        {1, false, {"inspect", "--drive", "7", "--out", "/r.txt", "--spot-check", "1"}},
        {-3, true, {"inspect", "--drive", "7", "--out", "/r.txt", "--tail"}},
        {64, true, {"inspect", "--drive", "7", "--out", "/r.txt", "--spot-check", "64", "--tail"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InspectViewModel::arguments(7, c.spotCheck, c.tail, "/r.txt"), c.words) << c.spotCheck;
}

// The order of causes is a dismissed prompt, a launch error, missing privileges, then the logged
// errors joined by "; ", and finally the exit code. The first case sets both a launch error and
// the cancelled flag, and the cancellation wins. Even code 0 gives a text when nothing else
// explains the failure.
TEST(InspectViewModel, FailureTextsNameTheFirstCauseThatApplies) {
    const auto outcome = [](std::vector<std::string> errors, int code, std::optional<std::string> launch = {},
                            bool cancelled = false) {
        QueryOutcome o;
        // The message is pasted into the JSON as it is, so test messages must not contain quotes
        // or backslashes.
        for (const auto& message : errors)
            o.events.push_back(CliEvent::parse(R"({"e":"log","level":"error","msg":")" + message + "\"}"));
        // Each outcome carries this warning as a decoy. If warnings were searched too, "drive 9
        // not found" would be reported as missing administrator access. The real match ignores
        // case, as "PRIVILEGES REQUIRED" shows.
        o.events.push_back(CliEvent::parse(R"({"e":"log","level":"warn","msg":"Privileges Required"})"));
        o.exitCode = code;
        o.launchError = launch;
        o.launchCancelledByUser = cancelled;
        return o;
    };
    const struct {
        QueryOutcome outcome;
        std::string text;
    } cases[] = {
        {outcome({}, 3, "The administrator prompt was cancelled.", true),
         "Administrator access was not granted, so the drive was not read."},
        {outcome({}, 3, "pkexec failed"),
         "Tolvane could not start the inspection as administrator. pkexec failed"},
        {outcome({"root PRIVILEGES REQUIRED; run with sudo"}, 2),
         "Tolvane needs administrator access to inspect a physical drive, and the request was not granted."},
        {outcome({"drive 9 not found", "second"}, 2),
         "Tolvane could not inspect this drive. drive 9 not found; second"},
        {outcome({}, 0), "Tolvane could not inspect this drive. The command ended with code 0."},
    };
    for (const auto& c : cases) EXPECT_EQ(InspectViewModel::failureText(c.outcome), c.text);
}

std::string driveLine(int number) {
    return R"({"e":"drive","number":)" + std::to_string(number) + R"(,"model":"Disk","size_bytes":4096})";
}

// Traces the selection over listings of drives 5 and 6. The first listing picks 5, a chosen 6
// survives the next one, and 42, which is not listed, falls back to 5.
TEST(InspectViewModel, AListingKeepsAListedSelectionAndElseTakesTheFirst) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(
        std::map<std::string, test::ScriptedAnswer>{{"list-drives", {{driveLine(5), driveLine(6)}}}});
    InspectViewModel model(jobs, queue);
    EXPECT_FALSE(model.canRun());
    model.refreshDrives();
    model.refreshDrives();  // one listing at a time
    queue.runUntil([&] { return !model.isRefreshingDrives(); });
    EXPECT_EQ(jobs->started().size(), 1u);
    EXPECT_EQ(model.selectedDriveNumber(), 5);
    EXPECT_TRUE(model.canRun());
    model.setSelectedDriveNumber(6);
    model.refreshDrives();
    queue.runUntil([&] { return !model.isRefreshingDrives(); });
    EXPECT_EQ(model.selectedDriveNumber(), 6);
    // The setter accepts a number that is not listed; canRun() and run() are what hold the
    // inspection back until a listing corrects it.
    model.setSelectedDriveNumber(42);
    EXPECT_FALSE(model.canRun());
    model.run();  // no listed drive selected: nothing starts
    EXPECT_FALSE(model.isRunning());
    model.refreshDrives();
    queue.runUntil([&] { return !model.isRefreshingDrives(); });
    EXPECT_EQ(model.selectedDriveNumber(), 5);
    EXPECT_EQ(model.errorText(), "");

    // The count is clamped to 0 through 64, so -2 becomes 0 and 65 becomes 64.
    model.setSpotCheck(-2);
    EXPECT_EQ(model.spotCheck(), 0);
    model.setSpotCheck(65);
    EXPECT_EQ(model.spotCheck(), 64);
}

// An engine that lists drive 5 and writes its inspection report (with an
// invalid UTF-8 byte) to the --out path, or to ELSEWHERE when that is set.
fs::path writeInspectEngine(const fs::path& dir, const std::string& elsewhere) {
    // The script drops three leading words before it looks at the command, so it depends on the
    // runner putting exactly three there. In the raw string the backslashes reach the shell's
    // printf untouched, where \377 becomes the byte 0xFF, which is never valid UTF-8.
    const std::string script = R"(#!/bin/sh
shift 3
printf '%s\n' '{"e":"hello","tool":"tolvane-cli","version":"1","protocol":1}'
if [ "$1" = list-drives ]; then
  printf '%s\n' '{"e":"drive","number":5,"model":"Disk","size_bytes":4096}' '{"e":"done","exit_code":0}'
  exit 0
fi
out=""
while [ $# -gt 0 ]; do [ "$1" = --out ] && out=$2; shift; done
report=${ELSEWHERE:-$out}
printf 'HEAD\377 ok\n' > "$report"
printf '{"e":"result","cmd":"inspect","drive":5,"report":"%s"}\n' "$report"
printf '%s\n' '{"e":"done","exit_code":0}'
)";
    std::string withTarget = script;
    // The assignment goes in ahead of the first command so that it is set when the report path is
    // chosen. With an empty value, ${ELSEWHERE:-$out} falls back to the --out path.
    withTarget.insert(withTarget.find("shift 3"), "ELSEWHERE='" + elsewhere + "'\n");
    return test::writeScript(dir / "engine", withTarget);
}

// Looks for the report folders by their name prefix directly under root, so other entries there do
// not count.
std::vector<fs::path> leftFolders(const fs::path& root) {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("Tolvane-inspect-")) left.push_back(entry.path());
    return left;
}

// In the second round nothing is written to the --out path, so the text can appear only if the
// model reads the file named in the result event.
TEST(InspectViewModel, ShowsTheReportWithReplacementCharactersAndLeavesNoFolder) {
    for (const bool elsewhere : {false, true}) {
        test::TempDir dir, temp;
        const std::string target = elsewhere ? (dir / "other-report.txt").string() : "";
        // There is no launcher, and the last argument answers true, so the inspection starts
        // directly without a prompt.
        auto jobs = std::make_shared<JobManager>(CliRunner(writeInspectEngine(dir.path(), target)), nullptr,
                                                 CliJob::Timing{}, [] { return true; });
        test::ManualQueue queue;
        InspectViewModel model(jobs, queue, temp.path());
        model.refreshDrives();
        queue.runUntil([&] { return !model.isRefreshingDrives(); });
        model.setSpotCheck(2);
        model.run();
        EXPECT_TRUE(model.isRunning());
        EXPECT_FALSE(model.canRun());
        EXPECT_EQ(model.busy().label(), "Inspecting drive…");
        queue.runUntil([&] { return !model.isRunning(); });
        // The single byte 0xFF becomes U+FFFD, whose UTF-8 form is the three bytes EF BF BD; the
        // text around it is kept.
        EXPECT_EQ(model.reportText(), "HEAD\xEF\xBF\xBD ok\n") << elsewhere;
        EXPECT_EQ(model.errorText(), "");
        EXPECT_TRUE(leftFolders(temp.path()).empty());
        EXPECT_FALSE(model.busy().isActive());
    }
}

TEST(InspectViewModel, ADismissedPromptSaysAccessWasNotGrantedAndLeavesNoFolder) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "needs root: only a root-owned engine is started through the prompt";
    test::TrustedDir dir;
    test::TempDir temp;
    // Stands in for the real prompt program. Exit status 126 is what pkexec returns when the user
    // dismisses the authentication dialog.
    const auto pkexec =
        test::writeScript(dir.path() / "pkexec", "#!/bin/sh\necho 'Request dismissed' >&2\nexit 126\n");
    auto launcher = std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecExecutor>(pkexec));
    auto jobs = std::make_shared<JobManager>(CliRunner(writeInspectEngine(dir.path(), "")), launcher,
                                             CliJob::Timing{}, [] { return false; });
    test::ManualQueue queue;
    InspectViewModel model(jobs, queue, temp.path());
    model.refreshDrives();
    queue.runUntil([&] { return !model.isRefreshingDrives(); });
    ASSERT_TRUE(model.canRun());
    model.run();
    queue.runUntil([&] { return !model.isRunning(); });
    EXPECT_EQ(model.errorText(), "Administrator access was not granted, so the drive was not read.");
    EXPECT_EQ(model.reportText(), "");
    EXPECT_TRUE(leftFolders(temp.path()).empty());
}

// The parent given for report folders is a regular file, so creating a folder below it fails even
// for root. run() reports this before it returns, with no turn of the queue, and the inspection is
// never started.
TEST(InspectViewModel, AFolderThatCannotBeMadeIsReported) {
    test::TempDir dir;
    test::writeText(dir / "file", "x");
    auto jobs = std::make_shared<test::ScriptedJobService>(
        std::map<std::string, test::ScriptedAnswer>{{"list-drives", {{driveLine(5)}}}});
    test::ManualQueue queue;
    InspectViewModel model(jobs, queue, dir / "file");
    model.refreshDrives();
    queue.runUntil([&] { return !model.isRefreshingDrives(); });
    model.run();
    EXPECT_FALSE(model.isRunning());
    EXPECT_TRUE(model.errorText().starts_with("Could not create a folder for the report: "))
        << model.errorText();
    EXPECT_EQ(jobs->started().size(), 1u);  // the listing only
}

}  // namespace
}  // namespace tolvane
