// The app's own ways back into a drive capture it started for an ordinary user
// through the administrator prompt: the card's "Resume capture" and the retry of
// a capture whose source could not be taken offline. The engine runs as root
// with PKEXEC_UID naming the test user, as pkexec runs it; the capture folder and
// its journal are the user's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/loop_disk.h"
#include "core/app_model.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/library_view_model.h"
#include "core/shell_test_support.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// pkexec as the engine sees it: root, none of the caller's variables, and the
// caller's uid in PKEXEC_UID.
class PkexecStandIn : public PrefixExecutor {
public:
    explicit PkexecStandIn(uid_t caller)
        : PrefixExecutor({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                          "PKEXEC_UID=" + std::to_string(caller)}) {}
    bool carriesVariables() const override { return false; }
};

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string logOf(const JobViewModel& job) {
    std::string text;
    for (const std::string& line : job.aggregator().logTail()) text += line + "\n";
    return text;
}

class CaptureResumeForUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the engine as root for an ordinary user";
        const passwd* pw = ::getpwnam("tolvane-test");
        ASSERT_NE(pw, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        user_ = pw->pw_uid;
        if (!disk_.attached()) GTEST_SKIP() << disk_.why();
        if (const std::string why = untrustedEngineText(TVN_CLI_PATH); !why.empty()) GTEST_SKIP() << why;
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directories(out_);
        ASSERT_EQ(::chown(out_.c_str(), pw->pw_uid, pw->pw_gid), 0);
        store_ = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
        // The app runs as the user: every capture goes through the prompt.
        auto jobs = std::make_shared<JobManager>(
            CliRunner(TVN_CLI_PATH),
            std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecStandIn>(user_)),
            CliJob::Timing{}, [] { return false; });
        AppModel::Services services{jobs, store_, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}};
        model_ = std::make_unique<AppModel>(std::move(services), queue_);
    }

    std::vector<std::string> captureWords() const {
        return {"archive", "--drive",           std::to_string(disk_.number()),
                "--out",   out_.string(),       "--zstd-level",
                "1",       "--par2-redundancy", "5"};
    }

    JobViewModel& activeJob() { return dynamic_cast<JobViewModel&>(*model_->activeJob()); }
    void waitForEnd() {
        queue_.runUntil([&] { return model_->activeJob() && activeJob().completionObserved(); });
    }

    // The one capture folder under out_.
    fs::path onlyArchive() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(out_))
            if (entry.is_directory()) found.push_back(entry.path());
        EXPECT_EQ(found.size(), 1u) << out_;
        return found.empty() ? out_ : found.front();
    }

    void expectComplete(const fs::path& archive) const {
        EXPECT_EQ(firstLine(archive / "ARCHIVE_STATUS.txt"), "state=complete");
        EXPECT_TRUE(fs::exists(archive / "manifest.toml"));
        EXPECT_FALSE(fs::exists(archive / "capture-state.toml"));
    }

    test::LoopDisk disk_{40u << 20};
    test::TempDir dir_;
    fs::path out_ = dir_ / "archives";
    uid_t user_ = 0;
    test::ManualQueue queue_;
    std::shared_ptr<SettingsStore> store_;
    std::unique_ptr<AppModel> model_;
};

// Stopped at its first checkpoint and cancelled; the card's Resume capture,
// with the words the library gives it, finishes it.
TEST_F(CaptureResumeForUser, TheCardsResumeFinishesACancelledDriveCapture) {
    const fs::path control = dir_ / "control";
    fs::create_directories(control);
    test::writeText(control / "pause", "");
    std::vector<std::string> argv{TVN_CLI_PATH, "--porcelain", "--control-dir", control.string()};
    for (const auto& word : captureWords()) argv.push_back(word);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    SpawnOptions options{
        argv,
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "PKEXEC_UID=" + std::to_string(user_)},
        pipe[1]};
    auto capture = ChildProcess::spawn(options);
    ::close(pipe[1]);
    FILE* lines = ::fdopen(pipe[0], "r");
    ASSERT_NE(lines, nullptr);
    bool paused = false;
    char* line = nullptr;
    std::size_t size = 0;
    while (!paused && ::getline(&line, &size, lines) > 0)
        paused = std::string(line).find(R"("e":"capture-state","state":"paused")") != std::string::npos;
    ::free(line);
    ASSERT_TRUE(paused) << "the capture never paused";
    test::writeText(control / "cancel", "");
    EXPECT_EQ(capture->waitExit(), 4);
    ::fclose(lines);
    const fs::path archive = onlyArchive();
    ASSERT_TRUE(fs::exists(archive / "capture-state.toml"));
    EXPECT_EQ(firstLine(archive / "ARCHIVE_STATUS.txt"), "state=interrupted");

    bool added = false;
    model_->library().addRootAwaiting(out_.string(), [&] { added = true; });
    queue_.runUntil([&] { return added; });
    const auto cards = model_->library().archives();
    ASSERT_EQ(cards.size(), 1u);
    model_->library().resume(cards.front());
    ASSERT_TRUE(model_->activeJob());
    EXPECT_EQ(activeJob().job()->words(), (std::vector<std::string>{"resume", archive.string()}));
    waitForEnd();
    EXPECT_EQ(activeJob().aggregator().exitCode().value_or(-1), 0) << logOf(activeJob());
    expectComplete(archive);
}

// Strict consistency cannot unmount the disk's busy filesystem: the capture
// fails, and once the file is closed the job window's retry, with the words the
// job gives it, finishes it in the same folder.
TEST_F(CaptureResumeForUser, TheRetryFinishesADriveCaptureWhoseSourceWasBusy) {
    const auto made =
        test::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", disk_.device().string()}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path mounted = dir_ / "mnt";
    fs::create_directories(mounted);
    if (::mount(disk_.device().c_str(), mounted.c_str(), "ext4", 0, nullptr) != 0)
        GTEST_SKIP() << "the loop device's ext4 filesystem cannot be mounted here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    int held = ::open((mounted / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);

    model_->startJobCallback()("Creating archive — loop", captureWords(), {});
    waitForEnd();
    ASSERT_NE(activeJob().aggregator().exitCode().value_or(0), 0) << logOf(activeJob());
    ASSERT_EQ(activeJob().aggregator().captureState(), "failed") << logOf(activeJob());
    ASSERT_TRUE(activeJob().aggregator().problem());
    EXPECT_EQ(activeJob().aggregator().problem()->code, "source-volume-busy");
    const fs::path archive = onlyArchive();
    const auto retry = activeJob().sourceOfflineRetryArguments();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->size(), 4u);

    ::close(held);
    activeJob().onRetrySourceOffline();
    ASSERT_TRUE(model_->activeJob());
    EXPECT_EQ(activeJob().job()->words(), *retry);
    waitForEnd();
    EXPECT_EQ(activeJob().aggregator().exitCode().value_or(-1), 0) << logOf(activeJob());
    expectComplete(archive);
}

}  // namespace
}  // namespace tolvane
