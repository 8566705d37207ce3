#include "image/file_extraction.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "archive/digest.h"
#include "filesystems/common/arithmetic.h"
#include "image/extraction_output.h"
#include "image/extraction_plan.h"
#include "image/extraction_writer.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

namespace fs = std::filesystem;
using namespace extraction;

namespace {

constexpr std::size_t kHostComponentLimit = 255;
constexpr std::size_t kShortNameHashDigits = 16;
// Damaged entries named on the log one by one; the report names them all.
constexpr std::size_t kLoggedSkips = 20;
constexpr std::size_t kReportWriteBytes = 1 << 20;

// The new output folder: its parent in canonical form, checked to be a real
// directory, and the last component as given.
fs::path outputRoot(const fs::path& outputDirectory) {
    std::error_code error;
    fs::path absolute = fs::absolute(outputDirectory, error).lexically_normal();
    if (error)
        throwSystemError(static_cast<unsigned>(error.value()),
                         "cannot resolve extraction output folder " + pathToUtf8(outputDirectory));
    if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
    const fs::path parent = fs::canonical(absolute.parent_path(), error);
    if (error)
        throwSystemError(static_cast<unsigned>(error.value()),
                         "cannot open the folder to extract into: " + pathToUtf8(absolute.parent_path()));
    checkParents(parent);
    return parent / absolute.filename();
}

void requireFreeSpace(const fs::path& folder, std::uint64_t bytes) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
        const int error = errno;
        throwSystemError(static_cast<unsigned>(error), "cannot read the free space of " + pathToUtf8(folder));
    }
    const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    if (available < bytes) throw ToolError("not enough free space for selected files");
}

// What one planned entry holds while its batch is written, with the writer's
// record of it (output names, hash, report line): an estimate, enough to bound.
std::uint64_t plannedBytes(const PlannedEntry& entry) {
    constexpr std::uint64_t kWriterRecordBytes = 1024;
    return sizeof(PlannedEntry) + kWriterRecordBytes + 4 * entry.entry.path.size() +
           entry.layout.extents.size() * sizeof(FileExtent) + entry.segments.size() * sizeof(Segment) +
           entry.layout.residentData.size() + entry.layout.gaps.size() * sizeof(BadRegion) +
           entry.layout.detail.size() + entry.entry.unsupportedReason.size();
}

// Plans up to `limit` entries, and about `bytes` of them, into `batch`, fewer
// when skipped records pile up; false when the walk has ended.
bool planBatch(ExtractionWalk& walk, std::vector<PlannedEntry>& batch, std::vector<SkippedEntry>& skipped,
               std::size_t limit, std::uint64_t bytes) {
    PlannedEntry next;
    std::uint64_t held = 0;
    while (batch.size() < std::max<std::size_t>(limit, 1) && (batch.empty() || held < bytes) &&
           skipped.size() < ExtractionWalk::kHeldSkips) {
        switch (walk.next(next, skipped)) {
            case ExtractionWalk::Step::end:
                return false;
            case ExtractionWalk::Step::skipped:
                return true;
            case ExtractionWalk::Step::entry:
                held += plannedBytes(next);
                batch.push_back(std::move(next));
                break;
        }
    }
    return true;
}

std::uint64_t dataBytes(const std::vector<PlannedEntry>& batch) {
    std::uint64_t total = 0;
    for (const PlannedEntry& entry : batch) {
        if (entry.dataBytes > ~std::uint64_t{0} - total) throw ToolError("extraction size overflow");
        total += entry.dataBytes;
    }
    return total;
}

std::uint64_t outputBytes(const std::vector<PlannedEntry>& batch) {
    std::uint64_t total = 0;
    for (const PlannedEntry& entry : batch) total = saturatingAdd(total, entry.outputSize);
    return total;
}

// About the output bytes of a whole selection, for progress over all its
// batches: a walk of its folders that lays out nothing.
std::uint64_t selectionBytes(ExtractionWalk& sizes) {
    std::uint64_t total = 0;
    PlannedEntry next;
    std::vector<SkippedEntry> skipped;
    for (;;) {
        const ExtractionWalk::Step step = sizes.next(next, skipped);
        if (step == ExtractionWalk::Step::end) return total;
        if (step == ExtractionWalk::Step::entry) total = saturatingAdd(total, next.outputSize);
        skipped.clear();
    }
}

// The skipped records, written to the report after every entry's record: kept
// in an unnamed file in the output folder while the extraction runs, so that a
// volume of any number of unreadable entries needs no memory for them.
class SkippedRecords {
public:
    explicit SkippedRecords(OutputTree& tree) : spill_(tree.scratchFile()) {}

    void add(std::vector<SkippedEntry>& skipped) {
        for (const SkippedEntry& entry : skipped) {
            if (entry.damaged && logged_++ < kLoggedSkips)
                logWarn("skipped " + (entry.path.empty() ? std::string("/") : entry.path) + ": " +
                        entry.reason);
            const std::string line =
                skippedRecordLine(entry.path, entry.kind, entry.streamName, entry.reason);
            if (spill_.isOpen()) {
                if (const int error = writeFullyAt(spill_.get(), line.data(), line.size(), spilled_);
                    error != 0)
                    throwSystemError(
                        static_cast<unsigned>(error),
                        "failed writing extracted output (check free space): skipped entries of the "
                        "extraction report");
                spilled_ += line.size();
            } else {
                memory_ += line;
            }
            ++count_;
        }
        skipped.clear();
    }

    // Appends every record to the report, in the order they were met.
    void copyTo(OutputFile& report) {
        if (logged_ > kLoggedSkips)
            logWarn(std::to_string(logged_ - kLoggedSkips) +
                    " more damaged entries were skipped; extraction-report.ndjson names each");
        report.append(memory_);
        std::vector<std::byte> buffer(kReportWriteBytes);
        for (std::uint64_t at = 0; at < spilled_;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), spilled_ - at));
            const ReadOutcome got = readFullyAt(spill_.get(), buffer.data(), n, at);
            if (got.bytes != n)
                throwSystemError(static_cast<unsigned>(got.error != 0 ? got.error : EIO),
                                 "cannot read back the skipped entries of the extraction report");
            report.append(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
            at += n;
        }
    }

    std::uint64_t count() const { return count_; }

private:
    FileDescriptor spill_;
    std::uint64_t spilled_ = 0;
    std::string memory_;
    std::uint64_t count_ = 0;
    std::size_t logged_ = 0;
};

void appendLines(OutputFile& report, std::vector<std::string>& lines) {
    std::string pending;
    for (std::string& line : lines) {
        pending += line;
        if (pending.size() >= kReportWriteBytes) {
            report.append(pending);
            pending.clear();
        }
    }
    report.append(pending);
}

unsigned defaultDecodeThreads() {
    const unsigned cores = usableProcessors();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

}  // namespace

std::string hostComponentName(std::string_view component) {
    if (component.size() <= kHostComponentLimit) return std::string(component);
    std::size_t cut = kHostComponentLimit - 1 - kShortNameHashDigits;
    // Never split a UTF-8 sequence or a %XX escape.
    while (cut > 0 && (static_cast<unsigned char>(component[cut]) & 0xC0) == 0x80) --cut;
    if (cut >= 1 && component[cut - 1] == '%')
        cut -= 1;
    else if (cut >= 2 && component[cut - 2] == '%')
        cut -= 2;
    const std::string digest = Sha256::hashHex(component.data(), component.size());
    return std::string(component.substr(0, cut)) + "~" + digest.substr(0, kShortNameHashDigits);
}

ExtractionCounts extractImageFiles(ImageSource& source, FilesystemReader& reader, const ImageFile& selected,
                                   const fs::path& outputDirectory, const std::string& imageSha256,
                                   const ImageVolume& volume, bool skipUnsupported,
                                   const ExtractionOptions& options) {
    if (selected.directory) reader.willWalk(selected);
    ExtractionWalk walk(reader, selected, skipUnsupported, source.size(), volume.length);
    if (options.entryLimit != 0) walk.setEntryLimit(options.entryLimit);
    std::vector<PlannedEntry> batch;
    std::vector<SkippedEntry> skipped;
    bool more = planBatch(walk, batch, skipped, options.batchEntries, options.batchBytes);
    std::uint64_t progressTotal = outputBytes(batch);
    // Only a porcelain run shows progress; only it pays for the second walk.
    if (more && porcelain::enabled()) {
        ExtractionWalk sizes(reader, selected, skipUnsupported, source.size(), volume.length, true);
        if (options.entryLimit != 0) sizes.setEntryLimit(options.entryLimit);
        progressTotal = selectionBytes(sizes);
    }

    const fs::path root = outputRoot(outputDirectory);
    requireFreeSpace(root.parent_path(), dataBytes(batch));
    OutputTree tree(root);
    OutputFile report = tree.createInRoot("extraction-report.ndjson");
    report.append(extractionHeaderLine(imageSha256, volume.number, reader.name(), selected.path));

    SkippedRecords skippedRecords(tree);
    BatchWriter writer(source, reader, tree,
                       options.decodeThreads != 0 ? options.decodeThreads : defaultDecodeThreads());
    ExtractionCounts counts;
    for (;;) {
        std::vector<std::string> lines = writer.write(batch, skipped, counts, progressTotal);
        appendLines(report, lines);
        skippedRecords.add(skipped);
        batch.clear();
        if (!more) break;
        more = planBatch(walk, batch, skipped, options.batchEntries, options.batchBytes);
        requireFreeSpace(root, dataBytes(batch));
    }
    skippedRecords.add(skipped);
    skippedRecords.copyTo(report);
    counts.skippedEntries = skippedRecords.count();
    report.append(finalRecordLine(counts));
    report.close();
    tree.clearMarker();
    // Skipped entries and estimates leave the count short of its total.
    porcelain::emitProgress("extract-files", 100.0, progressTotal, progressTotal);
    return counts;
}

}  // namespace tvn
