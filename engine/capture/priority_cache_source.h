#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/allocation_plan.h"
#include "sources/block_source.h"
#include "util/file_descriptor.h"

namespace tvn {

// The source an allocation-priority capture reads through. `acquire` first copies
// every allocated piece (a plan range cut into 16 MiB pieces) into files of a
// cache directory, each with its SHA-256 and a line in the cache's index.txt; the
// sweep then takes every piece copied intact from its file and everything else
// from the real source. A resumed capture reopens the cache, checks every
// recorded piece against its SHA-256 and copies only the pieces not yet recorded.
class PriorityCacheSource final : public BlockSource {
public:
    struct Record {
        std::uint64_t length = 0;
        std::string sha256;  // 64 lower-case hex digits when good; "-" when failed
        bool good = false;
        std::string acquiredUtc;
        std::string source;  // the label given to acquire
    };

    // Opens or creates the cache at `directory` for this source, archive id and
    // plan; the real source is not owned and must outlive this object. Throws
    // ToolError for a plan that does not fit the source and for a cache that does
    // not belong to them or fails its checks (only a torn last index line is dropped).
    PriorityCacheSource(BlockSource& source, std::filesystem::path directory, std::string archiveId,
                        AllocationPlan plan);
    ~PriorityCacheSource() override;
    PriorityCacheSource(const PriorityCacheSource&) = delete;
    PriorityCacheSource& operator=(const PriorityCacheSource&) = delete;

    // Copies every piece not yet recorded. `progress` (may be empty) gets bytes done
    // and the plan total after each piece; `pause` (may be empty) runs before each.
    // `maxConsecutiveFailures` unreadable pieces in a row throw SourceUnresponsiveError
    // (0: never). Throws DeviceDisconnectedError when the source goes away,
    // CancelledError, ToolError.
    void acquire(const std::function<void(std::uint64_t done, std::uint64_t total)>& progress,
                 const std::function<void()>& pause, std::uint32_t maxConsecutiveFailures,
                 const std::string& sourceLabel);

    // Writes allocation-acquisitions.txt: four fixed lines and the records by offset.
    void saveReceipt(const std::filesystem::path& path) const;

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                         std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return source_.size(); }
    std::uint32_t sectorSize() const override { return source_.sectorSize(); }
    const std::vector<BadRegion>& badRegions() const override { return source_.badRegions(); }
    std::uint64_t badBytes() const override { return source_.badBytes(); }

    std::uint64_t cachedBytes() const { return cachedBytes_; }
    std::uint64_t failedBytes() const { return failedBytes_; }
    const std::map<std::uint64_t, Record>& records() const { return records_; }

private:
    class ReadAhead;

    void loadIndex(const std::filesystem::path& index, const std::string& header);
    std::filesystem::path rangeFile(std::uint64_t offset) const;
    // The good piece holding `offset`, or none.
    const std::pair<const std::uint64_t, Record>* goodPieceAt(std::uint64_t offset) const;
    // The start of the first good piece after `offset`, or the source size.
    std::uint64_t nextGoodPiece(std::uint64_t offset) const;
    void readCached(std::uint64_t pieceOffset, std::uint64_t pieceLength, std::uint64_t within,
                    std::byte* out, std::uint64_t length) const;
    // Points the read-ahead at the good pieces from the read position on.
    void scheduleReadAhead();

    BlockSource& source_;
    std::filesystem::path directory_;
    std::string archiveId_;
    AllocationPlan plan_;
    std::map<std::uint64_t, Record> records_;
    std::uint64_t position_ = 0;
    std::uint64_t cachedBytes_ = 0;
    std::uint64_t failedBytes_ = 0;
    std::unique_ptr<ReadAhead> readAhead_;  // made by the first read that meets a good piece
};

// Files whose names are gone, held open so that their blocks are freed (by the
// last close) when the holder chooses: on a filesystem mounted with discard that
// takes milliseconds per 16 MiB piece, and every sync made meanwhile waits for it.
class RemovedFiles {
public:
    RemovedFiles() = default;
    RemovedFiles(RemovedFiles&&) noexcept = default;
    RemovedFiles& operator=(RemovedFiles&&) noexcept = default;
    ~RemovedFiles() = default;  // what is still held is closed here

    void add(FileDescriptor file) { files_.push_back(std::move(file)); }
    // Closes the files on a thread of its own, left to run: whatever it has not
    // closed when the process ends, the exit closes. Holds nothing afterwards.
    void closeInBackground();

private:
    std::vector<FileDescriptor> files_;
};

// Deletes a completed capture's cache: every piece's range file, the index and the
// directory. Nothing at `directory` is fine. The range files' blocks are freed in
// the background at once, or, with `held`, when its holder lets them go. Throws
// ToolError "invalid completed priority cache directory", "could not remove
// completed priority cache data", "priority cache contains unexpected files".
void removePriorityCacheFiles(const std::filesystem::path& directory, const AllocationPlan& plan,
                              RemovedFiles* held = nullptr);

}  // namespace tvn
