/*
 * Checks how a preservation record is validated, written as JSON, read back and brought up to date
 * from check history, largely by comparing exact texts. Several tests start from one valid sample,
 * change a single thing and compare the result with what that change should cause. Files go into
 * temporary folders, and jq and sha256sum judge the stored form from outside the code under test.
 * One test sets environment variables and clears them again before its checks.
 */
#include "core/preservation_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/record_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

const std::string kFormat = "This record has an unsupported format or belongs to another archive.";
const std::string kFields = "The preservation record contains invalid or oversized fields.";
const std::string kSize = "The preservation record exceeds 1 MiB.";

// Turns validation into a string, so that a table row can state its result: empty means the record
// was accepted. An exception of an unrelated type is not caught and fails the test.
std::string errorOf(const PreservationRecord& record, const std::string& expected) {
    try {
        record.validate(expected);
        return "";
    } catch (const PreservationRecord::RecordError& e) {
        return e.what();
    }
}

// A record that is valid for the id "id-1". The second copy is blank to show that an empty machine
// and path are accepted, and the line break, accent and emoji put the encoding to work in the
// round trip.
PreservationRecord sample() {
    PreservationRecord r("id-1", "Family laptop");
    r.copies.push_back(PreservationCopy("host-a", "/mnt/a/disk1"));
    r.copies.back().location = "Shelf 2";
    r.copies.back().checkedUtc = "2025-03-01T03:00:12Z";
    r.copies.back().outcome = "passed";
    r.copies.back().detail = "all good";
    r.copies.push_back(PreservationCopy("", ""));
    r.keyLocation = "Safe deposit box";
    r.requiredSoftware = "Debian 12";
    r.recoveryNotes = "Use the guide.\nTwo lines.";
    r.importantFilesNotes = "Photos \u00e9 \U0001F600";
    return r;
}

TEST(PreservationRecord, LimitsAndFormat) {
    PreservationRecord r = sample();
    EXPECT_EQ(errorOf(r, "id-1"), "");
    EXPECT_EQ(errorOf(r, "ID-1"), kFormat);
    // Text limits count UTF-16 units, where the emoji takes two: 32766 letters and one emoji make
    // exactly 32768 and pass, 32767 and one make 32769 and fail. The lambdas become plain function
    // pointers, so a row that captured a variable would not compile.
    const struct {
        const char* name;
        void (*change)(PreservationRecord&);
        std::string error;
    } cases[] = {
        {"schema", [](PreservationRecord& x) { x.schema = "tolvane-preservation-record-v2"; }, kFormat},
        {"256 copies", [](PreservationRecord& x) { x.copies.resize(256, PreservationCopy("m", "p")); }, ""},
        {"257 copies", [](PreservationRecord& x) { x.copies.resize(257, PreservationCopy("m", "p")); },
         kFields},
        {"32768 units", [](PreservationRecord& x) { x.label = std::string(32768, 'a'); }, ""},
        {"32769 units", [](PreservationRecord& x) { x.recoveryNotes = std::string(32769, 'a'); }, kFields},
        {"astral counts two",
         [](PreservationRecord& x) { x.keyLocation = std::string(32766, 'a') + "\U0001F600"; }, ""},
        {"astral over", [](PreservationRecord& x) { x.keyLocation = std::string(32767, 'a') + "\U0001F600"; },
         kFields},
        {"copy text over", [](PreservationRecord& x) { x.copies[0].detail = std::string(32769, 'd'); },
         kFields},
        {"passed without time", [](PreservationRecord& x) { x.copies[0].checkedUtc = ""; }, kFields},
        {"unknown with time", [](PreservationRecord& x) { x.copies[0].outcome = "unknown"; }, ""},
        {"capitalised outcome", [](PreservationRecord& x) { x.copies[0].outcome = "Passed"; }, kFields},
        {"unreadable time", [](PreservationRecord& x) { x.copies[0].checkedUtc = "01/03/2025"; }, kFields},
        {"date alone", [](PreservationRecord& x) { x.copies[0].checkedUtc = "2025-03-01"; }, ""},
    };
    for (const auto& c : cases) {
        PreservationRecord x = sample();
        c.change(x);
        EXPECT_EQ(errorOf(x, "id-1"), c.error) << c.name;
    }
    // An id may have 256 characters. At 257 the refusal is the format text, not the field text,
    // even though both ids agree.
    const std::string id256(256, 'x');
    EXPECT_EQ(errorOf(PreservationRecord(id256, ""), id256), "");
    EXPECT_EQ(errorOf(PreservationRecord(id256 + "x", ""), id256 + "x"), kFormat);
    // Characters, not bytes: 256 accented letters made of two code points each.
    std::string combining;
    // Each letter is an e and a combining accent, three bytes in UTF-8. The id thus has 768 bytes
    // and 512 code points but 256 visible characters, exactly at the limit.
    for (int i = 0; i < 256; ++i) combining += "e\u0301";
    EXPECT_EQ(errorOf(PreservationRecord(combining, ""), combining), "");
    EXPECT_EQ(errorOf(PreservationRecord("  \n", ""), "  \n"), kFormat);
}

TEST(PreservationRecord, SaveReadRoundTripsEqualUnderJq) {
    TempDir dir;
    const PreservationRecord original = sample();
    original.save(dir / "sub/dir/record.json");
    EXPECT_EQ(original.savedUtc, "") << "the saved record keeps its own time";
    const std::string text = readFile(dir / "sub/dir/record.json");
    // The time is set during saving and cannot be known beforehand. It is taken from the text and
    // put into the expected record, so that the rest can be compared as a whole.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex(R"re("savedUtc": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re")))
        << text;
    const PreservationRecord loaded = PreservationRecord::read(dir / "sub/dir/record.json", "id-1");
    PreservationRecord expected = original;
    expected.savedUtc = m[1].str();
    EXPECT_EQ(loaded, expected);
    // Sorted keys, as jq -S writes them, and equal after a second save.
    EXPECT_EQ(text, runProgram({"jq", "-S", ".", (dir / "sub/dir/record.json").string()}).output);
    // This second text comes from encoded and not from save. Both sides pass through jq, so
    // content is compared here and not layout.
    writeFile(dir / "again.json", loaded.encoded());
    EXPECT_EQ(runProgram({"jq", "-S", ".", (dir / "again.json").string()}).output,
              runProgram({"jq", "-S", ".", (dir / "sub/dir/record.json").string()}).output);
    EXPECT_EQ(runProgram({"jq", "-c", "keys, (.copies[0] | keys)", (dir / "again.json").string()}).output,
              "[\"archiveId\",\"copies\",\"importantFilesNotes\",\"keyLocation\",\"label\",\"recoveryNotes\","
              "\"requiredSoftware\",\"savedUtc\",\"schema\"]\n"
              "[\"checkedUtc\",\"detail\",\"location\",\"machine\",\"outcome\",\"path\"]\n");
}

// Refusals come in three kinds: RecordError for a wrong id or size, DecodeError for content that
// is not a complete record of the right types, and std::system_error for an absent file.
TEST(PreservationRecord, ReadRefusals) {
    TempDir dir;
    sample().save(dir / "r.json");
    try {
        PreservationRecord::read(dir / "r.json", "ID-1");
        FAIL();
    } catch (const PreservationRecord::RecordError& e) {
        EXPECT_EQ(e.what(), kFormat);
    }
    // Too large: refused before decoding, so even garbage gives the size message.
    writeFile(dir / "big.json", std::string(1048577, 'x'));
    try {
        PreservationRecord::read(dir / "big.json", "id-1");
        FAIL();
    } catch (const PreservationRecord::RecordError& e) {
        EXPECT_EQ(e.what(), kSize);
    }
    const auto without = runProgram({"jq", "del(.importantFilesNotes)", (dir / "r.json").string()});
    writeFile(dir / "missing.json", without.output);
    EXPECT_THROW(PreservationRecord::read(dir / "missing.json", "id-1"), PreservationRecord::DecodeError);
    const auto extra = runProgram({"jq", ".extra = 5 | .copies[0].more = true", (dir / "r.json").string()});
    writeFile(dir / "extra.json", extra.output);
    EXPECT_EQ(PreservationRecord::read(dir / "extra.json", "id-1").copies.size(), 2u);
    const auto numeric = runProgram({"jq", ".copies[0].detail = 5", (dir / "r.json").string()});
    writeFile(dir / "numeric.json", numeric.output);
    EXPECT_THROW(PreservationRecord::read(dir / "numeric.json", "id-1"), PreservationRecord::DecodeError);
    writeFile(dir / "empty.json", "");
    EXPECT_THROW(PreservationRecord::read(dir / "empty.json", "id-1"), PreservationRecord::DecodeError);
    // These 20000 bytes are well-formed JSON far below the size limit. Deep nesting must end in a
    // DecodeError and not use up the stack.
    writeFile(dir / "deep.json", std::string(10000, '[') + std::string(10000, ']'));
    EXPECT_THROW(PreservationRecord::read(dir / "deep.json", "id-1"), PreservationRecord::DecodeError);
    EXPECT_THROW(PreservationRecord::read(dir / "absent.json", "id-1"), std::system_error);
}

// Each text and the number of copies stay within their own limits. It is the sum that is too
// large: 40 paths of 30000 letters make 1200000 bytes, over the 1048576 allowed.
TEST(PreservationRecord, EncodedSizeLimit) {
    PreservationRecord r("id", "");
    for (int i = 0; i < 40; ++i) {
        r.copies.push_back(PreservationCopy("m", std::string(30000, 'p')));
    }
    try {
        (void)r.encoded();
        FAIL() << "over 1 MiB encoded";
    } catch (const PreservationRecord::RecordError& e) {
        EXPECT_EQ(e.what(), kSize);
    }
    TempDir dir;
    EXPECT_THROW(r.save(dir / "x.json"), PreservationRecord::RecordError);
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST(PreservationRecord, LocalFileIsNamedByTheIdsDigestInTheDataFolder) {
    TempDir dir;
    // Both paths are worked out while the variables point into the temporary folder, which are
    // then cleared so that later tests do not see them.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const fs::path local = PreservationRecord::localURL("Archive ID");
    const fs::path earlier = PreservationRecord::legacyLocalURL("Archive ID");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    // Without arguments sha256sum reads the id from its input. Its output starts with 64 hex
    // digits and goes on with a file column, which substr cuts off.
    const auto digest = runProgram({"sha256sum"}, "Archive ID");
    const std::string name = digest.output.substr(0, 64) + ".json";
    EXPECT_EQ(local, dir / "data/tolvane/preservation" / name);
    EXPECT_EQ(earlier, dir / "config/tolvane/preservation" / name);
}

// Machine and path together identify a copy. The first call adds /a and /b and skips the repeated
// /a, the second adds nothing, and the third adds /a for host-2 at the end, which makes three.
TEST(PreservationRecord, RememberCopiesPerMachine) {
    PreservationRecord r("id", "");
    r.rememberCopies({"/a", "/b", "/a"}, "host-1");
    r.rememberCopies({"/a"}, "host-1");
    r.rememberCopies({"/a"}, "host-2");
    ASSERT_EQ(r.copies.size(), 3u);
    EXPECT_EQ(r.copies[2], PreservationCopy("host-2", "/a"));
    EXPECT_EQ(r.copies[2].outcome, "unknown");
}

// Builds one history entry as a JSON line. Nothing is escaped, so the arguments must hold no
// quotes or backslashes. The extra text is raw JSON that brings its own leading comma; an empty
// one leaves the detail key out.
std::string historyLine(const std::string& dir, const std::string& when, const std::string& outcome,
                        const std::string& extra = R"(,"detail":"d")", const std::string& id = "id",
                        int schema = 1) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"checked_utc":")" + when + R"(","archive_id":")" +
           id + R"(","archive_dir":")" + dir + R"(","outcome":")" + outcome + "\"" + extra + "}";
}

TEST(PreservationRecord, ApplyHistory) {
    // A fixed present keeps the "future" row independent of the clock: its check on 1 July lies a
    // month after this day.
    const TimePoint now = sys_days{2025y / 6 / 1};
    PreservationRecord base("id", "");
    base.rememberCopies({"/a"}, "me");
    base.copies[0].checkedUtc = "2025-03-02T00:00:00Z";
    base.copies[0].outcome = "passed";
    base.copies[0].detail = "kept";

    // Rows that expect 2 March, "passed" and "kept" are those whose line must be ignored. A line
    // of the same age as the recorded check still replaces it. The time with +02:00 equals
    // midnight UTC on 1 April, yet it is stored as written and not converted.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string checked, outcome, detail;
    } cases[] = {
        {"future",
         {historyLine("/a", "2025-07-01T00:00:00Z", "failed")},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"schema 2",
         {historyLine("/a", "2025-04-01T00:00:00Z", "failed", "", "id", 2)},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"other id",
         {historyLine("/a", "2025-04-01T00:00:00Z", "failed", "", "ID")},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"other folder",
         {historyLine("/b", "2025-04-01T00:00:00Z", "failed")},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"older",
         {historyLine("/a", "2025-03-01T00:00:00Z", "failed")},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"equal time replaces",
         {historyLine("/a", "2025-03-02T00:00:00Z", "failed", R"(,"detail":"x")")},
         "2025-03-02T00:00:00Z",
         "failed",
         "x"},
        {"no detail clears",
         {historyLine("/a", "2025-04-01T02:00:00+02:00", "cancelled", "")},
         "2025-04-01T02:00:00+02:00",
         "cancelled",
         ""},
        {"upper-case outcome",
         {historyLine("/a", "2025-04-01T00:00:00Z", "FAILED")},
         "2025-03-02T00:00:00Z",
         "passed",
         "kept"},
        {"newest wins",
         {historyLine("/a", "2025-05-01T00:00:00Z", "failed", R"(,"detail":"new")"),
          historyLine("/a", "2025-04-01T00:00:00Z", "passed", R"(,"detail":"old")"), "garbage", "[1]"},
         "2025-05-01T00:00:00Z",
         "failed",
         "new"},
        {"empty", {}, "2025-03-02T00:00:00Z", "passed", "kept"},
    };
    // In the "newest wins" row the later check comes first, so simply taking the last line would
    // fail. The two entries after it are no history records and must be skipped without an error.
    for (const auto& c : cases) {
        PreservationRecord r = base;
        r.applyHistory(c.lines, "me", now);
        EXPECT_EQ(r.copies[0].checkedUtc, c.checked) << c.name;
        EXPECT_EQ(r.copies[0].outcome, c.outcome) << c.name;
        EXPECT_EQ(r.copies[0].detail, c.detail) << c.name;
    }
    // Another machine's copy of the same folder is not touched.
    PreservationRecord other = base;
    other.copies[0].machine = "elsewhere";
    other.applyHistory({historyLine("/a", "2025-04-01T00:00:00Z", "failed")}, "me", now);
    EXPECT_EQ(other.copies[0].outcome, "passed");
    // An unreadable own time is always replaced.
    PreservationRecord unreadable = base;
    unreadable.copies[0].checkedUtc = "whenever";
    // The line from 2020 is older than the time in base and would lose against it. It wins here
    // because "whenever" cannot be compared.
    unreadable.applyHistory({historyLine("/a", "2020-01-01T00:00:00Z", "failed")}, "me", now);
    EXPECT_EQ(unreadable.copies[0].checkedUtc, "2020-01-01T00:00:00Z");
}

TEST(PreservationRecord, DisplayTexts) {
    EXPECT_EQ(PreservationRecord::describeCapture("complete", 0),
              "Capture completed. No unreadable regions were reported.");
    EXPECT_EQ(PreservationRecord::describeCapture("Complete", 3),
              "Capture completion is not established. 3 unreadable region(s) were recorded. Those bytes were "
              "not preserved.");
    // One copy is filled in field by field to show what wins: location over path, and path over
    // the text for a blank entry. The detail goes on a line of its own, and its trailing line
    // break is dropped.
    PreservationCopy c("", "");
    EXPECT_EQ(c.label(), "New copy location");
    c.path = "/p";
    EXPECT_EQ(c.label(), "/p");
    c.location = "Shelf";
    EXPECT_EQ(c.label(), "Shelf");
    EXPECT_EQ(c.checkDescription(), "No check recorded for this copy.");
    c.checkedUtc = "2025-03-01T03:00:00Z";
    c.outcome = "failed";
    EXPECT_EQ(c.checkDescription(), "Recorded check: failed on 2025-03-01T03:00:00Z");
    c.detail = "chunk 3 damaged\n";
    EXPECT_EQ(c.checkDescription(), "Recorded check: failed on 2025-03-01T03:00:00Z\nchunk 3 damaged");
}

}  // namespace
}  // namespace tolvane
