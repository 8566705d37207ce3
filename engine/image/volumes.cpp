#include "image/volumes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "filesystems/ext/ext_reader.h"
#include "image/derived_sources.h"
#include "image/registry.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/uuid_text.h"

namespace tvn {

namespace {

constexpr std::size_t kMaxVolumes = 256;

const unsigned char* bytes(const std::vector<std::byte>& v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

// The FAT label: 11 bytes, cut at NUL, refused whole when it holds a byte of
// 0x80 or more (an OEM code page this cannot decode), blanks trimmed.
std::string fatLabel(const unsigned char* p) {
    std::string label;
    for (int i = 0; i < 11 && p[i] != 0; ++i) {
        if (p[i] >= 0x80) return {};
        if (p[i] < 0x20 || p[i] == 0x7F) continue;
        label += static_cast<char>(p[i]);
    }
    const auto first = label.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    label = label.substr(first, label.find_last_not_of(' ') - first + 1);
    return label == "NO NAME" ? std::string{} : label;
}

void identifyFat(ImageSource& source, ImageVolume& volume, std::uint64_t bootAt) {
    const std::vector<std::byte> boot = source.read(volume.offset + bootAt, 512, false);
    const unsigned char* b = bytes(boot);
    const std::size_t signature = loadLe16(b + 22) != 0 ? 38 : 66;
    if (b[signature] != 0x28 && b[signature] != 0x29) return;
    volume.volumeUuid = formatVolumeSerial32(loadLe32(b + signature + 1));
    if (b[signature] != 0x29) return;
    const std::string label = fatLabel(b + signature + 5);
    if (!label.empty()) volume.volumeLabel = label;
}

void identifyIso9660(ImageSource& source, ImageVolume& volume) {
    for (std::uint64_t k = 0; k < 16; ++k) {
        const std::uint64_t at = 32'768 + 2'048 * k;
        if (at + 2'048 > volume.length) return;
        const std::vector<std::byte> descriptor = source.read(volume.offset + at, 2'048, false);
        const unsigned char* d = bytes(descriptor);
        if (std::memcmp(d + 1, "CD001", 5) != 0 || d[0] == 255) return;
        if (d[0] == 1) {
            volume.volumeLabel = sanitizeVolumeLabel(descriptor.data() + 40, 32);
            return;
        }
    }
}

// Whether the volume's own driver recognises its primary signature: a volume
// known only by a copy holds other bytes where its primary was (damage, or an
// older volume's), which name nothing.
bool ownSignatureHolds(ImageSource& source, const ImageVolume& volume) {
    const FilesystemDriver* driver =
        volume.driver != nullptr ? volume.driver : driverNamed(volume.filesystem);
    if (driver == nullptr || driver->probe == nullptr) return false;
    try {
        return !driver->probe(source, volume.offset, volume.length).empty();
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return false;
    }
}

// Where the boot sector that names a FAT, exFAT or NTFS volume lies: the
// primary where the volume's own signature holds, else the copy its format
// keeps at a fixed place when that copy bears the format's name (FAT32's at
// sector 6, exFAT's backup region at sector 12, NTFS's in the last sector);
// else none, and the volume goes unnamed.
std::optional<std::uint64_t> namingBootSector(ImageSource& source, const ImageVolume& volume) {
    if (ownSignatureHolds(source, volume)) return 0;
    std::vector<std::pair<std::uint64_t, std::pair<std::size_t, const char*>>> copies;
    if (volume.filesystem == "FAT") copies = {{6 * 512, {82, "FAT32   "}}, {6 * 4096, {82, "FAT32   "}}};
    if (volume.filesystem == "exFAT") copies = {{12 * 512, {3, "EXFAT   "}}, {12 * 4096, {3, "EXFAT   "}}};
    if (volume.filesystem == "NTFS" && volume.length >= 1024)
        copies = {{volume.length - 512, {3, "NTFS    "}}};
    for (const auto& [at, name] : copies) {
        if (at + 512 > volume.length) continue;
        try {
            const std::vector<std::byte> boot = source.read(volume.offset + at, 512, false);
            if (std::memcmp(bytes(boot) + name.first, name.second, 8) == 0 && bytes(boot)[510] == 0x55 &&
                bytes(boot)[511] == 0xAA)
                return at;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
        }
    }
    return std::nullopt;
}

void identify(ImageSource& source, ImageVolume& volume) {
    const std::string& fs = volume.filesystem;
    const bool ext = fs == "ext2/3/4" || fs == "ext2" || fs == "ext3" || fs == "ext4";
    const bool bootSector = fs == "FAT" || fs == "NTFS" || fs == "exFAT";
    std::optional<std::uint64_t> boot;
    if (bootSector) {
        boot = namingBootSector(source, volume);
        if (!boot) return;
    } else if (!ext && fs != "ISO 9660" && !ownSignatureHolds(source, volume)) {
        return;
    }
    if (fs == "FAT" && volume.length >= 512) {
        identifyFat(source, volume, *boot);
    } else if (fs == "NTFS" && volume.length >= 512) {
        const std::vector<std::byte> sector = source.read(volume.offset + *boot, 512, false);
        const std::uint64_t serial = loadLe64(bytes(sector) + 72);
        char text[17];
        std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(serial));
        volume.volumeUuid = serial == 0 ? std::string{} : std::string(text);
    } else if (fs == "exFAT" && volume.length >= 512) {
        const std::vector<std::byte> sector = source.read(volume.offset + *boot, 512, false);
        volume.volumeUuid = formatVolumeSerial32(loadLe32(bytes(sector) + 100));
    } else if (ext && volume.length >= 2'048) {
        // A volume known by a copy of its superblock is named by that copy,
        // not by what lies where its primary was.
        const std::vector<std::byte> super = extIdentitySuperblock(source, volume.offset, volume.length);
        if (super.empty()) return;
        volume.volumeUuid = formatBeUuid(super.data() + 104);
        volume.volumeLabel = sanitizeVolumeLabel(super.data() + 120, 16);
    } else if (fs == "XFS" && volume.length >= 512) {
        const std::vector<std::byte> super = source.read(volume.offset, 512, false);
        volume.volumeUuid = formatBeUuid(super.data() + 32);
        volume.volumeLabel = sanitizeVolumeLabel(super.data() + 108, 12);
    } else if (fs == "Btrfs" && volume.length >= 66'096) {
        const std::vector<std::byte> super = source.read(volume.offset + 65'536, 560, false);
        volume.volumeUuid = formatBeUuid(super.data() + 32);
        volume.volumeLabel = sanitizeVolumeLabel(super.data() + 299, 256);
    } else if (fs == "ISO 9660" && volume.length >= 34'816) {
        identifyIso9660(source, volume);
    }
}

// What opening a volume's reader tells of it: whether its root lists, and the
// ranges it stands on: those its format wrote (its allocation less what its
// maker reserves without writing and the lead it leaves to boot code) and the
// structures its reader read to open it, list its root and count its
// allocation (a map that now lies under another volume counts nothing);
// absent when unknown.
struct VolumeTrial {
    bool lists = false;
    std::optional<std::vector<BadRegion>> written;
    std::uint64_t declaredBytes = 0;  // its size as made, where its reader knows it
};

constexpr std::size_t kMaxStructureRanges = 4096;

std::vector<BadRegion> subtractRanges(const std::vector<BadRegion>& from, std::vector<BadRegion> cut) {
    std::sort(cut.begin(), cut.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> out;
    for (const BadRegion& a : from) {
        std::uint64_t at = a.offset;
        const std::uint64_t end = a.offset + a.length;
        for (const BadRegion& c : cut) {
            if (at >= end) break;
            const std::uint64_t cutEnd = c.offset + c.length;
            if (cutEnd <= at || c.offset >= end) continue;
            if (c.offset > at) out.push_back({at, c.offset - at});
            at = std::max(at, cutEnd);
        }
        if (at < end) out.push_back({at, end - at});
    }
    return out;
}

bool overlapsRanges(const std::vector<BadRegion>& ranges, std::uint64_t offset, std::uint64_t length) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const BadRegion& r) {
        return r.offset < offset + length && offset < r.offset + r.length;
    });
}

VolumeTrial tryVolume(ImageSource& source, const ImageVolume& volume, bool withSpace) {
    VolumeTrial trial;
    if (volume.probe != FilesystemProbe::recognised || !filesystemReadable(volume)) return trial;
    RecordingSource recording(source, kMaxStructureRanges);
    std::unique_ptr<FilesystemReader> reader;
    try {
        reader = openFilesystem(recording, volume);
        (void)reader->list(reader->find(""));
        trial.lists = true;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return trial;
    }
    if (!withSpace) return trial;
    trial.declaredBytes = reader->declaredBytes();
    try {
        std::vector<BadRegion> cut = reader->reservedUnwrittenRanges();
        const std::uint64_t lead = std::min(volume.driver->unwrittenLead, volume.length);
        if (lead > 0) cut.push_back({volume.offset, lead});
        std::vector<BadRegion> stands = subtractRanges(reader->allocatedRanges(), std::move(cut));
        // What its listed entries hold counts too: a map a later write cleared
        // marks their clusters free.
        for (const BadRegion& r : reader->claimedRanges()) stands.push_back(r);
        for (const BadRegion& r : recording.takeRanges()) stands.push_back(r);
        trial.written = std::move(stands);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // Where it wrote is not known: every partition counts as over it.
    }
    return trial;
}

// Calls `visit` with the layout of each file of a volume, walked breadth
// first through at most kMaxSharedWalk entries; a folder or file that cannot
// be read is passed over. Stops when `visit` returns true, and says so.
constexpr std::size_t kMaxSharedWalk = 20'000;

template <typename Visit>
bool anyFileLayout(ImageSource& source, const ImageVolume& volume, const Visit& visit) {
    try {
        const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, volume);
        std::vector<ImageFile> pending{reader->find("")};
        std::size_t seen = 0;
        for (std::size_t next = 0; next < pending.size() && seen < kMaxSharedWalk; ++next) {
            std::vector<ImageFile> children;
            try {
                children = reader->list(pending[next]);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                continue;
            }
            for (ImageFile& child : children) {
                if (++seen > kMaxSharedWalk) break;
                if (child.directory) {
                    pending.push_back(std::move(child));
                    continue;
                }
                try {
                    if (visit(reader->layout(child))) return true;
                } catch (const CancelledError&) {
                    throw;
                } catch (const ToolError&) {
                }
            }
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
    }
    return false;
}

// Whether the whole-disk volume's own files show that a partition is part of
// it: one of its files holds the partition's bytes whole (a disc's boot image
// that a hybrid's table names), or the partition's volume shares a file's
// bytes with it (a hybrid disc's second tree over the same data).
bool partitionIsPartOf(ImageSource& source, const ImageVolume& whole, const ImageVolume& partition) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    const bool holdsWhole = anyFileLayout(source, whole, [&](const FileLayout& layout) {
        for (const FileExtent& e : layout.extents) {
            if (e.zero || e.unavailable || e.decoder || e.length == 0) continue;
            if (e.imageOffset <= partition.offset &&
                partition.offset + partition.length <= e.imageOffset + e.length)
                return true;
            if (pieces.size() < kMaxSharedWalk) pieces.emplace_back(e.imageOffset, e.length);
        }
        return false;
    });
    if (holdsWhole) return true;
    if (pieces.empty() || partition.probe != FilesystemProbe::recognised || !filesystemReadable(partition))
        return false;
    std::sort(pieces.begin(), pieces.end());
    return anyFileLayout(source, partition, [&](const FileLayout& layout) {
        return std::any_of(layout.extents.begin(), layout.extents.end(), [&](const FileExtent& e) {
            return !e.zero && !e.unavailable && !e.decoder && e.length != 0 &&
                   std::binary_search(pieces.begin(), pieces.end(), std::make_pair(e.imageOffset, e.length));
        });
    });
}

std::string partitionText(const ImageVolume& volume) {
    return "partition " + std::to_string(volume.number) + " (" + volume.filesystem + ")";
}

// A whole-disk volume beside the partitions of a table that holds together.
// Where a partition lies over what the whole-disk volume wrote, or inside the
// space between what it wrote (its free space: both cannot be in use), and
// none of its files shows that partition to be part of it, that volume is an
// earlier one, or of an order not known: it is offered after the partitions,
// read as though every partition's bytes were unreadable, with a line naming
// the partition; or, where its structures do not hold together, left out. A
// partition of its own format that is part of it is that volume itself (a
// hybrid disc's second tree), which is then not offered again.
void settleWholeDisk(ImageSource& source, ImageVolume whole, std::vector<ImageVolume>& volumes) {
    const VolumeTrial trial = tryVolume(source, whole, true);
    // Its space: from the first byte it wrote to the last, or to the end of
    // the size it was made with.
    std::optional<BadRegion> span;
    if (trial.written && !trial.written->empty()) {
        std::uint64_t first = ~std::uint64_t{0}, end = 0;
        for (const BadRegion& r : *trial.written) {
            first = std::min(first, r.offset);
            end = std::max(end, r.offset + r.length);
        }
        end = std::max(end, whole.offset + std::min(trial.declaredBytes, whole.length));
        span = BadRegion{first, end - first};
    }
    const ImageVolume* over = nullptr;    // over what it wrote
    const ImageVolume* inside = nullptr;  // in its space only
    bool itself = false;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        volumes[i].number = static_cast<std::uint32_t>(i + 1);
        const ImageVolume& v = volumes[i];
        if (v.probe != FilesystemProbe::recognised) continue;
        const bool overlaps = !trial.written || overlapsRanges(*trial.written, v.offset, v.length);
        const bool within = span && overlapsRanges({*span}, v.offset, v.length);
        const bool sameFormat = v.filesystem == whole.filesystem;
        if (!(overlaps && over == nullptr) && !(within && inside == nullptr) && !sameFormat) continue;
        if (trial.lists && partitionIsPartOf(source, whole, v)) {
            itself = itself || sameFormat;
            continue;
        }
        if (overlaps && over == nullptr) over = &v;
        if (within && inside == nullptr) inside = &v;
    }
    if (over == nullptr && inside == nullptr) {
        if (!itself) volumes.push_back(std::move(whole));
        return;
    }
    const std::string what =
        over != nullptr ? "the disk also bears the signature of a whole-disk " + whole.filesystem +
                              " volume, whose structures " + partitionText(*over) +
                              " overlaps: it is an earlier volume's, made before the partition table"
                        : "the disk also bears the signature of a whole-disk " + whole.filesystem +
                              " volume, in whose space " + partitionText(*inside) +
                              " lies: the two cannot both be in use, and which was made last is not known";
    // One that does not hold together is leftover bytes: nothing of it is read.
    if (!trial.lists) return;
    for (const ImageVolume& v : volumes) whole.foreignRanges.push_back({v.offset, v.length});
    std::sort(whole.foreignRanges.begin(), whole.foreignRanges.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    whole.probeNotes.push_back(what +
                               "; it is read as a volume of its own, and none of its entries whose "
                               "bytes lie in a partition is intact");
    volumes.push_back(std::move(whole));
}

// Each reading that holds together beside the one taken, where nothing showed
// which volume came last, is offered as a volume of its own over the same
// bytes, read as though what the taken volume stands on were unreadable.
void offerOtherReadings(ImageSource& source, std::vector<ImageVolume>& volumes) {
    const std::size_t taken = volumes.size();
    for (std::size_t i = 0; i < taken; ++i)
        for (const auto& [driver, name] : volumes[i].otherReadings) {
            if (volumes.size() >= kMaxVolumes) return;
            ImageVolume other;
            other.offset = volumes[i].offset;
            other.length = volumes[i].length;
            other.filesystem = name;
            other.probe = FilesystemProbe::recognised;
            other.driver = driver;
            other.partitionScheme = volumes[i].partitionScheme;
            other.partitionName = volumes[i].partitionName;
            other.partitionGuid = volumes[i].partitionGuid;
            const VolumeTrial trial = tryVolume(source, volumes[i], true);
            other.foreignRanges = volumes[i].foreignRanges;
            if (trial.written)
                other.foreignRanges.insert(other.foreignRanges.end(), trial.written->begin(),
                                           trial.written->end());
            else
                other.foreignRanges.push_back({other.offset, other.length});
            other.probeNotes.push_back(
                "the bytes of volume " + std::to_string(i + 1) + " (" + volumes[i].filesystem +
                ") are also read as " + name +
                ", whose structures hold together too; which of the two volumes was made "
                "last is not known, and none of this reading's entries whose bytes lie in "
                "the " +
                volumes[i].filesystem + " volume's space is intact");
            volumes.push_back(std::move(other));
        }
}

bool invisibleCharacter(std::uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string formatVolumeSerial32(std::uint32_t serial) {
    if (serial == 0) return {};
    char text[10];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return text;
}

std::string formatBeUuid(const std::byte* raw) {
    return uuidIsNil(raw) ? std::string() : uuidText(raw, UuidLayout::textOrder);
}

std::string sanitizeVolumeLabel(const std::byte* raw, std::size_t maxLength) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw);
    const std::size_t n = strnlen(reinterpret_cast<const char*>(b), maxLength);
    std::string out;
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            if (c >= 0x20 && c <= 0x7E) out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && continuation(b[i + 1])) {
            length = 2;
            cp = (c & 0x1Fu) << 6 | (b[i + 1] & 0x3Fu);
        } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && continuation(b[i + 1]) && continuation(b[i + 2])) {
            cp = (c & 0x0Fu) << 12 | (b[i + 1] & 0x3Fu) << 6 | (b[i + 2] & 0x3Fu);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) length = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && i + 3 < n && continuation(b[i + 1]) && continuation(b[i + 2]) &&
                   continuation(b[i + 3])) {
            cp = (c & 0x07u) << 18 | (b[i + 1] & 0x3Fu) << 12 | (b[i + 2] & 0x3Fu) << 6 | (b[i + 3] & 0x3Fu);
            if (cp >= 0x10000 && cp <= 0x10FFFF) length = 4;
        }
        if (length == 0) {
            ++i;
            continue;
        }
        if (!invisibleCharacter(cp)) out.append(reinterpret_cast<const char*>(b + i), length);
        i += length;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    const auto first = out.find_first_not_of(' ');
    return first == std::string::npos ? std::string{} : out.substr(first);
}

void populateVolumeIdentity(ImageSource& source, ImageVolume& volume) {
    try {
        identify(source, volume);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // Unreadable or short metadata: the identity stays as it was.
    }
}

VolumeDiscovery discoverImageVolumes(ImageSource& source, std::uint32_t sectorSize) {
    if (sectorSize != 512 && sectorSize != 2048 && sectorSize != 4096)
        throw ToolError("unsupported partition sector size");
    if (source.size() < sectorSize) throw ToolError("partition outside image bounds");

    ImageVolume whole;
    whole.number = 1;
    whole.length = source.size() / sectorSize * sectorSize;
    probeVolume(source, whole);

    VolumeDiscovery found;
    std::vector<ImageVolume>& volumes = found.volumes;
    if (whole.probe != FilesystemProbe::recognised) {
        try {
            found = detail::partitionTableVolumes(source, sectorSize);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            // A damaged filesystem's boot sector can look like a partition
            // table: the error says what the image, read as one volume, lacks
            // too. Where capture gaps hide its first sectors, the image is one
            // lost volume with its line; a source that cannot serve its bytes
            // at all (a damaged archive) is no volume's fault.
            if (whole.probeNotes.empty()) throw;
            const bool captureGap =
                !source.gaps(0, std::min<std::uint64_t>(source.size(), 34 * sectorSize)).empty();
            if (whole.probe != FilesystemProbe::unreadableMetadata || !captureGap)
                throw ToolError(std::string(e.what()) + "; read as one volume: " + whole.probeNotes.front());
            found = {};
        }
        if (volumes.empty()) volumes.push_back(whole);
    } else {
        std::optional<VolumeDiscovery> table;
        try {
            table = detail::partitionTableVolumes(source, sectorSize);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // A filesystem that merely leaves room for a table, or whose boot
            // sector looks like one.
        }
        // A table beside a format that never shares its disk with one is read
        // only where it holds together: a partition other than the whole
        // volume holds a volume that opens (a boot sector's code never does).
        bool tableHolds = table && !table->volumes.empty();
        if (tableHolds && !whole.driver->coexistsWithPartitionTable)
            tableHolds = std::any_of(table->volumes.begin(), table->volumes.end(), [&](const ImageVolume& v) {
                return v.offset != whole.offset && tryVolume(source, v, false).lists;
            });
        if (tableHolds) found = std::move(*table);
        bool replaced = false;
        for (ImageVolume& volume : volumes) {
            if (volume.offset == 0) {
                volume = whole;
                replaced = true;
                break;
            }
        }
        if (volumes.empty())
            volumes.push_back(whole);
        else if (!replaced)
            settleWholeDisk(source, whole, volumes);
        if (volumes.size() > kMaxVolumes) found = {{whole}, {}};
    }
    offerOtherReadings(source, volumes);
    for (std::size_t i = 0; i < volumes.size(); ++i) volumes[i].number = static_cast<std::uint32_t>(i + 1);
    for (ImageVolume& volume : volumes) populateVolumeIdentity(source, volume);
    for (VolumeIssue& issue : found.issues)
        issue.volume = std::clamp<std::uint32_t>(issue.volume, 1, static_cast<std::uint32_t>(volumes.size()));
    for (const ImageVolume& volume : volumes)
        for (const std::string& note : volume.probeNotes) found.issues.push_back({volume.number, note});
    return found;
}

std::vector<ImageVolume> imageVolumes(ImageSource& source, std::uint32_t sectorSize) {
    return discoverImageVolumes(source, sectorSize).volumes;
}

}  // namespace tvn
