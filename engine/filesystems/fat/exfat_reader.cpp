#include "filesystems/fat/exfat_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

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

std::uint8_t at(const std::vector<std::byte>& b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t rotateAdd32(std::uint32_t sum, std::uint8_t byte) {
    return ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + byte;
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
                                         .probe = &ExfatReader::probe,
                                         .open = &openExfat,
                                         .coexistsWithPartitionTable = false};
    return driver;
}

std::string ExfatReader::probe(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < kBootSectorBytes) return {};
    const auto boot = source.read(offset, kBootSectorBytes, false);
    return std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0 ? "exFAT" : "";
}

ExfatReader::ExfatReader(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < kBootSectorBytes) throw ToolError(kOutsideVolume);
    const auto boot = source_.read(volume_.offset, kBootSectorBytes, false);
    const std::uint32_t sectorShift = at(boot, 108);
    const std::uint32_t clusterShift = at(boot, 109);
    const bool zeroField =
        std::all_of(boot.begin() + 11, boot.begin() + 64, [](std::byte b) { return b == std::byte{0}; });
    if (std::memcmp(boot.data() + 3, "EXFAT   ", 8) != 0 || at(boot, 0) != 0xEB || at(boot, 1) != 0x76 ||
        at(boot, 2) != 0x90 || at(boot, 510) != 0x55 || at(boot, 511) != 0xAA ||
        loadLe16(&boot[104]) != 0x0100 || sectorShift < 9 || sectorShift > 12 ||
        clusterShift > 25 - sectorShift || !zeroField)
        throw ToolError("invalid exFAT boot sector");
    if (at(boot, 110) != 1 || (loadLe16(&boot[106]) & 1))
        throw ToolError("two-FAT transactional exFAT volumes are not supported");

    bytesPerSector_ = 1u << sectorShift;
    bytesPerCluster_ = 1u << (sectorShift + clusterShift);
    const std::uint64_t regionBytes = kBootRegionSectors * bytesPerSector_;
    if (volume_.length < regionBytes) throw ToolError(kOutsideVolume);
    const auto region = source_.read(volume_.offset, regionBytes, false);
    std::uint32_t checksum = 0;
    for (std::size_t i = 0; i < 11ull * bytesPerSector_; ++i)
        if (i != 106 && i != 107 && i != 112) checksum = rotateAdd32(checksum, at(region, i));
    for (std::size_t i = 11ull * bytesPerSector_; i < regionBytes; i += 4)
        if (loadLe32(&region[i]) != checksum) throw ToolError("exFAT boot checksum mismatch");

    const std::uint64_t volumeSectors = loadLe64(&boot[72]);
    const std::uint64_t fatOffsetSectors = loadLe32(&boot[80]);
    const std::uint64_t fatLengthSectors = loadLe32(&boot[84]);
    const std::uint64_t heapOffsetSectors = loadLe32(&boot[88]);
    clusterCount_ = loadLe32(&boot[92]);
    if (volumeSectors > volume_.length / bytesPerSector_ || fatOffsetSectors < 24 || fatLengthSectors == 0 ||
        fatOffsetSectors + fatLengthSectors > heapOffsetSectors || volumeSectors <= heapOffsetSectors ||
        clusterCount_ < 1 || clusterCount_ > 0xFFFFFFF5 ||
        clusterCount_ << clusterShift > volumeSectors - heapOffsetSectors ||
        clusterCount_ * 4 + 8 > fatLengthSectors * bytesPerSector_)
        throw ToolError("invalid exFAT geometry");
    fatOffset_ = fatOffsetSectors * bytesPerSector_;
    clusterHeapOffset_ = heapOffsetSectors * bytesPerSector_;
    rootCluster_ = loadLe32(&boot[96]);
    if (!validCluster(rootCluster_)) throw ToolError(kInvalidCluster);
    readSystemMetadata();
}

void ExfatReader::readSystemMetadata() {
    rootDirectory_ = metadata(rootCluster_, std::nullopt, false, kMaxDirectoryBytes);
    if (rootDirectory_.size() < 32) throw ToolError(kBadSystemMetadata);

    std::optional<SystemStream> bitmap;
    std::optional<SystemStream> upcase;
    const std::size_t entries = rootDirectory_.size() / 32;
    for (std::size_t i = 0; i < entries;) {
        const std::byte* entry = rootDirectory_.data() + i * 32;
        const auto type = static_cast<std::uint8_t>(entry[0]);
        if (type == 0x00) break;
        const SystemStream stream{loadLe32(entry + 20), loadLe64(entry + 24), loadLe32(entry + 4)};
        if (!(type & 0x80) || type == 0x83) {
            ++i;
        } else if (type == 0x85 || (type & 0x60) == 0x20) {
            const std::size_t setEntries = static_cast<std::uint8_t>(entry[1]) + 1ull;
            if (setEntries > entries - i) throw ToolError("truncated exFAT entry set");
            i += setEntries;
        } else if (type == 0x82) {
            if (upcase) throw ToolError("duplicate exFAT up-case table");
            upcase = stream;
            ++i;
        } else if (type == 0x81) {
            if ((static_cast<std::uint8_t>(entry[1]) & 1) || bitmap)
                throw ToolError("invalid or duplicate exFAT allocation bitmap");
            bitmap = stream;
            ++i;
        } else {
            throw ToolError("unsupported critical exFAT root entry");
        }
    }
    if (!bitmap || !upcase || bitmap->length < (clusterCount_ + 7) / 8 || upcase->length == 0 ||
        upcase->length % 2 != 0)
        throw ToolError(kBadSystemMetadata);

    std::vector<std::byte> bitmapBytes =
        metadata(bitmap->firstCluster, bitmap->length, false, kMaxBitmapBytes);
    allocationBitmap_ = std::move(bitmapBytes);
    // With the bitmap in place, the clusters of the bitmap and the root must be in use.
    metadata(bitmap->firstCluster, bitmap->length, false, kMaxBitmapBytes);
    rootDirectory_ = metadata(rootCluster_, std::nullopt, false, kMaxDirectoryBytes);

    const auto table = metadata(upcase->firstCluster, upcase->length, false, kMaxUpcaseBytes);
    std::uint32_t checksum = 0;
    for (std::byte b : table) checksum = rotateAdd32(checksum, static_cast<std::uint8_t>(b));
    if (checksum != upcase->checksum) throw ToolError("exFAT up-case table checksum mismatch");
    expandUpcaseTable(table);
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

void ExfatReader::allocated(std::uint64_t cluster) const {
    if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
    if (allocationBitmap_.empty()) return;
    const std::uint64_t bit = cluster - 2;
    if (!(static_cast<std::uint8_t>(allocationBitmap_[bit / 8]) & (1u << (bit % 8))))
        throw ToolError("unallocated cluster in exFAT stream");
}

std::uint64_t ExfatReader::next(std::uint64_t cluster) {
    exfatSteps_.take();
    if (!validCluster(cluster)) throw ToolError(kInvalidCluster);
    if (!rangeInside(fatOffset_ + cluster * 4, 4, volume_.length)) throw ToolError(kOutsideVolume);
    const auto entry = source_.read(volume_.offset + fatOffset_ + cluster * 4, 4, false);
    const std::uint32_t value = loadLe32(entry.data());
    if (value == 0xFFFFFFFF) return 0;
    if (!validCluster(value)) throw ToolError(kInvalidCluster);
    return value;
}

std::vector<std::byte> ExfatReader::metadata(std::uint64_t first, std::optional<std::uint64_t> length,
                                             bool contiguous, std::uint64_t limit) {
    if (length && *length > limit) throw ToolError("exFAT metadata exceeds reader limit");
    std::vector<std::byte> out;
    if (length && *length == 0) return out;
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
            if (!rangeInside(offset, piece, volume_.length)) throw ToolError(kOutsideVolume);
            const auto bytes = source_.read(volume_.offset + offset, piece, false);
            out.insert(out.end(), bytes.begin(), bytes.end());
            done += piece;
        }
        if (length && out.size() == *length) return out;
        const std::uint64_t following = contiguous ? cluster + 1 : next(cluster);
        if (following == 0) {
            if (length) throw ToolError("short exFAT metadata chain");
            return out;
        }
        cluster = following;
    }
}

ImageFile ExfatReader::find(const std::string& path) {
    ImageFile root;
    root.directory = true;
    root.id = rootCluster_;
    return findByListing(path, root, [this](const ImageFile& d) { return list(d); });
}

FileLayout ExfatReader::layout(const ImageFile& file) {
    FileLayout result;
    if (file.directory) return result;
    exfatSteps_.reset();
    const std::uint64_t validBytes = std::min(file.validDataLength, file.size);
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t cluster = file.id;
    std::uint64_t fileOffset = 0;
    bool failed = false;
    try {
        while (fileOffset < validBytes) {
            exfatSteps_.take();
            if (!visited.insert(cluster).second) throw ToolError("cyclic exFAT file chain");
            allocated(cluster);
            const std::uint64_t length = std::min<std::uint64_t>(bytesPerCluster_, validBytes - fileOffset);
            const std::uint64_t imageOffset = volume_.offset + clusterOffset(cluster);
            result.extents.push_back(imageExtent(imageOffset, fileOffset, length));
            appendSourceGaps(source_, result.gaps, imageOffset, length, fileOffset);
            fileOffset += length;
            if (fileOffset < validBytes) cluster = file.contiguous ? cluster + 1 : next(cluster);
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        failed = true;
        result.detail = e.what();
        result.gaps.push_back({fileOffset, validBytes - fileOffset});
    }
    if (fileOffset < validBytes)
        result.extents.push_back(absentExtent(fileOffset, validBytes - fileOffset, Absence::unavailable));
    if (validBytes < file.size)
        result.extents.push_back(absentExtent(validBytes, file.size - validBytes, Absence::zero));
    const std::uint64_t missing = gapTotal(result.gaps);
    if (failed && fileOffset == 0 && file.size != 0 && file.size == validBytes)
        result.state = FileState::metadataOnly;
    else if (missing != 0 && missing == file.size)
        result.state = FileState::missing;
    else if (missing != 0)
        result.state = FileState::partial;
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

}  // namespace tvn
