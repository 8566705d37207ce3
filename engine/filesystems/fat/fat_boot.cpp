// The boot sector a FAT volume is read through: the driver's probes, the
// FAT32 backup boot sector, and the fields settled where the volume's own
// structures (the copies of the FAT, the folders' "." and ".." records)
// contradict them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/fat/fat_reader.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kMaxClusters = 0x0FFFFFEE;
constexpr const char* kNotFat = "this volume is not supported by the FAT reader";
constexpr const char* kBadGeometry = "invalid FAT volume geometry";

// What the fields every FAT boot sector needs say against it, else "".
std::string basicFieldFault(const fat::Geometry& g) {
    if (g.jump != 0xEB && g.jump != 0xE9) return "it lacks the jump instruction a boot sector begins with";
    if (!std::has_single_bit(g.bytesPerSector) || g.bytesPerSector < 512 || g.bytesPerSector > 4096)
        return "its bytes per sector (" + std::to_string(g.bytesPerSector) +
               ") are not 512, 1024, 2048 or 4096";
    if (!std::has_single_bit(g.sectorsPerCluster) || g.sectorsPerCluster > 128)
        return "its sectors per cluster (" + std::to_string(g.sectorsPerCluster) +
               ") are not a power of two up to 128";
    if (g.reservedSectors == 0) return "its reserved sector count is 0";
    if (g.fatCount == 0) return "its FAT count is 0";
    return "";
}

}  // namespace

namespace fat {

Geometry bootFields(std::span<const std::byte> boot) {
    const auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(boot[i]); };
    Geometry g;
    g.jump = u8(boot::kJump);
    g.bytesPerSector = loadLe16(&boot[boot::kBytesPerSector]);
    g.sectorsPerCluster = u8(boot::kSectorsPerCluster);
    g.reservedSectors = loadLe16(&boot[boot::kReservedSectors]);
    g.fatCount = u8(boot::kFatCount);
    g.rootEntryCount = loadLe16(&boot[boot::kRootEntryCount]);
    const std::uint16_t totalSectors16 = loadLe16(&boot[boot::kTotalSectors16]);
    g.totalSectors = totalSectors16 != 0 ? totalSectors16 : loadLe32(&boot[boot::kTotalSectors32]);
    g.sectorsPerFat16 = loadLe16(&boot[boot::kSectorsPerFat16]);
    g.sectorsPerFat = g.sectorsPerFat16 != 0 ? g.sectorsPerFat16 : loadLe32(&boot[boot::kSectorsPerFat32]);
    g.media = u8(boot::kMedia);
    g.extendedFlags = u8(boot::kExtendedFlags);
    g.version = loadLe16(&boot[boot::kVersion]);
    g.rootClusterField = loadLe32(&boot[boot::kRootCluster]) & 0x0FFFFFFF;
    g.backupBootSector = loadLe16(&boot[boot::kBackupBootSector]);
    g.rootDirectorySectors =
        g.bytesPerSector != 0 ? divideRoundingUp(g.rootEntryCount * 32, g.bytesPerSector) : 0;
    return g;
}

bool hasBootSignature(std::span<const std::byte> boot) {
    return static_cast<std::uint8_t>(boot[boot::kSignature]) == 0x55 &&
           static_cast<std::uint8_t>(boot[boot::kSignature + 1]) == 0xAA;
}

std::string checkGeometry(Geometry& g) {
    if (!basicFieldFault(g).empty()) return kNotFat;
    if (g.fatCount > 2 || g.sectorsPerFat == 0) return kBadGeometry;
    const std::uint64_t firstDataSector = g.firstDataSector();
    // A volume may declare more sectors than the image holds (its tail was cut
    // off or never read): what lies beyond reads as unreadable.
    if (g.totalSectors <= firstDataSector) return kBadGeometry;
    const std::uint64_t dataSectors = g.totalSectors - firstDataSector;
    if (dataSectors < g.sectorsPerCluster || dataSectors / g.sectorsPerCluster >= kMaxClusters)
        return "invalid FAT cluster count";
    g.clusterCount = static_cast<std::uint32_t>(dataSectors / g.sectorsPerCluster);
    g.fatBits = g.clusterCount < 4085 ? 12 : g.clusterCount < 65525 ? 16 : 32;
    g.activeIndex = 0;
    g.rootCluster = 0;
    if (g.fatBits < 32) {
        if (g.rootEntryCount == 0 || g.sectorsPerFat16 == 0) return "FAT variant contradicts its geometry";
    } else {
        g.rootCluster = g.rootClusterField;
        if (g.rootEntryCount != 0 || g.sectorsPerFat16 != 0 || g.version != 0)
            return "FAT variant contradicts its geometry";
        if (g.extendedFlags & 0x80) g.activeIndex = g.extendedFlags & 0x0F;
        if (g.activeIndex >= g.fatCount) return "invalid active FAT index";
    }
    if ((g.clusterCount + 2ull) * g.fatBits > g.sectorsPerFat * g.bytesPerSector * 8)
        return "FAT is too short for its cluster count";
    if (g.fatBits == 32 && (g.rootCluster < 2 || g.rootCluster >= g.clusterCount + 2ull))
        return "invalid FAT cluster number";
    return "";
}

}  // namespace fat

namespace {

namespace boot = fat::boot;
using fat::Geometry;

constexpr std::uint64_t kBootBytes = 512;
// The search for the FAT's second copy reads at most this much.
constexpr std::uint64_t kMaxCopySearchBytes = 64ull << 20;
constexpr std::uint64_t kSearchPieceBytes = 1ull << 20;
constexpr std::uint64_t kSearchSlackSectors = 64;
// Folders of the root whose "." and ".." records test where the data region begins.
constexpr std::size_t kFoldersTested = 16;
constexpr std::uint64_t kUsualBackupSector = 6;
constexpr const char* kSettledDetail = "read through a FAT boot sector with fields settled from the volume";

// A volume's bytes, read only where they lie inside it and are readable.
struct VolumeBytes {
    ImageSource& source;
    std::uint64_t offset;
    std::uint64_t length;

    std::optional<std::vector<std::byte>> read(std::uint64_t at, std::uint64_t count) const {
        return readIfReadable(source, offset, length, at, count);
    }
};

// Whether the media byte is one a FAT volume may carry.
bool validMedia(std::uint8_t media) { return media == 0xF0 || media >= 0xF8; }

// Whether `sector` begins as a FAT of `g` does: its first entry holds the
// media byte with every other bit set, and the second entry's low bits are set.
bool startsLikeFat(std::span<const std::byte> sector, const Geometry& g) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(sector[i]); };
    if (sector.size() < 8 || !validMedia(g.media) || b(0) != g.media) return false;
    if (g.fatBits == 12) return (b(1) & 0x0F) == 0x0F;
    if (b(1) != 0xFF) return false;
    return g.fatBits != 32 || (b(2) == 0xFF && (b(3) & 0x0F) == 0x0F);
}

// Whether `sector` is a copy of the first FAT's first sector `first`; the
// second entry (flags some systems keep per copy) aside.
bool copyOfFirstFat(std::span<const std::byte> sector, std::span<const std::byte> first, const Geometry& g) {
    return startsLikeFat(sector, g) && sector.size() == first.size() &&
           std::equal(first.begin() + 8, first.end(), sector.begin() + 8);
}

std::optional<std::vector<std::byte>> firstFatSector(const VolumeBytes& v, const Geometry& g) {
    auto first = v.read(g.reservedSectors * g.bytesPerSector, g.bytesPerSector);
    if (!first || !startsLikeFat(*first, g)) return std::nullopt;
    return first;
}

// Whether the copies of the FAT lie where `count` tables of `perFat` sectors
// put them: every one after the first begins like a FAT, and no copy of the
// first follows the last (where the root or the data should begin).
// Unreadable sectors say nothing either way.
bool fatCopiesFit(const VolumeBytes& v, const Geometry& g, std::span<const std::byte> first,
                  std::uint64_t count, std::uint64_t perFat) {
    const std::uint64_t bps = g.bytesPerSector;
    for (std::uint64_t k = 1; k < count; ++k)
        if (const auto s = v.read((g.reservedSectors + k * perFat) * bps, bps); s && !startsLikeFat(*s, g))
            return false;
    const auto after = v.read((g.reservedSectors + count * perFat) * bps, bps);
    return !(after && copyOfFirstFat(*after, first, g));
}

// Whether the FAT copies of `g` lie where its fields put them, as far as the
// first FAT shows: false where the first FAT does not begin like one.
bool fatRegionHolds(const VolumeBytes& v, const Geometry& g) {
    const auto first = firstFatSector(v, g);
    return first && fatCopiesFit(v, g, *first, g.fatCount, g.sectorsPerFat);
}

// Sectors from the first FAT's start to the first copy of it, found by its
// bytes; nullopt where none is. A table holds an entry per cluster, so the
// copy is sought no further than twice the size the cluster count needs.
std::optional<std::uint64_t> secondFatDistance(const VolumeBytes& v, const Geometry& g,
                                               std::span<const std::byte> first) {
    const std::uint64_t bps = g.bytesPerSector;
    const std::uint64_t start = (g.reservedSectors + 1) * bps;
    if (start >= v.length) return std::nullopt;
    const std::uint64_t needed = divideRoundingUp((g.clusterCount + 2ull) * g.fatBits, 8 * bps);
    const std::uint64_t reach = std::min(
        {kMaxCopySearchBytes, (2 * needed + kSearchSlackSectors) * bps, (v.length - start) / bps * bps});
    const std::uint64_t end = start + reach;
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t piece = std::min(kSearchPieceBytes, end - at);
        const std::vector<std::byte> bytes = v.source.read(v.offset + at, piece, true);
        const std::vector<BadRegion> gaps = v.source.gaps(v.offset + at, piece);
        for (std::uint64_t s = 0; s + bps <= piece; s += bps) {
            if (overlapsGap(gaps, v.offset + at + s, bps)) continue;
            const auto sector = std::span(bytes).subspan(s, bps);
            if (copyOfFirstFat(sector, first, g)) return (at + s) / bps - g.reservedSectors;
        }
        at += piece;
    }
    return std::nullopt;
}

// Of the folders the root lists (the first kFoldersTested), how many begin
// with their "." and ".." records where `g` puts the data region.
struct FolderFit {
    std::size_t folders = 0;
    std::size_t fitting = 0;
};

FolderFit rootFoldersFit(const VolumeBytes& v, const Geometry& g) {
    const std::uint64_t bps = g.bytesPerSector;
    const std::uint64_t clusterBytes = bps * g.sectorsPerCluster;
    const std::uint64_t dataStart = g.firstDataSector() * bps;
    const auto clusterAt = [&](std::uint64_t cluster) { return dataStart + (cluster - 2) * clusterBytes; };
    const std::uint64_t rootAt = g.fatBits < 32 ? g.fatRegionEnd() * bps : clusterAt(g.rootCluster);
    const std::uint64_t rootBytes =
        g.fatBits < 32 ? std::min(g.rootEntryCount * 32, g.rootDirectorySectors * bps) : clusterBytes;
    FolderFit fit;
    if (!rangeInside(rootAt, rootBytes, v.length)) return fit;
    const std::vector<std::byte> root = v.source.read(v.offset + rootAt, rootBytes, true);
    const std::vector<BadRegion> gaps = v.source.gaps(v.offset + rootAt, rootBytes);
    const auto byteAt = [](std::span<const std::byte> r, std::size_t i) {
        return static_cast<std::uint8_t>(r[i]);
    };
    const auto clusterOf = [&](std::span<const std::byte> r) {
        return loadLe16(&r[fat::record::kClusterLow]) |
               (g.fatBits == 32 ? std::uint64_t{loadLe16(&r[fat::record::kClusterHigh])} << 16 : 0);
    };
    for (std::uint64_t pos = 0; pos + 32 <= root.size() && fit.folders < kFoldersTested; pos += 32) {
        if (overlapsGap(gaps, v.offset + rootAt + pos, 32)) continue;
        const auto record = std::span(root).subspan(pos, 32);
        const std::uint8_t first = byteAt(record, 0);
        const std::uint8_t attributes = byteAt(record, fat::record::kAttributes);
        if (first == 0x00) break;
        if (first == 0xE5 || first == '.' || attributes == fat::kLongName ||
            !(attributes & fat::kDirectory) || (attributes & fat::kVolumeLabel))
            continue;
        const std::uint64_t cluster = clusterOf(record);
        if (cluster < 2 || cluster >= g.clusterCount + 2ull) continue;
        ++fit.folders;
        const auto head = v.read(clusterAt(cluster), 64);
        if (!head) continue;
        const std::uint64_t parent = clusterOf(std::span<const std::byte>(*head).subspan(32));
        if (fat::isDotRecord(head->data(), 1) && fat::isDotRecord(head->data() + 32, 2) &&
            (parent == 0 || (g.fatBits == 32 && parent == g.rootCluster)))
            ++fit.fitting;
    }
    return fit;
}

// A FAT32 backup boot sector that holds together: at the sector the primary
// names, and unless `onlyNamed`, at sector 6 for each sector size; its own
// fields name the sector it lies at, and the FAT it places begins like one.
struct BackupBoot {
    Geometry geometry;
    std::uint64_t sector = 0;
};

std::optional<BackupBoot> findBackupBoot(const VolumeBytes& v, const Geometry* primary, std::string* fault,
                                         bool onlyNamed = false) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> places;  // sector, bytes per sector
    if (primary && primary->backupBootSector != 0 && primary->backupBootSector < primary->reservedSectors &&
        basicFieldFault(*primary).empty())
        places.emplace_back(primary->backupBootSector, primary->bytesPerSector);
    if (!onlyNamed)
        for (const std::uint32_t bps : {512u, 1024u, 2048u, 4096u})
            places.emplace_back(kUsualBackupSector, bps);
    for (const auto& [sector, bps] : places) {
        const auto bytes = v.read(sector * bps, kBootBytes);
        if (!bytes) continue;
        Geometry g = fat::bootFields(*bytes);
        if (g.bytesPerSector != bps || g.backupBootSector != sector) continue;
        const std::string geometryFault = fat::checkGeometry(g);
        std::string why;
        if (!fat::hasBootSignature(*bytes))
            why = "lacks its boot signature";
        else if (!geometryFault.empty())
            why = "fails its checks (" + (basicFieldFault(g).empty() ? geometryFault : basicFieldFault(g)) +
                  ")";
        else if (g.fatBits != 32)
            why = "describes a FAT" + std::to_string(g.fatBits) + " volume";
        else if (!firstFatSector(v, g))
            why = "places a FAT that does not begin like one";
        if (why.empty()) return BackupBoot{g, sector};
        if (fault && fault->empty()) *fault = "its backup at sector " + std::to_string(sector) + " " + why;
    }
    return std::nullopt;
}

// What a boot sector that fails says against itself, for its line.
std::string bootSectorFault(std::span<const std::byte> bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }))
        return "is blank";
    Geometry g = fat::bootFields(bytes);
    if (const std::string basic = basicFieldFault(g); !basic.empty())
        return "fails its checks (" + basic + ")";
    if (const std::string geometry = fat::checkGeometry(g); !geometry.empty())
        return "fails its checks (" + geometry + ")";
    if (!fat::hasBootSignature(bytes)) return "lacks its boot signature (55 AA at byte 510)";
    return "";
}

// The fields two boot sectors disagree on, for a line: "sectors per FAT 1010
// against 1009".
std::string fieldsDisagreeing(const Geometry& a, const Geometry& b) {
    std::string out;
    const auto compare = [&](const char* name, std::uint64_t x, std::uint64_t y) {
        if (x != y)
            out += (out.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(x) + " against " +
                   std::to_string(y);
    };
    compare("bytes per sector", a.bytesPerSector, b.bytesPerSector);
    compare("sectors per cluster", a.sectorsPerCluster, b.sectorsPerCluster);
    compare("reserved sectors", a.reservedSectors, b.reservedSectors);
    compare("FAT count", a.fatCount, b.fatCount);
    compare("root entry count", a.rootEntryCount, b.rootEntryCount);
    compare("total sectors", a.totalSectors, b.totalSectors);
    compare("media", a.media, b.media);
    compare("sectors per FAT", a.sectorsPerFat, b.sectorsPerFat);
    compare("16-bit sectors per FAT", a.sectorsPerFat16, b.sectorsPerFat16);
    compare("version", a.version, b.version);
    compare("root cluster", a.rootClusterField, b.rootClusterField);
    return out;
}

// Whether a sector bears a FAT boot sector's marks (a jump and a FAT type
// name), so that a volume no copy of it could be read is named for what it was.
bool bearsFatMarks(std::span<const std::byte> bytes) {
    const auto named = [&](std::size_t at) { return std::memcmp(bytes.data() + at, "FAT", 3) == 0; };
    const auto jump = static_cast<std::uint8_t>(bytes[boot::kJump]);
    return (jump == 0xEB || jump == 0xE9) && (named(boot::kFat16TypeName) || named(boot::kFat32TypeName));
}

// With its boot sector unreadable, a FAT12 or FAT16 volume (which keeps no
// copy of it) still shows where its two FATs begin: a media byte and set
// bits, the same at a sector one FAT's length later. The sectors of the two.
std::optional<std::pair<std::uint64_t, std::uint64_t>> mirroredFats(const VolumeBytes& v) {
    constexpr std::uint64_t kSector = 512, kMaxReserved = 64, kMaxFatSectors = 256, kCompared = 16;
    for (std::uint64_t first = 1; first <= kMaxReserved; ++first) {
        const auto head = v.read(first * kSector, kCompared);
        if (!head) continue;
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>((*head)[i]); };
        if (!validMedia(b(0)) || b(1) != 0xFF || (b(2) & 0xF0) != 0xF0 ||
            std::all_of(head->begin(), head->end(), [](std::byte x) { return x == std::byte{0xFF}; }))
            continue;
        for (std::uint64_t second = first + 1; second <= first + kMaxFatSectors; ++second) {
            const auto other = v.read(second * kSector, kCompared);
            if (other && *other == *head) return std::pair{first, second};
        }
    }
    return std::nullopt;
}

}  // namespace

std::string fat::probe(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < kBootBytes) return {};
    const std::vector<std::byte> bytes = source.read(offset, kBootBytes, false);
    Geometry g = fat::bootFields(bytes);
    if (fat::hasBootSignature(bytes)) return basicFieldFault(g).empty() ? "FAT" : "";
    // The signature is only a mark: a boot sector without it whose fields
    // hold together, and whose first FAT begins as they say, is FAT's own.
    const VolumeBytes v{source, offset, length};
    return fat::checkGeometry(g).empty() && firstFatSector(v, g) ? "FAT" : "";
}

// A FAT32 volume whose boot sector is lost is read through its backup; one
// that still bears FAT marks without a copy is named with what failed.
CopyProbe fat::probeCopy(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < kBootBytes) return {};
    const VolumeBytes v{source, offset, length};
    const auto primary = v.read(0, kBootBytes);
    std::optional<Geometry> primaryFields;
    if (primary) primaryFields = fat::bootFields(*primary);
    std::string backupFault;
    if (findBackupBoot(v, primaryFields ? &*primaryFields : nullptr, &backupFault)) return {"FAT", {}};
    const bool primaryMarked = primary && bearsFatMarks(*primary);
    if (!primary && backupFault.empty()) {
        // Nothing names the volume; its FATs still say it is FAT's.
        const auto fats = mirroredFats(v);
        if (!fats) return {};
        return {
            {},
            "FAT boot sector is unreadable, and no backup boot sector at sector 6 holds together (FAT12 and "
            "FAT16 keep none), though two FATs begin at sectors " +
                std::to_string(fats->first) + " and " + std::to_string(fats->second) +
                "; no copy of it could be read"};
    }
    if (!primaryMarked && backupFault.empty()) return {};
    std::string text =
        "FAT boot sector " + (primary ? bootSectorFault(*primary) : std::string("is unreadable"));
    if (primary && bootSectorFault(*primary) == "lacks its boot signature (55 AA at byte 510)")
        text += " and the FAT its fields place does not begin like one";
    if (!backupFault.empty()) text += ", and " + backupFault;
    return {{}, text + "; no copy of it could be read"};
}

Geometry FatReader::chooseBootSector() {
    const VolumeBytes v{source_, volume_.offset, volume_.length};
    const auto primary = v.read(0, kBootBytes);
    Geometry fields;
    std::string fault = "filesystem metadata overlaps unreadable source bytes";
    if (primary) {
        fields = fat::bootFields(*primary);
        fault = fat::checkGeometry(fields);
    }
    const bool signature = primary && fat::hasBootSignature(*primary);
    // Only FAT32 keeps a backup; a boot sector that fails may have been one.
    if (fault.empty() && signature && fields.fatBits < 32) return fields;
    // A sound boot sector is compared only with the backup it names: a
    // volume made without one may keep an older volume's at sector 6.
    const bool sound = fault.empty() && signature;
    const std::optional<BackupBoot> backup = findBackupBoot(v, primary ? &fields : nullptr, nullptr, sound);
    if (sound) {
        if (!backup) return fields;
        const std::string disagreement = fieldsDisagreeing(fields, backup->geometry);
        if (disagreement.empty()) return fields;
        // One of the two was changed: the one whose FAT copies lie where it
        // places them is read; between two that both do, the backup, which
        // writers leave alone once the volume is made.
        const bool primaryHolds = fatRegionHolds(v, fields);
        const bool backupHolds = fatRegionHolds(v, backup->geometry);
        const bool usePrimary = primaryHolds && !backupHolds;
        issues_.addVolumeReadThrough(
            "FAT boot sector and its backup at sector " + std::to_string(backup->sector) + " disagree (" +
                disagreement + "); the volume was read through the " +
                (usePrimary                     ? "boot sector, whose FAT copies lie where it places them"
                 : backupHolds && !primaryHolds ? "backup, whose FAT copies lie where it places them"
                                                : "backup") +
                ", and no file on it is called intact",
            kSettledDetail);
        return usePrimary ? fields : backup->geometry;
    }
    if (backup) {
        issues_.addVolumeReadThrough(
            "FAT boot sector " + (primary ? bootSectorFault(*primary) : std::string("is unreadable")) +
                "; the volume was read through its backup at sector " + std::to_string(backup->sector) +
                ", and no file on it is called intact",
            "read through the FAT backup boot sector");
        return backup->geometry;
    }
    if (fault.empty() && firstFatSector(v, fields)) {
        issues_.addVolumeReadThrough(
            "FAT boot sector lacks its boot signature (55 AA at byte 510); its fields hold together and the "
            "volume is read through them, and no file on it is called intact",
            "read through a FAT boot sector that lacks its boot signature");
        return fields;
    }
    if (!primary) throw ToolError(fault);
    throw ToolError(fault.empty() ? kNotFat : fault);
}

void FatReader::settleFatRegion(Geometry& g) {
    const VolumeBytes v{source_, volume_.offset, volume_.length};
    const auto first = firstFatSector(v, g);
    if (!first || fatCopiesFit(v, g, *first, g.fatCount, g.sectorsPerFat)) return;
    const std::uint64_t bps = g.bytesPerSector;
    const auto after = v.read((g.reservedSectors + g.fatCount * g.sectorsPerFat) * bps, bps);
    const bool rootInFat = after && copyOfFirstFat(*after, *first, g);
    const std::optional<std::uint64_t> distance = secondFatDistance(v, g, *first);
    Geometry settled = g;
    if (distance) {
        settled.fatCount = 2;
        settled.sectorsPerFat = *distance;
        if (g.sectorsPerFat16 != 0) settled.sectorsPerFat16 = static_cast<std::uint16_t>(*distance);
    }
    // The copies lie where the fields say: what follows them was overwritten,
    // and the listings say so.
    if (distance && settled.fatCount == g.fatCount && settled.sectorsPerFat == g.sectorsPerFat) return;
    if (!distance || (g.sectorsPerFat16 != 0 && *distance > 0xFFFF) || !fat::checkGeometry(settled).empty() ||
        !fatCopiesFit(v, settled, *first, settled.fatCount, settled.sectorsPerFat)) {
        // Without fields that hold, a root read from FAT bytes would be garbage.
        if (rootInFat)
            throw ToolError(
                "FAT boot sector places the root directory inside a copy of the FAT, and no FAT count or "
                "size "
                "that holds could be found");
        return;
    }
    std::string settledFields;
    if (settled.fatCount != g.fatCount)
        settledFields =
            "FAT count " + std::to_string(settled.fatCount) + " (it says " + std::to_string(g.fatCount) + ")";
    if (settled.sectorsPerFat != g.sectorsPerFat)
        settledFields += (settledFields.empty() ? "" : " and ") + std::to_string(settled.sectorsPerFat) +
                         " sectors per FAT (it says " + std::to_string(g.sectorsPerFat) + ")";
    issues_.addVolumeReadThrough("FAT boot sector's fields do not hold: the second copy of the FAT begins " +
                                     std::to_string(*distance) +
                                     " sectors after the first; the volume was read with " + settledFields +
                                     ", and no file on it is called intact",
                                 kSettledDetail);
    g = settled;
}

void FatReader::settleDataStart(Geometry& g) {
    const VolumeBytes v{source_, volume_.offset, volume_.length};
    const FolderFit declared = rootFoldersFit(v, g);
    const std::uint64_t bps = g.bytesPerSector;
    if (g.fatBits < 32 && g.rootEntryCount * 32 % bps != 0) {
        // A root that does not fill whole sectors: the data region begins
        // after its last whole sector or after the partial one, and the
        // folders' "." and ".." records show which.
        Geometry down = g;
        down.rootDirectorySectors = g.rootEntryCount * 32 / bps;
        FolderFit downFit;
        if (down.rootDirectorySectors != 0 && fat::checkGeometry(down).empty())
            downFit = rootFoldersFit(v, down);
        const bool takeDown = downFit.fitting > declared.fitting;
        const FolderFit& fit = takeDown ? downFit : declared;
        if (takeDown) g = down;
        issues_.addVolumeReadThrough(
            "FAT boot sector's root entry count (" + std::to_string(g.rootEntryCount) +
                ") does not fill whole sectors; the data region was taken to begin at sector " +
                std::to_string(g.firstDataSector()) +
                (fit.fitting != 0
                     ? ", where " + std::to_string(fit.fitting) + " of the " + std::to_string(fit.folders) +
                           " folders of the root tested begin with their . and .. records"
                     : std::string(", as the count rounded up places it")) +
                ", and no file on the volume is called intact",
            kSettledDetail);
        return;
    }
    if (declared.folders >= 2 && declared.fitting == 0)
        issues_.addVolumeReadThrough(
            "none of the " + std::to_string(declared.folders) +
                " folders of the FAT root tested begin with their . and .. records where the boot sector "
                "places "
                "the data region (sector " +
                std::to_string(g.firstDataSector()) +
                "); the volume is read through it, and no file on it is called intact",
            "read through a FAT data region that its folders do not confirm");
}

}  // namespace tvn
