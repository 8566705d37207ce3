// Captures stopped at chosen points (killed, interrupted, failed) and finished
// by resume or retry: the archive ends complete with the raw image of an
// uninterrupted capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive/capture_journal.h"
#include "capture/archive_command.h"
#include "capture/resume_archive.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Stops captures through the faultPoint hook, which receives a point name and a value, and then
// finishes them from what is left on disk. The fixture has two ways to stop: captureKilledAt dies
// by SIGKILL in a forked child, captureFailingAt throws in this process; the last test sends
// SIGINT to the real program instead. archive() finds the result by looking in out_, so only one
// capture may be there at a time. The journal outlives the stopped run and supplies the archive
// id; setting retryArchiveId turns a resume into a retry with stricter rules.
constexpr std::uint64_t kCaptureMiB = 1u << 20;

// A 40 MiB image captured in 16 MiB reads into chunks of 32 MiB: chunk 1 holds
// two reads, chunk 2 the last 8 MiB.
class InterruptedCapture : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = dir_ / "disk.raw";
        test::writeFile(image_, test::diskLikeBytes(40 * kCaptureMiB, 3));
        sourceSha_ = test::sha256Of(image_);
        out_ = dir_ / "out";
    }

    ArchiveOptions options() const { return test::quickImageCapture(image_, out_, "interrupted"); }

    // Runs the capture in a child process that kills itself at the point.
    int captureKilledAt(const std::string& point, std::uint64_t value) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs and the archive directory
        // stays as a crash would leave it. The child is needed because the signal ends the whole
        // process.
        const pid_t child = ::fork();
        if (child == 0) {
            CaptureServices services = captureServices();
            services.faultPoint = [&](std::string_view at, std::uint64_t v) {
                if (at == point && v == value) ::kill(::getpid(), SIGKILL);
            };
            // _exit keeps the child from running the test program's own exit handlers. A point
            // that is never reached ends in exit code 0, an error in 1, and the caller sees both
            // as not killed by a signal.
            try {
                runArchive(options(), services);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }

    // Runs the capture here, throwing `error` at the point.
    template <typename Error>
    std::string captureFailingAt(const std::string& point, std::uint64_t value, const char* text) {
        CaptureServices services = captureServices();
        services.faultPoint = [&](std::string_view at, std::uint64_t v) {
            if (at == point && v == value) throw Error(text);
        };
        // Returning the text lets a test tell the injected error from another one. Only ToolError
        // and types derived from it are caught; an empty string means the capture ran to the end.
        try {
            runArchive(options(), services);
        } catch (const ToolError& error) {
            return error.what();
        }
        return {};
    }

    fs::path archive() const { return test::onlyArchiveIn(out_); }

    // Empty on success, so one comparison covers both the outcome and the exact wording of a
    // refusal.
    std::string resumeError(const ResumeOptions& resume) const {
        try {
            resumeArchive(resume, captureServices());
        } catch (const ToolError& error) {
            return error.what();
        }
        return {};
    }

    ResumeOptions plainResume() const {
        ResumeOptions r;
        r.archiveDirectory = archive();
        return r;
    }

    test::TempDir dir_;
    fs::path image_;
    fs::path out_;
    std::string sourceSha_;
};

TEST_F(InterruptedCapture, KilledAnywhereThenResumedGivesTheSameImage) {
    const struct {
        const char* point;
        // A byte offset for read, a chunk number for the chunk points, 0 for the others.
        std::uint64_t value;
        bool resumable;  // the journal still exists
    } cases[] = {
        {"read", 16 * kCaptureMiB, true},  // in the middle of chunk 1
        {"chunk-renamed", 1, true},        // chunk 1 renamed, not yet checkpointed
        {"chunk-committed", 1, true},      // chunk 1 checkpointed
        {"read", 32 * kCaptureMiB, true},  // chunk 2 opened, nothing in it
        {"phase:health", 0, true},
        {"phase:manifest", 0, true},
        {"phase:par2", 0, true},
        {"phase:sha256-list", 0, true},
        {"inventory-written", 0, true},  // status complete, inventory lists
                                         // the journal
        {"journal-unlisted", 0, true},   // the journal still there, no longer listed
        {"journal-removed", 0, false},
        {"phase:catalog", 0, false},
        {"phase:verify", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.value));
        // archive() expects a single archive in out_, so the previous case has to go first.
        fs::remove_all(out_);
        const int status = captureKilledAt(c.point, c.value);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ASSERT_EQ(fs::exists(captureJournalPath(archive())), c.resumable);
        if (c.resumable) {
            EXPECT_EQ(resumeError(plainResume()), "");
        } else {
            // The resume is refused here, but the check below still applies: once the journal is
            // gone the archive must already be complete.
            EXPECT_NE(resumeError(plainResume()), "") << "nothing is left to resume";
        }
        test::expectCompleteArchive(archive(), sourceSha_);
        const auto chunks = test::manifestChunks(archive());
        // 40 MiB in 32 MiB chunks gives two parts, 32 and 8 MiB. A chunk captured again after the
        // kill must not be listed twice.
        EXPECT_EQ(chunks, (std::vector<std::string>{"image.img.zst.part0001", "image.img.zst.part0002"}));
        // Nothing the killed run left half written survives.
        const auto listed = test::runCommand(
            {"sh", "-c",
             "cd '" + archive().string() +
                 "' && find . -type f ! -path ./MANIFEST.sha256 ! -path ./archive.log | sed 's|^\\./||' | "
                 "LC_ALL=C sort > ../present.txt && cut -c 67- MANIFEST.sha256 | LC_ALL=C sort > "
                 "../listed.txt && "
                 "comm -3 ../present.txt ../listed.txt"});
        // cut drops the 64 hex digits and two separator characters before each path. comm -3
        // prints the lines found in just one of the lists, so no output means they are equal; both
        // are sorted with LC_ALL=C because comm needs one common order, and they are written
        // outside the archive so as not to count as present.
        EXPECT_EQ(listed.out, "") << "files not in the inventory, or listed and missing";
    }
}

TEST_F(InterruptedCapture, FailedCaptureIsRetriedWithinTheDirectoryRules) {
    fs::create_directories(dir_ / "evidence/photos/2019");
    test::writeFile(dir_ / "evidence/photos/2019/label.jpg", "label");
    const auto withProvenance = [&] {
        ArchiveOptions o = options();
        o.provenanceDirectory = dir_ / "evidence";
        return o;
    };
    CaptureServices services = captureServices();
    services.faultPoint = [](std::string_view at, std::uint64_t value) {
        // At 32 MiB chunk 1 is complete and chunk 2 has no data yet, so the retry meets finished
        // output as well as a started chunk.
        if (at == "read" && value == 32 * kCaptureMiB) throw ToolError("injected failure");
    };
    EXPECT_THROW(runArchive(withProvenance(), services), ToolError);
    const CaptureJournal journal = readCaptureJournal(archive());
    EXPECT_EQ(journal.state, CaptureState::failed);
    EXPECT_EQ(test::readFile(archive() / "ARCHIVE_STATUS.txt").substr(0, 13), "state=failed\n");

    ResumeOptions retry;
    retry.archiveDirectory = archive();
    retry.retryArchiveId = journal.archive_id;
    // Each refusal below works on the same directory, so the final retry also shows that a refused
    // attempt left it usable.
    ResumeOptions withDrive = retry;
    withDrive.driveNumber = 3;
    EXPECT_EQ(resumeError(withDrive), "archive retry uses the original capture settings");
    ResumeOptions wrongId = retry;
    wrongId.retryArchiveId = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(resumeError(wrongId), "this directory no longer contains the matching failed capture");
    test::writeFile(archive() / "notes.txt", "someone else's");
    EXPECT_EQ(resumeError(retry),
              "unexpected artifact in failed capture: " + (archive() / "notes.txt").string());
    fs::remove(archive() / "notes.txt");

    EXPECT_EQ(resumeError(retry), "");
    test::expectCompleteArchive(archive(), sourceSha_);
    // The retry options do not name the evidence folder; the file still has to arrive, with its
    // path below that folder kept.
    EXPECT_EQ(test::readFile(archive() / "provenance/photos/2019/label.jpg"), "label");
}

TEST_F(InterruptedCapture, FailureAfterTheManifestIsResumedNotRetried) {
    EXPECT_EQ(captureFailingAt<ToolError>("phase:par2", 0, "injected failure"), "injected failure");
    const CaptureJournal journal = readCaptureJournal(archive());
    ASSERT_TRUE(fs::exists(archive() / "manifest.toml"));
    ResumeOptions retry = plainResume();
    retry.retryArchiveId = journal.archive_id;
    // The manifest and the guide written at finalisation are not the failed capture's own.
    EXPECT_EQ(resumeError(retry).substr(0, 39), "unexpected artifact in failed capture: ");
    // Same directory, without the archive id: the plain resume accepts the files that stopped the
    // retry.
    EXPECT_EQ(resumeError(plainResume()), "");
    test::expectCompleteArchive(archive(), sourceSha_);
}

TEST_F(InterruptedCapture, CancelledCaptureIsResumedNotRetried) {
    EXPECT_EQ(captureFailingAt<CancelledError>("read", 16 * kCaptureMiB, "cancelled by user during imaging"),
              "cancelled by user during imaging");
    const CaptureJournal journal = readCaptureJournal(archive());
    // The journal says failed for a cancellation too; the status file tells the two apart, and the
    // retry below is refused because of it.
    EXPECT_EQ(journal.state, CaptureState::failed);
    EXPECT_EQ(test::readFile(archive() / "ARCHIVE_STATUS.txt").substr(0, 18), "state=interrupted\n");
    ResumeOptions retry = plainResume();
    retry.retryArchiveId = journal.archive_id;
    EXPECT_EQ(resumeError(retry), "retry requires the failed archive status");
    // What a write cut short by a crash leaves; the resume writes the file again whole.
    test::writeFile(archive() / "manifest.toml.tolvane-tmp.4242.0", "half");
    EXPECT_EQ(resumeError(plainResume()), "");
    test::expectCompleteArchive(archive(), sourceSha_);
    EXPECT_FALSE(fs::exists(archive() / "manifest.toml.tolvane-tmp.4242.0"));
}

TEST_F(InterruptedCapture, ResumeRefusesAGrownImage) {
    EXPECT_NE(captureFailingAt<CancelledError>("read", 16 * kCaptureMiB, "cancelled by user during imaging"),
              "");
    test::writeFile(image_, test::readFile(image_) + "x");
    ResumeOptions r = plainResume();
    r.allowSourceMismatch = true;
    // allowSourceMismatch does not lift the size check: one added byte makes 41943041 against
    // 41943040, and that is refused.
    EXPECT_EQ(resumeError(r), "the image file is " + std::to_string(40 * kCaptureMiB + 1) +
                                  " bytes but the capture was of " + std::to_string(40 * kCaptureMiB) +
                                  " bytes; refusing to resume from a different file");
}

// SIGINT while the capture is paused at a checkpoint: exit status 4, an
// interrupted and resumable archive, and `resume` finishes it.
TEST(CaptureSignals, InterruptGivesStatusFourAndAResumableArchive) {
    test::TempDir dir;
    const fs::path image = dir / "disk.raw";
    test::writeFile(image, test::diskLikeBytes(20 * kCaptureMiB, 5));
    fs::create_directories(dir / "control");
    // Has to exist before the program starts, so that the capture pauses rather than finishing
    // before the signal.
    test::writeFile(dir / "control/pause", "");
    test::ChildProcess capture({test::cliPath(), "--porcelain", "--control-dir", (dir / "control").string(),
                                "archive", "--from-image", image.string(), "--out", (dir / "out").string(),
                                "--zstd-level", "1", "--par2-redundancy", "5"});
    bool paused = false;
    // Reading up to the paused event ties the signal to a known state. An empty line ends the loop
    // too, and paused then stays false.
    for (std::string line = capture.readLine(); !line.empty(); line = capture.readLine()) {
        const auto event = nlohmann::json::parse(line);
        if (event["e"] == "capture-state" && event["state"] == "paused") {
            paused = true;
            break;
        }
    }
    ASSERT_TRUE(paused);
    capture.signal(SIGINT);
    EXPECT_EQ(capture.wait(), 4);
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    EXPECT_EQ(test::readFile(archive / "ARCHIVE_STATUS.txt").substr(0, 18), "state=interrupted\n");
    // One chunk was checkpointed before the interrupt, so the resume has finished work to build
    // on.
    EXPECT_EQ(readCaptureJournal(archive).chunks.size(), 1u);

    fs::remove(dir / "control/pause");
    const auto resumed = test::runCommand({test::cliPath(), "--porcelain", "resume", archive.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const auto events = test::porcelainLines(resumed.out);
    const auto phases = test::eventsNamed(events, "phase");
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front()["name"], "resume-check");
    const auto result = test::eventsNamed(events, "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["cmd"], "resume");
    EXPECT_EQ(result[0]["archive_dir"], archive.string());
    test::expectCompleteArchive(archive, test::sha256Of(image));
}

}  // namespace
}  // namespace tvn
