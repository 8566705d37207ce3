#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace hfs {
class Filesystem;
}  // namespace hfs

// Reads classic HFS, HFS+ and HFSX volumes (also HFS+ inside an HFS wrapper),
// read-only and without journal replay. Opening loads the volume geometry, the
// allocation bitmap, the extents-overflow index and the whole catalogue; every
// later operation works from memory. Every refusal is a ToolError with a fixed
// text. One thread at a time; the image source must outlive the reader.
class HfsReader : public FilesystemReader {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be
    // read. `source` must outlive the reader.
    HfsReader(ImageSource& source, const ImageVolume& volume);
    ~HfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::vector<BadRegion> reservedUnwrittenRanges() override;
    std::uint64_t declaredBytes() const override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    // The damage the open stepped past (skipped nodes and records, lost
    // folders, an allocation bitmap that disagrees); empty for a sound volume.
    std::string browseNote() const override;
    // Every line of the volume, all from one issue list: the browse note's
    // damage, one line each, then the lines naming entries (folders listed
    // short of the count their record keeps, entries read through metadata
    // that is not confirmed, or not read).
    std::vector<std::string> volumeIssues() const override;

private:
    std::unique_ptr<hfs::Filesystem> filesystem_;
};
}  // namespace tvn
