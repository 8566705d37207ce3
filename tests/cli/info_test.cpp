/*
 * Runs the command-line `info` against captures made once for the whole suite and checks its plain
 * text, its porcelain result event and its exit status. Suite setup makes a one-chunk archive, a
 * two-chunk archive and a capture cancelled partway, all below one temporary folder. The tests
 * share these through static members and read them in place; a test that needs a damaged or
 * reduced archive works on its own copy, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive/capture_journal.h"
#include "capture/archive_command.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// One finished archive and one capture stopped after its first chunk.
class InfoCommand : public ::testing::Test {
protected:
    // One options object serves all three captures, so a setting made for an earlier capture stays
    // in force for the later ones. Reordering these blocks changes what gets captured.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        test::writeFile(*dir_ / "disk.raw", test::diskLikeBytes(20u << 20, 4));
        ArchiveOptions options;
        options.sourceImage = *dir_ / "disk.raw";
        options.outputDirectory = *dir_ / "finished";
        options.zstdLevel = 1;
        options.par2RedundancyPercent = 5;
        options.label = "Info Disk";
        options.notes = "kept for info";
        options.provenance.owner = "Ada";
        options.provenance.in_use_to = "2020";
        finished_ = runArchive(options, captureServices());

        // With 16 MiB chunks the 20 MiB image splits into 16 MiB and 4 MiB, which gives the two
        // chunks that the recovery test counts.
        options.outputDirectory = *dir_ / "two-chunks";
        options.chunkSizeBytes = 16u << 20;
        options.frameSpanBytes = 4u << 20;
        twoChunks_ = runArchive(options, captureServices());

        // The 16 MiB chunk size from the previous capture still applies here, so the stop at 16
        // MiB falls exactly on the first chunk boundary: one chunk is committed and 4 MiB remain.
        options.outputDirectory = *dir_ / "stopped";
        CaptureServices services = captureServices();
        services.faultPoint = [](std::string_view at, std::uint64_t value) {
            if (at == "read" && value == (16u << 20))
                throw CancelledError("cancelled by user during imaging");
        };
        // Cancellation is the expected outcome and passes silently. A normal return or another
        // standard exception is recorded as a failure without throwing, so setup still goes on to
        // look for the folder.
        try {
            runArchive(options, services);
            ADD_FAILURE() << "the capture was not stopped";
        } catch (const CancelledError&) {
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        // The call threw instead of returning a path, so the capture's folder has to be found on
        // disk.
        stopped_ = test::onlyArchiveIn(*dir_ / "stopped");
    }
    static void TearDownTestSuite() { delete dir_; }

    // Owned by the suite: allocated in setup and deleted in teardown. The three paths below point
    // inside it and mean nothing after that.
    static test::TempDir* dir_;
    static fs::path finished_;
    static fs::path twoChunks_;
    static fs::path stopped_;
};

test::TempDir* InfoCommand::dir_ = nullptr;
fs::path InfoCommand::finished_;
fs::path InfoCommand::twoChunks_;
fs::path InfoCommand::stopped_;

TEST_F(InfoCommand, FinishedArchiveFromItsManifest) {
    const auto terminal = runCommand({test::cliPath(), "info", finished_.string()});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    const std::string& out = terminal.out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "archive=" + finished_.string());
    // The newline at both ends makes each entry match a whole line, so "owner=Ada" followed by
    // more text would not pass. The first output line has no newline before it, which is why it is
    // compared separately above.
    for (const char* line :
         {"\nstatus=complete\n", "\ntool=tolvane-cli version=2.5.1\n", "\nlabel=Info Disk\n", "\nowner=Ada\n",
          "\nin_use_to=2020\n",
          "\nsource_drive=-1 size=20.00 MiB bus=ImageFile "
          "model=disk.raw serial=\n",
          "\nread_errors=0 read_error_bytes=0 affected_files=0\n",
          "\nfiles_index=missing skipped_report=missing\n",
          "\nconsistency=image-file rescue_mode=none source_health= signature_declared=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("computer="), std::string::npos) << "empty provenance prints no line";

    const auto porcelain = runCommand({test::cliPath(), "--porcelain", "info", finished_.string()});
    const auto result = test::eventsNamed(test::porcelainLines(porcelain.out), "result");
    ASSERT_EQ(result.size(), 1u);
    const auto& r = result[0];
    std::vector<std::string> keys;
    // The keys are gathered only for the count at the end, which makes adding or dropping a field
    // of the result event fail this test.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(r["cmd"], "info");
    EXPECT_EQ(r["status"], "complete");
    EXPECT_EQ(r["drive_number"], -1);
    EXPECT_EQ(r["chunks"], 1);
    EXPECT_EQ(r["raw_image_size"], 20u << 20);
    EXPECT_EQ(r["par2_redundancy_percent"], 5);
    EXPECT_EQ(r["resumable"], false);
    EXPECT_EQ(r["archive_id"].get<std::string>().size(), 64u);
    EXPECT_EQ(r["capture_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(r["recovery"], "complete");
    EXPECT_EQ(r["recovery_covered_chunks"], 1);
    EXPECT_EQ(keys.size(), 49u);
}

// The result says how many chunks their recovery data covers, counted as
// build-recovery --status counts them; an inventory that cannot be read makes
// it unknown, never a failure of info.
TEST_F(InfoCommand, SaysHowManyChunksTheRecoveryDataCovers) {
    // Each case alters a fresh copy of the two-chunk archive, then names the recovery word and
    // covered count expected from it.
    const struct {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string recovery;
        int covered;
    } cases[] = {
        {"whole", [](const fs::path&) {}, "complete", 2},
        {"second chunk's set removed",
         [](const fs::path& archive) {
             // Only the .par2 files of chunk 2 go; the chunk itself shares the prefix but not the
             // extension, so it stays. That leaves chunk 1 covered: 1 of 2, "partial".
             for (const auto& entry : fs::directory_iterator(archive))
                 if (entry.path().filename().string().starts_with("image.img.zst.part0002.") &&
                     entry.path().extension() == ".par2")
                     fs::remove(entry.path());
         },
         "partial", 1},
        {"every set removed",
         [](const fs::path& archive) {
             for (const auto& entry : fs::directory_iterator(archive))
                 if (entry.path().extension() == ".par2") fs::remove(entry.path());
         },
         "pending", 0},
        {"inventory unreadable", [](const fs::path& archive) { fs::remove(archive / "MANIFEST.sha256"); },
         "unknown", 0},
    };
    for (const auto& c : cases) {
        // A new copy per case keeps removals from adding up or reaching the shared archive.
        test::TempDir copy;
        fs::copy(twoChunks_, copy / "archive", fs::copy_options::recursive);
        c.change(copy / "archive");
        const auto run = runCommand({test::cliPath(), "--porcelain", "info", (copy / "archive").string()});
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        const auto result = test::eventsNamed(test::porcelainLines(run.out), "result");
        ASSERT_EQ(result.size(), 1u) << c.name;
        // The chunk total must stay 2 in every case, even with MANIFEST.sha256 gone; only the
        // coverage may change.
        EXPECT_EQ(result[0]["chunks"], 2) << c.name;
        EXPECT_EQ(result[0]["recovery"], c.recovery) << c.name;
        EXPECT_EQ(result[0]["recovery_covered_chunks"], c.covered) << c.name;
        // The second command must agree with `info`, for example " recovery=partial covered=1
        // total=2". The unreadable inventory is left out of this comparison.
        if (c.recovery != "unknown") {
            const auto status =
                runCommand({test::cliPath(), "build-recovery", "--status", (copy / "archive").string()});
            EXPECT_NE(status.out.find(" recovery=" + c.recovery + " covered=" + std::to_string(c.covered) +
                                      " total=2"),
                      std::string::npos)
                << c.name << ": " << status.out;
        }
    }
}

TEST_F(InfoCommand, InterruptedCaptureFromItsJournal) {
    // The id differs between captures, so the expected value is taken from the journal itself.
    const CaptureJournal journal = readCaptureJournal(stopped_);
    const auto terminal = runCommand({test::cliPath(), "info", stopped_.string()});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    // The whole output is compared, so an extra, missing or reordered line fails. The byte counts
    // come out as 16777216 committed of 20971520.
    EXPECT_EQ(terminal.out,
              "archive=" + stopped_.string() + "\nstatus=interrupted\ncapture_id=" + journal.archive_id +
                  "\nraw_committed=" + std::to_string(16u << 20) +
                  "\nraw_source_size=" + std::to_string(20u << 20) + "\nchunks=1\nresumable=1\n");
    const auto porcelain = runCommand({test::cliPath(), "--porcelain", "info", stopped_.string()});
    const auto result = test::eventsNamed(test::porcelainLines(porcelain.out), "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["resumable"], true);
    EXPECT_EQ(result[0]["files_index"], false);
    EXPECT_EQ(result[0]["archive_id"], journal.archive_id);
    EXPECT_EQ(result[0]["consistency"], "strict");
}

TEST_F(InfoCommand, StatusFileIsReadTolerantly) {
    test::TempDir copy;
    // Only the journal is copied, so `info` must recognise the folder by it alone and has no
    // status file to take the state from.
    fs::copy_file(stopped_ / "capture-state.toml", copy / "capture-state.toml");
    const auto missing = runCommand({test::cliPath(), "info", copy.path().string()});
    EXPECT_NE(missing.out.find("\nstatus=failed\n"), std::string::npos) << "the journal's own state word";
    // Covers three oddities at once: a line without "=" is passed over, blanks and the carriage
    // return around key and value are dropped, and the first state wins, giving "paused" rather
    // than "complete".
    test::writeFile(copy / "ARCHIVE_STATUS.txt", "no equals sign\n state = paused \r\nstate=complete\n");
    const auto odd = runCommand({test::cliPath(), "info", copy.path().string()});
    EXPECT_NE(odd.out.find("\nstatus=paused\n"), std::string::npos) << odd.out;
}

TEST_F(InfoCommand, RefusesWhatIsNotAnArchive) {
    // The second case starts with a valid archive, so the extra argument alone causes the refusal.
    // The third names the parent of the capture folders, which holds archives further down but is
    // not one itself.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {{{}, "info requires an archive directory"},
                 {{finished_.string(), "second"}, "unknown argument: second"},
                 {{dir_->path().string()},
                  "not an archive directory (no manifest or capture journal): " + dir_->path().string()}};
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath(), "info"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = runCommand(argv);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace tvn
