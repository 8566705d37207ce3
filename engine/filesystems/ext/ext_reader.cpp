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
// copy in group 1 that checks out, where its own geometry places it, still
// says ext, once no other format's own signature has claimed the volume.
CopyProbe probeExtCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2048) return {};
    if (ext::findSuperblockCopy(source, offset, length, nullptr, true)) return {"ext2/3/4", {}};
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
                                         .unwrittenLead = 1024};
    return driver;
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
