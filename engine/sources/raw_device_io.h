#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "sources/sysdisk/sysfs.h"

namespace tvn {

// Which device a descriptor reads: its device number and the kernel's diskseq of
// its whole disk (unique per boot, so a new disk at the same number differs).
struct DeviceIdentity {
    unsigned major = 0;
    unsigned minor = 0;
    std::optional<std::uint64_t> diskSequence;
};

// The device calls of the raw disk reader. The live implementation talks to the
// kernel; tests give a scripted device. Calls may come from several threads at
// once (the reader's thread and its read workers); an implementation is shared by
// its workers and lives until the last abandoned read has returned.
class RawDeviceIo {
public:
    virtual ~RawDeviceIo() = default;
    // Opens read-only, bypassing the page cache, close-on-exec; -1 with errno set on failure.
    virtual int openDevice(const std::filesystem::path& path) = 0;
    // A close-on-exec duplicate; -1 with errno set on failure.
    virtual int duplicate(int fd) = 0;
    virtual void closeDevice(int fd) = 0;
    // One positioned read: bytes read, 0 at the end, -1 with errno set on failure.
    virtual ssize_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) = 0;
    // Geometry queries: 0 on success, else the error number.
    virtual int logicalSectorSize(int fd, std::uint32_t& bytes) = 0;
    virtual int physicalSectorSize(int fd, std::uint32_t& bytes) = 0;
    virtual int sizeBytes(int fd, std::uint64_t& bytes) = 0;
    // The identity of the open device; none when it cannot be told.
    virtual std::optional<DeviceIdentity> identify(int fd) = 0;
    // True while the device with that identity is still attached (sysfs still lists
    // its device number, with the same diskseq when one was known).
    virtual bool isPresent(const DeviceIdentity& identity) = 0;
};

// The kernel's block device calls: O_DIRECT reads, BLKSSZGET, BLKPBSZGET,
// BLKGETSIZE64, BLKGETDISKSEQ, and presence through sysfs below roots.sys.
std::shared_ptr<RawDeviceIo> kernelDeviceIo(const sysdisk::Roots& roots = {});

}  // namespace tvn
