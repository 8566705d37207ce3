// The ext driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/ext/ext_reader.h"

#include "filesystems/common/read_ahead.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

std::string probeExt(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2048) return {};
    const std::vector<std::byte> sb = source.read(offset + ext::superblock::kVolumeOffset, 512, false);
    return loadLe16(sb.data() + ext::superblock::kMagic) == ext::superblock::kMagicValue ? "ext2/3/4" : "";
}

// A primary without the magic (zeroed, overwritten) or unreadable: a backup
// copy that checks out, where the primary's own geometry or mkfs's places it,
// still says ext, once no other format's own signature has claimed the volume.
// A primary whose geometry still holds together without its magic, and no
// copy, is named as what failed.
CopyProbe probeExtCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = ext::superblock;
    if (length < sb::kVolumeOffset + sb::kSize) return {};
    std::vector<std::byte> primary;
    try {
        primary = source.read(offset + sb::kVolumeOffset, sb::kSize, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // Unreadable: its copies alone can say ext.
    }
    const std::byte* p = primary.empty() ? nullptr : primary.data();
    if (ext::findSuperblockCopy(source, offset, length, p)) return {"ext2/3/4", {}};
    if (p && ext::holdsExtGeometry(p))
        return {{}, "ext superblock lacks its magic number, and no copy of it could be read"};
    return {};
}

std::unique_ptr<FilesystemReader> openExt(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<ExtReader>(source, volume);
}

}  // namespace

const FilesystemDriver& extDriver() {
    static const FilesystemDriver driver{.names = {"ext2/3/4"},
                                         .probe = probeExt,
                                         .open = openExt,
                                         .coexistsWithPartitionTable = true,
                                         .probeCopy = probeExtCopy,
                                         .unwrittenLead = 1024,
                                         // mke2fs zeroes the boot block.
                                         .makerClearsLead = true};
    return driver;
}

std::vector<std::byte> extIdentitySuperblock(ImageSource& source, std::uint64_t offset,
                                             std::uint64_t length) {
    namespace sb = ext::superblock;
    if (length < sb::kVolumeOffset + sb::kSize) return {};
    ext::SuperblockChoice choice = ext::chooseSuperblock(source, offset, length);
    if (loadLe16(choice.bytes.data() + sb::kMagic) == sb::kMagicValue) return std::move(choice.bytes);
    auto copy = ext::findSuperblockCopy(source, offset, length, choice.bytes.data());
    return copy ? std::move(copy->bytes) : std::vector<std::byte>{};
}

ExtReader::ExtReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<ext::Filesystem>(source, volume)) {}

ExtReader::~ExtReader() = default;

ImageFile ExtReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> ExtReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout ExtReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<BadRegion> ExtReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

std::string ExtReader::name() const { return filesystem_->name(); }

// Only a walk from the root reads enough of the volume to be worth announcing.
void ExtReader::willWalk(const ImageFile& top) {
    if (!top.path.empty()) return;
    // A hint that cannot be given leaves the walk to read as usual.
    unlessDamaged([&] { filesystem_->announceTree(); });
}

// Every file in use has an inode; hard links aside, each is one entry.
std::uint64_t ExtReader::walkEntriesHint() { return filesystem_->inodesInUse(); }

std::vector<std::string> ExtReader::volumeIssues() const { return filesystem_->issues(); }

std::vector<ReceiptField> ExtReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

}  // namespace tvn
