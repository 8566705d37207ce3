#include "image/archive_image_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/seek_table.h"
#include "image/chunk_checks.h"
#include "image/image_frame_decoder.h"
#include "image/image_read_plan.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxManifestSha256Bytes = 32ull << 20;
constexpr std::uint64_t kMaxManifestTomlBytes = 16ull << 20;
constexpr std::size_t kMaxChunks = 100'000;
// Decoders kept standing in frames. One standing near a frame's start holds
// little memory: its window fills only as far as it has decoded.
constexpr std::size_t kMaxLiveDecoders = 4;
// A decoder's buffers besides its window: input, block buffers, scratch.
constexpr std::uint64_t kDecoderOverhead = 2ull << 20;
// Planned ranges closer than this are read as one.
constexpr std::uint64_t kPlanJoinBytes = 256 << 10;
// Assumed for a frame whose header does not say: the largest window a capture writes.
constexpr std::uint64_t kAssumedWindow = 128ull << 20;
// Frames decoded at once for hinted reads.
constexpr unsigned kMaxHintWorkers = 4;
// A hint that shows what it decodes goes on to its frame's end when no more
// than this part of the frame is left.
constexpr std::uint64_t kSeenTailDivisor = 16;
// What a hint shows its caller is cut at these boundaries of the image.
constexpr std::uint64_t kSeenPiece = 64 << 10;

bool regularFileOfSize(const std::filesystem::path& path, std::uint64_t& size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The size of one of the archive's own files, which must be a regular file of
// its own; a folder that is not an archive is named as such, with the reason.
std::uint64_t archiveFileSize(const std::filesystem::path& directory, const char* name) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        const int error = errno;
        throwSystemError(static_cast<unsigned>(error), "cannot open archive folder " + pathToUtf8(directory));
    }
    if (!S_ISDIR(st.st_mode)) throw ToolError("not an archive folder: " + pathToUtf8(directory));
    const std::filesystem::path path = directory / name;
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            throw ToolError("not an archive folder: " + pathToUtf8(directory) + " holds no " + name);
        throwSystemError(static_cast<unsigned>(error), "cannot read " + pathToUtf8(path));
    }
    if (!S_ISREG(st.st_mode)) throw ToolError(pathToUtf8(path) + " is not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
}

ArchiveManifest checkedManifest(const std::filesystem::path& directory) {
    const std::uint64_t manifestSize = archiveFileSize(directory, "manifest.toml");
    const std::uint64_t listSize = archiveFileSize(directory, "MANIFEST.sha256");
    if (listSize > kMaxManifestSha256Bytes || manifestSize > kMaxManifestTomlBytes)
        throw ToolError("manifest exceeds the reader's 16 MiB limit");
    std::string reason;
    if (!archiveFileMatchesStoredSha256(directory, "manifest.toml", reason))
        throw ToolError("cannot trust archive layout: " + reason);
    return readManifest(directory);
}

std::vector<BadRegion> captureGaps(const ArchiveManifest& manifest) {
    std::vector<BadRegion> gaps;
    gaps.reserve(manifest.read_errors.size());
    for (const auto& region : manifest.read_errors) gaps.push_back({region.offset, region.length});
    return gaps;
}

bool safeChunkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == ':' || c == '\\') return false;
    return true;
}

// The frames of a chunk as its seek table lists them, when they agree with the
// chunk's record and the frame span; empty otherwise. Saves reading the chunk a
// second time. The table lies in the chunk, whose hash is checked before
// anything read from it is trusted.
std::vector<FrameRecord> framesFromSeekTable(const std::filesystem::path& path,
                                             const ArchiveManifest& manifest, const ChunkRecord& record,
                                             std::uint64_t chunkStart) {
    const std::optional<std::vector<SeekTableEntry>> table = readSeekTable(path);
    if (!table || table->empty()) return {};
    std::vector<WrittenFrame> written;
    for (const SeekTableEntry& entry : *table)
        written.push_back({entry.compressedSize, entry.decompressedSize});
    ArchiveManifest one = manifest;
    one.chunks = {record};
    one.raw_image_size = record.raw_covered;
    std::vector<FrameRecord> frames =
        buildFrameIndex(path.parent_path(), one, {{record.filename, written}}, {});
    for (FrameRecord& frame : frames) frame.raw_offset += chunkStart;
    return frames;
}

// Passes the decoder over `length` bytes, showing them to `seen` in pieces
// that end on 64 KiB boundaries of the image.
void passShowing(ImageFrameDecoder& decoder, std::uint64_t length, const ImageSource::SeenBytes& seen,
                 std::vector<std::byte>& buffer) {
    buffer.resize(kSeenPiece);
    while (length > 0) {
        const std::uint64_t at = decoder.frame().raw_offset + decoder.position();
        const std::uint64_t piece = std::min(kSeenPiece - at % kSeenPiece, length);
        decoder.decode(buffer.data(), piece);
        seen(at, {buffer.data(), static_cast<std::size_t>(piece)});
        length -= piece;
    }
}

// Bytes already decoded, shown as passShowing shows them.
void showInPieces(const ImageSource::SeenBytes& seen, std::uint64_t at, const std::byte* bytes,
                  std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t piece = std::min(kSeenPiece - at % kSeenPiece, length);
        seen(at, {bytes, static_cast<std::size_t>(piece)});
        at += piece;
        bytes += piece;
        length -= piece;
    }
}

}  // namespace

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory,
                                       ArchiveImageSourceOptions options)
    : ArchiveImageSource(directory, checkedManifest(directory), options) {}

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory, ArchiveManifest manifest,
                                       ArchiveImageSourceOptions options)
    : ImageSource(manifest.raw_image_size, captureGaps(manifest)),
      directory_(directory),
      manifest_(std::move(manifest)),
      pageBytes_(std::max<std::uint64_t>(options.pageBytes, 1)),
      parallelFrameBytes_(options.parallelFrameBytes),
      pagePool_(static_cast<std::size_t>(pageBytes_)) {
    const std::uint64_t budget =
        options.cacheBytes != 0 ? options.cacheBytes : ArchiveImageSourceOptions::kDefaultMemoryBytes;
    budget_ = std::max(budget, 2 * pageBytes_);
    if (manifest_.compression != "zstd" || manifest_.chunks.empty() || manifest_.chunks.size() > kMaxChunks)
        throw ToolError("unsupported or empty archive layout");
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (const ChunkRecord& chunk : manifest_.chunks) {
        if (!safeChunkName(chunk.filename) || !names.insert(chunk.filename).second ||
            chunk.raw_covered == 0 || chunk.raw_covered > size() - total)
            throw ToolError("unsafe or inconsistent archive chunk layout");
        chunkStarts_.push_back(total);
        total += chunk.raw_covered;
    }
    if (total != size()) throw ToolError("chunk coverage differs from image size");
    frames_.resize(manifest_.chunks.size());
    chunkFailures_.resize(manifest_.chunks.size());
    if (options.checkChunksAside) chunkChecks_ = std::make_unique<ChunkChecks>();
}

ArchiveImageSource::~ArchiveImageSource() = default;

std::size_t ArchiveImageSource::chunkOf(std::uint64_t offset) const {
    const auto next = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    return static_cast<std::size_t>(next - chunkStarts_.begin()) - 1;
}

void ArchiveImageSource::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    failIfAChunkCheckFailed();
    if (plan_ && plan_->read(offset, buffer, length)) return;
    while (length > 0) {
        const Page& page = pageFor(offset);
        const std::uint64_t inPage = offset - page.start;
        const std::uint64_t take = std::min<std::uint64_t>(page.length - inPage, length);
        std::copy_n(page.bytes + inPage, take, buffer);
        offset += take;
        buffer += take;
        length -= take;
    }
}

void ArchiveImageSource::awaitChunkChecks() {
    if (!chunkChecks_) return;
    if (const std::optional<std::string> failure = chunkChecks_->wait()) throw ToolError(*failure);
}

// Whatever a read under a failed hash finds is thrown away: the reads end there.
void ArchiveImageSource::failIfAChunkCheckFailed() {
    if (!chunkChecks_) return;
    if (const std::optional<std::string> failure = chunkChecks_->failureSoFar()) throw ToolError(*failure);
}

void ArchiveImageSource::readInto(std::uint64_t offset, std::byte* out, std::uint64_t length) {
    if (length > kMaxRead || offset > size() || length > size() - offset)
        throw ToolError("invalid or oversized image read");
    throwIfCancelled("reading archive filesystem");
    if (length != 0) readBytes(offset, out, length);
}

std::uint64_t ArchiveImageSource::decoderMemory() const {
    std::uint64_t total = 0;
    for (const auto& decoder : decoders_) total += decoder->memoryBytes();
    return total;
}

std::uint64_t ArchiveImageSource::planMemory() const { return planReserved_; }

// Pages keep a quarter of the budget; the rest may go to decoders standing in
// frames, since a read that comes back to a frame whose decoder was dropped
// decodes it from the start again. At default settings that is one full 128 MiB
// window and another filled up to about 100 MiB; pages squeezed any further
// would be decoded again instead.
std::uint64_t ArchiveImageSource::decoderRoom() const {
    const std::uint64_t reserved = planMemory() + std::max(budget_ / 4, 2 * pageBytes_);
    return budget_ > reserved ? budget_ - reserved : 0;
}

// Pages give way to decoders and planned reads; the decoder in use (the most
// recently used) and the page in use always stay.
void ArchiveImageSource::trimToBudget(std::uint64_t growth) {
    while (decoders_.size() > 1 && decoderMemory() + growth > decoderRoom()) decoders_.pop_back();
    const std::uint64_t others = decoderMemory() + growth + planMemory();
    const std::uint64_t limit = std::max(others < budget_ ? budget_ - others : 0, 2 * pageBytes_);
    while (cachedBytes_ > limit && pages_.size() > 1) {
        cachedBytes_ -= pages_.back().length;
        pageIndex_.erase(pages_.back().start);
        pagePool_.give(pages_.back().bytes);
        pages_.pop_back();
    }
    peakMemory_ = std::max(peakMemory_, cachedBytes_ + decoderMemory() + growth + planMemory());
}

// Pages that gave way to decoders or planned reads give their memory back to
// the system too, once the pool holds more than `slack` beyond the cached pages.
// Every page taken from the pool must be cached or given back by then.
void ArchiveImageSource::releaseEvictedPages(std::uint64_t slack) {
    if (pagePool_.heldBytes() <= cachedBytes_ + slack) return;
    std::unordered_map<std::byte*, Page*> byBuffer;
    for (Page& page : pages_) byBuffer[page.bytes] = &page;
    pagePool_.shrink([&](std::byte* from, std::byte* to) {
        Page* page = byBuffer.at(from);
        std::memcpy(to, from, page->length);
        page->bytes = to;
    });
}

void ArchiveImageSource::planReads(const std::vector<BadRegion>& ranges, unsigned threads) {
    if (plan_) {
        bytesDecoded_ += plan_->decodedBytes();
        // The plan's decoders serve pages again: their memory is in place.
        for (std::unique_ptr<ImageFrameDecoder>& decoder : plan_->finish())
            decoders_.push_front(std::move(decoder));
        plan_.reset();
        while (decoders_.size() > kMaxLiveDecoders) decoders_.pop_back();
    }
    planReserved_ = 0;
    std::vector<ImageReadPlan::Job> jobs;
    for (const BadRegion& range : ranges) {
        if (range.length == 0) continue;
        if (range.offset > size() || range.length > size() - range.offset)
            throw ToolError("image read outside its bounds");
        for (std::uint64_t at = range.offset, end = range.offset + range.length; at < end;) {
            const std::size_t chunk = chunkOf(at);
            const std::uint64_t chunkEnd = chunkStarts_[chunk] + manifest_.chunks[chunk].raw_covered;
            const std::vector<FrameRecord>* frames = checkedFramesOf(chunk);
            if (frames == nullptr) {
                at = std::min(end, chunkEnd);  // read as usual, and fail there
                continue;
            }
            const std::optional<FrameRecord> frame = frameForRawOffset(*frames, at);
            if (!frame) throw ToolError("no frame covers image offset");
            const std::uint64_t stop = std::min(end, frame->raw_offset + frame->raw_length);
            if (jobs.empty() || jobs.back().frame != *frame)
                jobs.push_back({directory_ / manifest_.chunks[chunk].filename, chunk, *frame, {}});
            // Bytes between nearby ranges are decoded anyway: kept with them, the
            // many small files of a volume fill whole slabs instead of one each.
            std::vector<BadRegion>& planned = jobs.back().ranges;
            if (!planned.empty() && at - (planned.back().offset + planned.back().length) <= kPlanJoinBytes)
                planned.back().length = stop - planned.back().offset;
            else
                planned.push_back({at, stop - at});
            at = stop;
        }
    }
    if (jobs.empty()) return;
    std::uint64_t window = 0;
    try {
        window =
            ImageFrameDecoder(jobs.front().chunkPath, jobs.front().chunk, jobs.front().frame).windowBytes();
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        window = 0;  // the worker meets the error itself
    }
    // A worker's window is in use only as far as its frames fill it.
    std::uint64_t longestFrame = 0;
    for (const ImageReadPlan::Job& job : jobs) longestFrame = std::max(longestFrame, job.frame.raw_length);
    const std::uint64_t perWorker =
        std::min(window != 0 ? window : kAssumedWindow, longestFrame) + kDecoderOverhead;
    const std::uint64_t held = std::max<std::uint64_t>(budget_ / 8, 4 * pageBytes_);
    const std::uint64_t front = std::max<std::uint64_t>(budget_ / 16, 4 * pageBytes_);
    const std::uint64_t room =
        budget_ > held + front + 2 * pageBytes_ ? budget_ - held - front - 2 * pageBytes_ : 0;
    std::uint64_t heavyFrames = 0;
    for (const ImageReadPlan::Job& job : jobs)
        if (job.frame.compressed_length >= parallelFrameBytes_) ++heavyFrames;
    const std::uint64_t wanted = std::clamp<std::uint64_t>(heavyFrames, 1, std::max(threads, 1u));
    const unsigned workers = static_cast<unsigned>(std::clamp<std::uint64_t>(room / perWorker, 1, wanted));
    // The workers take first the decoders that stand before a job's first range
    // (they go on from there), then the most recently used; the others stay
    // standing as far as the budget leaves room for them beside the plan.
    std::vector<std::unique_ptr<ImageFrameDecoder>> handed;
    for (const ImageReadPlan::Job& job : jobs) {
        for (std::unique_ptr<ImageFrameDecoder>& decoder : decoders_) {
            if (handed.size() < workers && decoder &&
                decoder->serves(job.chunk, job.frame, job.ranges.front().offset - job.frame.raw_offset)) {
                handed.push_back(std::move(decoder));
                break;
            }
        }
    }
    decoders_.remove(nullptr);
    while (handed.size() < workers && !decoders_.empty()) {
        handed.push_back(std::move(decoders_.front()));
        decoders_.pop_front();
    }
    planReserved_ = workers * perWorker + held + front;
    while (!decoders_.empty() && decoderMemory() > decoderRoom()) decoders_.pop_back();
    trimToBudget();
    releaseEvictedPages(0);
    plan_ = std::make_unique<ImageReadPlan>(std::move(jobs), workers, held, front, std::move(handed));
}

void ArchiveImageSource::willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen) {
    if (plan_ || ranges.empty() || (chunkChecks_ && chunkChecks_->failureSoFar())) return;
    // The pages that hold the ranges and are not cached yet, gathered per frame
    // in frame order, as far as a quarter of the budget holds them.
    struct FrameWork {
        std::size_t chunk = 0;
        FrameRecord frame;
        std::vector<Page> pages;  // ascending
        std::unique_ptr<ImageFrameDecoder> decoder;
        std::uint64_t decoded = 0;
        std::exception_ptr error;
    };
    std::vector<BadRegion> sorted;
    for (const BadRegion& range : ranges)
        if (range.length != 0 && range.offset < size())
            sorted.push_back({range.offset, std::min(range.length, size() - range.offset)});
    std::sort(sorted.begin(), sorted.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    const std::uint64_t pageRoom = budget_ / 4;
    std::uint64_t wanted = 0;
    std::vector<FrameWork> work;
    bool full = false;
    for (const BadRegion& range : sorted) {
        const std::uint64_t end = range.offset + range.length;
        std::uint64_t at =
            std::max(range.offset, work.empty() || work.back().pages.empty()
                                       ? 0
                                       : work.back().pages.back().start + work.back().pages.back().length);
        while (at < end && !full) {
            const std::size_t chunk = chunkOf(at);
            const std::uint64_t chunkEnd = chunkStarts_[chunk] + manifest_.chunks[chunk].raw_covered;
            const std::vector<FrameRecord>* frames = checkedFramesOf(chunk);
            if (frames == nullptr) {
                at = chunkEnd;  // read as usual, and fail there
                continue;
            }
            const std::optional<FrameRecord> frame = frameForRawOffset(*frames, at);
            if (!frame) return;
            const std::uint64_t pageStart =
                frame->raw_offset + (at - frame->raw_offset) / pageBytes_ * pageBytes_;
            const std::uint64_t pageLength =
                std::min(pageBytes_, frame->raw_offset + frame->raw_length - pageStart);
            if (!pageIndex_.contains(pageStart)) {
                if (wanted + pageLength > pageRoom) {
                    full = true;
                    break;
                }
                if (work.empty() || work.back().frame != *frame)
                    work.push_back({chunk, *frame, {}, {}, 0, {}});
                work.back().pages.push_back({pageStart, pageLength, nullptr});
                wanted += pageLength;
            }
            at = pageStart + pageLength;
        }
        if (full) break;
    }
    std::erase_if(work, [](const FrameWork& w) { return w.pages.empty(); });
    if (work.empty()) return;

    // A worker's window is in use only as far as its frame is decoded.
    std::uint64_t perWorker = 0;
    for (const FrameWork& w : work)
        perWorker = std::max(
            perWorker,
            std::min(kAssumedWindow, w.pages.back().start + w.pages.back().length - w.frame.raw_offset) +
                kDecoderOverhead);
    // Decoders standing aside keep off the pages' share, as decoderRoom() does;
    // the workers take what the wanted pages leave, the other cached pages giving
    // way to them.
    const std::uint64_t pageShare = std::max(budget_ / 4, 2 * pageBytes_);
    const std::uint64_t room = budget_ > wanted + pageShare ? budget_ - wanted - pageShare : 0;
    const std::uint64_t workRoom = budget_ > wanted + 2 * pageBytes_ ? budget_ - wanted - 2 * pageBytes_ : 0;
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::uint64_t most = std::min<std::uint64_t>({work.size(), cores, kMaxHintWorkers});

    // Decoders standing before a frame's first wanted page go on from there.
    for (std::unique_ptr<ImageFrameDecoder>& decoder : decoders_) {
        for (FrameWork& w : work) {
            if (!w.decoder && decoder->serves(w.chunk, w.frame, w.pages.front().start - w.frame.raw_offset)) {
                w.decoder = std::move(decoder);
                break;
            }
        }
    }
    decoders_.remove(nullptr);
    // What such a decoder passed on its way there is shown as far as it is cached:
    // the caller sees the frame whole, as it sees a frame decoded from its start.
    if (seen) {
        for (const FrameWork& w : work) {
            if (!w.decoder) continue;
            const std::uint64_t to = w.frame.raw_offset + w.decoder->position();
            for (auto it = pageIndex_.lower_bound(w.frame.raw_offset);
                 it != pageIndex_.end() && it->first < to; ++it)
                showInPieces(seen, it->first, it->second->bytes,
                             std::min(it->second->length, to - it->first));
        }
    }
    // Those standing inside other frames stay there, for the reads that come back
    // to them, while the budget leaves room for two workers beside them (one, when
    // one frame is all the work); the others start over in the hinted frames,
    // their memory reused. So does one standing in a hinted frame beyond its
    // first page: a worker decodes that frame from its start anyway.
    std::vector<std::unique_ptr<ImageFrameDecoder>> spare;
    const auto standingRoom = [&] {
        const std::uint64_t workers = std::min<std::uint64_t>(most, 2) * perWorker;
        return room > workers ? room - workers : 0;
    };
    const auto inHintedFrame = [&](const ImageFrameDecoder& decoder) {
        return std::any_of(work.begin(), work.end(), [&](const FrameWork& w) {
            return decoder.chunk() == w.chunk && decoder.frame() == w.frame;
        });
    };
    for (auto it = decoders_.begin(); it != decoders_.end();) {
        if ((*it)->finished() || (*it)->position() == 0 || inHintedFrame(**it)) {
            spare.push_back(std::move(*it));
            it = decoders_.erase(it);
        } else {
            ++it;
        }
    }
    while (!decoders_.empty() && decoderMemory() > standingRoom()) {
        spare.push_back(std::move(decoders_.back()));
        decoders_.pop_back();
    }
    const std::uint64_t standing = decoderMemory();
    const auto workers = static_cast<unsigned>(
        std::clamp<std::uint64_t>((workRoom > standing ? workRoom - standing : 0) / perWorker, 1, most));
    // Spare decoders no worker takes would hold their windows beside the
    // workers'; those whose memory is already in place are kept.
    std::sort(spare.begin(), spare.end(),
              [](const auto& a, const auto& b) { return a->memoryBytes() > b->memoryBytes(); });
    if (spare.size() > workers) spare.resize(workers);
    planReserved_ = workers * perWorker + wanted;
    trimToBudget();
    releaseEvictedPages(std::max(budget_ / 16, 2 * pageBytes_));
    const auto giveBack = [&] {
        for (FrameWork& w : work)
            for (Page& page : w.pages)
                if (page.bytes != nullptr) pagePool_.give(std::exchange(page.bytes, nullptr));
        planReserved_ = 0;
    };
    try {
        for (FrameWork& w : work)
            for (Page& page : w.pages) page.bytes = pagePool_.take();
    } catch (...) {
        giveBack();
        throw;
    }

    // Each worker keeps one decoder, started over from frame to frame, so that
    // no more windows are live than the budget was reckoned for.
    std::mutex spareMutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::unique_ptr<ImageFrameDecoder>> kept;
    const auto run = [&] {
        std::unique_ptr<ImageFrameDecoder> mine;
        std::vector<std::byte> passed;  // what the caller sees of the bytes passed over
        for (std::size_t i = next++; i < work.size(); i = next++) {
            FrameWork& w = work[i];
            const std::filesystem::path path = directory_ / manifest_.chunks[w.chunk].filename;
            try {
                if (w.decoder) {
                    if (mine) {
                        std::lock_guard lock(spareMutex);
                        spare.push_back(std::move(mine));
                    }
                } else {
                    if (!mine) {
                        std::lock_guard lock(spareMutex);
                        if (!spare.empty()) {
                            mine = std::move(spare.back());
                            spare.pop_back();
                        }
                    }
                    if (mine) {
                        w.decoder = std::move(mine);
                        w.decoder->restart(path, w.chunk, w.frame);
                    } else {
                        w.decoder = std::make_unique<ImageFrameDecoder>(path, w.chunk, w.frame);
                    }
                }
                for (Page& page : w.pages) {
                    const std::uint64_t start = page.start - w.frame.raw_offset;
                    if (w.decoder->position() < start) {
                        w.decoded += start - w.decoder->position();
                        if (seen)
                            passShowing(*w.decoder, start - w.decoder->position(), seen, passed);
                        else
                            w.decoder->skip(start - w.decoder->position());
                    }
                    w.decoder->decode(page.bytes, page.length);
                    w.decoded += page.length;
                    if (seen) seen(page.start, {page.bytes, static_cast<std::size_t>(page.length)});
                }
                // What lies just past the last wanted page is shown too: the caller may
                // find there what it asks for next, and the frame need not be decoded
                // from its start again for it.
                const std::uint64_t rest = w.frame.raw_length - w.decoder->position();
                if (seen && rest != 0 && rest <= w.frame.raw_length / kSeenTailDivisor) {
                    passShowing(*w.decoder, rest, seen, passed);
                    w.decoded += rest;
                }
                mine = std::move(w.decoder);
            } catch (...) {
                w.error = std::current_exception();
                w.decoder.reset();  // it stands nowhere it can be trusted
            }
        }
        if (mine) {
            std::lock_guard lock(spareMutex);
            kept.push_back(std::move(mine));
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 1; t < workers; ++t) threads.emplace_back(run);
    } catch (...) {
        // Fewer threads than wanted: the caller's thread works through the rest.
    }
    run();
    for (std::thread& thread : threads) thread.join();

    std::uint64_t workerMemory = decoderMemory();
    for (const std::unique_ptr<ImageFrameDecoder>& decoder : kept) workerMemory += decoder->memoryBytes();
    for (const std::unique_ptr<ImageFrameDecoder>& decoder : spare) workerMemory += decoder->memoryBytes();
    peakMemory_ = std::max(peakMemory_, cachedBytes_ + wanted + workerMemory);
    planReserved_ = 0;
    std::exception_ptr cancelled;
    for (FrameWork& w : work) {
        bytesDecoded_ += w.decoded;
        if (w.error) {
            try {
                std::rethrow_exception(w.error);
            } catch (const CancelledError&) {
                cancelled = w.error;
            } catch (...) {
                // Reads of this frame meet the error themselves.
            }
            for (Page& page : w.pages) pagePool_.give(std::exchange(page.bytes, nullptr));
            continue;
        }
        for (Page& page : w.pages) {
            pagesDecoded_ += 1;
            keepPage(page);
            page.bytes = nullptr;
        }
    }
    // Decoders the workers left inside a frame serve later reads there first, then
    // those that stood aside; finished and spare ones are the first to start over.
    const auto partition =
        std::stable_partition(kept.begin(), kept.end(), [](const auto& d) { return !d->finished(); });
    for (auto it = partition; it != kept.begin();) decoders_.push_front(std::move(*--it));
    for (auto it = partition; it != kept.end(); ++it) decoders_.push_back(std::move(*it));
    for (std::unique_ptr<ImageFrameDecoder>& decoder : spare) decoders_.push_back(std::move(decoder));
    while (decoders_.size() > kMaxLiveDecoders) decoders_.pop_back();
    // The pages just decoded are read next: decoders beyond half the budget give
    // way to them.
    while (decoders_.size() > 1 && decoderMemory() > budget_ / 2 && decoderMemory() + cachedBytes_ > budget_)
        decoders_.pop_back();
    trimToBudget();
    releaseEvictedPages(std::max(budget_ / 16, 2 * pageBytes_));
    if (cancelled) std::rethrow_exception(cancelled);
}

const ArchiveImageSource::Page& ArchiveImageSource::pageFor(std::uint64_t offset) {
    auto found = pageIndex_.upper_bound(offset);
    if (found != pageIndex_.begin()) {
        --found;
        const auto page = found->second;
        if (offset - page->start < page->length) {
            pages_.splice(pages_.begin(), pages_, page);
            return pages_.front();
        }
    }
    loadPage(offset);
    return pages_.front();
}

const std::vector<FrameRecord>& ArchiveImageSource::framesOf(std::size_t chunk) {
    std::vector<FrameRecord>& frames = frames_[chunk];
    if (!frames.empty()) return frames;
    if (chunkFailures_[chunk]) throw ToolError(*chunkFailures_[chunk]);
    const ChunkRecord& record = manifest_.chunks[chunk];
    const std::filesystem::path path = directory_ / record.filename;
    const std::string failure = "image chunk is missing or damaged: " + record.filename;
    std::uint64_t fileSize = 0;
    bool intact = regularFileOfSize(path, fileSize) && fileSize == record.compressed_size;
    if (intact && !(chunkChecks_ && chunkChecks_->add(path, record.sha256, failure)))
        intact = hashFileSha256(path) == record.sha256;
    if (!intact) {
        chunkFailures_[chunk] = failure;
        throw ToolError(*chunkFailures_[chunk]);
    }
    if (manifest_.frame_span_bytes != 0) {
        try {
            frames = framesFromSeekTable(path, manifest_, record, chunkStarts_[chunk]);
            if (frames.empty())
                frames = scanChunkFrames(path, record.filename, chunkStarts_[chunk], record.raw_covered,
                                         manifest_.frame_span_bytes);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            frames.clear();  // the chunk is still readable from its beginning
        }
    }
    if (frames.empty())
        frames.push_back(
            {record.filename, chunkStarts_[chunk], record.raw_covered, 0, record.compressed_size});
    return frames;
}

const std::vector<FrameRecord>* ArchiveImageSource::checkedFramesOf(std::size_t chunk) {
    try {
        return &framesOf(chunk);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return nullptr;
    }
}

ImageFrameDecoder& ArchiveImageSource::decoderFor(std::size_t chunk, const FrameRecord& frame,
                                                  std::uint64_t pageStart, std::uint64_t pageEnd) {
    for (auto it = decoders_.begin(); it != decoders_.end(); ++it) {
        if ((*it)->serves(chunk, frame, pageStart)) {
            decoders_.splice(decoders_.begin(), decoders_, it);
            return *decoders_.front();
        }
    }
    const std::filesystem::path path = directory_ / manifest_.chunks[chunk].filename;
    // A decoder that stands nowhere useful (at a frame's end or start) starts over
    // here. Otherwise a new one is made while the budget holds it beside those
    // standing in other frames; at the limit, the least recently used starts over.
    // Either way memory already in place is reused, not faulted in anew.
    auto idle = std::find_if(decoders_.begin(), decoders_.end(),
                             [](const auto& d) { return d->finished() || d->position() == 0; });
    if (idle == decoders_.end() && !decoders_.empty()) {
        const std::uint64_t window =
            decoders_.front()->windowBytes() != 0 ? decoders_.front()->windowBytes() : kAssumedWindow;
        const std::uint64_t fresh = ImageFrameDecoder::newMemoryBytesAt(window, pageEnd);
        if (decoders_.size() >= kMaxLiveDecoders || decoderMemory() + fresh > decoderRoom())
            idle = std::prev(decoders_.end());
    }
    if (idle != decoders_.end()) {
        std::unique_ptr<ImageFrameDecoder> decoder = std::move(*idle);
        decoders_.erase(idle);
        decoder->restart(path, chunk, frame);
        decoders_.push_front(std::move(decoder));
    } else {
        decoders_.push_front(std::make_unique<ImageFrameDecoder>(path, chunk, frame));
    }
    return *decoders_.front();
}

void ArchiveImageSource::loadPage(std::uint64_t offset) {
    const std::size_t chunk = chunkOf(offset);
    const std::optional<FrameRecord> found = frameForRawOffset(framesOf(chunk), offset);
    if (!found) throw ToolError("no frame covers image offset");
    const FrameRecord& frame = *found;
    const std::uint64_t pageStart = (offset - frame.raw_offset) / pageBytes_ * pageBytes_;
    const std::uint64_t pageLength = std::min(pageBytes_, frame.raw_length - pageStart);

    ImageFrameDecoder& decoder = decoderFor(chunk, frame, pageStart, pageStart + pageLength);
    // Room for what the decoder's window grows by on the way, before it grows.
    trimToBudget(decoder.memoryBytesAt(pageStart + pageLength) - decoder.memoryBytes());
    releaseEvictedPages(std::max(budget_ / 16, 2 * pageBytes_));
    const auto dropDecoder = [&] {
        decoders_.remove_if([&](const std::unique_ptr<ImageFrameDecoder>& d) { return d.get() == &decoder; });
    };
    Page page;
    try {
        // Pages between the decoder and the wanted one are decoded anyway: kept
        // while that evicts nothing (the least recently used first to go), they
        // spare a walk that comes back to them decoding the frame from its start.
        const std::uint64_t reach = decoder.memoryBytesAt(pageStart + pageLength);
        while (decoder.position() < pageStart) {
            const std::uint64_t start = decoder.position();
            const std::uint64_t length = std::min(pageBytes_ - start % pageBytes_, pageStart - start);
            const std::uint64_t absolute = frame.raw_offset + start;
            const std::uint64_t others = decoderMemory() + planMemory() + (reach - decoder.memoryBytes());
            if (!pageIndex_.contains(absolute) && start % pageBytes_ == 0 &&
                cachedBytes_ + others + length + pageLength <= budget_) {
                Page passed{absolute, length, pagePool_.take()};
                try {
                    decoder.decode(passed.bytes, length);
                } catch (...) {
                    pagePool_.give(passed.bytes);
                    throw;
                }
                keepPage(std::move(passed));
                pages_.splice(pages_.end(), pages_, pages_.begin());
            } else {
                decoder.skip(length);
            }
            bytesDecoded_ += length;
        }
        page.start = frame.raw_offset + pageStart;
        page.length = pageLength;
        page.bytes = pagePool_.take();
        decoder.decode(page.bytes, pageLength);
        bytesDecoded_ += pageLength;
    } catch (...) {
        if (page.bytes != nullptr) pagePool_.give(page.bytes);
        dropDecoder();
        throw;
    }
    if (decoder.finished()) {
        // It can serve nothing more; it is the first to start over elsewhere.
        decoders_.splice(decoders_.end(), decoders_, decoders_.begin());
    }
    ++pagesDecoded_;
    keepPage(std::move(page));
}

void ArchiveImageSource::keepPage(Page page) {
    cachedBytes_ += page.length;
    pages_.push_front(std::move(page));
    pageIndex_[pages_.front().start] = pages_.begin();
    trimToBudget();
}

}  // namespace tvn
