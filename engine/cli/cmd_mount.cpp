/*
 * Turns the words of the mount commands into calls of the verify code and reports the outcome.
 * Mounting and unmounting let errors propagate and emit an event only after the work succeeded.
 * The probe worker instead speaks through standard output and its exit status, so it catches and
 * logs its errors itself.
 */
#include "cli/cmd_mount.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/option_readers.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/mount_archive.h"
#include "verify/mount_probe.h"

namespace tvn {

int cmdMount(const Words& words) {
    if (words.size() < 3) throw ToolError("mount requires an archive directory");
    // Empty: the invoking user's own mount folder.
    std::filesystem::path temp;
    bool salvage = false;
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (argEq(words[i], "--temp")) {
            temp = requirePath(i, words.size(), words);
        } else if (argEq(words[i], "--salvage")) {
            salvage = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    // Must come before lastMountedImage below, which is read for the device and mount points of
    // this mount.
    const std::string image = runMount(utf8ToPath(words[2]), temp, salvage);
    if (porcelain::enabled()) {
        const MountedImage& mounted = lastMountedImage();
        porcelain::Event("mounted")
            .field("archive", words[2])
            .field("vhd_path", image)
            .field("device", mounted.device)
            .field("mount_points", mounted.mountPoints)
            .emit();
    }
    return kExitSuccess;
}

int cmdUnmount(const Words& words) {
    if (words.size() < 3)
        throw ToolError(std::string("unmount requires a ") + "mounted image or device path");
    // Words after the third are not looked at.
    detachVhd(words[2]);
    if (porcelain::enabled())
        porcelain::Event("result").field("cmd", "unmount").field("vhd_path", words[2]).emit();
    return kExitSuccess;
}

int cmdVolumeProbeWorker(const Words& words) {
    // Comes first so that no later step, a failing one included, can mix an event into the output
    // the parent reads.
    porcelain::disable();
    try {
        if (words.size() != 3) throw ToolError("invalid volume probe worker arguments");
        const std::optional<std::uint64_t> sectorSize = parseDecimal(words[2], 65536);
        if (!sectorSize) throw ToolError("invalid volume probe worker arguments");
        // What is inside an image is never parsed with root's rights.
        if (isRunningElevated()) throw ToolError("the volume probe must run unelevated");
        // The image is read from standard input, so the worker needs no path to it.
        std::cout << probedVolumesText(STDIN_FILENO, static_cast<std::uint32_t>(*sectorSize));
        std::cout.flush();
        // Checked after the flush, when a failed write has shown in the stream state; otherwise
        // output cut short would leave with a success status.
        return std::cout ? kExitSuccess : kExitFailure;
    } catch (const std::exception& error) {
        logError(error.what());
        return kExitFailure;
    }
}

}  // namespace tvn
