#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/common/volume_issues.h"
#include "filesystems/fat/cluster_claims.h"
#include "filesystems/fat/fat_internal.h"
#include "filesystems/reader.h"

namespace tvn {

class DirectoryNames;

// Read-only reader of exFAT volumes. Checks the boot region checksum (the
// backup region stands in for a damaged main one), the up-case table (checksum
// and mandatory mappings; a damaged one gives way to the standard table), every
// entry set's checksum and name hash, and every followed cluster against the
// allocation bitmap (a hint: a cluster it has free is read, and named). A damaged entry set or an unreadable
// directory sector loses the entries it held, not the directory. Transactional two-FAT volumes are refused.
// Holds the image source by reference (it must outlive the reader); one thread at a time. Errors are
// ToolError.
class ExfatReader : public FilesystemReader {
public:
    // Checks the boot region, reads the root directory, the allocation bitmap and
    // the up-case table, or throws; no half-open reader.
    ExfatReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::vector<BadRegion> claimedRanges() override;
    std::uint64_t declaredBytes() const override { return declaredBytes_; }
    // The sectors between the backup boot region and the FAT, which no exFAT
    // writer fills.
    std::vector<BadRegion> reservedUnwrittenRanges() override;
    std::string name() const override { return "exFAT"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        return dosReceiptFields(file);
    }
    // What the open read in place of damaged metadata (a backup boot region, the
    // standard up-case table); empty when nothing.
    std::string browseNote() const override;
    // The same, one catalogue issue line each, and what listings passed over:
    // stretches of folders' entries that were unreadable, and entry sets too
    // damaged to list (folder, entry number and reason).
    std::vector<std::string> volumeIssues() const override;

    // From the root: a walk of the whole volume follows, so the clusters'
    // owners are checked now and the listings kept for it.
    void willWalk(const ImageFile& top) override;

private:
    // Once per reader: the chains of the volume's streams and of every listed
    // entry claimed, cluster by cluster; entries whose chains share clusters
    // are marked, with a line, and clusters the bitmap has in use that no
    // chain claims get the volume's line, with the folders whose listing may
    // have ended early. Damage that stops it is left for the walk to meet.
    void checkClaims(bool keepListings);
    void claimChains(bool keepListings);
    FileLayout unmarkedLayout(const ImageFile& file);
    // How the chain of a folder's stream was read, when not as it stands.
    struct ChainDamage {
        bool readOn = false;  // a free FAT entry inside it: read on in cluster order
        // Why it ended before its length (or, of unknown length, at a free FAT
        // entry): the bytes before are returned.
        std::string broken;
    };
    // The root folder's records, their unreadable stretches in rootGaps_; a
    // chain that ends early marks the root's listing.
    std::vector<std::byte> readRootDirectory();
    // The bytes of a metadata stream from `first`: exactly `length` bytes when
    // known, else the whole chain; at most `limit` bytes. With `gaps`, unreadable
    // bytes read as zeros and their stream offsets are appended there. With
    // `chain`, a stream of known length whose chain breaks returns the bytes
    // before the break, and says so there.
    std::vector<std::byte> metadata(std::uint64_t first, std::optional<std::uint64_t> length, bool contiguous,
                                    std::uint64_t limit, std::vector<BadRegion>* gaps = nullptr,
                                    ChainDamage* chain = nullptr);
    // metadata's walk, appending to `out`.
    void readChain(std::uint64_t first, std::optional<std::uint64_t> length, bool contiguous,
                   std::uint64_t limit, std::vector<BadRegion>* gaps, ChainDamage* chain,
                   std::vector<std::byte>& out);
    // The cluster after `cluster` in the FAT, or 0 at the chain's end.
    std::uint64_t next(std::uint64_t cluster);
    // Throws unless the cluster is in the heap; whether (once the bitmap is
    // read) it is marked in use, with an issue line when not.
    bool allocated(std::uint64_t cluster);
    // The raw FAT entry of a cluster in the heap.
    std::uint32_t fatEntry(std::uint64_t cluster);
    bool validCluster(std::uint64_t cluster) const { return cluster >= 2 && cluster < clusterCount_ + 2ull; }
    std::uint64_t clusterOffset(std::uint64_t cluster) const {  // volume-relative
        return clusterHeapOffset_ + (cluster - 2) * bytesPerCluster_;
    }
    // The entry of one file entry set whose checksum was already computed:
    // its name checks, made portable and unique, and its fields as stored
    // (`checkStream` checks its lengths). Throws when the name cannot be read;
    // an unsupported secondary becomes the entry's reason, and the name hash
    // `hashMatches` reports.
    ImageFile fileEntry(const std::byte* entry, std::size_t secondaries, const ImageFile& directory,
                        DirectoryNames& names, bool& hashMatches) const;
    // Checks the stream lengths and first cluster of a listed entry (its
    // reason when they fail). Lengths not to be trusted as they stand (the set
    // fails its checksum, or its valid data length passes its data length)
    // are first settled by what holds: the one of the two whose cluster count
    // the FAT chain has, else the smaller, never past the clusters the chain
    // (or a contiguous stream's run of clusters in use) holds. Returns what
    // the entry is read through when it is not to be called intact ("entry
    // set that fails its checksum", with the lengths where they were
    // settled), else "".
    std::string checkStream(ImageFile& file, bool checksumMatches);
    // Clusters the stream of `file` holds, counted up to `atMost` + 1: its
    // FAT chain to its end, or a contiguous stream's run of clusters the
    // bitmap has in use; nothing when the chain breaks first or the run is
    // empty.
    std::optional<std::uint64_t> clustersHeld(const ImageFile& file, std::uint64_t atMost);
    // Checks the boot region that starts `start` bytes into the volume and takes
    // its geometry; `sectorShift`, when not 0, is the sector size it must name.
    void readBootRegion(std::uint64_t start, unsigned sectorShift, bool checkChecksum = true);
    void readSystemMetadata();
    void expandUpcaseTable(const std::vector<std::byte>& compressed);

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t bytesPerSector_ = 0;
    std::uint32_t bytesPerCluster_ = 0;
    std::uint64_t clusterCount_ = 0;
    std::uint64_t rootCluster_ = 0;
    std::uint64_t fatOffset_ = 0;
    std::uint64_t clusterHeapOffset_ = 0;
    std::uint64_t declaredBytes_ = 0;  // the volume's length as its boot sector gives it
    StepBudget exfatSteps_{2'000'000, "exFAT traversal exceeds reader limit"};
    std::vector<std::byte> allocationBitmap_;
    std::vector<std::byte> rootDirectory_;
    std::vector<BadRegion> rootGaps_;  // unreadable bytes of the root directory
    // By path (first clusters repeat: every empty file has 0): entries listed
    // although a check of their set failed.
    struct EntryDamage {
        std::string detail;       // the layout's detail
        bool unverified = false;  // placed through what failed: never intact
    };
    std::unordered_map<std::string, EntryDamage> entryDamage_;
    std::vector<std::uint16_t> upcaseTable_;
    std::vector<std::string> notes_;
    VolumeIssueList damage_{"exFAT"};  // listings add to it
    // The volume's line where a chain meets a cluster the bitmap marks free,
    // and what an entry whose chain does so is read through.
    static constexpr const char* kBitmapMarksInUseFree =
        "exFAT allocation bitmap marks clusters in use as free";
    static constexpr const char* kClustersMarkedFree = "clusters the allocation bitmap marks free";
    // The bitmap's and the up-case table's streams, for the claims.
    std::vector<ChainOwner> systemStreams_;
    bool claimsChecked_ = false;
    // Listings made for the claims, by folder path (with the folder's first
    // cluster), handed to the walk that follows them once each.
    KeptListings keptListings_;
    // Folders whose entries end at a sector that is blank throughout and may
    // hide entries there (see blankSectorMayHideRecords).
    std::set<std::string> blankSectorEnds_;
    // The clusters the claims found listed entries' chains to hold, one bit
    // each (empty until the claims are checked, or where they could not be).
    std::vector<std::uint64_t> claimedClusters_;
};

}  // namespace tvn
