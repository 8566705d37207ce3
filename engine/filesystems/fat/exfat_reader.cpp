// The exFAT driver: its probe, its opener and the reader the registry hands out, which
// reads the boot region and the system metadata, follows cluster chains and maps layouts.
#include "filesystems/fat/exfat_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/common/layout_builder.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/common/upcase_table.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

namespace B = fat::exfat::boot;
namespace E = fat::exfat::entry;

constexpr std::uint64_t kBootSectorBytes = 512;
constexpr std::uint64_t kBootRegionSectors = 12;
constexpr std::uint64_t kPieceBytes = 1024 * 1024;
constexpr std::uint64_t kMaxDirectoryBytes = 32ull * 1024 * 1024;
constexpr std::uint64_t kMaxBitmapBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxUpcaseBytes = 131'072;
constexpr std::uint64_t kUpcaseEntries = 65'536;
constexpr std::uint64_t kCancelInterval = 4096;

constexpr const char* kOutsideVolume = "exFAT metadata outside volume";
constexpr const char* kInvalidCluster = "invalid exFAT cluster";
constexpr const char* kBadSystemMetadata = "missing or invalid exFAT system metadata";
constexpr const char* kBeyondImage = "exFAT file data lies beyond the end of the image";
constexpr const char* kTwoFats = "two-FAT transactional exFAT volumes are not supported";

std::uint8_t at(const std::vector<std::byte>& b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t rotateAdd32(std::uint32_t sum, std::uint8_t byte) {
    return ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + byte;
}

// "exFAT" when bytes 3-10 of the range name it; nothing else is checked here.
std::string probeExfat(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < kBootSectorBytes) return {};
    const auto boot = source.read(offset, kBootSectorBytes, false);
    return std::memcmp(boot.data() + B::kName, "EXFAT   ", 8) == 0 ? "exFAT" : "";
}

// A boot region's geometry, as checkBootRegion takes it.
struct BootRegion {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t bytesPerCluster = 0;
    std::uint64_t clusterCount = 0;
    std::uint64_t rootCluster = 0;
    std::uint64_t fatOffset = 0;
    std::uint64_t heapOffset = 0;
    std::uint64_t declaredBytes = 0;  // the volume's length as its boot sector gives it
};

// Checks the boot region that starts `start` bytes into `volume` (its sector
// size `sectorShiftWanted` when not 0, its checksum with `checkChecksum`)
// into `out`; "" or what fails.
std::string checkBootRegion(ImageSource& source, const ImageVolume& volume, std::uint64_t start,
                            unsigned sectorShiftWanted, bool checkChecksum, BootRegion& out) {
    if (volume.length < start || volume.length - start < kBootSectorBytes) return kOutsideVolume;
    const auto boot = source.read(volume.offset + start, kBootSectorBytes, false);
    const std::uint32_t sectorShift = at(boot, B::kBytesPerSectorShift);
    const std::uint32_t clusterShift = at(boot, B::kSectorsPerClusterShift);
    const bool zeroField = std::all_of(boot.begin() + B::kMustBeZero, boot.begin() + B::kMustBeZeroEnd,
                                       [](std::byte b) { return b == std::byte{0}; });
    if (std::memcmp(boot.data() + B::kName, "EXFAT   ", 8) != 0 || at(boot, 0) != 0xEB ||
        at(boot, 1) != 0x76 || at(boot, 2) != 0x90 || at(boot, B::kSignature) != 0x55 ||
        at(boot, B::kSignature + 1) != 0xAA || loadLe16(&boot[B::kRevision]) != 0x0100 || sectorShift < 9 ||
        sectorShift > 12 || clusterShift > 25 - sectorShift || !zeroField ||
        (sectorShiftWanted != 0 && sectorShift != sectorShiftWanted))
        return "invalid exFAT boot sector";
    if (at(boot, B::kFatCount) != 1 || (loadLe16(&boot[B::kVolumeFlags]) & 1)) return kTwoFats;

    out.bytesPerSector = 1u << sectorShift;
    out.bytesPerCluster = 1u << (sectorShift + clusterShift);
    const std::uint64_t regionBytes = kBootRegionSectors * out.bytesPerSector;
    if (volume.length - start < regionBytes) return kOutsideVolume;
    // Unchecked, only the boot sector is read: the rest of the region may be
    // unreadable.
    if (checkChecksum) {
        const auto region = source.read(volume.offset + start, regionBytes, false);
        std::uint32_t checksum = 0;
        for (std::size_t i = 0; i < 11ull * out.bytesPerSector; ++i)
            if (i != B::kVolumeFlags && i != B::kVolumeFlags + 1 && i != B::kPercentInUse)
                checksum = rotateAdd32(checksum, at(region, i));
        for (std::size_t i = 11ull * out.bytesPerSector; i < regionBytes; i += 4)
            if (loadLe32(&region[i]) != checksum) return "exFAT boot checksum mismatch";
    }

    const std::uint64_t volumeSectors = loadLe64(&boot[B::kVolumeLength]);
    const std::uint64_t fatOffsetSectors = loadLe32(&boot[B::kFatOffset]);
    const std::uint64_t fatLengthSectors = loadLe32(&boot[B::kFatLength]);
    const std::uint64_t heapOffsetSectors = loadLe32(&boot[B::kClusterHeapOffset]);
    out.clusterCount = loadLe32(&boot[B::kClusterCount]);
    // The volume may declare more sectors than the image holds (its tail was cut
    // off or never read): what lies beyond reads as unreadable.
    if (fatOffsetSectors < 24 || fatLengthSectors == 0 ||
        fatOffsetSectors + fatLengthSectors > heapOffsetSectors || volumeSectors <= heapOffsetSectors ||
        out.clusterCount < 1 || out.clusterCount > 0xFFFFFFF5 ||
        out.clusterCount << clusterShift > volumeSectors - heapOffsetSectors ||
        out.clusterCount * 4 + 8 > fatLengthSectors * out.bytesPerSector)
        return "invalid exFAT geometry";
    out.fatOffset = fatOffsetSectors * out.bytesPerSector;
    out.heapOffset = heapOffsetSectors * out.bytesPerSector;
    out.rootCluster = loadLe32(&boot[B::kRootCluster]);
    out.declaredBytes = saturatingMultiply(volumeSectors, out.bytesPerSector);
    return "";
}

// A main boot sector without the name: the backup region (sectors 12 to 23,
// for each sector size) that checks out names the volume. One that does not,
// where either region still bears exFAT's marks, says what failed.
CopyProbe probeExfatCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < kBootSectorBytes) return {};
    ImageVolume volume;
    volume.offset = offset;
    volume.length = length;
    std::string backupFault;
    bool backupNamed = false;
    for (unsigned shift = 9; shift <= 12; ++shift) {
        const std::uint64_t start = kBootRegionSectors << shift;
        if (length < start + kBootSectorBytes || !source.gaps(offset + start, kBootSectorBytes).empty())
            continue;
        const auto sector = source.read(offset + start, kBootSectorBytes, false);
        const bool named = std::memcmp(sector.data() + B::kName, "EXFAT   ", 8) == 0;
        if (!named) continue;
        backupNamed = true;
        BootRegion region;
        std::string fault;
        try {
            fault = checkBootRegion(source, volume, start, shift, true, region);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            fault = error.what();
        }
        // A volume the reader refuses is still exFAT's: the open says why.
        if (fault.empty() || fault == kTwoFats) return {"exFAT", {}};
        if (backupFault.empty())
            backupFault = "its backup boot region at sector 12 of " + std::to_string(1u << shift) +
                          "-byte sectors fails its checks (" + fault + ")";
    }
    std::string main = "is unreadable";
    bool mainMarked = false;
    if (source.gaps(offset, kBootSectorBytes).empty()) {
        const auto boot = source.read(offset, kBootSectorBytes, false);
        mainMarked = at(boot, 0) == 0xEB && at(boot, 1) == 0x76 && at(boot, 2) == 0x90;
        main = std::all_of(boot.begin(), boot.end(), [](std::byte b) { return b == std::byte{0}; })
                   ? "is blank"
                   : "lacks its file system name EXFAT";
    }
    if (!mainMarked && !backupNamed) return {};
    if (backupFault.empty()) backupFault = "no backup boot region bears the name either";
    return {{},
            "exFAT main boot sector " + main + ", and " + backupFault +
                "; no copy of the boot region could be read"};
}

std::unique_ptr<FilesystemReader> openExfat(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<ExfatReader>(source, volume);
}

// A root directory entry that names a system stream (bitmap, up-case table).
struct SystemStream {
    std::uint64_t firstCluster = 0;
    std::uint64_t length = 0;
    std::uint32_t checksum = 0;
};

}  // namespace

const FilesystemDriver& exfatDriver() {
    static const FilesystemDriver driver{.names = {"exFAT"},
                                         .probe = probeExfat,
                                         .open = openExfat,
                                         .coexistsWithPartitionTable = false,
                                         .probeCopy = probeExfatCopy};
    return driver;
}

ExfatReader::ExfatReader(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < kBootSectorBytes) throw ToolError(kOutsideVolume);
    try {
        readBootRegion(0, 0);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        // The backup region (sectors 12 to 23) stands in for a damaged or
        // unreadable main one, as it does for the filesystem checker. Its place
        // depends on the sector size, which the main sector can no longer say.
        bool backup = false;
        for (unsigned shift = 9; shift <= 12 && !backup; ++shift) {
            unlessDamaged([&] {
                readBootRegion(kBootRegionSectors << shift, shift);
                backup = true;
            });
        }
        if (backup) {
            notes_.push_back(std::string("The exFAT main boot region is damaged (") + error.what() +
                             "); the backup boot region was used");
            damage_.addVolumeReadThrough(notes_.back(), "read through the exFAT backup boot region");
        } else {
            // Neither region checks out: a boot sector whose fields are
            // consistent is used although its region's checksum fails.
            const char* used = nullptr;
            unlessDamaged([&] {
                readBootRegion(0, 0, false);
                used = "main";
            });
            for (unsigned shift = 9; shift <= 12 && !used; ++shift) {
                unlessDamaged([&] {
                    readBootRegion(kBootRegionSectors << shift, shift, false);
                    used = "backup";
                });
            }
            if (!used) throw;
            // A region that could not be read was not found to fail.
            if (std::string_view(error.what()) != "filesystem metadata overlaps unreadable source bytes")
                notes_.push_back(std::string("The exFAT boot checksums fail in both boot regions; the ") +
                                 used + " boot sector was used as its fields are consistent");
            else
                notes_.push_back(std::string("The exFAT main boot region cannot be checked (") +
                                 error.what() + ") and no backup boot region checks out; the " + used +
                                 " boot sector was used as its fields are consistent");
            damage_.addVolumeReadThrough(notes_.back(),
                                         "read through an exFAT boot sector that fails its checksum");
        }
    }
    if (!validCluster(rootCluster_)) throw ToolError(kInvalidCluster);
    if (declaredBytes_ > volume_.length) damage_.addImageEndsBeforeVolume(declaredBytes_ - volume_.length);
    readSystemMetadata();
}

void ExfatReader::readBootRegion(std::uint64_t start, unsigned sectorShiftWanted, bool checkChecksum) {
    BootRegion region;
    if (const std::string fault =
            checkBootRegion(source_, volume_, start, sectorShiftWanted, checkChecksum, region);
        !fault.empty())
        throw ToolError(fault);
    bytesPerSector_ = region.bytesPerSector;
    bytesPerCluster_ = region.bytesPerCluster;
    clusterCount_ = region.clusterCount;
    fatOffset_ = region.fatOffset;
    clusterHeapOffset_ = region.heapOffset;
    rootCluster_ = region.rootCluster;
    declaredBytes_ = region.declaredBytes;
}

std::string ExfatReader::browseNote() const {
    std::string out;
    for (const std::string& note : notes_) out += (out.empty() ? "" : " ") + note + ".";
    return out;
}

// Every note is a line of the list too, so every line comes through it.
std::vector<std::string> ExfatReader::volumeIssues() const { return damage_.texts(); }

std::vector<std::byte> ExfatReader::readRootDirectory() {
    ChainDamage chain;
    std::vector<std::byte> bytes =
        metadata(rootCluster_, std::nullopt, false, kMaxDirectoryBytes, &rootGaps_, &chain);
    // The root's chain is its only length: where it ends early, entries may be
    // lost. The chain's break has its own line, naming the cluster.
    if (!chain.broken.empty())
        damage_.markEntry("", "listed as far as its cluster chain breaks (" + chain.broken + ")");
    return bytes;
}

void ExfatReader::readSystemMetadata() {
    rootDirectory_ = readRootDirectory();
    if (rootDirectory_.size() < E::kBytes) throw ToolError(kBadSystemMetadata);

    std::optional<SystemStream> bitmap;
    std::optional<SystemStream> upcase;
    bool unreadable = false;
    const std::size_t entries = rootDirectory_.size() / E::kBytes;
    // Entry by entry: only the bitmap and up-case entries matter here, and a
    // damaged file entry set must not hide them.
    for (std::size_t i = 0; i < entries; ++i) {
        if (overlapsGap(rootGaps_, i * E::kBytes, E::kBytes)) {
            unreadable = true;
            continue;
        }
        const std::byte* entry = rootDirectory_.data() + i * E::kBytes;
        const auto type = static_cast<std::uint8_t>(entry[E::kType]);
        if (type == fat::exfat::kEndOfDirectory) break;
        const SystemStream stream{loadLe32(entry + E::kFirstCluster), loadLe64(entry + E::kDataLength),
                                  loadLe32(entry + E::kTableChecksum)};
        if (!(type & fat::exfat::kInUse) || type == fat::exfat::kLabelEntry ||
            type == fat::exfat::kFileEntry || (type & 0x60) == 0x20 || (type & 0x40)) {
            continue;
        } else if (type == fat::exfat::kUpcaseEntry) {
            if (upcase) throw ToolError("duplicate exFAT up-case table");
            upcase = stream;
        } else if (type == fat::exfat::kBitmapEntry) {
            if ((static_cast<std::uint8_t>(entry[E::kFlags]) & 1) || bitmap)
                throw ToolError("invalid or duplicate exFAT allocation bitmap");
            bitmap = stream;
        } else {
            throw ToolError("unsupported critical exFAT root entry");
        }
    }
    if ((!bitmap || !upcase) && unreadable)
        throw ToolError("filesystem metadata overlaps unreadable source bytes");
    if (!bitmap || !upcase || bitmap->length < (clusterCount_ + 7) / 8 || upcase->length == 0 ||
        upcase->length % 2 != 0)
        throw ToolError(kBadSystemMetadata);
    systemStreams_ = {
        {.path = "the allocation bitmap",
         .first = bitmap->firstCluster,
         .size = bitmap->length,
         .system = true},
        {.path = "the up-case table", .first = upcase->firstCluster, .size = upcase->length, .system = true}};

    // An unreadable part of the bitmap is taken as in use: the clusters it
    // covers are read as data.
    std::vector<BadRegion> bitmapGaps;
    std::vector<std::byte> bitmapBytes =
        metadata(bitmap->firstCluster, bitmap->length, false, kMaxBitmapBytes, &bitmapGaps);
    markGapsInUse(bitmapBytes, bitmapGaps);
    if (!bitmapGaps.empty()) {
        notes_.push_back(
            "Part of the exFAT allocation bitmap is unreadable; the clusters it covers were taken as in use");
        damage_.addVolumeDamage(notes_.back());
    }
    allocationBitmap_ = std::move(bitmapBytes);
    // With the bitmap in place, the clusters of the bitmap and the root are
    // checked against it (a hint: an issue line where it has them free). The
    // walk only checks that: its gaps, the ones noted above, are collected
    // (not read) so that they do not fail it.
    std::vector<BadRegion> walkGaps;
    metadata(bitmap->firstCluster, bitmap->length, false, kMaxBitmapBytes, &walkGaps);
    rootGaps_.clear();
    rootDirectory_ = readRootDirectory();

    // The table only compares names: one that is damaged, unreadable or does
    // not expand (its checksum may match a table written wrong) gives way to
    // the standard mapping.
    std::string damage;
    try {
        const std::vector<std::byte> table =
            metadata(upcase->firstCluster, upcase->length, false, kMaxUpcaseBytes);
        std::uint32_t checksum = 0;
        for (std::byte b : table) checksum = rotateAdd32(checksum, static_cast<std::uint8_t>(b));
        if (checksum != upcase->checksum) throw ToolError("exFAT up-case table checksum mismatch");
        expandUpcaseTable(table);
        return;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        damage = error.what();
    }
    notes_.push_back("The exFAT up-case table is damaged (" + damage +
                     "); the standard up-case table was used");
    damage_.addVolumeDamage(notes_.back());
    upcaseTable_.assign(standardUpcaseTable().begin(), standardUpcaseTable().end());
}

void ExfatReader::expandUpcaseTable(const std::vector<std::byte>& compressed) {
    const std::size_t units = compressed.size() / 2;
    const auto unit = [&](std::size_t i) { return loadLe16(&compressed[i * 2]); };
    upcaseTable_.assign(kUpcaseEntries, 0);
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < units; ++i) {
        if (index >= kUpcaseEntries) throw ToolError("oversized exFAT up-case table");
        const std::uint16_t u = unit(i);
        if (u != 0xFFFF || index == 0xFFFF) {
            upcaseTable_[index++] = u;
            continue;
        }
        if (i + 1 >= units) throw ToolError("truncated exFAT up-case run");
        const std::uint64_t run = unit(++i);
        if (run == 0 || index + run > kUpcaseEntries) throw ToolError("invalid exFAT up-case run");
        for (std::uint64_t k = 0; k < run; ++k, ++index)
            upcaseTable_[index] = static_cast<std::uint16_t>(index);
    }
    if (index != kUpcaseEntries) throw ToolError("incomplete exFAT up-case table");
    for (std::uint16_t c = 0; c < 128; ++c) {
        const std::uint16_t expected = (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
        if (upcaseTable_[c] != expected) throw ToolError("invalid mandatory exFAT case mapping");
    }
}

bool ExfatReader::allocated(std::uint64_t cluster) {
    if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
    if (allocationBitmap_.empty()) return true;
    const std::uint64_t bit = cluster - 2;
    if (static_cast<std::uint8_t>(allocationBitmap_[bit / 8]) & (1u << (bit % 8))) return true;
    // The bitmap is a hint: what a chain reaches is read, and named.
    damage_.addVolumeDamage(kBitmapMarksInUseFree);
    return false;
}

std::uint32_t ExfatReader::fatEntry(std::uint64_t cluster) {
    if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
    if (!rangeInside(fatOffset_ + cluster * 4, 4, volume_.length)) throw ToolError(kOutsideVolume);
    return loadLe32(source_.read(volume_.offset + fatOffset_ + cluster * 4, 4, false).data());
}

std::uint64_t ExfatReader::next(std::uint64_t cluster) {
    exfatSteps_.take();
    const std::uint32_t value = fatEntry(cluster);
    if (value == 0xFFFFFFFF) return 0;
    if (!validCluster(value)) throw ToolError(kInvalidCluster);
    return value;
}

std::vector<std::byte> ExfatReader::metadata(std::uint64_t first, std::optional<std::uint64_t> length,
                                             bool contiguous, std::uint64_t limit,
                                             std::vector<BadRegion>* gaps, ChainDamage* chain) {
    if (length && *length > limit) throw ToolError("exFAT metadata exceeds reader limit");
    std::vector<std::byte> out;
    if (length && *length == 0) return out;
    try {
        readChain(first, length, contiguous, limit, gaps, chain, out);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        // Past its first cluster, a break in a folder's chain ends its bytes,
        // not the read.
        if (!chain || !length || out.empty()) throw;
        chain->broken = error.what();
    }
    return out;
}

void ExfatReader::readChain(std::uint64_t first, std::optional<std::uint64_t> length, bool contiguous,
                            std::uint64_t limit, std::vector<BadRegion>* gaps, ChainDamage* chain,
                            std::vector<std::byte>& out) {
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t cluster = first;
    for (;;) {
        exfatSteps_.take();
        if (!visited.insert(cluster).second) throw ToolError("cyclic exFAT metadata chain");
        allocated(cluster);
        const std::uint64_t wanted =
            length ? std::min<std::uint64_t>(bytesPerCluster_, *length - out.size()) : bytesPerCluster_;
        if (out.size() + wanted > limit) throw ToolError("exFAT metadata exceeds reader limit");
        for (std::uint64_t done = 0; done < wanted;) {
            const std::uint64_t piece = std::min(kPieceBytes, wanted - done);
            const std::uint64_t offset = clusterOffset(cluster) + done;
            if (gaps) {
                // What lies past the end of an image cut short reads as unreadable.
                appendReadWithGaps(source_, volume_.offset + offset, piece, volume_.offset + volume_.length,
                                   out, *gaps);
            } else {
                if (!rangeInside(offset, piece, volume_.length)) throw ToolError(kOutsideVolume);
                const auto bytes = source_.read(volume_.offset + offset, piece, false);
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            done += piece;
        }
        if (length && out.size() == *length) return;
        std::uint64_t following = 0;
        if (contiguous) {
            following = cluster + 1;
        } else if (fatEntry(cluster) == 0) {
            // A free entry inside a chain is a cleared table (a zeroed FAT
            // sector): a stream of known length is read on in cluster order, as
            // writers lay out system streams and folders; one of unknown length
            // ends with the clusters read.
            damage_.addVolumeDamage(
                "exFAT FAT entry of cluster " + std::to_string(cluster) + " is free inside a chain (" +
                (length ? "the clusters after it were read in order" : "the chain was taken to end there") +
                ")");
            if (!length) {
                if (chain) chain->broken = "free FAT entry inside the chain";
                return;
            }
            if (chain) chain->readOn = true;
            following = cluster + 1;
        } else {
            following = next(cluster);
        }
        if (following == 0) {
            if (length) throw ToolError("short exFAT metadata chain");
            return;
        }
        cluster = following;
    }
}

ImageFile ExfatReader::find(const std::string& path) {
    ImageFile root;
    root.directory = true;
    root.id = rootCluster_;
    return resolvePath(
        root, normalizeImagePath(path), [this](const ImageFile& d) { return list(d); }, kFatPathLimits);
}

// Every entry a line of the volume names is marked there: none of them is
// called intact, however its own records read.
FileLayout ExfatReader::layout(const ImageFile& file) {
    checkClaims(false);
    return damage_.applyMarks(file.path, unmarkedLayout(file));
}

FileLayout ExfatReader::unmarkedLayout(const ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason + ": " + file.path);
    if (file.directory) return damage_.folderLayout(file.path);
    exfatSteps_.reset();
    const std::uint64_t validBytes = std::min(file.validDataLength, file.size);
    LayoutBuilder builder(source_, volume_.offset + volume_.length);
    if (const auto damage = entryDamage_.find(file.path); damage != entryDamage_.end()) {
        if (damage->second.unverified)
            builder.markUnverified(damage->second.detail);
        else
            builder.setDetail(damage->second.detail);
    }
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t cluster = file.id;
    bool failedAtStart = false;
    bool freeClusters = false;
    try {
        while (builder.end() < validBytes) {
            exfatSteps_.take();
            if (!visited.insert(cluster).second) throw ToolError("cyclic exFAT file chain");
            if (!allocated(cluster) && !freeClusters) {
                freeClusters = true;
                builder.markUnverified("read through clusters the exFAT allocation bitmap marks free");
                damage_.addUnverifiedEntry(file.path, kClustersMarkedFree);
            }
            builder.addData(volume_.offset + clusterOffset(cluster),
                            std::min<std::uint64_t>(bytesPerCluster_, validBytes - builder.end()));
            if (builder.end() < validBytes) cluster = file.contiguous ? cluster + 1 : next(cluster);
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        failedAtStart = builder.end() == 0;
        builder.setDetail(e.what());
        builder.addUnavailable(validBytes - builder.end());
    }
    builder.addZero(file.size - validBytes);
    FileLayout result = builder.finish(file.size, kBeyondImage);
    if (failedAtStart && file.size != 0 && file.size == validBytes) result.state = FileState::metadataOnly;
    return result;
}

std::vector<BadRegion> ExfatReader::allocatedRanges() {
    std::vector<BadRegion> ranges;
    appendAllocatedRange(ranges, volume_.offset, clusterHeapOffset_);
    for (std::uint64_t i = 0; i < clusterCount_; ++i) {
        if (i % kCancelInterval == 0) throwIfCancelled("reading exFAT allocation");
        if (static_cast<std::uint8_t>(allocationBitmap_[i / 8]) & (1u << (i % 8)))
            appendAllocatedRange(ranges, volume_.offset + clusterOffset(i + 2), bytesPerCluster_);
    }
    return ranges;
}

std::vector<BadRegion> ExfatReader::reservedUnwrittenRanges() {
    // The main and backup boot regions take 12 sectors each; the FAT may start
    // far beyond them, aligned for the medium.
    const std::uint64_t regionsEnd = 2 * kBootRegionSectors * std::uint64_t{bytesPerSector_};
    if (fatOffset_ <= regionsEnd) return {};
    return {{volume_.offset + regionsEnd, fatOffset_ - regionsEnd}};
}

}  // namespace tvn
