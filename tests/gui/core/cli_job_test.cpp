#include "core/cli_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "core/fake_engine.h"
#include "core/job_progress_aggregator.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::isLog;
using test::isNote;
using test::waitForEvent;

class CliJobTest : public ::testing::Test {
protected:
    void SetUp() override { engine_ = test::writeScript(dir_ / "fake-engine", test::kFakeEngineScript); }
    std::shared_ptr<CliJob> start(const std::vector<std::string>& words, CliJob::Timing timing = {}) {
        return CliJob::start(engine_, words, timing);
    }
    static std::vector<CliEvent> history(CliJob& job) {
        std::vector<CliEvent> all;
        job.addEventHandler([&](const CliEvent& e) { all.push_back(e); });
        return all;
    }
    static int countNotes(CliJob& job, const std::string& prefix) {
        int n = 0;
        for (const auto& e : history(job)) n += isNote(e, prefix) ? 1 : 0;
        return n;
    }
    test::TempDir dir_;
    fs::path engine_;
};

TEST_F(CliJobTest, TheRealExitStatusWinsOverTheDoneCode) {
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"exit", "0", "0"}, 0}, {{"exit", "2", "0"}, 0}, {{"exit", "0", "3"}, 3}, {{"killself"}, 137}};
    for (const auto& c : cases) {
        auto job = start(c.words);
        EXPECT_EQ(job->waitForExit(), c.status) << c.words[0];
        EXPECT_TRUE(job->isFinished());
        EXPECT_FALSE(fs::exists(job->workDirectory()));
        EXPECT_FALSE(job->isPrivileged());
        // Late waiters and handlers learn the same status at once.
        int handled = -1;
        job->addCompletionHandler([&](int s) { handled = s; });
        EXPECT_EQ(handled, c.status);
        EXPECT_EQ(job->waitForExit(0ms), c.status);
        const auto events = history(*job);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.front().is<HelloEvent>());
    }
}

TEST_F(CliJobTest, AnEngineThatReportsDoneButLingersEndsTheJobWithTheDoneCode) {
    auto job = start({"linger"}, {.doneGrace = 200ms});
    EXPECT_EQ(job->waitForExit(), 4);
    EXPECT_EQ(countNotes(*job, "[gui] the engine reported done but its process is still winding down"), 1);
    const pid_t pid = *job->processIdentifier();
    ::kill(pid, SIGKILL);
    EXPECT_EQ(job->waitForExit(), 4);
}

TEST_F(CliJobTest, PauseResumeAndCancelWriteMarkersAndSignal) {
    auto job = start({"controls"});
    auto stream = job->events();
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    EXPECT_EQ(job->description(), "controls");

    EXPECT_TRUE(job->requestPause());
    EXPECT_TRUE(fs::exists(job->controlDirectory() / "pause"));
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "usr1 marker"); }));
    // A second request finds the marker in place and signals again.
    EXPECT_TRUE(job->requestPause());
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "usr1 marker"); }));
    EXPECT_TRUE(job->requestResume());
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "usr2 marker"); }));

    job->requestCancel();
    EXPECT_TRUE(job->cancelRequested());
    job->requestCancel();  // a second request does nothing more
    EXPECT_EQ(job->waitForExit(), 4);
    EXPECT_EQ(countNotes(*job, "[gui] graceful cancel timed out"), 0);
    // Once ended, control requests do nothing.
    EXPECT_FALSE(job->requestPause());
    EXPECT_FALSE(job->requestResume());
    EXPECT_FALSE(fs::exists(job->controlDirectory()));
    // The stream ends after the last event, and the job's status is ready then.
    while (stream->next()) {
    }
    EXPECT_EQ(job->waitForExit(0ms), 4);
}

TEST_F(CliJobTest, CancelOfAnEndedJobOnlyRecordsTheRequest) {
    auto job = start({"exit", "0", "0"});
    ASSERT_EQ(job->waitForExit(), 0);
    job->requestCancel();
    EXPECT_TRUE(job->cancelRequested());
    EXPECT_EQ(job->waitForExit(), 0);
}

TEST_F(CliJobTest, ACancelThatIsIgnoredEscalatesToAKill) {
    auto job = start({"stubborn"}, {.cancelEscalation = 300ms});
    auto stream = job->events();
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    job->requestCancel();
    EXPECT_EQ(job->waitForExit(), 137);
    EXPECT_EQ(countNotes(*job, "[gui] graceful cancel timed out; terminating the process"), 1);
}

// The engine gets only its three standard streams, whatever the app holds
// open, and every signal at its default disposition, whatever the app set.
TEST_F(CliJobTest, TheEngineInheritsNoDescriptorAndNoSignalSettings) {
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 0);
    struct sigaction ignore {
    }, savedUsr1{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &savedUsr1);
    sigset_t block, savedMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &savedMask);

    const fs::path feed = dir_ / "feed";
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    auto job = start({"sleeper", feed.string()});
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGUSR1, &savedUsr1, nullptr);
    ::close(stray);

    // What the engine received, from the engine itself: its environment (during
    // exec the kernel renames the process before it lays out the new one, so
    // /proc/PID/environ can read empty) and its standard input.
    auto stream = job->events();
    const std::string control = "control " + job->controlDirectory().string();
    ASSERT_TRUE(waitForEvent(*stream, [&](const CliEvent& e) { return isLog(e, control); }));
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "stdin /dev/null"); }));
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    const pid_t pid = *job->processIdentifier();
    const fs::path proc = "/proc/" + std::to_string(pid);
    // A line fed to the FIFO comes back once the script has become cat and cat
    // has started (its own files, the locale, opened and closed): what is open
    // then is what it inherited.
    std::ofstream feeder(feed);
    feeder << R"({"e":"log","level":"info","msg":"fed"})" << std::endl;
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "fed"); }));
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator(proc / "fd"))
        fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    const std::string status = test::slurp(proc / "status");
    // glibc keeps its own two internal real-time signals ignored across a
    // spawn; every standard signal must be at its default and unblocked.
    const auto mask = [&](const std::string& field) {
        const auto at = status.find("\n" + field + ":\t");
        return at == std::string::npos ? ~0ull
                                       : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
    };
    constexpr unsigned long long kStandardSignals = 0x7FFFFFFFull;
    EXPECT_EQ(mask("SigIgn") & kStandardSignals, 0u) << status;
    EXPECT_EQ(mask("SigBlk"), 0u) << status;

    job->requestCancel();  // cat ends on the interrupt signal
    EXPECT_EQ(job->waitForExit(), 128 + SIGINT);
}

TEST_F(CliJobTest, StandardErrorLinesArriveUnparsed) {
    auto job = start({"stderr"});
    ASSERT_EQ(job->waitForExit(), 0);
    std::vector<std::string> lines;
    for (const auto& e : history(*job))
        if (const auto* s = e.as<StderrLine>()) lines.push_back(s->line);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CliJobTest, AStartThatFailsLeavesNothingBehind) {
    // Jobs make their work directories in TMPDIR; a private one shows what is left.
    test::TempDir tmp;
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_THROW(CliJob::start(dir_ / "no-such-engine", {"list-drives"}), std::system_error);
    auto job = start({"exit", "0", "0"});
    const bool madeItsDirectoryThere = job->workDirectory().parent_path() == tmp.path();
    EXPECT_EQ(job->waitForExit(), 0);
    if (saved != nullptr) {
        ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(madeItsDirectoryThere);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(CliJobTest, AJobStillRunningWhenTheProcessEndsLeavesNoWorkDirectory) {
    // A job kept past the end of the program (a handler queued on a loop that
    // no longer runs) never meets its destructor: the exit removes its folder.
    test::TempDir tmp;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        auto* kept = new std::shared_ptr<CliJob>(start({"controls"}));
        const std::string folder = (*kept)->workDirectory().string() + "\n";
        const bool told =
            ::write(report[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size());
        std::exit(told ? 0 : 1);
    }
    ::close(report[1]);
    std::string folder;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') folder += c;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The engine it started goes on; it is found by its control folder and ended.
    const std::string mark = "TOLVANE_CONTROL_DIR=" + folder + "/control";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        for (std::string word; std::getline(environ, word, '\0');)
            if (word == mark) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(fs::path(folder).parent_path(), tmp.path());
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// The real engine through a job: a small capture, its events folded into
// progress, and the outcome the job window would show.
TEST(CliJobRealEngine, ACaptureOfASmallImageSucceedsWithEveryPhase) {
    test::TempDir dir;
    test::writeText(dir / "disk.raw", test::imageBytes(1 << 20));
    auto job = CliJob::start(TVN_CLI_PATH, {"archive", "--from-image", (dir / "disk.raw").string(), "--out",
                                            (dir / "out").string(), "--zstd-level", "1"});
    JobProgressAggregator progress;
    auto stream = job->events();
    while (auto event = stream->next()) progress.apply(*event);
    EXPECT_EQ(job->waitForExit(0ms), 0);
    EXPECT_EQ(progress.outcome(), JobOutcome::Succeeded);
    EXPECT_FALSE(progress.protocolTooNew());
    EXPECT_FALSE(progress.toolVersion().empty());
    std::vector<std::string> names;
    for (const auto& p : progress.phases()) {
        names.push_back(p.name);
        EXPECT_EQ(p.state, PhaseState::Done) << p.name;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "imaging");
    EXPECT_EQ(names.back(), "verify");
    EXPECT_TRUE(fs::is_directory(progress.captureArchiveDir()));
    EXPECT_EQ(progress.rawCommitted(), 1u << 20);
    ASSERT_TRUE(progress.result());
    EXPECT_EQ(progress.result()->cmd, "archive");
}

}  // namespace
}  // namespace tolvane
