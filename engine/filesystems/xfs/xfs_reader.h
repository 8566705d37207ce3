#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace xfs {
class Filesystem;
}  // namespace xfs

// Reads XFS volumes (superblock versions 4 and 5) as they lie on disk: the log
// is never replayed, only read to tell whether it holds changes (an issue). Every structure is bounds-checked
// and, on version 5, checked against its CRC-32C, UUID, address and owner before it is used. File data in
// blocks the free-space B-tree calls free is reported unavailable.
class XfsReader : public FilesystemReader {
public:
    // Checks the superblock and the root inode; throws ToolError with the
    // reader's fixed texts when the volume cannot be read. `source` must outlive
    // the reader.
    XfsReader(ImageSource& source, const ImageVolume& volume);
    ~XfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "XFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;
    void willWalk(const ImageFile& top) override;
    std::uint64_t walkEntriesHint() override;
    std::vector<std::string> volumeIssues() const override;

private:
    std::unique_ptr<xfs::Filesystem> filesystem_;
};

}  // namespace tvn
