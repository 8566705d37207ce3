#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/capture_journal.h"
#include "archive/chunk_record.h"
#include "sources/block_source.h"

namespace tvn {

class ChunkSink;

// What makes every committed chunk a durable checkpoint of a capture: the journal
// writers, the chunk hooks, the pause, and the rule that turns a run of unreadable
// blocks into a resumable stop.

// The outcome of the rescue passes over one range (one chunk).
struct RescueStats {
    std::uint32_t passes = 0;              // passes run, 1 to 5
    std::uint64_t recoveredBytes = 0;      // read in the second and later passes
    std::uint64_t unrecoverableBytes = 0;  // sectors still unreadable at the end
    std::uint64_t timeouts = 0;            // reads that timed out, all passes
    std::vector<BadRegion> unresolved;     // still-unreadable sectors, ascending, adjacent ones merged
};

// Counts unreadable blocks in a row; `limit` of them stop the capture (0 never stops).
struct ReadFailureMonitor {
    int limit = 0;
    std::uint32_t consecutiveBlocks = 0;
    std::uint64_t firstOffset = 0;
    std::uint64_t failedBytes = 0;

    // Feeds one block. Throws SourceUnresponsiveError carrying describe() when an
    // unreadable block brings the run to the limit; a readable block ends the run.
    void noteBlock(bool readable, std::uint64_t offset, std::uint64_t length);
    // The stop message for the current run.
    std::string describe() const;
};

// Appends an unreadable region to the in-memory journal and emits the porcelain
// `read-error` event; a row with the same offset and length already present makes
// it do nothing. The file is written by the caller's next checkpoint.
void appendReadError(CaptureJournal& journal, const BadRegion& region, std::uint32_t attempts,
                     std::string_view reason);

// Sets state and detail, stamps updated_utc and writes the journal atomically.
void persistJournal(const std::filesystem::path& archiveDirectory, CaptureJournal& journal,
                    CaptureState state, std::string_view detail);

// The journal's read errors as byte regions, in journal order.
std::vector<BadRegion> journalBadRegions(const CaptureJournal& journal);

// Records the pause (journal, ARCHIVE_STATUS.txt, porcelain, log), waits for a
// resume or cancel request, then records the resume. Throws CancelledError when
// cancelled while paused; journal and status then still say paused.
void pauseCapture(const std::filesystem::path& archiveDirectory, CaptureJournal& journal);

// The run state the chunk hooks share with the acquisitions, for one run of the
// imaging payload. Holds references: the journal, and the imaging source when
// source read errors are journaled, must outlive it.
class CaptureCheckpoints {
public:
    // `imagingSource` is the source whose bad regions the checkpoints journal; give
    // nullptr when its regions are not journaled at checkpoints (a rescue capture).
    // The source's regions listed when this object is made (an image container's
    // acquisition errors) were journaled before reading; only later ones are journaled.
    CaptureCheckpoints(std::filesystem::path archiveDirectory, CaptureJournal& journal,
                       const BlockSource* imagingSource);

    // Installs chunkOpened and chunkCommitted as the sink's hooks; the sink must not
    // outlive this object.
    void attachTo(ChunkSink& sink);

    // Before a chunk file is created: records the open transaction and writes the journal.
    void chunkOpened(std::uint64_t rawOffset, const std::string& partialName, const std::string& finalName,
                     std::uint64_t targetRawBytes);
    // After a chunk file has its final name: journals the source's new bad regions
    // and the pending rescue statistics, records the chunk, clears the transaction,
    // writes the journal and emits the `checkpoint` capture state.
    void chunkCommitted(const ChunkRecord& record);

    // The rescue statistics waiting for the chunk that holds their range.
    std::optional<RescueStats>& pendingRescue() { return pendingRescue_; }

private:
    void journalSourceBadRegions();

    std::filesystem::path directory_;
    CaptureJournal& journal_;
    const BlockSource* imagingSource_;
    std::size_t journaledRegions_ = 0;
    std::uint64_t journaledTailEnd_ = 0;  // end of the last journaled source region
    std::optional<RescueStats> pendingRescue_;
};

}  // namespace tvn
