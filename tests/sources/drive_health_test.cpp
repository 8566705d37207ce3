#include "sources/drive_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "health_pages.h"
#include "sources/drive_advice.h"

namespace tvn {
namespace {

using Code = DriveHealthAssessmentCode;
using Status = DriveHealthQueryStatus;

TEST(DriveHealthNames, KeyWordsAndOutOfRangeValues) {
    const struct {
        int value;
        const char* status;
        const char* assessment;
    } cases[] = {{0, "available", "unavailable"},         {1, "unsupported", "partial"},
                 {2, "access-denied", "stable-observed"}, {3, "timed-out", "changed-uninterpreted"},
                 {4, "io-error", "warning-observed"},     {5, "io-error", "worsened"},
                 {7, "io-error", "unavailable"},          {9, "io-error", "unavailable"},
                 {-1, "io-error", "unavailable"}};
    for (const auto& c : cases) {
        EXPECT_EQ(driveHealthQueryStatusName(static_cast<Status>(c.value)), c.status) << c.value;
        EXPECT_EQ(driveHealthAssessmentName(static_cast<Code>(c.value)), c.assessment) << c.value;
    }
}

TEST(DriveHealthRecords, FreshValues) {
    const DriveHealthSnapshot s;
    EXPECT_EQ(s.driveNumber, -1);
    EXPECT_EQ(s.ataStatus, Status::unsupported);
    EXPECT_EQ(s.nvmeStatus, Status::unsupported);
    EXPECT_FALSE(s.predictFailureKnown || s.ataSmartDataPresent || s.nvmeHealthLogPresent);
    const DriveHealthRecord r;
    EXPECT_EQ(r.schemaVersion, 1);
    EXPECT_EQ(r.assessmentCode, Code::unavailable);
    EXPECT_FALSE(r.before || r.after);
}

TEST(AtaSmartPage, DecodesTheAttributeTableOfADiskWithBadSectors) {
    DriveHealthSnapshot s;
    s.ataSmartData = test::ataPageWithBadSectors(8, 3);
    detail::parseAtaSmart(s);
    EXPECT_EQ(s.ataSmartRevision, 0x0010);
    ASSERT_EQ(s.smartAttributes.size(), 8u);
    const struct {
        std::size_t index;
        unsigned id, flags, current, worst;
        std::uint64_t raw;
    } expected[] = {{0, 1, 0x002F, 200, 200, 0},   {2, 5, 0x0033, 197, 197, 8},
                    {3, 9, 0x0032, 54, 54, 33877}, {4, 194, 0x0022, 112, 98, 0x3A00002Full},
                    {5, 197, 0x0032, 200, 200, 3}, {7, 199, 0x0032, 200, 200, 0}};
    for (const auto& e : expected) {
        const SmartAttributeRecord& a = s.smartAttributes[e.index];
        EXPECT_EQ(a.id, e.id);
        EXPECT_EQ(a.flags, e.flags) << unsigned{a.id};
        EXPECT_EQ(a.current, e.current) << unsigned{a.id};
        EXPECT_EQ(a.worst, e.worst) << unsigned{a.id};
        EXPECT_EQ(a.rawValue, e.raw) << unsigned{a.id};
    }
    // Temperature 47 C in the lowest raw byte, as smartctl shows it.
    EXPECT_EQ(s.smartAttributes[4].rawBytes[0], 0x2F);
}

TEST(AtaSmartPage, SkipsEmptyEntriesAndRefusesPagesWithoutRevision) {
    for (const std::uint16_t revision : {0x0000, 0xFFFF}) {
        DriveHealthSnapshot s;
        s.ataSmartData = test::ataSmartPage({{5, 0x33, 100, 100, 1}}, revision);
        s.smartAttributes.resize(3);  // replaced, not appended to
        detail::parseAtaSmart(s);
        EXPECT_EQ(s.ataSmartRevision, revision);
        EXPECT_TRUE(s.smartAttributes.empty()) << revision;
    }
    DriveHealthSnapshot s;
    s.ataSmartData = test::ataSmartPage({{5, 0x33, 100, 100, 1},
                                         {255, 0x33, 1, 1, 1},
                                         {0, 0, 0, 0, 0},
                                         {9, 0x32, 90, 90, 0x060504030201ull},
                                         {9, 0x32, 90, 90, 2}});
    detail::parseAtaSmart(s);
    ASSERT_EQ(s.smartAttributes.size(), 3u);
    EXPECT_EQ(s.smartAttributes[1].id, 9);
    const std::array<std::uint8_t, 6> raw{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(s.smartAttributes[1].rawBytes, raw);
    EXPECT_EQ(s.smartAttributes[1].rawValue, 0x060504030201ull);
    EXPECT_EQ(s.smartAttributes[2].rawValue, 2u) << "repeated attribute numbers are kept";
}

TEST(NvmeHealthLog, DecodesTheStandardFields) {
    DriveHealthSnapshot s;
    s.nvmeHealthLog = test::nvmeHealthLogPage(0x04, 7, 2);
    detail::parseNvmeHealth(s);
    EXPECT_EQ(s.nvmeCriticalWarning, 0x04);
    EXPECT_EQ(s.nvmeCompositeTemperatureKelvin, 323);
    EXPECT_EQ(s.nvmeAvailableSparePercent, 100);
    EXPECT_EQ(s.nvmeAvailableSpareThresholdPercent, 10);
    EXPECT_EQ(s.nvmePercentageUsed, 7);
    EXPECT_EQ(s.nvmeMediaDataErrors, (NvmeCounter{2}));
    EXPECT_EQ(s.nvmePowerOnHours, (NvmeCounter{0xCD, 0x24}));  // 9421
    EXPECT_EQ(s.nvmeDataUnitsRead, (NvmeCounter{0xB1, 0xC3, 0xA4, 0x02}));
    EXPECT_EQ(s.nvmeErrorLogEntries, (NvmeCounter{0xF3, 0x08}));
    EXPECT_EQ(s.nvmeWarningTemperatureMinutes, 7u);
    EXPECT_EQ(s.nvmeCriticalTemperatureMinutes, 1u);
    EXPECT_EQ(detail::nvmeCounter(s.nvmeHealthLog, 112), (NvmeCounter{0x61, 0x05}));  // 1377 power cycles
}

DriveHealthSnapshot predictOnly(bool failing) {
    DriveHealthSnapshot s;
    s.predictFailureKnown = true;
    s.predictFailure = failing;
    s.ataStatus = Status::available;
    return s;
}

DriveHealthSnapshot ataPage(std::uint64_t reallocated, std::uint64_t pending, bool failing = false) {
    DriveHealthSnapshot s = predictOnly(failing);
    s.ataSmartDataPresent = true;
    s.ataSmartData = test::ataPageWithBadSectors(reallocated, pending);
    detail::parseAtaSmart(s);
    return s;
}

DriveHealthSnapshot nvme(std::uint8_t warning, std::uint64_t mediaErrors, std::uint8_t used = 7) {
    DriveHealthSnapshot s;
    s.nvmeStatus = Status::available;
    s.nvmeHealthLogPresent = true;
    s.nvmeHealthLog = test::nvmeHealthLogPage(warning, used, mediaErrors);
    detail::parseNvmeHealth(s);
    return s;
}

DriveHealthSnapshot nothing() {
    DriveHealthSnapshot s;
    s.ataDetail = "unsupported";
    return s;
}

TEST(DriveHealthAssessment, TwoSnapshotRule) {
    using Snap = std::optional<DriveHealthSnapshot>;
    DriveHealthSnapshot sameButWorded = ataPage(8, 3);
    sameButWorded.ataDetail = "another sentence";
    sameButWorded.nvmeStatus = Status::timedOut;
    sameButWorded.capturedUtc = "2030-01-01T00:00:00Z";
    const struct {
        const char* label;
        Snap before, after;
        Code code;
        const char* sentenceStart;
    } cases[] = {
        {"none", {}, {}, Code::unavailable, "No drive-health snapshots"},
        {"before only, failing", predictOnly(true), {}, Code::partial, "Only the before-capture snapshot"},
        {"after only", {}, nvme(0, 0), Code::partial, "Only the after-capture snapshot"},
        {"only one, empty", nothing(), {}, Code::unavailable, "The only recorded snapshot"},
        {"both empty", nothing(), nothing(), Code::unavailable, "Neither snapshot"},
        {"one side observed", nothing(), ataPage(0, 0), Code::partial,
         "Health data was exposed for only one"},
        {"prediction turned", ataPage(8, 3), ataPage(8, 3, true), Code::worsened,
         "A standardized failure/warning"},
        {"warning bit kept", nvme(0x04, 0), nvme(0x04, 0), Code::warningObserved, "A standardized ATA"},
        {"warning bit added", nvme(0x04, 0), nvme(0x05, 0), Code::worsened, "A standardized failure/warning"},
        {"warning bit cleared", nvme(0x05, 0), nvme(0x04, 0), Code::warningObserved, "A standardized ATA"},
        {"media errors grew", nvme(0, 0), nvme(0, 2), Code::worsened, "A standardized failure/warning"},
        {"media errors fell", nvme(0, 2), nvme(0, 0), Code::changedUninterpreted,
         "Raw health observations changed"},
        {"failing all along", ataPage(8, 3, true), ataPage(8, 3, true), Code::warningObserved,
         "A standardized ATA"},
        {"prediction only, healthy", predictOnly(false), predictOnly(false), Code::stableObserved,
         "The exposed raw health"},
        {"wording differs", ataPage(8, 3), sameButWorded, Code::stableObserved, "The exposed raw health"},
        {"more reallocated sectors", ataPage(8, 3), ataPage(16, 0), Code::changedUninterpreted,
         "Raw health observations changed"},
        {"page appeared", predictOnly(false), ataPage(0, 0), Code::changedUninterpreted,
         "Raw health observations changed"},
    };
    for (const auto& c : cases) {
        const DriveHealthAssessment a = assessDriveHealth(c.before, c.after);
        EXPECT_EQ(a.code, c.code) << c.label;
        EXPECT_EQ(a.detail.rfind(c.sentenceStart, 0), 0u) << c.label << ": " << a.detail;
    }
    EXPECT_EQ(assessDriveHealth(ataPage(8, 3), ataPage(8, 3)).detail,
              "The exposed raw health observations were unchanged. This is not a guarantee that the drive is "
              "healthy.");
}

TEST(DriveHealthAssessment, RecordAddsFlashRetentionAdviceWithEnduranceUsed) {
    DriveHealthRecord ssd;
    ssd.mediaKind = MediaKind::solidState;
    ssd.bus = "NVMe";
    ssd.before = nvme(0, 0, 7);
    ssd.after = nvme(0, 2, 9);
    const DriveHealthAssessment a = assessDriveHealth(ssd);
    EXPECT_EQ(a.code, Code::worsened);
    const std::string rule = assessDriveHealth(ssd.before, ssd.after).detail;
    EXPECT_EQ(a.detail, rule + " " + flashRetentionAdvice(true, 7u)) << "endurance comes from the before log";
    EXPECT_NE(a.detail.find("7% of its rated write endurance used"), std::string::npos);

    ssd.before = predictOnly(false);  // no log before: the after log's figure
    EXPECT_NE(assessDriveHealth(ssd).detail.find("9% of its rated write endurance used"), std::string::npos);

    DriveHealthRecord sdCard;  // flash by its bus, without a health log
    sdCard.bus = "SD";
    EXPECT_EQ(assessDriveHealth(sdCard).detail,
              "No drive-health snapshots were recorded. " + flashRetentionAdvice(true, std::nullopt));

    DriveHealthRecord disk;
    disk.mediaKind = MediaKind::rotational;
    disk.bus = "SATA";
    disk.before = ataPage(8, 3);
    disk.after = ataPage(8, 3);
    EXPECT_EQ(assessDriveHealth(disk).detail, assessDriveHealth(disk.before, disk.after).detail);
    EXPECT_EQ(disk.assessmentCode, Code::unavailable) << "the record itself is not changed";
}

}  // namespace
}  // namespace tvn
