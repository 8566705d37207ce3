#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "filesystems/reader.h"

namespace tvn {

// How an ArchiveImageSource keeps decoded bytes. The defaults suit every caller;
// tests and benchmarks shrink the page to exercise page and frame boundaries on
// small archives.
struct ArchiveImageSourceOptions {
    static constexpr std::uint64_t kDefaultPageBytes = 64ull << 20;
    // A decoded page never exceeds this and never crosses its frame's end.
    std::uint64_t pageBytes = kDefaultPageBytes;
    // Bytes of decoded pages kept; 0 takes half the memory available when the
    // source is made, capped at 8 GiB. Never less than two pages.
    std::uint64_t cacheBytes = 0;
};

// The raw image of a finished archive, served straight out of its Zstandard
// chunk files. A miss decodes only as far as the wanted page, continuing from
// where the frame's decoder already stands when the page lies ahead of it, so a
// walk through a large frame decodes it about once; decoded pages are kept in a
// least-recently-used cache bounded in bytes. Each chunk file is hashed against
// the manifest once, before any of its bytes are served.
// One thread at a time: even reads change the cache.
class ArchiveImageSource : public ImageSource {
public:
    // Checks manifest.toml against MANIFEST.sha256 first ("manifest exceeds the
    // reader's 16 MiB limit", "cannot trust archive layout: ..."), then reads it.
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
    // Raw bytes the decoders have produced, pages passed over included.
    std::uint64_t bytesDecoded() const { return bytesDecoded_; }
    std::uint64_t cacheBytes() const { return cacheLimit_; }

    // From now on, each page decoded for a miss also starts decoding up to
    // `threads` following frames of its chunk on worker threads, while the cache
    // budget has room for them. For a pass that walks the whole image (the
    // catalogue): each frame is then decoded about once, several at a time. The
    // source stays a one-thread object to its caller.
    void enableReadAhead(unsigned threads);

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    struct Page {
        std::uint64_t start = 0;  // absolute image offset of the first byte
        std::vector<std::byte> bytes;
    };
    class FrameDecoder;
    struct ReadAhead;

    const Page& pageFor(std::uint64_t offset);
    void loadPage(std::uint64_t offset);
    void drainReadAhead();
    bool waitForReadAhead(std::uint64_t offset);
    void scheduleReadAhead(std::size_t chunk, std::size_t frameIndex);
    const std::vector<FrameRecord>& framesOf(std::size_t chunk);
    void keepPage(Page page);
    FrameDecoder& decoderFor(std::size_t chunk, const FrameRecord& frame, std::uint64_t pageStart);

    std::filesystem::path directory_;
    ArchiveManifest manifest_;
    std::uint64_t pageBytes_;
    std::uint64_t cacheLimit_;
    std::vector<std::uint64_t> chunkStarts_;
    std::vector<std::vector<FrameRecord>> frames_;
    // Most recently used first; the map finds a page by its start.
    std::list<Page> pages_;
    std::map<std::uint64_t, std::list<Page>::iterator> pageIndex_;
    std::uint64_t cachedBytes_ = 0;
    // Decoders standing inside frames, most recently used first.
    std::list<std::unique_ptr<FrameDecoder>> decoders_;
    std::uint64_t pagesDecoded_ = 0;
    std::unique_ptr<ReadAhead> readAhead_;
    std::uint64_t bytesDecoded_ = 0;
};

}  // namespace tvn
