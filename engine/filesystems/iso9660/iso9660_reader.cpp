// The ISO 9660 driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/iso9660/iso9660_reader.h"

#include "filesystems/drivers.h"
#include "filesystems/iso9660/iso9660_internal.h"
#include "util/bytes.h"

namespace tvn {

namespace {

// "ISO 9660" or empty: a primary volume descriptor at the start of the
// descriptor set. Its version byte does not identify it: the opener reads a
// descriptor of another version, with a line.
std::string probeIso9660(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace descriptor = iso9660::descriptor;
    if (length < iso9660::kSystemArea + iso9660::kBlock) return {};
    const auto d = source.read(offset + iso9660::kSystemArea, 7, false);
    if (d[descriptor::kType] == std::byte{descriptor::kTypePrimary} && iso9660::isCd001(d.data()))
        return "ISO 9660";
    return {};
}

// Whether a primary or Joliet descriptor gives what the opener needs to read
// the volume through it: a block size of 2048 in either byte order and a
// root directory record inside the range.
bool descriptorHoldsTogether(const std::vector<std::byte>& d, std::uint64_t length) {
    namespace vd = iso9660::descriptor;
    namespace rec = iso9660::record;
    const auto type = static_cast<std::uint8_t>(d[vd::kType]);
    if (type != vd::kTypePrimary && !(type == vd::kTypeSupplementary && iso9660::hasJolietEscape(d.data())))
        return false;
    if (loadLe16(d.data() + vd::kBlockSize) != iso9660::kBlock &&
        loadBe16(d.data() + vd::kBlockSize + 2) != iso9660::kBlock)
        return false;
    const std::byte* root = d.data() + vd::kRootRecord;
    if (root[rec::kLength] != std::byte{34} || root[rec::kIdentifierLength] != std::byte{1} ||
        (static_cast<std::uint8_t>(root[rec::kFlags]) & rec::kFlagDirectory) == 0)
        return false;
    for (const std::uint64_t extent : {loadLe32(root + rec::kExtent), loadBe32(root + rec::kExtent + 4)})
        if (extent > 16 && extent < length / iso9660::kBlock) return true;
    return false;
}

// A volume whose first descriptor is damaged (zeroed, overwritten, its
// identifier changed) is still ISO 9660 when a later descriptor of its set
// repeats the volume's fields: a Joliet descriptor, or another primary one.
// Where the set bears the format's marks and no such descriptor holds, the
// fault says so.
CopyProbe probeIso9660Copy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    namespace vd = iso9660::descriptor;
    std::string first;  // what is wrong with the descriptor at block 16
    bool marked = false;
    for (std::uint64_t slot = 0; slot < 64; ++slot) {
        const std::uint64_t at = iso9660::kSystemArea + slot * iso9660::kBlock;
        if (at + iso9660::kBlock > length) break;
        if (!source.gaps(offset + at, iso9660::kBlock).empty()) {
            if (slot != 0) break;
            first = "cannot be read";
            continue;
        }
        const auto d = source.read(offset + at, iso9660::kBlock, false);
        if (slot == 0) {
            if (iso9660::isCd001(d.data()) && d[vd::kType] == std::byte{vd::kTypePrimary}) return {};
            first = iso9660::isCd001(d.data()) ? "is not a primary volume descriptor"
                                               : "lacks the CD001 identifier";
            continue;
        }
        if (!iso9660::isCd001(d.data())) break;
        marked = true;
        if (d[vd::kType] == std::byte{vd::kTypeTerminator}) break;
        if (descriptorHoldsTogether(d, length)) return {"ISO 9660", {}};
    }
    if (!marked) return {};
    return {{},
            "the ISO 9660 volume descriptor at block 16 " + first +
                ", and no Joliet or other primary volume descriptor that repeats the volume's fields could "
                "be read"};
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
                                         .probeCopy = probeIso9660Copy,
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
