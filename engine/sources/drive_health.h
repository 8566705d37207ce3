#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sources/drive_info.h"

namespace tvn {

// Drive health evidence: what a drive said about its own health before and after
// a capture (or in one `drive-health` run), the decoding of the two standardized
// pages an observation can hold, and a conservative assessment that never reads
// vendor-specific SMART values or thresholds.

// The outcome of one query family (ATA or NVMe) in one observation.
enum class DriveHealthQueryStatus {
    available = 0,     // the drive answered; the detail tells what came back
    unsupported = 1,   // the drive or its driver does not offer this query
    accessDenied = 2,  // refused for lack of privilege
    timedOut = 3,      // no answer in time
    ioError = 4,       // any other failure
};

enum class DriveHealthAssessmentCode {
    unavailable = 0,           // nothing could be assessed
    partial = 1,               // health data for only one side of the capture
    stableObserved = 2,        // both sides observed, raw observations unchanged
    changedUninterpreted = 3,  // raw observations changed without a standardized worsening signal
    warningObserved = 4,       // a standardized failure or warning signal on either side
    worsened = 5,              // a standardized signal appeared, or NVMe media errors grew
};

// "available", "unsupported", "access-denied", "timed-out"; "io-error" for any other value.
std::string driveHealthQueryStatusName(DriveHealthQueryStatus status);
// "partial", "stable-observed", "changed-uninterpreted", "warning-observed",
// "worsened"; "unavailable" for any other value.
std::string driveHealthAssessmentName(DriveHealthAssessmentCode code);

// A 512-byte health page exactly as the drive returned it.
using HealthPage = std::array<std::uint8_t, 512>;
// One of the NVMe log's 128-bit little-endian counters, kept as its bytes.
using NvmeCounter = std::array<std::uint8_t, 16>;

// One entry of the ATA SMART attribute table.
struct SmartAttributeRecord {
    std::uint8_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t current = 0;
    std::uint8_t worst = 0;
    std::array<std::uint8_t, 6> rawBytes{};  // as in the page
    std::uint64_t rawValue = 0;              // rawBytes as a 48-bit little-endian number

    bool operator==(const SmartAttributeRecord&) const = default;
};

// One observation of a drive. A fresh snapshot has drive number -1, both
// statuses unsupported, and every text, list, flag, byte and number empty or 0.
struct DriveHealthSnapshot {
    std::string capturedUtc;  // YYYY-MM-DDTHH:MM:SSZ, when the observation started
    std::int32_t driveNumber = -1;
    DriveHealthQueryStatus ataStatus = DriveHealthQueryStatus::unsupported;
    std::string ataDetail;
    bool predictFailureKnown = false;  // the drive answered SMART RETURN STATUS
    bool predictFailure = false;       // ... with an exceeded threshold
    bool ataSmartDataPresent = false;
    HealthPage ataSmartData{};
    std::uint16_t ataSmartRevision = 0;
    std::vector<SmartAttributeRecord> smartAttributes;  // decoded from ataSmartData, page order
    DriveHealthQueryStatus nvmeStatus = DriveHealthQueryStatus::unsupported;
    std::string nvmeDetail;
    bool nvmeHealthLogPresent = false;
    HealthPage nvmeHealthLog{};  // NVMe SMART / Health Information log page 02h
    // Decoded from nvmeHealthLog (byte offsets in the log):
    std::uint8_t nvmeCriticalWarning = 0;                 // 0
    std::uint16_t nvmeCompositeTemperatureKelvin = 0;     // 1-2
    std::uint8_t nvmeAvailableSparePercent = 0;           // 3
    std::uint8_t nvmeAvailableSpareThresholdPercent = 0;  // 4
    std::uint8_t nvmePercentageUsed = 0;                  // 5
    NvmeCounter nvmeDataUnitsRead{};                      // 32-47
    NvmeCounter nvmeDataUnitsWritten{};                   // 48-63
    NvmeCounter nvmeControllerBusyTime{};                 // 96-111
    NvmeCounter nvmePowerCycles{};                        // 112-127
    NvmeCounter nvmePowerOnHours{};                       // 128-143
    NvmeCounter nvmeUnsafeShutdowns{};                    // 144-159
    NvmeCounter nvmeMediaDataErrors{};                    // 160-175
    NvmeCounter nvmeErrorLogEntries{};                    // 176-191
    std::uint32_t nvmeWarningTemperatureMinutes = 0;      // 192-195
    std::uint32_t nvmeCriticalTemperatureMinutes = 0;     // 196-199

    bool operator==(const DriveHealthSnapshot&) const = default;
};

// The health evidence of one capture or one `drive-health` run. A fresh record
// has schema version 1, an unknown medium, empty texts, no snapshots and the
// code unavailable.
struct DriveHealthRecord {
    std::int32_t schemaVersion = 1;
    MediaKind mediaKind = MediaKind::unknown;
    std::string bus;
    std::string usbSpeed;      // usbSpeedName; empty when unknown or not on USB
    std::string usbTransport;  // "UASP" or "BOT"; empty when unknown
    std::optional<DriveHealthSnapshot> before;
    std::optional<DriveHealthSnapshot> after;
    DriveHealthAssessmentCode assessmentCode = DriveHealthAssessmentCode::unavailable;
    std::string assessmentDetail;

    bool operator==(const DriveHealthRecord&) const = default;
};

struct DriveHealthAssessment {
    DriveHealthAssessmentCode code = DriveHealthAssessmentCode::unavailable;
    std::string detail;
};

// The rule over two optional observations, with its fixed sentence.
DriveHealthAssessment assessDriveHealth(const std::optional<DriveHealthSnapshot>& before,
                                        const std::optional<DriveHealthSnapshot>& after);
// The rule over the record's snapshots, with the flash retention advice appended
// to the sentence when it applies. The record is not changed.
DriveHealthAssessment assessDriveHealth(const DriveHealthRecord& record);

// Writes drive-health.toml into directory (created with its parents when
// missing), durably, with the assessment computed from the record's snapshots
// whatever the record says. Throws ToolError.
void writeDriveHealth(const std::filesystem::path& directory, const DriveHealthRecord& record);
// Reads directory/drive-health.toml. Unknown sections, unknown keys and lines
// without "=" are refused with the line number; the assessment comes back as
// stored. Throws ToolError and returns nothing partial.
DriveHealthRecord readDriveHealth(const std::filesystem::path& directory);

namespace detail {
std::uint16_t readLe16(const std::uint8_t* bytes);
std::uint64_t readLe48(const std::uint8_t* bytes);
// The 16 bytes at offset (at most 496) of a page.
NvmeCounter nvmeCounter(const HealthPage& page, std::size_t offset);
// Decodes ataSmartRevision and smartAttributes from ataSmartData; the presence
// flag is the caller's business.
void parseAtaSmart(DriveHealthSnapshot& snapshot);
// Decodes the NVMe fields from nvmeHealthLog; the presence flag is the caller's business.
void parseNvmeHealth(DriveHealthSnapshot& snapshot);
}  // namespace detail

}  // namespace tvn
