/*
 * Builds PAR2 recovery data for the chunks, preferably while imaging is still running. The
 * constructor hooks a pipeline into the chunk sink, so committed chunks reach it from memory or,
 * when too large to keep, from their files. finish() then collects the sets that were built, and
 * generateRecoveryRecords creates the rest from the chunk files. A missing pipeline or a failed
 * set therefore costs time at the end but does not stop the capture. The names and hashes of
 * written files are gathered in one map along the way.
 */
#include "capture/capture_recovery.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "capture/chunk_sink.h"
#include "par2/par2_engine.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

// Leaves the sink untouched when recovery data is skipped, the memory budget is 0 or the pipeline
// can take no chunk. pipeline_ then stays null, and finish() returns an empty result.
CaptureRecovery::CaptureRecovery(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal,
                                 ChunkSink& sink) {
    if (journal.options.skip_par2) return;
    const std::uint64_t budget = Par2::pipelineMemoryBytes();
    const std::string threads = std::to_string(Par2::createThreads());
    if (budget == 0) {
        logInfo("Recovery data: built at finalization, " + threads + " threads");
        return;
    }
    auto pipeline = std::make_unique<RecoveryPipeline>(
        archiveDirectory, journal.options.par2_redundancy_percent, budget, nullptr);
    const std::uint64_t limit = pipeline->chunkLimit();
    // Returning before the pipeline is stored destroys it here, and no hook has been installed
    // that could still point to it.
    if (limit == 0) return;

    pipeline_ = std::move(pipeline);
    sink.keepLimitBytes = limit;
    // The hooks hold this plain pointer, not ownership, so pipeline_ must stay alive for as long
    // as the sink can call them.
    RecoveryPipeline* target = pipeline_.get();
    sink.onKept = [target](const ChunkRecord& record, std::vector<std::uint8_t>&& bytes) {
        target->submit(record.filename, std::move(bytes));
    };
    // A chunk too large to keep is read back from its file, in bounded memory,
    // while the next one is imaged, rather than after imaging.
    sink.onNotKept = [target](const ChunkRecord& record) {
        target->submitFile(record.filename, record.compressed_size);
    };
    sink.resetKept();
    // The compressor and the recovery data share the processors: while imaging,
    // sets get the usual share; once the compressor is done, every processor
    // (unless the user chose the count).
    sink.onCompressionFinished = [target] {
        target->markInputEnded();
        // max() means the switch can raise the thread count above the usual share but never lower
        // it.
        if (!Par2::createThreadsChosen())
            target->setJobThreads(std::max(Par2::createThreads(), usableProcessors()));
    };
    logInfo("Recovery data: built from each chunk as it is committed, " + threads +
            " threads, memory budget " + humanSize(budget));
}

namespace {

// Keyed by file name without its directory; an entry already present under that name is replaced
// by the newer hash.
void addHashed(ArchiveSha256Map& hashed, const Par2::WrittenFiles& files) {
    for (const auto& [path, sha256] : files) hashed[pathToUtf8(path.filename())] = sha256;
}

}  // namespace

BuiltRecoverySets CaptureRecovery::finish(ArchiveSha256Map& hashed) {
    if (!pipeline_) return {};
    RecoveryPipeline::Summary summary;
    BuiltRecoverySets built;
    built.chunks = pipeline_->finish(summary);
    // Capped at the number of sets actually listed, so the part built during imaging can't exceed
    // the whole.
    built.duringImaging = std::min<std::uint64_t>(summary.setsBuiltBeforeInputEnded, built.chunks.size());
    addHashed(hashed, summary.hashedFiles);
    // Failures are only logged. A chunk missing from built.chunks is picked up by
    // generateRecoveryRecords.
    for (const std::string& failure : summary.failures)
        logWarn("Recovery data could not be built during imaging (" + failure +
                "); it will be built at finalization");
    logInfo(recoveryPipelineSummaryLine(summary));
    return built;
}

std::string recoveryPipelineSummaryLine(const RecoveryPipeline::Summary& summary) {
    const std::uint64_t during = summary.setsBuiltBeforeInputEnded;
    // The min() keeps the unsigned subtraction from wrapping: 5 sets with 3 built during imaging
    // leave 2, and a larger "during" count gives 0.
    const std::uint64_t after = summary.setsBuilt - std::min(during, summary.setsBuilt);
    std::string line = "Recovery data built";
    if (during != 0) line += " during imaging for " + std::to_string(during) + " chunk(s)";
    if (during != 0 && after != 0) line += " and";
    if (after != 0) {
        char took[64];
        std::snprintf(took, sizeof took, "%.1f", summary.lastSetSecondsAfterInputEnded);
        line += " after imaging for " + std::to_string(after) + " chunk(s), the last " + took +
                " s after imaging ended";
    }
    if (during == 0 && after == 0) line += " for no chunk";
    char waited[64];
    std::snprintf(waited, sizeof waited, "%.1f", summary.waitSeconds);
    return line + "; imaging waited " + waited + " s for memory; peak held " + humanSize(summary.peakBytes);
}

// With 6 sets for 10 chunks, 4 of them built during imaging, the line ends "4 during imaging and 2
// after imaging ended". With no sets at all the first test would match and claim "during imaging",
// so the caller skips the line in that case.
std::string recoverySetsAlreadyWrittenLine(const BuiltRecoverySets& built, std::size_t chunkCount) {
    const std::uint64_t total = built.chunks.size();
    const std::uint64_t during = std::min(built.duringImaging, total);
    std::string line = "PAR2: " + std::to_string(total) + " of " + std::to_string(chunkCount) +
                       " chunk set(s) already written";
    if (during == total) return line + " during imaging";
    if (during == 0) return line + " after imaging ended";
    return line + ", " + std::to_string(during) + " during imaging and " + std::to_string(total - during) +
           " after imaging ended";
}

// Works through the chunks in journal order. If one throws, hashes already added for earlier
// chunks stay in the map; hashed may be null when the caller doesn't need them.
void generateRecoveryRecords(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal,
                             const BuiltRecoverySets& built, ArchiveSha256Map* hashed) {
    if (journal.options.skip_par2) {
        logInfo(
            "Recovery data deferred (--recovery-data later): the backup is complete without it; build it "
            "with "
            "tolvane-cli build-recovery");
        return;
    }
    const std::size_t count = journal.chunks.size();
    if (!built.chunks.empty()) logInfo(recoverySetsAlreadyWrittenLine(built, count));

    porcelain::ProgressThrottle throttle;
    for (std::size_t k = 0; k < count; ++k) {
        // Checked before each chunk, so a cancel request is noticed here even when the remaining
        // sets are already built.
        throwIfCancelled("PAR2 generation");
        const ChunkRecord& chunk = journal.chunks[k];
        if (built.chunks.contains(chunk.filename)) continue;
        // Names come from the journal: only plain names inside the archive are joined.
        if (!isSafeFilename(chunk.filename))
            throw ToolError("committed chunk has an unsafe file name: " + chunk.filename);
        const auto progress = [&](double percent) {
            if (!porcelain::enabled()) return;
            // Gives each chunk an equal share of the bar whatever its size: halfway through the
            // third of four chunks (k = 2) is (0.5 + 2) * 100 / 4 = 62.5.
            const double pct =
                (percent / 100.0 + static_cast<double>(k)) * 100.0 / static_cast<double>(count);
            if (throttle.shouldEmit(pct)) porcelain::emitProgress("par2", pct, k, count);
        };
        Par2::WrittenFiles written;
        Par2::createFromFile(archiveDirectory, chunk.filename, journal.options.par2_redundancy_percent,
                             progress, 0, 0, &written);
        if (hashed != nullptr) addHashed(*hashed, written);
        // Sent without the throttle, so each chunk built here reports its completion even if the
        // last step was suppressed.
        if (porcelain::enabled())
            porcelain::emitProgress("par2", static_cast<double>(k + 1) * 100.0 / static_cast<double>(count),
                                    k + 1, count);
    }
}

}  // namespace tvn
