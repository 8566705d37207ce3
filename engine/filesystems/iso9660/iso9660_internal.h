#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/common/skipped_places.h"
#include "filesystems/common/volume_issues.h"
#include "filesystems/reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::iso9660 {

// The ISO 9660 reader's own structures and the filesystem behind
// Iso9660Reader, for the reader's files and tests.

constexpr std::uint64_t kBlock = 2048;
constexpr std::uint64_t kSystemArea = 32768;  // before the volume descriptors
constexpr std::uint64_t kContinuationBudget = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxDirectory = 32ull * 1024 * 1024;  // bytes of one directory's records
// The sector size of the drives discs are read from: a zeroed sector shows as
// zeros from one of its boundaries on.
constexpr std::uint64_t kDeviceSector = 512;
// Set in the id of a directory that lies in the tree not served (listed to
// complete a folder of the served tree); its low 32 bits are the extent.
constexpr std::uint64_t kOtherTree = std::uint64_t{1} << 32;

// A volume descriptor's fields. Both-byte-order fields hold the little-endian
// value at the offset given and the big-endian one right after it.
namespace descriptor {
constexpr std::size_t kType = 0;
constexpr std::size_t kVersion = 6;
constexpr std::size_t kVolumeSpaceSize = 80;  // both-byte-order u32
constexpr std::size_t kEscapeSequences = 88;  // to 119, supplementary descriptors
constexpr std::size_t kVolumeSetSize = 120;   // both-byte-order u16
constexpr std::size_t kSequenceNumber = 124;  // both-byte-order u16
constexpr std::size_t kBlockSize = 128;       // both-byte-order u16
constexpr std::size_t kPathTableSize = 132;   // both-byte-order u32
constexpr std::size_t kPathTableL = 140;
constexpr std::size_t kPathTableLOptional = 144;
constexpr std::size_t kPathTableM = 148;  // big-endian
constexpr std::size_t kPathTableMOptional = 152;
constexpr std::size_t kRootRecord = 156;  // 34 bytes
constexpr std::uint8_t kTypePrimary = 1;
constexpr std::uint8_t kTypeSupplementary = 2;
constexpr std::uint8_t kTypeTerminator = 255;
// The bytes this reader uses: every descriptor's type, identifier and version,
// and in the primary and Joliet descriptors the fields up to the root record's end.
constexpr std::size_t kHeaderBytes = 7;
constexpr std::size_t kFieldBytes = kRootRecord + 34;
}  // namespace descriptor

// Whether a volume descriptor bears the standard identifier "CD001".
inline bool isCd001(const std::byte* d) {
    return d[1] == std::byte{'C'} && d[2] == std::byte{'D'} && d[3] == std::byte{'0'} &&
           d[4] == std::byte{'0'} && d[5] == std::byte{'1'};
}

// Whether a supplementary descriptor's escape sequences name a Joliet level.
inline bool hasJolietEscape(const std::byte* d) {
    for (std::size_t i = descriptor::kEscapeSequences; i <= 117; ++i)
        if (d[i] == std::byte{0x25} && d[i + 1] == std::byte{0x2F} &&
            (d[i + 2] == std::byte{0x40} || d[i + 2] == std::byte{0x43} || d[i + 2] == std::byte{0x45}))
            return true;
    return false;
}

// A directory record's fields.
namespace record {
constexpr std::size_t kLength = 0;
constexpr std::size_t kExtendedAttributeLength = 1;
constexpr std::size_t kExtent = 2;       // both-byte-order u32
constexpr std::size_t kDataLength = 10;  // both-byte-order u32
constexpr std::size_t kRecordingDate = 18;
constexpr std::size_t kFlags = 25;
constexpr std::size_t kUnitSize = 26;
constexpr std::size_t kGapSize = 27;
constexpr std::size_t kSequenceNumber = 28;  // both-byte-order u16
constexpr std::size_t kIdentifierLength = 32;
constexpr std::size_t kIdentifier = 33;
constexpr std::uint8_t kFlagHidden = 0x04;
constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagMultiExtent = 0x80;
}  // namespace record

// One extent of a file or metadata area: first block (low 32 bits) and byte
// length (high 32 bits).
using Piece = std::uint64_t;
inline Piece makePiece(std::uint32_t block, std::uint32_t length) {
    return Piece{block} | (Piece{length} << 32);
}
inline std::uint32_t pieceBlock(Piece p) { return static_cast<std::uint32_t>(p); }
inline std::uint32_t pieceLength(Piece p) { return static_cast<std::uint32_t>(p >> 32); }

enum NameMode : std::uint32_t { kPlain = 0, kJoliet = 1, kRockRidge = 2 };

// What one system use field (and its continuation areas) says.
struct RockRidge {
    bool erSeen = false;
    bool rockRidgeSeen = false;
    bool relocated = false;
    bool childLink = false;
    bool special = false;
    bool sparse = false;
    bool compressed = false;  // zisofs (ZF or Z2): the extent holds compressed bytes
    bool modifiedTimePresent = false;
    bool namePresent = false;
    bool modePresent = false;     // a PX entry gave the file's mode
    bool modeDirectory = false;   // that mode is a directory's
    std::uint32_t linkCount = 0;  // the PX entry's file links (0: no PX entry)
    std::uint32_t childLinkBlock = 0;
    std::string name;
    std::int64_t modifiedTime = 0;
    std::vector<Piece> continuationAreas;
    bool sign() const { return erSeen || rockRidgeSeen; }
};

// One listed name of a directory.
struct Entry {
    std::string name;
    std::string unsupportedReason;
    bool directory = false;
    bool hidden = false;
    bool mappable = true;
    bool otherTree = false;  // listed from the tree not served
    bool damaged = false;    // unsupportedReason names damage: it is not read, and a line says so
    // Where a check of the record failed: `unverified` names the record used
    // unconfirmed ("record whose ..."), which makes a file's layout partial;
    // `settled` says how a second copy settled it ("has ...; ..."), for the
    // issue line and the layout's detail. Empty when every check passed.
    std::string unverified;
    std::string settled;
    // Where the name listed came from: the record's identifier, its Rock Ridge
    // name, or (its Rock Ridge entries unreadable) the other tree's record.
    enum class NameFrom { identifier, rockRidge, otherTree };
    NameFrom nameFrom = NameFrom::identifier;
    // Its Rock Ridge entries could not be read: the name listed may not be its own.
    bool nameLost = false;
    // Rock Ridge says other names share its data (hard links), so either tree
    // may hold another of them at this record's extent.
    bool linked = false;
    // The other tree's name for it, where the two cannot both be its own.
    std::string otherName;
    std::uint32_t flags = 0;
    std::vector<Piece> pieces;
    std::vector<Piece> systemUsePieces;
    std::uint64_t size = 0;
    std::uint64_t location = 0;
    std::int64_t modifiedTime = 0;
};

// One directory record located inside an extent buffer.
struct Record {
    const std::byte* bytes = nullptr;
    std::uint8_t length = 0;
    std::uint8_t identifierLength = 0;
    const std::byte* identifier = nullptr;
    const std::byte* systemUse = nullptr;
    std::size_t systemUseLength = 0;

    std::uint32_t extent() const;
    std::uint32_t dataLength() const;
    // The big-endian halves of the extent and the data length.
    std::uint32_t extentBigEndian() const;
    std::uint32_t dataLengthBigEndian() const;
    // Whether the big-endian halves of the extent and the data length repeat
    // the little-endian values.
    bool byteOrdersAgree() const;
    std::uint8_t flags() const { return static_cast<std::uint8_t>(bytes[record::kFlags]); }
    bool isDirectory() const { return (flags() & record::kFlagDirectory) != 0; }
    bool isDotOrDotDot() const {
        return identifierLength == 1 && (identifier[0] == std::byte{0} || identifier[0] == std::byte{1});
    }
};

// A stored identifier made portable under the rule of its name mode: Rock Ridge
// and Joliet names keep well-formed UTF-8, plain identifiers escape every byte
// from 0x80. Throws "unrepresentable <kind> name".
std::string portableIdentifier(std::string_view name, NameMode mode);

// Whether `joliet`, an entry's Joliet name, and `other`, its Rock Ridge name
// (`rockRidge`) or ISO 9660 identifier, both as listed (a file's version and
// last dot dropped), can both be what a disc's maker wrote for one file: where
// there is no Rock Ridge name, whether one name could give both. Stored bytes,
// not portable names. Linear in the names' lengths.
bool namesAgree(std::string_view other, bool rockRidge, std::string_view joliet);

// Unix seconds of a 7-byte recording date; 0 when invalid.
std::int64_t shortTime(const std::byte* bytes);
// Unix seconds of a 17-byte long-form date; 0 when invalid.
std::int64_t longTime(const std::byte* bytes);

// Walks the records of a directory extent sector by sector, telling `on`:
//   on.visit(record) for each record read whole;
//   on.damaged(sector, at, next, reason) for bytes stepped past: records never
//     cross a 2048-byte sector, and a record whose length is impossible, or a
//     zero length byte with bytes in use after it, is stepped past to the next
//     plausible record in the sector (else its end);
//   on.unreadable(sector, from, to) for records lost to `gaps` (ascending,
//     disjoint offsets in the extent whose bytes could not be read and are
//     zeros there): a record touching one is lost, and the walk goes on at the
//     next record whose place a readable length byte gives, else at the next
//     plausible record after the gap;
//   on.recordsEnd(sector, at) for a sector whose records end before its end,
//     the rest being zeros (padding, or zeroed records).
// Offsets are in the extent. `volumeBlocks` bounds the extents of plausible
// records. Throws at the 100,001st record; a cancellation point.
template <typename On>
void walkExtent(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks,
                const std::vector<BadRegion>& gaps, On&& on);

// The reason of a file whose extent lies past the volume space.
inline constexpr const char* kOutsideVolumeSpace = "ISO 9660 extent lies outside the volume space";

// The reason a system use area gives for zeros where an entry would be.
inline constexpr const char* kZerosInSystemUse =
    "ISO 9660 system use area holds zeros where an entry would be";

// The reason `damaged` gets for bytes in use after a zero length byte.
inline constexpr const char* kRecordsAfterZeroLength =
    "ISO 9660 directory sector holds records after a zero length byte";

// walkExtent over a wholly readable extent, for walks that need only the
// records: damaged records throw their reason, and stretches after a zero
// length byte are stepped past silently.
template <typename Visit>
void walkRecords(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks, Visit&& visit) {
    struct On {
        Visit& visitRecord;
        void visit(const Record& r) { visitRecord(r); }
        void damaged(std::size_t, std::size_t, std::size_t, const char* reason) {
            if (reason != kRecordsAfterZeroLength) throw ToolError(reason);
        }
        void unreadable(std::size_t, std::size_t, std::size_t) {}
        void recordsEnd(std::size_t, std::size_t) {}
    } on{visit};
    walkExtent(extent, volumeBlocks, {}, on);
}

// Whether `available` bytes at `p` begin with what can only be a directory
// record: an even length of at least 34 that holds its identifier, no reserved
// flag set, both byte orders of its extent and size alike, and an extent inside
// the volume.
inline bool plausibleRecord(const std::byte* p, std::size_t available, std::uint64_t volumeBlocks) {
    if (available < 34) return false;
    const auto length = static_cast<std::uint8_t>(p[record::kLength]);
    const auto identifierLength = static_cast<std::uint8_t>(p[record::kIdentifierLength]);
    if (length < 34 || length % 2 != 0 || length > available || identifierLength == 0 ||
        33u + identifierLength > length || (static_cast<std::uint8_t>(p[record::kFlags]) & 0x60) != 0)
        return false;
    const std::uint64_t at = loadLe32(p + record::kExtent);
    const std::uint64_t size = loadLe32(p + record::kDataLength);
    if (loadBe32(p + record::kExtent + 4) != at || loadBe32(p + record::kDataLength + 4) != size)
        return false;
    return at + (size + kBlock - 1) / kBlock <= volumeBlocks;
}

// The names taken in one directory listing, for the duplicate test.
class NameKeys {
public:
    explicit NameKeys(NameMode mode) : mode_(mode) {}
    // `name`, or when it is taken its first free spelling with more stored
    // bytes escaped; throws "duplicate ISO 9660 name in one directory: <name>"
    // past the repeats a name may have.
    std::string claim(std::string name);

private:
    NameMode mode_;  // plain names are compared whatever their case
    std::set<std::string> keys_;
};

// Volume bytes of a directory that held zeros where records would follow,
// and the block they are in.
struct EarlyEnd {
    std::uint64_t block = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// What one walk of a directory extent found.
struct Walked {
    std::vector<Entry> entries;  // in record order
    NameKeys names;
    // Records were lost, or may have been: damaged or unreadable records, or
    // a block whose records end early.
    bool suspect = false;
    std::vector<EarlyEnd> earlyEnds;
    // The other tree's copy of the folder, when the walk read it to check a
    // record (`otherCopyRead`; nothing when there is no copy).
    bool otherCopyRead = false;
    std::optional<std::vector<Entry>> otherCopy;
};

// What the first records of an extent say of it, read to tell a directory
// from a file: readable, and beginning with a "." record that names the extent
// itself and a ".." record that names the parent expected (then `size` is the
// size the "." record gives).
struct DotRecord {
    bool readable = false;
    bool namesItself = false;
    std::uint32_t size = 0;
};

// A check of a volume descriptor that failed, and how the field was read
// all the same: `failure` and `how` for the line ("has ...", "the ... is
// used"), `detail` for the entries read through it ("whose ...").
struct SettledField {
    std::string failure;
    std::string how;
    std::string detail;
};

// What a primary or Joliet descriptor says of the volume, its fields checked.
struct DescriptorFields {
    std::uint32_t volumeSpaceBlocks = 0;
    std::uint16_t volumeSetSize = 0;
    std::uint16_t sequenceNumber = 0;
    // A field read from its little-endian half disagrees with its big-endian one.
    bool byteOrdersDisagree = false;
    std::vector<SettledField> settled;
};

class DirectoryWalk;

// An opened ISO 9660 volume: the descriptors, the tree and names served, and the
// operations Iso9660Reader offers. Holds the image source by reference.
class Filesystem {
public:
    // Throws ToolError with the reader's fixed texts when the volume cannot be opened.
    Filesystem(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path);
    std::vector<ImageFile> list(const ImageFile& directory);
    FileLayout layout(const ImageFile& file);
    FileLayout unmarkedLayout(const ImageFile& file);
    std::vector<BadRegion> allocatedRanges();
    std::string name() const;
    std::string browseNote() const;
    // Damage the listings so far stepped past, one text each.
    std::vector<std::string> issues() const;

    void parseSystemUse(const std::byte* bytes, std::size_t length, RockRidge& out, std::uint64_t& budget);
    std::vector<Entry> entries(const ImageFile& directory, std::vector<Piece>* continuationOut);
    ImageFile toFile(const Entry& entry, const std::string& parentPath) const;

private:
    friend class DirectoryWalk;

    std::vector<std::byte> readVolume(std::uint64_t position, std::uint64_t length);
    // Reads the volume descriptor set: the first primary descriptor and the
    // first Joliet one (empty when none), and the descriptor count. Unreadable
    // bytes the reader does not need are named in the volume's lines. Where
    // the primary descriptor is damaged or unreadable, `primaryFault` says
    // how, and the volume is refused only when there is no Joliet descriptor.
    void readDescriptorSet(std::vector<std::byte>& primary, std::vector<std::byte>& joliet,
                           std::string& primaryFault);
    // The fields of a primary or Joliet descriptor: a both-byte-order field
    // whose little-endian half cannot hold is read from its big-endian half,
    // and a version other than 1 is read as 1, each named in `settled`.
    // Throws the reader's texts for fields neither half of which can hold.
    DescriptorFields descriptorFields(const std::vector<std::byte>& descriptor) const;
    // With `gaps`, bytes on a capture gap read as zeros and their offsets in
    // the extent are added there (ascending, disjoint); without, a gap throws.
    std::vector<std::byte> readExtent(std::uint64_t extent, std::uint64_t size, std::string_view what,
                                      std::vector<BadRegion>* gaps = nullptr);
    void pathTables(const std::byte* descriptor);
    // Reads a root directory record of the `tree` ("primary", "Joliet"): an
    // extent field whose byte orders disagree takes the values the root's own
    // "." record confirms, else the little-endian ones with an issue line.
    void rootRecord(const std::byte* record, const char* tree, std::uint32_t& extent, std::uint32_t& size,
                    std::int64_t& time);
    void scanRoot();
    // Whether the first sector of the directory at `extent` lies in the
    // readable volume, outside every capture gap.
    bool firstSectorReadable(std::uint32_t extent) const;
    // The record's name as a folder's (`directory`) or a file's, whose
    // version and one trailing dot are dropped.
    std::string entryName(const Record& record, const RockRidge& rr, NameMode mode, bool directory) const;
    // The root is its own parent. Kept once read.
    DotRecord dotRecordAt(std::uint32_t extent, std::uint32_t parent);
    DotRecord readDotRecord(std::uint32_t extent, std::uint32_t parent);
    // Whether the tree not served can be read to complete a folder, and its names.
    bool hasOtherTree() const { return hasJoliet_ && !otherTreeUnreadable_; }
    NameMode otherTreeMode() const { return nameMode_ == kJoliet ? kPlain : kJoliet; }
    // One walk of a directory (of either tree, by its id); `notes`: whether
    // the damage met is counted in issues().
    Walked walkDirectory(const ImageFile& directory, std::vector<Piece>* continuationOut, bool notes);
    // Adds to a walk of a folder of the served tree that may have lost records
    // what the other tree's copy of the folder holds and it lacks, with an
    // issue line; where the folder cannot be compared, its blocks that end
    // early are counted as damage.
    void completeFromOtherTree(const ImageFile& directory, Walked& walked);
    // Checks the extent and size of every file of a walk of a folder of the
    // served tree against the other tree's record of the same file. Where
    // they disagree, the values the extents of the folder's other files
    // confirm are used; where neither or both fit, the served values are read
    // and the file is not called intact. The folders of the walk are matched
    // with their copies for later listings.
    void settleExtents(const ImageFile& directory, Walked& walked);
    // Whether an entry of the served tree and the other tree's copy can be
    // named apart as they are (see iso9660::namesAgree).
    bool namesAgree(const Entry& mine, const Entry& copy) const;
    // Sets `otherName` on each entry of a walk of a folder of the served tree
    // whose name and its copy's in `theirs` cannot both be its own.
    void compareNames(const std::string& path, std::vector<Entry>& mine, const std::vector<Entry>& theirs);
    // Keeps the copies of the folders of `mine`, a listing of the served
    // tree's folder at `path`, that `theirs`, its copy, holds: by name, else by
    // what they hold.
    void matchFolders(const std::string& path, const std::vector<Entry>& mine,
                      const std::vector<Entry>& theirs);
    struct Missing {
        std::vector<Entry> entries;
        // Folders of `served` that cannot be listed, by index, and their copies.
        std::vector<std::pair<std::size_t, Entry>> replacements;
        bool conclusive = false;
    };
    // The entries of the other tree's copy of `directory` that `served` lacks,
    // the copies of its folders that cannot be listed, and whether that copy
    // was read whole; nothing when there is no copy to compare with. Throws
    // ToolError.
    std::optional<Missing> missingEntries(const ImageFile& directory, const std::vector<Entry>& served);
    // The other tree's copy (extent, size) of the folder of the served tree at
    // `path`, or nothing when it cannot be told. The folder and its walk are
    // passed when known.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counterpart(const std::string& path,
                                                                       const ImageFile* directory,
                                                                       const std::vector<Entry>* served);
    // Past the limit of walks spent comparing the trees: folders met later
    // are not completed, and a line says so.
    void spendComparisons();
    // A walk of a directory to compare the trees, without notes.
    Walked comparisonWalk(std::uint64_t id, std::uint32_t size);
    // The entries of the other tree's copy of the folder of the served tree
    // `directory`, to check its records against; nothing when there is no
    // copy that can be read.
    std::optional<std::vector<Entry>> otherCopy(const ImageFile& directory);
    // Names the entries of a listing of `directory` whose checks failed, and
    // keeps what their layouts say.
    void noteChecks(const std::string& directory, const std::vector<Entry>& found);
    void updateCache(const std::vector<Entry>& found);
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    // Counts a directory record, or the rest of a directory sector from the
    // record at volume byte `place` on, that a listing stepped past; the first
    // is named in the note at volume byte `shown`.
    void noteSkipped(const std::string& directory, std::uint64_t place, std::uint64_t shown,
                     const char* reason);
    void noteSkipped(const std::string& directory, std::uint64_t place, const char* reason) {
        noteSkipped(directory, place, place, reason);
    }
    // Counts records a listing lost to unreadable bytes: volume bytes `from`
    // to `to` of `directory`.
    void noteUnreadable(const std::string& directory, std::uint64_t from, std::uint64_t to);

    ImageSource& source_;
    ImageVolume volume_;
    NameMode nameMode_ = kPlain;
    bool hasJoliet_ = false;
    // The tree not served could not be read at its root; the allocation walk
    // passes it over.
    bool otherTreeUnreadable_ = false;
    bool suspPresent_ = false;
    bool captureTruncated_ = false;
    bool descriptorByteOrdersDisagree_ = false;
    std::uint8_t suspSkip_ = 0;
    std::uint8_t rootSuspOffset_ = 0;
    std::uint32_t rootExtent_ = 0;
    std::uint32_t rootSize_ = 0;
    std::uint32_t primaryRootExtent_ = 0;
    std::uint32_t primaryRootSize_ = 0;
    std::uint32_t jolietRootExtent_ = 0;
    std::uint32_t jolietRootSize_ = 0;
    // Trees ("primary", "Joliet") whose root record's extent fields disagree
    // between their byte orders, and the byte order its "." record confirmed.
    std::vector<std::pair<std::string, std::string>> settledRoots_;
    std::uint32_t descriptorCount_ = 0;
    std::uint32_t volumeSpaceBlocks_ = 0;
    std::uint16_t volumeSetSize_ = 0;
    std::uint16_t volumeSequenceNumber_ = 0;
    std::int64_t rootModifiedTime_ = 0;
    std::uint64_t readableLimit_ = 0;
    std::vector<Piece> pathTables_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Piece>> multiExtentCache_;
    std::uint64_t cachedFiles_ = 0;
    std::uint64_t cachedPieces_ = 0;
    // Files whose record failed a check, by path: their (location, size), and
    // whether they are unverified with the detail their layouts give.
    struct Checked {
        std::uint64_t location = 0;
        std::uint64_t size = 0;
        bool unverified = false;
        std::string detail;
    };
    std::unordered_map<std::string, Checked> checkedFiles_;
    std::unordered_map<std::uint64_t, DotRecord> dotRecords_;  // by extent and parent
    // Folders of the served tree listed so far (their files' checks are known).
    std::set<std::string> listedFolders_;
    // Completing folders from the other tree: the copies found, by the path
    // of the folder served; the walks spent comparing; the lines written.
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> counterparts_;
    std::uint64_t comparisonWalks_ = 0;
    bool comparisonsSpent_ = false;  // set, with its line, by spendComparisons
    // Every line of the volume, and the entries they name.
    VolumeIssueList issues_{"ISO 9660"};
};

// The first of `gaps` (ascending, disjoint) that meets [from, to), or null.
inline const BadRegion* gapMeeting(const std::vector<BadRegion>& gaps, std::uint64_t from, std::uint64_t to) {
    const auto it = std::lower_bound(
        gaps.begin(), gaps.end(), from,
        [](const BadRegion& gap, std::uint64_t at) { return gap.offset + gap.length <= at; });
    return it != gaps.end() && it->offset < to ? &*it : nullptr;
}

template <typename On>
void walkExtent(const std::vector<std::byte>& extent, std::uint64_t volumeBlocks,
                const std::vector<BadRegion>& gaps, On&& on) {
    std::uint64_t count = 0;
    for (std::size_t sector = 0; sector < extent.size(); sector += kBlock) {
        const std::size_t end = std::min<std::size_t>(extent.size(), sector + kBlock);
        // The first record at or after `from` that checks out and is wholly
        // readable; records start at even offsets of their sector.
        const auto resumeAt = [&](std::size_t from) {
            for (std::size_t at = from + (from - sector) % 2; at + 34 <= end; at += 2)
                if (plausibleRecord(extent.data() + at, end - at, volumeBlocks) &&
                    gapMeeting(gaps, at, at + static_cast<std::uint8_t>(extent[at])) == nullptr)
                    return at;
            return end;
        };
        const auto stepPast = [&](std::size_t pos, const char* reason) {
            const std::size_t next = resumeAt(pos + 1);
            on.damaged(sector, pos, next, reason);
            return next;
        };
        // Loses what lies from `from` on: the gap there, or those a record
        // from `from` to `known` (where a readable length byte puts the next
        // record) meets. The walk goes on at `known` when it lies past them,
        // else at the next plausible record after them.
        const auto lose = [&](std::size_t from, std::size_t known) {
            // A gap that runs on past the sector ends the sector's records.
            std::size_t gapEnd = from;
            for (const BadRegion* g = gapMeeting(gaps, from, std::max(known, from + 1)); g != nullptr;) {
                gapEnd = std::min<std::size_t>(end, g->offset + g->length);
                if (gapEnd >= known || gapEnd == end) break;
                g = gapMeeting(gaps, gapEnd, known);
            }
            const std::size_t next =
                known > from && known >= gapEnd ? known : resumeAt(std::max(gapEnd, from + 1));
            on.unreadable(sector, from, next);
            return next;
        };
        std::size_t pos = sector;
        while (pos < end) {
            if (gapMeeting(gaps, pos, pos + 1) != nullptr) {
                pos = lose(pos, pos);
                continue;
            }
            const auto length = static_cast<std::uint8_t>(extent[pos]);
            if (length == 0) {
                // Gap bytes read as zeros: what follows a zero length byte up
                // to the first byte in use may have been records.
                const auto used = std::find_if(extent.begin() + static_cast<std::ptrdiff_t>(pos),
                                               extent.begin() + static_cast<std::ptrdiff_t>(end),
                                               [](std::byte b) { return b != std::byte{0}; });
                const auto usedAt = static_cast<std::size_t>(used - extent.begin());
                if (const BadRegion* g = gapMeeting(gaps, pos, usedAt); g != nullptr) {
                    pos = lose(usedAt == end ? static_cast<std::size_t>(g->offset) : pos, pos);
                    continue;
                }
                if (usedAt == end) {
                    on.recordsEnd(sector, pos);
                    break;
                }
                pos = stepPast(pos, kRecordsAfterZeroLength);
                continue;
            }
            if (length < 33 || length > end - pos) {
                pos = stepPast(pos, "ISO 9660 directory record is too short or crosses a sector boundary");
                continue;
            }
            if (gapMeeting(gaps, pos, pos + length) != nullptr) {
                pos = lose(pos, pos + length);
                continue;
            }
            Record r;
            r.bytes = extent.data() + pos;
            r.length = length;
            r.identifierLength = static_cast<std::uint8_t>(r.bytes[record::kIdentifierLength]);
            if (length < 33u + r.identifierLength) {
                pos = stepPast(pos, "ISO 9660 directory record is shorter than its identifier");
                continue;
            }
            if (++count > 100000) throw ToolError("ISO 9660 directory exceeds the 100,000 record limit");
            if (count % 1024 == 0) throwIfCancelled("reading ISO 9660 directory");
            r.identifier = r.bytes + record::kIdentifier;
            const std::size_t suStart = 33u + r.identifierLength + (r.identifierLength % 2 == 0 ? 1u : 0u);
            r.systemUse = r.bytes + std::min<std::size_t>(suStart, length);
            r.systemUseLength = suStart < length ? length - suStart : 0;
            on.visit(r);
            pos += length;
        }
    }
}

}  // namespace tvn::iso9660
