#pragma once

// Shared body of the filesystem reader fuzz targets: the input is a whole
// volume; the reader is opened, told a walk follows, walked (bounded), every
// file laid out, and the allocation and the entries' claims scanned. Expected
// failures are ToolError; anything else crashes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "filesystems/reader.h"
#include "util/errors.h"

namespace tvn::fuzz {

// The input followed by zeros up to a volume of 40 MiB, so that a seed can be
// the first bytes of a FAT32 volume (at least 65,525 clusters) without its
// empty tail.
constexpr std::uint64_t kVolumeBytes = 40ull << 20;

// With marked gaps, each 512-byte sector of the input that holds this byte
// alone is a capture gap: the reader's reads around unreadable sectors are
// fuzzed too.
constexpr std::uint8_t kGapMark = 0xDB;

inline std::vector<BadRegion> markedGaps(const std::uint8_t* data, std::size_t size) {
    std::vector<BadRegion> gaps;
    for (std::size_t at = 0; at + 512 <= size; at += 512)
        if (std::all_of(data + at, data + at + 512, [](std::uint8_t b) { return b == kGapMark; }))
            gaps.push_back({at, 512});
    return gaps;
}

class BytesSource : public ImageSource {
public:
    BytesSource(const std::uint8_t* data, std::size_t size, bool gapsMarked = false)
        : ImageSource(std::max<std::uint64_t>(size, kVolumeBytes),
                      gapsMarked ? markedGaps(data, size) : std::vector<BadRegion>{}),
          data_(data),
          size_(size) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        const std::uint64_t stored = offset < size_ ? std::min<std::uint64_t>(length, size_ - offset) : 0;
        if (stored) std::memcpy(buffer, data_ + offset, stored);
        std::memset(buffer + stored, 0, length - stored);
    }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
};

// `gapsMarked`: sectors of kGapMark alone are capture gaps.
inline void walkVolume(const FilesystemDriver& driver, const std::uint8_t* data, std::size_t size,
                       bool gapsMarked = false) {
    BytesSource source(data, size, gapsMarked);
    // The driver's own signature, else (as the registry asks once no signature
    // answers) its copies: both parse the hostile bytes, and a volume known by
    // a copy is opened through it.
    bool recognised = false;
    try {
        recognised = !driver.probe(source, 0, source.size()).empty();
    } catch (const ToolError&) {
    }
    try {
        if (!recognised && driver.probeCopy)
            recognised = !driver.probeCopy(source, 0, source.size()).name.empty();
    } catch (const ToolError&) {
    }
    if (!recognised) return;
    ImageVolume volume;
    volume.number = 1;
    volume.length = source.size();
    std::unique_ptr<FilesystemReader> reader;
    try {
        reader = driver.open(source, volume);
    } catch (const ToolError&) {
        return;
    }
    std::size_t budget = 2000;
    std::function<void(const ImageFile&, int)> walk = [&](const ImageFile& directory, int depth) {
        std::vector<ImageFile> children;
        try {
            children = reader->list(directory);
        } catch (const ToolError&) {
            return;
        }
        for (const ImageFile& child : children) {
            if (budget-- == 0) return;
            const FileLayout layout = reader->layout(child);
            std::uint64_t gaps = 0;
            for (const BadRegion& g : layout.gaps) gaps += g.length;
            if (gaps > child.size)
                __builtin_trap();  // a layout never reports more gap bytes than the file has
            std::uint64_t at = layout.residentData.size();  // resident bytes come first
            for (const FileExtent& e : layout.extents) {
                if (e.fileOffset != at) __builtin_trap();  // extents are back to back
                at += e.length;
            }
            if (at > child.size) __builtin_trap();
            (void)reader->receiptFields(child);
            if (!safeFileComponent(child.path.substr(child.path.rfind('/') + 1))) __builtin_trap();
            try {
                (void)reader->find(child.path);
            } catch (const ToolError&) {
            }
            if (child.directory && depth < 8) walk(child, depth + 1);
        }
    };
    try {
        const ImageFile root = reader->find("/");
        reader->willWalk(root);  // the read-ahead parses the same hostile bytes first
        walk(root, 0);
        (void)reader->allocatedRanges();
        (void)reader->reservedUnwrittenRanges();
        (void)reader->claimedRanges();
    } catch (const ToolError&) {
    }
    // Never throws: what the walk met, for the catalogue.
    (void)reader->volumeIssues();
}

}  // namespace tvn::fuzz
