#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

namespace ntfs {
class Filesystem;
}  // namespace ntfs

// Read-only NTFS 3.0/3.1 reader. The whole file table is read once while the
// reader is constructed; afterwards browsing answers from the in-memory model
// (per record: names, stream runs, reason it cannot be extracted). Directories
// are rebuilt from the parent references of file names; the $I30 indexes and the
// $LogFile are never read. Every inconsistency in needed metadata refuses the
// whole volume.
class NtfsReader : public FilesystemReader {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be
    // read. `source` must outlive the reader.
    NtfsReader(ImageSource& source, const ImageVolume& volume);
    ~NtfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "NTFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;
    // The damage the browse note names, one catalogue issue line each, then the
    // entries listings left out because their name repeats too often.
    std::vector<std::string> volumeIssues() const override;
    std::uint64_t walkEntriesHint() override;

private:
    std::unique_ptr<ntfs::Filesystem> filesystem_;
};
}  // namespace tvn
