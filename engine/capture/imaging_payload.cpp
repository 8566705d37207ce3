/*
 * Images the source into chunks in the archive directory and brings the journal to the finalizing
 * state. capturePayload replays committed chunks to rebuild the hashes, takes the source guard,
 * and only then opens the source. Bytes pass from the source, through an optional test observer
 * and an optional priority cache, to the standard or rescue acquisition, which is handed the
 * encoder, sink and hasher. The journal is shared by almost every step and is saved at the
 * boundaries between them, so a later run can go on from raw_committed. Cache files are removed
 * and the guard released only once the full source size is committed.
 */
#include "capture/imaging_payload.h"

#include <chrono>
#include <memory>
#include <optional>

#include "archive/digest.h"
#include "archive/zstd_encoder.h"
#include "capture/allocation_plan_file.h"
#include "capture/allocation_worker.h"
#include "capture/capture_checkpoints.h"
#include "capture/capture_recovery.h"
#include "capture/chunk_replay.h"
#include "capture/chunk_sink.h"
#include "capture/destination_checks.h"
#include "capture/priority_cache_source.h"
#include "capture/rescue_acquisition.h"
#include "capture/standard_acquisition.h"
#include "capture/user_file_access.h"
#include "sources/consistency_mode.h"
#include "sources/image_file_source.h"
#include "sources/source_guard.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr int kPhaseTotal = 8;
// Names the cache both when it is filled and when it is removed, possibly in a later run; after a
// change, the removal would miss a cache written under the old name.
constexpr const char* kPriorityCacheName = "capture-priority-cache";
constexpr const char* kAcquisitionReceiptName = "allocation-acquisitions.txt";

// Passes every call through, telling the test hook where each read starts.
class ObservedSource final : public BlockSource {
public:
    // Keeps references only, so the inner source and the services must outlive this object.
    ObservedSource(BlockSource& inner, const CaptureServices& services)
        : inner_(inner), services_(services) {}
    std::uint64_t read(void* buffer, std::uint64_t length) override {
        // Called without testing the hook, because capturePayload wraps the source only when one
        // is set. It runs before the read, while position() is still the starting offset.
        services_.faultPoint("read", inner_.position());
        return inner_.read(buffer, length);
    }
    RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                         std::uint32_t timeoutMs) override {
        services_.faultPoint("read", offset);
        return inner_.readAt(offset, buffer, length, timeoutMs);
    }
    void seekTo(std::uint64_t offset) override { inner_.seekTo(offset); }
    std::uint64_t position() const override { return inner_.position(); }
    std::uint64_t size() const override { return inner_.size(); }
    std::uint32_t sectorSize() const override { return inner_.sectorSize(); }
    const std::vector<BadRegion>& badRegions() const override { return inner_.badRegions(); }
    std::uint64_t badBytes() const override { return inner_.badBytes(); }

private:
    BlockSource& inner_;
    const CaptureServices& services_;
};

// The guard's volumes as manifest rows.
std::vector<ArchiveManifest::VolumeConsistencyRecord> volumeRecords(const SourceGuardReport& report) {
    std::vector<ArchiveManifest::VolumeConsistencyRecord> rows;
    for (const SourceVolumeOutcome& outcome : report.volumes) {
        ArchiveManifest::VolumeConsistencyRecord row;
        row.volume = outcome.volume.bsdName;
        // Mount paths are joined into one text: /mnt/a and /mnt/b become "/mnt/a; /mnt/b".
        for (const std::string& mountPath : outcome.volume.mountPaths)
            row.mount_paths += (row.mount_paths.empty() ? "" : "; ") + mountPath;
        // Dismounted is tested first, so a volume that is both locked and dismounted gets the
        // stronger result.
        row.result = outcome.dismounted ? "locked-and-dismounted" : outcome.locked ? "locked" : "not-guarded";
        row.detail = outcome.detail;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Overwrites what an earlier run left in a resumed journal. The detail is cleared first because
// the errors are appended, and old ones would otherwise pile up.
void recordConsistency(const SourceGuardReport& report, CaptureJournal& journal) {
    CaptureConsistencyOutcome& c = journal.consistency;
    c.requested_mode = sourceConsistencyModeName(report.mode);
    c.effective_mode = report.effectiveMode;
    c.volumes_discovered = report.volumesDiscovered;
    c.volumes_locked = report.volumesLocked;
    c.volumes_dismounted = report.volumesDismounted;
    c.fully_consistent = report.fullyConsistent;
    c.degraded = report.degraded;
    c.detail.clear();
    for (const std::string& error : report.errors) c.detail += (c.detail.empty() ? "" : "; ") + error;
}

std::unique_ptr<BlockSource> openSource(const DriveInfo& source) {
    if (isImageFileSource(source)) {
        // An image path is one the user named: open it with the user's own rights.
        const InvokingUserFileAccess asUser;
        // asUser lives until the return value is built, so it covers this open and nothing after
        // it.
        return openDriveSource(source);
    }
    return openDriveSource(source);
}

// Without a configured path the worker is looked for beside the running executable.
std::filesystem::path workerProgram(const CaptureServices& services) {
    return services.enginePath.empty() ? executableDirectory() / "tolvane-cli" : services.enginePath;
}

// Copies the allocated regions first: computes or reloads the plan through the
// unelevated worker, checks the room for the cache and fills it. `driveSource`
// serves the worker's requests, `readSource` the copies.
void runAllocationPriority(const std::filesystem::path& dir, const DriveInfo& source,
                           const ArchiveOptions& options, CaptureJournal& journal,
                           const CaptureServices& services, BlockSource& driveSource, BlockSource& readSource,
                           std::optional<AllocationPlan>& plan, std::optional<PriorityCacheSource>& cache) {
    porcelain::emitPhase("allocation-priority", 2, kPhaseTotal);
    plan = loadOrCreateAllocationPlan(driveSource, workerProgram(services), dir, journal.archive_id);
    for (const std::string& note : plan->notes)
        logWarn("Allocation ordering: " + note + "; this volume remains in the full sweep");
    // Built in the caller's optional because imaging goes on reading through the cache after this
    // function returns.
    cache.emplace(readSource, dir / kPriorityCacheName, journal.archive_id, *plan);

    if (!options.allowLowSpace) {
        // Only the uncommitted rest of the source is estimated, since finished chunks have already
        // taken their space from the free figure.
        const DestinationReport report =
            inspectDestination(dir, source.number, source.sizeBytes - journal.raw_committed,
                               options.par2RedundancyPercent, options.chunkSizeBytes);
        if (report.freeKnown && report.estimateKnown) {
            // The min keeps the unsigned subtraction from wrapping if more is cached than the plan
            // totals. Pieces cached by an earlier run are not counted again.
            const std::uint64_t toCache = plan->totalBytes - std::min(plan->totalBytes, cache->cachedBytes());
            // The first test keeps the subtraction in the second from wrapping. With 100 GiB free,
            // an estimate of 80 and 30 still to cache, 30 exceeds the remaining 20 and the capture
            // stops.
            if (report.freeBytes < report.estimatedArchiveBytes ||
                toCache > report.freeBytes - report.estimatedArchiveBytes)
                throw ToolError(
                    "not enough space for the archive and allocation-priority cache; --allow-low-space "
                    "overrides the conservative estimate");
        }
    }

    // A negative failure limit is raised to 0 before the cast, which would otherwise turn -1 into
    // 4294967295.
    cache->acquire(
        [](std::uint64_t done, std::uint64_t total) {
            if (total != 0)
                porcelain::emitProgress("allocation-priority",
                                        static_cast<double>(done) * 100.0 / static_cast<double>(total), done,
                                        total);
        },
        [&] {
            if (isPauseRequested()) pauseCapture(dir, journal);
        },
        static_cast<std::uint32_t>(std::max(options.maxConsecutiveFailures, 0)),
        journal.consistency.effective_mode);
    // Written before the journal says the pass is complete, so that statement does not get ahead
    // of the receipt.
    cache->saveReceipt(dir / kAcquisitionReceiptName);

    // A plan with no bytes gave nothing to copy first, so the journal records a plain sequential
    // read.
    journal.rescue.read_order = plan->totalBytes != 0 ? "allocated-priority-then-complete-sweep"
                                                      : "sequential-allocation-unavailable";
    journal.rescue.priority_cached_bytes = cache->cachedBytes();
    journal.rescue.priority_failed_bytes = cache->failedBytes();
    // The state stays at capturing: this pass fills only the cache, and the sweep over the source
    // is still to come.
    persistJournal(dir, journal, CaptureState::capturing,
                   "allocation-priority pass complete; sweeping all source bytes");
    // The caller announced imaging before this pass put its own phase in front, so it is announced
    // again for the sweep.
    porcelain::emitPhase("imaging", 2, kPhaseTotal);
}

}  // namespace

// With 400 GiB of a 1000 GiB drive committed, the replay hashes the first 400, imaging starts at
// offset 400 GiB, and the final SHA-256 covers all 1000.
ImagingOutcome capturePayload(const std::filesystem::path& dir, const DriveInfo& source,
                              const ArchiveOptions& options, CaptureJournal& journal,
                              const CaptureServices& services) {
    ImagingOutcome outcome;
    Sha256 hasher;
    // The hashes an imported container declares are checked against the data as it streams.
    std::optional<Digest> md5;
    std::optional<Digest> sha1;
    // The journal decides which hashes run; an undeclared one stays empty and costs nothing.
    if (!journal.options.source_image_md5.empty()) md5.emplace(HashAlgorithm::md5);
    if (!journal.options.source_image_sha1.empty()) sha1.emplace(HashAlgorithm::sha1);
    // Feeds both the replay and the sink's raw bytes, so a resumed capture also hashes the image
    // from byte 0. It refers to the locals above, which outlive the sink.
    auto declaredHashes = [&](const std::byte* data, std::size_t size) {
        if (md5) md5->update(data, size);
        if (sha1) sha1->update(data, size);
    };

    if (!journal.chunks.empty()) {
        porcelain::emitPhase("resume-check", 1, kPhaseTotal);
        porcelain::ProgressThrottle throttle;
        const std::uint64_t replayed = replayChunks(
            dir, journal.chunks,
            [&](const std::byte* data, std::size_t size) {
                hasher.update(data, size);
                declaredHashes(data, size);
            },
            [&](std::uint64_t done, std::uint64_t total) {
                if (!porcelain::enabled() || total == 0) return;
                const double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
                if (throttle.shouldEmit(pct)) porcelain::emitProgress("resume-check", pct, done, total);
            });
        // On a mismatch the hashes would cover a different stretch than the one imaging continues
        // from, so the run stops before the source is opened.
        if (replayed != journal.raw_committed)
            throw ToolError("committed chunk replay does not match the journal raw offset");
    }

    std::optional<SourceGuard> guard;  // held from here until imaging is done
    SourceGuardReport report;
    if (isImageFileSource(source)) {
        if (options.consistencyMode == SourceConsistencyMode::snapshot)
            throw ToolError("snapshot consistency does not apply to an image file");
        // An image file takes no guard, so the report is filled by hand and the steps below can
        // treat both kinds of source alike.
        report.diskNumber = -1;
        report.mode = options.consistencyMode;
        report.effectiveMode = "image-file";
        report.fullyConsistent = true;
        report.degraded = false;
    } else {
        guard.emplace(source.number, options.consistencyMode);
        report = guard->report();
    }
    recordConsistency(report, journal);
    // Saved before imaging reads anything, so the consistency reached is on record even if the
    // first read fails.
    persistJournal(dir, journal, CaptureState::capturing, "source guard acquired");
    if (report.degraded) {
        logWarn("source consistency is degraded: " + journal.consistency.detail);
    } else {
        logInfo("Source consistency: " + report.effectiveMode);
    }
    outcome.consistencyVolumes = volumeRecords(report);

    if (options.consistencyMode == SourceConsistencyMode::snapshot &&
        journal.raw_committed < source.sizeBytes) {
        VolumeSnapshotSet::Options snapshotOptions;
        snapshotOptions.readBitLockerUnlocked = options.snapshotUnlockedBitlocker;
        snapshotOptions.fromRawOffset = journal.raw_committed;
        VolumeSnapshotSet::create(source, snapshotOptions);
    }

    porcelain::emitPhase("imaging", 2, kPhaseTotal);
    const auto started = std::chrono::steady_clock::now();
    // The acquisition receives this offset along with the journal; the check after imaging
    // requires both to have reached the source size.
    std::uint64_t rawOffset = journal.raw_committed;

    // Made before the sink, which must not outlive it; handed to finalisation
    // unfinished.
    std::unique_ptr<CaptureRecovery> recovery;
    std::optional<AllocationPlan> plan;
    // Skipped when an earlier run committed every byte; the recovery object handed over at the end
    // is then null.
    if (rawOffset < source.sizeBytes) {
        // Source, observer and cache are declared in wrapping order. Destruction runs backwards,
        // so each wrapper goes before what it was built over, and all of them before the guard is
        // released.
        const std::unique_ptr<BlockSource> driveSource = openSource(source);
        std::optional<ObservedSource> observed;
        if (services.faultPoint) observed.emplace(*driveSource, services);
        BlockSource& readSource = observed ? static_cast<BlockSource&>(*observed) : *driveSource;
        std::optional<PriorityCacheSource> cache;
        if (options.allocationPriority)
            runAllocationPriority(dir, source, options, journal, services, *driveSource, readSource, plan,
                                  cache);
        BlockSource& imagingSource = cache ? static_cast<BlockSource&>(*cache) : readSource;
        imagingSource.seekTo(rawOffset);

        ChunkSinkSetup setup;
        setup.directory = dir;
        setup.chunkSizeBytes = options.chunkSizeBytes;
        setup.baseName = std::string(kCaptureImageBaseName);
        setup.sourceSizeBytes = source.sizeBytes;
        // Adds up what the committed chunks cover: three chunks of 10 GiB move the sink's start on
        // by 30 GiB.
        for (const ChunkRecord& chunk : journal.chunks) setup.nextRawOffset += chunk.raw_covered;
        setup.chunkNumber = static_cast<int>(journal.chunks.size());
        setup.committed = journal.chunks;
        // Taken from the journal and not from this run's options, so a resumed capture keeps the
        // span it began with.
        setup.frameSpanBytes = journal.options.frame_span_bytes;
        ChunkSink sink(std::move(setup));
        if (md5 || sha1) sink.onRawBytes = declaredHashes;
        const bool journalSourceErrors = options.rescueMode == RescueMode::none;
        // With rescue off the checkpoints get the source for its read errors. In a rescue they get
        // null, and their pendingRescue goes to the rescue acquisition instead.
        CaptureCheckpoints checkpoints(dir, journal, journalSourceErrors ? &imagingSource : nullptr);
        // Must come before the test wrapper below, which moves out the callback in place at that
        // moment and calls it between its own two points.
        checkpoints.attachTo(sink);
        if (services.faultPoint) {
            // The two points bracket the checkpoint, so a test can interrupt a capture just before
            // or just after a renamed chunk is recorded.
            sink.onCommitted = [&services, &sink,
                                checkpoint = std::move(sink.onCommitted)](const ChunkRecord& record) {
                services.faultPoint("chunk-renamed", static_cast<std::uint64_t>(sink.chunkNumber));
                checkpoint(record);
                services.faultPoint("chunk-committed", static_cast<std::uint64_t>(sink.chunkNumber));
            };
        }
        sink.openNextChunk();
        recovery = std::make_unique<CaptureRecovery>(dir, journal, sink);

        ZstdEncoder::Options encoderOptions;
        encoderOptions.level = options.zstdLevel;
        encoderOptions.workers = options.zstdThreads;
        encoderOptions.longDistance = options.longDistanceMode;
        ZstdEncoder encoder(encoderOptions);
        // The parallel lanes get the same options as the encoder, so their frames are compressed
        // with the same settings.
        sink.compressFramesInParallel(encoderOptions, ChunkSink::captureLanesFor(encoder));
        logInfo("compression: zstd level " + std::to_string(encoder.level()) + ", " +
                std::to_string(encoder.workerCount()) + " worker" + (encoder.workerCount() == 1 ? "" : "s") +
                ", long-distance matching " + (encoder.longDistance() ? "on" : "off"));

        // Both ways share one encoder, sink, hasher, journal and offset, so the completeness check
        // below serves either.
        if (options.rescueMode != RescueMode::none) {
            runRescueAcquisition(dir, source, imagingSource, encoder, sink, hasher, journal, rawOffset,
                                 options, checkpoints.pendingRescue());
        } else {
            runStandardAcquisition(dir, source, imagingSource, encoder, sink, hasher, journal, rawOffset);
        }
        // Copied out here because the sink is destroyed at the end of this block.
        outcome.framesByChunk = sink.framesByChunk;
    }

    // Guards everything below: without it a short capture would lose its cache files and be marked
    // as finalizing.
    if (journal.raw_committed != source.sizeBytes || rawOffset != source.sizeBytes)
        throw ToolError("capture ended before the full source size was committed");

    if (options.allocationPriority) {
        // The plan is empty here only when the imaging block was skipped, since the priority pass
        // either sets it or throws.
        if (!plan) {
            // Imaging had finished in an earlier run: the saved plan names the cache's pieces.
            const std::unique_ptr<BlockSource> driveSource = openSource(source);
            plan = loadOrCreateAllocationPlan(*driveSource, {}, dir, journal.archive_id);
        }
        // The cache object went with the imaging block, so nothing in this function still reads
        // these files.
        removePriorityCacheFiles(dir / kPriorityCacheName, *plan, &outcome.removedCacheFiles);
        removeAllocationBrokerFiles(dir);
    }

    // Covers this run's priority pass and imaging, but not the replay of earlier chunks, which
    // ends before the clock starts.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    logInfo(
        "Imaging complete: " + humanSize(source.sizeBytes) + " in " +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000) +
        "s");
    // Comes after the cache removal: a run stopped in between is still marked capturing with all
    // bytes committed, so a resume skips imaging and reaches the removal again.
    persistJournal(dir, journal, CaptureState::finalizing,
                   "raw capture complete; producing recovery metadata");
    // Only a drive has a guard to release; for an image file the optional is empty.
    if (guard) guard->release();
    outcome.recovery = std::move(recovery);
    outcome.rawSha256 = hasher.finalizeHex();
    // Set only for hashes the journal declares. No comparison is made here; the outcome just
    // carries the values.
    if (md5) outcome.rawMd5 = md5->finalizeHex();
    if (sha1) outcome.rawSha1 = sha1->finalizeHex();
    return outcome;
}

}  // namespace tvn
