#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filesystems/reader.h"
#include "util/errors.h"

namespace tvn {

// What the FAT and exFAT readers share: path lookup by listing, the DOS receipt
// fields, and translating the image's unreadable ranges into a file's gaps.

// The entry at `path`, found by listing from `root` one component at a time and
// comparing each listed path byte for byte. Throws "filesystem path is too deep"
// (over 64 components), "path not found; use the spelling returned by browse: "
// + prefix, and whatever `list` throws (a file in the middle: "path is not a
// directory").
ImageFile findByListing(const std::string& path, const ImageFile& root,
                        const std::function<std::vector<ImageFile>(const ImageFile&)>& list);

// "fat_modified_date", "fat_modified_time", "fat_attributes" as decimal text.
std::vector<ReceiptField> dosReceiptFields(const ImageFile& file);

// Appends the unreadable image ranges inside [imageOffset, imageOffset + length)
// to `gaps`, in file offsets (the piece starts at `fileOffset` in the file).
void appendSourceGaps(const ImageSource& source, std::vector<BadRegion>& gaps, std::uint64_t imageOffset,
                      std::uint64_t length, std::uint64_t fileOffset);

// A piece of file data stored in the image.
inline FileExtent imageExtent(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length) {
    FileExtent extent;
    extent.imageOffset = imageOffset;
    extent.fileOffset = fileOffset;
    extent.length = length;
    return extent;
}

// A piece with no bytes in the image: zeros by design, or data that is missing.
enum class Absence { zero, unavailable };
inline FileExtent absentExtent(std::uint64_t fileOffset, std::uint64_t length, Absence kind) {
    FileExtent extent;
    extent.fileOffset = fileOffset;
    extent.length = length;
    extent.zero = kind == Absence::zero;
    extent.unavailable = kind == Absence::unavailable;
    return extent;
}

// The sum of the gap lengths.
std::uint64_t gapTotal(const std::vector<BadRegion>& gaps);

// Counts chain steps of one reader operation; the step past `limit` throws
// ToolError(text). Readers reset it at the start of each listing and layout, so
// a volume with millions of clusters in use still lists to the end while one
// hostile chain stays bounded.
class StepBudget {
public:
    StepBudget(std::uint64_t limit, const char* text) : limit_(limit), text_(text) {}
    void reset() { steps_ = 0; }
    void take() {
        if (++steps_ > limit_) throw ToolError(text_);
    }

private:
    std::uint64_t limit_;
    const char* text_;
    std::uint64_t steps_ = 0;
};

}  // namespace tvn
