// The Btrfs driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/btrfs/btrfs_reader.h"

#include <cstring>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"

namespace tvn {

namespace {

std::string probeBtrfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = btrfs::superblock;
    if (length < sb::kVolumeOffset + sb::kSize) return {};
    // The primary first; its mirrors only when it fails.
    const auto bytes = btrfs::chooseSuperblock(source, offset, length, true).bytes;
    if (std::memcmp(bytes.data() + sb::kMagic, "_BHRfS_M", 8) != 0) return {};
    const std::uint16_t type = loadLe16(bytes.data() + sb::kChecksumType);
    if (type == 3) return "Btrfs";
    if (type > 3) return {};
    return btrfs::checksumMatches(type, bytes.data(), bytes.size()) ? "Btrfs" : "";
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
