// The UDF driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/udf/udf_reader.h"

#include "filesystems/drivers.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

namespace {

// "UDF" or empty; throws "UDF anchor volume descriptor pointer not found
// outside capture gaps" when no anchor was found and some candidate was unreadable.
std::string probeUdf(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < udf::kRecognitionStart + udf::kSector) return {};
    if (!udf::readRecognition(source, offset, length, false).nsr) return {};
    const udf::Anchor anchor = udf::findAnchor(source, offset, length);
    if (anchor.found) return "UDF";
    if (anchor.unreadable)
        throw ToolError("UDF anchor volume descriptor pointer not found outside capture gaps");
    return {};
}

// Whether the first descriptor of a volume descriptor sequence the anchor
// names passes its tag's checks.
bool sequenceBegins(ImageSource& source, std::uint64_t offset, const udf::Anchor& anchor,
                    std::uint32_t location) {
    if (std::uint64_t{location} >= anchor.blockCount) return false;
    try {
        const auto d =
            source.read(offset + std::uint64_t{location} * anchor.blockSize, anchor.blockSize, false);
        const std::uint16_t id = udf::checkTag(d.data(), d.size(), location, "volume descriptor");
        return id != 0 && id <= udf::tagId::kLastVolumeDescriptor;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return false;
    }
}

// A volume whose recognition sequence lost its NSR descriptor (the format's
// signature) is still UDF when an anchor volume descriptor pointer holds and
// a volume descriptor sequence it names begins where it says. Where the
// recognition sequence bears the format's marks and no anchor holds, the
// fault says so.
CopyProbe probeUdfCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < udf::kRecognitionStart + udf::kSector) return {};
    const udf::Recognition recognition = udf::readRecognition(source, offset, length, true);
    const udf::Anchor anchor = udf::findAnchor(source, offset, length);
    if (anchor.found && !recognition.nsr &&
        (sequenceBegins(source, offset, anchor, anchor.mainLocation) ||
         sequenceBegins(source, offset, anchor, anchor.reserveLocation)))
        return {"UDF", {}};
    if (anchor.found) return {};
    if (recognition.nsr)
        return {
            {},
            "the UDF anchor volume descriptor pointer fails its checks at block 256, N-256 and N-1, and no "
            "copy of it could be read"};
    if (recognition.extended)
        return {
            {},
            "the UDF volume recognition sequence lacks its NSR descriptor, and no anchor volume descriptor "
            "pointer could be read to read the volume through"};
    return {};
}

// The ISO 9660 tree of a bridge disc whose UDF side cannot be opened: it
// describes the same files. Says why in its issues and browse note.
class BridgeFallbackReader : public FilesystemReader {
public:
    BridgeFallbackReader(std::unique_ptr<FilesystemReader> iso, std::string why)
        : iso_(std::move(iso)), why_(std::move(why)) {}

    ImageFile find(const std::string& path) override { return iso_->find(path); }
    std::vector<ImageFile> list(const ImageFile& directory) override { return iso_->list(directory); }
    FileLayout layout(const ImageFile& file) override { return iso_->layout(file); }
    std::vector<ImageFile> namedStreams(const ImageFile& file) override { return iso_->namedStreams(file); }
    std::vector<BadRegion> allocatedRanges() override { return iso_->allocatedRanges(); }
    std::string name() const override { return iso_->name(); }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        return iso_->receiptFields(file);
    }
    std::string browseNote() const override {
        const std::string note = iso_->browseNote();
        return note.empty() ? why_ + "." : why_ + ". " + note;
    }
    void willWalk(const ImageFile& top) override { iso_->willWalk(top); }
    std::uint64_t walkEntriesHint() override { return iso_->walkEntriesHint(); }
    std::vector<std::string> volumeIssues() const override {
        std::vector<std::string> issues{why_};
        for (std::string& issue : iso_->volumeIssues()) issues.push_back(std::move(issue));
        return issues;
    }

private:
    std::unique_ptr<FilesystemReader> iso_;
    std::string why_;
};

std::unique_ptr<FilesystemReader> openUdf(ImageSource& source, const ImageVolume& volume) {
    try {
        return std::make_unique<UdfReader>(source, volume);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& udfError) {
        // A bridge disc holds an ISO 9660 tree of the same files: list that
        // instead. Without one, or when it cannot be read either, the UDF
        // reason stands.
        std::unique_ptr<FilesystemReader> iso;
        try {
            if (udf::hasIso9660Side(source, volume)) iso = iso9660Driver().open(source, volume);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            iso.reset();
        }
        if (!iso) throw;
        return std::make_unique<BridgeFallbackReader>(
            std::move(iso), "UDF file system cannot be read (" + std::string(udfError.what()) +
                                "); the disc's ISO 9660 tree is listed instead");
    }
}

}  // namespace

const FilesystemDriver& udfDriver() {
    static const FilesystemDriver driver{.names = {"UDF"},
                                         .probe = probeUdf,
                                         .open = openUdf,
                                         .coexistsWithPartitionTable = true,
                                         .probeCopy = probeUdfCopy,
                                         // A bridge disc carries an ISO 9660 tree of the same files.
                                         .carries = {"ISO 9660"},
                                         .unwrittenLead = 32768};
    return driver;
}

UdfReader::UdfReader(ImageSource& source, const ImageVolume& volume)
    : filesystem_(std::make_unique<udf::Filesystem>(source, volume)) {}

UdfReader::~UdfReader() = default;

ImageFile UdfReader::find(const std::string& path) { return filesystem_->find(path); }

std::vector<ImageFile> UdfReader::list(const ImageFile& directory) { return filesystem_->list(directory); }

FileLayout UdfReader::layout(const ImageFile& file) { return filesystem_->layout(file); }

std::vector<BadRegion> UdfReader::allocatedRanges() { return filesystem_->allocatedRanges(); }

std::string UdfReader::name() const { return filesystem_->name(); }

std::vector<ReceiptField> UdfReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

std::string UdfReader::browseNote() const { return filesystem_->browseNote(); }

std::vector<std::string> UdfReader::volumeIssues() const { return filesystem_->issues(); }

}  // namespace tvn
