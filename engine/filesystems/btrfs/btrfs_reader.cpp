// The Btrfs driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/btrfs/btrfs_reader.h"

#include <cstring>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"

namespace tvn {

namespace {

// The primary superblock alone: its copies are asked only once no format's own
// signature answered (probeBtrfsCopy).
std::string probeBtrfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = btrfs::superblock;
    if (length < sb::kVolumeOffset + sb::kSize) return {};
    const auto bytes = source.read(offset + sb::kVolumeOffset, sb::kSize, false);
    if (std::memcmp(bytes.data() + sb::kMagic, "_BHRfS_M", 8) != 0) return {};
    const std::uint16_t type = loadLe16(bytes.data() + sb::kChecksumType);
    if (type == 3) return "Btrfs";
    if (type > 3) return {};
    return btrfs::checksumMatches(type, bytes.data(), bytes.size()) ? "Btrfs" : "";
}

// A primary superblock that is damaged, unreadable or wiped of its magic: a
// mirror that holds together, and opens the volume it describes, still says
// Btrfs. (A mirror is all a volume formatted over without wiping may leave of
// an old Btrfs: the trees it places must still be there.) Where the volume
// still bears a Btrfs superblock and no copy of it serves, the fault says why.
CopyProbe probeBtrfsCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = btrfs::superblock;
    if (length < sb::kVolumeOffset + sb::kSize) return {};
    const btrfs::SuperblockChoice choice = btrfs::chooseSuperblock(source, offset, length);
    if (choice.offset != sb::kVolumeOffset) {
        ImageVolume volume;
        volume.offset = offset;
        volume.length = length;
        try {
            const btrfs::Filesystem opened(source, volume);
            return {"Btrfs", {}};
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            return {{},
                    "Btrfs primary superblock is unusable (" + choice.primaryFault + "); its copy at byte " +
                        std::to_string(choice.offset) +
                        " holds together, but the volume it describes cannot be "
                        "opened (" +
                        e.what() + ")"};
        }
    }
    // A primary that holds together answers its own probe; with no Btrfs
    // magic in any copy, the volume is not one.
    if (choice.primaryFault.empty() || !choice.magicSeen) return {};
    return {
        {},
        "Btrfs primary superblock is unusable (" + choice.primaryFault + "); no copy of it could be read (" +
            (choice.copyFaults.empty() ? "the volume is too small to hold one" : choice.copyFaults) + ")"};
}

std::unique_ptr<FilesystemReader> openBtrfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<BtrfsReader>(source, volume);
}

}  // namespace

const FilesystemDriver& btrfsDriver() {
    static const FilesystemDriver driver{.names = {"Btrfs"},
                                         .probe = probeBtrfs,
                                         .open = openBtrfs,
                                         .coexistsWithPartitionTable = true,
                                         .probeCopy = probeBtrfsCopy,
                                         // The first 64 KiB stay for boot code; the superblock follows
                                         // them. mkfs.btrfs zeroes them.
                                         .unwrittenLead = 65536,
                                         .makerClearsLead = true};
    return driver;
}

BtrfsReader::BtrfsReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<btrfs::Filesystem>(source, volume)) {}

BtrfsReader::~BtrfsReader() = default;

ImageFile BtrfsReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> BtrfsReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout BtrfsReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<BadRegion> BtrfsReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

// Only a walk from the root reads enough of the trees to be worth announcing.
void BtrfsReader::willWalk(const ImageFile& top) {
    if (!top.path.empty()) return;
    unlessDamaged([&] { filesystem_->announceTrees(); });
}

std::vector<ReceiptField> BtrfsReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

std::vector<std::string> BtrfsReader::volumeIssues() const { return filesystem_->issues(); }

std::string BtrfsReader::browseNote() const {
    std::string note = "Btrfs subvolumes and snapshots are listed as directories and extract as full copies.";
    if (const std::string& copy = filesystem_->superblockNote(); !copy.empty()) note += " " + copy + ".";
    return note;
}

}  // namespace tvn
