#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "filesystems/reader.h"
#include "util/large_memory.h"

namespace tvn {

class ChunkChecks;
class ImageFrameDecoder;
class ImageReadPlan;

// How an ArchiveImageSource keeps decoded bytes. The defaults suit every caller;
// tests and benchmarks shrink them to exercise page and frame boundaries on
// small archives.
struct ArchiveImageSourceOptions {
    static constexpr std::uint64_t kDefaultPageBytes = 64ull << 10;
    static constexpr std::uint64_t kDefaultMemoryBytes = 320ull << 20;
    // A decoded page never exceeds this and never crosses its frame's end.
    std::uint64_t pageBytes = kDefaultPageBytes;
    // Memory for decoded bytes and decoders together, whatever the image's size:
    // cached pages, the windows of live decoders, planned reads. 0 takes the
    // default. Two pages are always kept, whatever the decoders take.
    std::uint64_t cacheBytes = 0;
    // Planned reads get a worker of their own for each frame of at least this
    // many compressed bytes (a frame of free space decodes in no time, and a
    // worker more costs a window of memory).
    std::uint64_t parallelFrameBytes = 8ull << 20;
    // Each chunk file is hashed on a thread of its own from its first touch,
    // while its bytes are already served: nothing read may be trusted, shown
    // or kept until awaitChunkChecks() has returned. Once a hash has failed,
    // every read throws its failure and hints are ignored, so that a run whose
    // findings are to be thrown away ends soon.
    bool checkChunksAside = false;
};

// The raw image of a finished archive, served straight out of its Zstandard
// chunk files. A miss decodes only as far as the wanted page, continuing from
// where the frame's decoder already stands when the page lies ahead of it;
// decoders stand in several frames at once, and the pages they pass over are
// kept while that evicts nothing, so a walk that goes back and forth between
// frames decodes each about once. Decoded pages are kept in a
// least-recently-used cache. Everything decoded, and every decoder's window,
// stays within one memory budget. Each chunk file is hashed against the
// manifest once, before any of its bytes are served (or beside the reads, with
// checkChunksAside); a chunk that fails the check keeps failing with the same
// message without being hashed again.
// One thread at a time: even reads change the cache.
class ArchiveImageSource : public ImageSource {
public:
    // Checks manifest.toml against MANIFEST.sha256 first ("not an archive
    // folder: ...", "manifest exceeds the reader's 16 MiB limit", "cannot trust
    // archive layout: ..."), then reads it.
    explicit ArchiveImageSource(const std::filesystem::path& directory,
                                ArchiveImageSourceOptions options = {});
    // Trusts a manifest the caller has already read. Throws "unsupported or empty
    // archive layout", "unsafe or inconsistent archive chunk layout", "chunk
    // coverage differs from image size", "capture gap outside the image".
    ArchiveImageSource(const std::filesystem::path& directory, ArchiveManifest manifest,
                       ArchiveImageSourceOptions options = {});
    ~ArchiveImageSource() override;

    const std::filesystem::path& directory() const { return directory_; }
    const ArchiveManifest& manifest() const { return manifest_; }
    // Pages decoded because a read missed the cache (for tests and benchmarks).
    std::uint64_t pagesDecoded() const { return pagesDecoded_; }
    // Raw bytes decoded, pages passed over included (planned reads counted once
    // their plan has ended).
    std::uint64_t bytesDecoded() const { return bytesDecoded_; }
    std::uint64_t cacheBytes() const { return budget_; }
    // The most the source held at once: pages, decoders and planned reads.
    std::uint64_t peakMemoryBytes() const { return peakMemory_; }

    // Announces the ranges the caller will read next, in ascending order: their
    // frames are decoded once each, up to `threads` at a time on worker threads
    // (as many as the budget has room for), while the caller reads. Reads of
    // other bytes, and reads that go back, are served as usual. Ranges must be
    // ascending and inside the image; an empty list ends the plan. A chunk that
    // fails its check is not planned: reads of it fail as usual.
    void planReads(const std::vector<BadRegion>& ranges, unsigned threads);

    // Decodes the pages that hold the ranges ahead, each frame once, up to four
    // frames at a time on worker threads, and keeps them as cached pages; returns
    // when they are in. The pages take up to a quarter of the budget; each worker
    // takes a decoder's window of what the rest leaves (at default settings, two
    // workers for frames of 128 MiB windows). What the budget has no room for is
    // left to be read as usual, as is all of it while a plan of reads is under
    // way. A frame that fails to decode keeps nothing: reads of it fail as usual.
    // `seen` is shown every byte the workers decode, in pieces that do not cross
    // 64 KiB boundaries of the image, and, for a frame whose decoder already
    // stands inside it, the cached pages it passed on the way there.
    void willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen = {}) override;

    // Waits for the hashes of every chunk touched so far. Throws the first
    // failure, in the order the chunks were first touched, as a read of that
    // chunk would have thrown it without checkChunksAside ("image chunk is
    // missing or damaged: ..."); CancelledError when a cancel request stopped
    // the hashing. Without checkChunksAside it returns at once.
    void awaitChunkChecks();

    // File data straight into `out`, gaps or not: read() without its buffer.
    // Throws "invalid or oversized image read" as read() does.
    void readInto(std::uint64_t offset, std::byte* out, std::uint64_t length);

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    struct Page {
        std::uint64_t start = 0;  // absolute image offset of the first byte
        std::uint64_t length = 0;
        std::byte* bytes = nullptr;  // a buffer of pagePool_
    };

    std::size_t chunkOf(std::uint64_t offset) const;
    void failIfAChunkCheckFailed();
    const Page& pageFor(std::uint64_t offset);
    void loadPage(std::uint64_t offset);
    const std::vector<FrameRecord>& framesOf(std::size_t chunk);
    // framesOf, or null for a chunk that fails its check (its reads fail as usual).
    const std::vector<FrameRecord>* checkedFramesOf(std::size_t chunk);
    void keepPage(Page page);
    ImageFrameDecoder& decoderFor(std::size_t chunk, const FrameRecord& frame, std::uint64_t pageStart,
                                  std::uint64_t pageEnd);
    std::uint64_t decoderMemory() const;
    std::uint64_t planMemory() const;
    // What standing decoders may hold: the budget less planned reads and the
    // pages' share.
    std::uint64_t decoderRoom() const;
    // `growth`: what the decoder about to run will take on top of what it holds.
    void trimToBudget(std::uint64_t growth = 0);
    void releaseEvictedPages(std::uint64_t slack);

    std::filesystem::path directory_;
    ArchiveManifest manifest_;
    std::uint64_t pageBytes_;
    std::uint64_t budget_;
    std::uint64_t parallelFrameBytes_;
    std::vector<std::uint64_t> chunkStarts_;
    std::vector<std::vector<FrameRecord>> frames_;
    std::vector<std::optional<std::string>> chunkFailures_;
    // Most recently used first; the map finds a page by its start.
    std::list<Page> pages_;
    std::map<std::uint64_t, std::list<Page>::iterator> pageIndex_;
    std::uint64_t cachedBytes_ = 0;
    BufferPool pagePool_;
    // Decoders standing inside frames, most recently used first: each saves
    // decoding its frame from the start again when reads come back to it.
    std::list<std::unique_ptr<ImageFrameDecoder>> decoders_;
    std::unique_ptr<ImageReadPlan> plan_;
    std::uint64_t planReserved_ = 0;
    std::uint64_t pagesDecoded_ = 0;
    std::uint64_t bytesDecoded_ = 0;
    std::uint64_t peakMemory_ = 0;
    // With checkChunksAside; last, so that its thread stops before the rest goes.
    std::unique_ptr<ChunkChecks> chunkChecks_;
};

}  // namespace tvn
