#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Whether a folder's listing, once `reader.list` has given it, holds every
// entry the folder has under its own name: an empty layout, "intact", else
// "partial" with the reader's detail (records on unreadable bytes, damaged
// records, metadata that failed a check). A reader that cannot say, or says a
// state a folder cannot have, leaves it partial with that reason. Throws only
// CancelledError.
FileLayout folderListingState(FilesystemReader& reader, const ImageFile& folder);

}  // namespace tvn

namespace tvn::extraction {

// Planning an extraction: the walk that yields the selected entries in planning
// order (depth-first: a directory, its named streams, then its contents; a
// file, then its streams), each file with the pieces its output is made of.
// An entry that cannot be read is recorded as skipped, with its reason, and the
// walk goes on: damage stays local.

enum class EntryKind : std::uint8_t { directory, file, stream };

// One piece of an output file, after its resident bytes.
struct Segment {
    enum class Source : std::uint8_t {
        image,    // bytes of the image at imageOffset
        decoder,  // bytes a decoder gives from decoderOffset on
        hole,     // zeros, never written: the output keeps a hole there
    };
    Source source = Source::hole;
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t imageOffset = 0;
    std::uint64_t decoderOffset = 0;
    std::shared_ptr<ExtentDecoder> decoder;
    bool zeroExtent = false;  // a hole of a zero extent: in the report's logical_zero_ranges
};

struct PlannedEntry {
    EntryKind kind = EntryKind::file;
    ImageFile entry;
    // Directories: the state of their listing (folderListingState); the
    // volume's root is planned only when its listing is not intact, for its
    // record. Files and streams: the reader's layout as the report gives it (holes left
    // out of the digest add their zero ranges and detail), the pieces after the resident bytes in file
    // order, the length of the output, and the bytes that take space in it.
    FileLayout layout;
    std::vector<Segment> segments;
    std::uint64_t outputSize = 0;
    std::uint64_t dataBytes = 0;
    // The output's digest leaves out the holes' bytes (the detail says so).
    bool digestOutsideZeroRanges = false;
};

struct SkippedEntry {
    std::string path;
    std::string kind;  // "file", "directory" or "stream"
    std::string streamName;
    std::string reason;
    bool damaged = false;  // met damage, rather than an entry the readers do not extract
};

// Turns a file's layout into its pieces: image and decoded bytes on a gap
// become holes, as do holes, unavailable pieces and the bytes after the last
// extent up to the declared size, whatever its size. Where the holes pass
// `volumeCapacity` bytes (and 1 GiB) the output's digest leaves them out
// (digestOutsideZeroRanges): the tail's zeros join the logical zero ranges and
// the detail says so. Throws "non-contiguous extraction layout" and "invalid or
// oversized image read" (an extent leaving the image of `imageSize` bytes).
void planFile(PlannedEntry& planned, std::uint64_t imageSize, std::uint64_t volumeCapacity);

class ExtractionWalk {
public:
    // With `sizesOnly` the walk lays out nothing: each file and stream comes with
    // its declared size as its outputSize, the length its output gets (a cheap estimate).
    ExtractionWalk(FilesystemReader& reader, ImageFile selected, bool skipUnsupported,
                   std::uint64_t imageSize, std::uint64_t volumeCapacity, bool sizesOnly = false);

    enum class Step : std::uint8_t {
        entry,    // `out` holds the next entry
        skipped,  // no entry yet: `skipped` holds kHeldSkips records or more to write out first
        end,      // the walk is over
    };

    // The next entry in planning order. Entries that cannot be extracted are
    // appended to `skipped` as they are met; a walk over many of them stops for
    // the caller to take them, so that they never pile up. Throws
    // UnsupportedExtractionEntryError for an entry the readers do not extract
    // unless skipping them, and CancelledError.
    Step next(PlannedEntry& out, std::vector<SkippedEntry>& skipped);

    // Skipped records `next` lets the caller's list hold before it stops.
    static constexpr std::size_t kHeldSkips = 4096;

    // How deep below the selection entries are extracted.
    static constexpr int kMaxDepth = 64;

    // How many entries below the selection one walk visits (the catalogue's
    // limit unless set lower). Past it the folder being listed is skipped,
    // named as damaged, and the walk ends.
    void setEntryLimit(std::uint64_t limit) { entryLimit_ = limit; }

private:
    struct Level {
        std::vector<ImageFile> children;
        std::size_t next = 0;
        int depth = 0;
        std::string path;
    };

    void visit(ImageFile entry, int depth, std::vector<SkippedEntry>& skipped);
    void planStreams(const ImageFile& owner, std::vector<SkippedEntry>& skipped);
    bool planData(PlannedEntry& planned, std::vector<SkippedEntry>& skipped);

    FilesystemReader& reader_;
    ImageFile selected_;
    const bool skipUnsupported_;
    const std::uint64_t imageSize_;
    const std::uint64_t volumeCapacity_;
    const bool sizesOnly_;
    bool started_ = false;
    std::vector<Level> stack_;
    std::deque<PlannedEntry> ready_;
    std::unordered_set<std::uint64_t> directoryIds_;
    std::uint64_t visited_ = 0;
    std::uint64_t entryLimit_;
};

}  // namespace tvn::extraction
