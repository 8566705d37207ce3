#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sources/block_source.h"
#include "sources/raw_device_io.h"
#include "sources/wait_clock.h"

namespace tvn {

struct ReaderState;

// What a raw disk reader uses besides the device path; each empty member takes
// the live default. Tests replace them to script a device, move time and cancel.
struct RawReaderHooks {
    std::shared_ptr<RawDeviceIo> io;                    // default: kernelDeviceIo()
    WaitClock* clock = nullptr;                         // default: steadyWaitClock(); must outlive the reader
    std::function<void(std::string_view)> checkCancel;  // default: throwIfCancelled
    std::function<void(std::string_view)> warn;         // default: logWarn
};

// The BlockSource of a physical whole disk, read through its device node with the
// page cache bypassed. Every read runs on a worker thread and is waited for only
// up to a time-out; a timed-out read is abandoned with its thread (the kernel
// cannot cancel it) and no further read is issued until it returns. A block that
// fails or times out is read again sector by sector: unreadable sectors become
// zeros and bad regions. A device that goes away (ENXIO, ENODEV, ENOMEDIUM, or an
// I/O error or short read after which sysfs no longer lists the same disk) throws
// DeviceDisconnectedError; a device that stops answering throws
// SourceUnresponsiveError. Used by one thread at a time.
class RawDiskReader final : public BlockSource {
public:
    // Opens the device and checks that its logical sector size and size are the
    // enumerated ones; throws ToolError naming the failed step or the mismatch.
    // No worker thread exists until the first read.
    RawDiskReader(const std::filesystem::path& devicePath, std::uint32_t sectorSize, std::uint64_t size,
                  std::uint32_t blockTimeoutMs, std::uint32_t sectorTimeoutMs, RawReaderHooks hooks = {});
    // Stops and joins the current worker; abandoned workers end on their own when
    // their read returns.
    ~RawDiskReader() override;
    RawDiskReader(const RawDiskReader&) = delete;
    RawDiskReader& operator=(const RawDiskReader&) = delete;

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    // A time-out of 0 waits without limit.
    RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                         std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<BadRegion>& badRegions() const override { return badRegions_; }
    std::uint64_t badBytes() const override { return badBytes_; }

    // The device's physical sector size (the logical one when it reports none).
    std::uint32_t physicalSectorSize() const { return physicalSectorSize_; }
    std::uint32_t blockTimeoutMs() const { return blockTimeoutMs_; }
    std::uint32_t sectorTimeoutMs() const { return sectorTimeoutMs_; }

private:
    void recordBadRegion(std::uint64_t offset, std::uint64_t length);
    [[noreturn]] void throwDisconnected(std::uint64_t offset, int error) const;

    std::unique_ptr<ReaderState> state_;
    std::uint32_t sectorSize_;
    std::uint32_t physicalSectorSize_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint32_t blockTimeoutMs_;
    std::uint32_t sectorTimeoutMs_;
    std::vector<BadRegion> badRegions_;
    std::uint64_t badBytes_ = 0;
};

}  // namespace tvn
