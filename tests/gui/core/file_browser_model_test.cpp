// The file browser's model over a scripted engine: which words each operation
// runs, what it makes of the events, and the status line it leaves.
#include "core/file_browser_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fake_engine.h"
#include "core/shell_test_support.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

using test::ManualQueue;

// An engine that answers by operation: "volumes" (browse of the archive),
// "folder" (browse of a path), "extract" and "catalog". Each answer is the
// lines it prints and its status; "wait" makes it wait for the cancel marker
// and then end with status 2. Every word list is appended to words.log.
class BrowserEngine {
public:
    struct Answer {
        std::vector<std::string> lines;
        int status = 0;
        bool wait = false;
    };
    explicit BrowserEngine(const std::map<std::string, Answer>& answers) {
        std::string script =
            "#!/bin/sh\nctl=$3\nshift 3\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "words.log").string() +
            "'\n"
            "case \"$1:$2\" in\n"
            "  reader-worker:browse) if [ $# -gt 3 ]; then key=folder; else key=volumes; fi ;;\n"
            "  reader-worker:extract-files) key=extract ;;\n"
            "  index-image:*) key=catalog ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n"
            "case \"$key\" in\n";
        for (const auto& [key, answer] : answers) {
            script += "  " + key + ")\n";
            for (const auto& line : answer.lines) script += "    printf '%s\\n' '" + line + "'\n";
            if (answer.wait) script += "    while [ ! -e \"$ctl/cancel\" ]; do sleep 0.02; done\n";
            script += "    exit " + std::to_string(answer.status) + " ;;\n";
        }
        script += "  *) exit 1 ;;\nesac\n";
        test::writeScript(dir_ / "engine", script);
    }
    std::filesystem::path cli() const { return dir_ / "engine"; }
    std::vector<std::string> words() const {
        return std::filesystem::exists(dir_ / "words.log") ? test::splitLines(test::slurp(dir_ / "words.log"))
                                                           : std::vector<std::string>{};
    }
    const test::TempDir& dir() const { return dir_; }

private:
    test::TempDir dir_;
};

const std::string kVolumes[] = {
    R"({"e":"image-volume","number":1,"filesystem":"ext4","volume_label":"home"})",
    R"({"e":"image-volume","number":2,"filesystem":"apfs","partition_name":"Data"})",
};

// Runs an operation to its end on the test's main queue.
template <typename Start>
void finish(ManualQueue& queue, Start start) {
    bool done = false;
    start([&] { done = true; });
    queue.runUntil([&] { return done; });
}

// Extracts the selection into `destination` and waits for the outcome.
FileBrowserModel::ExtractOutcome extractInto(ManualQueue& queue, FileBrowserModel& model,
                                             const std::filesystem::path& destination, bool skipUnsupported) {
    FileBrowserModel::ExtractOutcome outcome;
    finish(queue, [&](auto done) {
        model.extract(destination, skipUnsupported, [&, done](auto o) {
            outcome = o;
            done();
        });
    });
    return outcome;
}

TEST(FileBrowserModel, ListsTheVolumesThenTheFirstRoot) {
    BrowserEngine engine({{"volumes", {{kVolumes[0], kVolumes[1]}}},
                          {"folder",
                           {{R"({"e":"image-file","path":"docs","directory":true})",
                             R"({"e":"image-file","path":"a.txt","size":12,"named_streams":1})"}}}});
    ManualQueue queue;
    auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
    EXPECT_EQ(model->status(), "Reading volumes\xE2\x80\xA6");
    finish(queue, [&](auto done) { model->loadVolumes(done); });
    ASSERT_EQ(model->volumes().size(), 2u);
    EXPECT_EQ(model->volumes()[0].label, "Volume 1 \xE2\x80\x94 ext4 (home)");
    EXPECT_EQ(model->volumes()[1].label, "Volume 2 \xE2\x80\x94 apfs (Data)");
    EXPECT_EQ(model->volume(), 1);
    EXPECT_EQ(model->path(), "");
    EXPECT_TRUE(model->loaded());
    ASSERT_EQ(model->entries().size(), 2u);
    EXPECT_EQ(model->entries()[1], (FileBrowserModel::Entry{"a.txt", false, 12, "", 1}));
    EXPECT_EQ(model->status(), "2 items. Select a file or folder, or extract this folder.");
    EXPECT_EQ(engine.words(), (std::vector<std::string>{"reader-worker browse /arch/A",
                                                        "reader-worker browse /arch/A --volume 1 --path /"}));
    // Known volumes are not listed again.
    finish(queue, [&](auto done) { model->loadVolumes(done); });
    EXPECT_EQ(engine.words().size(), 2u);
}

// A folder the engine says is not listed in full says so in the status line;
// one it calls intact, or says nothing of, reads as before.
TEST(FileBrowserModel, AFolderListedIncompletelySaysSo) {
    const std::string entries[] = {R"({"e":"image-file","path":"DOCS/A.TXT","size":3})",
                                   R"({"e":"image-file","path":"DOCS/B.TXT","size":3})"};
    const std::string plain = "2 items. Select a file or folder, or extract this folder.";
    const struct {
        std::string folderEvent;  // before the entries; empty for none
        std::string status;
    } cases[] = {
        {R"({"e":"image-folder","path":"DOCS","state":"partial","detail":"listed without the FAT )"
         R"(directory records in its unreadable bytes"})",
         "2 items; this folder's listing is incomplete (listed without the FAT directory records in its "
         "unreadable bytes), so some of its files may be missing. Select a file or folder, or extract this "
         "folder."},
        {R"({"e":"image-folder","path":"DOCS","state":"partial","detail":""})",
         "2 items; this folder's listing is incomplete, so some of its files may be missing. Select a file "
         "or folder, or extract this folder."},
        {R"({"e":"image-folder","path":"DOCS","state":"intact","detail":""})", plain},
        {"", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folderEvent);
        std::vector<std::string> lines;
        if (!c.folderEvent.empty()) lines.push_back(c.folderEvent);
        lines.insert(lines.end(), std::begin(entries), std::end(entries));
        BrowserEngine engine({{"volumes", {{kVolumes[0]}}}, {"folder", {lines}}});
        ManualQueue queue;
        auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
        finish(queue, [&](auto done) { model->loadVolumes(done); });
        finish(queue, [&](auto done) { model->loadFolder("DOCS", done); });
        EXPECT_EQ(model->entries().size(), 2u);
        EXPECT_EQ(model->status(), c.status);
    }
}

TEST(FileBrowserModel, NoVolumeAndFailedListingsPublishNothing) {
    BrowserEngine engine(
        {{"volumes", {{}}},
         {"folder",
          {{R"({"e":"image-file","path":"x"})", R"({"e":"log","level":"error","msg":"boom"})"}, 2}}});
    ManualQueue queue;
    auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
    finish(queue, [&](auto done) { model->loadVolumes(done); });
    EXPECT_EQ(model->status(), "No volumes were found.");
    EXPECT_EQ(engine.words().size(), 1u);
    finish(queue, [&](auto done) { model->loadVolumes(done); });
    EXPECT_EQ(engine.words().size(), 2u) << "with no volume, the listing runs again";

    model->setVolume(3);
    finish(queue, [&](auto done) { model->loadFolder("docs/old", done); });
    EXPECT_EQ(engine.words().back(), "reader-worker browse /arch/A --volume 3 --path docs/old");
    EXPECT_TRUE(model->entries().empty());
    EXPECT_FALSE(model->loaded());
    EXPECT_EQ(model->path(), "docs/old");
    EXPECT_EQ(model->status(), "boom");
}

TEST(FileBrowserModel, ExtractionRefusalsAndOutcomes) {
    const std::string folder = R"({"e":"image-file","path":"dir/ok.txt","size":3})";
    const std::string odd = R"({"e":"image-file","path":"dir/link","unsupported_reason":"symbolic link"})";
    const struct {
        std::vector<std::string> lines;
        int status;
        const char* statusPrefix;
        bool unsupported;
    } cases[] = {
        {{R"({"e":"result","cmd":"extract-files","skipped_entries":0})"},
         0,
         "Extraction complete. Files and",
         false},
        {{R"({"e":"progress","phase":"extract","pct":99.9})",
          R"({"e":"result","cmd":"extract-files","skipped_entries":3,"incomplete_files":1,"incomplete_streams":1})"},
         2,
         "Extraction finished with missing or skipped items (3 unsupported skipped, 2 incomplete). Files and",
         false},
        {{R"({"e":"result","cmd":"extract-files","skipped_entries":0,"incomplete_files":4})"},
         2,
         "Extraction finished with missing bytes. Files and",
         false},
        {{R"({"e":"problem","code":"unsupported-entries","title":"t","detail":"dir/link: symbolic link"})",
          R"({"e":"log","level":"error","msg":"unsupported entries"})"},
         2,
         "unsupported entries",
         true},
        {{R"({"e":"result","cmd":"extract-files","skipped_entries":5})",
          R"({"e":"log","level":"error","msg":"x"})"},
         3,
         "x",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusPrefix);
        BrowserEngine engine(
            {{"volumes", {{kVolumes[0]}}}, {"folder", {{folder, odd}}}, {"extract", {c.lines, c.status}}});
        ManualQueue queue;
        auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
        std::vector<std::string> seen;
        const auto watch = model->observe([&] { seen.push_back(model->status()); });
        finish(queue, [&](auto done) { model->loadVolumes(done); });

        // An entry that cannot be extracted is refused without a run.
        model->setSelection("dir/link");
        FileBrowserModel::ExtractOutcome outcome;
        outcome = extractInto(queue, *model, engine.dir() / "out", false);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(engine.words().size(), 2u);
        // So is a destination that exists.
        model->setSelection(std::nullopt);
        outcome = extractInto(queue, *model, engine.dir().path(), false);
        EXPECT_EQ(model->status(), "Choose a folder name that does not already exist.");

        // A selection that is not listed extracts the listed folder (the root here).
        model->setSelection("elsewhere");
        outcome = extractInto(queue, *model, engine.dir() / "out", true);
        EXPECT_EQ(engine.words().back(), "reader-worker extract-files /arch/A " +
                                             (engine.dir() / "out").string() +
                                             " --volume 1 --path / --skip-unsupported");
        EXPECT_EQ(outcome.exitCode, c.status);
        EXPECT_EQ(outcome.unsupported.has_value(), c.unsupported);
        EXPECT_EQ(model->status().rfind(c.statusPrefix, 0), 0u) << model->status();
        if (c.lines.size() == 2 && c.lines[0].find("progress") != std::string::npos) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), "Extracting\xE2\x80\xA6 99%"), seen.end());
        }
        EXPECT_FALSE(model->running());
    }
}

// An extraction that ends with status 2 names what is wrong with the files,
// with counts that add up to everything not intact: bytes missing, and every
// byte read but through metadata that failed a check (unconfirmed; a file with
// missing bytes may have been read that way too, so the others are "other").
// The oldest engine counts everything not intact as incomplete, and so does one
// whose counts do not add up: it is taken at that word, without a breakdown.
// The engine before the missing-bytes keys counted missing bytes alone as
// incomplete and the unconfirmed apart.
TEST(FileBrowserModel, ExtractionStatusNamesMissingAndUnconfirmedBytesApart) {
    const std::string unconfirmedOne =
        "1 file was read through metadata that failed a check, so its bytes may be wrong. ";
    const std::string missingOne = "1 file has missing bytes (written as zeros). ";
    const std::string otherOne =
        "1 other file was read in full, but through metadata that failed a check, so its bytes may be "
        "wrong. ";
    // The counts of a current engine: not intact, with missing bytes, unconfirmed.
    const auto counts = [](int skipped, int files, int missingFiles, int unconfirmedFiles, int streams,
                           int missingStreams, int unconfirmedStreams) {
        return R"("skipped_entries":)" + std::to_string(skipped) + R"(,"incomplete_files":)" +
               std::to_string(files) + R"(,"missing_bytes_files":)" + std::to_string(missingFiles) +
               R"(,"unconfirmed_files":)" + std::to_string(unconfirmedFiles) + R"(,"incomplete_streams":)" +
               std::to_string(streams) + R"(,"missing_bytes_streams":)" + std::to_string(missingStreams) +
               R"(,"unconfirmed_streams":)" + std::to_string(unconfirmedStreams);
    };
    const struct {
        std::string result;  // the fields after "cmd"
        std::string status;  // before "Files and extraction-report.ndjson: "
    } cases[] = {
        // An older engine.
        {R"("skipped_entries":0,"incomplete_files":12,"incomplete_streams":0)",
         "Extraction finished with missing bytes. "},
        {R"("skipped_entries":2,"incomplete_files":1)",
         "Extraction finished with missing or skipped items (2 unsupported skipped, 1 incomplete). "},
        // The engine before the missing-bytes keys.
        {R"("skipped_entries":0,"incomplete_files":0,"unconfirmed_files":2,"incomplete_streams":0,)"
         R"("unconfirmed_streams":0)",
         "Extraction finished; 2 files were read through metadata that failed a check, so their bytes may "
         "be wrong. "},
        {R"("skipped_entries":1,"incomplete_files":1,"unconfirmed_files":1,"incomplete_streams":0,)"
         R"("unconfirmed_streams":0)",
         "Extraction finished with missing or skipped items (1 unsupported skipped, 2 incomplete). " +
             missingOne + otherOne},
        // Every byte read, some through a failed check.
        {counts(0, 12, 0, 12, 0, 0, 0),
         "Extraction finished; 12 files were read through metadata that failed a check, so their bytes may "
         "be wrong. "},
        {counts(0, 1, 0, 1, 0, 0, 0), "Extraction finished; " + unconfirmedOne},
        {counts(0, 0, 0, 0, 1, 0, 1),
         "Extraction finished; 1 named stream was read through metadata that failed a check, so its bytes "
         "may be wrong. "},
        {counts(0, 2, 0, 2, 3, 0, 3),
         "Extraction finished; 2 files and 3 named streams were read through metadata that failed a check, "
         "so their bytes may be wrong. "},
        // Bytes missing, counted as the unconfirmed ones are.
        {counts(0, 1, 1, 0, 0, 0, 0), "Extraction finished with missing bytes. " + missingOne},
        {counts(0, 3, 3, 0, 1, 1, 0),
         "Extraction finished with missing bytes. 3 files and 1 named stream have missing bytes (written as "
         "zeros). "},
        // Both: the unconfirmed ones are named as others, never as all that went through a failed check.
        {counts(0, 2, 1, 1, 0, 0, 0), "Extraction finished with missing bytes. " + missingOne + otherOne},
        {counts(0, 3, 2, 1, 1, 0, 1),
         "Extraction finished with missing bytes. 2 files have missing bytes (written as zeros). 1 other "
         "file "
         "and 1 other named stream were read in full, but through metadata that failed a check, so their "
         "bytes may be wrong. "},
        // Either beside skipped entries: the parenthesis counts everything not intact.
        {counts(3, 1, 0, 1, 0, 0, 0),
         "Extraction finished with missing or skipped items (3 unsupported skipped, 1 incomplete). " +
             unconfirmedOne},
        {counts(3, 2, 1, 1, 0, 0, 0),
         "Extraction finished with missing or skipped items (3 unsupported skipped, 2 incomplete). " +
             missingOne + otherOne},
        {counts(3, 0, 0, 0, 0, 0, 0),
         "Extraction finished with missing or skipped items (3 unsupported skipped). "},
        // Status 2 with nothing counted: as before, something is missing.
        {counts(0, 0, 0, 0, 0, 0, 0), "Extraction finished with missing bytes. "},
        // Folders not listed in full, alone or beside the rest; none counted is as before.
        {counts(0, 0, 0, 0, 0, 0, 0) + R"(,"incomplete_folders":1)",
         "Extraction finished; 1 folder was not listed in full, so files in it may be missing. "},
        {counts(0, 2, 0, 2, 0, 0, 0) + R"(,"incomplete_folders":2)",
         "Extraction finished; 2 files were read through metadata that failed a check, so their bytes may "
         "be wrong. 2 folders were not listed in full, so files in them may be missing. "},
        {counts(0, 1, 1, 0, 0, 0, 0) + R"(,"incomplete_folders":1)",
         "Extraction finished with missing bytes. " + missingOne +
             "1 folder was not listed in full, so files in it may be missing. "},
        {counts(2, 0, 0, 0, 0, 0, 0) + R"(,"incomplete_folders":3)",
         "Extraction finished with missing or skipped items (2 unsupported skipped, 3 incomplete folders). "
         "3 folders were not listed in full, so files in them may be missing. "},
        {counts(0, 0, 0, 0, 0, 0, 0) + R"(,"incomplete_folders":0)",
         "Extraction finished with missing bytes. "},
        // Counts that do not add up never make fewer files doubtful than incomplete_* says.
        {counts(0, 5, 1, 1, 0, 0, 0), "Extraction finished with missing bytes. "},
        {counts(2, 5, 1, 1, 0, 0, 0),
         "Extraction finished with missing or skipped items (2 unsupported skipped, 5 incomplete). "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        BrowserEngine engine(
            {{"volumes", {{kVolumes[0]}}},
             {"folder", {{R"({"e":"image-file","path":"a.txt","size":3})"}}},
             {"extract", {{R"({"e":"result","cmd":"extract-files",)" + c.result + "}"}, 2}}});
        ManualQueue queue;
        auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
        finish(queue, [&](auto done) { model->loadVolumes(done); });
        FileBrowserModel::ExtractOutcome outcome;
        outcome = extractInto(queue, *model, engine.dir() / "out", false);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(model->status(),
                  c.status + "Files and extraction-report.ndjson: " + (engine.dir() / "out").string());
    }
}

TEST(FileBrowserModel, ExtractionIntoANewFolderNeverReusesAName) {
    BrowserEngine engine({{"volumes", {{kVolumes[0]}}},
                          {"folder", {{R"({"e":"image-file","path":"a.txt","size":1})"}}},
                          {"extract", {{R"({"e":"result","cmd":"extract-files","skipped_entries":0})"}, 0}}});
    ManualQueue queue;
    auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
    finish(queue, [&](auto done) { model->loadVolumes(done); });
    std::filesystem::create_directory(engine.dir() / "Recovered");
    FileBrowserModel::ExtractOutcome outcome;
    finish(queue, [&](auto done) {
        model->extractIntoNewFolder(engine.dir().path(), "Recovered", false, [&, done](auto o) {
            outcome = o;
            done();
        });
        // Busy from the start: a second request is refused at once.
        EXPECT_TRUE(model->running());
        bool refused = false;
        model->extractIntoNewFolder(engine.dir().path(), "Recovered", false,
                                    [&](auto o) { refused = o.exitCode == 2; });
        EXPECT_TRUE(refused);
    });
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(engine.words().back(), "reader-worker extract-files /arch/A " +
                                         (engine.dir() / "Recovered (2)").string() + " --volume 1 --path /");
    EXPECT_FALSE(model->running());
}

TEST(FileBrowserModel, CancelEndsTheRunAsCancelledWhateverItsStatus) {
    BrowserEngine engine({{"catalog", {{R"({"e":"log","level":"info","msg":"started"})"}, 2, true}}});
    ManualQueue queue;
    auto model = FileBrowserModel::create("/arch/A", engine.cli(), queue);
    bool done = false;
    model->buildCatalog([&] { done = true; });
    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->status(), "Building file catalog\xE2\x80\xA6");
    // A second operation while one runs changes nothing.
    bool second = false;
    model->loadFolder("x", [&] { second = true; });
    EXPECT_TRUE(second);
    EXPECT_EQ(model->path(), "");
    // The engine has started once its first event is in.
    queue.runUntil([&] { return !engine.words().empty(); });
    model->cancel();
    EXPECT_EQ(model->status(), "Cancelling\xE2\x80\xA6");
    queue.runUntil([&] { return done; });
    EXPECT_EQ(model->status(), "Cancelled. Unfinished output retains an INCOMPLETE marker.");
    EXPECT_FALSE(model->running());
    EXPECT_EQ(engine.words(), std::vector<std::string>{"index-image /arch/A"});
}

TEST(FileBrowserModel, AnEngineThatCannotStartShowsWhy) {
    ManualQueue queue;
    auto model = FileBrowserModel::create(
        "/arch/A", "/nonexistent/engine", queue,
        [](const std::filesystem::path&, const std::vector<std::string>&) -> std::shared_ptr<CliJob> {
            throw std::runtime_error("no engine here");
        });
    finish(queue, [&](auto done) { model->buildCatalog(done); });
    EXPECT_EQ(model->status(), "no engine here");
    EXPECT_FALSE(model->running());
}

TEST(FileBrowserModel, ExtractionFoldersAreDatedAndNeverReused) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 9;
    local.tm_hour = 7;
    local.tm_min = 5;
    local.tm_sec = 4;
    local.tm_isdst = -1;
    EXPECT_EQ(FileBrowserModel::destinationBaseName(std::mktime(&local)),
              "Recovered files 2024-03-09 070504");

    test::TempDir dir;
    EXPECT_EQ(FileBrowserModel::freshDestination(dir.path(), "R"), dir / "R");
    std::filesystem::create_directory(dir / "R");
    std::filesystem::create_directory(dir / "R (2)");
    std::filesystem::create_symlink(dir / "nowhere", dir / "R (3)");  // a dangling link occupies its name
    EXPECT_EQ(FileBrowserModel::freshDestination(dir.path(), "R"), dir / "R (4)");
}

TEST(FileBrowserModel, EntryNamesAreTheLastNonEmptyPiece) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/", "b"}, {"/", "/"}, {"", ""}, {"//", "//"}, {"x", "x"}, {"dir/file.txt", "file.txt"}};
    for (const auto& [id, name] : cases) {
        FileBrowserModel::Entry entry;
        entry.id = id;
        EXPECT_EQ(entry.name(), name) << id;
    }
}

}  // namespace
}  // namespace tolvane
