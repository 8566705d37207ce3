/*
 * Hands each overridden call straight to another reader, so files, layouts and streams come out
 * just as that reader gives them. A virtual method left out here runs the base class's version
 * instead of the wrapped reader's, so a method added to the base needs a forward here too.
 */
#pragma once

#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn::test {

// Forwards everything but the hint that a walk of the tree follows.
class WithoutHints : public FilesystemReader {
public:
    explicit WithoutHints(FilesystemReader& reader) : reader_(reader) {}
    ImageFile find(const std::string& path) override { return reader_.find(path); }
    std::vector<ImageFile> list(const ImageFile& directory) override { return reader_.list(directory); }
    FileLayout layout(const ImageFile& file) override { return reader_.layout(file); }
    std::vector<BadRegion> allocatedRanges() override { return reader_.allocatedRanges(); }
    std::string name() const override { return reader_.name(); }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        return reader_.receiptFields(file);
    }
    std::vector<ImageFile> namedStreams(const ImageFile& file) override { return reader_.namedStreams(file); }
    std::vector<std::string> volumeIssues() const override { return reader_.volumeIssues(); }

private:
    // Borrowed, not owned: the wrapped reader must outlive this object.
    FilesystemReader& reader_;
};

}  // namespace tvn::test
