#include "capture/rescue_acquisition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture/chunk_sink.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::string_view kRescueContext = "rescue imaging";
constexpr std::uint64_t kSpoolReadBytes = 16777216;

// The spool as the pass engine writes it: at range-relative offsets.
class Spool {
public:
    explicit Spool(const std::filesystem::path& path) : path_(path), fd_(create(path)) {}

    void writeAt(std::uint64_t offset, const void* data, std::uint64_t size) {
        if (writeFullyAt(fd_.get(), data, static_cast<std::size_t>(size), offset) != 0)
            throw ToolError("failed to write rescue spool " + pathToUtf8(path_));
    }

    void close() {
        if (!fd_.close()) throw ToolError("failed to flush rescue spool " + pathToUtf8(path_));
    }

private:
    // The archive directory may belong to the user while the engine runs as root:
    // a leftover spool (possibly a planted link) is unlinked, never followed.
    static int create(const std::filesystem::path& path) {
        unlinkInFolder(path);
        const int fd = openInFolder(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600).release();
        if (fd < 0) throw ToolError("failed to create rescue spool " + pathToUtf8(path));
        return fd;
    }

    std::filesystem::path path_;
    FileDescriptor fd_;
};

std::uint64_t roundDownTo(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }

void checkCancelAndPause(const RescueOptions& options) {
    throwIfCancelled(kRescueContext);
    if (!isPauseRequested()) return;
    if (options.pauseHook)
        options.pauseHook();
    else
        waitForResumeOrCancel(kRescueContext);
}

void throwIfGone(const RawReadResult& result, std::uint64_t offset) {
    if (result.gone)
        throw DeviceDisconnectedError("the source drive stopped answering at offset " +
                                      std::to_string(offset) +
                                      " during rescue: it was unplugged or its bridge reset. The capture is "
                                      "checkpointed; reconnect the drive and resume.");
}

// The pass engine's state for one range.
class RangeRescue {
public:
    RangeRescue(BlockSource& source, std::uint64_t offset, std::uint64_t length, Spool& spool,
                const RescueOptions& options)
        : source_(source),
          offset_(offset),
          length_(length),
          end_(offset + length),
          sector_(source.sectorSize()),
          spool_(spool),
          options_(options),
          blockBytes_(roundDownTo(std::max<std::uint64_t>(options.blockBytes, sector_), sector_)),
          retryBytes_(roundDownTo(std::max<std::uint64_t>(options.retryBytes, sector_), sector_)),
          buffer_(blockBytes_, sourceBufferAlignment(sector_)) {}

    RescueStats run() {
        stats_.passes = 1;
        const std::vector<BadRegion> failedBlocks = blockPass();
        if (failedBlocks.empty()) return stats_;

        ++stats_.passes;
        std::vector<BadRegion> failedPieces;
        for (const BadRegion& block : failedBlocks) retryBlock(block, failedPieces);

        std::vector<std::uint64_t> sectors;
        for (const BadRegion& piece : failedPieces)
            for (std::uint64_t at = piece.offset; at < piece.offset + piece.length; at += sector_)
                sectors.push_back(at);
        if (sectors.empty()) return stats_;

        sectorPass(sectors, true);
        if (options_.mode == RescueMode::thorough) {
            if (!sectors.empty()) sectorPass(sectors, false);
            if (!sectors.empty()) sectorPass(sectors, true);
        }
        for (const std::uint64_t at : sectors) {
            const std::uint64_t size = sectorLength(at);
            if (!stats_.unresolved.empty() &&
                stats_.unresolved.back().offset + stats_.unresolved.back().length == at)
                stats_.unresolved.back().length += size;
            else
                stats_.unresolved.push_back({at, size});
            stats_.unrecoverableBytes += size;
        }
        return stats_;
    }

private:
    std::vector<BadRegion> blockPass() {
        ReadFailureMonitor monitor;
        monitor.limit =
            options_.maxConsecutiveFailures > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                ? std::numeric_limits<int>::max()
                : static_cast<int>(options_.maxConsecutiveFailures);
        std::vector<BadRegion> failed;
        for (std::uint64_t at = offset_; at < end_; at += blockBytes_) {
            const std::uint64_t size = std::min(blockBytes_, end_ - at);
            checkCancelAndPause(options_);
            const RawReadResult result = source_.readAt(at, buffer_.data(), size, options_.blockTimeoutMs);
            throwIfGone(result, at);
            if (isGood(result, size)) {
                spool_.writeAt(at - offset_, buffer_.data(), size);
                done_ += size;
                monitor.noteBlock(true, at, size);
            } else {
                if (result.timedOut) ++stats_.timeouts;
                std::memset(buffer_.data(), 0, size);
                spool_.writeAt(at - offset_, buffer_.data(), size);
                failed.push_back({at, size});
                monitor.noteBlock(false, at, size);
            }
            reportProgress();
        }
        return failed;
    }

    void retryBlock(const BadRegion& block, std::vector<BadRegion>& failedPieces) {
        const std::uint64_t blockEnd = block.offset + block.length;
        for (std::uint64_t at = block.offset; at < blockEnd; at += retryBytes_) {
            const std::uint64_t size = std::min(retryBytes_, blockEnd - at);
            checkCancelAndPause(options_);
            const RawReadResult result = source_.readAt(at, buffer_.data(), size, options_.sectorTimeoutMs);
            throwIfGone(result, at);
            if (isGood(result, size)) {
                spool_.writeAt(at - offset_, buffer_.data(), size);
                stats_.recoveredBytes += size;
                done_ += size;
            } else {
                if (result.timedOut) ++stats_.timeouts;
                failedPieces.push_back({at, size});
            }
            reportProgress();
        }
    }

    // One pass over `sectors` in the given direction; leaves the sectors that
    // still fail, ascending and without duplicates.
    void sectorPass(std::vector<std::uint64_t>& sectors, bool reverse) {
        ++stats_.passes;
        std::vector<std::uint64_t> failing;
        const auto step = [&](std::uint64_t at) {
            const std::uint64_t size = sectorLength(at);
            checkCancelAndPause(options_);
            const RawReadResult result = source_.readAt(at, buffer_.data(), size, options_.sectorTimeoutMs);
            throwIfGone(result, at);
            if (isGood(result, size)) {
                spool_.writeAt(at - offset_, buffer_.data(), size);
                stats_.recoveredBytes += size;
                done_ += size;
            } else {
                if (result.timedOut) ++stats_.timeouts;
                failing.push_back(at);
            }
            reportProgress();
        };
        if (reverse)
            std::for_each(sectors.rbegin(), sectors.rend(), step);
        else
            std::for_each(sectors.begin(), sectors.end(), step);
        std::sort(failing.begin(), failing.end());
        failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
        sectors = std::move(failing);
    }

    // A range may end at the source end inside a sector; that sector is short.
    std::uint64_t sectorLength(std::uint64_t at) const { return std::min<std::uint64_t>(sector_, end_ - at); }

    static bool isGood(const RawReadResult& result, std::uint64_t size) {
        return result.ok && result.bytes == size;
    }

    void reportProgress() {
        if (options_.progress) options_.progress(done_, length_);
    }

    BlockSource& source_;
    const std::uint64_t offset_;
    const std::uint64_t length_;
    const std::uint64_t end_;
    const std::uint64_t sector_;
    Spool& spool_;
    const RescueOptions& options_;
    const std::uint64_t blockBytes_;
    const std::uint64_t retryBytes_;
    AlignedBuffer buffer_;
    RescueStats stats_;
    std::uint64_t done_ = 0;
};

// Opens the finished spool for reading without following a link, and only when
// it is still the private file the pass engine wrote.
int reopenSpool(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot reopen completed rescue spool");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != fileSystemUidInForce()) {
        ::close(fd);
        throw ToolError("cannot reopen completed rescue spool");
    }
    return fd;
}

}  // namespace

RescueStats rescueRangeToFile(BlockSource& source, std::uint64_t offset, std::uint64_t length,
                              const std::filesystem::path& spoolPath, const RescueOptions& options) {
    if (options.mode == RescueMode::none) throw ToolError("rescueRangeToFile requires a rescue mode");
    const std::uint64_t size = source.size();
    if (length == 0 || offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > size)
        throw ToolError("invalid rescue source range");
    const std::uint64_t sector = source.sectorSize();
    if (sector == 0 || offset % sector != 0 || (length % sector != 0 && offset + length != size))
        throw ToolError("rescue range must be sector-aligned");

    Spool spool(spoolPath);
    RangeRescue rescue(source, offset, length, spool, options);
    RescueStats stats = rescue.run();
    spool.close();
    return stats;
}

void runRescueAcquisition(const std::filesystem::path& archiveDirectory, const DriveInfo& drive,
                          BlockSource& source, ZstdEncoder& encoder, ChunkSink& sink, Sha256& hasher,
                          CaptureJournal& journal, std::uint64_t& rawOffset, const ArchiveOptions& options,
                          std::optional<RescueStats>& pendingStats) {
    const std::uint64_t driveSize = drive.sizeBytes;
    const std::filesystem::path spoolPath = archiveDirectory / kRescueSpoolFilename;
    AlignedBuffer buffer(kSpoolReadBytes, 4096);
    std::memset(buffer.data(), 0, kSpoolReadBytes);

    while (rawOffset < driveSize) {
        throwIfCancelled(kRescueContext);
        const std::uint64_t rangeStart = rawOffset;
        const std::uint64_t rangeLength = std::min(driveSize - rawOffset, options.chunkSizeBytes);

        porcelain::ProgressThrottle throttle;
        RescueOptions rescue;
        rescue.mode = options.rescueMode;
        rescue.maxConsecutiveFailures = options.maxConsecutiveFailures < 0
                                            ? 0u
                                            : static_cast<std::uint32_t>(options.maxConsecutiveFailures);
        rescue.pauseHook = [&] { pauseCapture(archiveDirectory, journal); };
        rescue.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (!porcelain::enabled() || total == 0 || driveSize == 0) return;
            const double pct =
                static_cast<double>(done + rangeStart) * 100.0 / static_cast<double>(driveSize);
            if (throttle.shouldEmit(pct))
                porcelain::emitProgress("imaging", pct, done + rangeStart, driveSize);
        };

        RescueStats stats = rescueRangeToFile(source, rangeStart, rangeLength, spoolPath, rescue);
        if (pendingStats) throw ToolError("rescue statistics are already pending a chunk commit");
        pendingStats = std::move(stats);

        FileDescriptor spool(reopenSpool(spoolPath));
        std::uint64_t consumed = 0;
        for (;;) {
            throwIfCancelled("rescue chunk compression");
            const std::uint64_t want = std::min(kSpoolReadBytes, rangeLength - consumed);
            if (want == 0) break;
            const ssize_t got = ::read(spool.get(), buffer.data(), static_cast<std::size_t>(want));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwLastSystemError("read rescue spool " + pathToUtf8(spoolPath));
            if (got == 0) break;
            const auto size = static_cast<std::uint64_t>(got);
            hasher.update(buffer.data(), size);
            sink.compressFramed(encoder, buffer.data(), size);
            rawOffset += size;
            consumed += size;
            if (sink.frameFull() && consumed < rangeLength) sink.endFrame(encoder);
        }
        struct stat st {};
        if (consumed != rangeLength || ::fstat(spool.get(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) != rangeLength)
            throw ToolError("rescue spool size changed before compression");

        if (rawOffset >= driveSize) {
            sink.finishCompression(encoder);
            sink.commitCurrentChunk();
        } else {
            sink.endFrame(encoder);
            sink.commitCurrentChunk();
            sink.openNextChunk();
        }

        spool.close();
        if (unlinkInFolder(spoolPath) != 0)
            throw ToolError("failed to remove rescue spool: " +
                            describeSystemError(static_cast<unsigned>(errno)));
    }
}

}  // namespace tvn
