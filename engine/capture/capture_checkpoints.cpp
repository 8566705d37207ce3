/*
 * Keeps the capture journal in step with the chunk files, so that an interrupted capture can
 * continue from the last committed chunk. The sink's hooks drive it: opening a chunk writes a
 * journal with an active transaction, and committing it folds in read errors and rescue results,
 * adds the chunk and clears the transaction in a single write. Read errors gathered in between
 * live only in memory until the next journal write. Pausing uses the same writer, and a separate
 * counter turns a long run of unreadable blocks into a stop that can be resumed.
 */
#include "capture/capture_checkpoints.h"

#include <utility>

#include "archive/archive_status.h"
#include "capture/chunk_sink.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

// Reports raw_committed as it stands in memory, so callers update and persist the journal before
// calling.
void emitState(std::string_view state, const std::filesystem::path& directory,
               const CaptureJournal& journal) {
    porcelain::emitCaptureState(state, pathToUtf8(directory), journal.raw_committed, {});
}

}  // namespace

void ReadFailureMonitor::noteBlock(bool readable, std::uint64_t offset, std::uint64_t length) {
    if (readable) {
        consecutiveBlocks = 0;
        failedBytes = 0;
        return;
    }
    // Set only by the first failure of a run, so the message points to where the run began and not
    // to its latest block.
    if (consecutiveBlocks == 0) firstOffset = offset;
    ++consecutiveBlocks;
    failedBytes += length;
    // With a limit of 8, seven failures in a row pass and the eighth throws. The counters are not
    // reset by the throw, so another unreadable block would throw again. Testing limit > 0 first
    // also keeps a negative limit from reaching the cast.
    if (limit > 0 && consecutiveBlocks >= static_cast<std::uint32_t>(limit))
        throw SourceUnresponsiveError(describe());
}

std::string ReadFailureMonitor::describe() const {
    return std::to_string(consecutiveBlocks) + " read blocks in a row (" + humanSize(failedBytes) +
           ", starting at offset " + std::to_string(firstOffset) +
           ") returned nothing readable. That usually means the USB bridge or the drive has stopped "
           "responding, not that this stretch of the disk is bad. The capture is checkpointed; reconnect or "
           "power-cycle the drive and resume.";
}

void appendReadError(CaptureJournal& journal, const BadRegion& region, std::uint32_t attempts,
                     std::string_view reason) {
    // Only an identical offset and length counts as a duplicate. Overlapping regions are both
    // kept, so callers have to pass disjoint ones.
    for (const CaptureReadError& existing : journal.read_errors)
        if (existing.offset == region.offset && existing.length == region.length) return;
    journal.read_errors.push_back({region.offset, region.length, attempts, std::string(reason)});
    // Emitted after the row is added, so the count in the event includes this region.
    porcelain::emitReadError(region.offset, region.length, journal.read_errors.size());
}

// The journal in memory is changed before the write, so if the write throws, it already carries
// the new state and detail.
void persistJournal(const std::filesystem::path& archiveDirectory, CaptureJournal& journal,
                    CaptureState state, std::string_view detail) {
    journal.state = state;
    journal.state_detail = std::string(detail);
    journal.updated_utc = isoTimestampUtc();
    writeCaptureJournalAtomic(archiveDirectory, journal);
}

std::vector<BadRegion> journalBadRegions(const CaptureJournal& journal) {
    std::vector<BadRegion> regions;
    regions.reserve(journal.read_errors.size());
    for (const CaptureReadError& error : journal.read_errors) regions.push_back({error.offset, error.length});
    return regions;
}

void pauseCapture(const std::filesystem::path& archiveDirectory, CaptureJournal& journal) {
    // The journal comes first, so the status file and the event announce a pause only once it has
    // been recorded.
    persistJournal(archiveDirectory, journal, CaptureState::paused, "paused at a durable capture checkpoint");
    writeArchiveStatus(archiveDirectory, "paused", "resume this process or use the resume command later");
    emitState("paused", archiveDirectory, journal);
    logInfo("Capture paused safely at " + humanSize(journal.raw_committed));
    waitForResumeOrCancel("paused capture");
    persistJournal(archiveDirectory, journal, CaptureState::capturing, "capture resumed");
    writeArchiveStatus(archiveDirectory, "in_progress", "capture resumed");
    emitState("running", archiveDirectory, journal);
}

CaptureCheckpoints::CaptureCheckpoints(std::filesystem::path archiveDirectory, CaptureJournal& journal,
                                       const BlockSource* imagingSource)
    : directory_(std::move(archiveDirectory)), journal_(journal), imagingSource_(imagingSource) {
    // Without a source both counters stay 0 and chunkCommitted skips the source's regions
    // altogether.
    if (imagingSource_ == nullptr) return;
    const std::vector<BadRegion>& known = imagingSource_->badRegions();
    journaledRegions_ = known.size();
    // Remembering the end as well as the count lets a later checkpoint notice that the last known
    // region has grown. Only the last one is tracked, which relies on the source lengthening no
    // earlier region.
    if (!known.empty()) journaledTailEnd_ = known.back().offset + known.back().length;
}

void CaptureCheckpoints::attachTo(ChunkSink& sink) {
    // The hooks capture this object's address, so it must not be moved or destroyed while the sink
    // can still call them.
    sink.onOpened = [this](std::uint64_t rawOffset, const std::string& partialName,
                           const std::string& finalName, std::uint64_t targetRawBytes) {
        chunkOpened(rawOffset, partialName, finalName, targetRawBytes);
    };
    sink.onCommitted = [this](const ChunkRecord& record) { chunkCommitted(record); };
}

void CaptureCheckpoints::chunkOpened(std::uint64_t rawOffset, const std::string& partialName,
                                     const std::string& finalName, std::uint64_t targetRawBytes) {
    CaptureTransaction& t = journal_.transaction;
    t.active = true;
    // Counts from 1: with three chunks committed, the open one is number 4. An attempt that never
    // commits adds no chunk, so the next attempt gets the same number.
    t.sequence = journal_.chunks.size() + 1;
    t.raw_offset = rawOffset;
    t.intended_raw_bytes = targetRawBytes;
    t.partial_filename = partialName;
    t.final_filename = finalName;
    persistJournal(directory_, journal_, CaptureState::capturing, "capturing " + finalName);
}

// A region that the source lengthened after it was journaled (a bad stretch that
// runs across a chunk boundary) is journaled again for its new part only, so the
// regions stay disjoint and nothing unreadable goes unrecorded.
void CaptureCheckpoints::journalSourceBadRegions() {
    const std::vector<BadRegion>& regions = imagingSource_->badRegions();
    constexpr std::string_view kReason = "unresolved after immediate sector retry";
    // Must run before the loop below, which moves both counters on. The size test guards the index
    // in case the source lists fewer regions than before.
    if (journaledRegions_ > 0 && journaledRegions_ <= regions.size()) {
        const BadRegion& tail = regions[journaledRegions_ - 1];
        const std::uint64_t end = tail.offset + tail.length;
        if (end > journaledTailEnd_) {
            // For example, a region at 4096 of 512 bytes was journaled with its end at 4608. If it
            // has since grown to 1536 bytes, its end is 5632 and only the 1024 bytes from 4608 are
            // added.
            appendReadError(journal_, {journaledTailEnd_, end - journaledTailEnd_}, 1, kReason);
            journaledTailEnd_ = end;
        }
    }
    for (; journaledRegions_ < regions.size(); ++journaledRegions_) {
        const BadRegion& region = regions[journaledRegions_];
        appendReadError(journal_, region, 1, kReason);
        journaledTailEnd_ = region.offset + region.length;
    }
}

void CaptureCheckpoints::chunkCommitted(const ChunkRecord& record) {
    if (imagingSource_ != nullptr) journalSourceBadRegions();

    if (pendingRescue_) {
        // Taken out and reset at once, so one range's statistics are added to the totals for one
        // chunk only.
        const RescueStats stats = std::move(*pendingRescue_);
        pendingRescue_.reset();
        CaptureRescueStatistics& r = journal_.rescue;
        r.completed_passes += stats.passes;
        // What the first pass missed is the sum of what later passes recovered and what stayed
        // unreadable: 4096 recovered and 512 lost give 4608.
        r.bytes_initially_unreadable += stats.recoveredBytes + stats.unrecoverableBytes;
        r.bytes_recovered += stats.recoveredBytes;
        r.bytes_unrecoverable += stats.unrecoverableBytes;
        r.timeouts += stats.timeouts;
        r.last_pass = "sector-retry";
        r.detail = "bounded fast/trim/alternating sector passes";
        for (const BadRegion& region : stats.unresolved)
            appendReadError(journal_, region, stats.passes, "unresolved after multipass rescue");
    }

    journal_.chunks.push_back(record);
    journal_.raw_committed += record.raw_covered;
    // Cleared in the same journal write that adds the chunk, so that write never shows the chunk
    // as both committed and still open.
    journal_.transaction = CaptureTransaction{};
    persistJournal(directory_, journal_, CaptureState::capturing, "committed " + record.filename);
    emitState("checkpoint", directory_, journal_);
}

}  // namespace tvn
