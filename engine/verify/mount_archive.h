#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvn {

// A volume the mount attached read-only but could not mount.
struct UnmountedVolume {
    unsigned number = 0;     // from 1, in the order the volumes were tried
    std::string filesystem;  // what the probe found; empty when it found none
    std::string device;
    std::string reason;
};

// The last successful mount of this process: the whole-disk loop device, the
// mount points of the volumes mounted from it (empty when none could be) and
// the volumes it left unmounted.
struct MountedImage {
    std::string device;
    std::vector<std::string> mountPoints;
    std::vector<UnmountedVolume> notMounted;
};

// Rebuilds the archive's raw image into a new folder that only root may change,
// made inside tempFolder or, when tempFolder is empty, inside the invoking user's
// own mount folder (their runtime folder's "tolvane", else a private folder of
// theirs in the temporary folder); attaches the image to a read-only loop device
// and mounts every volume this computer can read, read-only, without set-user-id
// programs, device files or execution, and without replaying a journal. A volume
// that cannot be mounted is logged with the reason. Returns the image path. On
// failure nothing stays attached, mounted or on disk but the salvage gap list.
// Needs root; the archive is read, and tempFolder reached, with the invoking
// user's rights. Throws ToolError, CancelledError.
std::string mountArchive(const std::filesystem::path& archive, const std::filesystem::path& tempFolder,
                         bool salvage);

// mountArchive, then the line that says how to detach.
std::string runMount(const std::filesystem::path& archive, const std::filesystem::path& tempFolder,
                     bool salvage);

const MountedImage& lastMountedImage();

// Unmounts and detaches what mount attached, by image path or by /dev/loopN (or
// one of its partitions), and deletes the image (only the file the loop device
// read) and the folders mount made for it once they are empty. A device whose backing file is
// not an image mount made is refused; a busy volume is detached lazily only for
// such images. Throws ToolError.
void detachVhd(const std::string& path);

}  // namespace tvn
