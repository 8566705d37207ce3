// libFuzzer target over the image container readers (VHD, VHDX, E01): the first
// input byte picks the reader, the rest is the image file, which is opened and
// read whole. Damage is meant to end in ToolError or in unreadable regions,
// never in a crash, a hang or an unbounded allocation.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_files.h"
#include "sources/container.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"image.vhd", "image.vhdx", "image.E01"};
    const int kind = data[0] % 3;
    const std::filesystem::path path = tvn::fuzz::workFolder("tvn-container-fuzz") / kNames[kind];
    tvn::fuzz::writeFile(path, data + 1, size - 1);
    try {
        std::unique_ptr<tvn::container::Container> source;
        if (kind == 0) source = tvn::container::openVhd(path);
        if (kind == 1) source = tvn::container::openVhdx(path);
        if (kind == 2) source = tvn::container::openEwf(path);
        // Read at most 64 MiB of the logical disk: a forged size must not make a slow run.
        static std::uint8_t buffer[1u << 20];
        std::uint64_t total = 0;
        while (total < (64u << 20)) {
            const std::uint64_t got = source->read(buffer, sizeof buffer);
            if (got == 0) break;
            total += got;
        }
        std::uint64_t covered = 0;
        for (const tvn::BadRegion& region : source->badRegions()) covered += region.length;
        if (source->badBytes() > total) std::abort();
        (void)covered;
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
