#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"

namespace tvn::ntfs {

// The NTFS reader's own types and the on-disk field offsets its files share.
// Integers on disk are little-endian.

// Boot sector (the first 512 bytes of the volume).
namespace boot {
inline constexpr std::size_t kOemId = 0x03;  // "NTFS    "
inline constexpr std::size_t kBytesPerSector = 0x0B;
inline constexpr std::size_t kSectorsPerCluster = 0x0D;
inline constexpr std::size_t kTotalSectors = 0x28;
inline constexpr std::size_t kMftCluster = 0x30;
inline constexpr std::size_t kMftMirrorCluster = 0x38;
inline constexpr std::size_t kClustersPerRecord = 0x40;  // signed; negative: 2^-v bytes
inline constexpr std::size_t kSerialNumber = 0x48;
}  // namespace boot

// A boot sector's fields, as stored (checked by bootFault).
struct BootFields {
    std::uint64_t bytesPerSector = 0;
    std::uint64_t sectorsPerCluster = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t mirrorCluster = 0;
    std::int8_t clustersPerRecord = 0;
    std::uint64_t serialNumber = 0;

    std::uint64_t clusterSize() const { return bytesPerSector * sectorsPerCluster; }
    std::uint64_t totalClusters() const { return sectorsPerCluster ? totalSectors / sectorsPerCluster : 0; }
    // 0 for a clusters-per-record value the format does not use.
    std::uint64_t recordSize() const;
};

// A boot sector found in place of the first one.
struct BootCopy {
    std::vector<std::byte> bytes;  // 512
    std::uint64_t offset = 0;      // volume-relative
};

// File record header.
namespace record {
inline constexpr std::size_t kUpdateSequenceOffset = 0x04;
inline constexpr std::size_t kUpdateSequenceCount = 0x06;
inline constexpr std::size_t kSequence = 0x10;
inline constexpr std::size_t kFirstAttribute = 0x14;
inline constexpr std::size_t kFlags = 0x16;  // kInUse, kDirectory
inline constexpr std::size_t kBytesInUse = 0x18;
inline constexpr std::size_t kBytesAllocated = 0x1C;
inline constexpr std::size_t kBaseReference = 0x20;
inline constexpr std::size_t kRecordNumber = 0x2C;         // NTFS 3.1: the record's own number
inline constexpr std::uint32_t kRecordNumberArray = 0x30;  // the update sequence array after it
inline constexpr std::uint16_t kInUse = 0x0001;
inline constexpr std::uint16_t kDirectory = 0x0002;
}  // namespace record

// Attribute header, common part and the resident and non-resident forms.
namespace attribute {
inline constexpr std::size_t kType = 0x00;
inline constexpr std::size_t kLength = 0x04;
inline constexpr std::size_t kNonResident = 0x08;
inline constexpr std::size_t kNameLength = 0x09;  // UTF-16 units
inline constexpr std::size_t kNameOffset = 0x0A;
inline constexpr std::size_t kFlags = 0x0C;  // kCompressionMask, kEncrypted, kSparse
inline constexpr std::size_t kValueLength = 0x10;
inline constexpr std::size_t kValueOffset = 0x14;
inline constexpr std::size_t kResidentHeader = 24;
inline constexpr std::size_t kLowestVcn = 0x10;
inline constexpr std::size_t kHighestVcn = 0x18;
inline constexpr std::size_t kMappingPairsOffset = 0x20;
inline constexpr std::size_t kAllocatedSize = 0x28;
inline constexpr std::size_t kDataSize = 0x30;
inline constexpr std::size_t kInitializedSize = 0x38;
inline constexpr std::size_t kNonResidentHeader = 64;
inline constexpr std::uint16_t kCompressionMask = 0x00FF;
inline constexpr std::uint16_t kEncrypted = 0x4000;
inline constexpr std::uint16_t kSparse = 0x8000;
}  // namespace attribute

// Attribute type codes the reader acts on.
inline constexpr std::uint32_t kStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kFileName = 0x30;
inline constexpr std::uint32_t kVolumeInformation = 0x70;
inline constexpr std::uint32_t kData = 0x80;
inline constexpr std::uint32_t kIndexRoot = 0x90;
inline constexpr std::uint32_t kIndexAllocation = 0xA0;
inline constexpr std::uint32_t kBitmap = 0xB0;
inline constexpr std::uint32_t kReparsePoint = 0xC0;
inline constexpr std::uint32_t kEndOfAttributes = 0xFFFFFFFF;

// Directory index: the root value, the header both it and an index block
// carry, and one entry (its key is a file name value).
namespace index {
inline constexpr std::size_t kBlockSize = 0x08;  // in the root value
inline constexpr std::size_t kRootHeader = 0x10;
inline constexpr std::size_t kBlockHeader = 0x18;    // in an "INDX" block
inline constexpr std::size_t kEntriesOffset = 0x00;  // from the header
inline constexpr std::size_t kEntriesEnd = 0x04;
inline constexpr std::size_t kEntryReference = 0x00;
inline constexpr std::size_t kEntryLength = 0x08;
inline constexpr std::size_t kEntryKeyLength = 0x0A;
inline constexpr std::size_t kEntryFlags = 0x0C;
inline constexpr std::size_t kEntryKey = 0x10;
inline constexpr std::uint16_t kLastEntry = 0x0002;
}  // namespace index

// Standard information value.
namespace standard {
inline constexpr std::size_t kModifiedTime = 0x08;
inline constexpr std::size_t kFileAttributes = 0x20;
inline constexpr std::size_t kMinimumBytes = 36;
inline constexpr std::uint32_t kReparseAttribute = 0x0400;
}  // namespace standard

// File name value.
namespace filename {
inline constexpr std::size_t kParentReference = 0x00;
inline constexpr std::size_t kModifiedTime = 0x10;
inline constexpr std::size_t kDataSize = 0x30;
inline constexpr std::size_t kFileAttributes = 0x38;
inline constexpr std::uint32_t kDirectoryAttribute = 0x10000000;
inline constexpr std::size_t kNameLength = 0x40;  // UTF-16 units
inline constexpr std::size_t kNameSpace = 0x41;   // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
inline constexpr std::size_t kName = 0x42;
inline constexpr std::uint8_t kDosNameSpace = 2;
}  // namespace filename

// One attribute of a fixed-up record: a view into the record's bytes, valid
// while that buffer is.
struct Attribute {
    std::uint32_t type = 0;
    bool named = false;
    std::uint32_t offset = 0;  // within the record
    std::span<const std::byte> bytes;
};

struct Run {
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t volumeOffset = 0;
    bool sparse = false;
};

struct Stream {
    std::uint64_t size = 0;
    std::uint64_t initializedSize = 0;
    std::vector<std::byte> residentBytes;  // system streams only; see residentRecord
    std::vector<Run> runs;
    bool nonResident = false;
    // A user file's resident value is re-read from its record when it is laid
    // out, so the open keeps no file bytes in memory.
    std::uint32_t residentRecord = 0;
    std::uint32_t residentOffset = 0;  // of the value within the fixed-up record
};

struct Node {
    std::uint16_t sequence = 0;
    bool directory = false;
    bool hasAttributeList = false;
    bool hasUnnamedData = false;
    // The record could not be read (a file's reason says why; a folder's is
    // in damagedFolders_): it is known from a folder index or from what of the
    // record did read.
    bool damaged = false;
    // The record's own number names another place in the table (it is in
    // misplacedRecords_).
    bool misplaced = false;
    std::uint64_t modifiedTime = 0;
    std::uint32_t fileAttributes = 0;
    const char* unsupportedReason = nullptr;  // one of the fixed texts
    const char* storeNote = nullptr;          // data also kept elsewhere (storage reparse point)
    Stream data;
    std::vector<std::pair<std::string, Stream>> streams;  // sorted by name bytes
};

struct Child {
    std::uint32_t record = 0;
    std::uint8_t nameSpace = 0;  // filename::kNameSpace values
    std::uint64_t parentReference = 0;
    std::u16string name;
};

// The attributes of a fixed-up file record, up to its end marker, each checked
// to lie inside the bytes in use. `count` grows by one per attribute; past
// `limit` the walk throws. Throws the reader's fixed texts ("invalid NTFS record
// bounds", "invalid NTFS attribute length", ...).
std::vector<Attribute> recordAttributes(std::span<const std::byte> record, std::uint64_t& count,
                                        std::uint64_t limit);
// A resident attribute's value. Throws "NTFS attribute must be resident",
// "invalid NTFS resident value bounds".
std::vector<std::byte> residentValue(const Attribute& attribute);

// Whether a boot sector carries the NTFS OEM identifier.
bool hasNtfsOem(std::span<const std::byte> boot);
BootFields bootFields(std::span<const std::byte> boot);
// Why the volume cannot be read through a boot sector, as the reader's fixed
// texts ("invalid NTFS boot geometry", "unsupported NTFS record geometry");
// empty when it can. Without `checkOem` the OEM identifier is not checked.
std::string bootFault(std::span<const std::byte> boot, bool checkOem = true);
// The first check of `fault` a boot sector fails, in words for a line.
std::string bootFaultDescription(std::span<const std::byte> boot, const std::string& fault);
// Whether a sector bears an NTFS boot sector's fields whatever its identifier:
// zero where FAT keeps its counts, and a 64-bit sector count.
bool bearsNtfsFields(std::span<const std::byte> boot);
// Whether a sector holds one byte value throughout, 0x00 or 0xFF: wiped, or
// never written, rather than another format's.
bool blankSector(std::span<const std::byte> sector);

// Checks a file record's or index block's signature and update sequence, then
// puts the saved bytes back at each 512-byte stride's end. Throws "invalid NTFS
// file record signature", "invalid NTFS update sequence array", "invalid NTFS
// update sequence number" or "torn NTFS file record"; nothing is changed then.
void applyUpdateSequence(std::span<std::byte> block, const char* signature, std::uint32_t firstArrayOffset);

// What the first sector says about a backup boot sector found at the end.
enum class FirstSector : std::uint8_t {
    ntfs,        // it carries the NTFS identifier, or cannot be read
    ntfsFields,  // it bears NTFS fields under another identifier
    blank,       // it holds nothing (see blankSector)
};
// The backup boot sector at the volume's end that holds together, lies where
// its own sector count puts it and names a file table that is there. Where the
// first sector bears NTFS fields under another identifier, the backup must
// also be its volume (the same serial number or file table placement); where
// it is blank, the file table the backup names must name itself: its record 0
// passes its checks and is called $MFT in the root, and record 1 follows it. A
// backup left at the end by an earlier volume does neither.
std::optional<BootCopy> findBackupBootSector(ImageSource& source, std::uint64_t volumeOffset,
                                             std::uint64_t volumeLength, std::span<const std::byte> primary,
                                             FirstSector first);
// The driver's copy probe: a volume whose boot sector fails is NTFS when its
// backup holds, or when the boot sector fails only its identifier and the
// file table lies where it says; else, where the first sector still bears
// NTFS fields, the fault says what failed.
CopyProbe probeBootCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length);

// An opened NTFS volume: the whole file table read at open into an in-memory
// model (per record: names, stream runs, reason it cannot be extracted), with
// directories rebuilt from the parent references of file names. A user record
// that does not read loses that file alone: it is named from its folder's index
// and listed with the reason. Holds the image source by reference. One thread
// at a time.
class Filesystem {
public:
    Filesystem(ImageSource& source, const ImageVolume& volume);
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<ImageFile> namedStreams(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();

    // Largest file table the reader opens: its index (not the records' bytes) is
    // kept in memory, about 150 bytes per record.
    static constexpr std::uint64_t kMaxRecords = 4'194'304;

    std::uint64_t clusterSize() const { return clusterSize_; }
    std::uint32_t recordSize() const { return recordSize_; }
    std::uint64_t recordCount() const { return recordCount_; }
    // Base records in use, system files included.
    std::uint64_t nodeCount() const { return nodes_.size(); }
    // What the open read in place of damaged metadata; empty when nothing.
    const std::set<std::string>& notes() const { return notes_; }
    // Every line of the volume: what the open read in place of damaged metadata
    // and what listings passed over.
    const VolumeIssueList& listingIssues() const { return listingIssues_; }

private:
    // A line about the volume as a whole, kept for the browse note as well:
    // every line goes through the issue list.
    void note(std::string text) {
        notes_.insert(text);
        listingIssues_.addVolumeDamage(std::move(text));
    }
    // Volume and records.
    void open();
    // The boot sector the volume is read through: its own, else its backup,
    // else its own fields where only the identifier failed (each with a line).
    std::vector<std::byte> chooseBootSector();
    void fixup(std::span<std::byte> record) const;
    // Checks and applies the update sequence of a record or an index block.
    void fixupBlock(std::span<std::byte> block, const char* signature, std::uint32_t firstArrayOffset) const;
    std::vector<Attribute> record(std::uint32_t number, std::vector<std::byte>& bytes);
    // Record `number` (0 to 3) from the file table mirror, fixed up into
    // `bytes`; returns it as read.
    std::vector<std::byte> mirrorRecord(std::uint32_t number, std::vector<std::byte>& bytes);
    // As mirrorRecord, without the note.
    std::vector<std::byte> readMirror(std::uint32_t number, std::vector<std::byte>& bytes);
    // Whether the mirror holds a sound record 0 that differs from `record0`
    // (the table's, fixed up) in the bytes in use.
    bool mirrorDisagrees(const std::vector<std::byte>& record0);
    // A system record from the table, else from the mirror.
    std::vector<Attribute> mirroredRecord(std::uint32_t number, std::vector<std::byte>& bytes);
    std::vector<Attribute> attributes(std::span<const std::byte> record);

    // Attributes, runs and streams.
    static std::vector<std::byte> resident(const Attribute& attribute);
    Stream requiredStream(const std::vector<Attribute>& attributes, std::uint32_t type);
    Stream stream(const Attribute& attribute, bool keepResidentBytes = true);
    // With `gaps`, unreadable bytes read as zeros and their offsets within the
    // result are appended there; without, they fail the read.
    std::vector<std::byte> readStream(const Stream& stream, std::uint64_t offset, std::uint64_t length,
                                      std::vector<BadRegion>* gaps = nullptr);
    // Whether the allocation bitmap marks every cluster of the stream in use.
    bool checkSystemAllocation(const Stream& stream) const;
    bool clusterInUse(std::uint64_t cluster) const;
    // Where the stream's first `length` bytes lie in the image, as far as they
    // lie inside the volume.
    void appendImageRanges(const Stream& stream, std::uint64_t length, std::vector<BadRegion>& out) const;
    // Announces what the open reads next: the file table, its bitmap, $Bitmap,
    // $UpCase and record 0's mirror copy.
    void announceOpenReads(const Stream& mftBitmap);

    // File table and directories.
    // `guessed`, when not empty, marks the bitmap bits that were unreadable and
    // taken as in use: a record there that does not read is passed over.
    void scanFileTable(const std::vector<std::byte>& mftBitmap, const std::vector<std::byte>& guessed);
    void scanRecord(std::uint32_t number, std::span<std::byte> bytes,
                    std::vector<std::pair<std::uint32_t, std::uint64_t>>& extensions);
    bool budgetSpent() const;
    // A root whose own record did not read: a folder listed from the records
    // that name it as their parent, marked, with its line.
    void standInForRoot(const std::string& reason);
    // A stable copy of a damage text, for Node::unsupportedReason.
    const char* damageText(const std::string& text);
    // A record that could not be read leaves no name of its own: the indexes of
    // the readable directories name it, and it is listed there, marked. Those
    // that no index read names are counted in a note.
    void nameDamagedRecords();
    // Lists the damaged records `directory`'s index names, and takes them out of `unnamed`.
    void nameFromIndex(std::uint32_t directory, const std::unordered_map<std::uint32_t, std::string>& damaged,
                       std::unordered_set<std::uint32_t>& unnamed, std::uint64_t& blockBudget);
    void indexEntries(std::span<const std::byte> entries, std::uint32_t directory,
                      const std::unordered_map<std::uint32_t, std::string>& damaged,
                      std::vector<Child>& found);
    const Node& node(std::uint64_t id) const;
    // How a file's record was read when that is not confirmed (see
    // markUnverified); empty when it is.
    std::string unverifiedVia(const Node& owner) const;
    std::string utf16(std::u16string_view units) const;
    std::u16string upcased(std::u16string_view units) const;

    ImageSource& source_;
    ImageVolume volume_;
    std::uint64_t clusterSize_ = 0;
    std::uint64_t totalClusters_ = 0;
    std::uint64_t recordCount_ = 0;
    std::uint32_t recordSize_ = 0;
    Stream mftData_;
    std::vector<std::byte> clusterBitmap_;
    // Bytes of the allocation bitmap that did not read (offsets within it):
    // file data on the clusters they cover is read unchecked.
    std::vector<BadRegion> unreadableClusterBitmap_;
    // How data on those clusters is called: its bitmap bytes unreadable, or the
    // whole bitmap lost with its record.
    std::string uncheckedClusters_ =
        "read without checking its clusters against the NTFS allocation bitmap, whose bytes for them are "
        "unreadable";
    std::array<std::uint16_t, 65536> upcase_{};
    std::vector<std::uint32_t> nodeIndex_;  // by record number: 0 absent, else index + 1 into nodes_
    std::vector<Node> nodes_;
    std::unordered_map<std::uint32_t, std::vector<Child>> children_;
    std::vector<std::pair<std::uint32_t, std::string>> damaged_;  // user records the scan could not read
    // Few on any volume, so kept beside the nodes: why a damaged folder's
    // record did not read, and the number a misplaced record holds.
    std::unordered_map<std::uint32_t, const char*> damagedFolders_;
    std::unordered_map<std::uint32_t, std::uint32_t> misplacedRecords_;
    std::set<std::string> damageTexts_;
    std::optional<std::uint64_t> mirrorOffset_;  // none when the boot sector puts it outside the volume
    std::set<std::string> notes_;
    VolumeIssueList listingIssues_{"NTFS"};
    // How the file table itself was found when that is not confirmed (record 0
    // from the mirror alone, or one its mirror copy disagrees with): every
    // file's record was read through it. Empty when confirmed.
    std::string tableUnverified_;
    std::uint64_t attributeCount_ = 0;
    std::uint64_t nameCount_ = 0;
    std::uint64_t runCount_ = 0;
    // Budgets for the whole open; they grow with the size of the file table.
    std::uint64_t attributeLimit_ = 2'000'000;
    std::uint64_t nameLimit_ = 400'000;
    std::uint64_t runLimit_ = 1'000'000;
};

}  // namespace tvn::ntfs
