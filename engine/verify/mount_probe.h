#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// What is inside an image a mount attaches -- its partition table and every
// filesystem probe -- is read by a worker process run as the invoking user, as
// the image catalogue is (as "nobody" when no user is known), never by the
// root engine: the bytes are the archive's, and a fault in a reader must not
// be one with root's capabilities. The worker reads the image from its
// standard input, a read-only descriptor of the image root made, and answers
// in lines the root engine reads strictly.

// One volume the worker found: where it lies in the image and what the probe
// calls its filesystem.
struct ProbedVolume {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string filesystem;  // a driver's name, "unsupported filesystem" or "unreadable filesystem metadata"

    bool operator==(const ProbedVolume&) const = default;
};

// The hidden command word of the worker: `volume-probe-worker <sector-size>`.
inline constexpr const char* kVolumeProbeWorkerCommand = "volume-probe-worker";

// The worker's answer for the image open on `imageFd`: one line
// "volume\t<offset>\t<length>\t<filesystem>" per volume found (at most 256), then
// "end". An image whose tables cannot be read has no volumes. Throws ToolError
// when the descriptor is not a regular file, CancelledError.
std::string probedVolumesText(int imageFd, std::uint32_t sectorSize);

// The root engine's reader of that answer for an image of imageSize bytes:
// every volume inside the image, every filesystem one this engine's probe
// names, nothing after "end". Throws ToolError naming what is wrong.
std::vector<ProbedVolume> parseProbedVolumes(std::string_view text, std::uint64_t imageSize);

// Runs the worker (the engine at enginePath, as the invoking user, or as
// "nobody" for a root engine that acts for no user, with the read-only image as
// its standard input) and reads its answer. Throws ToolError when it cannot be
// run, fails or answers wrongly; CancelledError.
std::vector<ProbedVolume> probeVolumesAsUser(const std::filesystem::path& enginePath, int readOnlyImageFd,
                                             std::uint64_t imageSize, std::uint32_t sectorSize);

}  // namespace tvn
