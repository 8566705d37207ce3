#include "cli/cmd_mount.h"

#include <filesystem>
#include <string>

#include "cli/option_readers.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/mount_archive.h"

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
    detachVhd(words[2]);
    if (porcelain::enabled())
        porcelain::Event("result").field("cmd", "unmount").field("vhd_path", words[2]).emit();
    return kExitSuccess;
}

}  // namespace tvn
