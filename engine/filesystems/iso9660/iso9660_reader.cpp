// The ISO 9660 driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/iso9660/iso9660_reader.h"

#include <cstring>

#include "filesystems/drivers.h"
#include "filesystems/iso9660/iso9660_internal.h"

namespace tvn {

namespace {

// "ISO 9660" or empty: a primary volume descriptor at the start of the
// descriptor set.
std::string probeIso9660(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace descriptor = iso9660::descriptor;
    if (length < iso9660::kSystemArea + iso9660::kBlock) return {};
    const auto d = source.read(offset + iso9660::kSystemArea, 7, false);
    if (d[descriptor::kType] == std::byte{descriptor::kTypePrimary} &&
        std::memcmp(d.data() + 1, "CD001", 5) == 0 && d[descriptor::kVersion] == std::byte{1})
        return "ISO 9660";
    return {};
}

std::unique_ptr<FilesystemReader> openIso9660(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<Iso9660Reader>(source, volume);
}

}  // namespace

const FilesystemDriver& iso9660Driver() {
    static const FilesystemDriver driver{.names = {"ISO 9660"},
                                         .probe = probeIso9660,
                                         .open = openIso9660,
                                         .coexistsWithPartitionTable = true,
                                         // A disc image is written whole, system area and all.
                                         .unwrittenLead = 32768,
                                         .makerClearsLead = true};
    return driver;
}

Iso9660Reader::Iso9660Reader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<iso9660::Filesystem>(source, volume)) {}

Iso9660Reader::~Iso9660Reader() = default;

ImageFile Iso9660Reader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> Iso9660Reader::list(const ImageFile& directory) {
    return filesystem_->list(directory);
}

FileLayout Iso9660Reader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<BadRegion> Iso9660Reader::allocatedRanges() { return filesystem_->allocatedRanges(); }

std::string Iso9660Reader::name() const { return filesystem_->name(); }

std::vector<ReceiptField> Iso9660Reader::receiptFields(const ImageFile& file) const {
    return {ReceiptField{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

std::string Iso9660Reader::browseNote() const { return filesystem_->browseNote(); }

std::vector<std::string> Iso9660Reader::volumeIssues() const { return filesystem_->issues(); }

}  // namespace tvn
