#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/block_source.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

// Which files of a source disk's mounted filesystems the unreadable regions of a
// capture hit, asked of the live disk after the capture.

// One file whose data overlaps at least one bad region.
struct AffectedFile {
    std::string volume;  // mount point of the filesystem holding the file
    std::string path;    // relative to the mount point, forward slashes, UTF-8
    std::uint64_t size = 0;
    // The bad regions (whole, unclipped) overlapping the file's extents, in extent
    // order; a region overlapping two extents is listed twice.
    std::vector<BadRegion> regions;
};

// Every region that intersects [offset, offset + length), in input order.
std::vector<BadRegion> findOverlaps(std::uint64_t offset, std::uint64_t length,
                                    const std::vector<BadRegion>& regions);

// Maps bad regions (byte ranges of the whole disk with that number) to the files
// of every mounted filesystem on the disk: a partition at its sysfs start, or a
// filesystem on the whole disk at offset 0. Each regular file's physical extents
// come from FS_IOC_FIEMAP without the sync flag, so nothing is written to the
// disk. Filesystems whose extents are not physical addresses (btrfs) or that
// cannot report them are passed over with a warning, as is anything that stands
// in the way (a volume built on other devices, an unreadable folder or file);
// the files found elsewhere are still returned. Results come in mount-table
// order of volumes and walk order of files. Throws only CancelledError, tested
// between volumes and every 256 files.
std::vector<AffectedFile> mapBadRegionsToFiles(std::int32_t diskNumber, const std::vector<BadRegion>& regions,
                                               const sysdisk::Roots& roots = {});

}  // namespace tvn
