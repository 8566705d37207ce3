/*
 * Reads a raw disk so that a hung read cannot hold up a timed request without limit. RawDiskReader
 * passes each request to ReaderState, which hands it to a worker thread and waits. When the time
 * runs out, the worker is abandoned with its descriptor and buffer, and the next request first
 * waits for that stuck read to return. read() recovers a failed block sector by sector,
 * zero-filling and recording what stays unreadable, while readAt() reports a single attempt and
 * changes no position or bad region.
 */
#include "sources/raw_disk_reader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

namespace {

using namespace std::chrono_literals;

constexpr auto kStuckPollInterval = 250ms;
constexpr auto kStuckWarningInterval = 30s;
constexpr auto kStuckGiveUp = 300s;
// With the 10 s sector limit that openDriveSource() passes, 30 time-outs in a row are 300 s
// without an answer.
constexpr std::uint32_t kSectorStallLimit = 30;
// O_DIRECT reads generally need memory aligned to the device's block size; 4096 suits 512-byte and
// 4096-byte sectors alike.
constexpr std::uint64_t kWorkerBufferAlignment = 4096;

// ENOMEDIUM: a card pulled from its reader or a disc ejected; nothing more
// will come from this source.
bool isSourceGoneError(int error) {
    return isDeviceGoneError(static_cast<unsigned>(error)) || error == ENOMEDIUM;
}

std::string wholeSeconds(std::uint32_t milliseconds) { return std::to_string(milliseconds / 1000); }

}  // namespace

// One read worker: its own thread, descriptor and buffer. Shared by the reader and
// the worker's thread; freed when the last of them lets go.
struct ReadWorker {
    explicit ReadWorker(std::shared_ptr<RawDeviceIo> deviceIo) : io(std::move(deviceIo)) {}
    ~ReadWorker() {
        // The descriptor is this worker's own duplicate. Closing it here, once the last reference
        // is gone, cannot pull it from under a running read.
        if (fd >= 0) io->closeDevice(fd);
    }
    ReadWorker(const ReadWorker&) = delete;
    ReadWorker& operator=(const ReadWorker&) = delete;

    std::shared_ptr<RawDeviceIo> io;
    // Guards the request, result and flag fields below. The buffer is filled outside the lock: the
    // reader touches it only after done is set, and the worker leaves it alone until the next
    // request.
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    int fd = -1;
    AlignedBuffer buffer;
    bool requestPending = false;
    std::uint64_t requestOffset = 0;
    std::uint64_t requestLength = 0;
    bool done = false;
    std::uint64_t bytesRead = 0;
    int error = 0;
    bool stop = false;
    bool abandoned = false;
};

namespace {

// Takes the shared pointer by value, so the worker's memory outlives a ReaderState that is
// destroyed while the read is still stuck.
void runReadWorker(std::shared_ptr<ReadWorker> worker) {
    std::unique_lock lock(worker->mutex);
    for (;;) {
        worker->wake.wait(lock, [&] { return worker->requestPending || worker->stop; });
        if (!worker->requestPending) return;  // stop
        worker->requestPending = false;
        // Copied under the lock, because the read below runs without it; holding it there would
        // keep the reader's timed wait from returning at its limit.
        const std::uint64_t offset = worker->requestOffset;
        const std::uint64_t length = worker->requestLength;
        lock.unlock();

        std::uint64_t got = 0;
        int error = 0;
        if (worker->buffer.size() < length) {
            try {
                worker->buffer = AlignedBuffer(length, kWorkerBufferAlignment);
            } catch (const ToolError&) {
                worker->buffer = AlignedBuffer();
                error = ENOMEM;
            }
        }
        // One call may return less than asked. With 4096 bytes wanted and 1024 received, the next
        // call asks for 3072 at offset + 1024.
        while (error == 0 && got < length) {
            const ssize_t n = worker->io->readAt(worker->fd, worker->buffer.data() + got,
                                                 static_cast<std::size_t>(length - got), offset + got);
            if (n > 0) {
                got += static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                // An interrupted call is repeated. A failure with errno 0 becomes EIO, since 0
                // would be taken for success and keep the loop running.
                error = errno != 0 ? errno : EIO;
            }
        }

        lock.lock();
        // Results and done are stored under one lock, so the waiting side never sees a finished
        // request with old values.
        worker->bytesRead = got;
        worker->error = error;
        worker->done = true;
        worker->wake.notify_all();
        if (worker->abandoned) return;
    }
}

}  // namespace

// The reader's device, its current worker and the workers abandoned to stuck reads.
struct ReaderState {
    enum class Outcome { done, error, timedOut };
    struct Result {
        Outcome outcome = Outcome::done;
        std::uint64_t bytes = 0;
        int error = 0;
    };

    // Hooks left empty get live defaults here, so the rest of the code calls them without
    // checking. The clock is held by reference and must outlive this object.
    ReaderState(RawReaderHooks hooksIn, std::string path)
        : hooks(std::move(hooksIn)),
          clock(hooks.clock != nullptr ? *hooks.clock : steadyWaitClock()),
          devicePath(std::move(path)) {
        if (!hooks.io) hooks.io = kernelDeviceIo();
        if (!hooks.checkCancel)
            hooks.checkCancel = [](std::string_view context) { throwIfCancelled(context); };
        if (!hooks.warn) hooks.warn = [](std::string_view message) { logWarn(message); };
    }

    ~ReaderState() {
        if (worker) {
            {
                std::lock_guard lock(worker->mutex);
                // A worker whose read ran out of time was moved to stuckWorkers, so the one left
                // in this slot is not held by such a read and can be joined.
                worker->stop = true;
            }
            worker->wake.notify_all();
            if (worker->thread.joinable()) worker->thread.join();
            worker.reset();
        }
        if (fd >= 0) hooks.io->closeDevice(fd);
        // Abandoned workers hold their own references and end when their read returns.
        stuckWorkers.clear();
    }

    // Without a known identity the device counts as present, so a missing identity alone never
    // leads to a disconnect report.
    bool devicePresent() { return !identity || hooks.io->isPresent(*identity); }

    // Holds back new reads until the abandoned one has returned. Each pass drops finished workers
    // and runs the cancel check; a warning comes about every 30 s, and after 300 s of this wait it
    // throws.
    void waitForStuckReads() {
        if (stuckWorkers.empty()) return;
        const auto waitStart = clock.now();
        auto lastWarning = waitStart;
        for (;;) {
            std::erase_if(stuckWorkers, [](const std::shared_ptr<ReadWorker>& w) {
                std::lock_guard lock(w->mutex);
                return w->done;
            });
            if (stuckWorkers.empty()) return;
            hooks.checkCancel("waiting for a stuck read to return");
            const auto now = clock.now();
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stuckSince).count();
            if (now - waitStart >= kStuckGiveUp)
                throw SourceUnresponsiveError(
                    devicePath + " stopped answering: a read of " + std::to_string(stuckLength) +
                    " bytes at offset " + std::to_string(stuckOffset) + " issued " + std::to_string(age) +
                    " s ago has not returned and Linux cannot cancel it. The capture is "
                    "checkpointed; reconnect or power-cycle the drive and resume.");
            if (now - lastWarning >= kStuckWarningInterval) {
                hooks.warn("waiting for " + devicePath + " to return a read of " +
                           std::to_string(stuckLength) + " bytes at offset " + std::to_string(stuckOffset) +
                           " issued " + std::to_string(age) +
                           " s ago; no further reads are issued until it does");
                lastWarning = now;
            }
            // The copied pointer keeps the worker alive during the wait. The 250 ms limit brings
            // the loop back to the cancel check even if the read never returns.
            const auto first = stuckWorkers.front();
            std::unique_lock lock(first->mutex);
            clock.waitUntil(first->wake, lock, now + kStuckPollInterval, [&] { return first->done; });
        }
    }

    // One request on the current worker; waits for stuck reads first. A timeOutMs of 0 waits without limit.
    Result read(std::uint64_t offset, std::uint64_t length, std::uint32_t timeoutMs, void* destination) {
        waitForStuckReads();
        // A new worker is needed at the first read and after each abandoned one. Its thread starts
        // after fd is set, because it uses that field without the lock.
        if (!worker) {
            auto fresh = std::make_shared<ReadWorker>(hooks.io);
            fresh->fd = hooks.io->duplicate(fd);
            if (fresh->fd < 0) throwLastSystemError("dup raw device descriptor");
            fresh->thread = std::thread(runReadWorker, fresh);
            worker = std::move(fresh);
        }
        std::unique_lock lock(worker->mutex);
        worker->requestOffset = offset;
        worker->requestLength = length;
        // Left set, done from the previous request would end the wait below at once and hand back
        // old data.
        worker->done = false;
        worker->requestPending = true;
        worker->wake.notify_all();
        const auto ready = [&] { return worker->done; };
        bool finished;
        if (timeoutMs == 0) {
            worker->wake.wait(lock, ready);
            finished = true;
        } else {
            finished = clock.waitUntil(worker->wake, lock, clock.now() + std::chrono::milliseconds(timeoutMs),
                                       ready);
        }
        if (finished) {
            if (worker->error != 0) return {Outcome::error, 0, worker->error};
            const std::uint64_t count = std::min(worker->bytesRead, length);
            // The copy is made by the calling thread, so a read that returns after its time-out
            // fills the worker's buffer and cannot write into the caller's memory.
            if (count != 0) std::memcpy(destination, worker->buffer.data(), count);
            return {Outcome::done, count, 0};
        }
        // Set while the lock is still held from the wait, so the worker has either finished in
        // time or will see this flag when it stores its result.
        worker->abandoned = true;
        lock.unlock();
        worker->thread.detach();
        stuckWorkers.push_back(std::move(worker));
        worker.reset();
        stuckOffset = offset;
        stuckLength = length;
        stuckSince = clock.now();
        return {Outcome::timedOut, 0, ETIMEDOUT};
    }

    RawReaderHooks hooks;
    WaitClock& clock;
    int fd = -1;
    std::string devicePath;
    std::optional<DeviceIdentity> identity;
    std::shared_ptr<ReadWorker> worker;
    std::vector<std::shared_ptr<ReadWorker>> stuckWorkers;
    std::uint64_t stuckOffset = 0;
    std::uint64_t stuckLength = 0;
    WaitClock::TimePoint stuckSince{};
};

RawDiskReader::RawDiskReader(const std::filesystem::path& devicePath, std::uint32_t sectorSize,
                             std::uint64_t size, std::uint32_t blockTimeoutMs, std::uint32_t sectorTimeoutMs,
                             RawReaderHooks hooks)
    : sectorSize_(sectorSize),
      physicalSectorSize_(sectorSize),
      size_(size),
      blockTimeoutMs_(blockTimeoutMs),
      sectorTimeoutMs_(sectorTimeoutMs) {
    if (sectorSize == 0) throw ToolError("RawDiskReader: sector size must be non-zero");
    const std::string path = pathToUtf8(devicePath);
    // Built before the open, so default hooks are in place and io refers to an object the state
    // keeps alive.
    auto state = std::make_unique<ReaderState>(std::move(hooks), path);
    RawDeviceIo& io = *state->hooks.io;
    state->fd = io.openDevice(devicePath);
    if (state->fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw ToolError(
                "open " + path + ": " + describeSystemError(static_cast<unsigned>(error)) +
                " (raw disk devices are readable only by root or the device's owner; run with sudo)");
        throwSystemError(static_cast<unsigned>(error), "open " + path);
    }
    // From here a failure destroys the state, which closes the descriptor.
    std::uint32_t blockSize = 0;
    if (const int error = io.logicalSectorSize(state->fd, blockSize); error != 0)
        throwSystemError(static_cast<unsigned>(error), "BLKSSZGET " + path);
    std::uint64_t deviceBytes = 0;
    if (const int error = io.sizeBytes(state->fd, deviceBytes); error != 0)
        throwSystemError(static_cast<unsigned>(error), "BLKGETSIZE64 " + path);
    if (blockSize != sectorSize)
        throw ToolError(
            path + " reports " + std::to_string(blockSize) +
            "-byte blocks but the selected drive was enumerated with " + std::to_string(sectorSize) +
            "-byte sectors; the disk number may now belong to a different device -- run list-drives "
            "again");
    if (deviceBytes != size)
        throw ToolError(
            path + " is " + std::to_string(deviceBytes) + " bytes but the selected drive was enumerated at " +
            std::to_string(size) +
            " bytes; the disk number may now belong to a different device -- run list-drives again");
    std::uint32_t physical = 0;
    // This query is optional: a failure, or a value below the logical size, leaves
    // physicalSectorSize_ at sectorSize.
    if (io.physicalSectorSize(state->fd, physical) == 0 && physical >= sectorSize)
        physicalSectorSize_ = physical;
    state->identity = io.identify(state->fd);
    state_ = std::move(state);
}

RawDiskReader::~RawDiskReader() = default;

void RawDiskReader::recordBadRegion(std::uint64_t offset, std::uint64_t length) {
    badBytes_ += length;
    appendBadRegion(badRegions_, offset, length);
}

void RawDiskReader::throwDisconnected(std::uint64_t offset, int error) const {
    throw DeviceDisconnectedError(
        "the source drive stopped answering at offset " + std::to_string(offset) + " (" + humanSize(offset) +
        "): " + describeSystemError(static_cast<unsigned>(error)) +
        " — it was unplugged or its bridge reset. The capture is checkpointed; reconnect "
        "the drive and resume.");
}

std::uint64_t RawDiskReader::read(void* buffer, std::uint64_t length) {
    if (position_ >= size_) return 0;
    const std::uint64_t n = std::min(length, size_ - position_);
    std::uint64_t request = n;
    // A partial last sector must still be read in full. With size 1000, 512-byte sectors and
    // position 512, n is 488 and request 512, so the buffer must hold 512 bytes although 488 are
    // returned.
    if (n % sectorSize_ != 0) {
        if (position_ + n != size_)
            throw ToolError("RawDiskReader::read: non-final read must be sector-aligned");
        request = (n / sectorSize_ + 1) * sectorSize_;
        if (length < request) throw ToolError("RawDiskReader::read: buffer too small for final sector");
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    ReaderState& state = *state_;

    const auto block = state.read(position_, request, blockTimeoutMs_, out);
    if (block.outcome == ReaderState::Outcome::done) {
        // Leaves out the padding of a partial last sector. A short block from a device still
        // present is returned as it is, and position_ moves by that amount.
        const std::uint64_t m = std::min(n, block.bytes);
        // A short block is what a disk that has just gone away delivers.
        if (block.bytes < request && !state.devicePresent()) throwDisconnected(position_, EIO);
        // Returning 0 would read as the end of the source, which position_ has not reached.
        if (m == 0)
            throw ToolError("RawDiskReader::read: zero-byte read before end of device at offset " +
                            std::to_string(position_));
        position_ += m;
        return m;
    }
    if (block.outcome == ReaderState::Outcome::error) {
        // Checked before recovery, or the sectors of an absent disk could be recorded as bad.
        if (isSourceGoneError(block.error) || !state.devicePresent())
            throwDisconnected(position_, block.error);
        state.hooks.warn("read error at offset " + std::to_string(position_) + " (" + humanSize(position_) +
                         "), " + describeSystemError(static_cast<unsigned>(block.error)) +
                         " — recovering sector-by-sector");
    } else {
        state.hooks.warn(
            "read timeout at offset " + std::to_string(position_) + " (" + humanSize(position_) + ") after " +
            wholeSeconds(blockTimeoutMs_) +
            "s — recovering sector-by-sector once the stuck read returns (Linux cannot cancel it)");
    }

    std::uint32_t stallCount = 0;
    std::uint64_t stallFirstOffset = 0;
    std::uint64_t badSectors = 0;
    // Goes over the whole block again in sector steps: a 4096-byte request with 512-byte sectors
    // becomes eight reads, each written to its own place in the buffer. position_ stays at the
    // block's start until the loop ends, so an exception leaves it there.
    for (std::uint64_t done = 0; done < request; done += sectorSize_) {
        const std::uint64_t offset = position_ + done;
        const auto sector = state.read(offset, sectorSize_, sectorTimeoutMs_, out + done);
        if (sector.outcome == ReaderState::Outcome::error && isSourceGoneError(sector.error))
            throwDisconnected(offset, sector.error);
        if (sector.outcome == ReaderState::Outcome::done && sector.bytes == sectorSize_) {
            stallCount = 0;
            continue;
        }
        if (sector.outcome != ReaderState::Outcome::timedOut && !state.devicePresent())
            throwDisconnected(offset, sector.outcome == ReaderState::Outcome::error ? sector.error : EIO);
        std::memset(out + done, 0, sectorSize_);
        recordBadRegion(offset, sectorSize_);
        ++badSectors;
        if (sector.outcome != ReaderState::Outcome::timedOut) {
            // Any answer, even an error, shows that the drive still responds, so the run of
            // time-outs starts over.
            stallCount = 0;
        } else if (stallCount == 0) {
            // The first time-out of a run counts as 1, so the exception comes with the thirtieth,
            // after its sector has been zeroed and recorded.
            stallFirstOffset = offset;
            stallCount = 1;
        } else if (++stallCount >= kSectorStallLimit) {
            throw SourceUnresponsiveError(
                std::to_string(stallCount) + " sector reads in a row, starting at offset " +
                std::to_string(stallFirstOffset) + " (" + humanSize(stallFirstOffset) +
                "), each ran out the " + wholeSeconds(sectorTimeoutMs_) +
                " s timeout without the drive answering. Either the USB bridge has stopped responding (an "
                "underpowered drive or port is a common cause), or this stretch of the disk is so damaged "
                "that a "
                "normal read would spend days on it. The capture is checkpointed: unplug the drive, "
                "reconnect it "
                "(to its own power supply or a port directly on the computer if it has one) and resume. If "
                "it "
                "stops at the same place again, the disk itself is damaged there: capture it with --rescue "
                "gentle, "
                "which reads around damage first and returns to it last.");
        }
    }
    const std::uint64_t delivered = std::min(n, request);
    position_ += delivered;
    if (badSectors != 0) state.hooks.warn(std::to_string(badSectors) + " bad sector(s) zeroed in this block");
    return delivered;
}

// Makes a single attempt and reports the outcome in the result; position_, the bad regions and the
// bad byte count stay as they were, so recovery is left to the caller.
RawReadResult RawDiskReader::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                    std::uint32_t timeoutMs) {
    if (offset > size_) throw ToolError("RawDiskReader::readAt: offset past end of device");
    if (offset % sectorSize_ != 0) throw ToolError("RawDiskReader::readAt: offset is not sector-aligned");
    RawReadResult result;
    if (length == 0 || offset == size_) {
        result.ok = true;
        return result;
    }
    length = std::min(length, size_ - offset);
    if (length % sectorSize_ != 0 && offset + length != size_)
        throw ToolError("RawDiskReader::readAt: non-final read must be sector-aligned");
    // Rounds up to whole sectors: 488 becomes (488 + 511) / 512 * 512 = 512, while 1024 stays
    // 1024.
    const std::uint64_t request = (length + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    ReaderState& state = *state_;
    // The request may run past the caller's length when the last sector is partial;
    // read into a bounce copy then, so the caller's buffer is never overrun.
    AlignedBuffer bounce;
    void* target = buffer;
    if (request != length) {
        bounce = AlignedBuffer(request, kWorkerBufferAlignment);
        target = bounce.data();
    }
    const auto outcome = state.read(offset, request, timeoutMs, target);
    switch (outcome.outcome) {
        case ReaderState::Outcome::done:
            if (outcome.bytes >= length) {
                if (target != buffer) std::memcpy(buffer, target, length);
                result.ok = true;
                result.bytes = length;
            } else {
                // A short read carries no error number of its own, so EIO stands for it, and
                // presence decides whether the device is gone.
                result.error = EIO;
                result.gone = !state.devicePresent();
            }
            break;
        case ReaderState::Outcome::error:
            result.error = outcome.error;
            // Error numbers that mean a lost device are enough by themselves; a plain EIO may also
            // be a bad sector, so presence decides.
            result.gone =
                isSourceGoneError(outcome.error) || (outcome.error == EIO && !state.devicePresent());
            break;
        case ReaderState::Outcome::timedOut:
            result.timedOut = true;
            result.error = ETIMEDOUT;
            break;
    }
    return result;
}

void RawDiskReader::seekTo(std::uint64_t offset) {
    if (offset % sectorSize_ != 0)
        throw ToolError("RawDiskReader::seekTo: offset " + std::to_string(offset) + " is not sector-aligned");
    if (offset > size_)
        throw ToolError("RawDiskReader::seekTo: offset " + std::to_string(offset) + " past end of device");
    // Both checks come before the assignment, so a refused seek leaves the position unchanged.
    position_ = offset;
}

}  // namespace tvn
