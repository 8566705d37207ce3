#include "verify/mount_archive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "filesystems/reader.h"
#include "image/volumes.h"
#include "sources/sysdisk/sysfs.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/image_rebuild.h"
#include "verify/mount_folder.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

MountedImage gLastMounted;

constexpr const char* kImagePrefix = "tvn-mount-";

bool isGeneratedMountImage(const fs::path& path) {
    return path.extension() == ".img" && pathToUtf8(path.filename()).rfind(kImagePrefix, 0) == 0;
}

fs::path canonicalOrSelf(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

std::string readSysText(const fs::path& path) {
    constexpr std::uint64_t kMaxSysText = 64 * 1024;
    std::string text = readFileBounded(path, kMaxSysText).bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The file behind a loop device (by kernel name, such as loop3); empty when the
// device is not a loop device or not attached.
fs::path backingFile(const std::string& name) {
    std::string text = readSysText(fs::path("/sys/block") / name / "loop" / "backing_file");
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.resize(text.size() - deleted.size());
    return text;
}

// Kernel names of the loop devices attached to this image, in name order.
std::vector<std::string> loopDevicesBackedBy(const fs::path& image) {
    std::vector<std::string> names;
    const fs::path wanted = canonicalOrSelf(image);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        const fs::path backing = backingFile(name);
        if (!backing.empty() && canonicalOrSelf(backing) == wanted) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The partition devices the kernel made for a whole device, in name order.
std::vector<std::string> kernelPartitions(const std::string& name) {
    std::vector<std::string> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/sys/block") / name, ec)) {
        const std::string child = entry.path().filename().string();
        if (child.rfind(name + "p", 0) == 0 && fs::exists(entry.path() / "partition")) parts.push_back(child);
    }
    std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return parts;
}

// "loop3" for "loop3p1"; the name itself otherwise.
std::string wholeLoopName(const std::string& name) {
    const std::size_t p = name.find('p', 4);
    if (name.rfind("loop", 0) != 0 || p == std::string::npos) return name;
    return name.substr(0, p);
}

std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.size() == 3 &&
                std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(octal, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Mount points whose source is one of the devices, from /proc/self/mountinfo;
// the most recent mount first so stacked mounts come off in order.
std::vector<std::string> mountsOfDevices(const std::set<dev_t>& devices) {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, point;
        if (!(fields >> id >> parent >> majorMinor >> root >> point)) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) continue;
        if (devices.count(makedev(major, minor)) != 0) points.push_back(unescapeMountField(point));
    }
    std::reverse(points.begin(), points.end());
    return points;
}

dev_t deviceNumber(const std::string& name) {
    struct stat info {};
    if (::stat(("/dev/" + name).c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return 0;
    return info.st_rdev;
}

// A read-only loop device over the open image (a window of it when sizeLimit is
// not 0), with the kernel's partition scan when asked.
std::string attachLoop(int imageFd, const std::string& imagePath, std::uint64_t offset,
                       std::uint64_t sizeLimit, bool partscan) {
    const RootFileAccess asRoot;
    const FileDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.isOpen()) throwLastSystemError("cannot open /dev/loop-control");
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) throwLastSystemError("no free loop device");
        const std::string device = "/dev/loop" + std::to_string(number);
        const FileDescriptor loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        if (!loop.isOpen()) throwLastSystemError("cannot open " + device);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(imageFd);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = sizeLimit;
        config.info.lo_flags = LO_FLAGS_READ_ONLY | (partscan ? LO_FLAGS_PARTSCAN : 0);
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return device;
        if (errno != EBUSY) throwLastSystemError("cannot attach " + imagePath + " to " + device);
        // Another process took this device between the two calls: ask again.
    }
    throw ToolError("no loop device stayed free long enough to attach " + imagePath);
}

void clearLoop(const std::string& device) {
    const RootFileAccess asRoot;
    const FileDescriptor loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loop.isOpen()) throwLastSystemError("cannot open " + device);
    if (::ioctl(loop.get(), LOOP_CLR_FD) != 0 && errno != ENXIO)
        throwLastSystemError("cannot detach " + device);
}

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

// A file-backed image for the partition tables when the kernel reads none.
class FileImageSource : public ImageSource {
public:
    FileImageSource(int fd, std::uint64_t size) : ImageSource(size, {}), fd_(fd) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (readFullyAt(fd_, buffer, length, offset).bytes != length)
            throw ToolError("cannot read the rebuilt image");
    }

private:
    int fd_;
};

// "/proc/self/fd/N/name": name inside the open folder, reached without a path
// that someone could change on the way.
std::string throughFolder(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

// The rebuilt image is written whole, zeros included, so the folder needs room for
// all of it; checked first, so a full folder fails at once and says how much.
void requireRoomForImage(const OpenFolder& folder, std::uint64_t imageBytes) {
    struct statvfs stats {};
    if (::fstatvfs(folder.fd.get(), &stats) != 0)
        throwLastSystemError("cannot read the free space of " + pathToUtf8(folder.path));
    const std::uint64_t available = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
    if (available >= imageBytes) return;
    throw ToolError(
        "not enough free space in " + pathToUtf8(folder.path) +
        " to mount this archive: mount first decompresses the whole disk image there, which needs " +
        humanSize(imageBytes) + " (" + humanSize(available) +
        " available); choose a folder with more room with --temp FOLDER");
}

// Everything one mount call has made, undone in reverse on failure.
class MountWork {
public:
    ~MountWork() {
        if (committed_) return;
        // What it undoes lies in root's folder for the image.
        std::optional<RootFileAccess> asRoot;
        try {
            asRoot.emplace();
        } catch (const ToolError&) {
        }
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(throughFolder(folderFd_.get(), *it).c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            try {
                clearLoop(*it);
            } catch (const ToolError& error) {
                logWarn(error.what());
            }
        }
        for (const std::string& dir : mountDirs_) ::unlinkat(folderFd_.get(), dir.c_str(), AT_REMOVEDIR);
        if (!imageName_.empty() && ::unlinkat(folderFd_.get(), imageName_.c_str(), 0) != 0 && errno != ENOENT)
            logWarn("failed to remove incomplete temp image " + pathToUtf8(folder_ / imageName_) + ": " +
                    describeSystemError(static_cast<unsigned>(errno)));
        // The folder stays when a gap list is in it.
        if (!folderName_.empty()) ::unlinkat(base_.fd.get(), folderName_.c_str(), AT_REMOVEDIR);
        if (base_.createdHere) ::rmdir(base_.path.c_str());
    }

    void commit() { committed_ = true; }

    OpenFolder base_;
    std::string folderName_;
    FileDescriptor folderFd_;
    fs::path folder_;
    std::string imageName_;
    std::vector<std::string> devices_;
    std::vector<std::string> mountDirs_;  // names inside the folder
    std::vector<std::string> mounts_;     // names inside the folder

private:
    bool committed_ = false;
};

std::string randomImageName() { return std::string(kImagePrefix) + randomHex() + ".img"; }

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
    // Mount points in root's folder for the image.
    const RootFileAccess asRoot;
    const std::string dirName = "volume-" + std::to_string(index);
    const int folderFd = work.folderFd_.get();
    if (::mkdirat(folderFd, dirName.c_str(), 0755) != 0) throwLastSystemError("cannot create a mount point");
    work.mountDirs_.push_back(dirName);
    const fs::path point = work.folder_ / dirName;
    const FileDescriptor dirFd(
        ::openat(folderFd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.isOpen()) throwLastSystemError("cannot open the mount point " + pathToUtf8(point));
    ::fchmod(dirFd.get(), 0755);
    // Through the open folder, so the mount lands exactly on the folder made here.
    const std::string target = "/proc/self/fd/" + std::to_string(dirFd.get());
    const std::vector<MountType> types = typesFor(volume.filesystem);
    const bool identified = isKnownProbeName(volume.filesystem);
    int firstRefusal = 0;
    const char* refusingType = nullptr;
    for (const MountType& type : types) {
        const std::string options = mountOptions(type, owner);
        if (::mount(volume.device.c_str(), target.c_str(), type.type,
                    MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0) {
            work.mounts_.push_back(dirName);
            return {pathToUtf8(point), {}};
        }
        if (errno != ENODEV && firstRefusal == 0) {
            firstRefusal = errno;
            refusingType = type.type;
        }
    }
    ::unlinkat(folderFd, dirName.c_str(), AT_REMOVEDIR);
    work.mountDirs_.pop_back();
    if (!identified) return {{}, "no filesystem this computer can mount was recognised in it"};
    if (firstRefusal == 0)
        return {{},
                "this computer has no " + joinTypes(types) +
                    " filesystem driver (its kernel has none built in and no module of it is installed)"};
    return {{},
            std::string("the ") + refusingType + " driver refused it (" +
                describeSystemError(static_cast<unsigned>(firstRefusal)) + ")"};
}

// The filesystem this engine's probe found at a byte offset of the image.
std::string filesystemAt(const std::vector<ImageVolume>& volumes, std::uint64_t offset) {
    for (const ImageVolume& volume : volumes)
        if (volume.offset == offset) return volume.filesystem;
    return {};
}

std::uint64_t partitionStartBytes(const std::string& whole, const std::string& part) {
    const auto sectors = sysdisk::readUnsigned(fs::path("/sys/block") / whole / part / "start");
    if (!sectors || *sectors > (~std::uint64_t{0} >> 9)) return ~std::uint64_t{0};
    return *sectors * 512;  // sysfs counts 512-byte sectors whatever the device's own size
}

// Which file a loop device reads: the device and inode numbers of its backing file.
struct BackingIdentity {
    bool known = false;
    std::uint64_t device = 0;  // the kernel's encoding of the device number
    std::uint64_t inode = 0;
};

BackingIdentity backingIdentity(const std::string& name) {
    const RootFileAccess asRoot;
    const FileDescriptor loop(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (!loop.isOpen() || ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) return {};
    return {true, info.lo_device, info.lo_inode};
}

std::uint64_t kernelDeviceEncoding(dev_t device) {
    const std::uint64_t major = ::major(device);
    const std::uint64_t minor = ::minor(device);
    return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

// Deletes the image the loop device read (only that file: the name is checked
// against the device and inode numbers taken before the detach), then the
// private folders mount made around it once they are empty.
void removeGeneratedImage(const fs::path& image, const BackingIdentity& backing) {
    const FileDescriptor folder(openFolderWithoutLinks(image.parent_path()));
    const std::string name = image.filename().string();
    struct stat info {};
    const bool same = folder.isOpen() &&
                      ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(info.st_mode) &&
                      (!backing.known ||
                       (kernelDeviceEncoding(info.st_dev) == backing.device && info.st_ino == backing.inode));
    if (!same) {
        logWarn("Detached image but did not remove temp file " + pathToUtf8(image) +
                ": the file at that path is no longer the image that was attached");
        return;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        logWarn("Detached image but failed to remove temp file " + pathToUtf8(image) + ": " +
                describeSystemError(static_cast<unsigned>(errno)));
        return;
    }
    logInfo("Removed temp image file " + pathToUtf8(image));
    // Each private folder goes only when empty (a salvage gap list keeps it).
    fs::path inner = image.parent_path();
    for (const char* prefix : {kImagePrefix, kPrivateMountFolderPrefix}) {
        if (pathToUtf8(inner.filename()).rfind(prefix, 0) != 0) return;
        const FileDescriptor parent(openFolderWithoutLinks(inner.parent_path()));
        if (!parent.isOpen() || ::unlinkat(parent.get(), inner.filename().c_str(), AT_REMOVEDIR) != 0) return;
        inner = inner.parent_path();
    }
}

}  // namespace

std::string mountArchive(const fs::path& archive, const fs::path& tempFolder, bool salvage) {
    const MountOwner owner = mountOwner();
    MountWork work;
    work.base_ = tempFolder.empty() ? openDefaultMountFolder(owner, "/run/user", fs::temp_directory_path())
                                    : openGivenMountFolder(tempFolder, owner);
    std::uint64_t imageBytes = 0;
    {
        // Read as the one the mount is for, as the decompression below reads it.
        const InvokingUserFileAccess asUser;
        imageBytes = readManifest(archive).raw_image_size;
    }
    requireRoomForImage(work.base_, imageBytes);
    const std::string name = randomImageName();
    FileDescriptor imageFd;
    {
        // The image the kernel mounts, and its folder, are root's alone: no one
        // changes a filesystem under its driver. Made inside the folder opened above.
        const RootFileAccess asRoot;
        work.folderName_ = makeRandomFolder(work.base_.fd.get(), work.base_.path, kImagePrefix, 0755);
        work.folder_ = work.base_.path / work.folderName_;
        work.folderFd_.reset(::openat(work.base_.fd.get(), work.folderName_.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!work.folderFd_.isOpen()) throwLastSystemError("cannot open " + pathToUtf8(work.folder_));
        // Others may enter to read the volumes, never change what is in it.
        ::fchmod(work.folderFd_.get(), 0755);
        imageFd.reset(::openat(work.folderFd_.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!imageFd.isOpen()) throwLastSystemError("cannot create " + pathToUtf8(work.folder_ / name));
    }
    const fs::path image = work.folder_ / name;
    work.imageName_ = name;

    SalvageReport report;
    decompressArchiveToDescriptor(archive, imageFd.get(), image, salvage ? &report : nullptr);
    const std::string imageText = pathToUtf8(image);
    const std::string device = attachLoop(imageFd.get(), imageText, 0, 0, true);
    work.devices_.push_back(device);

    // What this engine's probe finds in the image names each volume in messages
    // and picks the types to try.
    const std::uint64_t size = static_cast<std::uint64_t>(::lseek(imageFd.get(), 0, SEEK_END));
    std::vector<ImageVolume> found;
    try {
        FileImageSource source(imageFd.get(), size);
        found = imageVolumes(source, readManifest(archive).sector_size);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        found.clear();
    }

    // The kernel's own partitions when it read the table; else the volumes found
    // here, each on a loop device of its own over its window of the image.
    std::vector<VolumeDevice> volumes;
    const std::string loopName = fs::path(device).filename().string();
    for (const std::string& part : kernelPartitions(loopName))
        volumes.push_back({"/dev/" + part, filesystemAt(found, partitionStartBytes(loopName, part))});
    if (volumes.empty()) {
        for (const ImageVolume& volume : found) {
            if (volume.offset == 0 && volume.length == size) continue;  // the whole device itself
            const std::string part =
                attachLoop(imageFd.get(), imageText, volume.offset, volume.length, false);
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

void detachVhd(const std::string& path) {
    fs::path image;
    if (path.rfind("/dev/", 0) == 0) {
        const std::string whole = wholeLoopName(fs::path(path).filename().string());
        image = backingFile(whole);
        if (image.empty() || !isGeneratedMountImage(image))
            throw ToolError(
                path +
                " is not a disk image that Tolvane's `mount` attached (the loop device lists no "
                "tvn-mount-*.img behind it); refusing to detach a device that may be a real disk. Use "
                "losetup and umount for anything else.");
    } else {
        image = utf8ToPath(path);
    }
    const std::vector<std::string> devices = loopDevicesBackedBy(image);
    if (devices.empty())
        throw ToolError(
            "no attached disk image is backed by " + path +
            " (no loop device lists it); pass the image path `mount` printed or the /dev/loopN it "
            "attached");
    const bool generated = isGeneratedMountImage(image);
    const BackingIdentity backing = backingIdentity(devices.front());

    for (const std::string& name : devices) {
        const std::string device = "/dev/" + name;
        std::set<dev_t> numbers{deviceNumber(name)};
        for (const std::string& part : kernelPartitions(name)) numbers.insert(deviceNumber(part));
        numbers.erase(0);
        for (const std::string& point : mountsOfDevices(numbers)) {
            // The folder is reached without following links; its last part is
            // never followed either, so only the mount listed here comes off.
            const fs::path where(point);
            const FileDescriptor parent(openFolderWithoutLinks(where.parent_path()));
            if (!parent.isOpen()) throwLastSystemError("cannot unmount " + point);
            const std::string leaf = where.filename().string();
            const std::string target = throughFolder(parent.get(), leaf);
            const auto unmount = [&](int flags) {
                const RootFileAccess asRoot;
                return ::umount2(target.c_str(), flags);
            };
            if (unmount(UMOUNT_NOFOLLOW) != 0) {
                const int error = errno;
                if (error != EBUSY) throwSystemError(static_cast<unsigned>(error), "cannot unmount " + point);
                if (!generated)
                    throw ToolError(
                        "the loop device reports " + device +
                        " busy and it is not an image `mount` created, so it is not forced; close "
                        "whatever holds it open and try again: " +
                        describeSystemError(static_cast<unsigned>(error)));
                logWarn("the loop device reports " + device +
                        " busy; forcing the detach of the read-only volume");
                if (unmount(MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
                    throwLastSystemError("cannot unmount " + point);
            }
            // The mount points mount made live beside the image.
            if (generated && where.parent_path() == canonicalOrSelf(image).parent_path()) {
                const RootFileAccess asRoot;
                ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
            }
        }
        clearLoop(device);
        logInfo("Detached " + device);
    }

    if (generated) {
        // The image and its folder are root's, as mount made them.
        const fs::path made = canonicalOrSelf(image);
        const RootFileAccess asRoot;
        removeGeneratedImage(made, backing);
    }
}

}  // namespace tvn
