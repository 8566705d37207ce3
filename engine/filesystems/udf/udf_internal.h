#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/common/folder_compare.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/common/skipped_places.h"
#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"
#include "filesystems/udf/udf_format.h"
#include "util/errors.h"

namespace tvn::udf {

// The UDF reader's own structures and the filesystem behind UdfReader, for the
// reader's files and tests.

// The volume recognition area: 2,048-byte descriptors from 32 KiB on.
inline constexpr std::uint64_t kRecognitionStart = 32'768;
inline constexpr std::uint64_t kRecognitionLast = 63'488;
inline constexpr std::uint64_t kSector = 2'048;
// The block sizes tried for the anchor, most common first.
inline constexpr std::array<std::uint32_t, 4> kBlockSizes = {2'048, 512, 1'024, 4'096};

// Set in the id of an entry read from a bridge disc's ISO 9660 side; the rest
// is the ISO 9660 reader's id of it.
inline constexpr std::uint64_t kBridged = std::uint64_t{1} << 63;

// Whether a file type is one whose data the reader maps (unspecified,
// regular, real-time).
constexpr bool holdsData(std::uint8_t type) {
    return type == fileType::kUnspecified || type == fileType::kRegular || type == fileType::kRealTime;
}

// Whether a recognition descriptor carries the five-letter identifier `id`.
bool identifierIs(const std::byte* sector, const char* id);

// What the volume recognition area of the `length` bytes at `offset` holds:
// whether an NSR descriptor follows the extended area's BEA01 before any
// TEA01, and where the last sector read ends (from the volume's start).
// Reading stops at the NSR descriptor unless `toTerminator`.
struct Recognition {
    bool nsr = false;
    bool extended = false;  // a BEA01 descriptor opens an extended area: the format's mark
    std::uint64_t end = 0;
};
Recognition readRecognition(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                            bool toTerminator);

// An anchor volume descriptor pointer that passes every check of its tag, at
// block 256, N-256 or N-1 (N the volume's blocks) of the first block size
// that has one. The volume keeps these copies of it; `firstFault` says why
// the one at block 256 of that size was not used when another is.
struct Anchor {
    bool found = false;
    bool unreadable = false;  // a place it may be could not be read
    std::uint32_t blockSize = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t block = 0;
    std::string firstFault;
    std::uint32_t mainLocation = 0, mainLength = 0, reserveLocation = 0, reserveLength = 0;
};
// The first anchor found, of the first block size that has one.
Anchor findAnchor(ImageSource& source, std::uint64_t offset, std::uint64_t length);
// The first anchor of each block size that has one, in kBlockSizes order;
// `unreadable`, when given, says whether a place one may be could not be read.
std::vector<Anchor> findAnchors(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                bool* unreadable = nullptr);

// Whether the volume is a bridge disc with an ISO 9660 side the ISO 9660
// driver recognises, by its primary descriptor or a copy of its fields.
// Throws ToolError when the descriptors cannot be read.
bool hasIso9660Side(ImageSource& source, const ImageVolume& volume);
// The checksum byte of a descriptor tag's 16 bytes.
std::uint8_t tagChecksum(const std::byte* b);
// The tag identifier of a descriptor that passes checksum, version, CRC and
// location checks; `what` names it in the failure texts.
std::uint16_t checkTag(const std::byte* bytes, std::size_t size, std::uint32_t expectedLocation,
                       std::string_view what);
// checkTag, except that a descriptor whose CRC alone fails is returned with
// crcMatches false; the same texts for every other failure.
struct CheckedTag {
    std::uint16_t id = 0;
    bool crcMatches = true;
};
CheckedTag checkTagOrCrc(const std::byte* bytes, std::size_t size, std::uint32_t expectedLocation,
                         std::string_view what);
// CRC-ITU-T (polynomial 0x1021, initial 0, no inversion) as descriptor tags use it.
std::uint16_t crcItu(const std::byte* bytes, std::size_t size);
// Unix seconds of a 12-byte timestamp; 0 when invalid.
std::int64_t timestampSeconds(const std::byte* bytes);
// A file identifier (compression byte first) as UTF-8; throws the name texts.
std::string decodeName(const std::byte* bytes, std::size_t size);

// An opened UDF volume: its partitions and maps, caches and space maps, and the
// operations UdfReader offers. Holds the image source by reference.
class Filesystem {
public:
    // One allocation extent (also the partition header's space descriptors).
    struct Extent {
        std::uint32_t type = 0;  // 0 recorded, 1 allocated only, 2 neither, 3 continuation
        std::uint64_t length = 0;
        std::uint32_t position = 0;  // block within the partition
        std::uint16_t partitionReference = 0;
    };

    struct Partition {
        std::uint16_t number = 0;
        std::uint32_t start = 0;   // first volume block
        std::uint32_t length = 0;  // blocks
        std::uint32_t accessType = 0;
        Extent bitmapExtent;
        Extent tableExtent;
        bool present = false;
    };

    struct MetadataExtent {
        std::uint32_t start = 0;      // first metadata-partition block it holds
        std::uint32_t hostBlock = 0;  // its first block in the host partition
        std::uint32_t count = 0;
        bool recorded = false;
    };

    enum class MapKind { physical, sparable, metadata };

    struct MapEntry {
        MapKind kind = MapKind::physical;
        std::uint16_t partitionNumber = 0;
        std::uint32_t packetLength = 0;
        std::map<std::uint32_t, std::uint32_t> sparing;  // packet start -> replacement volume block
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sparingTables;  // (volume block, bytes)
        std::vector<MetadataExtent> metadataExtents;
        std::uint32_t metadataLocation = 0;
        std::uint32_t mirrorLocation = 0;
    };

    struct Located {
        std::uint16_t partitionNumber = 0;
        std::uint32_t logicalBlock = 0;
        std::uint64_t physicalBlock = 0;
    };

    // One file entry or extended file entry.
    struct Icb {
        std::uint8_t fileType = 0;
        std::uint32_t allocationType = 0;
        std::uint64_t informationLength = 0;
        std::int64_t modifiedUnixSeconds = 0;
        std::vector<std::byte> descriptors;  // the descriptor area, or the embedded data
        std::string unsupportedReason;
        bool crcFailed = false;  // used as found: its CRC alone fails
        std::uint64_t uniqueId = 0;
    };

    // Answers false to stop the walk.
    using ExtentVisitor = std::function<bool(const Extent&)>;
    // One partition's free-space bits: bit j set means block j is free.
    using Bits = std::vector<std::uint8_t>;

    // Opens the volume or throws ToolError with the reader's fixed texts.
    Filesystem(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    const std::string& name() const { return volumeName_; }
    std::string browseNote() const;
    // Damage the listings so far stepped past, one text each.
    std::vector<std::string> issues() const;

    std::vector<std::byte> block(std::uint64_t n);
    Located physical(const MapEntry& map, std::uint32_t block) const;
    Located locate(std::uint16_t reference, std::uint32_t block) const;
    std::vector<std::byte> metadataBlock(const Located& located);
    // The file entry at a block. One whose CRC alone fails is used when its
    // file type and allocation descriptors are consistent (crcFailed set).
    Icb icb(std::uint16_t reference, std::uint32_t block);
    void walk(const std::vector<std::byte>& bytes, std::uint32_t allocationType, std::uint16_t reference,
              const ExtentVisitor& visit);
    // The partition's free-space bits, or null when it has no usable map; never
    // throws ToolError (the failure is kept in bitmapError).
    const Bits* bitmap(std::uint16_t partitionNumber);
    std::string bitmapError(std::uint16_t partitionNumber) const;

    bool closedCleanly() const { return closedCleanly_; }
    std::uint32_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return blockCount_; }
    const std::vector<MapEntry>& maps() const { return maps_; }
    const std::map<std::uint16_t, Partition>& partitions() const { return partitions_; }
    ImageFile rootRecord() const;

private:
    // What one listing of a directory's identifiers found.
    struct Listing {
        std::vector<ImageFile> files;
        DirectoryNames names;  // the names taken
        // Files entries whose file entry cannot be used: their index and why.
        std::vector<std::pair<std::size_t, std::string>> lost;
        bool identifiersSkipped = false;  // damaged identifiers or unreadable pieces were passed over
    };
    // Thrown at the entry limit, which ends a listing.
    struct EntryLimit : ToolError {
        using ToolError::ToolError;
    };

    struct Contents {
        std::vector<std::byte> bytes;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> blockMap;  // (offset, logical block)
        bool embedded = false;
        // Pieces that could not be read (zeros in `bytes`), in order, and why.
        std::vector<BadRegion> unreadable;
        std::vector<std::string> unreadableReasons;
    };

    // A directory's entries: its identifiers, and on a bridge disc the
    // entries its UDF side lost read from the ISO 9660 side.
    std::vector<ImageFile> listChildren(const ImageFile& directory);
    // The entries a directory's identifiers name. `notes`: whether the damage
    // met is counted in issues().
    Listing readIdentifiers(const ImageFile& directory, bool notes);
    // The entry one checked file identifier names; nothing for a deleted or
    // parent identifier. Throws for a damaged one. An entry whose file entry
    // cannot be used is listed with the reason, also set in `lost`; for an
    // identifier that fails its CRC it throws instead.
    std::optional<ImageFile> childRecord(const ImageFile& directory, const std::byte* identifier,
                                         DirectoryNames& names, std::string& lost, bool notes,
                                         bool identifierCrcFailed);
    // Whether an identifier that fails its CRC holds fields a sound one could,
    // and names a usable entry of its kind under a name that decodes.
    bool consistentIdentifier(const std::byte* identifier, std::size_t padded) const;
    bool usableIdentifier(const std::byte* identifier);
    // Whether an identifier names an entry by the low half of its unique id,
    // which binds the two where one fails its CRC.
    static bool namesItsEntry(const std::byte* identifier, const Icb& entry);
    // Names a file entry or identifier (`what`) of `record` used although its
    // CRC fails: confirmed when the bridge disc's ISO 9660 side holds the same
    // folder, or a file with its data in the same place and of its size;
    // otherwise the record is not called intact (its layout is partial).
    void noteUsedAsFound(const char* what, const ImageFile& record);
    // Whether the ISO 9660 side of a bridge disc confirms `record` as above.
    bool bridgeConfirms(const ImageFile& record);

    // The bridge disc's ISO 9660 side, opened on first use; null when the
    // volume has none that opens.
    FilesystemReader* bridge();
    // A listing of the ISO 9660 side made to compare a folder, within the
    // reader's budget.
    std::vector<ImageFile> bridgeComparisonList(const ImageFile& isoDirectory);
    // The ISO 9660 side's folder for the UDF folder at `path`, when one is found.
    std::optional<ImageFile> isoFolderAt(const std::string& path);
    // A listing read from the ISO 9660 side, its entries marked as bridged.
    std::vector<ImageFile> listBridged(const ImageFile& directory);
    // `iso` listed at the UDF path `path`, marked as bridged; its ISO 9660
    // path is kept for isoSide.
    ImageFile bridged(ImageFile iso, const std::string& path);
    // A bridged entry as the ISO 9660 reader knows it: its id and its path there.
    ImageFile isoSide(const ImageFile& file) const;
    // Reads from the ISO 9660 side the entries of a listing whose file entry
    // cannot be used, and what its lost identifiers named; says so in issues().
    void completeFromBridge(const ImageFile& directory, Listing& listing);
    FileLayout bridgedLayout(const ImageFile& file);
    // Where a UDF file's bytes are, from its file entry.
    FileLayout entryLayout(const ImageFile& file);
    // Where a file's data begins (volume bytes), when its first extent says.
    std::optional<std::uint64_t> dataPlace(const ImageFile& file);
    std::vector<ComparedEntry> compared(const std::vector<ImageFile>& files);
    // A directory's entries for a comparison, without notes; none when it
    // cannot be read.
    std::vector<ComparedEntry> quietlyCompared(const ImageFile& directory);
    // Counts a file identifier (or a damaged stretch) a listing stepped past:
    // bytes of `directory` from `offset`; the first is named in the note.
    void noteSkipped(const ImageFile& directory, std::uint64_t offset, std::uint64_t length,
                     const std::string& reason);
    using Sequence = std::map<std::uint32_t, std::pair<std::uint32_t, std::vector<std::byte>>>;
    Sequence readSequence(std::uint32_t location, std::uint32_t length);
    // Opens the volume as the descriptors of one volume descriptor sequence
    // describe it: its logical volume, partitions and maps, and its root.
    // Opens the volume the anchor names: its main volume descriptor
    // sequence, else its reserve copy, with a line. Throws ToolError.
    void openThrough(const Recognition& recognition, const Anchor& anchor);
    void openThrough(const Sequence& table);
    // Drops what a failed openThrough set up, before another anchor is tried.
    void forgetVolume();
    void readLogicalVolume(const std::vector<std::byte>& lvd);
    void readIntegrity(std::uint32_t location, std::uint32_t length);
    void readPartitionMaps(const std::vector<std::byte>& lvd);
    void loadSparingTable(MapEntry& map);
    void loadMetadataFile(std::size_t mapIndex);
    std::vector<MetadataExtent> loadMetadataExtents(std::size_t mapIndex, std::uint32_t location,
                                                    std::uint8_t expectedType);
    const MapEntry* hostMap(std::uint16_t partitionNumber, std::size_t* index = nullptr) const;
    bool blockFree(std::uint16_t partitionNumber, std::uint32_t logicalBlock);
    Contents contents(const Icb& entry, std::uint16_t reference, std::uint32_t block);
    // Whether an entry that fails its CRC holds fields a sound entry could:
    // a known file type, and extents in their partitions that cover its length.
    bool consistentEntry(const Icb& entry, std::uint16_t reference) const;
    // False when the partition records neither a space bitmap nor a table.
    bool loadBitmap(std::uint16_t partitionNumber, Bits& bits);
    std::vector<std::byte> readSpaceExtent(const Partition& partition, const Extent& extent,
                                           std::uint64_t byteLimit);

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t recognitionEnd_ = 0;
    std::string volumeName_ = "UDF";
    std::map<std::uint16_t, Partition> partitions_;
    std::vector<MapEntry> maps_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sequenceExtents_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> integrityExtents_;
    std::uint16_t rootReference_ = 0;
    std::uint32_t rootBlock_ = 0;
    bool closedCleanly_ = false;

    std::unordered_map<std::uint64_t, Icb> icbCache_;
    std::uint64_t icbCacheBytes_ = 0;

    std::map<std::uint16_t, Bits> bitmaps_;
    std::set<std::uint16_t> noBitmap_;
    std::map<std::uint16_t, std::string> bitmapErrors_;
    std::set<std::uint16_t> loading_;
    std::uint64_t bitmapBytes_ = 0;
    // Every line of the volume's own, and the entries they name.
    VolumeIssueList entryIssues_{"UDF"};

    std::unique_ptr<FilesystemReader> bridge_;
    bool bridgeTried_ = false;
    bool bridgeUsed_ = false;  // an entry was read from it: its own damage is this volume's
    std::uint64_t bridgeLists_ = 0;
    std::unordered_map<std::string, ImageFile> bridgeFolders_;  // by UDF path
    // The ISO 9660 paths of bridged entries the two sides spell apart, by UDF path.
    std::unordered_map<std::string, std::string> isoPaths_;
    // Files read through a descriptor that fails its CRC, by path: their id,
    // and how their layouts say they were read (empty when the ISO 9660 side
    // confirms them).
    std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> usedAsFound_;
    std::unordered_map<std::string, bool> confirmations_;  // by descriptor, id and path
    bool confirming_ = false;  // inside bridgeConfirms: the listings it makes name nothing
};

}  // namespace tvn::udf
