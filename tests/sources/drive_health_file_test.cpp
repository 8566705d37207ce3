/*
 * Checks how a drive health record is written to drive-health.toml and read back. Records go
 * through writeDriveHealth into a temporary folder, and the result is compared either as a record,
 * by way of readDriveHealth, or as raw text. Other tests write the file by hand and look at the
 * record or the error message that the reader makes of it. The two sides are not mirror images:
 * the writer computes the assessment anew, while the reader returns the stored one but derives
 * drive values from the raw pages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "health_pages.h"
#include "sources/drive_health.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using Status = DriveHealthQueryStatus;

// Turns a refused read into its message so that tests can compare exact texts. Only ToolError is
// caught; another exception type leaves the function and fails the test that called it.
std::string errorOf(const std::filesystem::path& dir) {
    try {
        readDriveHealth(dir);
    } catch (const ToolError& e) {
        return e.what();
    }
    // Reached when the read succeeds. The text matches no expected message, so a file that should
    // have been refused shows up as a plain mismatch.
    return "(no error)";
}

// Builds a record whose earlier snapshot carries ATA data and whose later one carries NVMe data,
// so one round trip covers the raw page of both families, several statuses and the optional USB
// fields.
DriveHealthRecord sampleRecord() {
    DriveHealthRecord r;
    r.mediaKind = MediaKind::solidState;
    r.bus = "USB";
    r.usbSpeed = "super";
    r.usbTransport = "UASP";
    DriveHealthSnapshot before;
    before.capturedUtc = "2025-03-01T10:00:00Z";
    before.driveNumber = 7;
    before.ataStatus = Status::available;
    // Mixes the characters that need escaping with a two-byte UTF-8 letter that must pass
    // unchanged. The space after \x01 and \xa9 ends the hex escape; C++ would take a hex digit
    // there as part of it.
    before.ataDetail = "tab\there, \x01 control, caf\xc3\xa9 and \"quotes\" \\ back";
    before.predictFailureKnown = true;
    before.ataSmartDataPresent = true;
    // The arguments become raw values in the page: 8 for attribute 5 and 3 for attribute 197.
    before.ataSmartData = test::ataPageWithBadSectors(8, 3);
    // Fills the decoded fields from the page just stored. The reader decodes the page again, so
    // without this call the record read back would hold attributes that this one lacks and would
    // not compare equal.
    detail::parseAtaSmart(before);
    before.nvmeStatus = Status::unsupported;
    before.nvmeDetail = "/dev/sdb (USB, usb) is not an NVMe namespace";
    DriveHealthSnapshot after;
    after.capturedUtc = "2025-03-01T11:30:00Z";
    after.driveNumber = 7;
    after.ataStatus = Status::timedOut;
    after.nvmeStatus = Status::available;
    after.nvmeHealthLogPresent = true;
    // The last two arguments come out as 12 percent used and 5 media errors once the log is
    // parsed.
    after.nvmeHealthLog = test::nvmeHealthLogPage(0x01, 12, 5);
    detail::parseNvmeHealth(after);
    r.before = before;
    r.after = after;
    r.assessmentCode = DriveHealthAssessmentCode::stableObserved;  // the writer recomputes it
    r.assessmentDetail = "stale";
    return r;
}

TEST(DriveHealthFile, RoundTripsEveryFieldWithTheWritersAssessment) {
    test::TempDir dir;
    const DriveHealthRecord record = sampleRecord();
    writeDriveHealth(dir / "nested" / "folder", record);
    const DriveHealthRecord read = readDriveHealth(dir / "nested" / "folder");

    // The file should return the record as given except for the assessment, which the writer
    // replaces. The expectation is therefore a copy with the freshly computed code and detail put
    // in.
    DriveHealthRecord expected = record;
    const DriveHealthAssessment assessment = assessDriveHealth(record);
    expected.assessmentCode = assessment.code;
    expected.assessmentDetail = assessment.detail;
    // Pins the computed code to one that differs from the stableObserved set in sampleRecord.
    // Otherwise a writer that merely copied the stale field could pass.
    EXPECT_EQ(expected.assessmentCode, DriveHealthAssessmentCode::warningObserved);
    EXPECT_TRUE(read == expected);
    // The whole-record check above prints no values on failure; these repeat a few fields so that
    // a mismatch shows what differs.
    EXPECT_EQ(read.before->ataDetail, record.before->ataDetail);
    EXPECT_EQ(read.before->smartAttributes, record.before->smartAttributes);
    EXPECT_EQ(read.after->nvmeMediaDataErrors, (NvmeCounter{5}));

    const std::string text = test::readFile(dir / "nested" / "folder" / "drive-health.toml");
    EXPECT_NE(text.find("ata_status_detail = \"tab\\there, \\u0001 control, caf\xc3\xa9 and \\\"quotes\\\" "
                        "\\\\ back\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("code = \"warning-observed\"\n"), std::string::npos);
    // The USB keys are optional: the record in the next test sets neither and its file has no such
    // lines.
    EXPECT_NE(text.find("usb_speed = \"super\"\nusb_transport = \"UASP\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n[after]\n"), std::string::npos);
    // The attribute tables must stand with their own snapshot, ahead of the next section. A
    // missing table also fails here, because find then returns npos, which is not less than any
    // position.
    EXPECT_LT(text.find("[[before.smart_attributes]]"), text.find("[after]"));
    // The 16-byte counter is written lowest byte first, so 5 becomes 05 followed by fifteen zero
    // bytes.
    EXPECT_NE(text.find("nvme_media_data_errors_le_hex = \"05000000000000000000000000000000\"\n"),
              std::string::npos);
    // The six raw bytes are also lowest first: 08 00 00 00 00 00 gives the raw_value 8 on the next
    // line of the file.
    EXPECT_NE(text.find("[[before.smart_attributes]]\nid = 5\nflags = 51\ncurrent = 197\nworst = 197\n"
                        "raw_bytes_hex = \"080000000000\"\nraw_value = 8\n"),
              std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(dir / "nested" / "folder"))
        EXPECT_EQ(entry.path().filename(), "drive-health.toml") << "no temporary file is left behind";
}

// Compares the complete text, so a change in key order, blank lines or default values shows up.
// What is absent counts too: no [after] section, no USB keys, no hex pages and no attribute tables
// for a snapshot that has none.
TEST(DriveHealthFile, WritesTheExactLayoutOfABeforeOnlyRecord) {
    test::TempDir dir;
    DriveHealthRecord r;
    DriveHealthSnapshot s;
    s.capturedUtc = "2025-01-02T03:04:05Z";
    // A disk number of -1 is written as it stands. The reader accepts this one negative value and
    // refuses -2.
    s.driveNumber = -1;
    s.ataDetail = "a";
    s.nvmeDetail = "b";
    r.before = s;
    writeDriveHealth(dir.path(), r);
    EXPECT_EQ(test::readFile(dir / "drive-health.toml"),
              "# Best-effort provenance; unavailable data does not imply a healthy drive.\n"
              "schema_version = 1\n"
              "\n[assessment]\n"
              "code = \"unavailable\"\n"
              "detail = \"The only recorded snapshot contains no supported health observation.\"\n"
              "\n[media]\n"
              "kind = \"unknown\"\n"
              "bus = \"\"\n"
              "\n[before]\n"
              "captured_utc = \"2025-01-02T03:04:05Z\"\n"
              "drive_number = -1\n"
              "ata_query_status = \"unsupported\"\n"
              "ata_status_detail = \"a\"\n"
              "predict_failure_known = false\n"
              "predict_failure = false\n"
              "ata_smart_data_present = false\n"
              "ata_smart_revision = 0\n"
              "nvme_query_status = \"unsupported\"\n"
              "nvme_status_detail = \"b\"\n"
              "nvme_health_log_present = false\n");
}

TEST(DriveHealthFile, RefusesToWriteAnotherSchemaVersionAndKeepsTheOldFile) {
    test::TempDir dir;
    // Puts a valid file in place first, so that the refused write has something it could damage.
    writeDriveHealth(dir.path(), DriveHealthRecord{});
    const std::string before = test::readFile(dir / "drive-health.toml");
    DriveHealthRecord r;
    r.schemaVersion = 2;
    try {
        writeDriveHealth(dir.path(), r);
        // Without an exception the catch block is skipped, so the missing refusal has to be
        // reported here.
        ADD_FAILURE() << "version 2 was written";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "cannot write unsupported drive-health.toml schema version: 2");
    }
    // The version has to be checked before the existing file is touched; the old text must still
    // be there byte for byte.
    EXPECT_EQ(test::readFile(dir / "drive-health.toml"), before);
    // A plain file now stands where the writer needs a folder. The failure has to arrive as
    // ToolError, since EXPECT_THROW does not accept an unrelated exception type.
    test::writeFile(dir / "file", "x");
    EXPECT_THROW(writeDriveHealth(dir / "file", DriveHealthRecord{}), ToolError);
}

TEST(DriveHealthFile, StrictReaderNamesWhatIsWrong) {
    const std::string head = "schema_version = 1\n[media]\n";
    // 1024 hex digits stand for a 512-byte page. The case that drops two digits is one byte short
    // and must be refused for its length.
    const std::string page(1024, '0');
    // Faults of structure (sections, keys, lines without an equals sign) are reported with a line
    // number that counts blank and comment lines; faults in a value are reported without one. Keys
    // are tied to their section, so code is unknown under [before]. Numbers are tested just past
    // their limits: 2147483648 for a disk number, 256 for a byte, 65536 for flags. A version 2
    // file with an unquoted bus yields the quoting error, which shows that the version is judged
    // after the values are parsed.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"schema_version = 1\n\n[assessment]\ncode = \"partial\"\n\n[media]\nkind = \"unknown\"\n\n[ before "
         "]\n",
         "drive-health.toml: unknown section at line 9"},
        {"schema_version = 1\n[before]\n[[before.smart]]\n", "drive-health.toml: unknown section at line 3"},
        {"schema_version = 1\n[media]\nkind\n", "drive-health.toml: expected key = value at line 3"},
        {"# comment\nschema_version = 1\n[media]\ncolour = \"red\"\n",
         "drive-health.toml: unknown key 'colour' at line 4"},
        {"kind = \"unknown\"\n[media]\n", "drive-health.toml: unknown key 'kind' at line 1"},
        {"[before]\ncode = \"partial\"\n", "drive-health.toml: unknown key 'code' at line 2"},
        {"[[after.smart_attributes]]\ndrive_number = 3\n",
         "drive-health.toml: unknown key 'drive_number' at line 2"},
        {head + "kind = unknown\n", "drive-health.toml: expected a quoted string"},
        {head + "bus = \"SATA\" # comment\n", "drive-health.toml: expected a quoted string"},
        {"[assessment]\ncode = \"Partial\"\n", "drive-health.toml: unknown assessment: Partial"},
        {"[before]\nata_query_status = \"Available\"\n",
         "drive-health.toml: unknown query status: Available"},
        {"[before]\ndrive_number = -2\n", "drive-health.toml: expected an unsigned integer"},
        {"[before]\ndrive_number =\n", "drive-health.toml: expected an unsigned integer"},
        {"[before]\ndrive_number = 2147483648\n", "drive-health.toml: drive_number is out of range"},
        {"[before]\ndrive_number = 12x\n", "drive-health.toml: invalid unsigned integer suffix"},
        {"[before]\ndrive_number = +\n", "drive-health.toml: invalid unsigned integer"},
        {"schema_version = 18446744073709551616\n", "drive-health.toml: invalid unsigned integer"},
        {"schema_version = 2147483648\n", "drive-health.toml: schema_version is too large"},
        {"schema_version = 2\n[media]\nbus = SATA\n", "drive-health.toml: expected a quoted string"},
        {"schema_version = 2\n", "unsupported drive-health.toml schema version: 2"},
        {"[before]\npredict_failure = yes\n", "drive-health.toml: expected true or false"},
        {"[before]\npredict_failure = \"true\"\n", "drive-health.toml: expected true or false"},
        {"[[before.smart_attributes]]\nid = 256\n", "drive-health.toml: SMART byte field is out of range"},
        {"[[before.smart_attributes]]\nworst = 300\n", "drive-health.toml: SMART byte field is out of range"},
        {"[[before.smart_attributes]]\nflags = 65536\n", "drive-health.toml: SMART flags are out of range"},
        {"[[before.smart_attributes]]\nraw_bytes_hex = \"0102030405\"\n",
         "drive-health.toml: hexadecimal field has wrong length"},
        {"[[before.smart_attributes]]\nraw_bytes_hex = \"01020304050g\"\n",
         "drive-health.toml: invalid hexadecimal data"},
        {"[before]\nata_smart_data_hex = \"" + page.substr(2) + "\"\n",
         "drive-health.toml: hexadecimal field has wrong length"},
        {head + "bus = \"a\\qb\"\n", "drive-health.toml: unsupported string escape"},
        {head + "bus = \"ab\\\"\n", "drive-health.toml: invalid string escape"},
        {head + "bus = \"\\u12\"\n", "drive-health.toml: truncated unicode escape"},
        {head + "bus = \"\\u12G4\"\n", "drive-health.toml: invalid unicode hex escape"},
        {head + "bus = \"\\uD800\"\n", "drive-health.toml: invalid unicode scalar value"},
        {head + "bus = \"\\U00110000\"\n", "drive-health.toml: invalid unicode scalar value"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one text from being read in place of another.
        test::TempDir dir;
        test::writeFile(dir / "drive-health.toml", c.text);
        EXPECT_EQ(errorOf(dir.path()), c.message) << c.text;
    }
    test::TempDir empty;
    // A file that cannot be opened gives a message with the full path instead of the short file
    // name prefix used for bad content.
    EXPECT_EQ(errorOf(empty.path()),
              "failed to open drive-health.toml for reading: " + (empty / "drive-health.toml").string());
}

TEST(DriveHealthFile, ReaderDerivesWhatTheBytesSay) {
    const HealthPage ata = test::ataPageWithBadSectors(8, 3);
    std::string ataHex;
    for (const auto b : ata) {
        // Two digits and the closing zero that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);  // upper case is read too
        ataHex += two;
    }
    test::TempDir dir;
    // The text mixes CRLF and LF endings, puts the sections in an unusual order and contradicts
    // itself on purpose: stale keys stand next to raw bytes that say otherwise. The NVMe log has
    // ten zeros, 07 and 1012 zeros, which is 1024 digits with the value 7 in byte 5.
    test::writeFile(dir / "drive-health.toml",
                    "[media]\r\n"
                    "kind = \"tape\"\r\n"
                    "bus = \"x\\u00e9\\U0001F600\\\"\"\r\n"
                    "[[before.smart_attributes]]\n"
                    "id = 5\n"
                    "raw_bytes_hex = \"010000000000\"\n"
                    "raw_value = 99\n"
                    "[before]\n"
                    "drive_number = +12\n"
                    "ata_smart_revision = 65537\n"
                    "ata_smart_data_hex = \"" +
                        ataHex +
                        "\"\n"
                        "[after]\n"
                        "drive_number = -1\n"
                        "ata_smart_revision = 65537\n"
                        "nvme_percentage_used = 99\n"
                        "nvme_health_log_hex = \"" +
                        std::string(10, '0') + "07" + std::string(1012, '0') +
                        "\"\n"
                        "[[after.smart_attributes]]\n"
                        "id = 9\n"
                        "raw_bytes_hex = \"020000000001\"\n"
                        "raw_value = 5\n"
                        "[assessment]\n"
                        "code = \"worsened\"\n"
                        "detail = \"as stored\"\n");
    const DriveHealthRecord r = readDriveHealth(dir.path());
    EXPECT_EQ(r.schemaVersion, 1) << "a missing version reads as 1";
    // An unknown media kind such as tape is read as unknown, whereas an unknown assessment or
    // query status is an error.
    EXPECT_EQ(r.mediaKind, MediaKind::unknown);
    EXPECT_EQ(r.bus, "x\xc3\xa9\xf0\x9f\x98\x80\"");
    EXPECT_EQ(r.assessmentCode, DriveHealthAssessmentCode::worsened) << "returned as stored";
    EXPECT_EQ(r.assessmentDetail, "as stored");
    ASSERT_TRUE(r.before && r.after);
    // The [before] header started afresh: the earlier table is gone and the page decoded.
    EXPECT_EQ(r.before->driveNumber, 12);
    EXPECT_TRUE(r.before->ataSmartDataPresent);
    // The stored key 65537 would have given 1, so 0x0010 can only come from the page.
    EXPECT_EQ(r.before->ataSmartRevision, 0x0010);
    ASSERT_EQ(r.before->smartAttributes.size(), 8u);
    // Attribute 5 with the page's raw value 8, not the 1 or 99 of the table that stood before the
    // header.
    EXPECT_EQ(r.before->smartAttributes[2].rawValue, 8u);
    EXPECT_EQ(r.after->driveNumber, -1);
    EXPECT_EQ(r.after->ataSmartRevision, 1) << "low 16 bits without a page";
    EXPECT_TRUE(r.after->nvmeHealthLogPresent);
    EXPECT_EQ(r.after->nvmePercentageUsed, 7) << "taken from the log, not the stale key";
    // This snapshot has no ATA page to decode, so its attribute table is kept.
    ASSERT_EQ(r.after->smartAttributes.size(), 1u);
    // The bytes 02 00 00 00 00 01 are read lowest first, so the last one is the highest:
    // 0x010000000002.
    EXPECT_EQ(r.after->smartAttributes[0].rawValue, 0x010000000002ull) << "the bytes win over raw_value";
}

}  // namespace
}  // namespace tvn
