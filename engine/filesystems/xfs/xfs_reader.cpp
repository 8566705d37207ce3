// The XFS driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/xfs/xfs_reader.h"

#include "filesystems/common/read_ahead.h"
#include "filesystems/drivers.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"

namespace tvn {

namespace {

// Recognises XFS from the first 512 bytes alone: the magic number, a block size that is a power of
// two from 512 to 65,536, and version 4 or 5. An empty string means no match. Geometry and
// checksum are not looked at here.
std::string probeXfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace sb = xfs::superblock;
    if (length < 512) return {};
    const auto bytes = source.read(offset, 512, false);
    const std::byte* s = bytes.data();
    const std::uint32_t blockSize = loadBe32(s + sb::kBlockSize);
    // Masking with 0x0E drops the lowest bit of the version number, so 4 and 5 both give 4 and
    // pass, while 6 gives 6 and fails. Feature flags above those four bits do not matter.
    const bool ok = loadBe32(s + sb::kMagic) == sb::kMagicValue && blockSize >= 512 && blockSize <= 65'536 &&
                    (blockSize & (blockSize - 1)) == 0 && (loadBe16(s + sb::kVersion) & 0x0E) == 4;
    return ok ? "XFS" : "";
}

std::unique_ptr<FilesystemReader> openXfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<XfsReader>(source, volume);
}

}  // namespace

// The driver is built on the first call and lives until the program ends, so the reference stays
// valid for callers that keep it.
const FilesystemDriver& xfsDriver() {
    static const FilesystemDriver driver{.names = {"XFS"},
                                         .probe = probeXfs,
                                         .open = openXfs,
                                         .coexistsWithPartitionTable = false,
                                         .probeCopy = xfs::probeSecondaryCopy};
    return driver;
}

XfsReader::XfsReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<xfs::Filesystem>(source, volume)) {}

// Defined here because the header only forward-declares xfs::Filesystem, and unique_ptr needs the
// complete type to delete it.
XfsReader::~XfsReader() = default;

ImageFile XfsReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> XfsReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout XfsReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<BadRegion> XfsReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

// Only a walk from the root reads enough of the volume to be worth announcing;
// a walk below it announces each listing's entries as it goes.
void XfsReader::willWalk(const ImageFile& top) {
    if (!top.path.empty()) return;
    unlessDamaged([&] { filesystem_->announceTree(); });
}

std::uint64_t XfsReader::walkEntriesHint() { return filesystem_->inodesInUse(); }

// Uses only what the file entry already carries, so nothing is read from the volume.
std::vector<ReceiptField> XfsReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

std::vector<std::string> XfsReader::volumeIssues() const { return filesystem_->issues(); }

std::string XfsReader::browseNote() const {
    return "XFS browsing shows the on-disk state; the log is not replayed, so changes still only in the log "
           "are "
           "not visible.";
}

}  // namespace tvn
