#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace btrfs {
class Filesystem;
}  // namespace btrfs

// Reads a single-device Btrfs volume: read-only, from the primary superblock,
// never the log tree. Every tree block is checksum-checked (a DUP or mirrored
// copy stands in for a damaged one); every count and limit is fixed.
class BtrfsReader : public FilesystemReader {
public:
    // Checks the whole opening path; throws ToolError on refusal. `source` must
    // outlive the reader.
    BtrfsReader(ImageSource& source, const ImageVolume& volume);
    ~BtrfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "Btrfs"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;
    std::vector<std::string> volumeIssues() const override;
    void willWalk(const ImageFile& top) override;

private:
    std::unique_ptr<btrfs::Filesystem> filesystem_;
};

}  // namespace tvn
