/*
 * Checks the health history log from three sides: the exact text of a rendered record, the refusal
 * of records that break its rules, and the lines left when several processes append to one file.
 * Tests that write records start from sampleRecord(), change a field or two, and render or append
 * the result. What lands on disk is mostly read back through jq or nlohmann::json, so parsers
 * independent of the renderer judge the format. The locking tests fork, and a child reports only
 * through its exit status, which the parent collects before reading the file.
 */
#include "library/health_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// The ID is upper case on purpose, so a render shows whether it gets lowered. The three counters
// keep their defaults, which the tests expect to come out as 0.
ScheduledHealthRecord sampleRecord() {
    ScheduledHealthRecord record;
    record.checkedUtc = "2024-05-01T02:30:00Z";
    record.archiveId = std::string(64, 'A');
    record.archiveDir = "/srv/archives/disk one";
    record.scheduled = false;
    record.outcome = ScheduledHealthOutcome::passed;
    record.detail = "archive verified";
    return record;
}

TEST(ScheduledHealthHistory, WritesTheLineByteForByte) {
    ScheduledHealthRecord record = sampleRecord();
    // One character for each escaping case: quote, backslash, newline and a control byte must be
    // escaped, while the two UTF-8 bytes of é must pass through unchanged.
    record.detail = std::string("say \"hi\" \\ then\nnext \x01 caf\xC3\xA9");
    EXPECT_EQ(detail::renderScheduledHealthRecord(record),
              "{\"schema\":1,\"checked_utc\":\"2024-05-01T02:30:00Z\",\"archive_id\":\"" +
                  std::string(64, 'a') +
                  "\",\"archive_dir\":\"/srv/archives/disk one\",\"scheduled\":false,\"outcome\":\"passed\","
                  "\"files_checked\":0,\"bytes_checked\":0,\"duration_ms\":0,\"detail\":\"say \\\"hi\\\" "
                  "\\\\ then\\n"
                  "next \\u0001 caf\xC3\xA9\"}\n");
}

TEST(ScheduledHealthHistory, AppendsRecordsThatJqReads) {
    test::TempDir dir;
    // Neither parent folder exists yet, so the first append has to create both.
    const std::filesystem::path history = dir / "new folder" / "deeper" / "history.jsonl";
    ScheduledHealthRecord first = sampleRecord();
    first.detail = "tab\there, quote \" and \\";
    appendScheduledHealthRecord(history, first);
    ScheduledHealthRecord second = sampleRecord();
    second.scheduled = true;
    second.outcome = ScheduledHealthOutcome::cancelled;
    second.filesChecked = 12;
    second.bytesChecked = 4096;
    second.durationMs = 1500;
    appendScheduledHealthRecord(history, second);

    // jq's @tsv does its own escaping after decoding the JSON: the real tab comes out as \t and
    // the single backslash as two, while the quote stays bare.
    const test::CommandResult jq = test::runCommand(
        {"jq", "-r",
         "[.schema, .outcome, .scheduled, .files_checked, .bytes_checked, .duration_ms, .detail] | @tsv",
         history.string()});
    ASSERT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out,
              "1\tpassed\tfalse\t0\t0\t0\ttab\\there, quote \" and "
              "\\\\\n1\tcancelled\ttrue\t12\t4096\t1500\tarchive verified\n");
}

// A folder name and a detail that are not UTF-8 still give a line strict JSON
// readers accept, with U+FFFD where the bytes were.
TEST(ScheduledHealthHistory, BytesThatAreNotUtf8StayValidJson) {
    test::TempDir dir;
    const std::filesystem::path history = dir / "history.jsonl";
    ScheduledHealthRecord record = sampleRecord();
    record.archiveDir = dir / "arch\xFF";
    record.detail = "caf\xE9 \x01";
    appendScheduledHealthRecord(history, record);
    // Parsing the whole file as one document works because it holds a single record; a second line
    // would make parse throw.
    const nlohmann::json line = nlohmann::json::parse(test::readFile(history));
    EXPECT_EQ(line["archive_dir"], (dir / "arch\xEF\xBF\xBD").string());
    // 0xE9 would open a three-byte UTF-8 sequence, but a space follows, so that byte alone is
    // replaced and the space survives. The control byte is valid text and comes back as it was.
    EXPECT_EQ(line["detail"], "caf\xEF\xBF\xBD \x01");
    const test::CommandResult jq = test::runCommand({"jq", "-r", ".detail", history.string()});
    EXPECT_EQ(jq.status, 0) << jq.err;
}

TEST(ScheduledHealthHistory, RefusesBadRecordsWithoutWriting) {
    test::TempDir dir;
    const std::filesystem::path history = dir / "history.jsonl";
    // Each change breaks one field of an otherwise valid record, so the message shows which check
    // fired. In the last case the detail alone fills the limit before any field name is counted.
    const struct {
        std::function<void(ScheduledHealthRecord&)> change;
        std::string message;
    } cases[] = {
        {[](ScheduledHealthRecord& r) { r.checkedUtc.clear(); },
         "scheduled health record timestamp is empty"},
        {[](ScheduledHealthRecord& r) { r.archiveId = std::string(63, 'a'); },
         "scheduled health archive ID must be exactly 64 hexadecimal characters"},
        {[](ScheduledHealthRecord& r) { r.archiveDir.clear(); },
         "scheduled health archive directory is empty"},
        {[](ScheduledHealthRecord& r) { r.outcome = static_cast<ScheduledHealthOutcome>(7); },
         "invalid scheduled health outcome"},
        {[](ScheduledHealthRecord& r) { r.detail = std::string(kMaxHealthRecordBytes, 'x'); },
         "scheduled health record is too large"},
    };
    for (const auto& c : cases) {
        ScheduledHealthRecord record = sampleRecord();
        c.change(record);
        try {
            appendScheduledHealthRecord(history, record);
            ADD_FAILURE() << c.message;
        } catch (const ToolError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // Not even an empty file may remain, so the checks must come before the history is created.
    EXPECT_FALSE(std::filesystem::exists(history));
}

TEST(ScheduledHealthHistory, AcceptsALineOfExactlyTheLimit) {
    test::TempDir dir;
    ScheduledHealthRecord record = sampleRecord();
    // Everything in the line except the detail, final newline included. The subtraction holds
    // because the sample detail needs no escaping and so takes as many bytes in the line as in
    // memory; the same goes for the 'x' filler.
    const std::size_t overhead = detail::renderScheduledHealthRecord(record).size() - record.detail.size();
    record.detail = std::string(kMaxHealthRecordBytes - overhead, 'x');
    appendScheduledHealthRecord(dir / "h.jsonl", record);
    EXPECT_EQ(std::filesystem::file_size(dir / "h.jsonl"), kMaxHealthRecordBytes);
    record.detail += "x";
    EXPECT_THROW(appendScheduledHealthRecord(dir / "h.jsonl", record), ToolError);
    // The refused record, one byte over, must not leave a partial line behind the accepted one.
    EXPECT_EQ(std::filesystem::file_size(dir / "h.jsonl"), kMaxHealthRecordBytes);
}

TEST(ScheduledHealthHistory, UnreadableArchivesGetAStableStandInId) {
    const std::string id = unreadableArchiveId("/srv/broken");
    EXPECT_EQ(id, unreadableArchiveId("/srv/broken"));
    EXPECT_NE(id, unreadableArchiveId("/srv/other"));
    // sha256 of "unreadable-archive-path-v1\n/srv/broken", checked with sha256sum.
    const test::CommandResult sum =
        test::runCommand({"sha256sum"}, "unreadable-archive-path-v1\n/srv/broken");
    EXPECT_EQ(sum.out.substr(0, 64), id);
}

// True while the process waits for a whole-file lock (a "->" line of /proc/locks).
bool waitsForFileLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode;
        pid_t owner = 0;
        // A waiting entry reads like "1: -> FLOCK ADVISORY WRITE 1234". A held lock has no arrow,
        // so its fields sit one place to the left and arrow receives "FLOCK", which the comparison
        // rejects whatever number ends up in owner.
        if (fields >> number >> arrow >> kind >> advisory >> mode >> owner && arrow == "->" && owner == pid)
            return true;
    }
    return false;
}

// Another process holds the lock halfway through its line: the append waits for
// it and then writes its own line whole after it.
TEST(ScheduledHealthHistory, AnAppendWaitsForTheLockHolderInAnotherProcess) {
    test::TempDir dir;
    const std::filesystem::path history = dir / "history.jsonl";
    const int held = ::open(history.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    // Taken before the fork so the child cannot get in first. The lock belongs to the open file
    // description, which the child inherits; closing the parent's descriptor alone would therefore
    // not release it, hence the explicit LOCK_UN below.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both paths end in _exit, so the child neither returns into the test runner nor runs the
        // destructor of its copy of dir.
        try {
            ScheduledHealthRecord record = sampleRecord();
            record.detail = "from the child";
            appendScheduledHealthRecord(history, record);
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    while (!waitsForFileLock(child)) std::this_thread::yield();
    ScheduledHealthRecord mine = sampleRecord();
    mine.detail = "from the holder";
    const std::string line = detail::renderScheduledHealthRecord(mine);
    // The first 20 bytes end at {"schema":1,"checked, so an append that ignored the lock could
    // land in the middle of this line.
    ASSERT_EQ(::write(held, line.data(), 20), 20);
    ASSERT_EQ(::write(held, line.data() + 20, line.size() - 20), static_cast<ssize_t>(line.size() - 20));
    ::flock(held, LOCK_UN);
    ::close(held);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const test::CommandResult jq = test::runCommand({"jq", "-r", ".detail", history.string()});
    EXPECT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, "from the holder\nfrom the child\n");
}

// Two processes appending large records at once never mix their lines.
TEST(ScheduledHealthHistory, ConcurrentAppendersKeepEveryLineWhole) {
    test::TempDir dir;
    const std::filesystem::path history = dir / "history.jsonl";
    constexpr int kRecords = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // Only the parent goes on to the next fork; a child stays below and exits there.
        if (children[c] != 0) continue;
        try {
            ScheduledHealthRecord record = sampleRecord();
            // One repeated letter per process makes foreign bytes inside a detail easy to detect.
            record.detail = std::string(200000, c == 0 ? 'a' : 'b');
            for (int i = 0; i < kRecords; ++i) {
                record.filesChecked = static_cast<std::uint64_t>(i);
                appendScheduledHealthRecord(history, record);
            }
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(test::readFile(history));
    int counts[2] = {0, 0};
    for (std::string line; std::getline(lines, line);) {
        // A torn line throws here; the checks below catch a line that still parses but has lost
        // bytes or mixes both letters.
        const nlohmann::json record = nlohmann::json::parse(line);
        const std::string detail = record["detail"];
        ASSERT_EQ(detail.size(), 200000u);
        ASSERT_EQ(detail.find_first_not_of(detail[0]), std::string::npos);
        ++counts[detail[0] == 'a' ? 0 : 1];
    }
    // The order between the two processes is left open; only the 40 lines from each are required.
    EXPECT_EQ(counts[0], kRecords);
    EXPECT_EQ(counts[1], kRecords);
}

}  // namespace
}  // namespace tvn
