/*
 * Builds CheckRow values from check events and compares the text, names, flags and tone they give.
 * Literal porcelain lines go through rowOf, which throws when a line is not a check event, so a
 * mistyped case fails loudly. The last test takes the same path from real output: doctorRows runs
 * the engine and keeps its check events, and find picks rows by key. Paths and sizes vary there,
 * so it mostly matches fragments where the literal cases compare whole strings.
 */
#include "core/check_row.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "core/record_test_support.h"
#include "support/as_user_words.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

using testing::runProgram;
using testing::TempDir;

// CliEvent::parse throws on a line it refuses, and as<CheckEvent>() gives null for an event of
// another kind, so either mistake ends the test. The row outlives the local event it is built
// from.
CheckRow rowOf(const std::string& line) {
    const CliEvent event = CliEvent::parse(line);
    const CheckEvent* check = event.as<CheckEvent>();
    if (!check) throw std::runtime_error("not a check event: " + line);
    return CheckRow(*check);
}

const std::string kDot = " \u00b7 ";

// Absent or unusable parts are left out with their separator, but the rules differ by name. A
// drive's blank model goes, while " Disk " keeps its spaces; the name x keeps even an empty model,
// so its line starts with the separator. A size of -5 is dropped, yet a drive number of -1 is
// shown. Sizes use powers of 1024: 2147483648 / 1024^3 gives 2.00 GiB. The flag low must be JSON
// true, so 1 adds no "(low)", and the 3 among the notes is skipped.
TEST(CheckRow, DetailLines) {
    const struct {
        std::string line;
        std::string detail;
    } cases[] = {
        {R"j({"e":"check","name":"admin","ok":false,"detail":"needs root (no --porcelain prompt)"})j",
         "Administrator access is required for physical-drive operations. Tolvane asks for an administrator "
         "password when a capture, an inspection, a drive health check or a mount starts; nothing else needs "
         "it."},
        {R"j({"e":"check","name":"admin","ok":true,"detail":"running with --porcelain; administrator privileges required"})j",
         "running with the app's background command mode; Administrator access is not available"},
        {R"j({"e":"check","name":"par2","ok":false,"detail":"missing","path":"/x"})j",
         "Archive repair support is unavailable."},
        {R"j({"e":"check","name":"par2","ok":true,"detail":"own engine","path":"","sha256":""})j",
         "Built-in repair support is available."},
        {R"j({"e":"check","name":"temp_space","ok":true,"path":"/tmp","available_bytes":2147483648,"low":true})j",
         "/tmp" + kDot + "2.00 GiB available (low)"},
        {R"j({"e":"check","name":"temp_space","ok":true,"path":"/tmp","available_bytes":2147483648,"low":1})j",
         "/tmp" + kDot + "2.00 GiB available"},
        {R"j({"e":"check","name":"destination","ok":true,"detail":"fine","path":"/v","filesystem":"apfs","free_bytes":1099511627776,"estimated_archive_bytes":549755813888})j",
         "fine" + kDot + "apfs" + kDot + "1.00 TiB currently free" + kDot +
             "Set aside up to 512.00 GiB; compression may make the finished archive smaller"},
        {R"j({"e":"check","name":"destination","ok":true,"filesystem":"  ","free_bytes":0})j",
         "0 B currently free"},
        {R"j({"e":"check","name":"drives","ok":false,"count":0})j", "0 found"},
        {R"j({"e":"check","name":"drive","ok":true,"model":"  ","size_bytes":500107862016,"number":4,"notes":["n"]})j",
         "465.76 GiB" + kDot + "Physical drive 4"},
        {R"j({"e":"check","name":"drive","ok":true,"model":" Disk ","size_bytes":-5,"number":-1})j",
         " Disk " + kDot + "Physical drive -1"},
        {R"j({"e":"check","name":"drive","ok":false,"number":7,"detail":"drive not found"})j",
         "Physical drive 7"},
        {R"j({"e":"check","name":"destination:destination-on-source","ok":false,"detail":"same disk","notes":["a",3,"b"]})j",
         "same disk" + kDot + "a" + kDot + "b"},
        {R"j({"e":"check","name":"x","ok":true,"size_bytes":1024.0,"model":""})j", "" + kDot + "1.00 KiB"},
        {R"j({"e":"check","name":"x","ok":true,"size_bytes":-5})j", ""},
        {R"j({"e":"check","name":"output_space","ok":false,"path":"/gone","detail":"statvfs failed"})j",
         "statvfs failed" + kDot + "/gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(rowOf(c.line).detail, c.detail) << c.line;
}

// The event is filled in by hand because CliEvent::parse refuses a line whose top level is an
// array. With no members to read, a drive row has no model, size or number, and it does not fall
// back to the event's detail.
TEST(CheckRow, DriveRowWithoutAnObjectIsEmpty) {
    CheckEvent event;
    event.name = "drive";
    event.ok = true;
    event.detail = "ignored";
    event.raw = JSONValue::makeArray({});
    EXPECT_EQ(CheckRow(event).detail, "");
}

TEST(CheckRow, NamesFlagsAndStatus) {
    // The advisory flag outranks a passing result: ok is true here, yet the status is Review and
    // the tone a warning. id() keeps the full key, while name is the readable text.
    const CheckRow advisory = rowOf(
        R"j({"e":"check","name":"destination:destination-space-unknown","ok":true,"advisory":true,"detail":"d"})j");
    EXPECT_TRUE(advisory.isAdvisory);
    EXPECT_EQ(advisory.name, "Destination free space could not be confirmed");
    EXPECT_EQ(advisory.statusText(), "Review");
    EXPECT_EQ(advisory.tone(), CheckTone::warning);
    EXPECT_EQ(advisory.id(), "destination:destination-space-unknown");

    // advisory must be JSON true; with 1 the row is an ordinary pass. This key has no readable
    // name, so the key itself is shown.
    const CheckRow numeric = rowOf(
        R"j({"e":"check","name":"destination:destination-shares-usb-controller","ok":true,"advisory":1})j");
    EXPECT_FALSE(numeric.isAdvisory);
    EXPECT_EQ(numeric.name, "destination:destination-shares-usb-controller");
    EXPECT_EQ(numeric.statusText(), "Passed");
    EXPECT_EQ(numeric.tone(), CheckTone::success);

    const CheckRow admin = rowOf(R"j({"e":"check","name":"admin","ok":false})j");
    EXPECT_TRUE(admin.needsPrivilege());
    EXPECT_EQ(admin.statusText(), "Needs attention");
    EXPECT_EQ(admin.tone(), CheckTone::danger);
    // needsPrivilege depends on both the result and the exact key: a passed check turns it off,
    // and so does a capital A.
    EXPECT_FALSE(rowOf(R"j({"e":"check","name":"admin","ok":true})j").needsPrivilege());
    EXPECT_FALSE(rowOf(R"j({"e":"check","name":"Admin","ok":false})j").needsPrivilege());

    const struct {
        const char* key;
        const char* name;
    } names[] = {{"admin", "Administrator access"},
                 {"par2", "Archive repair support"},
                 {"temp_space", "Temporary working space"},
                 {"output_space", "Destination free space"},
                 {"destination", "Destination is safe to use"},
                 {"destination:destination-on-source", "Destination is on the source drive"},
                 {"destination:destination-not-writable", "Destination folder is writable"},
                 {"destination:destination-space", "Destination has enough free space"},
                 {"destination:destination-chunk-too-large", "Destination supports the archive piece size"},
                 {"destination:destination-disk-unknown", "Destination drive could not be identified"},
                 {"destination:destination-file-size-limit", "Destination filesystem has a file-size limit"},
                 {"drives", "Physical drives visible"},
                 {"drive", "Selected source drive"},
                 {"DRIVE", "DRIVE"}};
    // displayName matches case exactly and hands back a key it does not know, which is why DRIVE
    // comes out unchanged while drive becomes a phrase.
    for (const auto& n : names) EXPECT_EQ(CheckRow::displayName(n.key), n.name) << n.key;
    EXPECT_EQ(std::string(DoctorPresentation::notReadyText),
              "Follow the instruction in each highlighted row, then run the checks again.");
}

// tryParse turns an unreadable line into an event that is not a check, so stray output is passed
// over. The exit status is not looked at; a run that printed no checks gives an empty vector,
// which callers have to test for.
std::vector<CheckRow> doctorRows(const std::vector<std::string>& argv) {
    const auto result = runProgram(argv);
    std::vector<CheckRow> rows;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        const CliEvent event = CliEvent::tryParse(line);
        if (const CheckEvent* check = event.as<CheckEvent>()) rows.emplace_back(*check);
    }
    return rows;
}

// The pointer leads into rows, so the vector has to outlive it and must not grow meanwhile. With
// duplicate keys the first row wins.
const CheckRow* find(const std::vector<CheckRow>& rows, const std::string& key) {
    for (const CheckRow& row : rows)
        if (row.key == key) return &row;
    return nullptr;
}

// The engine's own doctor run, turned into rows.
TEST(CheckRow, FromTheEnginesDoctor) {
    TempDir dir;
    const auto rows = doctorRows({TVN_CLI_PATH, "--porcelain", "doctor", "--out", dir.path().string()});
    // ASSERT stops the test if a row is missing, since the lines below dereference find without a
    // null check.
    for (const char* key : {"admin", "par2", "temp_space", "output_space", "destination", "drives"})
        ASSERT_NE(find(rows, key), nullptr) << key;
    EXPECT_EQ(find(rows, "par2")->detail, "Built-in repair support is available.");
    const CheckRow* space = find(rows, "output_space");
    EXPECT_EQ(space->name, "Destination free space");
    EXPECT_TRUE(space->detail.starts_with(dir.path().string() + kDot)) << space->detail;
    EXPECT_NE(space->detail.find(" available"), std::string::npos) << space->detail;
    const CheckRow* destination = find(rows, "destination");
    EXPECT_EQ(destination->detail.find(dir.path().string()), std::string::npos)
        << "destination rows omit the path";
    EXPECT_NE(destination->detail.find(" currently free"), std::string::npos) << destination->detail;
    EXPECT_TRUE(find(rows, "drives")->detail.ends_with(" found"));

    // As an ordinary user the engine reports no root; the row says the prompt supplies it.
    std::vector<std::string> unprivileged = {TVN_CLI_PATH, "--porcelain", "doctor"};
    // The expectations below need a run without root. When the tests themselves run as root, the
    // words that switch to the tolvane-test user go in front, so the engine path and its arguments
    // become the command run as that user.
    if (tvn::test::runsAsRoot()) {
        const std::vector<std::string> asUser = tvn::test::asUserWords("tolvane-test");
        unprivileged.insert(unprivileged.begin(), asUser.begin(), asUser.end());
    }
    const auto userRows = doctorRows(unprivileged);
    const CheckRow* admin = find(userRows, "admin");
    ASSERT_NE(admin, nullptr)
        << "no admin check as an unprivileged user (is tolvane-test missing? run scripts/setup)";
    EXPECT_TRUE(admin->needsPrivilege());
    EXPECT_TRUE(admin->detail.starts_with("Administrator access is required for physical-drive operations."));
}

}  // namespace
}  // namespace tolvane
