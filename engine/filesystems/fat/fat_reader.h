#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/fat/cluster_claims.h"
#include "filesystems/fat/fat_internal.h"
#include "filesystems/reader.h"

namespace tvn {

// Read-only reader of FAT12, FAT16 and FAT32 volumes. Every metadata read
// refuses unreadable image bytes; damaged file data shows as gaps in a layout.
// Holds the image source by reference (it must outlive the reader); one thread
// at a time. Errors are ToolError with fixed texts.
class FatReader : public FilesystemReader {
public:
    // Checks the boot sector and geometry or throws; no half-open reader.
    FatReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::vector<BadRegion> claimedRanges() override;
    std::uint64_t declaredBytes() const override { return declaredBytes_; }
    std::string name() const override { return "FAT" + std::to_string(fatBits_); }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        return dosReceiptFields(file);
    }
    // From the root: announces the allocation table, then the directories'
    // cluster chains level by level, so that an archive decodes them ahead.
    void willWalk(const ImageFile& top) override;
    // The stretches of folders' records that listings passed over, unreadable,
    // and the entries they left out because their name repeats too often.
    std::vector<std::string> volumeIssues() const override { return issues_.texts(); }

private:
    // Once per reader: the chains of every listed entry claimed, cluster by
    // cluster; entries whose chains share clusters are marked, with a line,
    // and clusters the FAT has in use that no chain claims get the volume's
    // line, with the folders whose listing may have ended early. With
    // `keepListings` (a walk of the whole volume follows) the listings are
    // kept for it. Damage that stops it is left for the walk to meet.
    void checkClaims(bool keepListings);
    void claimChains(bool keepListings);
    // The entry of `cluster` in a table read a piece at a time.
    std::uint32_t tableEntry(std::uint32_t cluster, TableWindow& table) const;
    // What an entry's value says of its cluster: in use and linked to a
    // cluster of the volume, in use and the last of its chain, not in use
    // (free, bad or reserved), or linked outside the volume.
    enum class EntryKind { link, end, unheld, invalidLink };
    EntryKind entryKind(std::uint32_t value) const;
    // The boot sector the volume is read through: the primary, else (FAT32)
    // its backup, else a primary without its signature whose fields hold
    // together; a line says which where it is not the primary as it stands.
    // Throws where none holds.
    fat::Geometry chooseBootSector();
    // Where the copies of the FAT lie elsewhere than the FAT count and size
    // place them (a root or data region inside a FAT), settles the two from
    // where they lie, with a line; throws where the root would lie in a FAT
    // and nothing settles it.
    void settleFatRegion(fat::Geometry& g);
    // A root entry count that does not fill whole sectors is settled where the
    // root's folders begin with their "." and ".." records; a data region where
    // none of them does is read, with a line. Either way nothing is intact.
    void settleDataStart(fat::Geometry& g);
    FileLayout unmarkedLayout(const ImageFile& file);
    // The layout of a file through its chain in the table in use, or with
    // `mirrorOnly` in the other copy alone; `broken` says whether the chain
    // ended before the file's size.
    FileLayout chainLayout(const ImageFile& file, bool mirrorOnly, bool& broken);
    struct ListingState;

    // The cluster after `cluster` in its chain, or 0 at the chain's end.
    std::uint32_t next(std::uint32_t cluster);
    // The raw FAT entry of `cluster`: from the table in use, or from its mirror
    // where the table's sector is unreadable (and the mirror's is not).
    std::uint32_t readFatEntry(std::uint32_t cluster);
    // A folder met by the read-ahead: its first cluster and its parent's (0 for the root).
    struct Folder {
        std::uint32_t first = 0;
        std::uint32_t parent = 0;
        bool root = false;
    };
    // The subdirectories listed in a directory's bytes, for read-ahead only:
    // listings check everything themselves.
    void appendSubdirectories(std::span<const std::byte> bytes, std::uint32_t parent,
                              std::vector<Folder>& out) const;
    void announceTree();
    // `length` bytes of the table in use from `offset` in it, its unreadable
    // sectors from the mirror; throws where neither copy can be read.
    std::vector<std::byte> readTablePiece(std::uint64_t offset, std::uint64_t length);

    // Directory bytes as read: unreadable ones as zeros, with their offsets.
    struct DirectoryBytes {
        std::vector<std::byte> bytes;
        std::vector<BadRegion> gaps;
    };
    DirectoryBytes readDirectory(std::uint64_t volumeOffset, std::uint64_t length);
    void parseDirectory(const DirectoryBytes& read, const ImageFile& directory, ListingState& state) const;
    // Whether a record met past a folder's end marker is one a writer could
    // have made: a valid short name, attributes and first cluster.
    bool recordChecksOut(const std::byte* raw) const;
    // What the start of a folder's first cluster says of it.
    struct FolderStart {
        bool folder = false;  // false: file data, a table, anything that is not a folder
        bool dotDamaged = false;
        bool dotDotDamaged = false;
        // The cluster a ".." record named as a folder's gives in place of the
        // parent's: the folder may be one of another parent.
        std::optional<std::uint64_t> otherParent;
    };
    // Reads `bytes` (the start of a folder's first cluster, at least its first
    // sector; records under `gaps` are passed over) as the folder below `parent` (0 for
    // the root). A folder begins with its "." and ".." records, the latter
    // naming `parent`; one with a damaged byte there is still a folder when its
    // first record is named "." or, where a dot record is still recognisable,
    // its other records are well formed.
    FolderStart folderStart(std::span<const std::byte> bytes, std::uint64_t parent,
                            const std::vector<BadRegion>& gaps = {}) const;
    // Whether `cluster` (0 for the root) is where a folder starts.
    bool namesAFolder(std::uint64_t cluster);
    // Marks the subfolders among `entries` whose first cluster does not start
    // like a folder (file data, another table, a folder of another parent):
    // listed, never descended. A folder read despite damaged dot records gets
    // an issue line.
    void checkSubfolders(const ImageFile& directory, std::vector<ImageFile>& entries);
    // Ends a listing: the issue lines of what it met.
    std::vector<ImageFile> finishListing(const ImageFile& directory, ListingState& state);
    std::uint64_t clusterOffset(std::uint32_t cluster) const;  // volume-relative
    bool validCluster(std::uint64_t cluster) const { return cluster >= 2 && cluster < clusterCount_ + 2ull; }
    std::uint32_t decodeEntry(const std::byte* entry, std::uint32_t cluster) const;
    ImageFile rootEntry() const;

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t bytesPerSector_ = 0;
    std::uint32_t bytesPerCluster_ = 0;
    std::uint32_t clusterCount_ = 0;
    std::uint32_t sectorsPerFat_ = 0;
    std::uint64_t rootDirectoryBytes_ = 0;  // FAT12/FAT16: the fixed root's records
    std::uint32_t rootCluster_ = 0;
    std::uint32_t fatBits_ = 0;
    std::uint64_t activeFatOffset_ = 0;
    std::uint64_t mirrorFatOffset_ = 0;  // 0: no copy kept in step with the table in use
    std::uint64_t rootDirectoryOffset_ = 0;
    std::uint64_t dataOffset_ = 0;
    std::uint64_t fatBytes_ = 0;
    std::uint64_t declaredBytes_ = 0;  // the boot sector's sector count, in bytes
    StepBudget fatSteps_{2'000'000, "FAT traversal exceeds the reader limit"};
    // Set when the table in use and its mirror disagree on an entry read;
    // cleared at the start of each listing and layout.
    bool copiesDisagree_ = false;
    // Set when an entry was read from the mirror for an unreadable sector of
    // the table in use; cleared as copiesDisagree_ is.
    bool readFromMirror_ = false;
    // Set while a chain is read from the other copy alone.
    bool readMirrorOnly_ = false;
    // By path: entries listed from a record that failed a check (one past its
    // folder's end record, where a stale record passes as a writer's; a volume
    // label record holding data), and what that record is. Read, never called intact.
    std::unordered_map<std::string, std::string> unverifiedEntries_;
    mutable VolumeIssueList issues_{"FAT"};  // listings add to it
    bool claimsChecked_ = false;
    // Listings made for the claims, by folder path (with the folder's first
    // cluster), handed to the walk that follows them once each.
    KeptListings keptListings_;
    // Folders whose records end at a sector that is blank throughout and may
    // hide records there (see blankSectorMayHideRecords): where clusters are
    // in use by no listed entry, such a sector may be a zeroed one.
    std::set<std::string> blankSectorEnds_;
    // The clusters the claims found listed entries' chains to hold, one bit
    // each (empty until the claims are checked, or where they could not be).
    std::vector<std::uint64_t> claimedClusters_;
};

}  // namespace tvn
