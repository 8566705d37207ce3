/*
 * Gathers the allocated ranges of an image's volumes into one merged list. readAllocationPlan
 * finds the volumes, volumeRanges checks and widens the ranges of each, and unionAllocatedRanges
 * joins them at the end. A volume that fails with a ToolError leaves a note and the others still
 * count, while a cancel request ends the whole call.
 */
#include "capture/allocation_plan.h"

#include <memory>

#include "image/registry.h"
#include "image/volumes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {
namespace {

constexpr std::size_t kMaxRanges = 100000;
constexpr std::size_t kMaxNoteBytes = 400;

// One volume's ranges, checked against the volume and widened to whole sectors.
std::vector<BadRegion> volumeRanges(ImageSource& image, const ImageVolume& volume, std::uint32_t sectorSize,
                                    std::size_t gathered) {
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(image, volume);
    const std::vector<BadRegion> found = reader->allocatedRanges();
    const std::uint64_t volumeEnd = volume.offset + volume.length;
    std::vector<BadRegion> widened;
    widened.reserve(found.size());
    for (const BadRegion& range : found) {
        // The offset is compared with volumeEnd first, so the subtraction cannot wrap, as adding
        // offset and length could.
        if (range.length == 0 || range.offset < volume.offset || range.offset > volumeEnd ||
            range.length > volumeEnd - range.offset)
            throw ToolError("allocation map outside volume");
        // With 512-byte sectors, offset 1000 and length 100 give start 512, end 1100 and
        // widenedEnd 1536, a range of 1024 bytes.
        const std::uint64_t start = range.offset / sectorSize * sectorSize;
        const std::uint64_t end = range.offset + range.length;
        std::uint64_t widenedEnd = end % sectorSize == 0 ? end : (end / sectorSize + 1) * sectorSize;
        // The second test catches rounding up that wrapped past 64 bits.
        if (widenedEnd > image.size() || widenedEnd < end) widenedEnd = image.size();
        widened.push_back({start, widenedEnd - start});
    }
    // Cannot wrap, since gathered grows only by counts that passed this test. It counts ranges
    // before merging.
    if (found.size() > kMaxRanges - gathered) throw ToolError("combined allocation map exceeds range limit");
    return widened;
}

}  // namespace

std::string cleanAllocationNote(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (text.size() > kMaxNoteBytes) text.resize(kMaxNoteBytes);
    return text;
}

AllocationPlan readAllocationPlan(ImageSource& image, std::uint32_t sectorSize) {
    // Only powers of two up to 65536 divide 65536, so 512 and 4096 pass and 520 does not.
    if (sectorSize == 0 || 65536 % sectorSize != 0 || image.size() % sectorSize != 0)
        throw ToolError("allocation priority requires whole supported sectors");
    AllocationPlan plan;
    std::vector<ImageVolume> volumes;
    try {
        volumes = imageVolumes(image, sectorSize);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        plan.notes.push_back(cleanAllocationNote(std::string("Partition map: ") + error.what()));
        return plan;
    }
    std::vector<BadRegion> combined;
    for (const ImageVolume& volume : volumes) {
        throwIfCancelled("planning allocation priority");
        try {
            const std::vector<BadRegion> ranges = volumeRanges(image, volume, sectorSize, combined.size());
            // Reached only when the whole volume passed, so a failing volume leaves no partial
            // ranges.
            combined.insert(combined.end(), ranges.begin(), ranges.end());
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            plan.notes.push_back(cleanAllocationNote("Volume " + std::to_string(volume.number) + " (" +
                                                     volume.filesystem + "): " + error.what()));
        }
    }
    plan.ranges = unionAllocatedRanges(std::move(combined));
    // Summed after the union, so bytes listed twice count once.
    for (const BadRegion& range : plan.ranges) plan.totalBytes += range.length;
    return plan;
}

}  // namespace tvn
