#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace udf {
class Filesystem;
}  // namespace udf

// Reads UDF volumes (NSR02 and NSR03, blocks of 512 to 4,096 bytes) with
// physical, sparable and metadata partition maps. Read-only; every descriptor
// passes the tag check (a file entry or identifier that fails only its CRC, its
// fields consistent, is used and named) and every count and address is
// bounded before use. A bridge disc is read through its UDF structures; what
// they cannot read of a folder is read from its ISO 9660 side.
class UdfReader : public FilesystemReader {
public:
    // Opens the volume or throws ToolError with the reader's fixed texts.
    // `source` must outlive the reader.
    UdfReader(ImageSource& source, const ImageVolume& volume);
    ~UdfReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;
    std::vector<std::string> volumeIssues() const override;

private:
    std::unique_ptr<udf::Filesystem> filesystem_;
};

}  // namespace tvn
