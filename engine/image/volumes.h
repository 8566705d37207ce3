#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Something volume discovery met and read past instead of failing: an unusual
// table entry read as the systems that mount such disks read it, a damaged link
// in a chain of extended boot records, or a partition cut short by the end of
// the image. `volume` is the number of the volume it concerns.
struct VolumeIssue {
    std::uint32_t volume = 0;
    std::string message;
};

struct VolumeDiscovery {
    std::vector<ImageVolume> volumes;
    std::vector<VolumeIssue> issues;
};

// The numbered volumes of a disk image (at most 256): the whole image when it is
// one filesystem, else the partitions of its Apple partition map, GPT or MBR
// (with the chain of extended boot records), each probed through the driver
// registry and given its label and serial or UUID. Every table sector is read
// with gaps refused, so tables on unreadable bytes fail instead of reading as
// zeros. `sectorSize` must be 512, 2048 or 4096; a GPT or MBR written with
// 512-byte sectors is still found on a 4096-byte disk. A partition reaching past
// the end of the image is kept, clipped to it (the readers meet its missing tail
// as unreadable); a broken link in a chain of extended boot records ends that
// chain and keeps every volume read before it. Each such finding is an issue.
// A table beside a whole-disk signature is read where the format leaves room
// for one, or where a partition other than the whole volume holds a volume
// that opens; a whole-disk volume whose structures a partition lies over,
// and whose own files do not show that partition to be part of it (a hybrid
// disc's), is an earlier one: it follows the partitions, read as though their
// bytes were unreadable, with a line naming the partition, or is left out
// when it does not hold together. A reading of a range that holds together
// beside the one taken, where nothing showed which came last, follows as a
// volume of its own (ImageVolume::otherReadings). An image whose first
// sectors are capture gaps and that no probe could name is one volume with a
// line saying what could not be read. Throws ToolError with the table's own
// message when the image is no known filesystem and its table cannot be read
// at all.
VolumeDiscovery discoverImageVolumes(ImageSource& source, std::uint32_t sectorSize);
// discoverImageVolumes without its issues.
std::vector<ImageVolume> imageVolumes(ImageSource& source, std::uint32_t sectorSize);

// Fills volumeLabel and volumeUuid from the volume's boot sector or superblock
// for the filesystems that keep them where this knows; never throws but for a
// cancellation (unreadable metadata leaves them as they were).
void populateVolumeIdentity(ImageSource& source, ImageVolume& volume);

// "1A2B-3C4D"; empty for 0.
std::string formatVolumeSerial32(std::uint32_t serial);
// The 16 bytes in stored order as lower-case 8-4-4-4-12; empty when all zero.
std::string formatBeUuid(const std::byte* bytes);
// A label cut at the first NUL or `maxLength`, with control bytes, malformed
// UTF-8 and invisible direction marks dropped, and blanks trimmed.
std::string sanitizeVolumeLabel(const std::byte* bytes, std::size_t maxLength);

namespace detail {
// The volumes of the first partition table found (APM, then GPT or MBR), with
// the issues met on the way (volume = position in the list, 1-based); no volumes
// when the image has neither an Apple partition map nor the 0x55 0xAA signature.
VolumeDiscovery partitionTableVolumes(ImageSource& source, std::uint32_t sectorSize);
}  // namespace detail

}  // namespace tvn
