#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "archive/chunk_record.h"

namespace tvn {

class ChunkSink;

// The capture's side of recovery data: every chunk gets its own PAR2 set, built in
// the background from the chunk's bytes while imaging goes on when the memory
// budget allows, and otherwise at finalisation from the chunk file.

// What the background pipeline reports when it finishes.
struct RecoveryPipelineSummary {
    std::uint64_t setsBuilt = 0;
    std::vector<std::string> failures;  // one text per chunk whose set failed
    std::uint64_t peakBytes = 0;        // largest amount of chunk bytes and working memory held
    double waitSeconds = 0;             // time the capture waited in submit for memory
};

// One background recovery pipeline: a worker that builds the set of each
// submitted chunk from its bytes, within a memory budget.
class CaptureRecoveryPipeline {
public:
    virtual ~CaptureRecoveryPipeline() = default;
    // The largest chunk in bytes whose set fits the budget; 0 when none does.
    virtual std::uint64_t chunkLimit() const = 0;
    // Queues a committed chunk's complete file bytes, blocking while the budget is taken.
    virtual void submit(const ChunkRecord& record, std::vector<std::uint8_t>&& bytes) = 0;
    // Drains the queue and joins the worker; returns the names of the chunks whose
    // sets were built and fills the summary. Throws CancelledError when a cancel
    // stopped it.
    virtual std::set<std::string> finish(RecoveryPipelineSummary& summary) = 0;
};

// The recovery-data engine as a capture uses it; the PAR2 facade provides it.
class CaptureRecoveryEngine {
public:
    virtual ~CaptureRecoveryEngine() = default;
    // Threads one set creation uses.
    virtual std::uint32_t createThreads() const = 0;
    // The background pipeline's memory budget; 0 means no pipeline.
    virtual std::uint64_t pipelineMemoryBytes() const = 0;
    // Starts a pipeline writing sets into the archive directory.
    virtual std::unique_ptr<CaptureRecoveryPipeline> startPipeline(
        const std::filesystem::path& archiveDirectory, int redundancyPercent, std::uint64_t memoryBudget) = 0;
    // Builds the set of one chunk file into the archive directory; progress gets a
    // percentage. Throws ToolError, CancelledError.
    virtual void createSet(const std::filesystem::path& archiveDirectory,
                           const std::filesystem::path& chunkFile, int redundancyPercent,
                           const std::function<void(double percent)>& progress) = 0;
};

// The background pipeline of one imaging run. Set up after the sink's first chunk
// is open and before reading starts; the engine and the sink must outlive the
// reading, and the sink must not outlive this object.
class CaptureRecovery {
public:
    // Does nothing when the journal defers recovery data (skip_par2), when the
    // budget is 0 (logged) or when no chunk fits it. Otherwise makes the sink keep
    // each chunk's bytes up to the pipeline's chunk limit and hand them over at
    // its commit.
    CaptureRecovery(CaptureRecoveryEngine& engine, const std::filesystem::path& archiveDirectory,
                    const CaptureJournal& journal, ChunkSink& sink);

    bool isRunning() const { return pipeline_ != nullptr; }
    // After imaging: finishes the pipeline, logs its failures and summary, and
    // returns the chunks whose sets it built (empty without a pipeline). Throws
    // CancelledError when a cancel stopped the pipeline.
    std::set<std::string> finish();

private:
    std::unique_ptr<CaptureRecoveryPipeline> pipeline_;
};

// Finalisation: builds the set of every committed chunk not in `built`, in journal
// order, with porcelain "par2" progress. With skip_par2 it logs the deferral and
// builds nothing. Throws CancelledError ("PAR2 generation") and the engine's errors.
void generateRecoveryRecords(CaptureRecoveryEngine& engine, const std::filesystem::path& archiveDirectory,
                             const CaptureJournal& journal, const std::set<std::string>& built);

}  // namespace tvn
