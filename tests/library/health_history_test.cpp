#include "library/health_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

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
    const nlohmann::json line = nlohmann::json::parse(test::readFile(history));
    EXPECT_EQ(line["archive_dir"], (dir / "arch\xEF\xBF\xBD").string());
    EXPECT_EQ(line["detail"], "caf\xEF\xBF\xBD \x01");
    const test::CommandResult jq = test::runCommand({"jq", "-r", ".detail", history.string()});
    EXPECT_EQ(jq.status, 0) << jq.err;
}

TEST(ScheduledHealthHistory, RefusesBadRecordsWithoutWriting) {
    test::TempDir dir;
    const std::filesystem::path history = dir / "history.jsonl";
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
    EXPECT_FALSE(std::filesystem::exists(history));
}

TEST(ScheduledHealthHistory, AcceptsALineOfExactlyTheLimit) {
    test::TempDir dir;
    ScheduledHealthRecord record = sampleRecord();
    const std::size_t overhead = detail::renderScheduledHealthRecord(record).size() - record.detail.size();
    record.detail = std::string(kMaxHealthRecordBytes - overhead, 'x');
    appendScheduledHealthRecord(dir / "h.jsonl", record);
    EXPECT_EQ(std::filesystem::file_size(dir / "h.jsonl"), kMaxHealthRecordBytes);
    record.detail += "x";
    EXPECT_THROW(appendScheduledHealthRecord(dir / "h.jsonl", record), ToolError);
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

}  // namespace
}  // namespace tvn
