#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bad_region.h"

namespace tvn {

// The records every filesystem reader produces, the image source they read
// through, and the reader and driver interfaces behind which the ten readers sit.

// Random-access reads of one whole disk image that also know which byte ranges
// of the capture stayed unreadable. Used by one thread at a time.
class ImageSource {
public:
    // Sorts and merges the gaps (overlapping and touching ranges join, empty ones
    // are dropped). Throws ToolError "capture gap outside the image" for a range
    // that starts or ends beyond `size` (also an empty one beyond it).
    ImageSource(std::uint64_t size, std::vector<BadRegion> gaps);
    virtual ~ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    std::uint64_t size() const { return size_; }
    const std::vector<BadRegion>& allGaps() const { return gaps_; }

    // The gaps that intersect [offset, offset + length), clipped to it, ascending.
    // Throws "image read outside its bounds" for a window leaving the image.
    std::vector<BadRegion> gaps(std::uint64_t offset, std::uint64_t length) const;

    // Exactly `length` bytes at `offset`. At most 8 MiB ("invalid or oversized
    // image read"); without allowGaps a window touching a gap throws "filesystem
    // metadata overlaps unreadable source bytes" (metadata must never be parsed
    // from zero-filled bytes). A cancellation point.
    std::vector<std::byte> read(std::uint64_t offset, std::uint64_t length, bool allowGaps);

    // The largest single read `read` accepts.
    static constexpr std::uint64_t kMaxRead = 8ull * 1024 * 1024;

    // Bytes a source decoded while it fetched a hint's ranges ahead, at their
    // image offset. Called on the source's worker threads, several at once.
    using SeenBytes = std::function<void(std::uint64_t offset, std::span<const std::byte> bytes)>;

    // A hint: the caller will read these bytes soon, in any order. A source that
    // is slow to reach bytes out of order (an archive's compressed frames) may
    // fetch them ahead, within its own memory budget; others ignore it. Ranges
    // outside the image are ignored; reads still check everything. A source that
    // decodes its way to the ranges shows `seen` everything it decodes on the
    // way, so that the caller may pick out what it will need but cannot place yet.
    virtual void willRead(const std::vector<BadRegion>& ranges, const SeenBytes& seen = {}) {
        (void)ranges;
        (void)seen;
    }

protected:
    // Fills exactly `length` bytes at `offset`; bounds already checked.
    virtual void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) = 0;

private:
    std::uint64_t size_;
    std::vector<BadRegion> gaps_;
};

struct FilesystemDriver;

// What the driver registry's probes found in a volume's byte range.
enum class FilesystemProbe : std::uint8_t {
    recognised,          // a driver's probe named the filesystem
    unsupported,         // no probe answered: "unsupported filesystem"
    unreadableMetadata,  // no probe answered and one could not read: "unreadable filesystem metadata"
};

// One volume found in an image (porcelain `image-volume` keys in comments).
// `filesystem` is the text written out; decisions use `probe` and `driver`.
struct ImageVolume {
    std::uint32_t number = 0;  // number: 1-based position in the volume list
    std::uint64_t offset = 0;  // offset: absolute byte offset in the image
    std::uint64_t length = 0;  // length
    std::string filesystem;    // filesystem: a probe name, "unsupported filesystem"
                               // or "unreadable filesystem metadata"
    FilesystemProbe probe = FilesystemProbe::unsupported;
    const FilesystemDriver* driver = nullptr;  // the driver whose probe answered; null unless recognised
    std::string partitionScheme;               // partition_scheme: "GPT", "MBR", "APM" or empty
    std::string partitionName;                 // partition_name (GPT and APM)
    std::string partitionGuid;                 // partition_guid: lower-case 8-4-4-4-12 (GPT)
    std::string volumeLabel;                   // volume_label
    std::string volumeUuid;                    // volume_uuid: UUID or serial number text
    // What recognising the volume met, one line each (another format's
    // signature beside this one's; for a volume no reader names, which of a
    // format's structures failed with no copy of it readable). Volume
    // discovery reports them as the volume's issues.
    std::vector<std::string> probeNotes;
    // Absolute ranges another volume found in the image now holds (the
    // partitions of a table made over this whole-disk volume), ascending: the
    // volume is read as though they were unreadable, so nothing of it whose
    // bytes lie there is intact.
    std::vector<BadRegion> foreignRanges;
    // Other readings of the same range whose structures hold together too,
    // where nothing showed which volume was made last (driver, its answer).
    // Volume discovery offers each as a volume of its own.
    std::vector<std::pair<const FilesystemDriver*, std::string>> otherReadings;
};

// One entry (directory, file or named stream) of a filesystem. Readers start
// from the defaults and set only what their filesystem knows.
struct ImageFile {
    std::string path;  // portable components joined by '/'; root is empty
    std::uint64_t size = 0;
    bool directory = false;
    std::uint64_t id = 0;                               // the reader's locator; equal ids = same directory
    std::uint16_t fatModifiedDate = 0;                  // FAT, exFAT: DOS date as stored
    std::uint16_t fatModifiedTime = 0;                  // FAT, exFAT: DOS time as stored
    std::uint8_t fatAttributes = 0;                     // FAT, exFAT: attribute byte as stored
    std::uint64_t validDataLength = ~std::uint64_t{0};  // exFAT; beyond it reads as zeros
    bool contiguous = false;                            // exFAT no-chain flag; single-piece ISO 9660 data
    std::string unsupportedReason;                      // non-empty: listed but not extractable, and why
    std::uint64_t ntfsModifiedFiletime = 0;             // 100 ns units since 1601
    std::uint32_t ntfsAttributes = 0;
    std::uint32_t hfsModifiedSecondsSince1904 = 0;
    std::int64_t modifiedUnixSeconds = 0;  // ext, APFS, Btrfs, XFS, UDF, ISO 9660
    std::string streamName;                // non-empty only for a named stream
    std::uint64_t namedStreamCount = 0;
};

// Decodes a compressed piece of a file (APFS, Btrfs).
class ExtentDecoder {
public:
    virtual ~ExtentDecoder() = default;
    // Exactly `length` decoded bytes starting `offset` bytes into the piece.
    virtual std::vector<std::byte> read(std::uint64_t offset, std::uint64_t length) = 0;
};

// One piece of a file's data.
struct FileExtent {
    std::uint64_t imageOffset = 0;  // absolute image offset (not volume-relative)
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    bool zero = false;                       // a hole or unwritten piece: zeros, no image bytes
    bool unavailable = false;                // data not in the image: zeros, also listed in gaps
    std::shared_ptr<ExtentDecoder> decoder;  // when set, bytes come from it
};

// How much of a file's data the image holds. Text only where it is written out
// (catalogue, extraction report, porcelain): see fileStateName.
enum class FileState : std::uint8_t {
    intact,        // "intact": every byte is readable, placed by metadata that passed its checks
    partial,       // "partial": some bytes lie in gaps, or were placed by metadata used
                   // despite a failed check (no gaps then; the detail says how they were read)
    missing,       // "missing": every byte lies in gaps
    metadataOnly,  // "metadata-only": the entry is known, its data cannot be located
};

// "intact", "partial", "missing" or "metadata-only".
std::string_view fileStateName(FileState state);

// The state a text names exactly (as fileStateName writes it), else nullopt.
std::optional<FileState> fileStateNamed(std::string_view text);

// Writes fileStateName (for logs and test messages).
std::ostream& operator<<(std::ostream& out, FileState state);

// Where a file's bytes are. The layout covers the file from offset 0: first
// residentData, then the extents back to back; bytes after the last extent up
// to the file's size read as zeros.
struct FileLayout {
    std::vector<FileExtent> extents;
    std::vector<std::byte> residentData;
    std::vector<BadRegion> gaps;  // FILE offsets of unreadable or missing bytes
    FileState state = FileState::intact;
    std::string detail;
};

// A (key, decimal value) pair copied into the extraction report.
struct ReceiptField {
    std::string key;    // [a-z0-9_]+
    std::string value;  // non-empty
};

// The reader of one filesystem volume. Holds the image source by reference (it
// must outlive the reader); keeps caches without locks, one thread at a time.
class FilesystemReader {
public:
    virtual ~FilesystemReader() = default;
    // The entry at a path (normalizeImagePath first; "" and "/" give the root).
    virtual ImageFile find(const std::string& path) = 0;
    // A directory's children, with full paths.
    virtual std::vector<ImageFile> list(const ImageFile& directory) = 0;
    // Where a file's bytes are; a directory gives an empty "intact" layout.
    virtual FileLayout layout(const ImageFile& file) = 0;
    virtual std::vector<ImageFile> namedStreams(const ImageFile& file);
    // Absolute image byte ranges the filesystem uses, ascending and merged.
    virtual std::vector<BadRegion> allocatedRanges() = 0;
    // The part of those ranges a new volume's maker reserves without writing
    // (a B-tree file's free nodes), ascending: what lies there may be an
    // earlier volume's bytes, not damage to this one.
    virtual std::vector<BadRegion> reservedUnwrittenRanges() { return {}; }
    // Absolute image byte ranges the chains of the volume's listed entries
    // hold, ascending and merged, where the reader follows every chain once
    // (FAT, exFAT); empty where it does not. The volume stands on them as much
    // as on what its allocation map marks in use, which a later write over
    // the map may have cleared. Lists every folder.
    virtual std::vector<BadRegion> claimedRanges() { return {}; }
    // The bytes from the volume's start that its own structures say it spans
    // (its size as made), where the reader knows them; 0 where it does not.
    virtual std::uint64_t declaredBytes() const { return 0; }
    // Display name used in catalogue rows ("FAT32").
    virtual std::string name() const = 0;
    virtual std::vector<ReceiptField> receiptFields(const ImageFile& file) const = 0;
    virtual std::string browseNote() const;
    // A hint: a walk of everything below `top` follows (a catalogue, a whole
    // volume's extraction). A reader may announce to its source the metadata it
    // will read; errors are left for the walk to meet.
    virtual void willWalk(const ImageFile& top) { (void)top; }
    // About how many entries a walk of the whole volume meets, where the
    // filesystem counts its files in use; 0 where it does not. It only sizes
    // memory ahead of a walk, which may meet more or fewer.
    virtual std::uint64_t walkEntriesHint() { return 0; }
    // Damage met that belongs to the volume rather than to one entry (an
    // allocation bitmap that fails its checksum, a log not replayed), one text
    // each. It may grow as the volume is read: the catalogue asks after its walk.
    virtual std::vector<std::string> volumeIssues() const { return {}; }
};

// What a driver found among the copies its format keeps of its own signature
// structures (a backup boot sector, a secondary superblock, another descriptor),
// asked only of a volume no driver's own signature names.
struct CopyProbe {
    std::string name;   // one of the driver's names: a copy holds together
    std::string fault;  // else, where the volume still bears this format's marks:
                        // which field or structure failed, and that no copy of
                        // it could be read ("NTFS boot sector lacks …; …")
};

// A registry record, one static instance per filesystem family.
struct FilesystemDriver {
    using ProbeFunction = std::string (*)(ImageSource& source, std::uint64_t offset, std::uint64_t length);
    using CopyProbeFunction = CopyProbe (*)(ImageSource& source, std::uint64_t offset, std::uint64_t length);
    using OpenFunction = std::unique_ptr<FilesystemReader> (*)(ImageSource& source,
                                                               const ImageVolume& volume);

    std::vector<const char*> names;
    // One of `names` when the range holds this filesystem's own signature
    // (its primary boot sector, superblock or descriptor), else empty. May
    // throw ToolError when the metadata it needs cannot be read.
    ProbeFunction probe = nullptr;
    // Absent for filesystems that are recognised but never opened.
    OpenFunction open = nullptr;
    // The filesystem leaves room for a partition table in the same image.
    bool coexistsWithPartitionTable = false;
    // Recognition through a copy, for a volume whose own signature is damaged:
    // the registry asks it only after every driver's `probe` has said no, so
    // that a leftover copy of an old filesystem never outranks the one that
    // replaced it. Absent where the format keeps no copy. May throw ToolError.
    CopyProbeFunction probeCopy = nullptr;
    // Names of other drivers whose signatures this filesystem's volumes carry
    // by design (a UDF bridge disc's ISO 9660 descriptors): such a pair is no
    // conflict, and this driver reads the volume.
    std::vector<const char*> carries = {};
    // Bytes at the start of a volume that the format leaves to boot code and
    // never writes itself (ext's boot block, the system area of ISO 9660 and
    // UDF), though its allocation counts them: another format's signature
    // there was not written over this one.
    std::uint64_t unwrittenLead = 0;
    // The format's maker writes zeros over that lead when it makes a volume
    // (mkfs.btrfs its first megabytes, mke2fs its boot block, a disc image its
    // system area, written whole): another format's signature found there was
    // written after this volume was made.
    bool makerClearsLead = false;
};

// Appends [offset, offset + length) to an ascending allocation list: a zero length
// adds nothing, a touching range extends the last one. Throws "allocation range
// overflow", "overlapping allocation ranges", "allocation map exceeds range limit"
// (100,000 ranges).
void appendAllocatedRange(std::vector<BadRegion>& ranges, std::uint64_t offset, std::uint64_t length);

// The sorted, merged union of the ranges (same limits as appendAllocatedRange).
std::vector<BadRegion> unionAllocatedRanges(std::vector<BadRegion> ranges);

// Whether a name can be one file-name component on any host.
bool safeFileComponent(std::string_view name);

// Validates a user-given path inside an image; returns it unchanged, or empty for
// the root. Throws "use a relative image path, or / for the root" or "unsafe image
// path".
std::string normalizeImagePath(const std::string& path);

}  // namespace tvn
