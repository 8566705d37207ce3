/*
 * Checks how verification records are read and summarised, from a single timestamp up to the state
 * of one archive. The tests build JSON lines with one helper, pass them through a real file with
 * another, and query the loaded history by archive id. Time is always passed in as an argument, so
 * results do not depend on the day the tests run. Bad input is expected to shrink the history, not
 * to raise an error: an unusable line is skipped and an unreadable path gives an empty history.
 */
#include "core/verification_history.h"

#include <gtest/gtest.h>

#include "core/record_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono;
using testing::TempDir;
using testing::writeFile;

// Throws on a text that does not parse, so a typing mistake in a test cannot pass as a missing
// time.
TimePoint at(const char* text) {
    const auto t = TimestampParser::parse(text);
    if (!t) throw std::runtime_error(std::string("bad time in test: ") + text);
    return *t;
}

TEST(TimestampParser, ReadsTheFormsOfTheHistory) {
    // The accepted rows with a clock time are variants of this instant, 03:00:12 UTC.
    const TimePoint base = sys_days{2025y / 3 / 1} + 3h + 12s;
    // An offset is subtracted to reach UTC: 05:00:12+02:00 and 01:30:12-01:30 both give 03:00:12.
    // Fractions are cut to microseconds, so .1234567 gives 123456, and a date alone means
    // midnight. Impossible dates, hour 24, a dot without digits, a space in place of T and an
    // offset without its colon are refused.
    const struct {
        const char* text;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"2025-03-01T03:00:12Z", base},
        {"2025-03-01T03:00:12", base},
        {"  2025-03-01T03:00:12z \n", base},
        {"2025-03-01T05:00:12+02:00", base},
        {"2025-03-01T01:30:12-01:30", base},
        {"2025-03-01T03:00:12.250Z", base + 250ms},
        {"2025-03-01T03:00:12.1234567Z", base + 123456us},
        {"2025-03-01", TimePoint(sys_days{2025y / 3 / 1})},
        {"01/03/2025", std::nullopt},
        {"2025-02-30T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T03:00:12.Z", std::nullopt},
        {"2025-03-01 03:00:12Z", std::nullopt},
        {"2025-03-01T03:00:12+0200", std::nullopt},
        {"2025-03-01junk", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TimestampParser::parse(c.text), c.expected) << c.text;
    EXPECT_TRUE(TimestampParser::hasNumericOffset("2025-03-01T05:00:12+02:00"));
    EXPECT_FALSE(TimestampParser::hasNumericOffset("2025-03-01"));
    // The fraction is dropped, not rounded: 12.999 seconds still prints as 12.
    EXPECT_EQ(TimestampParser::formatInternetUtc(base + 999ms), "2025-03-01T03:00:12Z");
}

// Builds one record. The values go in without JSON escaping, so they must not need any. extra is
// raw JSON placed before the closing brace and has to begin with a comma unless it is empty.
std::string line(const std::string& id, const std::string& when, const std::string& outcome,
                 const std::string& extra = R"(,"detail":"d")") {
    return R"({"schema":1,"checked_utc":")" + when + R"(","archive_id":")" + id +
           R"(","archive_dir":"/a","outcome":")" + outcome + "\"" + extra + "}";
}

// Going through a file exercises the splitting into lines and the byte repair of loadFile, where
// tryParse is given a single line.
std::shared_ptr<const VerificationHistory> historyOf(const std::string& text) {
    TempDir dir;
    writeFile(dir / "h.ndjson", text);
    return VerificationHistory::loadFile(dir / "h.ndjson");
}

TEST(VerificationHistory, SkipsUnusableLines) {
    // The schema must be the number 1: 1.0 passes, while "1", true, 2 and an absent field do not.
    // The outcome ignores case but must be a known word, and the id must be a non-empty string. A
    // missing archive_dir or a detail of the wrong type does not cost the record.
    const struct {
        std::string line;
        bool accepted;
    } cases[] = {
        {line("a", "2025-03-01T03:00:12Z", "passed"), true},
        {line("a", "2025-03-01T03:00:12Z", "PASSED"), true},
        {line("a", "2025-03-01T03:00:12Z", "skipped"), false},
        {R"({"schema":2,"checked_utc":"2025-03-01","archive_id":"a","outcome":"passed"})", false},
        {R"({"schema":"1","checked_utc":"2025-03-01","archive_id":"a","outcome":"passed"})", false},
        {R"({"schema":true,"checked_utc":"2025-03-01","archive_id":"a","outcome":"passed"})", false},
        {R"({"schema":1.0,"checked_utc":"2025-03-01","archive_id":"a","outcome":"passed"})", true},
        {R"({"checked_utc":"2025-03-01","archive_id":"a","outcome":"passed"})", false},
        {R"({"schema":1,"checked_utc":"01/03/2025","archive_id":"a","outcome":"passed"})", false},
        {R"({"schema":1,"checked_utc":"2025-03-01","archive_id":"","outcome":"passed"})", false},
        {R"({"schema":1,"checked_utc":"2025-03-01","archive_id":7,"outcome":"passed"})", false},
        {R"({"schema":1,"checked_utc":"2025-03-01","archive_id":"a","outcome":"passed","detail":5})", true},
        {"[1]", false},
        {"{}", false},
        {"not json", false},
        {std::string(100, '[') + std::string(100, ']'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VerificationHistory::tryParse(c.line).has_value(), c.accepted) << c.line;
    // A detail that is not text is read as empty, so a failed check is still counted even when its
    // explanation is unusable.
    const auto numericDetail = VerificationHistory::tryParse(
        R"({"schema":1,"checked_utc":"2025-03-01","archive_id":"a","outcome":"failed","detail":5})");
    ASSERT_TRUE(numericDetail);
    EXPECT_EQ(numericDetail->detail, "");
}

TEST(VerificationHistory, UnreadableOrBlankPathsAreEmpty) {
    TempDir dir;
    const TimePoint now = at("2025-03-02T00:00:00Z");
    // Three ways to have no history: a blank path, a missing file and a folder where a file is
    // expected.
    for (const auto& history :
         {VerificationHistory::load("   "), VerificationHistory::load((dir / "missing").string()),
          VerificationHistory::loadFile(dir.path())}) {
        EXPECT_TRUE(history->entries().empty());
        EXPECT_EQ(history->forArchive("a", now, 1, false), VerificationHistorySummary{});
        // With the overdue check switched on, an archive that has no recorded success is overdue.
        // All other fields keep their defaults.
        VerificationHistorySummary overdue;
        overdue.isOverdue = true;
        EXPECT_EQ(history->forArchive("a", now, 1, true), overdue);
    }
    // This compares pointers: a blank path must return the very object that empty() returns.
    EXPECT_EQ(VerificationHistory::load(""), VerificationHistory::empty());
}

TEST(VerificationHistory, LineEnds) {
    const std::string a = line("a", "2025-03-01T01:00:00Z", "passed");
    const std::string b = line("a", "2025-03-01T02:00:00Z", "failed");
    // The carriage return before each newline must not spoil the record.
    EXPECT_EQ(historyOf(a + "\r\n" + b + "\r\n")->entries().at("a").size(), 2u);
    // A blank line is passed over, and the last record counts without a closing newline.
    EXPECT_EQ(historyOf(a + "\n\n" + b)->entries().at("a").size(), 2u);
    // A carriage return alone does not end a line: two records on one line are no record.
    EXPECT_TRUE(historyOf(a + "\r" + b + "\r")->entries().empty());
    // Invalid bytes inside a text are read as U+FFFD, not as a reason to skip.
    const auto repaired = historyOf(line("a", "2025-03-01T01:00:00Z", "passed", ",\"detail\":\"x\xFFy\""));
    EXPECT_EQ(repaired->entries().at("a").at(0).detail, "x\xEF\xBF\xBDy");
    // An overlong line is skipped; the lines around it still count.
    const auto big =
        historyOf(a + "\n" + std::string(VerificationHistory::kMaxLineBytes + 10, ' ') + "x\n" + b + "\n");
    // The middle line holds kMaxLineBytes + 10 spaces and an x, 11 bytes over the limit.
    EXPECT_EQ(big->entries().at("a").size(), 2u);
}

TEST(VerificationHistory, IdentityLookup) {
    const auto history = historyOf(line("ABC-Déjà", "2025-03-01T01:00:00Z", "passed") + "\n" +
                                   line(" spaced", "2025-03-01T01:00:00Z", "passed") + "\n");
    const TimePoint now = at("2025-03-01T02:00:00Z");
    // Lookup ignores case beyond ASCII too, matching É with é, and ignores whitespace after the
    // id.
    EXPECT_TRUE(history->forArchive("abc-dÉjà\n", now, 1, false).lastAttemptUtc.has_value());
    EXPECT_TRUE(history->forArchive("ABC-DÉJÀ ", now, 1, false).lastAttemptUtc.has_value());
    // A leading space stays part of the recorded id, so the id without it is another archive.
    EXPECT_FALSE(history->forArchive("spaced", now, 1, false).lastAttemptUtc.has_value());
    EXPECT_FALSE(history->forArchive("", now, 1, false).lastAttemptUtc.has_value());
}

TEST(VerificationHistory, SummarisesUnresolvedFailures) {
    const TimePoint now = at("2025-04-01T00:00:00Z");
    // The times rise by one day each. The records below are written out of this order to show that
    // time, not position in the file, decides.
    const char* t1 = "2025-03-01T01:00:00Z";
    const char* t2 = "2025-03-02T01:00:00Z";
    const char* t3 = "2025-03-03T01:00:00Z";
    const char* t4 = "2025-03-04T01:00:00Z";
    {
        // Sorted by time this reads failed, passed, failed, failed. The success at t2 settles the
        // failure at t1, so two remain unresolved, the first of them at t3.
        const auto h =
            historyOf(line("a", t3, "failed") + "\n" + line("a", t1, "failed") + "\n" +
                      line("a", t4, "FAILED", R"(,"detail":"last")") + "\n" + line("a", t2, "passed") + "\n");
        const auto s = h->forArchive("a", now, 1, false);
        EXPECT_TRUE(s.lastAttemptFailed);
        EXPECT_EQ(s.unresolvedCheckCount, 2);
        EXPECT_EQ(s.unresolvedSinceUtc, at(t3));
        EXPECT_EQ(s.lastSuccessfulUtc, at(t2));
        EXPECT_EQ(s.lastFailedUtc, at(t4));
        EXPECT_EQ(s.lastAttemptUtc, at(t4));
        EXPECT_EQ(s.lastDetail, "last");
    }
    {
        // Without any success each failure counts, and the period starts at the earliest, t1,
        // although the file lists it second.
        const auto s = historyOf(line("a", t2, "failed") + "\n" + line("a", t1, "failed"))
                           ->forArchive("a", now, 1, false);
        EXPECT_EQ(s.unresolvedCheckCount, 2);
        EXPECT_EQ(s.unresolvedSinceUtc, at(t1));
        EXPECT_FALSE(s.lastSuccessfulUtc.has_value());
    }
    {
        // A failure at the time of the last success is not unresolved; the later line decides the tie.
        const auto s =
            historyOf(line("a", t2, "passed") + "\n" + line("a", t2, "failed", R"(,"detail":"tie")"))
                ->forArchive("a", now, 1, false);
        EXPECT_TRUE(s.lastAttemptFailed);
        EXPECT_EQ(s.lastDetail, "tie");
        // Only failures strictly later than the last success count, so this can be zero while
        // lastAttemptFailed is true.
        EXPECT_EQ(s.unresolvedCheckCount, 0);
        EXPECT_FALSE(s.unresolvedSinceUtc.has_value());
    }
    {
        const auto s =
            historyOf(line("a", t1, "failed") + "\n" + line("a", t2, "cancelled", R"(,"detail":"stopped")"))
                ->forArchive("a", now, 1, false);
        // The latest attempt was cancelled, which is not a failure. The count is then zero even
        // though no success followed the failure at t1, and the detail shown is that of the
        // cancelled attempt.
        EXPECT_FALSE(s.lastAttemptFailed);
        EXPECT_EQ(s.unresolvedCheckCount, 0);
        EXPECT_EQ(s.lastDetail, "stopped");
    }
}

TEST(VerificationHistory, OverdueAfterTheDayCount) {
    const TimePoint last = at("2025-03-01T00:00:00Z");
    const auto h = historyOf(line("a", "2025-03-01T00:00:00Z", "passed"));
    // The limit itself is still in time: exactly 33 days is not overdue, one second more is.
    EXPECT_FALSE(h->forArchive("a", last + 33 * 86400s, 33, true).isOverdue);
    EXPECT_TRUE(h->forArchive("a", last + 33 * 86400s + 1s, 33, true).isOverdue);
    // A count below one acts as one day. With 0 taken literally, a check 86400 seconds old would
    // already be overdue; with -4 the limit is passed at 86401.
    EXPECT_FALSE(h->forArchive("a", last + 86400s, 0, true).isOverdue);
    EXPECT_TRUE(h->forArchive("a", last + 86401s, -4, true).isOverdue);
    // With the last argument false nothing is overdue, whatever the age.
    EXPECT_FALSE(h->forArchive("a", last + 1000 * 86400s, 1, false).isOverdue);
}

}  // namespace
}  // namespace tolvane
