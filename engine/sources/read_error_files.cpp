#include "sources/read_error_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "sources/sysdisk/mount_table.h"
#include "sources/sysdisk/whole_disk.h"
#include "util/cancel.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr const char* kCancelContext = "mapping read errors to files";
constexpr std::uint64_t kSysfsSectorBytes = 512;  // sysfs start and size count 512-byte units on every disk
constexpr std::uint32_t kExtentsPerQuery = 256;
constexpr std::size_t kMaxOpenDirectories = 256;  // deeper folders are counted as failed steps

// A filesystem mounted from the disk, with where its device lies on the whole disk.
struct VolumeOnDisk {
    sysdisk::MountEntry mount;  // the table's line, to find the very mount again
    std::string mountPoint;
    std::string device;  // kernel name
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Filesystems whose extent addresses live in a space of their own (btrfs maps
// its logical addresses to devices through chunks), so they say nothing about
// where the bytes sit on one disk.
bool hasLogicalExtents(const std::string& type) { return type == "btrfs" || type == "bcachefs"; }

// Where a mounted device sits on the whole disk; nothing when it is not on the
// disk; an error text when it is but its offset is unknown.
std::variant<std::monostate, VolumeOnDisk, std::string> locateVolume(const sysdisk::MountEntry& entry,
                                                                     const sysdisk::BlockNode& wholeDisk,
                                                                     std::int32_t diskNumber,
                                                                     const sysdisk::Roots& roots) {
    const auto node = sysdisk::mountedBlockNode(entry, roots);
    if (!node) return std::monostate{};
    if (node->wholeName == wholeDisk.name) {
        VolumeOnDisk volume{entry, entry.mountPoint, node->name, entry.filesystemType, 0, 0};
        const auto size = sysdisk::readUnsigned(node->path / "size");
        if (!size) return node->name + " has no size in sysfs";
        volume.length = *size * kSysfsSectorBytes;
        if (node->isPartition) {
            const auto start = sysdisk::readUnsigned(node->path / "start");
            if (!start)
                return node->name + " has no start in sysfs, so its offset on " + wholeDisk.name +
                       " is unknown";
            volume.offset = *start * kSysfsSectorBytes;
        }
        return volume;
    }
    std::set<std::int32_t> beneath;
    bool complete = true;
    sysdisk::collectWholeDisksBeneath(*node, beneath, complete);
    if (beneath.count(diskNumber) == 0) return std::monostate{};
    return node->name +
           " is built on other block devices (device mapper or RAID), so it has no single offset on " +
           wholeDisk.name;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Asks a file for its physical extents, a batch at a time, into a buffer kept
// for the whole scan.
class ExtentQuery {
public:
    ExtentQuery()
        : words_((sizeof(fiemap) + kExtentsPerQuery * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1) {}

    // Appends (disk offset, length) for every extent of the file's first size
    // bytes that has a place on the device. Returns 0, or the errno of the failed
    // query. Delayed or unknown extents have no place yet and are left out; the
    // part of an extent beyond the file's end holds no data of it and is cut off.
    int map(int fd, std::uint64_t size, std::uint64_t volumeOffset,
            std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
        auto* query = reinterpret_cast<fiemap*>(words_.data());
        std::uint64_t start = 0;
        while (start < size) {
            std::memset(query, 0, sizeof(fiemap));
            query->fm_start = start;
            query->fm_length = size - start;
            query->fm_flags = 0;  // never FIEMAP_FLAG_SYNC: it would write the file's data out to the disk
            query->fm_extent_count = kExtentsPerQuery;
            if (::ioctl(fd, FS_IOC_FIEMAP, query) != 0) {
                const int error = errno;
                if (error == ERANGE || error == EFBIG) return 0;  // beyond what the call can address
                return error;
            }
            if (query->fm_mapped_extents == 0) break;
            std::uint64_t next = start;
            bool last = false;
            for (std::uint32_t i = 0; i < query->fm_mapped_extents; ++i) {
                const fiemap_extent& extent = query->fm_extents[i];
                next = std::max<std::uint64_t>(next, extent.fe_logical + extent.fe_length);
                last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
                if ((extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) != 0) continue;
                if (extent.fe_logical >= size || extent.fe_length == 0) continue;
                const std::uint64_t length =
                    std::min<std::uint64_t>(extent.fe_length, size - extent.fe_logical);
                extents.emplace_back(volumeOffset + extent.fe_physical, length);
            }
            if (last || next <= start) break;
            start = next;
        }
        return 0;
    }

private:
    std::vector<std::uint64_t> words_;  // 8-byte aligned room for the header and the extents
};

struct ScanCounts {
    std::uint64_t considered = 0;
    std::uint64_t mapped = 0;
    std::uint64_t denied = 0;
    std::uint64_t failedFiles = 0;
    std::uint64_t failedSteps = 0;
    std::uint64_t mapFailures = 0;
    int firstMapError = 0;
};

bool isUnsupportedQuery(int error) { return error == EOPNOTSUPP || error == ENOTTY; }

class VolumeScan {
public:
    VolumeScan(const VolumeOnDisk& volume, const std::vector<BadRegion>& regions,
               std::vector<AffectedFile>& out)
        : volume_(volume), regions_(regions), out_(out) {}

    void run() {
        if (findOverlaps(volume_.offset, volume_.length, regions_).empty()) {
            logInfo("Skipping " + volume_.mountPoint + " (" + volume_.device +
                    "): no read errors fall inside it");
            return;
        }
        logInfo("Scanning " + volume_.mountPoint + " (" + volume_.device + ", " + volume_.type +
                " at disk offset " + std::to_string(volume_.offset) +
                ") for files affected by read errors...");
        if (hasLogicalExtents(volume_.type)) {
            logWarn(
                "  " + volume_.mountPoint + " (" + volume_.type +
                ") reports logical, not physical, extents through FS_IOC_FIEMAP, so read errors inside it "
                "cannot be attributed to files");
            return;
        }
        // The mount point is reached through descriptors, and scanned only when
        // what was opened is the root of the mount the table listed: a folder or
        // link put on the way, or a mount gone meanwhile, is never scanned with
        // root's rights.
        const std::optional<sysdisk::MountPointEntry> point =
            sysdisk::openMountPointFolder(volume_.mountPoint);
        FileHandle rootFd(point ? ::openat(point->folder.get(), point->name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                : -1);
        struct stat root {};
        if (rootFd.get() < 0 || ::fstat(rootFd.get(), &root) != 0 ||
            !sysdisk::isRootOfMount(rootFd.get(), volume_.mount)) {
            const int error = errno;
            if (error != 0)
                logWarn("cannot stat " + volume_.mountPoint + ": " +
                        describeSystemError(static_cast<unsigned>(error)));
            else
                logWarn("cannot scan " + volume_.mountPoint +
                        ": another filesystem now sits on this mount point");
            return;
        }
        rootDevice_ = root.st_dev;
        DirHandle rootDir(rootFd.get() >= 0 ? ::fdopendir(rootFd.get()) : nullptr);
        if (!rootDir) {
            logWarn("cannot enumerate " + volume_.mountPoint + ": " +
                    describeSystemError(static_cast<unsigned>(errno)));
            return;
        }
        rootFd.release();
        if (!walk(std::move(rootDir))) return;
        summarise();
    }

private:
    struct Frame {
        DirHandle dir;
        std::string relative;
    };

    // False when the filesystem turned out unable to report extents at all.
    bool walk(DirHandle root) {
        std::vector<Frame> stack;
        stack.push_back({std::move(root), {}});
        while (!stack.empty()) {
            DIR* dir = stack.back().dir.get();
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) ++counts_.failedSteps;
                stack.pop_back();
                continue;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string relative =
                stack.back().relative.empty() ? name : stack.back().relative + "/" + name;
            struct stat st {};
            if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++counts_.failedFiles;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != rootDevice_) continue;  // another filesystem is mounted there
                if (stack.size() >= kMaxOpenDirectories) {
                    ++counts_.failedSteps;
                } else if (auto child = openDirectory(dir, name, st)) {
                    stack.push_back({std::move(child), relative});
                }
            } else if (S_ISREG(st.st_mode) && st.st_dev == rootDevice_) {
                if (++counts_.considered % 256 == 0) throwIfCancelled(kCancelContext);
                if (!mapFile(dir, name, relative, st)) return false;
            }
        }
        return true;
    }

    DirHandle openDirectory(DIR* parent, const std::string& name, const struct stat& expected) {
        FileHandle fd(::openat(::dirfd(parent), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) {
            if (errno != EACCES && errno != EPERM) ++counts_.failedSteps;  // denied folders are passed over
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
            ++counts_.failedSteps;  // replaced between the look and the open
            return nullptr;
        }
        DirHandle dir(::fdopendir(fd.get()));
        if (!dir) {
            ++counts_.failedSteps;
            return nullptr;
        }
        fd.release();
        return dir;
    }

    // False when the filesystem cannot report extents.
    bool mapFile(DIR* parent, const std::string& name, const std::string& relative,
                 const struct stat& expected) {
        FileHandle fd(
            ::openat(::dirfd(parent), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EACCES || errno == EPERM) {
                ++counts_.denied;
            } else {
                ++counts_.failedFiles;
            }
            return true;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.st_dev ||
            st.st_ino != expected.st_ino) {
            ++counts_.failedFiles;
            return true;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        extents_.clear();
        const int error = query_.map(fd.get(), size, volume_.offset, extents_);
        if (error != 0) {
            if (isUnsupportedQuery(error)) {
                logWarn("  " + volume_.mountPoint + " (" + volume_.type +
                        ") does not support FS_IOC_FIEMAP on this kernel, so read errors inside it cannot be "
                        "attributed to files");
                return false;
            }
            if (counts_.mapFailures++ == 0) counts_.firstMapError = error;
            return true;
        }
        ++counts_.mapped;
        AffectedFile file;
        for (const auto& [offset, length] : extents_) {
            const auto hits = findOverlaps(offset, length, regions_);
            file.regions.insert(file.regions.end(), hits.begin(), hits.end());
        }
        if (!file.regions.empty()) {
            file.volume = volume_.mountPoint;
            file.path = genericPathUtf8(utf8ToPath(relative));
            file.size = size;
            out_.push_back(std::move(file));
        }
        return true;
    }

    void summarise() {
        const std::string& where = volume_.mountPoint;
        logInfo("  " + where + ": " + std::to_string(counts_.mapped) + " of " +
                std::to_string(counts_.considered) + " files mapped");
        if (counts_.mapFailures != 0)
            logWarn("  " + where + " (" + volume_.type + "): " + std::to_string(counts_.mapFailures) +
                    " file(s) could not be mapped because FS_IOC_FIEMAP failed: " +
                    describeSystemError(static_cast<unsigned>(counts_.firstMapError)));
        if (counts_.denied != 0)
            logWarn("  " + where + ": " + std::to_string(counts_.denied) +
                    " file(s) could not be opened (permission denied) and were not mapped");
        if (counts_.failedFiles != 0 || counts_.failedSteps != 0)
            logWarn("  " + where + ": " + std::to_string(counts_.failedFiles) + " file(s) and " +
                    std::to_string(counts_.failedSteps) + " directory step(s) failed and were not mapped");
    }

    const VolumeOnDisk& volume_;
    const std::vector<BadRegion>& regions_;
    std::vector<AffectedFile>& out_;
    dev_t rootDevice_ = 0;
    ScanCounts counts_;
    ExtentQuery query_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents_;
};

}  // namespace

std::vector<BadRegion> findOverlaps(std::uint64_t offset, std::uint64_t length,
                                    const std::vector<BadRegion>& regions) {
    std::vector<BadRegion> hits;
    const std::uint64_t end = offset + length;
    for (const auto& region : regions)
        if (region.offset < end && region.offset + region.length > offset) hits.push_back(region);
    return hits;
}

std::vector<AffectedFile> mapBadRegionsToFiles(std::int32_t diskNumber, const std::vector<BadRegion>& regions,
                                               const sysdisk::Roots& roots) {
    std::vector<AffectedFile> affected;
    if (regions.empty()) return affected;

    const auto wholeDisk = sysdisk::findWholeDisk(diskNumber, roots);
    const std::string wholeName = wholeDisk ? wholeDisk->name : "disk " + std::to_string(diskNumber);
    std::vector<VolumeOnDisk> volumes;
    const auto mounts = sysdisk::readMountTable(roots);
    if (!mounts) {
        logWarn("the mount table " + pathToUtf8(roots.mountinfo) + " returned no mounted filesystems");
    } else if (wholeDisk) {
        std::set<std::string> seen;
        for (const auto& entry : *mounts) {
            auto located = locateVolume(entry, *wholeDisk, diskNumber, roots);
            if (auto* error = std::get_if<std::string>(&located)) {
                logWarn("cannot map read errors to files on " + entry.mountPoint + " (" + entry.source +
                        "): " + *error);
            } else if (auto* volume = std::get_if<VolumeOnDisk>(&located)) {
                // A filesystem mounted in several places is scanned once, where it was mounted first.
                if (seen.insert(volume->device).second) volumes.push_back(std::move(*volume));
            }
        }
    }
    if (volumes.empty()) {
        logWarn("no mounted volumes found on " + wholeName + " — cannot map bad regions to files");
        return affected;
    }
    for (const auto& volume : volumes) {
        throwIfCancelled(kCancelContext);
        // The source drive's own volumes: read with root's rights, as the drive is.
        const RootFileAccess asRoot;
        VolumeScan(volume, regions, affected).run();
    }
    return affected;
}

}  // namespace tvn
