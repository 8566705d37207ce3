#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace tvn {

// Drive inspection: what is on a drive, told without mounting anything, from its
// first 128 KiB (partition table, filesystem signatures, a dump of the first
// bytes, how much of the head is zero), optionally its last MiB (the Windows
// dynamic-disk private region) and optionally evenly spaced 128 KiB samples.

// One spot-check sample; fully zero when bytesRead is not 0 and equals zeroBytes.
struct SpotSample {
    std::uint64_t offset = 0;     // byte offset read from
    std::uint64_t bytesRead = 0;  // bytes the reader returned
    std::uint64_t zeroBytes = 0;  // how many of them are 0x00

    bool operator==(const SpotSample&) const = default;
};

// Opens a fresh reader on a drive. The live one is a RawDiskReader on the drive's
// device with its sector size and size, 60 s block and 10 s sector time-outs.
using InspectionReaderFactory = std::function<std::unique_ptr<BlockSource>(const DriveInfo& drive)>;
std::unique_ptr<BlockSource> openInspectionReader(const DriveInfo& drive);

// The body of `inspect`: finds drive N among the enumerated drives ("drive N not
// found"), builds the report, prints it on standard output (outside porcelain
// mode) and writes it to reportPath when that is not empty. The report file is
// created exclusively (an existing file or link there is refused) and, in a root
// run, handed to the invoking user. Reader errors end the command before anything
// is printed or written. Throws ToolError.
void runInspect(int number, const std::filesystem::path& reportPath, int samples, bool tail);

// The report text of a drive. samples below 1 skip the spot check.
std::string inspectionReport(const DriveInfo& drive, int samples, bool tail,
                             const InspectionReaderFactory& open = openInspectionReader);

// count samples at i / (count + 1) of the size for i = 1..count, each 128 KiB
// rounded up to whole sectors and rounded down to a sector boundary (the last
// moved back to fit). Empty for count below 1 or a drive of 128 KiB or less.
std::vector<SpotSample> spotCheck(const DriveInfo& drive, int count,
                                  const InspectionReaderFactory& open = openInspectionReader);

// The last n bytes (rounded up to whole sectors, at most the drive's size).
std::vector<std::uint8_t> readTail(const DriveInfo& drive, std::uint64_t n,
                                   const InspectionReaderFactory& open = openInspectionReader);

// Appends the Windows LDM scan of a tail to the report: the copies of PRIVHEAD,
// TOCBLOCK and VMDB at multiples of step, and the first PRIVHEAD's identities.
// tailStart is the disk offset of the tail's first byte.
void inspectLdmTail(std::ostream& report, std::span<const std::uint8_t> tail, std::uint64_t tailStart,
                    std::uint32_t step);

}  // namespace tvn
