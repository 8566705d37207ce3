#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace apfs {
class Filesystem;
}  // namespace apfs

// Reads an Apple File System container, strictly read-only: the newest checkpoint
// that validates, objects checked by checksum, type and identifier, virtual
// identifiers resolved through the object maps at that checkpoint. The root lists
// one folder per volume; snapshots are never read. Every field is checked against
// the container's bounds before use. One thread at a time.
class ApfsReader : public FilesystemReader {
public:
    // Throws ToolError with the reader's fixed texts when the container cannot be read.
    ApfsReader(ImageSource& source, const ImageVolume& volume);
    ~ApfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "APFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::vector<std::string> volumeIssues() const override;
    std::string browseNote() const override;

private:
    std::unique_ptr<apfs::Filesystem> filesystem_;
};

}  // namespace tvn
