#include "verify/mount_archive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/image_rebuild.h"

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
    const FileDescriptor loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loop.isOpen()) throwLastSystemError("cannot open " + device);
    if (::ioctl(loop.get(), LOOP_CLR_FD) != 0 && errno != ENXIO)
        throwLastSystemError("cannot detach " + device);
}

// Filesystem types tried in turn, each with the options that keep it from
// replaying a journal onto the image.
struct MountType {
    const char* type;
    const char* options;
};
constexpr MountType kMountTypes[] = {
    {"ext4", "noload"}, {"xfs", "norecovery"}, {"btrfs", "nologreplay"}, {"vfat", ""},
    {"exfat", ""},      {"ntfs3", ""},         {"hfsplus", ""},          {"hfs", ""},
    {"iso9660", ""},    {"udf", ""},           {"squashfs", ""},         {"erofs", ""},
};

std::set<std::string> kernelFilesystems() {
    std::set<std::string> types;
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("nodev", 0) == 0) continue;
        const std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos) types.insert(line.substr(start));
    }
    return types;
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

// Everything one mount call has made, undone in reverse on failure.
class MountWork {
public:
    ~MountWork() {
        if (committed_) return;
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            try {
                clearLoop(*it);
            } catch (const ToolError& error) {
                logWarn(error.what());
            }
        }
        for (const fs::path& dir : mountDirs_) ::rmdir(dir.c_str());
        if (!image_.empty()) {
            std::error_code ec;
            fs::remove(image_, ec);
            if (ec)
                logWarn("failed to remove incomplete temp image " + pathToUtf8(image_) + ": " + ec.message());
        }
        if (!folder_.empty()) ::rmdir(folder_.c_str());  // stays when a gap list is in it
    }

    void commit() { committed_ = true; }

    fs::path folder_;
    fs::path image_;
    std::vector<std::string> devices_;
    std::vector<fs::path> mountDirs_;
    std::vector<std::string> mounts_;

private:
    bool committed_ = false;
};

// A folder whose owner is root or the user running mount, and that no one else
// can change: the private folder inside it must stay where it was made.
void checkTempFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throwLastSystemError("cannot use temporary folder " + pathToUtf8(folder));
    const bool ownerOk = info.st_uid == ::geteuid() || info.st_uid == 0 ||
                         (invokingUser().known && info.st_uid == invokingUser().uid);
    const bool othersCannotRename =
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(info.st_mode) || !ownerOk || !othersCannotRename)
        throw ToolError("temporary folder " + pathToUtf8(folder) +
                        " must be a folder owned by root or by you that others cannot write to");
}

std::string randomImageName() {
    std::random_device device("/dev/urandom");
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    char name[64];
    std::snprintf(name, sizeof name, "tvn-mount-%llx.img", static_cast<unsigned long long>(value));
    return name;
}

// Mounts one device read-only under the private folder; the mount point, or empty
// when no filesystem type this kernel has accepts it.
std::string mountDevice(const std::string& device, int folderFd, const fs::path& folder, unsigned index,
                        MountWork& work) {
    const std::string dirName = "volume-" + std::to_string(index);
    if (::mkdirat(folderFd, dirName.c_str(), 0700) != 0) throwLastSystemError("cannot create a mount point");
    const fs::path point = folder / dirName;
    work.mountDirs_.push_back(point);
    const FileDescriptor dirFd(
        ::openat(folderFd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.isOpen()) throwLastSystemError("cannot open the mount point " + pathToUtf8(point));
    // Through the open folder, so the mount lands exactly on the folder made here.
    const std::string target = "/proc/self/fd/" + std::to_string(dirFd.get());
    const std::set<std::string> available = kernelFilesystems();
    for (const MountType& type : kMountTypes) {
        if (available.count(type.type) == 0) continue;
        if (::mount(device.c_str(), target.c_str(), type.type, MS_RDONLY | MS_NOSUID | MS_NODEV,
                    type.options) == 0) {
            work.mounts_.push_back(pathToUtf8(point));
            return pathToUtf8(point);
        }
    }
    return {};
}

}  // namespace

std::string mountArchive(const fs::path& archive, const fs::path& tempFolder, bool salvage) {
    ensureDirectory(tempFolder);
    checkTempFolder(tempFolder);
    MountWork work;
    std::string pattern = pathToUtf8(tempFolder / "tvn-mount-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
        throwLastSystemError("cannot create a private folder in " + pathToUtf8(tempFolder));
    work.folder_ = pattern;
    const FileDescriptor folderFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.isOpen()) throwLastSystemError("cannot open " + pattern);

    const std::string name = randomImageName();
    const fs::path image = work.folder_ / name;
    const FileDescriptor imageFd(
        ::openat(folderFd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!imageFd.isOpen()) throwLastSystemError("cannot create " + pathToUtf8(image));
    work.image_ = image;

    SalvageReport report;
    decompressArchiveToDescriptor(archive, imageFd.get(), image, salvage ? &report : nullptr);
    const std::string imageText = pathToUtf8(image);
    const std::string device = attachLoop(imageFd.get(), imageText, 0, 0, true);
    work.devices_.push_back(device);

    // The kernel's own partitions when it read the table; else the volumes found
    // here, each on a loop device of its own over its window of the image.
    std::vector<std::string> volumes;
    for (const std::string& part : kernelPartitions(fs::path(device).filename().string()))
        volumes.push_back("/dev/" + part);
    if (volumes.empty()) {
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
        for (const ImageVolume& volume : found) {
            if (volume.offset == 0 && volume.length == size) continue;  // the whole device itself
            const std::string part =
                attachLoop(imageFd.get(), imageText, volume.offset, volume.length, false);
            work.devices_.push_back(part);
            volumes.push_back(part);
        }
    }
    if (volumes.empty()) volumes.push_back(device);

    MountedImage mounted;
    mounted.device = device;
    unsigned index = 0;
    for (const std::string& volume : volumes) {
        const std::string point = mountDevice(volume, folderFd.get(), work.folder_, ++index, work);
        if (!point.empty()) mounted.mountPoints.push_back(point);
    }
    for (const fs::path& dir : work.mountDirs_) {
        if (std::find(mounted.mountPoints.begin(), mounted.mountPoints.end(), pathToUtf8(dir)) ==
            mounted.mountPoints.end())
            ::rmdir(dir.c_str());
    }
    work.commit();
    gLastMounted = mounted;

    logInfo("Attached archive image read-only as " + device + ": " + imageText);
    if (mounted.mountPoints.empty()) {
        logInfo(
            "No volume was mounted: this computer cannot mount the filesystem in this image. The raw "
            "device " +
            device + " is attached read-only for forensic or third-party tools.");
    }
    for (const std::string& point : mounted.mountPoints) logInfo("Mounted read-only at " + point);
    return imageText;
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

    for (const std::string& name : devices) {
        const std::string device = "/dev/" + name;
        std::set<dev_t> numbers{deviceNumber(name)};
        for (const std::string& part : kernelPartitions(name)) numbers.insert(deviceNumber(part));
        numbers.erase(0);
        for (const std::string& point : mountsOfDevices(numbers)) {
            if (::umount2(point.c_str(), 0) != 0) {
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
                if (::umount2(point.c_str(), MNT_DETACH) != 0)
                    throwLastSystemError("cannot unmount " + point);
            }
            // The mount points mount made live beside the image.
            if (generated && fs::path(point).parent_path() == canonicalOrSelf(image).parent_path())
                ::rmdir(point.c_str());
        }
        clearLoop(device);
        logInfo("Detached " + device);
    }

    if (generated) {
        std::error_code ec;
        fs::remove(image, ec);
        if (ec) {
            logWarn("Detached image but failed to remove temp file " + pathToUtf8(image) + ": " +
                    ec.message());
        } else {
            logInfo("Removed temp image file " + pathToUtf8(image));
            const fs::path folder = image.parent_path();
            if (pathToUtf8(folder.filename()).rfind(kImagePrefix, 0) == 0) ::rmdir(folder.c_str());
        }
    }
}

}  // namespace tvn
