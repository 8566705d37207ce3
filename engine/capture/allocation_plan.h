#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystems/reader.h"
#include "util/bad_region.h"

namespace tvn {

// The bytes a source's filesystems use, read first by an allocation-priority capture.

struct AllocationPlan {
    // Absolute source byte ranges: ascending, disjoint and not touching, non-empty,
    // whole sectors, at most 100,000.
    std::vector<BadRegion> ranges;
    // One line per volume (or for the partition map) that contributed nothing; no
    // line breaks, at most 400 bytes each.
    std::vector<std::string> notes;
    std::uint64_t totalBytes = 0;  // sum of the range lengths
};

// Asks every volume's filesystem reader for its allocated ranges, widens them to
// whole sectors and merges them. Reads the image only through its own reads.
// Throws ToolError "allocation priority requires whole supported sectors" for a
// sector size that is 0, does not divide 65536 or does not divide the image size;
// CancelledError on a cancel request; any other ToolError becomes a note.
AllocationPlan readAllocationPlan(ImageSource& image, std::uint32_t sectorSize);

// A note's text: line breaks become spaces, then cut to its first 400 bytes.
std::string cleanAllocationNote(std::string text);

}  // namespace tvn
