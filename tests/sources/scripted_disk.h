#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "sources/raw_device_io.h"
#include "sources/wait_clock.h"

namespace tvn::test {

// A scripted disk and the clock of its time-outs, for the raw reader's tests.
// Fault regions make reads fail, stick or vanish; the clock's time moves only
// when every read in flight is blocked waiting for time (a stuck sector), and
// then only as far as the next deadline or the next read due to return. So
// time-outs are tested without waiting for them, and a read that is about to
// return is never overtaken by the clock.
class ScriptedDisk final : public RawDeviceIo, public WaitClock {
public:
    // eio, noMedium: the read fails. vanish: the read fails with EIO and the disk
    // is gone from then on. shortRead: reads end before the region (a read from
    // inside it gives end of file). stuckUntilReleased: the read blocks until
    // releaseAll. slow: the read returns, complete, delay after it started.
    enum class Fault { eio, noMedium, vanish, stuckUntilReleased, slow, shortRead };
    struct Region {
        std::uint64_t firstSector = 0;
        std::uint64_t sectorCount = 1;
        Fault fault = Fault::eio;
        std::chrono::milliseconds delay{0};  // slow: returns (with data) this long after it started
        int times = -1;                      // how many reads the fault hits; -1 for every read
    };

    ScriptedDisk(std::uint64_t size, std::uint32_t sectorSize, std::vector<Region> regions = {})
        : size_(size), sectorSize_(sectorSize), regions_(std::move(regions)) {}

    static std::uint8_t patternByte(std::uint64_t offset) {
        return static_cast<std::uint8_t>((offset * 7) ^ (offset >> 9) ^ 0x5A);
    }

    // Lets every stuck read return (with data) and stops slow ones from waiting.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        releasedAll_ = true;
        changed_.notify_all();
    }

    int duplicates() const { return duplicates_.load(); }
    int reads() const { return reads_.load(); }
    TimePoint start() const { return kStart; }
    void setOpenError(int error) { openError_ = error; }
    void setReportedGeometry(std::uint32_t sectorSize, std::uint64_t size) {
        reportedSectorSize_ = sectorSize;
        reportedSize_ = size;
    }

    // RawDeviceIo
    int openDevice(const std::filesystem::path&) override {
        if (openError_ != 0) {
            errno = openError_;
            return -1;
        }
        return 100;
    }
    int duplicate(int) override { return 200 + duplicates_++; }
    void closeDevice(int) override {}
    int logicalSectorSize(int, std::uint32_t& bytes) override {
        bytes = reportedSectorSize_.value_or(sectorSize_);
        return 0;
    }
    int physicalSectorSize(int, std::uint32_t& bytes) override {
        bytes = 4096;
        return 0;
    }
    int sizeBytes(int, std::uint64_t& bytes) override {
        bytes = reportedSize_.value_or(size_);
        return 0;
    }
    std::optional<DeviceIdentity> identify(int) override { return DeviceIdentity{8, 16, 42}; }
    bool isPresent(const DeviceIdentity&) override { return present_.load(); }

    ssize_t readAt(int, void* buffer, std::size_t length, std::uint64_t offset) override {
        ++reads_;
        std::unique_lock lock(mutex_);
        ++inFlight_;
        const auto finish = [&](ssize_t result, int error) {
            --inFlight_;
            changed_.notify_all();
            errno = error;
            return result;
        };
        if (!present_) return finish(-1, ENODEV);
        const std::uint64_t first = offset / sectorSize_;
        const std::uint64_t last = (offset + length - 1) / sectorSize_;
        for (std::uint64_t sector = first; sector <= last; ++sector) {
            Region* region = regionAt(sector);
            if (region == nullptr || region->times == 0) continue;
            if (region->times > 0) --region->times;
            const std::size_t good = static_cast<std::size_t>((sector - first) * sectorSize_);
            switch (region->fault) {
                case Fault::eio:
                    return finish(-1, EIO);
                case Fault::noMedium:
                    return finish(-1, ENOMEDIUM);
                case Fault::vanish:
                    present_ = false;
                    return finish(-1, EIO);
                case Fault::shortRead:
                    // The device ends early here: a read from the region gives end of file.
                    fill(buffer, good, offset);
                    return finish(static_cast<ssize_t>(good), 0);
                case Fault::stuckUntilReleased:
                case Fault::slow: {
                    const std::optional<TimePoint> due = region->fault == Fault::slow
                                                             ? std::optional<TimePoint>(now_ + region->delay)
                                                             : std::nullopt;
                    blocked_.push_back(due);
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return releasedAll_ || (due && now_ >= *due); });
                    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), due));
                    sector = last;  // the rest of this read is delivered
                    break;
                }
            }
        }
        fill(buffer, length, offset);
        return finish(static_cast<ssize_t>(length), 0);
    }

    // WaitClock
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& callerLock, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        for (;;) {
            if (ready()) return true;
            {
                std::lock_guard lock(mutex_);
                if (now_ >= deadline) return false;
                const bool allWaitingForTime = inFlight_ > 0 && blocked_.size() == inFlight_ && !releasedAll_;
                if (allWaitingForTime) {
                    TimePoint next = deadline;
                    for (const auto& due : blocked_)
                        if (due && *due < next) next = *due;
                    now_ = next;
                    changed_.notify_all();
                    if (now_ >= deadline &&
                        !std::any_of(blocked_.begin(), blocked_.end(),
                                     [&](const auto& due) { return due && *due <= now_; }))
                        return ready();
                }
            }
            cv.wait_for(callerLock, std::chrono::milliseconds(1));
        }
    }

private:
    static inline const TimePoint kStart{std::chrono::hours(1000)};

    Region* regionAt(std::uint64_t sector) {
        for (auto& r : regions_)
            if (sector >= r.firstSector && sector < r.firstSector + r.sectorCount) return &r;
        return nullptr;
    }
    static void fill(void* buffer, std::size_t length, std::uint64_t offset) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < length; ++i) out[i] = patternByte(offset + i);
    }

    const std::uint64_t size_;
    const std::uint32_t sectorSize_;
    std::vector<Region> regions_;
    std::optional<std::uint32_t> reportedSectorSize_;
    std::optional<std::uint64_t> reportedSize_;
    int openError_ = 0;
    std::atomic<bool> present_{true};
    std::atomic<int> duplicates_{0};
    std::atomic<int> reads_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_ = kStart;
    std::size_t inFlight_ = 0;
    std::vector<std::optional<TimePoint>>
        blocked_;  // due time of each blocked read; none when stuck for good
    bool releasedAll_ = false;
};

}  // namespace tvn::test
