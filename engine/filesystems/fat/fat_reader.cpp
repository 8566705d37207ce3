// The FAT driver: its probes (fat_boot.cpp), its opener and the reader the
// registry hands out, which follows cluster chains and maps layouts.
#include "filesystems/fat/fat_reader.h"

#include <algorithm>
#include <unordered_set>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kBootSectorBytes = 512;
// Bounds the table size that allocatedRanges accepts.
constexpr std::uint64_t kMaxAllocationFatBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kAllocationPieceBytes = 4ull * 1024 * 1024;  // within ImageSource::kMaxRead
// Clusters handled between two cancellation checks.
constexpr std::uint32_t kCancelInterval = 4096;

constexpr const char* kOutsideVolume = "FAT metadata outside its volume";
constexpr const char* kInvalidCluster = "invalid FAT cluster number";
constexpr const char* kBeyondImage = "FAT file data lies beyond the end of the image";
constexpr const char* kCopiesDisagreeDetail = "read through a FAT chain whose two copies disagree";
constexpr const char* kOtherCopyFits =
    "the other FAT copy, whose chain fits its size where the chain of the FAT in use ends early";
constexpr const char* kOtherCopyFitsDetail =
    "read through the other FAT copy, whose chain fits its size where the chain of the FAT in use ends early";

std::unique_ptr<FilesystemReader> openFat(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<FatReader>(source, volume);
}

}  // namespace

const FilesystemDriver& fatDriver() {
    // A function-local static is built once, on first use, and lives until the program ends, so
    // the returned reference can be kept.
    static const FilesystemDriver driver{.names = {"FAT"},
                                         .probe = fat::probe,
                                         .open = openFat,
                                         .coexistsWithPartitionTable = false,
                                         .probeCopy = fat::probeCopy};
    return driver;
}

// Settles the geometry first, then derives byte offsets from it; the three settling calls must
// precede the copies below. Offsets are relative to the volume, and volume_.offset is added at
// each read. With 512-byte sectors, 32 reserved sectors and two FAT32 tables of 1000 sectors, the
// first table starts at 16384, the second at 528384 and the data at 1040384.
FatReader::FatReader(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < kBootSectorBytes) throw ToolError(kOutsideVolume);
    fat::Geometry g = chooseBootSector();
    settleFatRegion(g);
    settleDataStart(g);
    bytesPerSector_ = g.bytesPerSector;
    bytesPerCluster_ = g.bytesPerSector * g.sectorsPerCluster;
    clusterCount_ = g.clusterCount;
    fatBits_ = g.fatBits;
    sectorsPerFat_ = static_cast<std::uint32_t>(g.sectorsPerFat);
    rootCluster_ = g.rootCluster;
    // The smaller figure wins, so the root never runs past the sectors settled for it: 512 entries
    // need 16384 bytes, but 16 sectors of 512 bytes hold only 8192.
    rootDirectoryBytes_ =
        std::min(g.rootEntryCount * fat::record::kBytes, g.rootDirectorySectors * bytesPerSector_);
    activeFatOffset_ = (g.reservedSectors + g.activeIndex * g.sectorsPerFat) * bytesPerSector_;
    // FAT32 with mirroring off keeps one table current; the other may be stale.
    const bool mirrored = fatBits_ < 32 || !(g.extendedFlags & 0x80);
    // A zero mirrorFatOffset_ means there is no second table to consult, and every user of the
    // mirror tests for that.
    if (g.fatCount == 2 && mirrored)
        mirrorFatOffset_ = (g.reservedSectors + g.sectorsPerFat) * bytesPerSector_;
    fatBytes_ = g.sectorsPerFat * bytesPerSector_;
    rootDirectoryOffset_ = g.fatRegionEnd() * bytesPerSector_;
    dataOffset_ = g.firstDataSector() * bytesPerSector_;
    declaredBytes_ = g.totalSectors * bytesPerSector_;
    // A cut-off image is recorded as an issue and does not stop the volume from opening.
    if (declaredBytes_ > volume_.length) issues_.addImageEndsBeforeVolume(declaredBytes_ - volume_.length);
}

ImageFile FatReader::rootEntry() const {
    ImageFile root;
    root.directory = true;
    root.id = rootCluster_;
    return root;
}

ImageFile FatReader::find(const std::string& path) {
    return resolvePath(
        rootEntry(), normalizeImagePath(path), [this](const ImageFile& d) { return list(d); },
        kFatPathLimits);
}

// Data clusters are numbered from 2, so cluster 2 lies at dataOffset_ itself. Callers must check
// the number first: 0 or 1 would wrap in the unsigned subtraction.
std::uint64_t FatReader::clusterOffset(std::uint32_t cluster) const {
    return dataOffset_ + std::uint64_t{cluster - 2} * bytesPerCluster_;
}

// Two FAT12 entries share three bytes. With 03 40 00 at table bytes 3 to 5, cluster 2 loads 0x4003
// and keeps the low 12 bits, 0x003; cluster 3 loads 0x0040 one byte later and shifts it down to
// 0x004. FAT32 entries lose their top four bits, which are not part of the cluster number.
std::uint32_t FatReader::decodeEntry(const std::byte* entry, std::uint32_t cluster) const {
    if (fatBits_ == 32) return loadLe32(entry) & 0x0FFFFFFF;
    const std::uint16_t word = loadLe16(entry);
    if (fatBits_ == 16) return word;
    return (cluster & 1) ? word >> 4 : word & 0x0FFF;
}

// Reads one entry from the table in use, falling back to the mirror where that spot is unreadable.
// It leaves notes for chainLayout in readFromMirror_ and copiesDisagree_, which stay set until a
// caller clears them.
std::uint32_t FatReader::readFatEntry(std::uint32_t cluster) {
    const std::uint64_t position = fatBits_ == 12   ? cluster + cluster / 2ull
                                   : fatBits_ == 16 ? cluster * 2ull
                                                    : cluster * 4ull;
    const std::uint64_t width = fatBits_ == 32 ? 4 : 2;
    if (!rangeInside(position, width, fatBytes_)) throw ToolError("FAT entry outside the allocation table");
    if (!rangeInside(activeFatOffset_ + position, width, volume_.length)) throw ToolError(kOutsideVolume);
    // Reading the mirror on its own skips both the fallback and the comparison below.
    if (readMirrorOnly_) {
        if (!rangeInside(mirrorFatOffset_ + position, width, volume_.length)) throw ToolError(kOutsideVolume);
        return decodeEntry(source_.read(volume_.offset + mirrorFatOffset_ + position, width, false).data(),
                           cluster);
    }
    std::uint64_t at = volume_.offset + activeFatOffset_ + position;
    // The switch needs a mirror entry that is fully readable and inside the volume. Otherwise the
    // read stays on the table in use.
    if (mirrorFatOffset_ != 0 && !source_.gaps(at, width).empty() &&
        rangeInside(mirrorFatOffset_ + position, width, volume_.length)) {
        const std::uint64_t copy = volume_.offset + mirrorFatOffset_ + position;
        if (source_.gaps(copy, width).empty()) {
            // Rounded down to name the whole sector: position 1030 with 512-byte sectors is
            // reported as table bytes 1024 to 1536.
            const std::uint64_t sector = position / bytesPerSector_ * bytesPerSector_;
            issues_.addVolumeDamage("unreadable sector of the FAT in use (table bytes " +
                                    std::to_string(sector) + " to " +
                                    std::to_string(sector + bytesPerSector_) +
                                    "); its entries were read from the other FAT copy");
            at = copy;
            readFromMirror_ = true;
        }
    }
    const std::uint32_t value = decodeEntry(source_.read(at, width, false).data(), cluster);
    // Two copies kept in step confirm each other: an entry the other copy
    // disagrees on is read as the table in use has it, unconfirmed.
    const std::uint64_t other = volume_.offset + mirrorFatOffset_ + position;
    // Nothing is compared when the value itself came from the mirror. Decoded values are compared,
    // so a difference in the reserved FAT32 bits or in a FAT12 neighbour's half byte does not
    // count.
    if (mirrorFatOffset_ != 0 && at != other &&
        rangeInside(mirrorFatOffset_ + position, width, volume_.length) &&
        source_.gaps(other, width).empty() &&
        decodeEntry(source_.read(other, width, false).data(), cluster) != value)
        copiesDisagree_ = true;
    return value;
}

// The ranges are tested from the top down, so reserved values never reach the link test. On FAT16,
// 0xFFF8 and above end a chain, 0xFFF0 to 0xFFF7 are unheld, and lower values from 2 up are links,
// valid or not.
FatReader::EntryKind FatReader::entryKind(std::uint32_t value) const {
    // 0 is free, 1 and the eight values below the end marks are reserved,
    // the last of them marking a bad cluster.
    const std::uint32_t endMark = fatBits_ == 12 ? 0xFF8 : fatBits_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
    if (value >= endMark) return EntryKind::end;
    if (value < 2 || value >= endMark - 8) return EntryKind::unheld;
    return validCluster(value) ? EntryKind::link : EntryKind::invalidLink;
}

// Follows one link and returns 0 at the end of the chain, a value no link can have. Every call
// uses a step of the budget, so callers reset fatSteps_ before starting a chain.
std::uint32_t FatReader::next(std::uint32_t cluster) {
    fatSteps_.take();
    if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
    const std::uint32_t value = readFatEntry(cluster);
    switch (entryKind(value)) {
        case EntryKind::end:
            return 0;
        case EntryKind::link:
            return value;
        case EntryKind::invalidLink:
            throw ToolError(kInvalidCluster);
        case EntryKind::unheld:
            break;
    }
    throw ToolError("free, reserved or bad cluster in FAT chain");
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout FatReader::layout(const ImageFile& file) {
    checkClaims(false);
    return issues_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout FatReader::unmarkedLayout(const ImageFile& file) {
    // Folders and empty files are answered without following a chain.
    if (file.directory) return issues_.folderLayout(file.path);
    if (file.size == 0) return {};
    bool broken = false;
    FileLayout result = chainLayout(file, false, broken);
    // Saved now because a second chainLayout call clears the flag.
    const bool disagree = copiesDisagree_;
    // A chain that ends before the entry's size in the table in use (a
    // zeroed or damaged sector of it) may run whole in the other copy: the
    // copy whose chain fits the size is read, and named.
    if (broken && mirrorFatOffset_ != 0) {
        bool otherBroken = false;
        FileLayout other = chainLayout(file, true, otherBroken);
        // The other copy is used only if its chain covers the whole size. If both fail, the first
        // layout stands, with its missing tail.
        if (!otherBroken) {
            issues_.addUnverifiedEntry(file.path, kOtherCopyFits);
            return other;
        }
    }
    if (disagree) issues_.addUnverifiedEntry(file.path, kCopiesDisagree);
    return result;
}

// Maps a non-empty file cluster by cluster until its size is covered. A chain failure does not
// escape: it sets `broken` and the rest of the file becomes missing data. `broken` is never
// cleared here, so the caller must pass it in as false.
FileLayout FatReader::chainLayout(const ImageFile& file, bool mirrorOnly, bool& broken) {
    // Clears the flag on every way out, including a cancellation. Left set, it would send later
    // table reads to the mirror alone.
    struct MirrorOnly {
        bool& flag;
        explicit MirrorOnly(bool& f, bool on) : flag(f) { flag = on; }
        ~MirrorOnly() { flag = false; }
    } mirrorOnlyScope(readMirrorOnly_, mirrorOnly);
    fatSteps_.reset();
    copiesDisagree_ = false;
    readFromMirror_ = false;
    LayoutBuilder builder(source_, volume_.offset + volume_.length);
    std::unordered_set<std::uint32_t> visited;
    auto cluster = static_cast<std::uint32_t>(file.id);
    bool placed = false;
    try {
        for (;;) {
            // Zero means that the entry has no first cluster or that next() met an end mark before
            // the size was covered. The visited set catches a chain that loops back.
            if (cluster == 0 || visited.contains(cluster)) throw ToolError("short or cyclic FAT file chain");
            if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
            visited.insert(cluster);
            placed = true;
            // The last piece is trimmed to the size: 10000 bytes in 4096-byte clusters give pieces
            // of 4096, 4096 and 1808.
            builder.addData(volume_.offset + clusterOffset(cluster),
                            std::min<std::uint64_t>(bytesPerCluster_, file.size - builder.end()));
            // Leaves before asking for another link, so the table entry of the last needed cluster
            // is not read, and a chain longer than the file goes unnoticed.
            if (builder.end() >= file.size) break;
            cluster = next(cluster);
        }
    } catch (const CancelledError&) {
        // Cancellation must end the operation, not pass for a broken chain, so it is caught ahead
        // of ToolError.
        throw;
    } catch (const ToolError& e) {
        broken = true;
        builder.setDetail(e.what());
        // The pieces already placed are kept: if a 10000-byte file's chain stops after one
        // 4096-byte cluster, 5904 bytes are missing.
        builder.addMissing(file.size - builder.end());
    }
    if (mirrorOnly) builder.markUnverified(kOtherCopyFitsDetail);
    if (const auto record = unverifiedEntries_.find(file.path); record != unverifiedEntries_.end())
        builder.markUnverified("read through a FAT " + record->second.substr(2));
    if (readFromMirror_) builder.markUnverified(kReadFromOtherFat);
    if (copiesDisagree_) builder.markUnverified(kCopiesDisagreeDetail);
    FileLayout result = builder.finish(file.size, kBeyondImage);
    // No cluster was accepted, so only the directory record is known.
    if (!placed) result.state = FileState::metadataOnly;
    return result;
}

// Reads part of the table for the allocation map and patches its unreadable stretches from the
// mirror. It throws if a stretch has no mirror inside the volume, since a guessed entry would
// misstate which clusters are in use. Unlike readFatEntry, it neither compares the copies nor
// records that the mirror was used.
std::vector<std::byte> FatReader::readTablePiece(std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t at = volume_.offset + activeFatOffset_ + offset;
    std::vector<std::byte> piece = source_.read(at, length, true);
    // Unreadable sectors of the table in use are taken from its mirror, as chains are.
    for (const BadRegion& gap : source_.gaps(at, length)) {
        // Gaps come in image offsets; the mirror needs the same distance from the start of its own
        // table.
        const std::uint64_t inTable = gap.offset - volume_.offset - activeFatOffset_;
        if (mirrorFatOffset_ == 0 || !rangeInside(mirrorFatOffset_ + inTable, gap.length, volume_.length))
            throw ToolError("filesystem metadata overlaps unreadable source bytes");
        const std::vector<std::byte> bytes =
            source_.read(volume_.offset + mirrorFatOffset_ + inTable, gap.length, false);
        std::copy(bytes.begin(), bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(gap.offset - at));
    }
    return piece;
}

std::vector<BadRegion> FatReader::claimedRanges() {
    // Goes before claimedClusters_ is turned into ranges.
    checkClaims(false);
    return claimedClusterRanges(claimedClusters_, clusterCount_, volume_.offset + dataOffset_,
                                bytesPerCluster_);
}

// Counts everything ahead of the data area as allocated, then adds each cluster whose table entry
// is not zero. This goes by the table alone, whether or not a file reaches the cluster.
std::vector<BadRegion> FatReader::allocatedRanges() {
    if (fatBytes_ > kMaxAllocationFatBytes) throw ToolError("FAT allocation map exceeds reader limit");
    if (!rangeInside(activeFatOffset_, fatBytes_, volume_.length)) throw ToolError(kOutsideVolume);
    std::vector<BadRegion> ranges;
    appendAllocatedRange(ranges, volume_.offset, dataOffset_);
    // The table is walked once, a bounded piece at a time: a FAT32 table passes
    // the image's largest single read on volumes of a few tens of GB. A piece
    // holds whole entries; a FAT12 entry pair shares a byte, so its pieces
    // start on an even cluster.
    const auto position = [&](std::uint64_t cluster) {
        // Must stay the same mapping as in readFatEntry, or the two would read different entries
        // for one cluster.
        return fatBits_ == 12 ? cluster + cluster / 2 : fatBits_ == 16 ? cluster * 2 : cluster * 4;
    };
    const std::uint64_t width = fatBits_ == 32 ? 4 : 2;
    // Rounded down to an even count; as the walk starts at cluster 2, every piece then starts on
    // an even one. That is 2,097,152 entries for FAT12 and FAT16, and 1,048,576 for FAT32.
    const std::uint64_t perPiece = kAllocationPieceBytes / width / 2 * 2;
    // One past the last cluster, as numbering starts at 2: 100 clusters are numbers 2 to 101, and
    // `end` is 102.
    const std::uint64_t end = clusterCount_ + 2ull;
    for (std::uint64_t first = 2; first < end; first += perPiece) {
        const std::uint64_t last = std::min(end, first + perPiece);
        const std::uint64_t from = position(first);
        // Ends after the last entry's full width. For FAT12 clusters 2 to 4, the piece runs from
        // byte 3 up to byte 8.
        const std::uint64_t to = position(last - 1) + width;
        if (to > fatBytes_) throw ToolError("FAT entry outside the allocation table");
        const std::vector<std::byte> piece = readTablePiece(from, to - from);
        for (std::uint64_t cluster = first; cluster < last; ++cluster) {
            if ((cluster - 2) % kCancelInterval == 0) throwIfCancelled("reading FAT allocation");
            // Any nonzero value counts, so clusters marked bad or reserved are included too.
            if (decodeEntry(&piece[position(cluster) - from], static_cast<std::uint32_t>(cluster)) != 0)
                appendAllocatedRange(ranges,
                                     volume_.offset + clusterOffset(static_cast<std::uint32_t>(cluster)),
                                     bytesPerCluster_);
        }
    }
    return ranges;
}

}  // namespace tvn
