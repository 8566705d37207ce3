// The HFS driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/hfs/hfs_reader.h"

#include "filesystems/drivers.h"
#include "filesystems/hfs/hfs_internal.h"
#include "util/errors.h"

namespace tvn {

namespace {

std::string probeHfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2048) return {};
    return hfs::headerName(source.read(offset + hfs::kHeaderOffset, hfs::kHeaderBytes, false));
}

// A primary volume header that is unreadable or bears no signature: the
// alternate one at the volume's end, where it holds together, says HFS; one
// that bears a signature and does not hold is named.
CopyProbe probeHfsCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2048) return {};
    std::string fault;
    const auto copy = hfs::alternateHeader(source, offset, length, &fault);
    if (!copy.empty()) return {hfs::headerName(copy), {}};
    if (fault.empty()) return {};
    std::string primary = "bears no signature";
    try {
        (void)source.read(offset + hfs::kHeaderOffset, hfs::kHeaderBytes, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        primary = "cannot be read";
    }
    return {{}, "HFS volume header " + primary + ", and " + fault};
}

std::unique_ptr<FilesystemReader> openHfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<HfsReader>(source, volume);
}

}  // namespace

const FilesystemDriver& hfsDriver() {
    static const FilesystemDriver driver{.names = {"HFS+", "HFSX", "HFS"},
                                         .probe = probeHfs,
                                         .open = openHfs,
                                         .coexistsWithPartitionTable = true,
                                         // A hybrid disc carries an ISO 9660 tree beside its HFS one.
                                         .probeCopy = probeHfsCopy,
                                         .carries = {"ISO 9660"},
                                         .unwrittenLead = 1024};
    return driver;
}

HfsReader::HfsReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<hfs::Filesystem>(source, volume)) {}

HfsReader::~HfsReader() = default;

ImageFile HfsReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> HfsReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout HfsReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<ImageFile> HfsReader::namedStreams(const ImageFile& file) {
    return filesystem_->namedStreams(file);
}

std::vector<BadRegion> HfsReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

std::vector<BadRegion> HfsReader::reservedUnwrittenRanges() { return filesystem_->freeTreeNodes(); }

std::uint64_t HfsReader::declaredBytes() const { return filesystem_->allocationEnd(); }

std::string HfsReader::name() const { return filesystem_->name(); }

std::string HfsReader::browseNote() const { return filesystem_->browseNote(); }

std::vector<std::string> HfsReader::volumeIssues() const { return filesystem_->listingIssues().texts(); }

std::vector<ReceiptField> HfsReader::receiptFields(const ImageFile& file) const {
    return {{"hfs_modified_seconds_since_1904", std::to_string(file.hfsModifiedSecondsSince1904)}};
}

}  // namespace tvn
