// The UDF driver: its probe, its opener and the reader the registry hands out.
#include "filesystems/udf/udf_reader.h"

#include "filesystems/drivers.h"
#include "filesystems/udf/udf_internal.h"

namespace tvn {

namespace {

std::unique_ptr<FilesystemReader> openUdf(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<UdfReader>(source, volume);
}

}  // namespace

const FilesystemDriver& udfDriver() {
    static const FilesystemDriver driver{
        .names = {"UDF"}, .probe = udf::probe, .open = openUdf, .coexistsWithPartitionTable = true};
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

}  // namespace tvn
