/*
 * Writes planned entries to the output tree, reading the image in ascending offset order instead
 * of file by file. write() turns a batch into jobs and their image segments into sorted pieces;
 * each piece is copied to its place in its output, and the last one of a job triggers finish(),
 * which adds decoder bytes, settles the length and SHA-256, and makes the report line. Outputs are
 * opened on demand and closed by least recent use, so a job may be closed and reopened between
 * pieces. A read failure drops that one entry through fail(), while output errors and cancellation
 * leave write() as exceptions.
 */
#include "image/extraction_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "archive/digest.h"
#include "filesystems/common/arithmetic.h"
#include "image/archive_image_source.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn::extraction {

namespace {

// The most bytes moved per read and write (4 MiB), and so also the most work between two
// cancellation checks in the copy loops.
constexpr std::uint64_t kPieceBytes = 4ull << 20;
// Written bytes between flushes started ahead of the final one.
constexpr std::uint64_t kFlushAheadBytes = 32ull << 20;
constexpr std::size_t kZeroBytes = 1 << 20;
// Outputs held open while their bytes come in image order; past this, the
// least recently used are closed and opened again when needed.
constexpr std::size_t kMaxOpenOutputs = 256;

// One shared block of zeros, fed to the hash for holes. It is never written to an output, where
// holes are left unwritten.
const std::byte* zeros() {
    static const std::vector<std::byte> block(kZeroBytes);
    return block.data();
}

// One image segment of one entry, in the order the image holds them.
struct Piece {
    // Pieces are sorted by this offset; job and segment are indexes into the batch and into that
    // entry's segments.
    std::uint64_t imageOffset = 0;
    std::size_t job = 0;
    std::size_t segment = 0;
};

}  // namespace

// The working state of one batch entry. It outlives its open file: when the output is closed to
// make room, created, the hash and its position stay, so writing resumes after a reopen.
struct BatchWriter::Job {
    PlannedEntry* planned = nullptr;
    std::vector<std::string> names;  // files: host components below files/
    std::string streamFile;          // streams: "N.bin" in streams/
    std::string outputPath;          // the report's output_path, when it is not files/ + path
    OutputFile file;
    bool created = false;
    bool failed = false;
    std::size_t imageSegments = 0;  // still to write
    // The output's SHA-256, taken in file order while the bytes come in that
    // order; else taken from the finished file.
    std::optional<Sha256> hash;
    // With hashWithin, the position of the next byte the running hash expects: the segment index
    // and the offset inside that segment.
    std::size_t hashSegment = 0;
    std::uint64_t hashWithin = 0;
    // Once set it stays set; the running hash is then ignored and finish() reads the output back.
    bool rehash = false;
    // Stays empty for a failed entry, which is how write() reports a skip in that place.
    std::string line;

    void writeAt(const std::byte* data, std::uint64_t length, std::uint64_t offset) {
        file.writeAt(data, static_cast<std::size_t>(length), offset);
    }

    bool stream() const { return planned->kind == EntryKind::stream; }
};

// The cast gives null for a source that is not an archive, and archive_ is then what selects plain
// reads without a read plan. The references are kept, so their objects must outlive the writer.
BatchWriter::BatchWriter(ImageSource& source, FilesystemReader& reader, OutputTree& tree,
                         unsigned decodeThreads)
    : source_(source),
      archive_(dynamic_cast<ArchiveImageSource*>(&source)),
      reader_(reader),
      tree_(tree),
      decodeThreads_(decodeThreads) {}

std::vector<std::string> BatchWriter::write(std::vector<PlannedEntry>& batch,
                                            std::vector<SkippedEntry>& skipped, ExtractionCounts& counts,
                                            std::uint64_t progressTotal) {
    // Sized once and not grown afterwards: openJobs_ holds pointers to these elements, and each
    // job points into batch.
    std::vector<Job> jobs(batch.size());
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Job& job = jobs[i];
        job.planned = &batch[i];
        const ImageFile& entry = batch[i].entry;
        throwIfCancelled("extracting files");
        if (job.planned->kind == EntryKind::stream) {
            // The number is taken in planning order, before any byte is read, so a stream that
            // fails later still uses up its number.
            job.streamFile = std::to_string(++streamNumber_) + ".bin";
            job.outputPath = "streams/" + job.streamFile;
        } else if (!entry.path.empty()) {
            job.names = hostComponents(entry.path);
            std::string relative = "files";
            for (const std::string& name : job.names) relative += "/" + name;
            // Recorded only when a host name differs from the entry's own, as when hostComponents
            // had to change a component.
            if (relative != "files/" + entry.path) job.outputPath = relative;
        }
        if (job.planned->kind == EntryKind::directory) continue;
        const std::vector<Segment>& segments = job.planned->segments;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            // Holes need no writing, and decoder segments are read in finish(), so neither becomes
            // a piece.
            if (segments[k].source != Segment::Source::image) continue;
            pieces.push_back({segments[k].imageOffset, i, k});
            ++job.imageSegments;
        }
    }

    // Being stable, the sort keeps pieces that share an image offset in planning order, which
    // makes the write order repeatable.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.imageOffset < b.imageOffset; });
    if (archive_ && !pieces.empty()) {
        std::vector<BadRegion> ranges;
        for (const Piece& piece : pieces) {
            const Segment& s = jobs[piece.job].planned->segments[piece.segment];
            // Joins pieces that overlap or touch, which works because they are sorted. Pieces of
            // 4096 bytes at 0, 4096 and 16384 give two ranges: 0 with length 8192, and 16384 with
            // length 4096.
            if (!ranges.empty() && s.imageOffset <= ranges.back().offset + ranges.back().length) {
                // The larger end is kept because a piece can lie inside the range so far: 0 to
                // 8192 followed by 4096 to 6144 must still end at 8192.
                const std::uint64_t end =
                    std::max(ranges.back().offset + ranges.back().length, s.imageOffset + s.length);
                ranges.back().length = end - ranges.back().offset;
            } else {
                ranges.push_back({s.imageOffset, s.length});
            }
        }
        archive_->planReads(ranges, decodeThreads_);
    }
    // The folders, and the files with no bytes in the image (empty, resident,
    // all holes), are made while the workers decode the first frames.
    for (Job& job : jobs) {
        const PlannedEntry& planned = *job.planned;
        if (planned.kind == EntryKind::directory) {
            throwIfCancelled("extracting files");
            if (!job.names.empty()) tree_.makeDirectory(job.names);  // the root is files/ itself
            job.line = directoryRecordLine(planned.entry, planned.layout, job.outputPath,
                                           reader_.receiptFields(planned.entry));
            if (planned.layout.state != FileState::intact) ++counts.incompleteFolders;
        } else if (job.imageSegments == 0) {
            // No piece will ever trigger finish() for this job, so it is called here, and it
            // creates the output itself.
            finish(job, skipped, counts, progressTotal);
        }
    }
    buffer_.resize(kPieceBytes);
    for (const Piece& piece : pieces) {
        Job& job = jobs[piece.job];
        // An entry that failed on an earlier piece has had its output removed; going on would open
        // it again.
        if (job.failed) continue;
        const Segment& segment = job.planned->segments[piece.segment];
        if (!openOutput(job, skipped)) continue;
        // A segment of 10 MiB is copied as 4, 4 and 2 MiB.
        for (std::uint64_t done = 0; done < segment.length;) {
            const std::uint64_t n = std::min(kPieceBytes, segment.length - done);
            throwIfCancelled("extracting file bytes");
            try {
                readImage(segment.imageOffset + done, buffer_.data(), n);
            } catch (const CancelledError&) {
                // Cancellation must end the whole run, so it is caught ahead of ToolError and
                // passed on instead of being recorded as one skipped entry.
                throw;
            } catch (const ToolError& error) {
                fail(job, error.what(), skipped);
                break;
            }
            // Outside the try on purpose: a failed write concerns the output folder, not this
            // entry, and has to stop the extraction.
            job.writeAt(buffer_.data(), n, segment.fileOffset + done);
            hashAdvance(job, piece.segment, done, buffer_.data(), n);
            done += n;
            // Both counters run on across batches, so many small batches still add up to a flush.
            // With full 4 MiB pieces one starts after every eighth.
            if ((written_ += n) - flushedAt_ >= kFlushAheadBytes) {
                tree_.flushAhead();
                flushedAt_ = written_;
            }
        }
        // Counts down only when a segment was copied whole; the failure test comes first because
        // fail() has already dealt with the job.
        if (!job.failed && --job.imageSegments == 0) finish(job, skipped, counts, progressTotal);
    }
    if (archive_ && !pieces.empty()) archive_->planReads({}, 0);

    std::vector<std::string> lines;
    lines.reserve(jobs.size());
    for (Job& job : jobs) lines.push_back(std::move(job.line));
    return lines;
}

void BatchWriter::readImage(std::uint64_t offset, std::byte* out, std::uint64_t length) {
    if (archive_) {
        archive_->readInto(offset, out, length);
        return;
    }
    const std::vector<std::byte> bytes = source_.read(offset, length, true);
    std::memcpy(out, bytes.data(), bytes.size());
}

// Makes the output on first use (its length set, then its resident bytes) or
// opens it again; false when the output folder cannot hold a file that long
// (the entry is skipped).
bool BatchWriter::openOutput(Job& job, std::vector<SkippedEntry>& skipped) {
    // An open output is always listed in openJobs_, so the find succeeds; moving it to the back
    // marks it as the most recently used.
    if (job.file.isOpen()) {
        openJobs_.erase(std::find(openJobs_.begin(), openJobs_.end(), &job));
        openJobs_.push_back(&job);
        return true;
    }
    closeOldOutputs(job);
    if (job.created) {
        job.file = job.stream() ? tree_.reopenStream(job.streamFile) : tree_.reopenFile(job.names);
    } else {
        job.file = job.stream() ? tree_.createStream(job.streamFile) : tree_.createFile(job.names);
        // Set before the length is tried, so that fail() knows there is a file to remove if the
        // size is refused.
        job.created = true;
        // The length first: a size the output filesystem refuses fails here,
        // before any byte is written, and costs nothing however large.
        if (!job.file.resizeIfAllowed(job.planned->outputSize)) {
            fail(job, "larger than the output filesystem allows", skipped);
            return false;
        }
        job.hash.emplace();
        const std::vector<std::byte>& resident = job.planned->layout.residentData;
        if (!resident.empty()) {
            // Resident bytes come from the layout, not the image, so they are written and hashed
            // once, at creation, and not on a reopen.
            job.writeAt(resident.data(), resident.size(), 0);
            job.hash->update(resident.data(), resident.size());
        }
    }
    openJobs_.push_back(&job);
    return true;
}

void BatchWriter::closeOldOutputs(const Job& keep) {
    // Closes from the front until at most 255 remain, which leaves room for the output about to be
    // opened.
    while (openJobs_.size() >= kMaxOpenOutputs) {
        Job* oldest = openJobs_.front();
        openJobs_.erase(openJobs_.begin());
        if (oldest != &keep) oldest->file.close();
    }
}

// Hashes bytes that continue the hash in file order; anything else (bytes that
// come before ones not yet written) leaves the hash to the finished file.
void BatchWriter::hashAdvance(Job& job, std::size_t segment, std::uint64_t within, const std::byte* data,
                              std::uint64_t length) {
    if (job.rehash) return;
    // Holes in front of the expected position are hashed first, as no piece ever arrives for them.
    // For segments image, hole, image, the position after the first is already 2, with the hole's
    // zeros counted. If segment 2 arrives before segment 0, the positions differ and rehash is
    // set.
    hashHoles(job);
    if (job.hashSegment != segment || job.hashWithin != within) {
        job.rehash = true;
        return;
    }
    job.hash->update(data, length);
    job.hashWithin += length;
    if (job.hashWithin == job.planned->segments[segment].length) {
        ++job.hashSegment;
        job.hashWithin = 0;
        hashHoles(job);
    }
}

void BatchWriter::hashHoles(Job& job) {
    const std::vector<Segment>& segments = job.planned->segments;
    while (job.hashSegment < segments.size() && segments[job.hashSegment].source == Segment::Source::hole) {
        const Segment& hole = segments[job.hashSegment];
        // With digestOutsideZeroRanges the hole adds nothing to the digest, but the position still
        // moves past it. Otherwise a hole of 2.5 MiB is hashed as blocks of 1, 1 and 0.5 MiB.
        const bool counted = !job.planned->digestOutsideZeroRanges;
        for (std::uint64_t left = counted ? hole.length - job.hashWithin : 0; left > 0;) {
            throwIfCancelled("writing missing file bytes");
            const std::uint64_t n = std::min<std::uint64_t>(left, kZeroBytes);
            job.hash->update(zeros(), n);
            left -= n;
        }
        ++job.hashSegment;
        job.hashWithin = 0;
    }
}

void BatchWriter::fail(Job& job, const std::string& reason, std::vector<SkippedEntry>& skipped) {
    job.failed = true;
    // Closes the output before it is removed below.
    job.file = {};
    job.hash.reset();
    const auto open = std::find(openJobs_.begin(), openJobs_.end(), &job);
    // The job is not listed yet when openOutput() fails it over its size, so a missing entry is
    // normal here.
    if (open != openJobs_.end()) openJobs_.erase(open);
    if (job.created) {
        if (job.stream())
            tree_.removeStream(job.streamFile);
        else
            tree_.removeFile(job.names);
    }
    const ImageFile& entry = job.planned->entry;
    skipped.push_back({entry.path, job.stream() ? "stream" : "file", entry.streamName, reason, true});
}

void BatchWriter::finish(Job& job, std::vector<SkippedEntry>& skipped, ExtractionCounts& counts,
                         std::uint64_t progressTotal) {
    // Creates the output of an entry without image pieces, or reopens one; false means it was
    // skipped and already recorded.
    if (!openOutput(job, skipped)) return;
    const PlannedEntry& planned = *job.planned;
    for (std::size_t k = 0; k < planned.segments.size(); ++k) {
        const Segment& segment = planned.segments[k];
        // Decoder segments come after all image bytes. If one precedes an image segment in the
        // file, that image segment was met too early and rehash is already set.
        if (segment.source != Segment::Source::decoder) continue;
        for (std::uint64_t done = 0; done < segment.length;) {
            const std::uint64_t n = std::min(kPieceBytes, segment.length - done);
            throwIfCancelled("extracting file bytes");
            std::vector<std::byte> bytes;
            try {
                bytes = segment.decoder->read(segment.decoderOffset + done, n);
                // A short result must not reach writeAt, which would read n bytes past the end of
                // the vector's data.
                if (bytes.size() != n) throw ToolError("filesystem reader decoded the wrong number of bytes");
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& error) {
                return fail(job, error.what(), skipped);
            }
            job.writeAt(bytes.data(), n, segment.fileOffset + done);
            hashAdvance(job, k, done, bytes.data(), n);
            done += n;
        }
    }
    // Already so where the length was set first; a file ending in a hole on FAT
    // or exFAT gets it only here.
    job.file.resize(planned.outputSize);
    // A file made only of holes never passes through hashAdvance, so its zeros enter the hash
    // here.
    if (!job.rehash) hashHoles(job);
    std::string digest;
    // The running hash is good only if it covered every segment in order; otherwise the finished
    // file is read back.
    if (job.rehash || job.hashSegment != planned.segments.size()) {
        Sha256 again;
        const auto hashBack = [&](std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t at = from; at < to;) {
                throwIfCancelled("extracting file bytes");
                const std::size_t n = static_cast<std::size_t>(std::min(kPieceBytes, to - at));
                // finish() can run for entries without pieces before write() has sized the buffer.
                buffer_.resize(kPieceBytes);
                // Thrown outside any try, so a short read back ends the extraction and is not
                // recorded as a skip.
                if (job.file.readAt(buffer_.data(), n, at) != n)
                    throw ToolError("extracted output changed while it was written: " + job.file.shownPath());
                again.update(buffer_.data(), n);
                at += n;
            }
        };
        std::uint64_t from = 0;
        // Leaves out the same holes as hashHoles, so both ways give one digest. With 12288 bytes
        // and a hole of 4096 at 4096, it hashes 0 to 4096 and 8192 to 12288. This relies on the
        // segments standing in file order.
        if (planned.digestOutsideZeroRanges) {
            for (const Segment& segment : planned.segments) {
                if (segment.source != Segment::Source::hole) continue;
                hashBack(from, segment.fileOffset);
                from = segment.fileOffset + segment.length;
            }
        }
        hashBack(from, planned.outputSize);
        digest = again.finalizeHex();
    } else {
        digest = job.hash->finalizeHex();
    }
    job.file.close();
    job.hash.reset();
    // openOutput() listed the job above; it must leave the list now that its file is closed.
    openJobs_.erase(std::find(openJobs_.begin(), openJobs_.end(), &job));

    const ImageFile& entry = planned.entry;
    job.line = fileRecordLine(entry, planned.layout, digest, job.outputPath, reader_.receiptFields(entry));
    const FileLayout& layout = planned.layout;
    // Gaps are bytes missing whatever else failed, even under a state that
    // claims intact; without them, a layout that is not intact had every byte
    // read through metadata that failed a check.
    const bool missingBytes =
        !layout.gaps.empty() || layout.state == FileState::missing || layout.state == FileState::metadataOnly;
    const bool unconfirmed = !missingBytes && layout.state != FileState::intact;
    // The two parts exclude each other, so each incomplete entry counts in exactly one of them.
    const bool incomplete = missingBytes || unconfirmed;
    if (job.stream()) {
        ++counts.streams;
        if (incomplete) ++counts.incompleteStreams;
        if (missingBytes) ++counts.missingBytesStreams;
        if (unconfirmed) ++counts.unconfirmedStreams;
    } else {
        ++counts.files;
        if (incomplete) ++counts.incompleteFiles;
        if (missingBytes) ++counts.missingBytesFiles;
        if (unconfirmed) ++counts.unconfirmedFiles;
    }
    counts.bytes = saturatingAdd(counts.bytes, planned.outputSize);
    if (porcelain::enabled())
        porcelain::Event(job.stream() ? "extracted-stream" : "extracted-file")
            .field("path", entry.path)
            .field("stream_name", entry.streamName)
            .field("state", fileStateName(planned.layout.state))
            .field("size", entry.size)
            .emit();
    // Against the whole selection's total, which the count may pass (an estimate).
    const std::uint64_t done = std::min(counts.bytes, progressTotal);
    // A total of 0 counts as finished, which avoids dividing by zero. With a total of 100 and 120
    // bytes written, done is held at 100 and the result is 100 percent.
    const double pct =
        progressTotal == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(progressTotal);
    porcelain::emitProgress("extract-files", pct, done, progressTotal);
}

}  // namespace tvn::extraction
