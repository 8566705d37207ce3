// The NTFS driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/ntfs/ntfs_reader.h"

#include "filesystems/drivers.h"
#include "filesystems/ntfs/ntfs_internal.h"

namespace tvn {

namespace {

// Looks only at the OEM identifier; the other boot sector checks wait for the open. A volume under
// 512 bytes is answered without a read, while an unreadable first sector makes the read throw
// instead of returning an empty name.
std::string probeNtfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 512) return {};
    const auto boot = source.read(offset, 512, false);
    return ntfs::hasNtfsOem(boot) ? "NTFS" : "";
}

// The constructor does the whole open, so a volume that cannot be read throws here and no reader
// is returned.
std::unique_ptr<FilesystemReader> openNtfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<NtfsReader>(source, volume);
}

}  // namespace

const FilesystemDriver& ntfsDriver() {
    // Built once on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const FilesystemDriver driver{.names = {"NTFS"},
                                         .probe = probeNtfs,
                                         .open = openNtfs,
                                         .coexistsWithPartitionTable = false,
                                         .probeCopy = ntfs::probeBootCopy};
    return driver;
}

NtfsReader::NtfsReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<ntfs::Filesystem>(source, volume)) {}

// Defined here because the header only forward-declares ntfs::Filesystem, and unique_ptr needs the
// complete type to delete it.
NtfsReader::~NtfsReader() = default;

ImageFile NtfsReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> NtfsReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout NtfsReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<ImageFile> NtfsReader::namedStreams(const ImageFile& file) {
    return filesystem_->namedStreams(file);
}

std::vector<BadRegion> NtfsReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

// The records the open found in use: each is read and kept, so no count a
// damaged bitmap claims can make the catalogue reserve more.
std::uint64_t NtfsReader::walkEntriesHint() { return filesystem_->nodeCount(); }

// Both values come from the ImageFile as decimal text, so nothing is read from the volume.
std::vector<ReceiptField> NtfsReader::receiptFields(const ImageFile& file) const {
    return {ReceiptField{"ntfs_modified_filetime", std::to_string(file.ntfsModifiedFiletime)},
            ReceiptField{"ntfs_attributes", std::to_string(file.ntfsAttributes)}};
}

std::string NtfsReader::browseNote() const {
    std::string note =
        "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded.";
    // Notes gathered while reading, such as the fallback to the standard up-case mapping, follow
    // the fixed sentence, each after one space.
    for (const std::string& extra : filesystem_->notes()) note += " " + extra;
    return note;
}

std::vector<std::string> NtfsReader::volumeIssues() const { return filesystem_->listingIssues().texts(); }

}  // namespace tvn
