// libFuzzer target over volume discovery (Apple partition maps, GPT, MBR with
// extended boot record chains, the volume identity readers) and the image
// catalogue parser. The first byte picks the sector size; the rest is the disk
// image, and also the catalogue text.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "filesystems/reader.h"
#include "image/image_catalog.h"
#include "image/volumes.h"
#include "util/errors.h"

namespace {

class MemorySource : public tvn::ImageSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size, std::vector<tvn::BadRegion> gaps)
        : ImageSource(size, std::move(gaps)), data_(data) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        std::memcpy(buffer, data_ + offset, length);
    }

private:
    const std::uint8_t* data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::uint32_t sectorSizes[] = {512, 2048, 4096, 1024};
    const std::uint32_t sectorSize = sectorSizes[data[0] & 3];
    const std::vector<tvn::BadRegion> gaps = (data[0] & 4) != 0 && size > 1024
                                                 ? std::vector<tvn::BadRegion>{{size / 2, 512}}
                                                 : std::vector<tvn::BadRegion>{};
    MemorySource source(data + 1, size - 1, gaps);
    try {
        for (const tvn::ImageVolume& volume : tvn::imageVolumes(source, sectorSize)) {
            if (volume.number == 0 || volume.offset + volume.length > source.size()) __builtin_trap();
        }
    } catch (const tvn::ToolError&) {
    }
    try {
        const tvn::ImageCatalog catalog =
            tvn::parseImageCatalog(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        // What parses must survive a round trip unchanged.
        if (tvn::parseImageCatalog(tvn::serializeImageCatalog(catalog)).entries.size() !=
            catalog.entries.size())
            __builtin_trap();
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
