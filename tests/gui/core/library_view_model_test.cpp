// The Archives page's model: the scan over real archives written by the real
// engine, copy notes, the summary texts, the archive jobs, check-all, the
// scheduled check and the file search.
#include "core/library_view_model.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/app_model.h"
#include "core/engine_archives.h"
#include "core/fake_systemd.h"
#include "core/job_view_model.h"
#include "core/shell_test_support.h"
#include "support/tree_output.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::ManualQueue;
using test::ScriptedAnswer;
using test::ScriptedJobService;
using test::TempDir;

// ---------------------------------------------------------------- helpers

// A job service over the real engine.
class RealEngine : public JobService {
public:
    const fs::path& cliPath() const override { return path_; }
    // Constant false, because this service keeps no record of the jobs it starts: a caller that
    // asks is told the engine is idle even while one is running.
    bool isBusy() const override { return false; }
    // Heavy and quiet jobs take the same path here, straight to CliJob::start. No rule of one
    // heavy job at a time is kept, so a test that wants jobs one after another has to wait for
    // each, as JobStarterLog::run() does.
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override {
        return startQuery(words);
    }
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) override {
        return CliJob::start(path_, words);
    }

private:
    // Set by the build. archives() derives its shared fixture folder from the same macro, so the
    // engine that writes the fixture and the engine these tests run are the same program.
    fs::path path_ = TVN_CLI_PATH;
};

// Records the heavy jobs asked for; run() starts them for real, as the app's
// job window would, and calls the completion with the finished job.
struct JobStarterLog {
    // One request as the model made it. The completion is kept with the words so that run() can
    // carry the job out later, or a test can look at the request and never run it.
    struct Start {
        std::string title;
        std::vector<std::string> words;
        LibraryViewModel::JobCompletion onFinished;
    };
    // In the order asked. run() leaves its entry in place, so starts.back() can still be read
    // after the job has finished; a test that wants the list empty clears it itself.
    std::vector<Start> starts;
    // The returned callback captures this log by pointer, so the log has to outlive the model that
    // holds the callback and must not move in the meantime.
    LibraryViewModel::JobStarter starter() {
        return [this](const std::string& title, const std::vector<std::string>& words,
                      LibraryViewModel::JobCompletion done) {
            starts.push_back({title, words, std::move(done)});
        };
    }
    // Runs the last start through the engine and hands its finished view model on.
    std::shared_ptr<JobViewModel> run(JobService& engine, ManualQueue& queue) {
        // A copy, not a reference: a completion may ask for another job, and the push_back in
        // starter() could then move the vector's elements while this one is still in use.
        auto start = starts.back();
        auto model = JobViewModel::create(engine.startHeavy(start.words), start.title, false, queue);
        // Attached before the queue is turned below, so the completion already has its receiver
        // when the end of the job is observed.
        model->onFinished = start.onFinished;
        // Returning from here means the job's end was observed, not that a rescan it set off is
        // over. Tests that look at cards afterwards wait for the model separately.
        queue.runUntil([&] { return model->completionObserved(); });
        return model;
    }
};

// Answers the library's questions from a script and records them.
struct ScriptedPanels : LibraryPanels {
    // Used from the front, one per question. An entry of nullopt and an empty list both answer as
    // a cancelled dialog would.
    std::vector<std::optional<std::string>> folders;
    // Used from the front, one per question. Once they run out the answer is false, so a test must
    // queue a true for each question it wants to go ahead.
    std::vector<bool> confirmations;
    std::vector<std::string> asked;  // titles, in order
    // Title and message of each notice, in order. Tests wait on this list, since a notice can
    // arrive only after a scan has ended.
    std::vector<std::pair<std::string, std::string>> informed;
    std::vector<std::string> confirmMessages;
    std::optional<std::string> chooseDirectory(const std::string& title, const std::string&,
                                               const std::string&) override {
        asked.push_back(title);
        if (folders.empty()) return std::nullopt;
        auto next = folders.front();
        folders.erase(folders.begin());
        return next;
    }
    std::optional<std::string> saveFile(const std::string& title, const std::string&,
                                        const std::string&) override {
        // The save dialog is recorded and then cancelled, so a command that needs a target file,
        // such as extract, asks and starts nothing.
        asked.push_back(title);
        return std::nullopt;
    }
    void inform(const std::string& title, const std::string& message) override {
        informed.emplace_back(title, message);
    }
    bool confirm(const std::string& title, const std::string& message, const std::string&,
                 const std::string&) override {
        asked.push_back(title);
        confirmMessages.push_back(message);
        if (confirmations.empty()) return false;
        const bool answer = confirmations.front();
        confirmations.erase(confirmations.begin());
        return answer;
    }
    void revealInFileManager(const std::string&) override {}
    // Shares the list with the questions, told apart by the "open " prefix. Tests compare the
    // whole entry or cut off those five characters to get the path back.
    void openFile(const std::string& path) override { asked.push_back("open " + path); }
};

// The id is pasted into the JSON without escaping, so it must hold no quote or backslash. The
// empty label makes the card take its shown name from the folder: a card for A/x is titled "x" in
// the job tests.
std::string infoLine(const std::string& id) {
    return R"({"e":"result","cmd":"info","archive_id":")" + id + R"(","status":"complete","label":""})";
}

// A library over a scripted engine whose `info` names one archive for every folder.
struct ScriptedLibrary {
    // The default script gives the same archive id to whatever folder is asked about, so two
    // archive folders in a test become two copies on one card, not two cards. The settings are a
    // parameter because some values, such as the interval, are read when the model is made.
    explicit ScriptedLibrary(std::map<std::string, ScriptedAnswer> answers = {{"info",
                                                                               {{infoLine("arch-1")}}}},
                             AppSettings initial = {})
        : engine(std::make_shared<ScriptedJobService>(std::move(answers))),
          store(std::make_shared<SettingsStore>(std::move(initial), dir / "settings.json")) {
        // Keeps the check history inside the test folder, so a test neither reads nor changes a
        // history of the person running it. The file is absent until a test writes one.
        store->update([&](AppSettings& s) { s.verificationHistoryPath = (dir / "history.tsv").string(); });
        // The null argument is the schedule's agent. Tests of the schedule build a second model
        // over the same store and engine and pass one in.
        model = LibraryViewModel::create(engine, store, nullptr, jobs.starter(), queue);
    }
    // Turns the queue until the scan's completion has run. The flag is captured by reference,
    // which holds because this function does not return before the callback has used it.
    void scan() {
        bool done = false;
        model->scan([&] { done = true; });
        queue.runUntil([&] { return done; });
    }
    // An empty manifest.toml is enough to make a folder a candidate for the scan. What the archive
    // is comes from the scripted info answer, not from this file.
    fs::path archiveAt(const fs::path& folder) {
        fs::create_directories(folder);
        test::writeText(folder / "manifest.toml", "");
        return folder;
    }
    // Goes through the model one folder at a time and waits for each to settle before adding the
    // next. It adds to the folders already registered and removes none.
    void setRoots(const std::vector<std::string>& roots) {
        for (const auto& root : roots) {
            bool done = false;
            model->addRootAwaiting(root, [&] { done = true; });
            queue.runUntil([&] { return done; });
        }
    }
    // The order of these members matters. The store is initialised from dir, so dir comes first.
    // The model was given the queue and a callback into jobs, so it comes last and is destroyed
    // before them.
    TempDir dir;
    ManualQueue queue;
    JobStarterLog jobs;
    std::shared_ptr<ScriptedJobService> engine;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<LibraryViewModel> model;
};

// ---------------------------------------------------------------- the archive fixture

// Two small FAT images archived once per build by the real engine (shared by
// every test process through a lock), each holding one named file.
struct ArchiveFixture {
    fs::path alpha;  // an archive holding field-notes.txt
    fs::path beta;   // an archive holding ledger.txt
};

// The static keeps the two paths for the life of the process. The archives on disk are shared with
// other test processes, so a test copies one into its own folder before it damages or repairs
// anything.
const ArchiveFixture& archives() {
    static const ArchiveFixture fixture = [] {
        // Three steps up drop the program's name and two folders: /b/x/y/tool gives /b. builtOnce
        // runs the maker below when the folder is not there yet and hands back the finished
        // folder.
        const fs::path ready = test::builtOnce(
            tvn::test::treeOutput(fs::path(TVN_CLI_PATH).parent_path().parent_path().parent_path()) /
                "engine/cli/library-fixture",
            [](const fs::path& work, const fs::path& into) {
                // The image and the engine's working files stay in the work folder; just the
                // finished archive is copied into the shared one.
                fs::copy(test::archiveFatImage(work, "alpha", "field-notes.txt"), into / "alpha",
                         fs::copy_options::recursive);
                fs::copy(test::archiveFatImage(work, "beta", "ledger.txt"), into / "beta",
                         fs::copy_options::recursive);
            });
        return ArchiveFixture{ready / "alpha", ready / "beta"};
    }();
    return fixture;
}

using test::flipBytes;

using test::recoveryArchives;
using test::removeRecoveryOf;

// ---------------------------------------------------------------- texts

TEST(LibraryTexts, ScanProblemParagraph) {
    // The three lists are folders that are not there, folders that could not be opened, and
    // archives that did not answer. This opening comes once, before whichever of the three
    // sentences apply.
    const std::string opening =
        "Some of what Tolvane watches could not be read just now, so the list below may be incomplete.";
    // Nothing to report gives an empty text, not the opening alone, so the page can take empty to
    // mean no notice.
    EXPECT_EQ(LibraryViewModel::describeScanProblems({}, {}, {}), "");
    EXPECT_EQ(LibraryViewModel::describeScanProblems({"/m/a"}, {}, {}),
              opening +
                  " One folder is not there right now, which usually means a drive is disconnected: /m/a. It "
                  "will be read again when it is back.");
    // The reasons in brackets are part of the entries handed in; the text only joins them with
    // commas in the order given. With no folder absent, the sentence about disconnected drives is
    // left out altogether.
    EXPECT_EQ(
        LibraryViewModel::describeScanProblems({}, {"/r (Permission denied)", "/s (x)"},
                                               {"/a (bad manifest)", "/b (x)", "/c (y)"}),
        opening +
            " 2 folders could not be opened, so nothing inside them is listed: /r (Permission denied), /s "
            "(x)."
            " 3 archives did not answer when asked about themselves: /a (bad manifest), /b (x), /c (y).");
    // With all three kinds the order is fixed and each kind counts for itself: two absent folders
    // take the plural while the single unopened folder and the single silent archive beside them
    // keep the singular.
    EXPECT_EQ(
        LibraryViewModel::describeScanProblems({"/m/a", "/m/b"}, {"/r (denied)"}, {"/a (no answer)"}),
        opening +
            " 2 folders are not there right now, which usually means a drive is disconnected: /m/a, /m/b. "
            "They will be read again when they are back. One folder could not be opened, so nothing inside "
            "it "
            "is listed: /r (denied). One archive did not answer when asked about itself: /a (no answer).");
}

TEST(LibraryTexts, CopyNotes) {
    EXPECT_EQ(LibraryViewModel::describeMissingCopies({}), "");
    // Missing, offline and retired copies get different texts because they ask for different
    // things: a missing copy calls for action, an offline one for waiting, and a retired one for
    // nothing.
    EXPECT_EQ(
        LibraryViewModel::describeMissingCopies({"/b/x"}),
        "A copy of this archive is gone from a folder that is otherwise readable: /b/x. Check the copies you "
        "still have, then make another one.");
    EXPECT_EQ(
        LibraryViewModel::describeMissingCopies({"/b/x", "/c/x"}),
        "2 copies of this archive are gone from folders that are otherwise readable: /b/x, /c/x. Check the "
        "copies you still have, then make another one.");
    EXPECT_EQ(
        LibraryViewModel::describeOfflineCopies({"/b/x", "/c/x"}),
        "2 copies of this archive are on folders that are not reachable right now, which usually means a "
        "drive is disconnected: /b/x, /c/x. Nothing is wrong, and it will be checked again when it is back.");
    EXPECT_EQ(LibraryViewModel::describeRetiredCopies({"/b/x"}),
              "Not counting one copy you retired: /b/x. Tolvane will not mention it again.");
    EXPECT_EQ(LibraryViewModel::describeRetiredCopies({"/b/x", "/c/x"}),
              "Not counting 2 copies you retired: /b/x, /c/x. Tolvane will not mention them again.");
    EXPECT_EQ(LibraryViewModel::describeCopyMemoryStart(0, 0), "");
    // Archives come first and copies second, the reverse of the order in the sentence. Both are 1
    // here; the first-scan test further down passes (1, 2) for one archive found in two folders.
    EXPECT_EQ(
        LibraryViewModel::describeCopyMemoryStart(1, 1),
        "Tolvane is starting from what it can see today: 1 copy of 1 archive, in the folders you have added. "
        "From now on it will tell you if one of them goes missing. It cannot know about a copy it has never "
        "seen, so add the folder of any copy you want it to watch.");
}

TEST(LibraryTexts, AttentionAndReassurance) {
    struct Case {
        std::int64_t damaged, missing, overdue;
        std::string text;
    };
    const std::string closing = ". The affected archives are marked below, each with what to do about it.";
    // Counts of zero drop out and the rest are joined with "and", followed by the shared closing.
    // Missed checks on their own are the exception: the last row gets a calmer text without the
    // closing, since nothing has been found wrong there.
    const std::vector<Case> cases{
        {0, 0, 0, ""},
        {1, 0, 2,
         "1 archive did not pass its last check, and 2 archives missed their scheduled check" + closing},
        {2, 1, 0, "2 archives did not pass their last check, and 1 archive has lost a copy" + closing},
        {0, 3, 1, "3 archives have lost a copy, and 1 archive missed its scheduled check" + closing},
        {0, 0, 2,
         "2 archives missed their scheduled check, most likely because the computer was off or asleep when "
         "it was "
         "due. Nothing is wrong yet: run the check now, or leave it for the next scheduled one."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibraryViewModel::describeAttention(c.damaged, c.missing, c.overdue), c.text) << c.text;
    // With no archives there is nothing to reassure about, so the text is empty. With archives but
    // no passed check, as in the next expectation, it says they have not been looked at.
    EXPECT_EQ(LibraryViewModel::describeReassurance(0, 0, 0, ""), "");
    EXPECT_EQ(
        LibraryViewModel::describeReassurance(3, 0, 0, ""),
        "These archives have not been checked yet. Choose Check all copies to find out how they are doing. "
        "Nothing is wrong; Tolvane has simply not looked.");
    // One thing counted per sentence: archives, then any copies not yet checked.
    const struct {
        // The rest is archives minus checked: 3 and 2 leave "The other 1 has", 3 and 1 leave "The
        // other 2 have". An empty when drops the date together with the comma before it.
        std::int64_t archives, checked, uncheckedCopies;
        std::string when, text;
    } reassurances[] = {
        {3, 2, 0, "on 2024-05-01 03:00 UTC",
         "2 of 3 archives were healthy at the last check, on 2024-05-01 03:00 UTC. The other 1 has not been "
         "checked yet."},
        {3, 1, 0, "",
         "1 of 3 archives was healthy at the last check. The other 2 have not been checked yet."},
        {1, 1, 0, "", "The archive was healthy at the last check."},
        {2, 2, 0, "", "All 2 archives were healthy at the last check."},
        // Only the copies whose own check passed count; the others are named apart.
        {1, 1, 3, "", "The archive was healthy at the last check. 3 other copies have not been checked yet."},
        {1, 1, 1, "", "The archive was healthy at the last check. 1 other copy has not been checked yet."},
    };
    for (const auto& c : reassurances)
        EXPECT_EQ(LibraryViewModel::describeReassurance(c.archives, c.checked, c.uncheckedCopies, c.when),
                  c.text);
}

TEST(LibraryTexts, CheckAllSentences) {
    // The arguments are the exit code, archives, copies repaired or found healthy, copies failed,
    // archives with a single copy, pieces replaced from another copy, and pieces rebuilt from
    // recovery data. Without an exit code the counts are not used.
    EXPECT_EQ(LibraryViewModel::describeCheckAllResult(std::nullopt, 1, 1, 0, 0, 0, 0),
              "The check did not finish.");
    EXPECT_EQ(LibraryViewModel::describeCheckAllResult(0, 1, 1, 0, 0, 0, 0),
              "All 1 copy of 1 archive are healthy. Nothing needed repairing.");
    // A single-copy archive adds the advice to make a second copy, but just on this healthy path;
    // the texts for failures and for repaired pieces below leave it out even when the count is 1.
    EXPECT_EQ(LibraryViewModel::describeCheckAllResult(0, 1, 1, 0, 1, 0, 0),
              "All 1 copy of 1 archive are healthy. Nothing needed repairing. 1 of them has only one copy; a "
              "second "
              "copy somewhere else would let the two repair each other.");
    // Two good copies and one failed make the 3 in the text. A failure outranks the rest: the five
    // replaced and five rebuilt pieces and the single-copy archive are not mentioned.
    EXPECT_EQ(
        LibraryViewModel::describeCheckAllResult(2, 2, 2, 1, 1, 5, 5),
        "1 of 3 copies could not be repaired. Open the job log to see which ones and why. The copies that "
        "could be repaired were.");
    EXPECT_EQ(LibraryViewModel::describeCheckAllResult(0, 2, 4, 0, 1, 3, 1),
              "Fixed. 3 damaged pieces were replaced from another copy, and 1 damaged piece was rebuilt "
              "from recovery data. All 4 copies of 2 archives were checked afterwards and are healthy.");
    // No piece came from another copy, so that half of the sentence is gone and the rebuilt half
    // stands alone. One repaired piece is enough to change the opening to "Fixed."
    EXPECT_EQ(LibraryViewModel::describeCheckAllResult(0, 1, 1, 0, 0, 0, 1),
              "Fixed. 1 damaged piece was rebuilt from recovery data. All 1 copy of 1 archive were checked "
              "afterwards and are "
              "healthy.");
}

// The fewest days between two runs, found by walking the dates of a common
// year and the January after it: the timer's days of each month, or every day.
std::int64_t shortestGapWalked(std::int64_t everyDays) {
    // An empty list stands for a run on each day, which the search below has to treat apart:
    // looking a day up in an empty list would find no runs at all.
    const std::vector<int> days = LaunchAgentManager::calendarDays(everyDays);
    // February has 28 days because the shorter month gives the closer runs. The thirteenth entry
    // is the next January, so the gap across the end of the year is measured too.
    const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31};
    std::int64_t shortest = INT64_MAX;
    std::int64_t date = 0, lastRun = -1;
    for (const int length : monthDays)
        for (int day = 1; day <= length; ++day, ++date) {
            if (!days.empty() && std::find(days.begin(), days.end(), day) == days.end()) continue;
            // lastRun is -1 until the first run, which has nothing before it to measure from. For
            // every 10 days the runs are on 1, 11 and 21: counting 1 January as 0, 21 February is
            // 51 and 1 March is 59, so the shortest gap is 8.
            if (lastRun >= 0) shortest = std::min(shortest, date - lastRun);
            lastRun = date;
        }
    return shortest;
}

// The sentence's promise holds for every interval the stepper can set: its
// number is the closest two runs of the timer's calendar ever come, which
// across the end of February is often less than the interval.
TEST(LibraryTexts, TheScheduleSentenceGivesTheClosestTwoRunsEverCome) {
    // Covers the whole range of the stepper, one interval at a time, and compares the walked
    // number with both the manager's own calculation and the number inside the sentence the user
    // reads.
    for (std::int64_t every = 1; every <= LibraryViewModel::maxEveryDaysStep; ++every) {
        const std::int64_t walked = shortestGapWalked(every);
        EXPECT_EQ(LaunchAgentManager::shortestGapDays(every), walked) << "every " << every << " days";
        const std::string sentence = LibraryViewModel::scheduleStatusText(true, every, false);
        EXPECT_TRUE(sentence.ends_with(" Runs fall on fixed days of the month (never closer together than " +
                                       std::to_string(walked) + " days)."))
            << sentence;
    }
    // 21 February and 1 March; 28 February and 1 March; 1 February and 1 March.
    for (const auto& [every, closest] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1, 1}, {7, 7}, {10, 8}, {27, 1}, {28, 28}, {30, 28}})
        EXPECT_EQ(LaunchAgentManager::shortestGapDays(every), closest) << "every " << every << " days";
}

TEST(LibraryTexts, ScheduleStatusAndRepairConfirmation) {
    // When the schedule is off, the interval and the full-image choice are not mentioned, whatever
    // they are set to.
    EXPECT_EQ(LibraryViewModel::scheduleStatusText(false, 7, true), "Automatic checks are off.");
    EXPECT_EQ(
        LibraryViewModel::scheduleStatusText(true, 1, false),
        "Runs every 1 day at 3:00 AM with a standard integrity check. Runs fall on fixed days of the month "
        "(never closer together than 1 days).");
    EXPECT_EQ(
        LibraryViewModel::scheduleStatusText(true, 7, true),
        "Runs every 7 days at 3:00 AM with full-image verification. Runs fall on fixed days of the month "
        "(never closer together than 7 days).");
    // The empty info answer has no recovery field, and that does not count as lacking recovery
    // data: the three-copy text below still promises a rebuild from it. Otherwise these texts
    // follow from the list of folders.
    const ArchiveCard one({"/a/x"}, ResultEvent{"info", JSONValue::parse("{}")});
    EXPECT_NE(LibraryViewModel::repairConfirmationText(one).find(
                  "No other copy of this archive is in your library"),
              std::string::npos);
    // The first folder is the one repaired and the others are sources to read from. The text must
    // keep the two apart, since only the first is named as a place where files change.
    const ArchiveCard three({"/a/x", "/b/x", "/c/x"}, ResultEvent{"info", JSONValue::parse("{}")});
    EXPECT_EQ(
        LibraryViewModel::repairConfirmationText(three),
        "Repair can replace damaged archive pieces, regenerate recovery files, and rewrite archive "
        "checksums. "
        "It changes files inside:\n\n/a/x\n\nIt will draw good pieces from these 2 copies:\n\n  /b/x\n  "
        "/c/x\n\nAnything none of them has is rebuilt from this archive's own recovery data.\n\nThe result "
        "is "
        "checked afterwards.");
}

// The check-all question names each copy whose recovery data is not whole,
// the archive's name beside a folder that does not say it, and says which
// is an archive's only copy; a long list is cut short.
TEST(LibraryTexts, TheCheckAllQuestionNamesTheCopiesLackingRecoveryData) {
    // Builds cards the way a scan does: pairs of folder and info answer go in, and folders with
    // the same archive_id come out as copies on one card.
    const auto group = [](const std::vector<std::pair<std::string, std::string>>& copies) {
        std::vector<std::pair<std::string, ResultEvent>> infos;
        for (const auto& [folder, json] : copies)
            infos.emplace_back(folder, ResultEvent{"info", JSONValue::parse(json)});
        return ArchiveCard::group(infos);
    };
    const std::string whole = R"({"archive_id":"w","status":"complete","recovery":"complete"})";
    const std::string opening =
        "Tolvane will check every copy of every archive in your archive folders, and repair anything it "
        "can.\n\nWhere an archive has more than one copy, a damaged piece is replaced with a good one from "
        "another copy. Other copies are only read, never changed. ";
    const std::string closing = "\n\nThis can take a while on large archives.";
    // With no copy lacking recovery data, the promise of a rebuild is made without a condition and
    // no folders are listed.
    EXPECT_EQ(LibraryViewModel::checkAllConfirmationText(group({{"/a/w", whole}, {"/b/w", whole}})),
              opening + "Anything no copy has is rebuilt from the archive's own recovery data." + closing);
    // An empty library gets the same text as one where all is whole, so there is no separate
    // wording for it.
    EXPECT_EQ(LibraryViewModel::checkAllConfirmationText({}),
              LibraryViewModel::checkAllConfirmationText(group({{"/a/w", whole}})));

    // Four folders become three cards. Of the two photos copies just /b/photos is partial, so it
    // is named without its whole sister and is not called an only copy. The label Letters is added
    // since it differs from the folder name letters, if only in case.
    const auto cards = group({
        {"/a/w", whole},
        {"/a/letters", R"({"archive_id":"l","status":"complete","recovery":"pending","label":"Letters"})"},
        {"/a/photos", R"({"archive_id":"p","status":"complete","recovery":"complete"})"},
        {"/b/photos", R"({"archive_id":"p","status":"complete","recovery":"partial"})"},
    });
    EXPECT_EQ(LibraryViewModel::checkAllConfirmationText(cards),
              opening +
                  "Anything no copy has is rebuilt from the archive's own recovery data where that covers "
                  "it.\n\nThese 2 copies lack recovery data for some or all of their pieces, so only another "
                  "copy can mend a damaged piece of them that their recovery data does not cover:\n\n"
                  "  /a/letters (Letters), its only copy\n  /b/photos" +
                  closing);
    // An answer of "unknown" counts as lacking: the text does not promise a rebuild the engine
    // could not vouch for. One folder also switches the whole sentence to the singular.
    const std::string one = LibraryViewModel::checkAllConfirmationText(
        group({{"/b/photos", R"({"archive_id":"p","status":"complete","recovery":"unknown"})"}}));
    EXPECT_NE(
        one.find("This copy lacks recovery data for some or all of its pieces, so only another copy can "
                 "mend a damaged piece of it that its recovery data does not cover:\n\n  /b/photos, its "
                 "only copy\n\n"),
        std::string::npos)
        << one;

    // Eleven different ids make eleven cards of one copy each. Eight are written out, and 11 - 8 =
    // 3 are left for the closing line of the list.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 11; ++i)
        many.emplace_back("/m/" + std::to_string(i), R"({"archive_id":"id)" + std::to_string(i) +
                                                         R"(","status":"complete","recovery":"pending"})");
    const std::string cut = LibraryViewModel::checkAllConfirmationText(group(many));
    EXPECT_NE(cut.find("These 11 copies lack"), std::string::npos) << cut;
    EXPECT_NE(cut.find("\n  and 3 more, named on their cards\n\n"), std::string::npos) << cut;
    // Sixteen line breaks: a blank line before "Where an archive", one before "These 11 copies"
    // and one after its colon make six; the nine lines of the list have eight breaks between them;
    // the blank line before the closing adds two.
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 2 + 2 + 2 + 8 + 2)
        << cut;  // eight named, one line for the rest
}

TEST(LibrarySchedule, TheDayStepperStaysWithinTheMonth) {
    EXPECT_EQ(LibraryViewModel::everyDaysText(1), "Every 1 day");
    EXPECT_EQ(LibraryViewModel::everyDaysText(2), "Every 2 days");
    EXPECT_EQ(LibraryViewModel::everyDaysText(28), "Every 28 days");
    ScriptedLibrary lib;
    lib.model->setVerificationEveryDays(1);
    // At either end the model reports that the step is not possible, and a step taken anyway
    // leaves the value as it was. The control's disabled look is therefore not the only thing
    // keeping the value in range.
    EXPECT_FALSE(lib.model->canStepVerificationEveryDays(-1));
    lib.model->stepVerificationEveryDays(-1);
    EXPECT_EQ(lib.model->verificationEveryDays(), 1);
    lib.model->setVerificationEveryDays(27);
    EXPECT_TRUE(lib.model->canStepVerificationEveryDays(+1));
    lib.model->stepVerificationEveryDays(+1);
    EXPECT_EQ(lib.model->verificationEveryDays(), 28);
    EXPECT_FALSE(lib.model->canStepVerificationEveryDays(+1));
    lib.model->stepVerificationEveryDays(+1);
    EXPECT_EQ(lib.model->verificationEveryDays(), 28);
    EXPECT_TRUE(lib.model->canStepVerificationEveryDays(-1));
    // An interval stored beyond the stepper (an earlier default was 30) starts at its end.
    AppSettings stored;
    stored.verificationEveryDays = 30;
    // The stored 30 is brought down to 28 as soon as the model is made, with no step taken by the
    // user.
    ScriptedLibrary monthly({{"info", {{infoLine("arch-1")}}}}, stored);
    EXPECT_EQ(monthly.model->verificationEveryDays(), 28);
    // The default equals the stepper's upper end, so fresh settings start on a value the control
    // can show.
    EXPECT_EQ(AppSettings().verificationEveryDays, 28);
}

TEST(LibraryArguments, HistoryReplicasAndExtras) {
    // The first folder is the archive a command works on. The other two matter to repair alone
    // among these commands, which takes them as sources.
    const ArchiveCard card({"/a/x", "/b/x", "/c/x"}, ResultEvent{"info", JSONValue::parse("{}")});
    using W = std::vector<std::string>;
    // The history option goes between the folder and the extra words. With an empty path, as in
    // the next case, the option is dropped together with its value and not passed with an empty
    // one.
    EXPECT_EQ(LibraryViewModel::arguments("verify", card, {"--full"}, "/h.tsv"),
              (W{"verify", "/a/x", "--history", "/h.tsv", "--full"}));
    EXPECT_EQ(LibraryViewModel::arguments("verify", card, {"--full"}, ""), (W{"verify", "/a/x", "--full"}));
    EXPECT_EQ(LibraryViewModel::arguments("health", card, {}, "/h"),
              (W{"health", "/a/x", "--history", "/h"}));
    // Each further folder becomes a --replica pair of its own, in card order and ahead of the
    // history option.
    EXPECT_EQ(LibraryViewModel::arguments("repair", card, {}, "/h"),
              (W{"repair", "/a/x", "--replica", "/b/x", "--replica", "/c/x", "--history", "/h"}));
    EXPECT_EQ(LibraryViewModel::arguments("repair", card, {}, ""),
              (W{"repair", "/a/x", "--replica", "/b/x", "--replica", "/c/x"}));
    // Mounting checks nothing, so neither the history nor the other copies are passed on although
    // both are at hand.
    EXPECT_EQ(LibraryViewModel::arguments("mount", card, {}, "/h"), (W{"mount", "/a/x"}));
}

// ---------------------------------------------------------------- folders

TEST(LibraryFolders, CandidatesAreOneLevelDeepExactAndSorted) {
    TempDir dir;
    const auto make = [&](const fs::path& p, const char* file) {
        fs::create_directories(p);
        test::writeText(p / file, "");
    };
    make(dir / "root", "manifest.toml");  // the registered folder is an archive itself
    make(dir / "root/Beta", "manifest.toml");
    make(dir / "root/beta", "manifest.toml");  // differs only in case: another folder
    // A capture-state.toml without a manifest is enough to make a candidate, and the leading dot
    // does not hide the folder from the scan.
    make(dir / "root/.hidden", "capture-state.toml");
    // Two levels below the registered folder, so it is out of reach. Its parent "deep" has neither
    // file and is not a candidate either.
    make(dir / "root/deep/too-deep", "manifest.toml");
    fs::create_directories(dir / "root/plain");
    const std::string root = (dir / "root").string();
    // root/Beta is registered in its own right and is also found one level below root, which is
    // how a folder could come up twice. "gone" was never created and must land in missing, not in
    // unreadable.
    const auto found =
        LibraryViewModel::candidateDirectories({root, root + "/Beta", (dir / "gone").string()});
    EXPECT_EQ(found.missing, std::vector<std::string>{(dir / "gone").string()});
    EXPECT_TRUE(found.unreadable.empty());
    std::vector<std::string> sorted = found.dirs;
    EXPECT_EQ(found.dirs.size(), 4u);  // root, .hidden, Beta and beta; Beta once
    for (const auto& want : {root, root + "/.hidden", root + "/Beta", root + "/beta"})
        EXPECT_NE(std::find(found.dirs.begin(), found.dirs.end(), want), found.dirs.end()) << want;
}

TEST(LibraryFolders, AddingAndRemovingRootsSavesAndRescans) {
    ScriptedLibrary lib;
    const std::string a = lib.archiveAt(lib.dir / "a/x").parent_path().string();
    // The same folder is added twice on purpose; it must be registered and saved once.
    lib.setRoots({a, a});
    EXPECT_EQ(lib.model->roots(), std::vector<std::string>{a});
    EXPECT_EQ(lib.store->settings().archiveRoots, std::vector<std::string>{a});
    ASSERT_EQ(lib.model->archives().size(), 1u);
    lib.model->removeRoot(a);
    // removeRoot takes no completion, so the end of the rescan it sets off is read from the
    // model's state. Both conditions are needed: the list can be empty while the scan is still
    // under way.
    lib.queue.runUntil([&] { return lib.model->archives().empty() && !lib.model->isScanning(); });
    EXPECT_TRUE(lib.store->settings().archiveRoots.empty());
    // Without a registered folder the page stays silent. The "No archives were found" text is for
    // folders that were read and held none.
    EXPECT_EQ(lib.model->scanMessage(), "");
}

TEST(LibraryFolders, EmptyFoldersAndSilentArchives) {
    // The scripted info prints one error line and ends with exit code 2, as an engine would that
    // found the archive but could not read its manifest.
    ScriptedLibrary lib(
        {{"info", {{R"({"e":"log","level":"error","msg":"manifest.toml line 3: bad key"})"}, 2}}});
    fs::create_directories(lib.dir / "empty");
    lib.setRoots({(lib.dir / "empty").string()});
    EXPECT_EQ(
        lib.model->scanMessage(),
        "No archives were found in the folders you added. If your archives are somewhere else, choose Add "
        "folder to point Tolvane at them.");
    // Now there is a candidate, and it fails to answer. The notice has to change from "nothing
    // found" to naming this folder, although the list of cards is empty both times.
    const auto x = lib.archiveAt(lib.dir / "empty/x").string();
    lib.scan();
    EXPECT_TRUE(lib.model->archives().empty());
    // The engine's own reason is in the notice.
    EXPECT_EQ(lib.model->scanMessage(),
              LibraryViewModel::describeScanProblems({}, {}, {x + " (manifest.toml line 3: bad key)"}));
    EXPECT_FALSE(lib.model->isScanning());
    // A scan in which an archive fails must still give back the busy state, or the page would go
    // on showing work in progress.
    EXPECT_FALSE(lib.model->busy().isActive());
}

// Two copies of one archive, and a history that checked only one of them.
TEST(LibraryCopyMemory, ReassuranceCountsOnlyCopiesThatWereCheckedAndPassed) {
    ScriptedLibrary lib;
    lib.archiveAt(lib.dir / "A/x");
    lib.archiveAt(lib.dir / "B/x");
    // One line of JSON for the copy in A and none for B. The archive_dir has to match the scanned
    // folder exactly, because that is what ties the check to one copy and not to the archive as a
    // whole.
    test::writeText(
        lib.dir / "history.tsv",
        R"({"schema":1,"checked_utc":"2024-05-01T03:00:00Z","archive_id":"arch-1","outcome":"passed",)"
        R"("archive_dir":")" +
            (lib.dir / "A/x").string() + "\"}\n");
    lib.setRoots({(lib.dir / "A").string(), (lib.dir / "B").string()});
    ASSERT_EQ(lib.model->archives().size(), 1u);
    // One of the two copies has a passed check. The sentence below then speaks of the archive as
    // healthy but counts 2 - 1 = 1 copy as not yet checked.
    EXPECT_EQ(lib.model->archives()[0].passedCopies, 1);
    EXPECT_EQ(lib.model->reassurance(),
              "The archive was healthy at the last check, on 2024-05-01 03:00 UTC. 1 other copy has not been "
              "checked yet.");
}

TEST(LibraryFolders, ASecondScanWhileOneRunsReturnsAtOnce) {
    ScriptedLibrary lib;
    lib.archiveAt(lib.dir / "a/x");
    lib.model->addRoot((lib.dir / "a").string());
    // Turns the queue just until the scan is under way, not to its end, so that the next call
    // meets a running one.
    lib.queue.runUntil([&] { return lib.model->isScanning(); });
    bool second = false;
    lib.model->scan([&] { second = true; });
    // Checked without turning the queue again: the second call runs its completion before it
    // returns. A caller that waits for it is therefore not left hanging, but has no fresh results
    // either.
    EXPECT_TRUE(second);
    lib.queue.runUntil([&] { return !lib.model->isScanning(); });
    // One folder and one info query; had the second scan run as well, there would be two.
    EXPECT_EQ(lib.engine->started().size(), 1u);
}

// ---------------------------------------------------------------- copy memory

struct CopyCase {
    std::string name;
    std::vector<std::string> remembered;  // relative to the test folder
    std::vector<std::string> retired;
    // Whether folder B exists on disk. Folder A with its archive is there in each case, and B2 is
    // registered but not created, which makes it the unplugged drive.
    bool bPresent;
    // The copy the card is expected to report as offline. gone, below, is the same for a copy
    // expected to be reported as missing.
    std::string offline;  // relative, empty for none
    std::string gone;
    // What the settings should remember after the scan. An offline copy stays so it can be
    // recognised when the drive returns; a gone, retired or unregistered one is dropped.
    std::vector<std::string> memoryAfter;
};

TEST(LibraryCopyMemory, OfflineGoneRetiredAndCase) {
    // The deciding question in each row is whether the registered folder that owns a remembered
    // path can be read. If it can and the copy is not in it, the copy is gone; if it cannot, the
    // copy is offline. Paths are compared exactly, so A/X and A/x are two copies, and B does not
    // own B2/x.
    const std::vector<CopyCase> cases{
        {"an unplugged drive is offline, kept in memory",
         {"A/x", "B/x"},
         {},
         false,
         "B/x",
         "",
         {"A/x", "B/x"}},
        {"a readable folder without the copy is gone", {"A/x", "B/x"}, {}, true, "", "B/x", {"A/x"}},
        {"a retired copy is not reported", {"A/x", "B/x"}, {"B/x"}, true, "", "", {"A/x"}},
        {"a folder differing only in case is another copy", {"A/X"}, {}, true, "", "A/X", {"A/x"}},
        {"outside every registered folder: neither reported nor kept", {"C/x"}, {}, true, "", "", {"A/x"}},
        // "B" is present, "B2" is unplugged: the copy under B2 is offline, not gone.
        {"a folder name that prefixes another does not own it",
         {"B2/x"},
         {},
         true,
         "B2/x",
         "",
         {"A/x", "B2/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLibrary lib;
        const auto at = [&](const std::string& rel) { return (lib.dir / rel).string(); };
        lib.archiveAt(lib.dir / "A/x");
        if (c.bPresent) fs::create_directories(lib.dir / "B");
        std::vector<std::string> remembered, retired;
        for (const auto& r : c.remembered) remembered.push_back(at(r));
        for (const auto& r : c.retired) retired.push_back(at(r));
        // Written straight into the store, since adding the folders through the model would scan
        // first and fill the memory with what is on disk before the remembered paths were in
        // place.
        lib.store->update([&](AppSettings& s) {
            s.archiveRoots = {at("A"), at("B"), at("B2")};
            s.knownArchiveCopies["arch-1"] = remembered;
            if (!retired.empty()) s.retiredArchiveCopies["arch-1"] = retired;
            s.copyMemoryExplained = true;
        });
        // A fresh model, so that it starts from the settings just written and not from those the
        // first one was made with.
        lib.model = LibraryViewModel::create(lib.engine, lib.store, nullptr, lib.jobs.starter(), lib.queue);
        lib.scan();
        ASSERT_EQ(lib.model->archives().size(), 1u);
        const auto& card = lib.model->archives()[0];
        EXPECT_EQ(card.offlineCopyText,
                  c.offline.empty() ? "" : LibraryViewModel::describeOfflineCopies({at(c.offline)}));
        EXPECT_EQ(card.missingCopyText,
                  c.gone.empty() ? "" : LibraryViewModel::describeMissingCopies({at(c.gone)}));
        // Where nothing was retired, both sides are the text for an empty list, so a note that
        // appears without cause would be caught here too.
        EXPECT_EQ(card.retiredCopyText, LibraryViewModel::describeRetiredCopies(retired));
        std::vector<std::string> memory;
        for (const auto& r : c.memoryAfter) memory.push_back(at(r));
        EXPECT_EQ(lib.store->settings().knownArchiveCopies.at("arch-1"), memory);
        // Just a copy that is gone raises the summary at the top of the page. Offline and retired
        // copies are mentioned on the card and nowhere else.
        EXPECT_EQ(lib.model->attentionSummary().empty(), c.gone.empty());
    }
}

TEST(LibraryCopyMemory, AnArchiveThatDoesNotAnswerKeepsItsCopiesRemembered) {
    // Folder "A/x" answers; "B/x" is there but its info fails (a damaged manifest, say).
    ScriptedLibrary lib({{"info", {{infoLine("arch-1")}}}});
    const auto a = lib.archiveAt(lib.dir / "A/x").string();
    const auto b = lib.archiveAt(lib.dir / "B/x").string();
    // The scripted engine answers every folder alike; make B's query fail by
    // swapping the engine for one that fails on the word of B's folder.
    auto failing = std::make_shared<ScriptedJobService>(std::map<std::string, ScriptedAnswer>{});
    // Chooses the engine by the second word, which for info is the folder asked about. The size
    // test comes first so that a command of a single word goes to the good engine without reading
    // past the end.
    struct Split : JobService {
        std::shared_ptr<JobService> good, bad;
        std::string badFolder;
        const fs::path& cliPath() const override { return good->cliPath(); }
        bool isBusy() const override { return false; }
        std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& w) override {
            return startQuery(w);
        }
        std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& w) override {
            return (w.size() > 1 && w[1] == badFolder ? bad : good)->startQuery(w);
        }
    };
    // Both engines are scripted: the good one answers info with arch-1, and the failing one has an
    // empty script, so a query about B/x brings no usable answer.
    auto split = std::make_shared<Split>();
    split->good = lib.engine;
    split->bad = failing;
    split->badFolder = b;
    lib.store->update([&](AppSettings& s) {
        s.archiveRoots = {(lib.dir / "A").string(), (lib.dir / "B").string()};
        s.knownArchiveCopies["arch-1"] = {a, b};
        s.copyMemoryExplained = true;
    });
    lib.model = LibraryViewModel::create(split, lib.store, nullptr, lib.jobs.starter(), lib.queue);
    lib.scan();
    ASSERT_EQ(lib.model->archives().size(), 1u);
    // The folder is still there, so silence is no proof that the copy is lost. Reporting it as
    // missing would send the user off to replace a copy that may only have a damaged manifest.
    EXPECT_EQ(lib.model->archives()[0].missingCopyText, "");
    EXPECT_EQ(lib.store->settings().knownArchiveCopies.at("arch-1"), (std::vector<std::string>{a, b}));
    // The search stops at the opening bracket, since the reason that follows it depends on how the
    // engine failed.
    EXPECT_NE(
        lib.model->scanMessage().find("One archive did not answer when asked about itself: " + b + " ("),
        std::string::npos)
        << lib.model->scanMessage();
}

TEST(LibraryCopyMemory, TheFirstScanExplainsTheMemoryOnce) {
    // Both folders below answer with the same id, so the scan finds two copies of one archive.
    // That gives the (1, 2) in the expected notice.
    ScriptedLibrary lib;
    lib.archiveAt(lib.dir / "A/x");
    lib.archiveAt(lib.dir / "A/y");
    lib.setRoots({(lib.dir / "A").string()});
    EXPECT_EQ(lib.model->copyMemoryNotice(), LibraryViewModel::describeCopyMemoryStart(1, 2));
    EXPECT_TRUE(lib.store->settings().copyMemoryExplained);
    EXPECT_FALSE(lib.store->settings().copyMemoryStartedUtc.empty());
    // Dismissing clears the text, and the flag saved above keeps the next scan from raising it
    // again. The second scan is what shows that.
    lib.model->dismissCopyMemoryNotice();
    lib.scan();
    EXPECT_EQ(lib.model->copyMemoryNotice(), "");
    // One archive and no history file, so it counts as not yet checked.
    EXPECT_EQ(lib.model->reassurance(), LibraryViewModel::describeReassurance(1, 0, 0, ""));
}

TEST(LibraryCopyMemory, RetireAndUndo) {
    ScriptedLibrary lib;
    auto panels = std::make_shared<ScriptedPanels>();
    lib.model->setPanels(panels);
    const auto a = lib.archiveAt(lib.dir / "A/x").string();
    fs::create_directories(lib.dir / "B");
    // The folder B exists but B/x is never created. A remembered copy in a readable folder is
    // reported as missing, which is the state that can be retired.
    const auto b = (lib.dir / "B/x").string();
    lib.store->update([&](AppSettings& s) {
        s.archiveRoots = {(lib.dir / "A").string(), (lib.dir / "B").string()};
        s.knownArchiveCopies["arch-1"] = {a, b};
        s.copyMemoryExplained = true;
    });
    lib.model = LibraryViewModel::create(lib.engine, lib.store, nullptr, lib.jobs.starter(), lib.queue);
    // The panels belong to a model, not to the store, so the new model has to be given them again.
    lib.model->setPanels(panels);
    lib.scan();
    ASSERT_EQ(lib.model->archives()[0].missingCopyPaths, std::vector<std::string>{b});
    // One yes for the one question that follows. Without it the panels would answer no and nothing
    // would be retired.
    panels->confirmations = {true};
    lib.model->retireCopies(lib.model->archives()[0]);
    EXPECT_EQ(panels->asked.back(), "Retire this copy?");
    EXPECT_EQ(lib.store->settings().retiredArchiveCopies.at("arch-1"), std::vector<std::string>{b});
    // Retiring saves at once but the card changes only with the rescan, so the wait is for both
    // the end of scanning and the note's disappearance.
    lib.queue.runUntil(
        [&] { return !lib.model->isScanning() && lib.model->archives()[0].missingCopyText.empty(); });
    EXPECT_EQ(lib.model->archives()[0].retiredCopyText, LibraryViewModel::describeRetiredCopies({b}));
    lib.model->undoRetireCopies(lib.model->archives()[0]);
    // The archive's entry is removed, not left as an empty list. It is checked without turning the
    // queue, so the undo has to be saved before the call returns.
    EXPECT_FALSE(lib.store->settings().retiredArchiveCopies.count("arch-1"));
}

TEST(LibraryCopyMemory, AddCopyFindsTheNewCopyOrSaysSo) {
    ScriptedLibrary lib;
    auto panels = std::make_shared<ScriptedPanels>();
    lib.model->setPanels(panels);
    lib.archiveAt(lib.dir / "A/x");
    // A second copy that exists on disk but in a folder not yet registered, so the first scan
    // cannot see it. C stays empty to give the wrong choice first.
    lib.archiveAt(lib.dir / "B/x");
    fs::create_directories(lib.dir / "C");
    lib.setRoots({(lib.dir / "A").string()});
    ASSERT_EQ(lib.model->archives().size(), 1u);
    panels->folders = {(lib.dir / "C").string()};
    lib.model->addCopy(lib.model->archives()[0]);
    lib.queue.runUntil([&] { return !panels->informed.empty(); });
    EXPECT_EQ(
        panels->informed.back(),
        (std::pair<std::string, std::string>{
            "No copy found there yet", LibraryViewModel::describeCopyNotFound((lib.dir / "C").string())}));
    // Choosing a folder without a copy is not an error: the plan is remembered as pending so the
    // app can ask about it later.
    EXPECT_TRUE(lib.store->settings().pendingCopies.count("arch-1"));
    panels->folders = {(lib.dir / "B").string()};
    lib.model->addCopy(lib.model->archives()[0]);
    // Waits for the second notice by count, because the first one is still in the list.
    lib.queue.runUntil([&] { return panels->informed.size() == 2; });
    // The 2 is the number of copies now known, the one in A and the one in B. Finding it also
    // clears the pending record.
    EXPECT_EQ(panels->informed.back().second, LibraryViewModel::describeCopyFound(2));
    EXPECT_FALSE(lib.store->settings().pendingCopies.count("arch-1"));
}

// ---------------------------------------------------------------- jobs and search (scripted)

TEST(LibraryJobs, CheckAllRunsRepairSetOverEveryRootAndSummarises) {
    // The scripted result carries no counts of replaced or rebuilt pieces. They are read as zero,
    // which is why the expected summary further down ends in 0, 0.
    ScriptedLibrary lib(
        {{"info", {{infoLine("arch-1")}}},
         {"repair-set",
          {{R"({"e":"result","cmd":"repair-set","archives":1,"copies_repaired":1,"copies_failed":0,)"
            R"("single_copy_archives":1})"}}}});
    lib.model->checkAllCopies();
    EXPECT_TRUE(lib.jobs.starts.empty());  // no folder: nothing starts
    lib.archiveAt(lib.dir / "A/x");
    lib.setRoots({(lib.dir / "A").string(), (lib.dir / "B").string()});
    lib.model->checkAllCopies();
    ASSERT_EQ(lib.jobs.starts.size(), 1u);
    EXPECT_EQ(lib.jobs.starts[0].title, "Check and repair all copies");
    // One --root pair for each registered folder in the order they were added. B is named although
    // it was never created here: the list comes from the settings, not from what the scan could
    // read.
    EXPECT_EQ(lib.jobs.starts[0].words,
              (std::vector<std::string>{"repair-set", "--root", (lib.dir / "A").string(), "--root",
                                        (lib.dir / "B").string(), "--history",
                                        lib.store->settings().verificationHistoryPath}));
    const auto before = lib.engine->started().size();
    lib.jobs.run(*lib.engine, lib.queue);
    EXPECT_EQ(lib.model->checkAllResult(), LibraryViewModel::describeCheckAllResult(0, 1, 1, 0, 1, 0, 0));
    // The repair job itself is one start, so more than before + 1 shows that the model has also
    // begun to ask the archives again once the job ended.
    lib.queue.runUntil([&] { return lib.engine->started().size() > before + 1 && !lib.model->isScanning(); });
}

TEST(LibrarySearch, WordsCountsAndFailures) {
    // Three output lines: a full hit, a line that is not JSON, and a hit without sha256 or
    // replicas. The bad line is skipped and counted, and does not end the search.
    ScriptedLibrary lib(
        {{"search",
          {{R"({"e":"file","archive_id":"a","archive":"/r/x","path":"docs/one.txt","sha256":"ab","replicas":[]})",
            "not json", R"({"e":"file","archive_id":"a","archive":"/r/x","path":"docs/two.txt"})"}}}});
    // The blanks are trimmed for the command below, but the model keeps the text as typed, so the
    // user's input field does not change under the cursor.
    lib.model->setSearchQuery("  one \t");
    EXPECT_FALSE(lib.model->canSearch());  // no folder yet
    fs::create_directories(lib.dir / "r");
    lib.setRoots({(lib.dir / "r").string()});
    ASSERT_TRUE(lib.model->canSearch());
    bool done = false;
    lib.model->search([&] { done = true; });
    lib.queue.runUntil([&] { return done; });
    EXPECT_EQ(lib.engine->started().back(),
              (std::vector<std::string>{"search", "--root", (lib.dir / "r").string(), "--query", "one"}));
    ASSERT_EQ(lib.model->searchResults().size(), 2u);
    // The id joins archive, path and hash, so equal paths in different archives remain separate
    // rows.
    EXPECT_EQ(lib.model->searchResults()[0].id(), "a|docs/one.txt|ab");
    // The engine gave an empty replicas list. The archive's own folder takes its place, so a
    // result has at least one folder to open.
    EXPECT_EQ(lib.model->searchResults()[0].result.replicaPaths, std::vector<std::string>{"/r/x"});
    EXPECT_EQ(lib.model->searchMessage(), "2 matching files. Ignored 1 malformed output line(s).");
    EXPECT_EQ(lib.model->searchQuery(), "  one \t");
    // Trimming has to know Unicode blanks too; if it looked at ASCII ones alone, the em space
    // would count as a word to search for.
    lib.model->setSearchQuery("\xE2\x80\x83 \t");  // an em space and blanks only
    EXPECT_FALSE(lib.model->canSearch());
    // From here on the engine refuses to start a search at all, which differs from a search that
    // runs and finds nothing.
    lib.engine->refused.insert("search");
    lib.model->setSearchQuery("x");
    done = false;
    lib.model->search([&] { done = true; });
    lib.queue.runUntil([&] { return done; });
    EXPECT_EQ(lib.model->searchMessage(), "File search failed: engine cannot start");
    // The two hits of the earlier search are gone. Left in place, they would look like the answer
    // to the new words.
    EXPECT_TRUE(lib.model->searchResults().empty());
}

// Only a file index answers a SHA-256 search: with none, "0 matching files"
// says why.
TEST(LibrarySearch, ASha256SearchWithoutAnyFileIndexSaysNoneCouldAnswer) {
    // The search ends well with no output. The hint must therefore come from the query and the
    // cards, not from a failure.
    ScriptedLibrary lib({{"search", {{}, 0}}});
    fs::create_directories(lib.dir / "r");
    lib.setRoots({(lib.dir / "r").string()});
    const std::string hash(64, 'a');
    // A SHA-256 written in hex has 64 digits. The full string is taken for a hash and gets the
    // hint; one digit fewer makes 63 and is treated as an ordinary name.
    const struct {
        std::string query;
        bool hinted;
    } cases[] = {{hash, true}, {"one.txt", false}, {hash.substr(1), false}};
    for (const auto& c : cases) {
        lib.model->setSearchQuery(c.query);
        bool done = false;
        lib.model->search([&] { done = true; });
        lib.queue.runUntil([&] { return done; });
        EXPECT_TRUE(lib.model->searchMessage().starts_with("0 matching files.")) << c.query;
        EXPECT_EQ(lib.model->searchMessage().find("No archive here has a file index") != std::string::npos,
                  c.hinted)
            << c.query;
    }
}

// ---------------------------------------------------------------- schedule

constexpr const char* kTimerRuns = "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n";

// systemctl that does all it is asked and says the timer runs, except for
// the verbs it is told to refuse, which it answers as told.
struct RecordingSystemctl : SystemctlRunner {
    std::vector<std::vector<std::string>> calls;
    // Keyed by the verb alone, so a refusal applies to each call with that verb until refuse()
    // replaces the set.
    std::map<std::string, SystemctlResult> refusals;
    std::mutex lock;
    SystemctlResult run(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(lock);
        calls.push_back(arguments);
        // The verb has to be the first argument. With an empty list at(0) throws, so a malformed
        // call fails the test and is not answered as if it had worked.
        if (const auto refused = refusals.find(arguments.at(0)); refused != refusals.end())
            return refused->second;
        // Just show is read for its output, so it reports a loaded, enabled and active timer. The
        // other verbs need no more than exit code 0.
        return {0, arguments[0] == "show" ? kTimerRuns : ""};
    }
    // Replaces the whole set: verbs refused before and not named again are allowed from now on.
    void refuse(std::map<std::string, SystemctlResult> verbs) {
        std::lock_guard guard(lock);
        refusals = std::move(verbs);
    }
};

TEST(LibrarySchedule, SwitchingOnAndOffWritesAndRemovesTheUnits) {
    ScriptedLibrary lib;
    auto systemctl = std::make_shared<RecordingSystemctl>();
    auto agent = std::make_shared<LaunchAgentManager>("tolvane-test-agent", lib.dir / "units",
                                                      lib.dir / "logs", systemctl);
    lib.model = LibraryViewModel::create(lib.engine, lib.store, agent, lib.jobs.starter(), lib.queue);
    bool done = false;
    // With no folder there is nothing to check, so the call completes without switching anything
    // on. The completion still runs, or this wait would not end.
    lib.model->enableSchedule([&] { done = true; });
    lib.queue.runUntil([&] { return done; });
    EXPECT_FALSE(lib.model->scheduleEnabled());  // no folder registered
    lib.archiveAt(lib.dir / "A/x");
    lib.setRoots({(lib.dir / "A").string()});
    lib.model->setVerificationEveryDays(0);
    EXPECT_EQ(lib.model->verificationEveryDays(), 1);
    lib.model->setVerificationEveryDays(14);
    done = false;
    // Every status an ordinary turn on, change and turn off shows is one the
    // page keeps room for.
    const auto roomKept = [&] {
        // Compares the status shown now with the list the page uses to reserve space. A new status
        // text that is missing from that list would make the layout jump, and would fail here.
        const auto texts = lib.model->scheduleStatusTexts();
        return std::find(texts.begin(), texts.end(), lib.model->scheduleStatus()) != texts.end();
    };
    EXPECT_TRUE(roomKept()) << lib.model->scheduleStatus();
    lib.model->enableSchedule([&] { done = true; });
    // Read before the queue is turned, so the user sees that something is happening as soon as the
    // button is pressed.
    EXPECT_EQ(lib.model->scheduleStatus(), "Registering scheduled verification…");
    EXPECT_TRUE(roomKept());
    lib.queue.runUntil([&] { return done; });
    EXPECT_TRUE(roomKept()) << lib.model->scheduleStatus();
    EXPECT_TRUE(lib.model->scheduleEnabled());
    EXPECT_TRUE(fs::exists(agent->serviceURL()));
    EXPECT_TRUE(fs::exists(agent->timerURL()));
    EXPECT_EQ(lib.store->settings().verificationEveryDays, 14);
    // Only the start is compared, because a second line follows the schedule's own sentence.
    EXPECT_TRUE(lib.model->scheduleStatus().starts_with(
        LibraryViewModel::scheduleStatusText(true, 14, false) + "\n"));
    EXPECT_EQ(lib.model->agentLoaded(), std::optional<bool>(true));
    // Changing a choice while the schedule runs alters the input and the status but not the
    // settings, as the checks below show. Stored values describe what is running; they change when
    // the change is applied.
    lib.model->setVerificationFull(true);
    EXPECT_EQ(lib.model->scheduleStatus(), "Schedule settings changed; choose Apply schedule changes.");
    EXPECT_TRUE(roomKept());
    EXPECT_FALSE(lib.store->settings().verificationFull);
    done = false;
    lib.model->disableSchedule([&] { done = true; });
    EXPECT_TRUE(roomKept()) << lib.model->scheduleStatus();
    lib.queue.runUntil([&] { return done; });
    EXPECT_TRUE(roomKept()) << lib.model->scheduleStatus();
    EXPECT_FALSE(lib.model->scheduleEnabled());
    EXPECT_FALSE(fs::exists(agent->serviceURL()));
    EXPECT_EQ(lib.model->scheduleStatus(), "Automatic checks are off.");
    EXPECT_FALSE(lib.store->settings().verificationScheduleEnabled);

    // With repair chosen, the missed check becomes a repair-set over the registered folders
    // instead of a verify. The schedule is off by now, so the job takes the choice from the model
    // and not from an installed unit.
    lib.model->setVerificationRepair(true);
    lib.model->runMissedCheckNow();
    ASSERT_FALSE(lib.jobs.starts.empty());
    EXPECT_EQ(lib.jobs.starts.back().title, "Run the missed check");
    // These are the words of Check all copies plus --notify.
    EXPECT_EQ(lib.jobs.starts.back().words,
              (std::vector<std::string>{"repair-set", "--root", (lib.dir / "A").string(), "--history",
                                        lib.store->settings().verificationHistoryPath, "--notify"}));
}

// An Apply that systemd refuses, or that cannot reach it, leaves the earlier
// schedule running: the section shows that one, its interval and choices and
// its sentence, and says the change was not applied. A first switch-on that
// fails leaves nothing running and the inputs as chosen, to try again.
TEST(LibrarySchedule, ARefusedApplyShowsTheScheduleThatRuns) {
    // The expected sentence ends in the login name, which is looked up here so that the test holds
    // for whoever runs it.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const SystemctlResult noBus{1, "Failed to connect to bus: No medium found\n"};
    // The cases cover a refusal of one verb, a session that cannot be reached at all, and a
    // refusal when nothing was running before. The detail is what the user should read: systemd's
    // own line in the first and last case, a plain sentence in the second.
    const struct {
        bool wasOn;
        std::map<std::string, SystemctlResult> refusals;
        std::string detail;
    } cases[] = {
        {true,
         {{"enable", {1, "Failed to enable unit: Unit file is masked.\n"}}},
         "Failed to enable unit: Unit file is masked."},
        {true,
         {{"daemon-reload", noBus}, {"enable", noBus}, {"show", noBus}, {"start", noBus}, {"stop", noBus}},
         "Tolvane could not reach your systemd user session, and a scheduled check runs there. Log in to a "
         "desktop session as this user, or let the session run without a login with: sudo loginctl "
         "enable-linger " +
             std::string(user->pw_name)},
        {false,
         {{"enable", {1, "Failed to enable unit: Unit file is masked.\n"}}},
         "Failed to enable unit: Unit file is masked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        ScriptedLibrary lib;
        auto systemctl = std::make_shared<RecordingSystemctl>();
        auto agent = std::make_shared<LaunchAgentManager>("tolvane-test-agent", lib.dir / "units",
                                                          lib.dir / "logs", systemctl);
        lib.model = LibraryViewModel::create(lib.engine, lib.store, agent, lib.jobs.starter(), lib.queue);
        lib.archiveAt(lib.dir / "A/x");
        lib.setRoots({(lib.dir / "A").string()});
        const auto apply = [&] {
            bool done = false;
            lib.model->enableSchedule([&] { done = true; });
            lib.queue.runUntil([&] { return done; });
        };
        // This first interval is the one that must come back after a refused change. It is applied
        // before any refusal is set.
        lib.model->setVerificationEveryDays(7);
        if (c.wasOn) {
            apply();
            ASSERT_TRUE(lib.model->scheduleEnabled()) << lib.model->scheduleStatus();
        }
        // The exact bytes of the timer before the change, or empty when there is none, so one
        // comparison covers both "put back as it was" and "nothing left behind".
        const std::string timer = fs::exists(agent->timerURL()) ? test::slurp(agent->timerURL()) : "";

        lib.model->setVerificationEveryDays(10);
        lib.model->setVerificationFull(true);
        lib.model->setVerificationRepair(true);
        // Set after the first switch-on, so that it succeeds and only the change to 10 days is
        // refused.
        systemctl->refuse(c.refusals);
        apply();

        EXPECT_EQ(lib.model->scheduleEnabled(), c.wasOn);
        EXPECT_EQ(fs::exists(agent->timerURL()) ? test::slurp(agent->timerURL()) : "", timer)
            << "the schedule on disk changed";
        // The refused 10 must not be saved. Where a schedule ran, 7 stays; where none did, the
        // store still holds the default, as 7 was chosen but not applied.
        EXPECT_EQ(lib.store->settings().verificationEveryDays,
                  c.wasOn ? 7 : AppSettings{}.verificationEveryDays);
        if (c.wasOn) {
            // The inputs return to the running schedule. If they kept the refused choices, the
            // page would show 10 days beside a timer that runs every 7.
            EXPECT_EQ(lib.model->verificationEveryDays(), 7);
            EXPECT_FALSE(lib.model->verificationFull());
            EXPECT_FALSE(lib.model->verificationRepair());
            EXPECT_EQ(lib.model->scheduleStatus(), LibraryViewModel::scheduleStatusText(true, 7, false) +
                                                       "\nThe change was not applied: " + c.detail);
        } else {
            // Nothing runs here that the inputs could disagree with, so they keep the user's
            // choices for another try.
            EXPECT_EQ(lib.model->verificationEveryDays(), 10);
            EXPECT_TRUE(lib.model->verificationFull());
            EXPECT_TRUE(lib.model->verificationRepair());
            EXPECT_EQ(lib.model->scheduleStatus(), "Could not enable schedule: " + c.detail);
        }
    }
}

// A library with one folder, its schedule's agent over a systemd user
// manager kept in memory (test::FakeSystemd), its units in a scratch folder.
struct ScheduledLibrary {
    // The fake manager and the agent are given the same units folder: the agent writes unit files
    // there and the fake reads them. lib is declared first because both are built from its folder.
    ScheduledLibrary()
        : systemd(std::make_shared<test::FakeSystemd>(lib.dir / "units")),
          agent(std::make_shared<LaunchAgentManager>("tolvane-test-agent", lib.dir / "units",
                                                     lib.dir / "logs", systemd)) {
        lib.model = LibraryViewModel::create(lib.engine, lib.store, agent, lib.jobs.starter(), lib.queue);
        lib.archiveAt(lib.dir / "A/x");
        lib.setRoots({(lib.dir / "A").string()});
    }
    // Turn on schedule (or Apply schedule changes), or Turn off schedule, to its end.
    void turn(bool on) {
        bool done = false;
        if (on)
            lib.model->enableSchedule([&] { done = true; });
        else
            lib.model->disableSchedule([&] { done = true; });
        lib.queue.runUntil([&] { return done; });
    }
    // Empty when the timer is not running, which the tests use as their measure of what is truly
    // scheduled, apart from what the model says.
    std::string runningCalendar() { return systemd->runningCalendar(agent->timerName()); }

    ScriptedLibrary lib;
    std::shared_ptr<test::FakeSystemd> systemd;
    std::shared_ptr<LaunchAgentManager> agent;
};

// Whatever systemd refuses during an Apply, the section says what systemd
// then runs, as a user manager that keeps what it read at its last reload
// records it: the change, the earlier schedule started again where systemd
// still has it, or a schedule said not to run, never "Runs every …" or
// "Schedule enabled" beside a stopped timer, nor the earlier days shown
// while systemd runs the new ones.
TEST(LibrarySchedule, ARefusedApplyShowsWhatSystemdRuns) {
    // Day 29 is left out of the weekly list because 29 January to 1 February would be three days.
    // For 10 days, day 31 is left out for the same reason: the next run would come a day later.
    const std::string every7 = "*-*-1,8,15,22 03:00:00";
    const std::string every10 = "*-*-1,11,21 03:00:00";
    const std::string notRunning = "The schedule is not running. The change was not applied: ";
    // Short names so that a row reads as a sequence: {no, yes} lets the first run of a verb
    // through and refuses the second.
    const bool no = false, yes = true;
    const struct {
        std::map<std::string, std::vector<bool>> refused;  // each run of a verb refused or not, in turn
        std::string runs;                                  // the calendar systemd runs after it, or none
        std::string status;                                // how the status starts
    } cases[] = {
        // A refused stop never fails the change: the timer takes the new units.
        {{{"stop", {yes}}}, every10, LibraryViewModel::scheduleStatusText(true, 10, true) + "\n"},
        // systemd never read the new units: the earlier timer starts again.
        {{{"daemon-reload", {yes}}},
         every7,
         LibraryViewModel::scheduleStatusText(true, 7, false) + "\nThe change was not applied: Failed to "
                                                                "daemon-reload"},
        {{{"enable", {yes}}},
         every7,
         LibraryViewModel::scheduleStatusText(true, 7, false) + "\nThe change was not applied: Failed to "
                                                                "enable"},
        // The earlier timer cannot start again.
        {{{"enable", {yes}}, {"start", {yes}}}, "", notRunning + "Failed to enable"},
        {{{"daemon-reload", {yes}}, {"start", {yes}}}, "", notRunning + "Failed to daemon-reload"},
        // systemd read the new units and will not read the earlier ones
        // again: starting the timer would run the new days.
        {{{"enable", {yes}}, {"daemon-reload", {no, yes}}}, "", notRunning + "Failed to enable"},
        // The timer never stopped and took the new units: it is stopped rather
        // than left running days that are neither shown nor on disk.
        {{{"stop", {yes, no}}, {"enable", {yes}}, {"daemon-reload", {no, yes}}},
         "",
         notRunning + "Failed to enable"},
        // Nothing done at all: the earlier timer runs on.
        {{{"stop", {yes}}, {"daemon-reload", {yes}}, {"enable", {yes}}, {"start", {yes}}},
         every7,
         LibraryViewModel::scheduleStatusText(true, 7, false) + "\nThe change was not applied: Failed to "
                                                                "daemon-reload"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [verb, runs] : c.refused) {
            label += verb;
            for (const bool refused : runs) label += refused ? " refused" : " done";
            label += "; ";
        }
        SCOPED_TRACE(label);
        ScheduledLibrary scheduled;
        auto& lib = scheduled.lib;
        lib.model->setVerificationEveryDays(7);
        scheduled.turn(true);
        // Makes sure the starting point is a timer that really runs the 7-day calendar; otherwise
        // a later "unchanged" would prove nothing.
        ASSERT_EQ(scheduled.runningCalendar(), every7) << lib.model->scheduleStatus();

        lib.model->setVerificationEveryDays(10);
        lib.model->setVerificationFull(true);
        // Set after the first switch-on, so the turns are counted from the change under test and
        // not from the calls that installed the schedule.
        scheduled.systemd->refuseRuns(c.refused);
        scheduled.turn(true);
        // Lifted before anything is read, so that the rescan further down gets true answers from
        // systemd.
        scheduled.systemd->refuse({});

        const std::string runs = scheduled.runningCalendar();
        EXPECT_EQ(runs, c.runs);
        const std::string status = lib.model->scheduleStatus();
        EXPECT_TRUE(status.starts_with(c.status)) << status;
        // The rule behind the table: the status claims a running schedule exactly when systemd
        // runs one. The pill below is held to the same rule.
        EXPECT_EQ(status.starts_with("Runs every"), !runs.empty()) << status;
        // Stopped is not the same as off. The user's wish to have a schedule stays, which is why
        // the advice below is to apply it again.
        EXPECT_TRUE(lib.model->scheduleEnabled());
        const auto [pill, tone] = lib.model->schedulePill();
        EXPECT_EQ(pill, runs.empty() ? "Schedule not running" : "Schedule enabled");
        EXPECT_EQ(tone, runs.empty() ? CheckTone::warning : CheckTone::success);
        // The stepper and the saved schedule are what is on disk.
        const std::int64_t shown = runs == every10 ? 10 : 7;
        EXPECT_EQ(lib.model->verificationEveryDays(), shown);
        EXPECT_EQ(lib.store->settings().verificationEveryDays, shown);
        EXPECT_EQ(test::FakeSystemd::calendarOf(test::slurp(scheduled.agent->timerURL())),
                  shown == 10 ? every10 : every7);
        if (c.runs.empty()) {
            EXPECT_EQ(lib.model->agentStateText(),
                      "systemd does not have the agent loaded \xE2\x80\x94 choose Apply schedule changes to "
                      "reinstall it.");
        }
        // A rescan asks systemd again and keeps saying what runs.
        lib.scan();
        EXPECT_EQ(lib.model->scheduleStatus().starts_with("Runs every"), !runs.empty())
            << lib.model->scheduleStatus();
        EXPECT_EQ(lib.model->schedulePill().first,
                  runs.empty() ? "Schedule not running" : "Schedule enabled");
    }
}

// A schedule systemd has stopped by itself (or someone has, outside the app)
// is not said to run: each rescan asks systemd, and the status and the pill
// follow its answer both ways.
TEST(LibrarySchedule, AScheduleSystemdStoppedIsNotSaidToRun) {
    ScheduledLibrary scheduled;
    auto& lib = scheduled.lib;
    auto& systemd = scheduled.systemd;
    auto& agent = scheduled.agent;
    lib.model->setVerificationEveryDays(7);
    scheduled.turn(true);
    ASSERT_EQ(lib.model->schedulePill().first, "Schedule enabled");
    const std::string running = LibraryViewModel::scheduleStatusText(true, 7, false);
    ASSERT_TRUE(lib.model->scheduleStatus().starts_with(running + "\n"));

    // Sent straight to the fake manager and not through the model, which therefore cannot know of
    // it until the next scan asks.
    systemd->run({"stop", agent->timerName()});
    lib.scan();
    EXPECT_EQ(lib.model->scheduleStatus(), "The schedule is not running: systemd has its timer stopped.");
    EXPECT_EQ(lib.model->schedulePill(),
              std::make_pair(std::string("Schedule not running"), CheckTone::warning));
    EXPECT_TRUE(lib.model->scheduleEnabled());
    systemd->run({"start", agent->timerName()});
    lib.scan();
    // Back to the plain sentence alone. The second line seen after switching on belongs to that
    // action and is not repeated by a rescan.
    EXPECT_EQ(lib.model->scheduleStatus(), running);
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule enabled");
    // A status saying something else is left to say it.
    lib.model->setVerificationEveryDays(9);
    systemd->run({"stop", agent->timerName()});
    lib.scan();
    // The unapplied edit still needs the user's attention, so its text is not overwritten. The
    // pill is a separate report and does follow systemd.
    EXPECT_EQ(lib.model->scheduleStatus(), "Schedule settings changed; choose Apply schedule changes.");
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule not running");
    // After a refused change that left the timer stopped, the status follows
    // systemd both ways and keeps the refusal's detail.
    systemd->run({"start", agent->timerName()});
    // Refusing enable makes the change fail, and refusing start keeps the earlier timer from being
    // brought back, so the timer ends up stopped.
    systemd->refuse({"enable", "start"});
    scheduled.turn(true);
    ASSERT_EQ(scheduled.runningCalendar(), "");
    const std::string stopped = lib.model->scheduleStatus();
    const std::string prefix = "The schedule is not running. The change was not applied: ";
    ASSERT_TRUE(stopped.starts_with(prefix)) << stopped;
    // Cuts off the opening to keep systemd's reason alone, which must turn up unchanged behind the
    // other opening once the timer runs.
    const std::string detail = stopped.substr(prefix.size());
    systemd->refuse({});
    systemd->run({"start", agent->timerName()});
    lib.scan();
    // The sentence names 7 days although 9 had been asked for: the refused change left the earlier
    // units on disk, and those are what start again.
    EXPECT_EQ(lib.model->scheduleStatus(), running + "\nThe change was not applied: " + detail);
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule enabled");
    systemd->run({"stop", agent->timerName()});
    lib.scan();
    EXPECT_EQ(lib.model->scheduleStatus(), stopped);
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule not running");
}

// Asked to turn the schedule off, systemd stops the timer but will not
// disable it: the section says the schedule is not running and advises
// turning it off again, not reinstalling it; a later turn-off that works
// removes it.
TEST(LibrarySchedule, ARefusedTurnOffAdvisesTurningItOffAgain) {
    ScheduledLibrary scheduled;
    auto& lib = scheduled.lib;
    auto& systemd = scheduled.systemd;
    auto& agent = scheduled.agent;
    const auto run = [&](bool on) { scheduled.turn(on); };
    run(true);
    ASSERT_TRUE(lib.model->scheduleEnabled());
    // Stopping is still allowed, so the turn-off gets halfway: the timer no longer runs but
    // remains enabled.
    systemd->refuse({"disable"});
    run(false);
    ASSERT_EQ(systemd->runningCalendar(agent->timerName()), "");
    ASSERT_TRUE(systemd->isEnabled(agent->timerName()));
    // The schedule counts as on while its units are still installed. Showing it as off would hide
    // the one action that can finish the job.
    EXPECT_TRUE(lib.model->scheduleEnabled());
    EXPECT_TRUE(lib.model->scheduleStatus().starts_with("Could not disable schedule: Failed to disable"))
        << lib.model->scheduleStatus();
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule not running");
    const std::string advice = lib.model->agentStateText();
    // Applying the schedule would set up again what the user asked to remove, so that advice must
    // not appear here.
    EXPECT_EQ(advice.find("Apply schedule changes"), std::string::npos) << advice;
    EXPECT_NE(advice.find("Turn off schedule"), std::string::npos) << advice;
    // A rescan asks systemd again and keeps the advice.
    lib.scan();
    EXPECT_EQ(lib.model->agentStateText(), advice);
    systemd->refuse({});
    run(false);
    EXPECT_FALSE(lib.model->scheduleEnabled());
    EXPECT_EQ(lib.model->schedulePill().first, "Schedule disabled");
    EXPECT_FALSE(fs::exists(agent->timerURL()));
}

// Without a user systemd (as under su) every systemctl run fails alike; the
// status says what is missing in plain words once, with no bus error after it.
TEST(LibrarySchedule, WithoutAUserSystemdTheStatusIsThePlainSentenceAlone) {
    // Fails whatever is asked, show included. The model can therefore not learn whether a timer
    // runs, which is a third state besides running and stopped.
    struct NoUserSession : SystemctlRunner {
        SystemctlResult run(const std::vector<std::string>&) override {
            return {1, "Failed to connect to bus: No such file or directory\n"};
        }
    };
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string sentence =
        "Tolvane could not reach your systemd user session, and a scheduled check runs there. Log in to a "
        "desktop session as this user, or let the session run without a login with: sudo loginctl "
        "enable-linger " +
        std::string(user->pw_name);
    const struct {
        bool wasOn;
        bool turnOff;  // else Turn on schedule, or Apply schedule changes when on
    } cases[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        const std::string label =
            std::string(c.wasOn ? "on, " : "off, ") + (c.turnOff ? "turn off" : "apply");
        ScriptedLibrary lib;
        AppSettings settings = lib.store->settings();
        // Written into the store by hand, as no schedule can be switched on without a user
        // session.
        settings.verificationScheduleEnabled = c.wasOn;
        lib.store->update([&](AppSettings& s) { s = settings; });
        auto agent = std::make_shared<LaunchAgentManager>(
            "tolvane-test-agent", lib.dir / "units", lib.dir / "logs", std::make_shared<NoUserSession>());
        if (c.wasOn) {
            fs::create_directories(lib.dir / "units");
            // Tiny unit files with known contents. They are compared byte for byte at the end, so
            // a rewrite that was not put back would show.
            test::writeText(agent->timerURL(), "[Timer]\n");
            test::writeText(agent->serviceURL(), "[Service]\n");
        }
        lib.archiveAt(lib.dir / "A/x");
        lib.setRoots({(lib.dir / "A").string()});
        // Made after the folder was added, so the scan for that folder ran on the model without an
        // agent.
        lib.model = LibraryViewModel::create(lib.engine, lib.store, agent, lib.jobs.starter(), lib.queue);
        bool done = false;
        if (c.turnOff)
            lib.model->disableSchedule([&] { done = true; });
        else
            lib.model->enableSchedule([&] { done = true; });
        lib.queue.runUntil([&] { return done; });
        // An Apply refused leaves the earlier schedule in place, and says so.
        const std::string refused =
            c.turnOff ? "Could not disable schedule: "
            : c.wasOn ? LibraryViewModel::scheduleStatusText(true, lib.model->verificationEveryDays(),
                                                             lib.model->verificationFull()) +
                            "\nThe change was not applied: "
                      : "Could not enable schedule: ";
        // The whole status is compared, not its start: a bus error added after the plain sentence
        // would fail here.
        EXPECT_EQ(lib.model->scheduleStatus(), refused + sentence) << label;
        EXPECT_EQ(lib.model->scheduleEnabled(), c.wasOn) << label;
        // A schedule still on keeps its units as they were, and no advice is
        // given that cannot work without a user session.
        EXPECT_EQ(fs::exists(agent->timerURL()) ? test::slurp(agent->timerURL()) : "",
                  c.wasOn ? "[Timer]\n" : "")
            << label;
        EXPECT_EQ(fs::exists(agent->serviceURL()) ? test::slurp(agent->serviceURL()) : "",
                  c.wasOn ? "[Service]\n" : "")
            << label;
        // No value means systemd could not be asked. It must not turn into false, which would
        // claim the agent is not loaded and bring up the advice to reinstall it.
        EXPECT_EQ(lib.model->agentLoaded(), std::nullopt) << label;
        EXPECT_EQ(lib.model->agentStateText(),
                  c.wasOn ? "systemd could not be asked whether it has the agent loaded." : "")
            << label;
    }
}

// ---------------------------------------------------------------- the real engine

// Three registered folders: "shelf" holds alpha and beta (beta damaged),
// "second" holds another copy of alpha, and "unplugged" is not there.
TEST(LibraryRealEngine, CardsStatesNotesJobsAndSearch) {
    const auto& fixture = archives();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shelf = dir / "shelf", second = dir / "second", unplugged = dir / "unplugged";
    fs::create_directories(shelf);
    fs::create_directories(second);
    fs::copy(fixture.alpha, shelf / "alpha", fs::copy_options::recursive);
    fs::copy(fixture.alpha, second / "alpha", fs::copy_options::recursive);
    fs::copy(fixture.beta, shelf / "beta", fs::copy_options::recursive);
    // Damages the data piece alone. The test on the end of the name passes over files whose names
    // go on after .part0001, so what is needed for the rebuild later in the test stays whole.
    for (const auto& entry : fs::directory_iterator(shelf / "beta"))
        if (entry.path().filename().string().ends_with(".part0001")) flipBytes(entry.path());

    auto engine = std::make_shared<RealEngine>();
    auto store = std::make_shared<SettingsStore>(AppSettings{}, dir / "settings.json");
    ManualQueue queue;
    JobStarterLog jobs;
    // The offline copy of alpha, on the unplugged drive, is remembered from before.
    store->update([&](AppSettings& s) {
        s.verificationHistoryPath = (dir / "history.tsv").string();
        s.archiveRoots = {shelf.string(), second.string(), unplugged.string()};
        s.copyMemoryExplained = true;
    });
    auto model = LibraryViewModel::create(engine, store, nullptr, jobs.starter(), queue);
    bool done = false;
    model->scan([&] { done = true; });
    queue.runUntil([&] { return done; });

    ASSERT_EQ(model->archives().size(), 2u) << model->scanMessage();
    // The order of the cards is not fixed here, so alpha is recognised by having two copies. Both
    // cards are copied out because later scans replace the model's list.
    const ArchiveCard alpha = model->archives()[0].id() == (second / "alpha").string() ||
                                      model->archives()[0].replicaPaths.size() == 2
                                  ? model->archives()[0]
                                  : model->archives()[1];
    const ArchiveCard beta =
        model->archives()[0].id() == alpha.id() ? model->archives()[1] : model->archives()[0];
    EXPECT_EQ(alpha.replicaPaths.size(), 2u);
    EXPECT_EQ(beta.replicaPaths, std::vector<std::string>{(shelf / "beta").string()});
    EXPECT_EQ(alpha.status, "complete");
    // A capture leaves an image catalogue, which answers name searches only.
    EXPECT_TRUE(alpha.hasImageCatalog);
    EXPECT_FALSE(alpha.hasHashIndex);
    EXPECT_NE(alpha.detailText().find("a SHA-256 search needs Index files"), std::string::npos);
    EXPECT_FALSE(alpha.archiveId.empty());
    EXPECT_NE(alpha.archiveId, beta.archiveId);
    // The unplugged folder alone is reported; the damaged archive does not show up yet, since a
    // scan asks for information and checks no contents.
    EXPECT_EQ(model->scanMessage(), LibraryViewModel::describeScanProblems({unplugged.string()}, {}, {}));
    EXPECT_EQ(model->reassurance(), LibraryViewModel::describeReassurance(2, 0, 0, ""));

    // The remembered copy on the unplugged drive is offline, never gone.
    const std::string offline = (unplugged / "alpha").string();
    // Added to the list the first scan has just written for this archive, as if the copy had been
    // seen before the drive was taken away.
    store->update([&](AppSettings& s) {
        auto& known = s.knownArchiveCopies[alpha.archiveId];
        known.push_back(offline);
    });
    done = false;
    model->scan([&] { done = true; });
    queue.runUntil([&] { return done; });
    // A reference into the model's list, used just for the two checks below. The jobs that follow
    // bring in a new list.
    const auto& alphaAgain =
        *std::find_if(model->archives().begin(), model->archives().end(),
                      [&](const ArchiveCard& c) { return c.archiveId == alpha.archiveId; });
    EXPECT_EQ(alphaAgain.offlineCopyText, LibraryViewModel::describeOfflineCopies({offline}));
    EXPECT_EQ(alphaAgain.missingCopyText, "");

    // Verify each card: the damaged one fails and its card changes.
    for (const auto& card : std::vector<ArchiveCard>{alpha, beta}) {
        model->startArchiveJob(card, "verify", "Verify archive");
        EXPECT_EQ(jobs.starts.back().title, "Verify archive — " + card.displayName());
        EXPECT_EQ(jobs.starts.back().words, (std::vector<std::string>{"verify", card.id(), "--history",
                                                                      (dir / "history.tsv").string()}));
        jobs.run(*engine, queue);
    }
    // run() returns at the end of the job, but the cards learn of it later from the history.
    // Waiting for both to be marked as checked avoids reading a card halfway.
    queue.runUntil([&] {
        for (const auto& c : model->archives())
            if (!c.everChecked) return false;
        return true;
    });
    for (const auto& card : model->archives())
        EXPECT_EQ(card.needsAttention, card.archiveId == beta.archiveId)
            << card.id() << ": " << card.verificationText;
    EXPECT_EQ(model->attentionSummary(), LibraryViewModel::describeAttention(1, 0, 0));

    // Check all copies. The engine refuses a root that is not there, so the
    // unplugged folder is given up first; then the damaged piece is rebuilt.
    model->removeRoot(unplugged.string());
    // Waiting for the end of scanning alone could succeed before the rescan has begun. The notice
    // about the unplugged folder clears only when a scan without it is done.
    queue.runUntil([&] { return !model->isScanning() && model->scanMessage().empty(); });
    model->checkAllCopies();
    EXPECT_EQ(jobs.starts.back().words,
              (std::vector<std::string>{"repair-set", "--root", shelf.string(), "--root", second.string(),
                                        "--history", (dir / "history.tsv").string()}));
    jobs.run(*engine, queue);
    // Two copies of alpha and one of beta make the 3. Beta has no second copy to draw from, so its
    // damaged piece is counted as rebuilt and none as replaced.
    EXPECT_EQ(model->checkAllResult(),
              "Fixed. 1 damaged piece was rebuilt from recovery data. All 3 copies of 2 archives were "
              "checked afterwards and are "
              "healthy.");
    queue.runUntil([&] { return !model->isScanning(); });
    // The check that followed the repair is recorded: no card asks for attention any more.
    for (const auto& card : model->archives()) EXPECT_FALSE(card.needsAttention) << card.id();
    EXPECT_EQ(model->attentionSummary(), "");
    EXPECT_TRUE(model->reassurance().starts_with("All 2 archives were healthy at the last check"))
        << model->reassurance();

    // One archive's own repair records its check too, and its card follows at once.
    for (const auto& entry : fs::directory_iterator(shelf / "beta"))
        if (entry.path().filename().string().ends_with(".part0001")) flipBytes(entry.path());
    model->startArchiveJob(beta, "verify", "Verify archive");
    jobs.run(*engine, queue);
    // Looks the card up by archive id at each call and returns a copy, because each scan replaces
    // the list and the position may change with it.
    const auto betaCard = [&] {
        return *std::find_if(model->archives().begin(), model->archives().end(),
                             [&](const ArchiveCard& c) { return c.archiveId == beta.archiveId; });
    };
    queue.runUntil([&] { return betaCard().needsAttention; });
    model->startArchiveJob(betaCard(), "repair", "Repair archive");
    // No --replica appears, since beta lies in a single folder; its own recovery data has to be
    // enough.
    EXPECT_EQ(jobs.starts.back().words,
              (std::vector<std::string>{"repair", beta.id(), "--history", (dir / "history.tsv").string()}));
    const auto repair = jobs.run(*engine, queue);
    EXPECT_EQ(repair->aggregator().exitCode(), std::optional<std::int64_t>(0));
    queue.runUntil([&] { return !betaCard().needsAttention; });
    // A repair that only mended the files would leave the old failed check as the latest one. The
    // card turns healthy because the check after the repair is written to the history as well.
    EXPECT_TRUE(betaCard().lastCheckedText.ends_with(". Healthy.")) << betaCard().lastCheckedText;

    // The summary the engine writes for printing lands in a private folder and is opened from there.
    auto panels = std::make_shared<ScriptedPanels>();
    model->setPanels(panels);
    model->printSummary(alpha);
    queue.runUntil([&] { return !panels->asked.empty(); });
    ASSERT_TRUE(panels->asked.back().starts_with("open ")) << panels->asked.back();
    // Drops the five characters of "open " that the scripted panels put before the path.
    const fs::path summary = panels->asked.back().substr(5);
    EXPECT_EQ(summary.filename(), "summary.html");
    EXPECT_TRUE(fs::is_regular_file(summary));
    // The summary describes the user's archives, so its folder must be open to the owner and to
    // nobody else.
    EXPECT_EQ(fs::status(summary.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Search finds a file by name in the catalogue the engine wrote.
    model->setSearchQuery("field-notes");
    done = false;
    model->search([&] { done = true; });
    queue.runUntil([&] { return done; });
    ASSERT_FALSE(model->searchResults().empty()) << model->searchMessage();
    EXPECT_EQ(model->searchResults()[0].result.archiveId, alpha.archiveId);
    EXPECT_TRUE(model->searchResults()[0].result.path.ends_with("field-notes.txt"));
}

// A card says whether its archive has its recovery data, as the engine counts
// it: copies of archives the engine made, whole, made with --skip-par2, and
// with the recovery files of one piece removed, alone and beside a whole copy.
// Building the missing recovery data brings the whole archive's line back.
TEST(LibraryRealEngine, ACardSaysWhetherItsArchiveHasItsRecoveryData) {
    const auto& whole = archives();
    const auto& lacking = recoveryArchives();
    const std::string build = "tolvane-cli build-recovery ";
    // Each case copies archives into one folder, may strip recovery files from the first copy, and
    // states the card's line. namesTheCommand is true exactly where something is lacking.
    const struct {
        std::string name;
        std::vector<std::pair<fs::path, std::string>> copies;  // source, where in the root
        std::vector<std::string> removedPieces;                // from the first copy
        std::string protection;
        bool namesTheCommand;
    } cases[] = {
        {"whole", {{whole.alpha, "alpha"}}, {}, LibraryText::describeCopiesKnown(1), false},
        {"two whole copies",
         {{whole.alpha, "alpha"}, {whole.alpha, "alpha copy"}},
         {},
         LibraryText::describeCopiesKnown(2),
         false},
        {"made with --skip-par2",
         {{lacking.deferred, "deferred"}},
         {},
         "One copy in the folders you have added, without recovery data until tolvane-cli build-recovery "
         "builds it",
         true},
        {"one of two pieces without its set",
         {{lacking.twoPieces, "two-pieces"}},
         {"part0002"},
         "One copy in the folders you have added, with recovery data for 1 of 2 pieces until tolvane-cli "
         "build-recovery builds the rest",
         true},
        {"the only piece's set removed",
         {{whole.alpha, "alpha"}},
         {"part0001"},
         "One copy in the folders you have added, without recovery data until tolvane-cli build-recovery "
         "builds it",
         true},
        {"a whole copy beside one without",
         {{whole.alpha, "alpha"}, {whole.alpha, "alpha copy"}},
         {"part0001"},
         "Protected by 2 copies in the folders you have added; 1 of them lacks some of its recovery data "
         "until tolvane-cli build-recovery builds it",
         true},
        {"two copies made with --skip-par2",
         {{lacking.deferred, "deferred"}, {lacking.deferred, "deferred copy"}},
         {},
         "Protected by 2 copies in the folders you have added, without recovery data until tolvane-cli "
         "build-recovery builds it",
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path shelf = dir / "shelf";
        fs::create_directories(shelf);
        for (const auto& [source, name] : c.copies)
            fs::copy(source, shelf / name, fs::copy_options::recursive);
        // Only the first copy is touched. In the case with two copies the second stays whole,
        // which is what tests the count "1 of 2".
        if (!c.removedPieces.empty()) removeRecoveryOf(shelf / c.copies.front().second, c.removedPieces);
        auto store = std::make_shared<SettingsStore>(AppSettings{}, dir / "settings.json");
        store->update([&](AppSettings& s) {
            s.verificationHistoryPath = (dir / "history.tsv").string();
            s.archiveRoots = {shelf.string()};
            s.copyMemoryExplained = true;
        });
        ManualQueue queue;
        JobStarterLog jobs;
        auto engine = std::make_shared<RealEngine>();
        auto model = LibraryViewModel::create(engine, store, nullptr, jobs.starter(), queue);
        const auto scan = [&] {
            bool done = false;
            model->scan([&] { done = true; });
            queue.runUntil([&] { return done; });
        };
        scan();
        ASSERT_EQ(model->archives().size(), 1u) << c.name << ": " << model->scanMessage();
        const ArchiveCard card = model->archives().front();
        // Copies with the same id must have been joined on one card, or the line about protection
        // would describe something else.
        ASSERT_EQ(card.replicaPaths.size(), c.copies.size()) << c.name;
        EXPECT_EQ(card.protectionText(), c.protection) << c.name;
        EXPECT_EQ(card.recoveryWhole(), !c.namesTheCommand) << c.name;
        const std::string repair = LibraryViewModel::repairConfirmationText(card);
        // A whole archive is offered no command, and its advice may rely on recovery data. There
        // is nothing to build, so the rest of the loop is skipped.
        if (!c.namesTheCommand) {
            EXPECT_EQ(card.buildRecoveryCommand(), "") << c.name;
            EXPECT_NE(card.attentionAdvice().find("own recovery data"), std::string::npos) << c.name;
            continue;
        }
        // The command names the folders that lack recovery data, and nothing
        // else on the card claims what they lack.
        const fs::path first = shelf / c.copies.front().second;
        EXPECT_TRUE(card.buildRecoveryCommand().starts_with(build)) << c.name;
        EXPECT_NE(card.buildRecoveryCommand().find(first.filename().string()), std::string::npos) << c.name;
        EXPECT_EQ(card.attentionAdvice().find("own recovery data"), std::string::npos) << c.name;
        // Neither wording of the repair question may promise a rebuild here, whether the archive
        // has other copies or stands alone.
        EXPECT_EQ(repair.find("rebuilt from this archive's own recovery data"), std::string::npos) << c.name;
        EXPECT_EQ(repair.find("use this archive's own recovery data alone"), std::string::npos) << c.name;

        // Once the engine has built what was missing, the card says the archive is protected.
        std::vector<std::string> argv{TVN_CLI_PATH, "build-recovery"};
        argv.insert(argv.end(), card.foldersLackingRecovery.begin(), card.foldersLackingRecovery.end());
        const auto built = test::runProgram(argv, dir.path());
        ASSERT_EQ(built.status, 0) << c.name << ": " << built.err;
        // The model learns nothing of a build done outside it until it scans again.
        scan();
        ASSERT_EQ(model->archives().size(), 1u) << c.name;
        // The full line is back, the same as for an archive that had its recovery data from the
        // start, and it still counts the same number of copies.
        EXPECT_EQ(model->archives().front().protectionText(),
                  LibraryText::describeCopiesKnown(c.copies.size()))
            << c.name;
    }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The app model holds the library and starts its jobs in the job window.
TEST(LibraryInAppModel, JobsStartInTheJobWindowOrRaiseTheAlert) {
    TempDir dir;
    ManualQueue queue;
    // verify brings a result and ends well. repair-set has a script too, but further down it is
    // refused before it can run.
    auto jobs = std::make_shared<ScriptedJobService>(std::map<std::string, ScriptedAnswer>{
        {"verify", {{R"({"e":"result","cmd":"verify"})"}}}, {"repair-set", {{}, 2}}});
    auto store = std::make_shared<SettingsStore>(AppSettings{}, dir / "settings.json");
    AppModel model(AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue);
    int finished = 0;
    model.startHeavyJob("Verify archive — x", {"verify", "/x"}, [&](JobViewModel&) { ++finished; });
    // The job is in place as soon as the call returns; the queue is turned only later, to let it
    // finish.
    ASSERT_TRUE(model.activeJob());
    EXPECT_TRUE(model.showingJob());
    EXPECT_EQ(model.activeJob()->title(), "Verify archive — x");
    queue.runUntil([&] { return finished == 1; });
    EXPECT_EQ(model.jobRevision(), 1);

    // From here on the job cannot even be started, which has to reach the user as an alert because
    // there is no job window to show it.
    jobs->refused.insert("repair-set");
    model.library().checkAllCopies();  // no folder: nothing starts
    model.startHeavyJob("Check and repair all copies", {"repair-set"}, [&](JobViewModel&) { ++finished; });
    ASSERT_TRUE(model.alert());
    EXPECT_EQ(model.alert()->title, "Could not start the job");
    EXPECT_EQ(model.alert()->message, "engine cannot start");
    // Still the one from verify: the completion of a job that could not start is not called, so
    // callers must not rely on it to clear up after a refusal.
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(LibraryJobs, SummaryQueryFallsBackToTheVisibleJobAndOtherStarts) {
    // The scripted report ends without an error but hands over an empty report. The quiet attempt
    // then has nothing to open, and the model goes on to ask for a visible job.
    ScriptedLibrary lib(
        {{"info", {{infoLine("arch-1")}}}, {"report", {{R"({"e":"result","cmd":"report","report":""})"}}}});
    auto panels = std::make_shared<ScriptedPanels>();
    lib.model->setPanels(panels);
    lib.archiveAt(lib.dir / "A/x");
    lib.setRoots({(lib.dir / "A").string()});
    const ArchiveCard card = lib.model->archives().at(0);
    const std::string x = (lib.dir / "A/x").string();
    lib.model->printSummary(card);
    // The first attempt leaves no entry in jobs, so an entry there is the sign that the fallback
    // has been reached.
    lib.queue.runUntil([&] { return !lib.jobs.starts.empty(); });
    EXPECT_EQ(lib.jobs.starts.back().title, "Print summary — x");
    // The summary goes into a folder only this user can read.
    const auto words = lib.jobs.starts.back().words;
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{words[0], words[1], words[2]}),
              (std::vector<std::string>{"report", x, "--out"}));
    const fs::path summary = words[3];
    EXPECT_EQ(lib.engine->started().back(), words) << "the quiet query asked for the same file";
    struct stat folder {};
    // The folder is inspected while the model is still alive, since it is removed together with
    // it.
    ASSERT_EQ(::stat(summary.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    lib.model->resume(card);
    EXPECT_EQ(lib.jobs.starts.back().title, "Resume capture — x");
    lib.model->extract(card);  // the save panel is cancelled: nothing starts
    EXPECT_EQ(panels->asked.back(), "Extract raw image to…");
    // The two are the summary and the resumed capture. The cancelled extract added a question to
    // the panels but no job.
    EXPECT_EQ(lib.jobs.starts.size(), 2u);
    lib.model->openRecovery(card);
    EXPECT_EQ(panels->asked.back(), "open " + x + "/RECOVERY.md");
    // Nothing of it is left once the app is done.
    lib.jobs.starts.clear();
    lib.model.reset();
    EXPECT_FALSE(fs::exists(summary.parent_path()));
}

TEST(LibraryCopyMemory, UnfinishedCopiesAreAskedAboutOnceInIdOrder) {
    ScriptedLibrary lib;
    auto panels = std::make_shared<ScriptedPanels>();
    lib.archiveAt(lib.dir / "A/x");
    // Two plans for a second copy: arch-1 is the id the scripted engine reports, while zzz matches
    // no archive in the library.
    lib.store->update([&](AppSettings& s) {
        s.pendingCopies["arch-1"] = PendingCopyRecord{"/old", "Old disk", TimestampParser::now(), false};
        s.pendingCopies["zzz"] = PendingCopyRecord{"/z", "Not here", TimestampParser::now(), false};
    });
    lib.model->setPanels(panels);
    lib.setRoots({(lib.dir / "A").string()});
    panels->confirmations = {false};  // "I changed my mind"
    lib.model->askAboutUnfinishedCopies();
    // The whole list is compared, so this also shows that zzz was not asked about and that adding
    // the folder asked nothing by itself.
    EXPECT_EQ(panels->asked, std::vector<std::string>{"The second copy of Old disk"});
    EXPECT_EQ(panels->confirmMessages.back(), LibraryViewModel::describeUnfinishedCopy("Old disk"));
    // Answering no gives the plan up, so its record goes and the question does not come back.
    EXPECT_FALSE(lib.store->settings().pendingCopies.count("arch-1"));
    EXPECT_TRUE(lib.store->settings().pendingCopies.count("zzz"));  // its archive is not in the library
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// ---------------------------------------------------------------- the preservation draft

ArchiveCard cardFor(std::vector<std::string> folders, const std::string& id, const std::string& label) {
    // Makes a card without a scan or an engine. Id and label go into the JSON unescaped, so they
    // must hold no quote or backslash.
    return ArchiveCard(
        std::move(folders),
        ResultEvent{"info", JSONValue::parse(R"({"archive_id":")" + id +
                                             R"(","status":"complete","label":")" + label + "\"}")});
}

// One history line without its line end, because the test joins lines with different separators.
// The outcome is used twice, as the outcome itself and at the start of the detail.
std::string checkLine(const std::string& id, const std::string& dir, const std::string& when,
                      const std::string& outcome) {
    return R"({"schema":1,"checked_utc":")" + when + R"(","archive_id":")" + id + R"(","archive_dir":")" +
           dir + R"(","outcome":")" + outcome +
           R"(","files_checked":3,"duration_ms":5,"scheduled":false,"detail":")" + outcome + " check\"}";
}

TEST(LibraryPreservation, DraftsCombineTheStoredRecordCopiesAndHistory) {
    TempDir dir;
    const fs::path stored = dir / "record.json";
    const fs::path history = dir / "history.tsv";
    // The record the user saved earlier: an old label, two copies, one of them on another machine,
    // and the place of the key, which no scan could find out.
    PreservationRecord old("id-1", "Old name");
    old.copies.emplace_back("host", "/shelf/disk");  // already recorded: kept, not doubled
    old.copies.emplace_back("other-host", "/far/disk");
    old.keyLocation = "in the safe";
    old.save(stored);

    struct Case {
        const char* name;
        bool withStoredRecord;
        std::string label;
        std::string historyBytes;                                 // empty: no history file
        std::vector<std::pair<std::string, std::string>> copies;  // machine, path
        std::string expectedLabel;
        // The outcome expected for the first copy, which is host:/shelf/disk in each case. It is
        // "unknown" where no history was written.
        std::string shelfOutcome;  // of host:/shelf/disk
    };
    // These two bytes cannot occur in valid UTF-8. They stand on a line of their own, so a reader
    // that decodes the file as a whole would fail where one that goes line by line passes over
    // them.
    const std::string invalidByte = "\xFF\xFE";
    // The copies come in a fixed order: those of the stored record, then the card's folders, then
    // remembered ones not yet listed. In the last case the February line beats the January one,
    // and the later failure is ignored because it belongs to id-2.
    const Case cases[] = {
        {"new record, folder name as label",
         false,
         "",
         "",
         {{"host", "/shelf/disk"}, {"host", "/second/disk"}, {"host", "/unplugged/disk"}},
         "disk",
         "unknown"},
        {"stored record relabelled and merged",
         true,
         "Family photos",
         "",
         {{"host", "/shelf/disk"},
          {"other-host", "/far/disk"},
          {"host", "/second/disk"},
          {"host", "/unplugged/disk"}},
         "Family photos",
         "unknown"},
        {"history lines split at CR, LF and LS; a bad byte elsewhere is no error",
         false,
         "Family photos",
         checkLine("id-1", "/shelf/disk", "2025-01-01T00:00:00Z", "failed") + "\r\n" + invalidByte + "\r" +
             checkLine("id-1", "/shelf/disk", "2025-02-01T00:00:00Z", "passed") + "\xE2\x80\xA8" +
             checkLine("id-2", "/shelf/disk", "2025-03-01T00:00:00Z", "failed"),
         {{"host", "/shelf/disk"}, {"host", "/second/disk"}, {"host", "/unplugged/disk"}},
         "Family photos",
         "passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings settings;
        // /shelf/disk is also on the card and must not be listed twice; /unplugged/disk is known
        // from memory alone. The entry for id-2 must not find its way into this draft.
        settings.knownArchiveCopies["id-1"] = {"/shelf/disk", "/unplugged/disk"};
        settings.knownArchiveCopies["id-2"] = {"/elsewhere"};
        // Removes the history of the case before, so that a case without one really runs without
        // the file.
        fs::remove(history);
        if (!c.historyBytes.empty()) test::writeText(history, c.historyBytes);
        settings.verificationHistoryPath = history.string();
        const ArchiveCard card = cardFor({"/shelf/disk", "/second/disk"}, "id-1", c.label);
        // none.json does not exist. An absent record is no error: the draft starts empty, and with
        // no label given it takes the folder's name, "disk".
        const PreservationRecord draft = LibraryViewModel::preservationRecord(
            card, settings, c.withStoredRecord ? stored : dir / "none.json", "host");
        EXPECT_EQ(draft.label, c.expectedLabel);
        EXPECT_EQ(draft.archiveId, "id-1");
        std::vector<std::pair<std::string, std::string>> copies;
        for (const auto& copy : draft.copies) copies.emplace_back(copy.machine, copy.path);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(draft.copies[0].outcome, c.shelfOutcome);
        // The one field here that no scan supplies, so it shows whether the stored record was
        // carried over or a new one begun.
        EXPECT_EQ(draft.keyLocation, c.withStoredRecord ? "in the safe" : "");
    }
    // Nothing is written by preparing a draft.
    EXPECT_EQ(PreservationRecord::read(stored, "id-1").label, "Old name");
}

TEST(LibraryPreservation, ReadErrorsReachTheCaller) {
    TempDir dir;
    AppSettings settings;
    // The history file does not exist yet, which counts as no history, so the first two failures
    // below come from the record alone.
    settings.verificationHistoryPath = (dir / "history.tsv").string();
    const ArchiveCard card = cardFor({"/shelf/disk"}, "id-1", "");

    // A record of another archive.
    PreservationRecord other("id-2", "x");
    other.save(dir / "other.json");
    try {
        (void)LibraryViewModel::preservationRecord(card, settings, dir / "other.json", "host");
        ADD_FAILURE() << "another archive's record was accepted";
    } catch (const PreservationRecord::RecordError& error) {
        EXPECT_STREQ(error.what(), "This record has an unsupported format or belongs to another archive.");
    }
    // A stored record that is not JSON.
    test::writeText(dir / "broken.json", "{");
    EXPECT_THROW((void)LibraryViewModel::preservationRecord(card, settings, dir / "broken.json", "host"),
                 PreservationRecord::DecodeError);
    // A history path that cannot be read as a file.
    fs::create_directories(dir / "history.tsv");
    // The record path is again one that does not exist, so the error can come only from the
    // history.
    EXPECT_THROW((void)LibraryViewModel::preservationRecord(card, settings, dir / "none.json", "host"),
                 std::system_error);
    EXPECT_FALSE(LibraryViewModel::machineName().empty());
}

}  // namespace
}  // namespace tolvane
