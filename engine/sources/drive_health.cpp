/*
 * Turns the raw health pages of a drive into decoded fields and judges what the snapshots taken
 * before and after a capture say about it. The parsers in detail fill a snapshot's decoded fields
 * from the page it already holds, and the assessment compares two such snapshots. Decoding has to
 * come first: the warning and worsening tests read decoded NVMe fields, while the test for
 * unchanged data compares raw pages. The status and assessment names are also the words stored in
 * drive-health.toml, which its reader matches against these same functions.
 */
#include "sources/drive_health.h"

#include <algorithm>

#include "sources/drive_advice.h"

namespace tvn {
namespace {

// The table spans bytes 2 to 361 (2 + 12 * 30 = 362), so a full walk stays inside the 512-byte
// page.
constexpr std::size_t kAttributeTableOffset = 2;
constexpr std::size_t kAttributeEntrySize = 12;
constexpr std::size_t kAttributeEntries = 30;

// A query status does not count here: a snapshot whose queries were answered but left none of
// these flags set is treated as having no observation.
bool hasObservation(const DriveHealthSnapshot& s) {
    return s.ataSmartDataPresent || s.nvmeHealthLogPresent || s.predictFailureKnown;
}

// Compares two 128-bit little-endian counters from the most significant byte down.
bool counterGreater(const NvmeCounter& a, const NvmeCounter& b) {
    // Byte 0 is the least significant, so comparing the arrays directly would give the wrong
    // order. For 256 (00 01) against 255 (FF 00), bytes 15 to 2 are equal and byte 1 decides: 1 >
    // 0. The decrement inside the condition lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

// Whether the raw observations are the same; statuses, sentences, times and the
// decoded fields do not count.
bool observationsEqual(const DriveHealthSnapshot& a, const DriveHealthSnapshot& b) {
    if (a.predictFailureKnown != b.predictFailureKnown || a.predictFailure != b.predictFailure ||
        a.ataSmartDataPresent != b.ataSmartDataPresent || a.nvmeHealthLogPresent != b.nvmeHealthLogPresent)
        return false;
    // Presence is equal on both sides by now, so testing a alone is enough; an absent page is not
    // compared.
    if (a.ataSmartDataPresent && a.ataSmartData != b.ataSmartData) return false;
    if (a.nvmeHealthLogPresent && a.nvmeHealthLog != b.nvmeHealthLog) return false;
    return true;
}

// A signal must be known on both sides to count. A prediction that was unknown before and reports
// failure after is left to signalsWarning.
bool worsened(const DriveHealthSnapshot& before, const DriveHealthSnapshot& after) {
    if (before.predictFailureKnown && after.predictFailureKnown && !before.predictFailure &&
        after.predictFailure)
        return true;
    if (before.nvmeHealthLogPresent && after.nvmeHealthLogPresent) {
        // Keeps only bits that are newly set: 0x01 to 0x05 leaves 0x04 and counts as worse, while
        // 0x05 to 0x01 leaves 0 and does not.
        if ((after.nvmeCriticalWarning & ~before.nvmeCriticalWarning) != 0) return true;
        if (counterGreater(after.nvmeMediaDataErrors, before.nvmeMediaDataErrors)) return true;
    }
    return false;
}

// Media errors are not looked at here, so a nonzero error count that stays the same raises no
// warning.
bool signalsWarning(const DriveHealthSnapshot& s) {
    return (s.predictFailureKnown && s.predictFailure) ||
           (s.nvmeHealthLogPresent && s.nvmeCriticalWarning != 0);
}

}  // namespace

// The default branch also covers ioError itself, so that value needs no case of its own.
std::string driveHealthQueryStatusName(DriveHealthQueryStatus status) {
    switch (status) {
        case DriveHealthQueryStatus::available:
            return "available";
        case DriveHealthQueryStatus::unsupported:
            return "unsupported";
        case DriveHealthQueryStatus::accessDenied:
            return "access-denied";
        case DriveHealthQueryStatus::timedOut:
            return "timed-out";
        default:
            return "io-error";
    }
}

std::string driveHealthAssessmentName(DriveHealthAssessmentCode code) {
    switch (code) {
        case DriveHealthAssessmentCode::partial:
            return "partial";
        case DriveHealthAssessmentCode::stableObserved:
            return "stable-observed";
        case DriveHealthAssessmentCode::changedUninterpreted:
            return "changed-uninterpreted";
        case DriveHealthAssessmentCode::warningObserved:
            return "warning-observed";
        case DriveHealthAssessmentCode::worsened:
            return "worsened";
        default:
            return "unavailable";
    }
}

namespace detail {

std::uint16_t readLe16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Starts at the most significant byte, index 5, and shifts the rest in below it: 10 27 00 00 00 00
// becomes 0x2710, which is 10000.
std::uint64_t readLe48(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 5; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

NvmeCounter nvmeCounter(const HealthPage& page, std::size_t offset) {
    NvmeCounter counter{};
    std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(offset), counter.size(), counter.begin());
    return counter;
}

// The old list is cleared first, so parsing twice does not duplicate entries and an unusable
// revision leaves an empty list.
void parseAtaSmart(DriveHealthSnapshot& snapshot) {
    snapshot.smartAttributes.clear();
    const HealthPage& page = snapshot.ataSmartData;
    snapshot.ataSmartRevision = readLe16(page.data());
    if (snapshot.ataSmartRevision == 0 || snapshot.ataSmartRevision == 0xFFFF) return;
    for (std::size_t i = 0; i < kAttributeEntries; ++i) {
        const std::uint8_t* entry = page.data() + kAttributeTableOffset + kAttributeEntrySize * i;
        // An unused slot is skipped rather than taken as the end, because used entries may follow
        // it.
        if (entry[0] == 0 || entry[0] == 0xFF) continue;
        SmartAttributeRecord record;
        record.id = entry[0];
        record.flags = readLe16(entry + 1);
        record.current = entry[3];
        record.worst = entry[4];
        // Entry layout: id at 0, flags at 1-2, current at 3, worst at 4, raw bytes at 5-10. Byte
        // 11 is not kept.
        std::copy_n(entry + 5, record.rawBytes.size(), record.rawBytes.begin());
        record.rawValue = readLe48(record.rawBytes.data());
        snapshot.smartAttributes.push_back(record);
    }
}

// Bytes 64 to 95 are among those left undecoded; they remain available in the raw page.
void parseNvmeHealth(DriveHealthSnapshot& snapshot) {
    const HealthPage& log = snapshot.nvmeHealthLog;
    snapshot.nvmeCriticalWarning = log[0];
    snapshot.nvmeCompositeTemperatureKelvin = readLe16(log.data() + 1);
    snapshot.nvmeAvailableSparePercent = log[3];
    snapshot.nvmeAvailableSpareThresholdPercent = log[4];
    snapshot.nvmePercentageUsed = log[5];
    snapshot.nvmeDataUnitsRead = nvmeCounter(log, 32);
    snapshot.nvmeDataUnitsWritten = nvmeCounter(log, 48);
    snapshot.nvmeControllerBusyTime = nvmeCounter(log, 96);
    snapshot.nvmePowerCycles = nvmeCounter(log, 112);
    snapshot.nvmePowerOnHours = nvmeCounter(log, 128);
    snapshot.nvmeUnsafeShutdowns = nvmeCounter(log, 144);
    snapshot.nvmeMediaDataErrors = nvmeCounter(log, 160);
    snapshot.nvmeErrorLogEntries = nvmeCounter(log, 176);
    const auto le32 = [&log](std::size_t at) {
        // Each byte is widened before the shift. Otherwise it would be promoted to a signed int,
        // and a top byte of 0x80 or more would reach the sign bit.
        return static_cast<std::uint32_t>(log[at]) | static_cast<std::uint32_t>(log[at + 1]) << 8 |
               static_cast<std::uint32_t>(log[at + 2]) << 16 | static_cast<std::uint32_t>(log[at + 3]) << 24;
    };
    snapshot.nvmeWarningTemperatureMinutes = le32(192);
    snapshot.nvmeCriticalTemperatureMinutes = le32(196);
}

}  // namespace detail

DriveHealthAssessment assessDriveHealth(const std::optional<DriveHealthSnapshot>& before,
                                        const std::optional<DriveHealthSnapshot>& after) {
    using Code = DriveHealthAssessmentCode;
    if (!before && !after) return {Code::unavailable, "No drive-health snapshots were recorded."};
    if (!before || !after) {
        // A lone snapshot yields partial even when it carries a warning; the detail only tells
        // which side exists.
        if (!hasObservation(before ? *before : *after))
            return {Code::unavailable,
                    "The only recorded snapshot contains no supported health observation."};
        return {Code::partial, before ? "Only the before-capture snapshot is available."
                                      : "Only the after-capture snapshot is available."};
    }
    const bool beforeObserved = hasObservation(*before);
    const bool afterObserved = hasObservation(*after);
    if (!beforeObserved && !afterObserved)
        return {Code::unavailable, "Neither snapshot exposed ATA prediction data nor an NVMe health log."};
    if (beforeObserved != afterObserved)
        return {Code::partial, "Health data was exposed for only one side of the capture."};
    // Tested before the plain warning, because a warning bit that has just appeared satisfies both
    // tests and the stronger verdict must win.
    if (worsened(*before, *after))
        return {Code::worsened,
                "A standardized failure/warning signal appeared, or the NVMe media and data integrity error "
                "counter increased during capture."};
    // Tested before equality, so a critical-warning bit set identically on both sides is reported
    // as a warning and not as stable. A warning that cleared during the capture still counts.
    if (signalsWarning(*after) || signalsWarning(*before))
        return {Code::warningObserved,
                "A standardized ATA predicted-failure flag or NVMe critical-warning bit was observed. "
                "Vendor-specific SMART thresholds were not inferred."};
    if (observationsEqual(*before, *after))
        return {Code::stableObserved,
                "The exposed raw health observations were unchanged. This is not a guarantee that the drive "
                "is healthy."};
    return {Code::changedUninterpreted,
            "Raw health observations changed, but no unambiguous standardized worsening signal was detected. "
            "Vendor-specific SMART raw values were not interpreted."};
}

DriveHealthAssessment assessDriveHealth(const DriveHealthRecord& record) {
    DriveHealthAssessment assessment = assessDriveHealth(record.before, record.after);
    std::optional<std::uint32_t> enduranceUsed;
    // The before snapshot is preferred and after is used only when before has no NVMe log. Without
    // either log the value stays empty, which is distinct from 0 percent used.
    if (record.before && record.before->nvmeHealthLogPresent)
        enduranceUsed = record.before->nvmePercentageUsed;
    else if (record.after && record.after->nvmeHealthLogPresent)
        enduranceUsed = record.after->nvmePercentageUsed;
    const std::string advice =
        flashRetentionAdvice(isFlashMedia(record.mediaKind, record.bus), enduranceUsed);
    // Only the sentence grows; the code keeps the verdict of the two-snapshot rule.
    if (!advice.empty()) assessment.detail += " " + advice;
    return assessment;
}

}  // namespace tvn
