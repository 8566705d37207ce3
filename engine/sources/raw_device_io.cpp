/*
 * Carries out the raw disk reader's device calls with Linux system calls. Opening, duplicating and
 * reading report failure as -1 with errno, the geometry queries as a returned error number.
 * identify() captures the device number and disk sequence, and isPresent() later looks that number
 * up in sysfs to tell whether the same disk is still there. The sysfs roots are the only member,
 * and no call changes them.
 */
#include "sources/raw_device_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "util/invoking_user_access.h"

namespace tvn {

namespace {

class KernelDeviceIo final : public RawDeviceIo {
public:
    explicit KernelDeviceIo(sysdisk::Roots roots) : roots_(std::move(roots)) {}

    int openDevice(const std::filesystem::path& path) override {
        const RootFileAccess asRoot;
        // A drive's node under /dev, where only root makes names; the reader checks its identity after.
        return ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    }
    // The duplicate shares the open file description, and with it O_DIRECT, but can be closed on
    // its own.
    int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
    void closeDevice(int fd) override {
        if (fd >= 0) ::close(fd);
    }
    ssize_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) override {
        // pread leaves the shared file offset alone, so reads on duplicated descriptors cannot
        // disturb one another's position.
        return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    }
    int logicalSectorSize(int fd, std::uint32_t& bytes) override {
        int value = 0;
        if (::ioctl(fd, BLKSSZGET, &value) != 0) return errno;
        bytes = static_cast<std::uint32_t>(value);
        return 0;
    }
    int physicalSectorSize(int fd, std::uint32_t& bytes) override {
        unsigned int value = 0;
        if (::ioctl(fd, BLKPBSZGET, &value) != 0) return errno;
        bytes = value;
        return 0;
    }
    int sizeBytes(int fd, std::uint64_t& bytes) override {
        std::uint64_t value = 0;
        if (::ioctl(fd, BLKGETSIZE64, &value) != 0) return errno;
        bytes = value;
        return 0;
    }
    std::optional<DeviceIdentity> identify(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
        DeviceIdentity identity;
        identity.major = ::major(st.st_rdev);
        identity.minor = ::minor(st.st_rdev);
        std::uint64_t sequence = 0;
        // A kernel without this ioctl fails the call, and sysfs is asked next. If neither answers,
        // diskSequence stays empty.
        if (::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0) {
            identity.diskSequence = sequence;
        } else if (const auto node = sysdisk::blockNodeByDevNumber(identity.major, identity.minor, roots_)) {
            if (const auto value = sysdisk::readUnsigned(node->wholePath / "diskseq"))
                identity.diskSequence = value;
        }
        return identity;
    }
    bool isPresent(const DeviceIdentity& identity) override {
        const auto node = sysdisk::blockNodeByDevNumber(identity.major, identity.minor, roots_);
        if (!node) return false;
        if (!identity.diskSequence) return true;
        // A disk swapped at the same number, say sequence 7 replaced by 9, fails this comparison.
        return sysdisk::readUnsigned(node->wholePath / "diskseq") == identity.diskSequence;
    }

private:
    sysdisk::Roots roots_;
};

}  // namespace

std::shared_ptr<RawDeviceIo> kernelDeviceIo(const sysdisk::Roots& roots) {
    return std::make_shared<KernelDeviceIo>(roots);
}

}  // namespace tvn
