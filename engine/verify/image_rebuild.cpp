#include "verify/image_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_confinement.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/seek_table.h"
#include "util/archive_file.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/read_only_file.h"
#include "util/sparse_writer.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::size_t kChunkReadBytes = std::size_t{4} << 20;
constexpr std::size_t kZeroBlockBytes = std::size_t{1} << 20;
// Larger than the library's recommended output size: fewer, longer writes.
constexpr std::size_t kOutputBlockBytes = std::size_t{1} << 20;

struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};
using DStream = std::unique_ptr<ZSTD_DStream, DStreamDeleter>;

DStream newDStream() {
    DStream stream(ZSTD_createDStream());
    if (!stream) throw ToolError("ZSTD_createDStream failed");
    ZSTD_initDStream(stream.get());
    return stream;
}

// Everything written to the image goes through here: the bytes, their hash and the
// running total move together. With holes, blocks of zeros are skipped instead
// of written (SparseWriter), and finish() sets the image's size.
class ImageSink {
public:
    ImageSink(int fd, Sha256& hash, ZeroBlocks zeros) : fd_(fd), hash_(hash) {
        if (zeros == ZeroBlocks::holes) sparse_.emplace(fd);
    }

    bool write(const void* data, std::size_t count) {
        if (error_ != 0) return false;
        const int error = sparse_ ? sparse_->write(data, count) : writeFully(fd_, data, count);
        if (error != 0) {
            error_ = error;
            return false;
        }
        hash_.update(data, count);
        total_ += count;
        return true;
    }

    bool writeZeros(std::uint64_t count) {
        static const std::vector<char> zeros(kZeroBlockBytes, 0);
        while (count > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
            if (!write(zeros.data(), piece)) return false;
            count -= piece;
        }
        return true;
    }

    // Writes what is held back; false, with error() set, when that fails.
    bool finish() {
        if (error_ == 0 && sparse_) error_ = sparse_->finish();
        return error_ == 0;
    }

    // The system's reason for the failed write; 0 while every write succeeded.
    int error() const { return error_; }
    std::uint64_t total() const { return total_; }
    // Advances the running total to a chunk's end after salvage, whatever it wrote.
    void setTotal(std::uint64_t total) { total_ = total; }

private:
    int fd_;
    Sha256& hash_;
    std::optional<SparseWriter> sparse_;
    std::uint64_t total_ = 0;
    int error_ = 0;
};

// A failed write to the image, with the full filesystem told apart.
[[noreturn]] void throwWriteError(int error, const std::string& what) {
    if (error == ENOSPC || error == EDQUOT)
        throw ImageOutputFullError(what + " (" + describeSystemError(static_cast<unsigned>(error)) + ")");
    throwSystemError(static_cast<unsigned>(error), what);
}

ssize_t readSome(int fd, char* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Opened as every archive file is: a chunk planted as a link (or a FIFO) never
// hands another file to the image.
FileDescriptor openChunk(const std::filesystem::path& path) {
    std::optional<FileDescriptor> fd;
    try {
        fd = tryOpenArchiveFile(path.parent_path(), path.filename());
    } catch (const ToolError& error) {
        throw ToolError("cannot open chunk: " + pathToUtf8(path) + " (" + error.what() + ")");
    }
    if (!fd) throw ToolError("cannot open chunk: " + pathToUtf8(path));
    return std::move(*fd);
}

// Why a frame list cannot be trusted for this chunk; empty when it covers the chunk
// exactly: frames back to back in the file from its start and in the image from the
// chunk's start, none empty, raw lengths adding up to the chunk's coverage.
std::string frameListProblem(const std::vector<FrameRecord>& frames, std::uint64_t chunkStart,
                             std::uint64_t rawCovered, std::uint64_t fileSize) {
    if (frames.empty()) return "it lists no frame";
    std::uint64_t raw = chunkStart;
    std::uint64_t compressed = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const FrameRecord& frame = frames[k];
        const std::string which = "frame " + std::to_string(k);
        if (frame.raw_length == 0 || frame.compressed_length == 0) return which + " is empty";
        if (frame.raw_offset != raw)
            return which + " does not start where the previous one ends in the image";
        if (frame.compressed_offset != compressed)
            return which + " does not start where the previous one ends in the chunk file";
        if (frame.raw_length > chunkStart + rawCovered - raw)
            return which + " runs past the chunk's coverage";
        if (frame.compressed_length > fileSize - compressed) return which + " runs past the chunk file's end";
        raw += frame.raw_length;
        compressed += frame.compressed_length;
    }
    if (raw != chunkStart + rawCovered) return "its frames cover less than the chunk";
    // The frames end where the file ends or where a seek table of as many entries begins.
    if (compressed != fileSize && compressed + kSeekTableFixedBytes + 8 * frames.size() != fileSize)
        return "its frames do not end where the chunk's data ends";
    return {};
}

std::vector<FrameRecord> framesFromSeekTable(const std::filesystem::path& path, const std::string& name,
                                             std::uint64_t chunkStart) {
    std::vector<FrameRecord> frames;
    const std::optional<std::vector<SeekTableEntry>> table = readSeekTable(path);
    if (!table) return frames;
    std::uint64_t raw = chunkStart;
    std::uint64_t compressed = 0;
    for (const SeekTableEntry& entry : *table) {
        frames.push_back({name, raw, entry.decompressedSize, compressed, entry.compressedSize});
        raw += entry.decompressedSize;
        compressed += entry.compressedSize;
    }
    return frames;
}

struct FrameOutcome {
    bool good = false;
    std::uint64_t written = 0;  // bytes given to the sink
    std::string reason;
};

// Decodes one frame from exactly its recorded bytes, in bounded blocks. Without a
// sink it only checks that the frame decodes to its raw length; with one it writes
// at most the raw length.
FrameOutcome decodeFrame(int fd, const FrameRecord& frame, ZSTD_DStream* stream, std::vector<char>& input,
                         std::vector<char>& output, ImageSink* sink) {
    FrameOutcome outcome;
    ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    std::size_t hint = 1;
    while (consumed < frame.compressed_length) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(input.size(), frame.compressed_length - consumed));
        const ReadOutcome read = readFullyAt(fd, input.data(), want, frame.compressed_offset + consumed);
        if (read.error != 0) {
            outcome.reason =
                "chunk file cannot be read: " + describeSystemError(static_cast<unsigned>(read.error));
            return outcome;
        }
        const std::size_t got = static_cast<std::size_t>(read.bytes);
        if (got < want) {
            outcome.reason = "chunk file is shorter than the frame index says";
            return outcome;
        }
        ZSTD_inBuffer in{input.data(), static_cast<std::size_t>(got), 0};
        while (in.pos < in.size) {
            if (hint == 0) {
                outcome.reason = "frame ends before its recorded compressed length";
                return outcome;
            }
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            hint = ZSTD_decompressStream(stream, &out, &in);
            if (ZSTD_isError(hint)) {
                outcome.reason = std::string("frame does not decode: ") + ZSTD_getErrorName(hint);
                return outcome;
            }
            if (sink != nullptr && out.pos > 0) {
                const std::uint64_t room = frame.raw_length - outcome.written;
                const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, out.pos));
                if (keep > 0) {
                    if (!sink->write(output.data(), keep))
                        throwWriteError(sink->error(), "write failed during salvage");
                    outcome.written += keep;
                }
            }
            produced += out.pos;
        }
        consumed += static_cast<std::uint64_t>(got);
    }
    if (hint != 0) {
        outcome.reason =
            std::string("frame does not decode: ") + ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
        return outcome;
    }
    if (produced != frame.raw_length) {
        outcome.reason = "frame decoded to " + std::to_string(produced) + " bytes, not the " +
                         std::to_string(frame.raw_length) + " the layout says";
        return outcome;
    }
    outcome.good = true;
    return outcome;
}

class Rebuild {
public:
    // `gapsFd`, when open, receives the gap list; otherwise run() only keeps it
    // for its caller (gapList()).
    Rebuild(const std::filesystem::path& archive, int outputFd, const std::filesystem::path& outputPath,
            SalvageReport* report, int gapsFd, ZeroBlocks zeros)
        : archive_(archive),
          outputPath_(outputPath),
          report_(report),
          sink_(outputFd, hash_, zeros),
          outputFd_(outputFd),
          gapsFd_(gapsFd) {}

    void run();
    // The gap list run() left to its caller (without gapsFd).
    const std::string& gapList() const { return gapList_; }

private:
    void decodeChunk(const std::filesystem::path& path);
    void salvageChunk(const ChunkRecord& chunk, const std::filesystem::path& path);
    std::vector<FrameRecord> trustedFrames(const ChunkRecord& chunk, const std::filesystem::path& path,
                                           std::uint64_t chunkStart, std::uint64_t fileSize,
                                           std::string& reason);
    void salvageFrames(const ChunkRecord& chunk, int fd, const std::vector<FrameRecord>& frames);
    void salvageStream(const ChunkRecord& chunk, int fd, std::uint64_t chunkStart, std::string reason);
    void addGap(const ChunkRecord& chunk, std::uint64_t frame, std::uint64_t offset, std::uint64_t length,
                const std::string& reason);
    void reportProgress();
    void writeGapList();

    const std::filesystem::path archive_;
    const std::filesystem::path outputPath_;
    SalvageReport* report_;
    ArchiveManifest manifest_;
    std::vector<FrameRecord> index_;
    Sha256 hash_;
    ImageSink sink_;
    int outputFd_;
    int gapsFd_;
    std::string gapList_;
    DStream stream_;
    std::vector<char> input_;
    std::vector<char> output_;
    porcelain::ProgressThrottle throttle_;
};

void Rebuild::reportProgress() {
    const std::uint64_t size = manifest_.raw_image_size;
    if (!porcelain::enabled() || size == 0) return;
    const double pct = static_cast<double>(sink_.total()) * 100.0 / static_cast<double>(size);
    // The end always reports, whatever the throttle held back.
    if (sink_.total() == size || throttle_.shouldEmit(pct))
        porcelain::emitProgress("extract", pct, sink_.total(), size);
}

void Rebuild::decodeChunk(const std::filesystem::path& path) {
    const FileDescriptor fd = openChunk(path);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        throwIfCancelled("image extraction");
        const ssize_t got = readSome(fd.get(), input_.data(), input_.size());
        if (got < 0) throwLastSystemError("cannot read chunk: " + pathToUtf8(path));
        if (got == 0) break;
        ZSTD_inBuffer in{input_.data(), static_cast<std::size_t>(got), 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer out{output_.data(), output_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(stream_.get(), &out, &in);
            if (ZSTD_isError(rc))
                throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(rc));
            if (out.pos > 0 && !sink_.write(output_.data(), out.pos))
                throwWriteError(sink_.error(), "write failed on " + pathToUtf8(outputPath_));
        }
        reportProgress();
    }
}

void Rebuild::addGap(const ChunkRecord& chunk, std::uint64_t frame, std::uint64_t offset,
                     std::uint64_t length, const std::string& reason) {
    report_->bytesLost += length;
    report_->gaps.push_back({chunk.filename, frame, offset, length, reason});
}

std::vector<FrameRecord> Rebuild::trustedFrames(const ChunkRecord& chunk, const std::filesystem::path& path,
                                                std::uint64_t chunkStart, std::uint64_t fileSize,
                                                std::string& reason) {
    std::vector<FrameRecord> frames;
    for (const FrameRecord& frame : index_) {
        if (frame.chunk_file == chunk.filename) frames.push_back(frame);
    }
    if (!frames.empty()) {
        const std::string problem = frameListProblem(frames, chunkStart, chunk.raw_covered, fileSize);
        if (problem.empty()) return frames;
        logWarn("salvage: image.index does not fit " + chunk.filename + " (" + problem +
                "); finding its frames another way");
    }
    // The seek table at the chunk's end, then the frame headers themselves; each
    // list must cover the chunk exactly before it is used.
    try {
        frames = framesFromSeekTable(path, chunk.filename, chunkStart);
        if (!frames.empty() && frameListProblem(frames, chunkStart, chunk.raw_covered, fileSize).empty())
            return frames;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
    }
    try {
        frames =
            scanChunkFrames(path, chunk.filename, chunkStart, chunk.raw_covered, manifest_.frame_span_bytes);
        const std::string problem = frameListProblem(frames, chunkStart, chunk.raw_covered, fileSize);
        if (problem.empty()) return frames;
        reason = "frame headers do not fit the chunk: " + problem;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        reason = error.what();
    }
    return {};
}

void Rebuild::salvageFrames(const ChunkRecord& chunk, int fd, const std::vector<FrameRecord>& frames) {
    for (std::size_t k = 0; k < frames.size(); ++k) {
        throwIfCancelled("salvage extraction");
        const FrameRecord& frame = frames[k];
        // A first pass only checks, so a frame that breaks halfway leaves nothing of
        // itself in the image but zeros.
        FrameOutcome outcome = decodeFrame(fd, frame, stream_.get(), input_, output_, nullptr);
        if (outcome.good) {
            outcome = decodeFrame(fd, frame, stream_.get(), input_, output_, &sink_);
            if (outcome.good) {
                ++report_->framesDecoded;
                continue;
            }
        }
        // Whatever the second pass wrote stays; the rest of the frame is zeros, so
        // every later byte keeps its offset.
        if (!sink_.writeZeros(frame.raw_length - outcome.written))
            throwWriteError(sink_.error(), "write failed during salvage");
        ++report_->framesLost;
        addGap(chunk, k, frame.raw_offset, frame.raw_length, outcome.reason);
        logWarn("salvage: " + chunk.filename + " frame " + std::to_string(k) + " lost (" + outcome.reason +
                ")");
    }
}

void Rebuild::salvageStream(const ChunkRecord& chunk, int fd, std::uint64_t chunkStart, std::string reason) {
    if (reason.empty()) reason = "no frame index";
    const DStream stream = newDStream();
    std::vector<char> output(ZSTD_DStreamOutSize());
    std::uint64_t decoded = 0;
    bool broken = false;
    while (decoded < chunk.raw_covered && !broken) {
        throwIfCancelled("salvage extraction");
        const ssize_t got = readSome(fd, input_.data(), input_.size());
        if (got <= 0) break;
        ZSTD_inBuffer in{input_.data(), static_cast<std::size_t>(got), 0};
        while (in.pos < in.size && decoded < chunk.raw_covered) {
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(stream.get(), &out, &in);
            if (ZSTD_isError(rc)) {
                reason +=
                    "; stream breaks after " + std::to_string(decoded) + " bytes: " + ZSTD_getErrorName(rc);
                broken = true;
                break;
            }
            const std::size_t keep =
                static_cast<std::size_t>(std::min<std::uint64_t>(out.pos, chunk.raw_covered - decoded));
            if (keep > 0 && !sink_.write(output.data(), keep))
                throwWriteError(sink_.error(), "write failed during salvage");
            decoded += keep;
        }
    }
    const std::uint64_t span = manifest_.frame_span_bytes;
    if (span != 0) report_->framesDecoded += decoded / span;
    if (decoded < chunk.raw_covered) {
        const std::uint64_t missing = chunk.raw_covered - decoded;
        if (!sink_.writeZeros(missing)) throwWriteError(sink_.error(), "write failed during salvage");
        report_->framesLost += span != 0 ? (missing + span - 1) / span : 1;
        addGap(chunk, span != 0 ? decoded / span : 0, chunkStart + decoded, missing, reason);
        logWarn("salvage: " + chunk.filename + " decoded " + std::to_string(decoded) + " of " +
                std::to_string(chunk.raw_covered) + " bytes (" + reason + ")");
    }
}

void Rebuild::salvageChunk(const ChunkRecord& chunk, const std::filesystem::path& path) {
    const std::uint64_t chunkStart = sink_.total();
    ++report_->chunksDamaged;
    logWarn("salvage: " + chunk.filename + " does not match its recorded hash; taking it frame by frame");
    const FileDescriptor fd = openChunk(path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwLastSystemError("cannot open chunk: " + pathToUtf8(path));
    std::string reason;
    const std::vector<FrameRecord> frames =
        trustedFrames(chunk, path, chunkStart, static_cast<std::uint64_t>(info.st_size), reason);
    if (!frames.empty()) {
        salvageFrames(chunk, fd.get(), frames);
    } else {
        salvageStream(chunk, fd.get(), chunkStart, reason);
    }
    // Drop whatever state the chunk left in the main stream.
    ZSTD_DCtx_reset(stream_.get(), ZSTD_reset_session_only);
    sink_.setTotal(chunkStart + chunk.raw_covered);
}

void Rebuild::writeGapList() {
    std::string text =
        "# Tolvane salvage: stretches of the image that could not be decoded\n"
        "# and are zeros in the output. Columns: raw_offset raw_length chunk frame reason\n";
    if (report_->gaps.empty()) text += "# no gaps: every frame decoded\n";
    for (const SalvageGap& gap : report_->gaps) {
        text += std::to_string(gap.rawOffset) + " " + std::to_string(gap.rawLength) + " " + gap.chunk + " " +
                std::to_string(gap.frame) + " " + gap.reason + "\n";
    }
    if (gapsFd_ < 0) {
        gapList_ = std::move(text);
        return;
    }
    if (const int error = writeFully(gapsFd_, text.data(), text.size()); error != 0)
        throwSystemError(static_cast<unsigned>(error), "cannot write " + pathToUtf8(report_->gapsFile));
}

void Rebuild::run() {
    manifest_ = readFinishedManifest(archive_);
    if (report_ != nullptr) {
        *report_ = SalvageReport{};
        try {
            index_ = readFrameIndex(archive_);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn(std::string("salvage: image.index unreadable, walking frame headers instead: ") +
                    error.what());
            index_.clear();
        }
    }
    if (::ftruncate(outputFd_, 0) != 0 || ::lseek(outputFd_, 0, SEEK_SET) != 0)
        throw ToolError("failed to open output file: " + pathToUtf8(outputPath_));
    stream_ = newDStream();
    input_.resize(kChunkReadBytes);
    output_.resize(std::max(ZSTD_DStreamOutSize(), kOutputBlockBytes));

    // No folder of a chunk's name may be a link either; refused before anything is read.
    for (const ChunkRecord& chunk : manifest_.chunks)
        requireNoLinkInsideArchive(archive_, chunk.filename, "chunk");
    for (const ChunkRecord& chunk : manifest_.chunks) {
        const std::filesystem::path path = archive_ / utf8ToPath(chunk.filename);
        if (report_ != nullptr && !chunk.sha256.empty() && hashFileSha256(path) != chunk.sha256) {
            // Only the hash check can overlap a salvage: the sink lies idle meanwhile.
            salvageChunk(chunk, path);
            reportProgress();
            continue;
        }
        decodeChunk(path);
    }
    stream_.reset();
    if (!sink_.finish()) throwWriteError(sink_.error(), "write failed on " + pathToUtf8(outputPath_));

    const std::uint64_t total = sink_.total();
    if (total != manifest_.raw_image_size)
        throw ToolError("decompressed size mismatch: expected " + std::to_string(manifest_.raw_image_size) +
                        " got " + std::to_string(total));
    if (manifest_.raw_image_sha256.empty()) throw ToolError("manifest is missing raw_image_sha256");
    const std::string digest = hash_.finalizeHex();
    if (report_ == nullptr) {
        if (digest != manifest_.raw_image_sha256)
            throw ToolError("decompressed SHA-256 mismatch: manifest says " + manifest_.raw_image_sha256 +
                            " got " + digest);
    } else {
        report_->imageHashMatches = digest == manifest_.raw_image_sha256;
        report_->gapsFile = salvageGapsPath(outputPath_);
        writeGapList();
        if (!report_->imageHashMatches)
            logWarn("salvage: the image does not match the manifest's hash: " +
                    std::to_string(report_->framesLost) + " frame(s), " + humanSize(report_->bytesLost) +
                    " could not be decoded and are zeros; see " + pathToUtf8(report_->gapsFile));
    }
    logInfo("Decompressed " + humanSize(total) + " to " + pathToUtf8(outputPath_));
}

// The archive's own files that an output must never be: writing the image over
// one of them would destroy the data it is rebuilt from. `isOutput` tells
// whether a file's status is the output's.
void refuseArchiveFileAsOutput(const std::filesystem::path& archive, const ArchiveManifest& manifest,
                               const std::function<bool(const struct stat&)>& isOutput) {
    std::vector<std::filesystem::path> files{archive / "manifest.toml", archive / "image.index"};
    for (const ChunkRecord& chunk : manifest.chunks) files.push_back(archive / utf8ToPath(chunk.filename));
    for (const std::filesystem::path& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && isOutput(info))
            throw ToolError("the output would overwrite the archive's own file " + pathToUtf8(file));
    }
}

}  // namespace

std::filesystem::path salvageGapsPath(const std::filesystem::path& output) {
    const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
    return output.parent_path() /
           nameWithSuffix(output.filename().native(), ".salvage-gaps.txt", folderNameLimit(folder));
}

std::string decompressArchiveToDescriptor(const std::filesystem::path& archive, int outputFd,
                                          const std::filesystem::path& outputPath, SalvageReport* report) {
    // A root run serves only an archive its invoking user could read.
    const InvokingUserFileAccess asUser;
    struct stat out {};
    if (::fstat(outputFd, &out) == 0)
        refuseArchiveFileAsOutput(archive, readManifest(archive), [&](const struct stat& info) {
            return info.st_dev == out.st_dev && info.st_ino == out.st_ino;
        });
    Rebuild rebuild(archive, outputFd, outputPath, report, -1, ZeroBlocks::holes);
    rebuild.run();
    return rebuild.gapList();
}

std::filesystem::path decompressArchive(const std::filesystem::path& archive,
                                        const std::filesystem::path& output, SalvageReport* report,
                                        ExistingOutput existing) {
    // A root run reads the archive, and writes the image, only as its invoking user could.
    const InvokingUserFileAccess asUser;
    // The path as it stands, not followed: replacing it renames over the name itself.
    struct stat target {};
    if (::lstat(output.c_str(), &target) == 0)
        refuseArchiveFileAsOutput(archive, readManifest(archive), [&](const struct stat& info) {
            return info.st_dev == target.st_dev && info.st_ino == target.st_ino;
        });
    // Both outputs exist before any work, so a refusal comes first; a failure
    // removes both, and a replaced file stays as it was until the commit.
    OutputFile image(output, existing, kReplaceOutputOption);
    std::optional<OutputFile> gaps;
    if (report != nullptr) gaps.emplace(salvageGapsPath(output), existing, kReplaceOutputOption);
    // The gap list's descriptor exists exactly when there is a report.
    Rebuild(archive, image.fd(), output, report, gaps ? gaps->fd() : -1, ZeroBlocks::written).run();
    image.commit();
    if (gaps) gaps->commit();
    return output;
}

void runExtract(const std::filesystem::path& archive, const std::filesystem::path& output, bool salvage,
                SalvageReport* report, ExistingOutput existing) {
    SalvageReport own;
    decompressArchive(archive, output, salvage ? (report != nullptr ? report : &own) : nullptr, existing);
    logInfo("Extracted raw image: " + pathToUtf8(output));
}

}  // namespace tvn
