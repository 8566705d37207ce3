#pragma once

#include <cstdint>
#include <vector>

#include "sources/drive_health.h"

namespace tvn::test {

// Health pages laid out the way drives return them, for the health tests.

struct AtaAttributeSpec {
    std::uint8_t id;
    std::uint16_t flags;
    std::uint8_t current;
    std::uint8_t worst;
    std::uint64_t raw;  // 48 bits, little-endian in the page
};

// An ATA SMART data page (ATA8-ACS, SMART READ DATA) of a desktop hard disk:
// revision 0x0010, the attribute table from byte 2, offline data collection and
// self-test bytes, the capability words, and the checksum in byte 511 that makes
// the 512 bytes sum to 0.
inline HealthPage ataSmartPage(const std::vector<AtaAttributeSpec>& attributes,
                               std::uint16_t revision = 0x0010) {
    HealthPage page{};
    page[0] = static_cast<std::uint8_t>(revision);
    page[1] = static_cast<std::uint8_t>(revision >> 8);
    std::size_t at = 2;
    for (const auto& a : attributes) {
        page[at] = a.id;
        page[at + 1] = static_cast<std::uint8_t>(a.flags);
        page[at + 2] = static_cast<std::uint8_t>(a.flags >> 8);
        page[at + 3] = a.current;
        page[at + 4] = a.worst;
        for (int b = 0; b < 6; ++b) page[at + 5 + b] = static_cast<std::uint8_t>(a.raw >> (8 * b));
        at += 12;
    }
    page[362] = 0x82;  // offline data collection: completed without error, auto offline on
    page[363] = 0x00;  // last self-test completed without error
    page[364] = 0x59;  // seconds to complete offline collection (little-endian word)
    page[367] = 0x7B;  // offline data collection capabilities
    page[368] = 0x03;  // SMART capabilities: saves data over power cycles, attribute autosave
    page[370] = 0x01;  // error logging supported
    page[372] = 0x02;  // short self-test polling time, minutes
    page[373] = 0x6E;  // extended self-test polling time, minutes
    unsigned sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum += page[i];
    page[511] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return page;
}

// A disk with reallocated and pending sectors (5 and 197), as smartctl -A shows them.
inline HealthPage ataPageWithBadSectors(std::uint64_t reallocated, std::uint64_t pending) {
    return ataSmartPage({
        {1, 0x002F, 200, 200, 0},                   // Raw_Read_Error_Rate
        {3, 0x0027, 175, 173, 4258},                // Spin_Up_Time
        {5, 0x0033, 197, 197, reallocated},         // Reallocated_Sector_Ct
        {9, 0x0032, 54, 54, 33877},                 // Power_On_Hours
        {194, 0x0022, 112, 98, 0x00003A00002Full},  // Temperature_Celsius: 47 now, min/max packed above
        {197, 0x0032, 200, 200, pending},           // Current_Pending_Sector
        {198, 0x0030, 200, 200, 0},                 // Offline_Uncorrectable
        {199, 0x0032, 200, 200, 0},                 // UDMA_CRC_Error_Count
    });
}

// An NVMe SMART / Health Information log page 02h (NVMe 1.4, figure 207) of a
// consumer SSD: 50 C, 100 % spare with a 10 % threshold, and the given
// critical warning, percentage used and media error count.
inline HealthPage nvmeHealthLogPage(std::uint8_t criticalWarning, std::uint8_t percentageUsed,
                                    std::uint64_t mediaErrors) {
    HealthPage log{};
    const auto put = [&log](std::size_t at, std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) log[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    log[0] = criticalWarning;
    put(1, 323, 2);  // composite temperature, kelvin
    log[3] = 100;    // available spare
    log[4] = 10;     // available spare threshold
    log[5] = percentageUsed;
    put(32, 0x02A4C3B1, 8);    // data units read (thousands of 512-byte units)
    put(48, 0x01B0E2F7, 8);    // data units written
    put(64, 0x3C1F2A88, 8);    // host read commands (not decoded)
    put(80, 0x1B0C77E2, 8);    // host write commands (not decoded)
    put(96, 1843, 8);          // controller busy time, minutes
    put(112, 1377, 8);         // power cycles
    put(128, 9421, 8);         // power-on hours
    put(144, 112, 8);          // unsafe shutdowns
    put(160, mediaErrors, 8);  // media and data integrity errors
    put(176, 2291, 8);         // error information log entries
    put(192, 7, 4);            // warning composite temperature time, minutes
    put(196, 1, 4);            // critical composite temperature time, minutes
    put(200, 323, 2);          // temperature sensor 1 (not decoded)
    return log;
}

}  // namespace tvn::test
