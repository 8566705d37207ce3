#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Image sources that read through another one (which must outlive them), with
// its size and gaps.

// Notes every range read through it, in order, up to `maxRanges` of them: the
// bytes a probe or a reader used.
class RecordingSource : public ImageSource {
public:
    RecordingSource(ImageSource& inner, std::size_t maxRanges);

    // The ranges noted since the last call, which forgets them.
    std::vector<BadRegion> takeRanges();

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    ImageSource& inner_;
    std::size_t maxRanges_;
    std::vector<BadRegion> ranges_;
};

// The image with `foreign` (ranges another volume holds) counted as gaps too,
// so that nothing read from there passes as readable; clipped to the image.
class MaskedSource : public ImageSource {
public:
    MaskedSource(ImageSource& inner, const std::vector<BadRegion>& foreign);

    void willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen) override;

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    ImageSource& inner_;
};

}  // namespace tvn
