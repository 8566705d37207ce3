/*
 * Checks how the engine's program is found and how jobs are started on it. The CliRunner tests
 * build small folder trees of empty scripts and check which candidate wins, in what order the
 * candidates come and what the error says when none can be used. The JobManager tests run a fake
 * engine script through a fixture, which supplies both the answer to "is this process root" and a
 * launcher that only records requests. A test can thus choose between a direct and a privileged
 * start and read afterwards what the launcher was asked. Tests that cancel a job first wait for
 * the fake engine's "ready" line, since its handlers are set up only by then.
 */
#include "core/job_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fake_engine.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::isLog;
using test::waitForEvent;

// Records what it was asked to run and refuses to run it.
class RecordingLauncher : public PrivilegedLauncher {
public:
    std::string displayName() const override { return "recording"; }
    bool isAvailable() const override { return true; }
    // The request is stored before the throw, so a test can examine a privileged start although no
    // process ever comes of it.
    PrivilegedLaunchResult launch(const PrivilegedLaunchRequest& request) override {
        requests.push_back(request);
        throw PrivilegedLaunchError::failed(1, "not in this test");
    }
    void terminate(std::int32_t) override {}
    PrivilegedLaunchError failureFromExit(int status, const std::string& text) const override {
        return PrivilegedLaunchError::failed(status, text);
    }
    std::vector<PrivilegedLaunchRequest> requests;
};

// The script holds nothing but its interpreter line, because the search tests only ask whether a
// file may be executed. Returning the path lets a test compare it with what locate chose.
fs::path makeExecutable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return test::writeScript(path, "#!/bin/sh\n");
}

TEST(CliRunner, FindsTheEngineBesideTheAppFirst) {
    test::TempDir dir;
    const auto app = makeExecutable(dir / "bin/tolvane");
    const auto beside = makeExecutable(dir / "bin/tolvane-cli");
    // A decoy: the climb from the module folder would reach this engine, so the test fails if the
    // climb is tried before the app's own folder.
    makeExecutable(dir / "bin/build/tolvane-cli");
    const auto runner = CliRunner::locate(app, dir / "bin", dir.path());
    EXPECT_EQ(runner.cliPath(), beside);
    EXPECT_FALSE(runner.foundFromWorkingDirectory());
}

TEST(CliRunner, CandidatesClimbEachRootOnceInOrder) {
    // The climb from /a/b visits /a/b, /a and /, with four build locations each, which gives the
    // twelve paths below. The trailing slash must not add a level of its own, and the working
    // directory /a brings only folders already visited.
    const auto list = CliRunner::candidatePaths(std::nullopt, "/a/b/", "/a");
    std::vector<std::string> paths;
    for (const auto& c : list) {
        paths.push_back(c.path.string());
        EXPECT_FALSE(c.fromWorkingDirectory) << c.path;  // the working directory adds nothing new here
    }
    const std::vector<std::string> expected{
        "/a/b/build/tolvane-cli",       "/a/b/build/Release/tolvane-cli",
        "/a/b/build/Debug/tolvane-cli", "/a/b/build/engine/cli/tolvane-cli",
        "/a/build/tolvane-cli",         "/a/build/Release/tolvane-cli",
        "/a/build/Debug/tolvane-cli",   "/a/build/engine/cli/tolvane-cli",
        "/build/tolvane-cli",           "/build/Release/tolvane-cli",
        "/build/Debug/tolvane-cli",     "/build/engine/cli/tolvane-cli"};
    EXPECT_EQ(paths, expected);

    // The dots in the app's path fold away as text: /x/./y/../app becomes /x/app, so the first
    // candidate lies there and the second in /x/libexec. Only then does the climb begin, which is
    // why index 2 is the first build folder.
    const auto withApp = CliRunner::candidatePaths(fs::path("/x/./y/../app/Tolvane"), "/x/app", "/w");
    EXPECT_EQ(withApp.front().path, "/x/app/tolvane-cli");
    EXPECT_EQ(withApp[1].path, "/x/libexec/tolvane/tolvane-cli");  // an installed copy's engine
    EXPECT_EQ(withApp[2].path, "/x/app/build/tolvane-cli");
    EXPECT_TRUE(withApp.back().fromWorkingDirectory);
    EXPECT_EQ(withApp.back().path, "/w/build/engine/cli/tolvane-cli");  // "/" was listed by the app's climb
}

// An installed app (<prefix>/bin) finds the engine in <prefix>/libexec/tolvane;
// a development run finds the engine of the build tree it runs from, wherever
// that tree lies, before any climb.
TEST(CliRunner, FindsTheInstalledEngineAndTheBuildTreesOwn) {
    test::TempDir dir;
    const auto app = makeExecutable(dir / "prefix/bin/Tolvane");
    const auto installed = makeExecutable(dir / "prefix/libexec/tolvane/tolvane-cli");
    // The climb from prefix/bin would find this one in its second folder, so it shows that the
    // libexec engine comes before any climb.
    makeExecutable(dir / "prefix/build/tolvane-cli");
    EXPECT_EQ(CliRunner::locate(app, dir / "prefix/bin", dir.path()).cliPath(), installed);

    const auto built = makeExecutable(dir / "out-of-tree/engine/cli/tolvane-cli");
    const auto devApp = makeExecutable(dir / "out-of-tree/gui/app/Tolvane");
    // The fourth argument names the engine of the app's own build tree. It is needed because
    // out-of-tree/engine/cli matches none of the locations a climb tries.
    const auto runner = CliRunner::locate(devApp, dir / "out-of-tree/gui/app", "/", built);
    EXPECT_EQ(runner.cliPath(), built);
    EXPECT_FALSE(runner.foundFromWorkingDirectory());
    const auto list = CliRunner::candidatePaths(devApp, dir / "out-of-tree/gui/app", "/", built);
    // Stops the test here if the list is too short, since the next line reads index 2: the build
    // tree's engine follows the two places tied to the app's folder.
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[2].path, built);
}

TEST(CliRunner, SkipsWhatCannotRunAndNamesEverythingSearched) {
    test::TempDir dir;
    const auto module = dir / "app";
    fs::create_directories(module);
    const auto plain = module / "build/tolvane-cli";
    fs::create_directories(plain.parent_path());
    test::writeText(plain, "not executable");
    ::chmod(plain.c_str(), 0644);
    if (tvn::test::runsAsRoot()) {
        // root may execute anything with one execute bit, so a file without any stands in.
        ASSERT_NE(::access(plain.c_str(), X_OK), 0);
    }
    const auto release = makeExecutable(module / "build/Release/tolvane-cli");
    // build/tolvane-cli comes earlier in the order but has no execute bit, so the search passes
    // over it and settles on build/Release. The empty working directory adds no candidates.
    EXPECT_EQ(CliRunner::locate(std::nullopt, module, {}).cliPath(), release);

    fs::remove(release);
    fs::create_directories(module / "build/Debug/tolvane-cli");  // a directory passes the execute test
    try {
        CliRunner::locate(std::nullopt, module, {});
        FAIL();
    } catch (const CliRunnerError& e) {
        EXPECT_EQ(e.kind(), CliRunnerError::Kind::NotFound);
        // The folder named like the engine ends the search, and the error lists that path alone. A
        // search that meets nothing at all lists every candidate, as the next case shows.
        EXPECT_EQ(e.searched(), std::vector<std::string>{(module / "build/Debug/tolvane-cli").string()});
    }

    fs::remove_all(module / "build/Debug");
    try {
        // None of these folders exists, so the search runs through all candidates. The climb
        // visits /nonexistent/tolvane/app, /nonexistent/tolvane, /nonexistent and /, four folders
        // with four locations each, hence the sixteen entries below. The test relies on the
        // machine having no engine under /build.
        CliRunner::locate(std::nullopt, "/nonexistent/tolvane/app", {});
        FAIL();
    } catch (const CliRunnerError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(
            text.starts_with("tolvane-cli not found. Tolvane cannot run without its engine; reinstall the "
                             "application or build the engine with `"));
        EXPECT_NE(text.find("`. Searched:\n  /nonexistent/tolvane/app/build/tolvane-cli\n  "),
                  std::string::npos);
        EXPECT_TRUE(text.ends_with("\n  /build/engine/cli/tolvane-cli")) << text;
        EXPECT_EQ(e.searched().size(), 4u * 4u);
    }
    EXPECT_STREQ(CliRunnerError::notExecutable("/x").what(), "tolvane-cli at /x is not executable.");
    // The removals above left this file in place, so the constructor meets a file that exists but
    // has no execute bit. It applies the check itself, without going through locate.
    EXPECT_THROW((void)CliRunner{plain}, CliRunnerError);
}

TEST(CliRunner, AnEngineFromTheWorkingDirectoryIsMarked) {
    test::TempDir dir;
    const auto found = makeExecutable(dir / "work/build/tolvane-cli");
    // The module folder's climb finds nothing, so the engine comes from the working directory's
    // climb, one level up from work/sub. That folder is never created: the climb goes by the path,
    // not by what is on disk.
    const auto runner = CliRunner::locate(std::nullopt, "/nonexistent/app", dir / "work/sub");
    EXPECT_EQ(runner.cliPath(), found);
    EXPECT_TRUE(runner.foundFromWorkingDirectory());
}

// Gives each test a fresh folder with its own fake engine and its own recorder, so a test may
// change the engine's mode or count requests without affecting another. The folder is declared
// first and therefore destroyed last.
class JobManagerTest : public ::testing::Test {
protected:
    void SetUp() override { engine_ = test::writeScript(dir_ / "fake-engine", test::kFakeEngineScript); }
    // The lambda stands in for the real user check, so both the root and the non-root path can be
    // tested whoever runs the tests. Managers made by one test share the recorder, and its request
    // count runs on across them.
    JobManager manager(bool root, bool fromWorkingDirectory = false) {
        return JobManager(CliRunner(engine_, fromWorkingDirectory), launcher_, {}, [root] { return root; });
    }
    test::TempDir dir_;
    fs::path engine_;
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
};

TEST_F(JobManagerTest, OneHeavyJobAtATimeAndQueriesBesideIt) {
    auto jobs = manager(true);
    EXPECT_EQ(jobs.cliPath(), engine_);
    EXPECT_FALSE(jobs.isBusy());
    // The fake engine's "controls" command keeps running until it is cancelled, which holds the
    // heavy slot for as long as the test needs it.
    auto heavy = jobs.startHeavy({"controls"});
    EXPECT_TRUE(jobs.isBusy());
    try {
        jobs.startHeavy({"exit", "0", "0"});
        FAIL() << "a second heavy job started";
    } catch (const JobManagerError& e) {
        // The message names the running job's command, not the refused one.
        EXPECT_STREQ(e.what(), "a job is already running: controls");
    }
    auto query = jobs.startQuery({"exit", "0", "0"});
    EXPECT_EQ(query->waitForExit(), 0);
    EXPECT_TRUE(jobs.isBusy());
    EXPECT_FALSE(heavy->isFinished());

    // Cancelled once the engine has set up its handlers, as a real engine has by then.
    auto stream = heavy->events();
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    heavy->requestCancel();
    EXPECT_EQ(heavy->waitForExit(), 4);
    // The slot must be free as soon as waitForExit returns, without a further wait, or the next
    // heavy start would be refused.
    EXPECT_FALSE(jobs.isBusy());
    auto next = jobs.startHeavy({"exit", "0", "0"});
    EXPECT_EQ(next->waitForExit(), 0);
}

// The app's end ends its queries too, and each removes its work folder: the
// app's process goes first, so one still running would leave it behind.
TEST_F(JobManagerTest, QueriesEndWithTheManagerAndLeaveNoWorkFolder) {
    // Both jobs are held outside the inner scope, so their state can still be read once the
    // manager is gone. Queries are stopped with it, while a heavy job keeps running and keeps its
    // work folder.
    std::shared_ptr<CliJob> query;
    std::shared_ptr<CliJob> heavy;
    {
        auto jobs = manager(true);
        heavy = jobs.startHeavy({"controls"});
        query = jobs.startQuery({"controls"});
        for (const auto& job : {heavy, query}) {
            auto stream = job->events();
            ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
        }
    }
    // Both facts are read before anything else touches the query. The cancel and the wait below
    // would end it in any case and hide a query that had outlived the manager.
    const bool ended = query->isFinished();
    const bool folderLeft = fs::exists(query->workDirectory());
    if (!ended) query->requestCancel();
    EXPECT_EQ(query->waitForExit(), 4);
    EXPECT_TRUE(ended) << "the query ran on after the manager";
    EXPECT_FALSE(folderLeft) << query->workDirectory();
    EXPECT_FALSE(heavy->isFinished()) << "a heavy job runs on unsupervised";
    EXPECT_TRUE(fs::exists(heavy->workDirectory()));
    // The heavy job has no manager left to stop it, so the test cancels it here. Its work folder
    // goes only now, with its own end.
    heavy->requestCancel();
    EXPECT_EQ(heavy->waitForExit(), 4);
    EXPECT_FALSE(fs::exists(heavy->workDirectory()));
}

TEST_F(JobManagerTest, AFailedHeavyStartChangesNothing) {
    auto jobs = manager(true);
    ::chmod(engine_.c_str(), 0644);
    // The execute bits go after the runner has accepted the engine, so the failure comes from the
    // start itself. The heavy slot must not stay taken by a job that never ran.
    EXPECT_THROW(jobs.startHeavy({"exit", "0", "0"}), std::system_error);
    EXPECT_FALSE(jobs.isBusy());
}

TEST_F(JobManagerTest, DriveReadingCommandsGoThroughThePromptUnlessRoot) {
    using Argv = std::vector<std::string>;
    // The words that decide may come after options: in the fifth case "inspect" is found behind
    // --porcelain and --control-dir with its value. An empty command counts as unprivileged.
    const struct {
        Argv words;
        bool privileged;
    } cases[] = {
        {{"archive", "--drive", "3"}, true},
        {{"resume", "/a"}, true},
        {{"inspect", "2"}, true},
        {{"drive-health", "2"}, true},
        {{"--porcelain", "--control-dir", "/x", "inspect"}, true},
        {{"exit", "0", "0"}, false},
        {{}, false},
    };
    auto asUser = manager(false);
    for (const auto& c : cases) {
        // The recorder's exception does not come out of startQuery: a job is returned even then,
        // and the wait lets it finish before the requests are counted.
        auto job = asUser.startQuery(c.words);
        EXPECT_EQ(job->isPrivileged(), c.privileged) << ::testing::PrintToString(c.words);
        job->waitForExit();
    }
    // Five of the seven cases are privileged, and the first request belongs to the "archive" case.
    ASSERT_EQ(launcher_->requests.size(), 5u);
    const auto& request = launcher_->requests.front();
    EXPECT_EQ(request.executable, engine_);
    ASSERT_GE(request.arguments.size(), 4u);
    EXPECT_EQ(request.arguments[0], "--porcelain");
    EXPECT_EQ(request.arguments[1], "--control-dir");
    EXPECT_EQ(request.arguments[3], "archive");
    // The control folder is passed twice, as an argument and in the environment, and both must
    // name the same path.
    EXPECT_EQ(request.environment.at("TOLVANE_CONTROL_DIR"), request.arguments[2]);
    EXPECT_EQ(request.environment.at("SUDO_UID"), std::to_string(::getuid()));
    EXPECT_EQ(request.environment.at("SUDO_GID"), std::to_string(::getgid()));
    EXPECT_EQ(request.environment.size(), 4u);

    auto asRoot = manager(true);
    auto direct = asRoot.startHeavy({"archive", "--drive", "3"});
    EXPECT_FALSE(direct->isPrivileged());
    direct->waitForExit();
    // The count is still five, so the manager running as root started the job without the
    // launcher.
    EXPECT_EQ(launcher_->requests.size(), 5u);
}

TEST_F(JobManagerTest, AnEngineFromTheWorkingDirectoryNeverRunsAsRoot) {
    auto jobs = manager(false, true);
    // Here startHeavy itself throws, before the launcher is asked, so no request is recorded and
    // the slot stays free. The same engine may still run unprivileged commands, as the query below
    // shows.
    EXPECT_THROW(jobs.startHeavy({"archive", "--drive", "3"}), PrivilegedLaunchError);
    EXPECT_FALSE(jobs.isBusy());
    EXPECT_TRUE(launcher_->requests.empty());
    auto query = jobs.startQuery({"exit", "0", "0"});
    EXPECT_EQ(query->waitForExit(), 0);
}

// The readiness check learns before the wizard that no privileged start can
// succeed with this engine, and which folder to blame.
TEST_F(JobManagerTest, AnEngineRootMustNotRunIsReportedAsAMissingPrompt) {
    // The engine in a folder every user may write to, inside the test's own.
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const fs::path exposed = test::writeScript(shared / "engine", test::kFakeEngineScript);
    const JobManager jobs(CliRunner(exposed, false), launcher_, {}, [] { return false; });
    const PromptProblem problem = jobs.administratorPromptProblem();
    EXPECT_TRUE(problem.certain);
    EXPECT_TRUE(problem.text.starts_with("The engine at " + exposed.string() +
                                         " cannot run with administrator rights: "))
        << problem.text;
    // Which reason is given depends on who runs the tests. Files made by root pass the owner
    // check, so the open folder is named; for another user the owner is already wrong.
    EXPECT_NE(problem.text.find(tvn::test::runsAsRoot() ? shared.string() + " is writable by group or others"
                                                        : "is not owned by root"),
              std::string::npos)
        << problem.text;
    // The install scripts/uninstall can remove again, never a bare cmake --install.
    EXPECT_TRUE(
        problem.text.ends_with("such as /usr/local (run scripts/install in Tolvane's source folder)."))
        << problem.text;
    EXPECT_TRUE(manager(false, true).administratorPromptProblem().certain);
    EXPECT_EQ(manager(true).administratorPromptProblem().text, "") << "root needs no prompt";
}

// An engine root may run has no problem of its own; pkexec without a system bus still has one.
TEST_F(JobManagerTest, AnEngineRootMayRunIsBlockedOnlyByThePrompt) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "an engine root may run lies in a folder owned and writable by root alone, "
                        "which only root can make";
    test::TrustedDir trusted;
    const auto engine = test::writeScript(trusted.path() / "engine", "#!/bin/sh\n");
    // The recorder reports no problem of its own, so an empty text here means that the engine and
    // its folder passed.
    const JobManager installed(CliRunner(engine, false), launcher_, {}, [] { return false; });
    EXPECT_EQ(installed.administratorPromptProblem().text, "");

    // pkexec without a system bus fails every start with "Error getting authority".
    test::TempDir empty;
    // The same engine with the real prompt launcher, whose bus and service places point into an
    // empty folder. Any problem reported now can only come from the prompt.
    const JobManager noBus(CliRunner(engine, false),
                           std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecExecutor>(
                               PkexecExecutor::defaultProgram,
                               PkexecPlaces{empty.path(), empty / "no-bus", empty / "no-services"})),
                           {}, [] { return false; });
    EXPECT_TRUE(noBus.administratorPromptProblem().certain) << noBus.administratorPromptProblem().text;
}

}  // namespace
}  // namespace tolvane
