#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystems/reader.h"
#include "image/extraction_output.h"
#include "image/extraction_plan.h"
#include "image/extraction_report.h"

namespace tvn {
class ArchiveImageSource;
}

namespace tvn::extraction {

// Writes the entries of one planned batch. Directories are made in planning
// order; the bytes of every file come from the image in the image's order
// (from an archive, each frame is decoded once, ahead on worker threads),
// written in place, so files fragmented or interleaved in the image still read
// their image once; holes and unreadable bytes are left as holes. A file whose
// bytes cannot be read is removed again and recorded as skipped. The report
// lines come back in planning order.
class BatchWriter {
public:
    BatchWriter(ImageSource& source, FilesystemReader& reader, OutputTree& tree, unsigned decodeThreads);

    // The report line of each entry (empty for one that was skipped), in order.
    // Counts each written file and stream; `progressTotal` is the byte total the
    // progress events count against. Throws for failures of the output folder
    // and CancelledError.
    std::vector<std::string> write(std::vector<PlannedEntry>& batch, std::vector<SkippedEntry>& skipped,
                                   ExtractionCounts& counts, std::uint64_t progressTotal);

    // The next named stream's number (1, 2, ...), shared by all batches.
    std::uint64_t streamsWritten() const { return streamNumber_; }

private:
    struct Job;
    bool openOutput(Job& job, std::vector<SkippedEntry>& skipped);
    void closeOldOutputs(const Job& keep);
    void readImage(std::uint64_t offset, std::byte* out, std::uint64_t length);
    void hashAdvance(Job& job, std::size_t segment, std::uint64_t within, const std::byte* data,
                     std::uint64_t length);
    void hashHoles(Job& job);
    void fail(Job& job, const std::string& reason, std::vector<SkippedEntry>& skipped);
    void finish(Job& job, std::vector<SkippedEntry>& skipped, ExtractionCounts& counts,
                std::uint64_t progressTotal);

    ImageSource& source_;
    ArchiveImageSource* archive_;  // the same source when it is an archive, for planned reads
    FilesystemReader& reader_;
    OutputTree& tree_;
    unsigned decodeThreads_;
    std::uint64_t streamNumber_ = 0;
    std::vector<std::byte> buffer_;
    std::vector<Job*> openJobs_;   // outputs held open, least recently used first
    std::uint64_t written_ = 0;    // image bytes written, all batches
    std::uint64_t flushedAt_ = 0;  // ... when the last flush ahead was started
};

}  // namespace tvn::extraction
