#include "verify/mount_archive.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/output_file.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/image_rebuild.h"
#include "verify/loop_devices.h"
#include "verify/mount_folder.h"
#include "verify/mount_probe.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

MountedImage gLastMounted;

// Filesystem types, each with the options that keep it from replaying a journal
// onto the image; ownerOptions: the type takes uid= and gid=, so the files of a
// volume without owners of its own belong to the user the mount is for.
struct MountType {
    const char* type;
    const char* options;
    bool ownerOptions;
    const char* probeName;  // what this engine's own probe calls the filesystem
};
constexpr MountType kMountTypes[] = {
    {"ext4", "noload", false, "ext2/3/4"},
    {"xfs", "norecovery", false, "XFS"},
    {"btrfs", "nologreplay", false, "Btrfs"},
    {"vfat", "", true, "FAT"},
    {"exfat", "", true, "exFAT"},
    {"ntfs3", "", true, "NTFS"},
    {"hfsplus", "", true, "HFS+"},
    {"hfsplus", "", true, "HFSX"},
    {"hfs", "", true, "HFS"},
    {"iso9660", "", true, "ISO 9660"},
    {"udf", "", true, "UDF"},
    {"squashfs", "", false, ""},
    {"erofs", "", false, ""},
};
// No kernel of its own has it; a module some systems add does.
constexpr MountType kApfsType = {"apfs", "", false, "APFS"};

bool isKnownProbeName(const std::string& filesystem) {
    if (filesystem.empty()) return false;
    if (filesystem == kApfsType.probeName) return true;
    return std::any_of(std::begin(kMountTypes), std::end(kMountTypes),
                       [&](const MountType& type) { return filesystem == type.probeName; });
}

// The types to try for a volume: those of the filesystem this engine recognised
// in it, or every type when it recognised none. Each is tried whether or not the
// kernel has it loaded yet: mount(2) loads the module of a type it is asked for.
std::vector<MountType> typesFor(const std::string& filesystem) {
    if (filesystem == kApfsType.probeName) return {kApfsType};
    std::vector<MountType> types;
    const bool known = isKnownProbeName(filesystem);
    for (const MountType& type : kMountTypes) {
        const bool repeat = std::any_of(types.begin(), types.end(), [&](const MountType& t) {
            return std::strcmp(t.type, type.type) == 0;
        });
        if ((known ? filesystem == type.probeName : !repeat)) types.push_back(type);
    }
    return types;
}

std::string mountOptions(const MountType& type, const MountOwner& owner) {
    std::string options = type.options;
    if (type.ownerOptions) {
        if (!options.empty()) options += ",";
        options += "uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
    }
    return options;
}

// The folder the user chose or was given, as messages name it: the one a
// private folder was made in, else the folder itself.
fs::path shownFolder(const OpenFolder& base) {
    return base.parentFd.isOpen() ? base.path.parent_path() : base.path;
}

// Whether the folder's filesystem leaves holes where nothing was written: a
// new file is grown to 1 MiB without a write and asked what it takes.
bool keepsHoles(int imageFd) {
    constexpr off_t kProbeBytes = 1 << 20;
    struct stat info {};
    const bool holes = ::ftruncate(imageFd, kProbeBytes) == 0 && ::fstat(imageFd, &info) == 0 &&
                       static_cast<std::uint64_t>(info.st_blocks) * 512 < kProbeBytes / 2;
    (void)::ftruncate(imageFd, 0);
    return holes;
}

// Where the image's zeros take room too, the folder must hold the whole image:
// checked first, so a full folder fails at once and says how much.
void requireRoomForImage(const OpenFolder& folder, std::uint64_t imageBytes) {
    struct statvfs stats {};
    const fs::path shown = shownFolder(folder);
    if (::fstatvfs(folder.fd.get(), &stats) != 0)
        throwLastSystemError("cannot read the free space of " + pathToUtf8(shown));
    const std::uint64_t available = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
    if (available >= imageBytes) return;
    throw ToolError(
        "not enough free space in " + pathToUtf8(shown) +
        " to mount this archive: mount first decompresses the whole disk image there, which needs " +
        humanSize(imageBytes) + " (" + humanSize(available) +
        " available); choose a folder with more room with --temp FOLDER");
}

// The folder made for the image and the image itself are root's, and nobody
// else may change them: no one changes a filesystem under its driver. A
// filesystem that gives every file one owner (FAT) cannot promise that.
void requireKeptPrivate(const OpenFolder& base, int folderFd, int imageFd) {
    struct stat folder {};
    struct stat image {};
    const bool kept = ::fstat(folderFd, &folder) == 0 && ::fstat(imageFd, &image) == 0 &&
                      folder.st_uid == 0 && (folder.st_mode & 022) == 0 && image.st_uid == 0 &&
                      (image.st_mode & 022) == 0;
    if (!kept) throw ToolError(mountFolderNotPrivateMessage(shownFolder(base)));
}

// Everything one mount call has made, undone in reverse on failure. A salvage
// gap list already written stays, and becomes the user's with its folder.
class MountWork {
public:
    ~MountWork() {
        if (committed_) return;
        if (folderFd_.isOpen()) {
            try {
                unmountVolumeFolders(folderFd_.get(), folder_, devices_.empty() ? "" : devices_.front());
            } catch (const ToolError& error) {
                logWarn(error.what());
            }
        }
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            try {
                detachLoop(*it);
            } catch (const ToolError& error) {
                logWarn(error.what());
            }
        }
        if (!imageName_.empty()) {
            std::optional<RootFileAccess> asRoot;
            try {
                asRoot.emplace();
            } catch (const ToolError&) {
            }
            if (::unlinkat(folderFd_.get(), imageName_.c_str(), 0) != 0 && errno != ENOENT)
                logWarn("failed to remove incomplete temp image " + pathToUtf8(folder_ / imageName_) + ": " +
                        describeSystemError(static_cast<unsigned>(errno)));
        }
        if (folderFd_.isOpen()) settleMountFolder(base_.fd.get(), folderName_, folderFd_.get());
        removePrivateFolderIfEmpty(base_);
    }

    void commit() { committed_ = true; }

    OpenFolder base_;
    std::string folderName_;
    FileDescriptor folderFd_;
    fs::path folder_;
    std::string imageName_;
    std::vector<std::string> devices_;

private:
    bool committed_ = false;
};

std::string randomImageName() { return std::string(kMountImagePrefix) + randomHex() + ".img"; }

// One volume of the attached image: its device and what this engine's probe
// calls its filesystem (empty when it found no volume there).
struct VolumeDevice {
    std::string device;
    std::string filesystem;
};

struct MountAttempt {
    std::string point;   // where it is mounted; empty when it is not
    std::string reason;  // why it is not
};

std::string joinTypes(const std::vector<MountType>& types) {
    std::string text;
    for (const MountType& type : types) text += (text.empty() ? "" : " or ") + std::string(type.type);
    return text;
}

// Mounts one device read-only, without set-user-id programs, device files or
// execution, on a new folder inside the private folder.
MountAttempt mountVolume(const VolumeDevice& volume, unsigned index, const MountOwner& owner,
                         MountWork& work) {
    // Mount points in root's folder for the image, reached through it.
    const RootFileAccess asRoot;
    const std::string dirName = kVolumeFolderPrefix + std::to_string(index);
    const int folderFd = work.folderFd_.get();
    if (::mkdirat(folderFd, dirName.c_str(), 0755) != 0) throwLastSystemError("cannot create a mount point");
    const fs::path point = work.folder_ / dirName;
    const FileDescriptor dirFd(
        ::openat(folderFd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.isOpen()) throwLastSystemError("cannot open the mount point " + pathToUtf8(point));
    ::fchmod(dirFd.get(), 0755);
    // Through the open folder, so the mount lands exactly on the folder made
    // here; the device is named in /dev, which only root changes.
    const std::string target = "/proc/self/fd/" + std::to_string(dirFd.get());
    const std::vector<MountType> types = typesFor(volume.filesystem);
    const bool identified = isKnownProbeName(volume.filesystem);
    int firstRefusal = 0;
    const char* refusingType = nullptr;
    for (const MountType& type : types) {
        const std::string options = mountOptions(type, owner);
        if (::mount(volume.device.c_str(), target.c_str(), type.type,
                    MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0) {
            return {pathToUtf8(point), {}};
        }
        if (errno != ENODEV && firstRefusal == 0) {
            firstRefusal = errno;
            refusingType = type.type;
        }
    }
    ::unlinkat(folderFd, dirName.c_str(), AT_REMOVEDIR);
    if (!identified) return {{}, "no filesystem this computer can mount was recognised in it"};
    if (firstRefusal == 0)
        return {{},
                "this computer has no " + joinTypes(types) +
                    " filesystem driver (its kernel has none built in and no module of it is installed)"};
    return {{},
            std::string("the ") + refusingType + " driver refused it (" +
                describeSystemError(static_cast<unsigned>(firstRefusal)) + ")"};
}

// The filesystem the worker's probe found at a byte offset of the image.
std::string filesystemAt(const std::vector<ProbedVolume>& volumes, std::uint64_t offset) {
    for (const ProbedVolume& volume : volumes)
        if (volume.offset == offset) return volume.filesystem;
    return {};
}

// What is in the image, as a worker run as the user sees it. Without its
// answer the kernel's own partition scan and every filesystem type are left,
// which the warning says.
std::vector<ProbedVolume> probeImage(int readOnlyImageFd, std::uint64_t size, std::uint32_t sectorSize) {
    try {
        return probeVolumesAsUser(executableDirectory() / "tolvane-cli", readOnlyImageFd, size, sectorSize);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        logWarn(
            std::string("the volumes in the image were not probed, so each is tried with every filesystem "
                        "type this computer can mount: ") +
            error.what());
        return {};
    }
}

}  // namespace

std::string mountArchive(const fs::path& archive, const fs::path& tempFolder, bool salvage) {
    const MountOwner owner = mountOwner();
    MountWork work;
    work.base_ = tempFolder.empty() ? openDefaultMountFolder(owner, "/run/user", fs::temp_directory_path())
                                    : openGivenMountFolder(tempFolder, owner);
    ArchiveManifest manifest;
    {
        // Read as the one the mount is for, as the decompression below reads it.
        const InvokingUserFileAccess asUser;
        manifest = readManifest(archive);
    }
    const std::string name = randomImageName();
    FileDescriptor imageFd;
    FileDescriptor readOnlyFd;
    {
        // The image the kernel mounts, and its folder, are root's alone: no one
        // changes a filesystem under its driver. Made inside the folder opened above.
        const RootFileAccess asRoot;
        work.folderName_ = makeRandomFolder(work.base_.fd.get(), work.base_.path, kMountImagePrefix, 0755);
        work.folder_ = work.base_.path / work.folderName_;
        work.folderFd_.reset(::openat(work.base_.fd.get(), work.folderName_.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!work.folderFd_.isOpen()) throwLastSystemError("cannot open " + pathToUtf8(work.folder_));
        // Others may enter to read the volumes, never change what is in it.
        ::fchmod(work.folderFd_.get(), 0755);
        imageFd.reset(::openat(work.folderFd_.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!imageFd.isOpen()) throwLastSystemError("cannot create " + pathToUtf8(work.folder_ / name));
        work.imageName_ = name;
        // What the worker and the loop devices get: the same file, for reading only.
        readOnlyFd.reset(
            ::open(("/proc/self/fd/" + std::to_string(imageFd.get())).c_str(), O_RDONLY | O_CLOEXEC));
        if (!readOnlyFd.isOpen()) throwLastSystemError("cannot open " + pathToUtf8(work.folder_ / name));
    }
    requireKeptPrivate(work.base_, work.folderFd_.get(), imageFd.get());
    const fs::path image = work.folder_ / name;
    const std::string imageText = pathToUtf8(image);
    if (!keepsHoles(imageFd.get())) {
        logWarn("the filesystem of " + pathToUtf8(shownFolder(work.base_)) +
                " keeps no holes in files: the temporary image takes its whole size there, " +
                humanSize(manifest.raw_image_size) + ", zeros included");
        requireRoomForImage(work.base_, manifest.raw_image_size);
    }

    SalvageReport report;
    std::string gapList;
    try {
        gapList = decompressArchiveToDescriptor(archive, imageFd.get(), image, salvage ? &report : nullptr);
    } catch (const ImageOutputFullError&) {
        struct stat written {};
        ::fstat(imageFd.get(), &written);
        throw ToolError(
            "not enough free space in " + pathToUtf8(shownFolder(work.base_)) +
            " to mount this archive: it filled after " +
            humanSize(static_cast<std::uint64_t>(written.st_blocks) * 512) +
            " of the disk image had been written there (its runs of zeros take no room); choose a "
            "folder with more room with --temp FOLDER");
    }
    if (salvage) {
        // Beside the image, through the folder held for it, never by its name.
        const RootFileAccess asRoot;
        writeFileAtomicallyAt(work.folderFd_.get(), report.gapsFile.filename().native(), gapList.data(),
                              gapList.size(), "salvage gaps");
    }

    struct stat info {};
    if (::fstat(readOnlyFd.get(), &info) != 0) throwLastSystemError("cannot examine " + imageText);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The worker's answer names each volume in messages and picks the types to
    // try; root parses none of the image's bytes itself.
    const std::vector<ProbedVolume> found = probeImage(readOnlyFd.get(), size, manifest.sector_size);
    const std::string device = attachLoop(readOnlyFd.get(), imageText, 0, 0, true);
    work.devices_.push_back(device);

    // The kernel's own partitions when it read the table; else the volumes the
    // worker found, each on a loop device of its own over its window of the image.
    std::vector<VolumeDevice> volumes;
    const std::string loopName = fs::path(device).filename().string();
    for (const std::string& part : kernelPartitions(loopName))
        volumes.push_back({"/dev/" + part, filesystemAt(found, partitionStartBytes(loopName, part))});
    if (volumes.empty()) {
        for (const ProbedVolume& volume : found) {
            if (volume.offset == 0 && volume.length == size) continue;  // the whole device itself
            if (volume.length == 0) continue;
            const std::string part =
                attachLoop(readOnlyFd.get(), imageText, volume.offset, volume.length, false);
            work.devices_.push_back(part);
            volumes.push_back({part, volume.filesystem});
        }
    }
    if (volumes.empty()) volumes.push_back({device, filesystemAt(found, 0)});

    MountedImage mounted;
    mounted.device = device;
    std::vector<std::string> notMounted;
    unsigned index = 0;
    for (const VolumeDevice& volume : volumes) {
        const MountAttempt attempt = mountVolume(volume, ++index, owner, work);
        if (!attempt.point.empty()) {
            mounted.mountPoints.push_back(attempt.point);
        } else {
            notMounted.push_back(
                unmountedVolumeWarning(index, volume.filesystem, volume.device, attempt.reason));
        }
    }
    work.commit();
    gLastMounted = mounted;

    logInfo("Attached archive image read-only as " + device + ": " + imageText);
    for (const std::string& line : notMounted) logWarn(line);
    if (mounted.mountPoints.empty()) {
        logInfo(
            "No volume was mounted: this computer cannot mount the filesystem in this image. The raw "
            "device " +
            device + " is attached read-only for forensic or third-party tools.");
    }
    for (const std::string& point : mounted.mountPoints) logInfo("Mounted read-only at " + point);
    return imageText;
}

std::string unmountedVolumeWarning(unsigned number, const std::string& filesystem, const std::string& device,
                                   const std::string& reason) {
    return "Volume " + std::to_string(number) + " (" +
           (filesystem.empty() ? "no filesystem found" : filesystem) + ", " + device +
           ") is attached read-only but was not mounted: " + reason;
}

std::string runMount(const fs::path& archive, const fs::path& tempFolder, bool salvage) {
    const std::string image = mountArchive(archive, tempFolder, salvage);
    logInfo("To detach later: tolvane-cli unmount " + image);
    return image;
}

const MountedImage& lastMountedImage() { return gLastMounted; }

}  // namespace tvn
