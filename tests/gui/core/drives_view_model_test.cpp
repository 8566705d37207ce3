/*
 * Checks how drive events become the rows of the drive list, and how the list model behaves while
 * and after the engine is asked. Row tests build a DriveRow from one JSON line and read its texts,
 * device path and notes; the presentation tests then derive badges and the archive button from a
 * row and a busy flag. The model tests start a listing with refresh(), pump the queue until it
 * ends, and read rows, status and error text, which are separate so that a partial listing can
 * show both drives and a reason.
 */
#include "core/drives_view_model.h"

#include <gtest/gtest.h>

#include "core/shell_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The JSON must be a drive event, because the converted event is dereferenced without a check.
DriveRow driveRowOf(const std::string& json) { return DriveRow{*CliEvent::parse(json).as<DriveEvent>()}; }

// Spaces and tabs are trimmed at the ends, but a newline stays, as in "Disk\n". A model made up of
// blanks and a no-break space still counts as unknown. The bus is not trimmed: an empty one reads
// "unknown bus", while two spaces are shown as they are. Sizes use powers of 1024, so 500107862016
// / 1073741824 gives 465.76 GiB, and 1023 stays in bytes while 1024 becomes 1.00 KiB.
TEST(DriveRow, TextsTrimOnlySpacesAndTabsAndNameWhatIsMissing) {
    const struct {
        std::string json;
        std::string model, serial, detail;
    } cases[] = {
        {R"({"e":"drive","number":4,"model":"WD Elements","serial":"WD-123","bus":"USB","size_bytes":500107862016})",
         "WD Elements", "WD-123", "465.76 GiB · USB · Disk 4"},
        {R"({"e":"drive","number":5,"model":" \t\u00a0","serial":"  ","bus":"USB","size_bytes":0})",
         "(unknown model)", "(no serial)", "0 B · USB · Disk 5"},
        {R"({"e":"drive","number":6,"model":" Disk\n","serial":"\tS1 ","bus":"","size_bytes":1023})",
         "Disk\n", "S1", "1023 B · unknown bus · Disk 6"},
        {R"({"e":"drive","number":7,"model":"M","bus":"  ","size_bytes":1024})", "M", "(no serial)",
         "1.00 KiB ·    · Disk 7"},
    };
    for (const auto& c : cases) {
        const DriveRow row = driveRowOf(c.json);
        EXPECT_EQ(row.modelText(), c.model) << c.json;
        EXPECT_EQ(row.serialText(), c.serial) << c.json;
        EXPECT_EQ(row.detailText(), c.detail) << c.json;
    }
    EXPECT_EQ(driveRowOf(cases[0].json).accessibleLabel(), "Drive 4: WD Elements, 465.76 GiB · USB · Disk 4");
}

// The drive number is matched against the diskseq file in each device folder. Drive 4 finds sda,
// whose file holds 4 and a newline; sdb with 41 is there to catch a match on the first digit
// alone. When no file matches, or the folder is missing altogether, the row names the sequence
// number instead of a path.
TEST(DriveRow, ShowsTheDevicePathOfItsDiskSequenceNumber) {
    test::TempDir sys;
    for (const char* name : {"loop0", "sda", "sdb"}) fs::create_directories(sys / name);
    test::writeText(sys / "loop0/diskseq", "12\n");
    test::writeText(sys / "sda/diskseq", "4\n");
    test::writeText(sys / "sdb/diskseq", "41\n");
    const DriveRow row =
        driveRowOf(R"({"e":"drive","number":4,"serial":"WD-123","bus":"USB","size_bytes":500107862016})");
    EXPECT_EQ(row.devicePath(sys.path()), "/dev/sda");
    EXPECT_EQ(row.detailLine(sys.path()), "465.76 GiB · USB · Disk 4 · /dev/sda · serial WD-123");
    const DriveRow gone = driveRowOf(R"({"e":"drive","number":9})");
    EXPECT_EQ(gone.devicePath(sys.path()), "disk sequence 9");
    EXPECT_EQ(gone.devicePath(sys / "missing"), "disk sequence 9");
}

// A note equal to an advice text is dropped when that advice has a notice of its own. A drive that
// does not answer shows no advice notices, so its notes keep both texts; dropping them there would
// lose the advice entirely.
TEST(DriveRow, AdviceRepeatedInTheNotesShowsOnceUnlessTheDriveDidNotAnswer) {
    const std::string notes = R"("notes":["empty!","adapter!","plain",""])";
    const DriveRow answering = driveRowOf(R"({"e":"drive","number":1,"size_bytes":0,"empty_advice":"empty!",)"
                                          R"("adapter_advice":"adapter!",)" +
                                          notes + "}");
    EXPECT_EQ(answering.technicalNotes(), (std::vector<std::string>{"plain", ""}));
    const DriveRow silent =
        driveRowOf(R"({"e":"drive","number":1,"unresponsive":true,"empty_advice":"empty!",)"
                   R"("adapter_advice":"adapter!",)" +
                   notes + "}");
    EXPECT_EQ(silent.technicalNotes(), (std::vector<std::string>{"empty!", "adapter!", "plain", ""}));
    EXPECT_FALSE(DriveRowPresentation::of(silent, false).showAdviceNotices);
    EXPECT_TRUE(DriveRowPresentation::of(answering, false).showAdviceNotices);
    // An empty advice text never removes an empty note.
    const DriveRow noAdvice = driveRowOf(R"({"e":"drive","number":1,"notes":["", "x"]})");
    EXPECT_EQ(noAdvice.technicalNotes(), (std::vector<std::string>{"", "x"}));
}

// Badges come in a fixed order: startup, removable, then one about the drive's state. "Not
// answering" replaces "No media" even at size 0, and its tooltip also wins over the one for a
// running job. Being the startup disk or removable does not disable archiving.
TEST(DriveRowPresentation, BadgesAndTheArchiveButtonFollowTheDriveAndTheJob) {
    using Badge = DriveRowPresentation::BadgeInfo;
    const Badge startup{"Startup disk", true, true}, removable{"Removable", false, false},
        silent{"Not answering", true, true}, noMedia{"No media", true, true};
    const struct {
        std::string members;
        bool busy;
        std::vector<Badge> badges;
        bool enabled;
        std::string tooltip;
    } cases[] = {
        {R"("size_bytes":10)", false, {}, true, "Open the archive wizard for this drive"},
        {R"("size_bytes":10)", true, {}, false, "A job is already running"},
        {R"("size_bytes":0)",
         false,
         {noMedia},
         false,
         "No drive or media was detected (0 B). Check power and cable connection order, then choose Look "
         "again"},
        {R"("size_bytes":0,"unresponsive":true)",
         true,
         {silent},
         false,
         "This drive is not answering, so it cannot be archived yet"},
        {R"("size_bytes":10,"removable":true,"is_system_drive":true)",
         false,
         {startup, removable},
         true,
         "Open the archive wizard for this drive"},
        {R"("size_bytes":0,"removable":true,"is_system_drive":true,"unresponsive":true)",
         false,
         {startup, removable, silent},
         false,
         "This drive is not answering, so it cannot be archived yet"},
    };
    for (const auto& c : cases) {
        // The members are spliced in after the number and its comma, so each case's text must
        // start with a member and have no trailing comma.
        const auto p =
            DriveRowPresentation::of(driveRowOf(R"({"e":"drive","number":3,)" + c.members + "}"), c.busy);
        EXPECT_EQ(p.badges, c.badges) << c.members;
        EXPECT_EQ(p.archiveEnabled, c.enabled) << c.members;
        EXPECT_EQ(p.archiveTooltip, c.tooltip) << c.members;
    }
}

// Puts the number in the model name as well, so each drive in a listing differs in more than its
// number.
std::string drivesLine(int number) {
    return R"({"e":"drive","number":)" + std::to_string(number) + R"(,"model":"Disk )" +
           std::to_string(number) + R"(","size_bytes":1048576})";
}

// Drives keep the order in which the engine reports them: 3, 1, 2 is not sorted. The log and
// result lines between and after them add no rows, so the count is 3.
TEST(DrivesViewModel, ListsTheDrivesAndCountsThem) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
        {"list-drives",
         {{drivesLine(3), R"({"e":"log","level":"info","msg":"x"})", drivesLine(1), drivesLine(2),
           R"({"e":"result","cmd":"list-drives"})"}}}});
    DrivesViewModel model(jobs, queue);
    EXPECT_EQ(model.statusText(), "");
    // The list is empty here too, but the empty state waits for a finished listing; otherwise the
    // page would claim there are no drives before looking.
    EXPECT_FALSE(model.showEmptyState());
    model.refresh();
    EXPECT_TRUE(model.isRefreshing());
    EXPECT_EQ(model.statusText(), "Looking for connected drives…");
    EXPECT_TRUE(model.busy().isActive());
    EXPECT_EQ(model.busy().label(), "Looking for connected drives…");
    model.refresh();  // a second press while listing starts nothing
    queue.runUntil([&] { return !model.isRefreshing(); });
    // The single entry shows that the second refresh() was ignored while the first was under way.
    EXPECT_EQ(jobs->started(), (std::vector<std::vector<std::string>>{{"list-drives"}}));
    ASSERT_EQ(model.drives().size(), 3u);
    EXPECT_EQ(model.drives()[0].id(), 3);
    EXPECT_EQ(model.drives()[2].id(), 2);
    EXPECT_EQ(model.statusText(), "3 drives found");
    EXPECT_EQ(model.errorText(), "");
    EXPECT_FALSE(model.busy().isActive());
    EXPECT_TRUE(model.hasRefreshed());
}

// Covers two kinds of failure. A command that ends with status 2 after one drive keeps that drive,
// counts it, and adds the logged error. A command that cannot start leaves the earlier row in
// place and uses a different sentence.
TEST(DrivesViewModel, AFailedListingKeepsWhatArrivedAndSaysWhy) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
        {"list-drives", {{drivesLine(8), R"({"e":"log","level":"error","msg":"sysfs vanished"})"}, 2}}});
    DrivesViewModel model(jobs, queue);
    model.refresh();
    queue.runUntil([&] { return model.hasRefreshed(); });
    ASSERT_EQ(model.drives().size(), 1u);
    EXPECT_EQ(model.statusText(), "1 drive found");
    EXPECT_EQ(model.errorText(), "Tolvane could not finish reading the connected drives. sysfs vanished");

    // An engine that cannot start keeps the previous listing.
    jobs->refused.insert("list-drives");
    model.refresh();
    // The refusal is handled inside refresh() itself, so the model is idle again without the queue
    // being pumped.
    EXPECT_FALSE(model.isRefreshing());
    EXPECT_EQ(model.errorText(), "Tolvane could not read the connected drives. engine cannot start");
    EXPECT_EQ(model.drives().size(), 1u);
    EXPECT_FALSE(model.busy().isActive());
}

// The scripted answer has no lines and ends with status 3. The empty state and the error text must
// both appear, since "No drives found" alone would hide that the listing failed. With no logged
// error to quote, the text names the exit code.
TEST(DrivesViewModel, ANonZeroEndWithoutDrivesShowsBothNotices) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<test::ScriptedJobService>(
        std::map<std::string, test::ScriptedAnswer>{{"list-drives", {{}, 3}}});
    DrivesViewModel model(jobs, queue);
    model.refresh();
    queue.runUntil([&] { return model.hasRefreshed(); });
    EXPECT_EQ(model.statusText(), "No drives found");
    EXPECT_TRUE(model.showEmptyState());
    EXPECT_EQ(model.errorText(),
              "Tolvane could not finish reading the connected drives. The command ended with code 3.");
}

// No prompt launcher is supplied, so the real program has to list drives with the user's own
// rights. The machine may have no drives, so the count is not checked and the loop may run zero
// times.
TEST(DrivesViewModel, TheRealEngineListsDrivesWithoutAPassword) {
    test::ManualQueue queue;
    auto jobs = std::make_shared<JobManager>(CliRunner(TVN_CLI_PATH), nullptr);
    DrivesViewModel model(jobs, queue);
    model.refresh();
    queue.runUntil([&] { return model.hasRefreshed(); });
    EXPECT_EQ(model.errorText(), "");
    for (const auto& row : model.drives()) EXPECT_FALSE(row.detailText().empty());
}

}  // namespace
}  // namespace tolvane
