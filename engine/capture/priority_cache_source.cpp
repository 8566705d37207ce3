/*
 * Copies the planned ranges of a source into piece files, then serves reads in which good pieces
 * come from those files and everything else from the source. The constructor ties the directory to
 * one archive, source geometry and plan, and reloads earlier records; acquire adds the missing
 * ones through a PieceStore, which writes them in the background. After that, read moves a
 * position of its own through the source with pieces loaded ahead, while readAt is independent of
 * that position. All of them rely on records_, a map sorted by offset that holds good and failed
 * pieces. Once the cache is no longer needed, removePriorityCacheFiles deletes it.
 */
#include "capture/priority_cache_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/digest.h"
#include "capture/capture_checkpoints.h"
#include "capture/priority_cache_index.h"
#include "capture/priority_cache_read_ahead.h"
#include "capture/priority_cache_store.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Bounds the temporary buffer that readAt allocates for each call.
constexpr std::uint64_t kMaxReadAt = 64ull << 20;
constexpr std::uint32_t kAcquireTimeoutMs = 60000;

}  // namespace

using namespace priority_cache;

PriorityCacheSource::PriorityCacheSource(BlockSource& source, std::filesystem::path directory,
                                         std::string archiveId, AllocationPlan plan)
    : source_(source),
      directory_(std::move(directory)),
      archiveId_(std::move(archiveId)),
      plan_(std::move(plan)) {
    const std::uint32_t sector = source_.sectorSize();
    // The sector size must divide 16 MiB, or pieces after the first in a range would start off a
    // sector boundary. 512 and 4096 pass; 520 does not.
    if (sector == 0 || kPieceBytes % sector != 0 || !isCacheIdentity(archiveId_))
        throw ToolError("invalid priority cache identity");
    (void)pieces(plan_, source_.size(), sector);

    // Everything that gives the records their meaning goes into this text, and its hash into the
    // index header. If the archive, source size, sector size or a single range differs, the old
    // cache is refused.
    std::string identity = std::string(kIndexTag) + " " + archiveId_ + " " + std::to_string(source_.size()) +
                           " " + std::to_string(sector) + "\n";
    for (const BadRegion& range : plan_.ranges)
        identity += std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    const std::string header =
        std::string(kIndexTag) + " " + Sha256::hashHex(identity.data(), identity.size());

    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the directory is refused too.
    if (::lstat(directory_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw ToolError("invalid priority cache directory");
    } else if (errno == ENOENT) {
        if (!makeFolderInFolder(directory_, 0755).isOpen())
            throwLastSystemError("creating the priority cache directory " + pathToUtf8(directory_));
    } else {
        throwLastSystemError("inspecting the priority cache directory " + pathToUtf8(directory_));
    }

    const std::filesystem::path index = directory_ / kIndexName;
    if (::lstat(index.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        // Range files without an index have no hashes to check them by, so only an empty directory
        // may start a new cache. An error while looking also counts as not empty.
        if (!std::filesystem::is_empty(directory_, ec) || ec)
            throw ToolError("priority cache has data but no index");
        // The header is written before any piece exists, so an interrupted first run leaves a
        // cache that can be opened again.
        writeFileAtomically(index, header + "\n", "priority cache index");
        return;
    }
    loadIndex(index, header);
}

PriorityCacheSource::~PriorityCacheSource() = default;

void PriorityCacheSource::acquire(const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const std::function<void()>& pause, std::uint32_t maxConsecutiveFailures,
                                  const std::string& sourceLabel) {
    if (!isSourceLabel(sourceLabel)) throw ToolError("invalid allocation source provenance");
    const std::uint32_t sector = source_.sectorSize();
    const std::map<std::uint64_t, std::uint64_t> cut = pieces(plan_, source_.size(), sector);
    // Pieces from earlier runs count as done, so progress continues where it stopped.
    std::uint64_t done = cachedBytes_ + failedBytes_;
    ReadFailureMonitor failures;
    // The monitor's limit is an int, so a larger value is capped instead of turning negative.
    failures.limit = static_cast<int>(std::min<std::uint32_t>(maxConsecutiveFailures, INT32_MAX));
    PieceStore store(directory_, directory_ / kIndexName, sector);
    // Records what the store has made durable, in piece order.
    const auto takeCommitted = [&](bool waitForAll) {
        // A piece enters records_ and the counters only here, once the store hands it back, and
        // not when it was read. Progress therefore lags behind the reads.
        for (auto& [offset, record] : store.takeCommitted(waitForAll)) {
            (record.good ? cachedBytes_ : failedBytes_) += record.length;
            done += record.length;
            records_.emplace(offset, std::move(record));
            if (progress) progress(done, plan_.totalBytes);
        }
    };
    try {
        for (const auto& [offset, length] : cut) {
            throwIfCancelled("acquiring allocated ranges");
            takeCommitted(false);
            if (pause) {
                // A pause is a durable checkpoint: what was read is committed first.
                if (isPauseRequested()) takeCommitted(true);
                pause();
            }
            // Failed pieces have records too, so a resumed run does not try them again; the later
            // sweep reads those places from the source.
            if (records_.count(offset) != 0) continue;
            Record record;
            record.length = length;
            record.acquiredUtc = isoTimestampUtc();
            record.source = sourceLabel;
            // The buffer belongs to the store. Each path from here must either pass it to
            // store.store or release it exactly once.
            std::byte* const data = store.buffer();
            const RawReadResult result = source_.readAt(offset, data, length, kAcquireTimeoutMs);
            // A piece is good only as a whole: if 15 of 16 MiB arrive, it is recorded as failed
            // and none of it is kept.
            record.good = result.ok && !result.gone && result.bytes == length;
            if (!record.good) store.release(data);
            // Thrown before a record is stored, so a piece lost to a disconnect is not marked
            // failed and is read again on resume.
            if (result.gone)
                throw DeviceDisconnectedError("source disappeared during allocation-priority acquisition");
            std::filesystem::path target;
            if (record.good) {
                struct statvfs space {};
                // The pieces still on their way to the disk need their room too.
                if (::statvfs(directory_.c_str(), &space) == 0 &&
                    static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize <
                        length + store.unwrittenBytes()) {
                    store.release(data);
                    throw ToolError("not enough space for the allocation-priority cache");
                }
                target = rangeFile(offset);
                struct stat st {};
                if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    store.release(data);
                    throw ToolError("priority cache target is a symbolic link");
                }
            } else {
                record.sha256 = "-";
            }
            // Saved because the record is moved away in the next call.
            const bool good = record.good;
            store.store(offset, std::move(record), good ? data : nullptr, std::move(target));
            // Told last, so the piece is already with the store when the monitor acts on a run of
            // failures.
            failures.noteBlock(good, offset, length);
        }
        // Pieces still being written are waited for, so on a normal return every piece of the plan
        // has its record.
        takeCommitted(true);
    } catch (...) {
        // Whatever was read completely is still stored, as when each piece was
        // committed before the next read; a failing store leaves the first error.
        try {
            // A second error here is swallowed, and the throw below passes on the one that stopped
            // the loop.
            takeCommitted(true);
        } catch (...) {
        }
        throw;
    }
}

void PriorityCacheSource::saveReceipt(const std::filesystem::path& path) const {
    std::string text =
        "tolvane-allocation-acquisitions-v1\n"
        "# offset length state sha256 acquired_utc source\n"
        "# snapshot indices are zero-based [begin,end) entries in manifest "
        "[[capture_consistency.snapshots]]\n"
        "# good ranges override snapshot from_raw_offset; failed ranges use the ordinary sweep\n";
    // Written in offset order with the same lines as the index, failed pieces included.
    for (const auto& [offset, record] : records_) text += recordLine(offset, record);
    writeFileAtomically(path, text, "allocation acquisition receipt");
}

const std::pair<const std::uint64_t, PriorityCacheSource::Record>* PriorityCacheSource::goodPieceAt(
    std::uint64_t offset) const {
    // upper_bound finds the first piece starting after the offset, so the one before it is the
    // only candidate. With pieces at 0 and 16 MiB, offset 20 MiB steps back to the second; offset
    // 32 MiB lies past its end and gives null.
    auto it = records_.upper_bound(offset);
    if (it == records_.begin()) return nullptr;
    --it;
    if (!it->second.good || offset >= it->first + it->second.length) return nullptr;
    return &*it;
}

std::uint64_t PriorityCacheSource::nextGoodPiece(std::uint64_t offset) const {
    // Only starts beyond the offset are considered, so the result is greater than any offset
    // inside the source. The read loops depend on this: each round in a gap moves forward by at
    // least one byte.
    for (auto it = records_.upper_bound(offset); it != records_.end(); ++it)
        if (it->second.good) return it->first;
    return source_.size();
}

void PriorityCacheSource::readCached(std::uint64_t pieceOffset, std::uint64_t pieceLength,
                                     std::uint64_t within, std::byte* out, std::uint64_t length) const {
    struct stat st {};
    const FileDescriptor fd = openCacheFile(rangeFile(pieceOffset), st);
    // The file is opened anew for each call and must still have the whole piece's size, even when
    // only part of it is read. The hash is not computed again.
    if (!fd.isOpen() || static_cast<std::uint64_t>(st.st_size) != pieceLength ||
        !readRangeFile(fd.get(), out, length, within))
        throw ToolError("priority cache changed during acquisition");
}

std::uint64_t PriorityCacheSource::read(void* buffer, std::uint64_t length) {
    const std::uint64_t size = source_.size();
    if (position_ >= size) return 0;
    length = std::min(length, size - position_);
    // Queues the pieces this read will touch, in case a seek or an earlier read left them out.
    scheduleReadAhead();
    auto* out = static_cast<std::byte*>(buffer);
    std::uint64_t delivered = 0;
    while (delivered < length) {
        throwIfCancelled("reading priority cache");
        const std::uint64_t want = length - delivered;
        std::uint64_t part = 0;
        if (const auto* piece = goodPieceAt(position_)) {
            const std::uint64_t within = position_ - piece->first;
            part = std::min(want, piece->second.length - within);
            // Falls back to reading the file directly when no slot holds the piece, for instance
            // when a long read spans more pieces than there are slots. A failed load does not fall
            // back: copy throws.
            if (!readAhead_ || !readAhead_->copy(piece->first, within, out + delivered, part))
                readCached(piece->first, piece->second.length, within, out + delivered, part);
        } else {
            // A gap ends at the next good piece or at the end of the source. Failed pieces are
            // part of the gap.
            part = std::min(want, nextGoodPiece(position_) - position_);
            // The source does not move while a cached piece is served: after 16 MiB from the cache
            // it stands 16 MiB behind, and reading on without the seek would return the wrong
            // bytes.
            if (source_.position() != position_) source_.seekTo(position_);
            if (source_.read(out + delivered, part) != part) throw ToolError("short priority source read");
        }
        delivered += part;
        // Moves with each part, so after an exception the position stands behind the last part
        // delivered.
        position_ += part;
    }
    // The next pieces load while the caller works on these bytes.
    scheduleReadAhead();
    return length;
}

void PriorityCacheSource::scheduleReadAhead() {
    // Without good pieces there is nothing to load, so neither the thread nor its buffers are
    // created.
    if (cachedBytes_ == 0 && !readAhead_) return;
    std::vector<ReadAhead::Wanted> wanted;
    auto it = records_.upper_bound(position_);
    if (it != records_.begin()) {
        const auto previous = std::prev(it);
        // The piece under the current position comes first, even when reading has already begun
        // inside it.
        if (position_ < previous->first + previous->second.length) it = previous;
    }
    for (; it != records_.end() && wanted.size() < ReadAhead::kSlots; ++it)
        if (it->second.good) wanted.push_back({it->first, it->second.length, rangeFile(it->first)});
    if (!readAhead_) {
        if (wanted.empty()) return;
        readAhead_ = std::make_unique<ReadAhead>(source_.sectorSize());
    }
    // An empty list is passed on as well, which frees the slots after the last good piece.
    readAhead_->want(wanted);
}

RawReadResult PriorityCacheSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                          std::uint32_t timeoutMs) {
    const std::uint64_t size = source_.size();
    // The offset is known to be within the source before the length is cut to what remains, so
    // that subtraction cannot wrap. An offset exactly at the end succeeds with zero bytes.
    if (offset % source_.sectorSize() != 0 || offset > size || length > kMaxReadAt)
        throw ToolError("invalid priority source read");
    RawReadResult result;
    length = std::min(length, size - offset);
    if (length == 0) {
        result.ok = true;
        return result;
    }
    // Parts are gathered here and copied out only when all have succeeded, so a failed read leaves
    // the caller's buffer untouched.
    const AlignedBuffer work(length, sourceBufferAlignment(source_.sectorSize()));
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t want = length - done;
        if (const auto* piece = goodPieceAt(at)) {
            const std::uint64_t within = at - piece->first;
            const std::uint64_t part = std::min(want, piece->second.length - within);
            readCached(piece->first, piece->second.length, within, work.data() + done, part);
            done += part;
        } else {
            const std::uint64_t part = std::min(want, nextGoodPiece(at) - at);
            const RawReadResult real = source_.readAt(at, work.data() + done, part, timeoutMs);
            // The source's failure becomes the result of the whole call, even if cached parts
            // before it were read.
            if (!real.ok) return real;
            if (real.bytes != part) {
                // A read that claims success but delivers too little is reported as a source that
                // is gone, not as a bad block.
                RawReadResult gone;
                gone.gone = true;
                return gone;
            }
            done += part;
        }
    }
    std::memcpy(buffer, work.data(), length);
    result.ok = true;
    result.bytes = length;
    return result;
}

void PriorityCacheSource::seekTo(std::uint64_t offset) {
    // The end of the source is a valid target; the next read then returns 0.
    if (offset > source_.size() || offset % source_.sectorSize() != 0)
        throw ToolError("invalid priority source seek");
    position_ = offset;
    // What was loaded ahead is read again from the files after a jump.
    if (readAhead_) readAhead_->want({});
}

// The thread owns nothing but the descriptors, so a forked child that does not
// inherit it only holds its own copies until it ends.
void RemovedFiles::closeInBackground() {
    if (files_.empty()) return;
    try {
        // The descriptors move into the thread's own function, so this object may be destroyed
        // while they are still being closed.
        std::thread([files = std::move(files_)]() mutable { files.clear(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the files are closed here and now.
    }
    files_.clear();
}

void removePriorityCacheFiles(const std::filesystem::path& directory, const AllocationPlan& plan,
                              RemovedFiles* held) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        // A missing directory counts as already removed, so the call can be repeated after it
        // succeeded.
        if (errno == ENOENT) return;
        throw ToolError("invalid completed priority cache directory");
    }
    if (!S_ISDIR(st.st_mode)) throw ToolError("invalid completed priority cache directory");
    // Each piece is held open (as a path only: nothing is read, and a device planted
    // under a piece's name is never opened) while its name goes, so that freeing its
    // blocks happens at the close, later and on another thread.
    RemovedFiles ownHold;
    RemovedFiles& removed = held != nullptr ? *held : ownHold;
    // Runs on every way out, exceptions included, and before ownHold is destroyed. When the caller
    // supplied held, ownHold is empty and nothing happens.
    const AtExit freeOwn{[&] { ownHold.closeInBackground(); }};
    // No source is at hand here, so the size and sector checks get values that do not restrict the
    // plan. The cuts depend on the ranges alone and give the same file names as during
    // acquisition.
    for (const auto& [offset, length] : pieces(plan, UINT64_MAX, 1)) {
        (void)length;
        const std::filesystem::path file = rangeFilePath(directory, offset);
        FileDescriptor path(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // A missing file is fine: failed pieces have none, and an interrupted removal may have
        // deleted some already.
        if (unlinkInFolder(file) != 0 && errno != ENOENT)
            throw ToolError("could not remove completed priority cache data");
        if (path.isOpen()) removed.add(std::move(path));
    }
    const std::filesystem::path index = directory / kIndexName;
    // The index goes after all range files, so a removal that stops early does not leave range
    // files without an index.
    if (unlinkInFolder(index) != 0 && errno != ENOENT)
        throw ToolError("could not remove completed priority cache data");
    // rmdir removes only an empty directory, so a file that is not part of the cache is kept and
    // reported.
    if (::rmdir(directory.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST)
            throw ToolError("priority cache contains unexpected files");
        throwLastSystemError("removing " + pathToUtf8(directory));
    }
}

}  // namespace tvn
