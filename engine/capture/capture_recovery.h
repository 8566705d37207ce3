#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "archive/capture_journal.h"
#include "archive/sha256_inventory.h"
#include "par2/recovery_pipeline.h"

namespace tvn {

class ChunkSink;

// The chunks whose sets the background pipeline built, and how many of those
// sets were done before imaging ended (the rest only after).
struct BuiltRecoverySets {
    std::set<std::string> chunks;
    std::uint64_t duringImaging = 0;
};

// The capture's side of recovery data: every chunk gets its own PAR2 set beside
// it, built in the background while imaging goes on, from the chunk's bytes when
// the memory budget allows keeping them and otherwise from the chunk file in
// bounded memory; whatever the background did not build is built at
// finalisation from the chunk file.

// The background pipeline of one imaging run. Set up after the sink's first chunk
// is open and before reading starts; the sink must not outlive this object.
class CaptureRecovery {
public:
    // Does nothing when the journal defers recovery data (skip_par2), when the
    // budget is 0 (logged) or when no chunk fits it. Otherwise starts the
    // pipeline and makes the sink keep each chunk's bytes up to the pipeline's
    // chunk limit and hand them over at its commit, or hand over the name of a
    // chunk that outgrew the limit.
    CaptureRecovery(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal,
                    ChunkSink& sink);

    bool isRunning() const { return pipeline_ != nullptr; }
    // After imaging: finishes the pipeline, logs its failures and summary, and
    // returns the chunks whose sets it built (none without a pipeline). The
    // set files whose SHA-256 was taken as they were written go into `hashed`,
    // by file name. Throws CancelledError when a cancel stopped the pipeline.
    BuiltRecoverySets finish(ArchiveSha256Map& hashed);

private:
    std::unique_ptr<RecoveryPipeline> pipeline_;
};

// The pipeline's summary line: how many sets were done while imaging ran and how
// many only after it ended (and when the last of those was done), the time
// imaging waited for memory and the most held at once.
std::string recoveryPipelineSummaryLine(const RecoveryPipeline::Summary& summary);

// The line finalisation logs for the `built` sets of `chunkCount` chunks that
// the pipeline already wrote, saying when they were done as its summary does.
std::string recoverySetsAlreadyWrittenLine(const BuiltRecoverySets& built, std::size_t chunkCount);

// Finalisation: builds the set of every committed chunk not in `built`, in journal
// order, with porcelain "par2" progress, adding to `hashed` (when given) the set
// files hashed as they were written. With skip_par2 it logs the deferral and
// builds nothing. Throws CancelledError ("PAR2 generation", or the creation's own)
// and the failures of set creation.
void generateRecoveryRecords(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal,
                             const BuiltRecoverySets& built, ArchiveSha256Map* hashed = nullptr);

}  // namespace tvn
