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
// made inside the invoking user's mount folder: a new private folder of theirs
// inside tempFolder (made with their rights, so a folder they could not create
// files in is refused) or, when tempFolder is empty, their runtime folder's
// "tolvane", else a private folder of theirs in the temporary folder. The image
// is written with holes for its blocks of zeros, so it takes room only for its
// data (a folder whose filesystem keeps no holes is warned about and must hold
// the whole image). A worker run as the user probes what the image holds;
// root attaches the image to a read-only loop device and mounts every volume
// this computer can read, read-only, without set-user-id programs, device files
// or execution, and without replaying a journal. A volume that cannot be
// mounted is logged with the reason. Returns the image path. On failure nothing
// stays attached, mounted or on disk but the salvage gap list, which is then
// the user's. Needs root; the archive is read, and tempFolder reached, with the
// invoking user's rights. Throws ToolError, CancelledError.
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

// Unmounts and detaches what mount attached for the user who asks, by image
// path or by /dev/loopN (or one of its partitions), and deletes the image. A
// path that leads to a block device names a device, any other an image, however
// it is spelled (an image may lie under /dev, in /dev/shm). The
// image must be one mount made and one that user can reach: its folders are
// opened with their rights, and it lies in a folder of theirs, in a folder and
// with an owner only root has, and is the very file (device and inode) the
// loop device reads; anything else is refused with the reason. A busy volume
// is detached lazily. The folder made for the image goes once empty; one that
// keeps a salvage gap list is handed, with the list, to the owner of the folder
// it lies in. Throws ToolError.
void detachVhd(const std::string& path);

}  // namespace tvn
