// libFuzzer target over the root engine's reader of the volume probe's answer,
// which a worker run as the invoking user prints: expected failures are
// ToolError; every volume accepted lies inside the image.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "verify/mount_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kImageBytes = 64 << 20;
    try {
        const std::vector<tvn::ProbedVolume> volumes =
            tvn::parseProbedVolumes(std::string_view(reinterpret_cast<const char*>(data), size), kImageBytes);
        for (const tvn::ProbedVolume& volume : volumes)
            if (volume.offset > kImageBytes || volume.length > kImageBytes - volume.offset) __builtin_trap();
        if (volumes.size() > 256) __builtin_trap();
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
