#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace iso9660 {
class Filesystem;
}  // namespace iso9660

// Reads ISO 9660 volumes with 2048-byte blocks, serving one name scheme per
// volume: Rock Ridge names over the primary tree, else Joliet names over the
// Joliet tree, else plain identifiers. Read-only; every length and location is
// bounded against the volume before use.
class Iso9660Reader : public FilesystemReader {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be
    // opened. `source` must outlive the reader.
    Iso9660Reader(ImageSource& source, const ImageVolume& volume);
    ~Iso9660Reader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;
    std::vector<std::string> volumeIssues() const override;

private:
    std::unique_ptr<iso9660::Filesystem> filesystem_;
};

}  // namespace tvn
