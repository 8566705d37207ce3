#include "filesystems/ext/ext_reader.h"

#include <algorithm>

#include "filesystems/common/path_resolver.h"
#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kSuperblockOffset = 1024;
constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint32_t kIncompatNeedsRecovery = 0x4;
constexpr std::uint32_t kIncompat64Bit = 0x80;
constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
constexpr std::uint32_t kIncompatInlineData = 0x8000;
// File types, extents, 64-bit, flexible groups, checksum seed, large directories,
// and inline data, which this reader reads from the inode itself.
constexpr std::uint32_t kIncompatSupported = 0x62C6 | kIncompatInlineData;
constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
constexpr std::uint32_t kRoCompatBigalloc = 0x200;
constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
constexpr std::uint32_t kCompatJournal = 0x4;
constexpr std::uint32_t kMaxGroups = 65'536;
constexpr std::size_t kMaxCachedBitmaps = 64;
constexpr std::size_t kMaxInodesPerOperation = 100'000;
constexpr std::size_t kMaxCachedInodes = 100'000;
constexpr std::uint64_t kMaxCachedInodeBytes = 64ull * 1024 * 1024;
constexpr std::uint32_t kInodeFlagInline = 0x10000000;
constexpr std::uint32_t kUnsupportedInodeFlags = 0x1D300B04;

std::uint16_t crc16(std::uint16_t crc, const std::byte* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::uint32_t crcLe32(std::uint32_t crc, std::uint32_t value) {
    std::byte b[4];
    storeLe32(b, value);
    return crc32cUpdate(crc, b, 4);
}

std::string probeExt(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 2048) return {};
    const auto sb = source.read(offset + kSuperblockOffset, 512, false);
    return loadLe16(sb.data() + 56) == kMagic ? "ext2/3/4" : "";
}

std::unique_ptr<FilesystemReader> openExt(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<ExtReader>(source, volume);
}

}  // namespace

const FilesystemDriver& extDriver() {
    static const FilesystemDriver driver{
        .names = {"ext2/3/4"}, .probe = probeExt, .open = openExt, .coexistsWithPartitionTable = true};
    return driver;
}

ExtReader::ExtReader(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < 2048) throw ToolError("ext read outside volume");
    const auto sb = readVolume(kSuperblockOffset, 1024);
    const std::byte* s = sb.data();
    const std::uint32_t revision = loadLe32(s + 76);
    if (loadLe16(s + 56) != kMagic || revision > 1 || loadLe32(s + 72) != 0)
        throw ToolError("unsupported ext superblock or inode creator");
    incompatFeatures_ = loadLe32(s + 96);
    roCompatFeatures_ = loadLe32(s + 100);
    if (incompatFeatures_ & kIncompatNeedsRecovery)
        throw ToolError("ext journal recovery is required; this reader does not replay journals");
    if ((roCompatFeatures_ & kRoCompatBigalloc) || (incompatFeatures_ & ~kIncompatSupported))
        throw ToolError("ext filesystem uses unsupported incompatible features or bigalloc");
    const std::uint32_t shift = loadLe32(s + 24);
    if (shift > 6) throw ToolError("unsupported ext block size");
    blockSize_ = 1024u << shift;

    const bool is64 = incompatFeatures_ & kIncompat64Bit;
    blockCount_ = loadLe32(s + 4);
    if (is64) blockCount_ |= std::uint64_t{loadLe32(s + 336)} << 32;
    inodeCount_ = loadLe32(s + 0);
    firstDataBlock_ = loadLe32(s + 20);
    blocksPerGroup_ = loadLe32(s + 32);
    inodesPerGroup_ = loadLe32(s + 40);
    inodeSize_ = revision == 0 ? 128 : loadLe16(s + 88);
    descriptorSize_ = is64 ? loadLe16(s + 254) : 32;
    const bool geometryOk =
        blockCount_ != 0 && blockCount_ <= volume_.length / blockSize_ &&
        firstDataBlock_ == (blockSize_ == 1024 ? 1u : 0u) && firstDataBlock_ < blockCount_ &&
        blocksPerGroup_ >= 1 && blocksPerGroup_ <= 8 * blockSize_ && inodesPerGroup_ >= 1 &&
        inodesPerGroup_ <= 8 * blockSize_ && inodeCount_ != 0 && inodeSize_ >= 128 &&
        inodeSize_ <= blockSize_ && (inodeSize_ & (inodeSize_ - 1)) == 0 && descriptorSize_ % 32 == 0 &&
        descriptorSize_ >= 32 && descriptorSize_ <= 1024 && (!is64 || descriptorSize_ >= 64);
    if (!geometryOk) throw ToolError("invalid ext filesystem geometry");

    const std::uint64_t groups = (blockCount_ - firstDataBlock_ + blocksPerGroup_ - 1) / blocksPerGroup_;
    const std::uint64_t groupsForInodes =
        (std::uint64_t{inodeCount_} + inodesPerGroup_ - 1) / inodesPerGroup_;
    if (groups > kMaxGroups || groups < groupsForInodes) throw ToolError("ext group count limit exceeded");
    groupCount_ = static_cast<std::uint32_t>(groups);

    uuid_.assign(s + 104, s + 120);
    checksumSeed_ =
        (incompatFeatures_ & kIncompatCsumSeed) ? loadLe32(s + 624) : crc32cUpdate(~0u, uuid_.data(), 16);
    metadataChecksums_ = roCompatFeatures_ & kRoCompatMetadataCsum;
    if (metadataChecksums_) {
        if (static_cast<std::uint8_t>(s[373]) != 1 || crc32cUpdate(~0u, s, 1020) != loadLe32(s + 1020))
            throw ToolError("ext superblock checksum mismatch");
        filesystemName_ = "ext4";
    } else if ((incompatFeatures_ & 0xFF) > 63) {
        filesystemName_ = "ext4";
    } else {
        filesystemName_ = (loadLe32(s + 92) & kCompatJournal) ? "ext3" : "ext2";
    }
    beginOperation();
    if (!inode(2)->directory) throw ToolError("ext root inode is not a directory");
}

std::vector<std::byte> ExtReader::readVolume(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("ext read outside volume");
    return source_.read(volume_.offset + offset, length, false);
}

std::uint64_t ExtReader::descriptorBlock(const std::vector<std::byte>& d, std::size_t lowOffset,
                                         std::size_t highOffset) const {
    std::uint64_t block = loadLe32(d.data() + lowOffset);
    if (descriptorSize_ >= 64) block |= std::uint64_t{loadLe32(d.data() + highOffset)} << 32;
    return block;
}

const std::vector<std::byte>& ExtReader::descriptor(std::uint32_t group) {
    if (auto it = descriptors_.find(group); it != descriptors_.end()) return it->second;
    if (group >= groupCount_) throw ToolError("invalid ext block group");
    const std::uint64_t offset =
        (std::uint64_t{firstDataBlock_} + 1) * blockSize_ + std::uint64_t{group} * descriptorSize_;
    auto d = readVolume(offset, descriptorSize_);
    const std::uint16_t stored = loadLe16(d.data() + 30);
    if (metadataChecksums_) {
        std::uint32_t crc = crcLe32(checksumSeed_, group);
        crc = crc32cUpdate(crc, d.data(), 30);
        const std::byte zero[2]{};
        crc = crc32cUpdate(crc, zero, 2);
        crc = crc32cUpdate(crc, d.data() + 32, descriptorSize_ - 32);
        if ((crc & 0xFFFF) != stored) throw ToolError("ext group descriptor checksum mismatch");
    } else if (roCompatFeatures_ & kRoCompatGdtCsum) {
        std::byte groupBytes[4];
        storeLe32(groupBytes, group);
        std::uint16_t crc = crc16(0xFFFF, uuid_.data(), 16);
        crc = crc16(crc, groupBytes, 4);
        crc = crc16(crc, d.data(), 30);
        crc = crc16(crc, d.data() + 32, descriptorSize_ - 32);
        if (crc != stored) throw ToolError("ext group descriptor CRC16 mismatch");
    }
    return descriptors_.emplace(group, std::move(d)).first->second;
}

const std::vector<std::byte>& ExtReader::bitmap(std::uint32_t group, bool inodeBitmap) {
    const auto key = std::make_pair(group, inodeBitmap);
    if (auto it = bitmaps_.find(key); it != bitmaps_.end()) return it->second;
    const auto& d = descriptor(group);
    const std::uint16_t flags = loadLe16(d.data() + 18);
    if (flags & (inodeBitmap ? 0x1 : 0x2)) throw ToolError("ext allocation bitmap is uninitialized");
    const std::uint64_t block = inodeBitmap ? descriptorBlock(d, 4, 36) : descriptorBlock(d, 0, 32);
    if (block < firstDataBlock_ || block >= blockCount_) throw ToolError("invalid ext bitmap block");
    const std::uint32_t bits = inodeBitmap ? inodesPerGroup_ : blocksPerGroup_;
    auto bytes = readVolume(block * blockSize_, (bits + 7) / 8);
    if (metadataChecksums_) {
        const std::uint32_t crc = crc32cUpdate(checksumSeed_, bytes.data(), bytes.size());
        std::uint32_t stored = loadLe16(d.data() + (inodeBitmap ? 26 : 24));
        if (descriptorSize_ >= 64) {
            stored |= std::uint32_t{loadLe16(d.data() + (inodeBitmap ? 58 : 56))} << 16;
            if (crc != stored) throw ToolError("ext bitmap checksum mismatch");
        } else if ((crc & 0xFFFF) != stored) {
            throw ToolError("ext bitmap checksum mismatch");
        }
    }
    if (bitmaps_.size() >= kMaxCachedBitmaps) bitmaps_.erase(bitmaps_.begin());
    return bitmaps_.emplace(key, std::move(bytes)).first->second;
}

bool ExtReader::blockBitmapUninitialized(std::uint32_t group) {
    return loadLe16(descriptor(group).data() + 18) & 0x2;
}

bool ExtReader::allocated(std::uint64_t block) {
    if (block < firstDataBlock_ || block >= blockCount_) throw ToolError("ext block outside filesystem");
    const std::uint64_t relative = block - firstDataBlock_;
    const auto group = static_cast<std::uint32_t>(relative / blocksPerGroup_);
    if (blockBitmapUninitialized(group)) return false;
    const std::uint64_t bit = relative % blocksPerGroup_;
    const auto& map = bitmap(group, false);
    return (static_cast<std::uint8_t>(map[bit / 8]) >> (bit % 8)) & 1;
}

std::shared_ptr<const ExtReader::Inode> ExtReader::inode(std::uint32_t number) {
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    if (number == 0 || number > inodeCount_ || inodesReadInOperation_ >= kMaxInodesPerOperation)
        throw ToolError("invalid or excessive ext inode count");
    // The budget bounds one operation; the cache itself is emptied when full so
    // that a walk over millions of files goes on.
    if (inodes_.size() >= kMaxCachedInodes || cachedInodeBytes_ + inodeSize_ > kMaxCachedInodeBytes) {
        inodes_.clear();
        cachedInodeBytes_ = 0;
    }
    ++inodesReadInOperation_;

    const std::uint32_t group = (number - 1) / inodesPerGroup_;
    const std::uint32_t index = (number - 1) % inodesPerGroup_;
    const auto& inodeMap = bitmap(group, true);
    if (!((static_cast<std::uint8_t>(inodeMap[index / 8]) >> (index % 8)) & 1))
        throw ToolError("ext directory references an unallocated inode");
    const std::uint64_t table = descriptorBlock(descriptor(group), 8, 40);
    const std::uint64_t tableBlocks =
        (std::uint64_t{inodesPerGroup_} * inodeSize_ + blockSize_ - 1) / blockSize_;
    if (table < firstDataBlock_ || table >= blockCount_ || tableBlocks > blockCount_ - table)
        throw ToolError("invalid ext inode table");
    const std::uint64_t byteInTable = std::uint64_t{index} * inodeSize_;
    if (!allocated(table + byteInTable / blockSize_)) throw ToolError("ext inode table block is unallocated");

    auto record = std::make_shared<Inode>();
    record->number = number;
    record->raw = readVolume(table * blockSize_ + byteInTable, inodeSize_);
    const std::byte* r = record->raw.data();
    const std::uint32_t extra = inodeSize_ > 128 ? loadLe16(r + 128) : 0;
    if (extra > inodeSize_ - 128 || extra % 4 != 0) throw ToolError("invalid ext extra inode size");

    record->checksumSeed = crcLe32(crcLe32(checksumSeed_, number), loadLe32(r + 100));
    if (metadataChecksums_) {
        std::vector<std::byte> copy = record->raw;
        storeLe16(copy.data() + 124, 0);
        const bool hasHigh = extra >= 4;
        if (hasHigh) storeLe16(copy.data() + 130, 0);
        const std::uint32_t crc = crc32cUpdate(record->checksumSeed, copy.data(), copy.size());
        std::uint32_t stored = loadLe16(r + 124);
        const bool ok =
            hasHigh ? crc == (stored | std::uint32_t{loadLe16(r + 130)} << 16) : (crc & 0xFFFF) == stored;
        if (!ok) throw ToolError("ext inode checksum mismatch");
    }

    const std::uint16_t mode = loadLe16(r + 0);
    const unsigned type = mode >> 12;
    record->directory = type == 0x4;
    record->flags = loadLe32(r + 32);
    record->size = loadLe32(r + 4);
    if (type == 0x8 || (record->directory && filesystemName_ == "ext4")) {
        const std::uint32_t high = loadLe32(r + 108);
        if (high & 0x80000000u) throw ToolError("ext file exceeds logical block limit");
        record->size |= std::uint64_t{high} << 32;
    }
    if ((record->size + blockSize_ - 1) / blockSize_ > (std::uint64_t{1} << 32))
        throw ToolError("ext file exceeds logical block limit");
    record->modifiedUnixSeconds = static_cast<std::int32_t>(loadLe32(r + 16));
    if (extra >= 12) record->modifiedUnixSeconds += std::int64_t{loadLe32(r + 136) & 3} << 32;

    const bool inlineReadable =
        (incompatFeatures_ & kIncompatInlineData) && (record->flags & kInodeFlagInline);
    const std::uint32_t unsupported = kUnsupportedInodeFlags & ~(inlineReadable ? kInodeFlagInline : 0u);
    if (loadLe16(r + 26) == 0 || loadLe32(r + 20) != 0)
        record->unsupportedReason = "ext inode is deleted or has no links";
    if (type != 0x4 && type != 0x8)
        record->unsupportedReason = "ext symbolic links and special files are not extracted";
    if (record->flags & unsupported)
        record->unsupportedReason =
            "ext compressed, encrypted, inline, verity or snapshot inode is not supported";

    cachedInodeBytes_ += inodeSize_;
    inodes_.emplace(number, record);
    return record;
}

ImageFile ExtReader::entryFor(const Inode& in, std::string path) const {
    ImageFile f;
    f.path = std::move(path);
    f.id = in.number;
    f.size = in.size;
    f.directory = in.directory;
    f.unsupportedReason = in.unsupportedReason;
    f.modifiedUnixSeconds = in.modifiedUnixSeconds;
    return f;
}

ImageFile ExtReader::find(const std::string& path) {
    beginOperation();
    return resolvePath(entryFor(*inode(2), ""), normalizeImagePath(path),
                       [this](const ImageFile& directory) { return listDirectory(directory); },
                       {.notFoundPrefix = "ext path not found: "});
}

FileLayout ExtReader::layout(const ImageFile& file) {
    beginOperation();
    if (file.directory) return {};
    if (file.id == 0 || file.id > inodeCount_) throw ToolError("invalid or excessive ext inode count");
    return mapping(*inode(static_cast<std::uint32_t>(file.id)));
}

std::vector<BadRegion> ExtReader::allocatedRanges() {
    beginOperation();
    std::vector<BadRegion> ranges;
    appendAllocatedRange(ranges, volume_.offset, std::uint64_t{firstDataBlock_} * blockSize_);
    for (std::uint32_t group = 0; group < groupCount_; ++group) {
        throwIfCancelled("reading ext allocation");
        if (blockBitmapUninitialized(group))
            throw ToolError("ext lazy allocation groups require bitmap reconstruction; using the full sweep");
        const auto& map = bitmap(group, false);
        const std::uint64_t first = firstDataBlock_ + std::uint64_t{group} * blocksPerGroup_;
        const std::uint64_t count = std::min<std::uint64_t>(blocksPerGroup_, blockCount_ - first);
        std::uint64_t runStart = 0;
        std::uint64_t runLength = 0;
        for (std::uint64_t bit = 0; bit < count; ++bit) {
            if ((static_cast<std::uint8_t>(map[bit / 8]) >> (bit % 8)) & 1) {
                if (runLength == 0) runStart = first + bit;
                ++runLength;
            } else if (runLength != 0) {
                appendAllocatedRange(ranges, volume_.offset + runStart * blockSize_, runLength * blockSize_);
                runLength = 0;
            }
        }
        if (runLength != 0)
            appendAllocatedRange(ranges, volume_.offset + runStart * blockSize_, runLength * blockSize_);
    }
    return ranges;
}

std::vector<ReceiptField> ExtReader::receiptFields(const ImageFile& file) const {
    return {{"modified_unix_seconds", std::to_string(file.modifiedUnixSeconds)}};
}

}  // namespace tvn
