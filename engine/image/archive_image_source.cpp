#include "image/archive_image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxManifestSha256Bytes = 32ull << 20;
constexpr std::uint64_t kMaxManifestTomlBytes = 16ull << 20;
constexpr std::size_t kMaxChunks = 100'000;
constexpr int kMaxWindowLog = 28;
constexpr std::uint64_t kMaxDefaultCache = 8ull << 30;
// Each live decoder may hold a window of up to 256 MiB.
constexpr std::size_t kMaxLiveDecoders = 2;

bool regularFileOfSize(const std::filesystem::path& path, std::uint64_t& size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

ArchiveManifest checkedManifest(const std::filesystem::path& directory) {
    std::uint64_t listSize = 0;
    std::uint64_t manifestSize = 0;
    if (!regularFileOfSize(directory / "MANIFEST.sha256", listSize) ||
        !regularFileOfSize(directory / "manifest.toml", manifestSize) || listSize > kMaxManifestSha256Bytes ||
        manifestSize > kMaxManifestTomlBytes)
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

// Half the memory available now (capped), so that a walk over a whole image of a
// few GiB decodes each frame about once instead of once per page it misses.
std::uint64_t defaultCacheBytes() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1)
            return std::min<std::uint64_t>(kib * 1024 / 2, kMaxDefaultCache);
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 8,
                    kMaxDefaultCache);
}

}  // namespace

// A Zstandard stream decoder standing at some raw position inside one frame (or,
// for a chunk without a frame list, inside the whole chunk). It only moves
// forward; reaching the frame's end checks that the frame ends there exactly.
class ArchiveImageSource::FrameDecoder {
public:
    FrameDecoder(const std::filesystem::path& chunkPath, std::size_t chunk, const FrameRecord& frame)
        : chunk_(chunk), frame_(frame) {
        context_ = ZSTD_createDStream();
        if (context_ == nullptr) throw ToolError("cannot allocate image decoder");
        if (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
            ZSTD_freeDStream(context_);
            throw ToolError("cannot bound decoder memory");
        }
        file_.reset(::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file_.isOpen()) {
            ZSTD_freeDStream(context_);
            throw ToolError("cannot open image frame");
        }
        input_.resize(std::min<std::uint64_t>(ZSTD_DStreamInSize(),
                                              std::max<std::uint64_t>(frame.compressed_length, 1)));
    }
    ~FrameDecoder() { ZSTD_freeDStream(context_); }
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    bool serves(std::size_t chunk, const FrameRecord& frame, std::uint64_t pageStart) const {
        return chunk == chunk_ && frame.raw_offset == frame_.raw_offset &&
               frame.compressed_offset == frame_.compressed_offset && position_ <= pageStart;
    }
    // Raw bytes of the frame produced so far.
    std::uint64_t position() const { return position_; }
    bool finished() const { return position_ == frame_.raw_length; }

    // The next `length` raw bytes of the frame into `out`; at the frame's end also
    // checks that nothing follows and that the frame is complete.
    void decode(std::byte* out, std::uint64_t length) {
        ZSTD_outBuffer output{out, static_cast<std::size_t>(length), 0};
        while (output.pos < output.size) {
            const bool refilled = refill();
            const std::size_t before = output.pos;
            const std::size_t consumed = in_.pos;
            const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
            if (ZSTD_isError(result)) throw ToolError("damaged image frame");
            lastResult_ = result;
            if (output.pos == before && in_.pos == consumed && !refilled && inputExhausted())
                throw ToolError("image frame does not match its recorded size");
        }
        position_ += length;
        if (finished()) checkEnd();
    }

private:
    bool inputExhausted() const { return in_.pos == in_.size && read_ == frame_.compressed_length; }

    // Loads the next piece of compressed input once the last one is used up.
    bool refill() {
        if (in_.pos < in_.size || read_ == frame_.compressed_length) return false;
        throwIfCancelled("decoding image frame");
        const std::uint64_t want = std::min<std::uint64_t>(input_.size(), frame_.compressed_length - read_);
        const std::uint64_t got =
            readFullyAt(file_.get(), input_.data(), want, frame_.compressed_offset + read_).bytes;
        if (got != want) throw ToolError("short read from image frame");
        read_ += got;
        in_ = {input_.data(), static_cast<std::size_t>(got), 0};
        return true;
    }

    // Every byte of input after the last raw byte must decode to nothing, and the
    // stream must end on a frame boundary.
    void checkEnd() {
        std::byte spare[1];
        for (;;) {
            const bool refilled = refill();
            if (!refilled && in_.pos == in_.size) break;
            ZSTD_outBuffer output{spare, sizeof spare, 0};
            const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
            if (ZSTD_isError(result) || output.pos != 0) throw ToolError("damaged image frame");
            lastResult_ = result;
        }
        if (lastResult_ != 0) {
            // Output may have ended exactly with the last block before the decoder
            // saw the frame's end; one more call with no input settles it.
            ZSTD_outBuffer output{spare, sizeof spare, 0};
            const std::size_t result = ZSTD_decompressStream(context_, &output, &in_);
            if (ZSTD_isError(result) || output.pos != 0) throw ToolError("damaged image frame");
            if (result != 0) throw ToolError("image frame does not match its recorded size");
        }
    }

    std::size_t chunk_;
    FrameRecord frame_;
    ZSTD_DStream* context_ = nullptr;
    FileDescriptor file_;
    std::vector<std::byte> input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::uint64_t read_ = 0;
    std::uint64_t position_ = 0;
    std::size_t lastResult_ = 1;
};

// Frames decoded whole on worker threads ahead of need. Workers touch only this
// state (under its mutex) and their own decoders; the cache stays the caller's.
struct ArchiveImageSource::ReadAhead {
    struct Job {
        std::filesystem::path chunkPath;
        std::size_t chunk = 0;
        FrameRecord frame;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::set<std::uint64_t> inFlight;  // raw offsets of frames queued or being decoded
    std::vector<Page> ready;           // pages of frames decoded whole and checked
    std::uint64_t reservedBytes = 0;   // raw bytes of in-flight and ready frames
    bool stopping = false;
    std::uint64_t pageBytes = 0;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::vector<Page> pages;
            try {
                FrameDecoder decoder(job.chunkPath, job.chunk, job.frame);
                for (std::uint64_t start = 0; start < job.frame.raw_length; start += pageBytes) {
                    Page page{job.frame.raw_offset + start,
                              std::vector<std::byte>(std::min(pageBytes, job.frame.raw_length - start))};
                    decoder.decode(page.bytes.data(), page.bytes.size());
                    pages.push_back(std::move(page));
                }
            } catch (...) {
                // The caller decodes the frame itself when it needs it, and meets the
                // error (or the cancellation) there.
                pages.clear();
            }
            std::lock_guard lock(mutex);
            inFlight.erase(job.frame.raw_offset);
            if (pages.empty()) reservedBytes -= job.frame.raw_length;
            for (Page& page : pages) ready.push_back(std::move(page));
            changed.notify_all();
        }
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            queue.clear();
        }
        changed.notify_all();
        for (std::thread& worker : workers) worker.join();
    }
};

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory,
                                       ArchiveImageSourceOptions options)
    : ArchiveImageSource(directory, checkedManifest(directory), options) {}

ArchiveImageSource::ArchiveImageSource(const std::filesystem::path& directory, ArchiveManifest manifest,
                                       ArchiveImageSourceOptions options)
    : ImageSource(manifest.raw_image_size, captureGaps(manifest)),
      directory_(directory),
      manifest_(std::move(manifest)),
      pageBytes_(std::max<std::uint64_t>(options.pageBytes, 1)) {
    const std::uint64_t cache = options.cacheBytes != 0 ? options.cacheBytes : defaultCacheBytes();
    cacheLimit_ = std::max(cache, 2 * pageBytes_);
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
}

ArchiveImageSource::~ArchiveImageSource() = default;

void ArchiveImageSource::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    while (length > 0) {
        const Page& page = pageFor(offset);
        const std::uint64_t inPage = offset - page.start;
        const std::uint64_t take = std::min<std::uint64_t>(page.bytes.size() - inPage, length);
        std::copy_n(page.bytes.data() + inPage, take, buffer);
        offset += take;
        buffer += take;
        length -= take;
    }
}

void ArchiveImageSource::enableReadAhead(unsigned threads) {
    if (readAhead_ || threads == 0) return;
    readAhead_ = std::make_unique<ReadAhead>();
    readAhead_->pageBytes = pageBytes_;
    for (unsigned i = 0; i < threads; ++i)
        readAhead_->workers.emplace_back([ra = readAhead_.get()] { ra->work(); });
}

// Moves the pages of finished read-ahead frames into the cache as the least
// recently used, while they fit; the rest are dropped.
void ArchiveImageSource::drainReadAhead() {
    std::vector<Page> ready;
    {
        std::lock_guard lock(readAhead_->mutex);
        if (readAhead_->ready.empty()) return;
        ready.swap(readAhead_->ready);
        for (const Page& page : ready) readAhead_->reservedBytes -= page.bytes.size();
    }
    for (Page& page : ready) {
        if (pageIndex_.contains(page.start) || cachedBytes_ + page.bytes.size() > cacheLimit_) continue;
        keepPage(std::move(page));
        pages_.splice(pages_.end(), pages_, pages_.begin());
    }
}

// True after waiting for a read-ahead frame that covers the offset, or when
// finished frames wait to be drained: a worker may have finished the frame since
// the last drain, and it must not be decoded a second time here.
bool ArchiveImageSource::waitForReadAhead(std::uint64_t offset) {
    const auto next = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    const std::size_t chunk = static_cast<std::size_t>(next - chunkStarts_.begin()) - 1;
    if (frames_[chunk].empty()) return false;
    const std::optional<FrameRecord> frame = frameForRawOffset(frames_[chunk], offset);
    if (!frame) return false;
    std::unique_lock lock(readAhead_->mutex);
    if (!readAhead_->inFlight.contains(frame->raw_offset)) return !readAhead_->ready.empty();
    readAhead_->changed.wait(lock, [&] { return !readAhead_->inFlight.contains(frame->raw_offset); });
    return true;
}

void ArchiveImageSource::scheduleReadAhead(std::size_t chunk, std::size_t frameIndex) {
    const std::vector<FrameRecord>& frames = frames_[chunk];
    std::lock_guard lock(readAhead_->mutex);
    const std::size_t limit = readAhead_->workers.size();
    for (std::size_t i = frameIndex + 1; i < frames.size() && readAhead_->inFlight.size() < limit; ++i) {
        const FrameRecord& frame = frames[i];
        if (readAhead_->inFlight.contains(frame.raw_offset) || pageIndex_.contains(frame.raw_offset))
            continue;
        if (cachedBytes_ + readAhead_->reservedBytes + frame.raw_length > cacheLimit_) break;
        readAhead_->inFlight.insert(frame.raw_offset);
        readAhead_->reservedBytes += frame.raw_length;
        readAhead_->queue.push_back({directory_ / manifest_.chunks[chunk].filename, chunk, frame});
    }
    readAhead_->changed.notify_all();
}

const ArchiveImageSource::Page& ArchiveImageSource::pageFor(std::uint64_t offset) {
    for (;;) {
        if (readAhead_) drainReadAhead();
        auto found = pageIndex_.upper_bound(offset);
        if (found != pageIndex_.begin()) {
            --found;
            const auto page = found->second;
            if (offset - page->start < page->bytes.size()) {
                pages_.splice(pages_.begin(), pages_, page);
                return pages_.front();
            }
        }
        if (readAhead_ && waitForReadAhead(offset)) continue;
        loadPage(offset);
        return pages_.front();
    }
}

const std::vector<FrameRecord>& ArchiveImageSource::framesOf(std::size_t chunk) {
    std::vector<FrameRecord>& frames = frames_[chunk];
    if (!frames.empty()) return frames;
    const ChunkRecord& record = manifest_.chunks[chunk];
    const std::filesystem::path path = directory_ / record.filename;
    std::uint64_t fileSize = 0;
    if (!regularFileOfSize(path, fileSize) || fileSize != record.compressed_size ||
        hashFileSha256(path) != record.sha256)
        throw ToolError("image chunk is missing or damaged: " + record.filename);
    if (manifest_.frame_span_bytes != 0) {
        try {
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

ArchiveImageSource::FrameDecoder& ArchiveImageSource::decoderFor(std::size_t chunk, const FrameRecord& frame,
                                                                 std::uint64_t pageStart) {
    for (auto it = decoders_.begin(); it != decoders_.end(); ++it) {
        if ((*it)->serves(chunk, frame, pageStart)) {
            decoders_.splice(decoders_.begin(), decoders_, it);
            return *decoders_.front();
        }
    }
    auto decoder =
        std::make_unique<FrameDecoder>(directory_ / manifest_.chunks[chunk].filename, chunk, frame);
    decoders_.push_front(std::move(decoder));
    while (decoders_.size() > kMaxLiveDecoders) decoders_.pop_back();
    return *decoders_.front();
}

void ArchiveImageSource::loadPage(std::uint64_t offset) {
    const auto next = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    const std::size_t chunk = static_cast<std::size_t>(next - chunkStarts_.begin()) - 1;
    const std::optional<FrameRecord> found = frameForRawOffset(framesOf(chunk), offset);
    if (!found) throw ToolError("no frame covers image offset");
    const FrameRecord& frame = *found;
    const std::uint64_t pageStart = (offset - frame.raw_offset) / pageBytes_ * pageBytes_;
    const std::uint64_t pageLength = std::min(pageBytes_, frame.raw_length - pageStart);

    FrameDecoder& decoder = decoderFor(chunk, frame, pageStart);
    Page page;
    try {
        // Pages between the decoder and the wanted one are decoded anyway; keep
        // them while that evicts nothing, else pass over them.
        std::vector<std::byte> scratch;
        while (decoder.position() < pageStart) {
            const std::uint64_t start = decoder.position();
            const std::uint64_t length = std::min(pageBytes_, pageStart - start);
            const std::uint64_t absolute = frame.raw_offset + start;
            if (!pageIndex_.contains(absolute) && cachedBytes_ + length + pageLength <= cacheLimit_) {
                Page passed{absolute, std::vector<std::byte>(length)};
                decoder.decode(passed.bytes.data(), length);
                bytesDecoded_ += length;
                keepPage(std::move(passed));
                pages_.splice(pages_.end(), pages_, pages_.begin());
            } else {
                scratch.resize(std::min<std::uint64_t>(length, 1u << 20));
                for (std::uint64_t done = 0; done < length; done += scratch.size())
                    decoder.decode(scratch.data(), std::min<std::uint64_t>(scratch.size(), length - done));
                bytesDecoded_ += length;
            }
        }
        page.start = frame.raw_offset + pageStart;
        page.bytes.resize(pageLength);
        decoder.decode(page.bytes.data(), pageLength);
        bytesDecoded_ += pageLength;
    } catch (...) {
        decoders_.remove_if([&](const std::unique_ptr<FrameDecoder>& d) { return d.get() == &decoder; });
        throw;
    }
    if (decoder.finished())
        decoders_.remove_if([&](const std::unique_ptr<FrameDecoder>& d) { return d.get() == &decoder; });
    ++pagesDecoded_;
    keepPage(std::move(page));
    if (readAhead_) {
        const std::vector<FrameRecord>& frames = frames_[chunk];
        const auto at = std::find(frames.begin(), frames.end(), frame);
        if (at != frames.end()) scheduleReadAhead(chunk, static_cast<std::size_t>(at - frames.begin()));
    }
}

void ArchiveImageSource::keepPage(Page page) {
    cachedBytes_ += page.bytes.size();
    pages_.push_front(std::move(page));
    pageIndex_[pages_.front().start] = pages_.begin();
    while (cachedBytes_ > cacheLimit_ && pages_.size() > 1) {
        cachedBytes_ -= pages_.back().bytes.size();
        pageIndex_.erase(pages_.back().start);
        pages_.pop_back();
    }
}

}  // namespace tvn
