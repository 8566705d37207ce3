// The APFS driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/apfs/apfs_reader.h"

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

namespace {

// Reads 4096 bytes first, because the real block size is itself a field in that block; a shorter
// volume is turned down before any read.
std::string probeApfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 4096) return {};
    auto block = source.read(offset, 4096, false);
    if (loadLe32(block.data() + apfs::container::kMagic) != apfs::kContainerMagic) return {};
    const std::uint32_t blockSize = loadLe32(block.data() + apfs::container::kBlockSize);
    // The block size is held to the volume length before it sizes a read, so a damaged field
    // cannot ask for bytes past the volume.
    if (blockSize > length || !apfs::validBlockSize(blockSize)) return {};
    // The checks below take the block as a whole: with 16384-byte blocks the first 4096 bytes are
    // not enough, so it is read again at full size.
    if (blockSize > 4096) block = source.read(offset, blockSize, false);
    if (!apfs::checksumMatches(block) || apfs::kindOf(block) != apfs::kKindSuperblock) return {};
    const std::uint64_t blockCount = loadLe64(block.data() + apfs::container::kBlockCount);
    if (blockCount == 0) return {};
    return "APFS";
}

// Block 0 unreadable, overwritten or failing its checks: a container
// superblock copy in the checkpoint descriptor area still says APFS. Where
// block 0 still bears the magic and no copy holds, that is named.
CopyProbe probeApfsCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 4096) return {};
    // A copy that validates settles the matter; the block 0 read below only decides whether the
    // failure gets an explanation.
    if (apfs::findCheckpointCopy(source, offset, length)) return {"APFS", {}};
    try {
        const auto block = source.read(offset, 4096, false);
        if (loadLe32(block.data() + apfs::container::kMagic) == apfs::kContainerMagic)
            return {{},
                    "APFS container superblock at block 0 does not hold together, and no copy of it in the "
                    "checkpoint area could be read"};
    } catch (const CancelledError&) {
        // Rethrown ahead of the ToolError handler, so that a cancelled read is not reported as a
        // volume without APFS.
        throw;
    } catch (const ToolError&) {
    }
    return {};
}

std::unique_ptr<FilesystemReader> openApfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<ApfsReader>(source, volume);
}

}  // namespace

const FilesystemDriver& apfsDriver() {
    // Built on the first call and shared by later ones; C++ makes the initialisation of a local
    // static thread-safe.
    static const FilesystemDriver driver{.names = {"APFS"},
                                         .probe = probeApfs,
                                         .open = openApfs,
                                         .coexistsWithPartitionTable = false,
                                         .probeCopy = probeApfsCopy};
    return driver;
}

ApfsReader::ApfsReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<apfs::Filesystem>(source, volume)) {}

// Defined here because unique_ptr needs the complete apfs::Filesystem to delete it, and the header
// only forward-declares that class.
ApfsReader::~ApfsReader() = default;

ImageFile ApfsReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> ApfsReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout ApfsReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<ImageFile> ApfsReader::namedStreams(const ImageFile& file) {
    return filesystem_->namedStreams(file);
}

std::vector<BadRegion> ApfsReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

std::vector<ReceiptField> ApfsReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

std::vector<std::string> ApfsReader::volumeIssues() const { return filesystem_->issues(); }

std::string ApfsReader::browseNote() const {
    // The fallback warning goes in front of this standing note, so that it is read first.
    const std::string note =
        "Each top-level folder is one APFS volume of the container; snapshots are not shown.";
    return filesystem_->fellBack()
               ? "Using the superblock copy at block 0; the checkpoint area did not validate. " + note
               : note;
}

}  // namespace tvn
