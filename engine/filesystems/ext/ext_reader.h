#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace ext {
class Filesystem;
}  // namespace ext

// Reads ext2, ext3 and ext4 volumes, strictly read-only and without journal
// replay. Every structure is bounds-checked and, on volumes with metadata
// checksums, checked against its CRC-32C before it is used.
class ExtReader : public FilesystemReader {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be
    // read. `source` must outlive the reader.
    ExtReader(ImageSource& source, const ImageVolume& volume);
    ~ExtReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    void willWalk(const ImageFile& top) override;
    std::uint64_t walkEntriesHint() override;
    std::vector<std::string> volumeIssues() const override;

private:
    std::unique_ptr<ext::Filesystem> filesystem_;
};

// The superblock whose UUID and label name an ext volume: the primary where it
// has its magic and either checks out or has no copy to stand in for it, else
// the copy the reader reads through; empty when none has the magic. Throws
// ToolError where neither can be read.
std::vector<std::byte> extIdentitySuperblock(ImageSource& source, std::uint64_t offset, std::uint64_t length);

}  // namespace tvn
