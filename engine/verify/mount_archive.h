#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvn {

// The last successful mount of this process: the whole-disk loop device and the
// mount points of the volumes mounted from it (empty when none could be).
struct MountedImage {
    std::string device;
    std::vector<std::string> mountPoints;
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

// The warning logged for a volume that was attached but not mounted; number
// counts from 1 and an empty filesystem reads "no filesystem found":
//   Volume <number> (<filesystem>, <device>) is attached read-only but was not mounted: <reason>
// The app finds these lines in the porcelain log by that shape, so a change of
// it goes with tests/support/unmounted-volume-warnings.ndjson, which both sides test.
std::string unmountedVolumeWarning(unsigned number, const std::string& filesystem, const std::string& device,
                                   const std::string& reason);

// Unmounts and detaches what mount attached, by image path or by /dev/loopN (or
// one of its partitions), and deletes the image (only the file the loop device
// read) and the folders mount made for it once they are empty. A device whose backing file is
// not an image mount made is refused; a busy volume is detached lazily only for
// such images. Throws ToolError.
void detachVhd(const std::string& path);

}  // namespace tvn
