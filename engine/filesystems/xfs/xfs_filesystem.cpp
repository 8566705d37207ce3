// The XFS superblock, allocation group headers and B+trees, and inodes.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filesystems/common/arithmetic.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn::xfs {

namespace {

constexpr std::size_t kMaxCachedAgs = 64;
constexpr std::uint64_t kMaxRecordBudget = 1'000'000;
constexpr std::uint64_t kMaxTreeRecords = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
constexpr std::size_t kMaxCachedInodes = 100'000;
constexpr std::uint64_t kMaxCachedInodeBytes = 64ull * 1024 * 1024;

bool powerOfTwoWithLog(std::uint64_t value, unsigned log) {
    return log < 64 && value == (std::uint64_t{1} << log);
}

}  // namespace

bool checksumValid(std::span<const std::byte> bytes, std::size_t at) {
    if (bytes.size() < at + 4) return false;
    std::uint32_t crc = crc32cUpdate(~0u, bytes.data(), at);
    const std::byte zero[4]{};
    crc = crc32cUpdate(crc, zero, 4);
    crc = crc32cUpdate(crc, bytes.data() + at + 4, bytes.size() - at - 4);
    return ~crc == loadLe32(bytes.data() + at);
}

Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < 512) throw ToolError("XFS read outside volume");
    const auto first = readVolume(0, 512);
    checkSuperblock(first);
    if (const std::uint64_t declared = saturatingMultiply(dataBlocks_, blockSize_); declared > volume_.length)
        issues_.addImageEndsBeforeVolume(declared - volume_.length);
    // A log that cannot be read says nothing either way.
    unlessDamaged([&] {
        if (logIsDirty())
            issues_.addVolumeDamage(
                "the log was not replayed; changes since its last checkpoint are not shown");
    });
    const auto root = inode(rootInode_);
    if (!root->directory || !root->unsupportedReason.empty())
        throw ToolError("XFS root inode is not a readable directory");
}

bool Filesystem::logIsDirty() {
    if (logStart_ == 0) return false;  // on another device
    const auto [agNumber, agBlock] = splitBlock(logStart_);
    const std::uint64_t start = linearBlock(agNumber, agBlock) * blockSize_;
    const std::uint64_t blocks = logBlocks_ * blockSize_ / log::kBlock;
    // A header block carries the magic first and its cycle after it; every
    // other block carries its cycle first.
    const auto cycleAt = [&](std::uint64_t block) {
        const auto b = readVolume(start + block * log::kBlock, 8);
        return loadBe32(b.data()) == log::kHeaderMagic ? loadBe32(b.data() + log::kCycle)
                                                       : loadBe32(b.data());
    };
    const std::uint32_t firstCycle = cycleAt(0);
    const std::uint32_t lastCycle = cycleAt(blocks - 1);
    if (firstCycle == 0) return false;  // never written
    // The head: the first block still of the previous pass, or the log's end
    // when the last pass filled it.
    std::uint64_t head = blocks;
    if (lastCycle != firstCycle) {
        std::uint64_t low = 0;
        std::uint64_t high = blocks - 1;
        while (low < high) {
            const std::uint64_t middle = low + (high - low) / 2;
            if (cycleAt(middle) == lastCycle)
                high = middle;
            else
                low = middle + 1;
        }
        head = low;
    }
    // The last record's header lies among the blocks before the head (the log
    // wraps around), read at once, oldest first.
    const std::uint64_t window = std::min(blocks, log::kMaxRecordBlocks);
    const std::uint64_t from = (head + blocks - window) % blocks;
    const std::uint64_t beforeEnd = std::min(window, blocks - from);
    auto bytes = readVolume(start + from * log::kBlock, beforeEnd * log::kBlock);
    if (beforeEnd < window) {
        const auto wrapped = readVolume(start, (window - beforeEnd) * log::kBlock);
        bytes.insert(bytes.end(), wrapped.begin(), wrapped.end());
    }
    for (std::uint64_t at = window; at-- > 0;) {
        const std::byte* header = bytes.data() + at * log::kBlock;
        if (loadBe32(header) != log::kHeaderMagic) continue;
        std::uint64_t headerBlocks = 1;
        if (loadBe32(header + log::kVersion) & log::kVersion2)
            headerBlocks = std::max<std::uint64_t>(
                1, divideRoundingUp(loadBe32(header + log::kRecordSize), log::kHeaderCycleBytes));
        if (at + headerBlocks >= window) break;
        const std::byte* operation = bytes.data() + (at + headerBlocks) * log::kBlock;
        return loadBe32(header + log::kOperationCount) != 1 ||
               !(std::to_integer<std::uint8_t>(operation[log::kOperationFlags]) & log::kUnmountFlag);
    }
    throw ToolError("XFS log has no record header before its head");
}

void Filesystem::checkSuperblock(const std::vector<std::byte>& first) {
    namespace sb = superblock;
    const std::byte* s = first.data();
    if (loadBe32(s + sb::kMagic) != sb::kMagicValue) throw ToolError("this volume is not XFS");
    const std::uint16_t versionNumber = loadBe16(s + sb::kVersion);
    const unsigned version = versionNumber & sb::kVersionNumberMask;
    if (version != 4 && version != 5)
        throw ToolError("unsupported XFS superblock version " + std::to_string(version));
    version5_ = version == 5;

    blockSize_ = loadBe32(s + sb::kBlockSize);
    sectorSize_ = loadBe16(s + sb::kSectorSize);
    inodeSize_ = loadBe16(s + sb::kInodeSize);
    inodesPerBlock_ = loadBe16(s + sb::kInodesPerBlock);
    const unsigned blockLog = static_cast<std::uint8_t>(s[sb::kBlockLog]);
    const unsigned sectorLog = static_cast<std::uint8_t>(s[sb::kSectorLog]);
    const unsigned inodeLog = static_cast<std::uint8_t>(s[sb::kInodeLog]);
    inodesPerBlockLog_ = static_cast<std::uint8_t>(s[sb::kInodesPerBlockLog]);
    agBlockLog_ = static_cast<std::uint8_t>(s[sb::kAgBlockLog]);
    const bool geometryOk =
        blockSize_ >= 512 && blockSize_ <= 65'536 && powerOfTwoWithLog(blockSize_, blockLog) &&
        sectorSize_ >= 512 && sectorSize_ <= blockSize_ && powerOfTwoWithLog(sectorSize_, sectorLog) &&
        inodeSize_ >= (version5_ ? 512u : 256u) && inodeSize_ <= 2048 && inodeSize_ <= blockSize_ &&
        powerOfTwoWithLog(inodeSize_, inodeLog) && inodesPerBlock_ == blockSize_ / inodeSize_ &&
        powerOfTwoWithLog(inodesPerBlock_, inodesPerBlockLog_);
    if (!geometryOk) throw ToolError("invalid XFS block, sector or inode geometry");

    dataBlocks_ = loadBe64(s + sb::kDataBlocks);
    agBlocks_ = loadBe32(s + sb::kAgBlocks);
    agCount_ = loadBe32(s + sb::kAgCount);
    const std::uint64_t agBlocks = agBlocks_;
    const bool agOk = agCount_ >= 1 && agCount_ <= 65'536 && agBlocks >= 64 && agBlockLog_ <= 32 &&
                      (std::uint64_t{1} << agBlockLog_) >= agBlocks &&
                      (agBlockLog_ == 0 || (std::uint64_t{1} << (agBlockLog_ - 1)) < agBlocks) &&
                      agBlocks * agCount_ >= dataBlocks_ && dataBlocks_ >= agBlocks * (agCount_ - 1) + 64;
    if (!agOk) throw ToolError("invalid XFS allocation group geometry");
    // A volume shorter than its data blocks (an image cut short) stays readable:
    // what lies past its end is unreadable, like a capture gap.
    if (inodesPerBlockLog_ + agBlockLog_ > 32)
        throw ToolError("XFS inode numbers do not fit 32 bits within an allocation group");
    if (static_cast<std::uint8_t>(s[sb::kInProgress]) != 0)
        throw ToolError("XFS mkfs did not finish (sb_inprogress is set)");
    dirBlockLog_ = static_cast<std::uint8_t>(s[sb::kDirBlockLog]);
    if (blockLog + dirBlockLog_ > 16) throw ToolError("XFS directory block size exceeds 64 KiB");
    dirBlockSize_ = blockSize_ << dirBlockLog_;
    firstAgDataBlock_ = (3 * sectorSize_) / blockSize_ + 1;
    asciiCaseInsensitive_ = versionNumber & sb::kVersionBorg;

    rootInode_ = loadBe64(s + sb::kRootInode);
    // Only sizes memory ahead of a walk: a damaged count is clipped, not refused.
    const std::uint64_t allocated = loadBe64(s + sb::kInodeCount);
    inodesInUse_ = std::min<std::uint64_t>(allocated - std::min(loadBe64(s + sb::kFreeInodes), allocated),
                                           volume_.length / inodeSize_);
    logStart_ = loadBe64(s + sb::kLogStart);
    logBlocks_ = loadBe32(s + sb::kLogBlocks);
    if (logStart_ != 0) {
        const auto [agNumber, agBlock] = splitBlock(logStart_);
        if (logBlocks_ < 1 || logBlocks_ > agSize(agNumber) - agBlock)
            throw ToolError("XFS internal log is outside its allocation group");
    }

    if (version5_) {
        if (volume_.length < sectorSize_) throw ToolError("XFS read outside volume");
        const auto whole = readVolume(0, sectorSize_);
        if (!checksumValid(whole, sb::kChecksum)) throw ToolError("XFS superblock checksum mismatch");
        const std::uint32_t incompat = loadBe32(s + sb::kIncompat);
        if (incompat & sb::kIncompatNeedsRepair)
            throw ToolError("XFS needs repair; this reader does not replay the log");
        if (incompat >= sb::kIncompatFirstUnsupported) {
            const char* feature = (incompat & 0x40)    ? "EXCHRANGE"
                                  : (incompat & 0x80)  ? "PARENT"
                                  : (incompat & 0x100) ? "METADIR"
                                                       : "an unknown feature bit";
            throw ToolError(std::string("XFS uses an unsupported incompatible feature: ") + feature);
        }
        hasFileType_ = incompat & sb::kIncompatFileType;
        sparseInodes_ = incompat & sb::kIncompatSparseInodes;
        bigTimestamps_ = incompat & sb::kIncompatBigTime;
        largeExtentCounts_ = incompat & sb::kIncompatLargeExtentCounts;
        std::memcpy(metadataUuid_.data(),
                    s + ((incompat & sb::kIncompatMetaUuid) ? sb::kMetaUuid : sb::kUuid), 16);
    } else {
        if (!(versionNumber & sb::kVersionDirV2))
            throw ToolError("XFS version-1 directories are not supported");
        const bool features2FileType = (loadBe32(s + sb::kFeatures2) & sb::kFeatures2FileType) ||
                                       (loadBe32(s + sb::kBadFeatures2) & sb::kFeatures2FileType);
        hasFileType_ = (versionNumber & sb::kVersionMoreBits) && features2FileType;
        std::memcpy(metadataUuid_.data(), s + sb::kUuid, 16);
    }
}

std::vector<std::byte> Filesystem::readVolume(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("XFS read outside volume");
    return source_.read(volume_.offset + offset, length, false);
}

std::uint64_t Filesystem::agSize(std::uint32_t agNumber) const {
    return agNumber + 1 == agCount_ ? dataBlocks_ - std::uint64_t{agCount_ - 1} * agBlocks_ : agBlocks_;
}

bool Filesystem::uuidMatches(const std::byte* at) const {
    return std::memcmp(at, metadataUuid_.data(), metadataUuid_.size()) == 0;
}

std::pair<std::uint32_t, std::uint32_t> Filesystem::splitBlock(std::uint64_t block) const {
    const std::uint64_t agNumber = block >> agBlockLog_;
    if (agNumber >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    const std::uint64_t agBlock = block & ((std::uint64_t{1} << agBlockLog_) - 1);
    if (agBlock < firstAgDataBlock_ || agBlock >= agSize(static_cast<std::uint32_t>(agNumber)))
        throw ToolError("XFS block address is outside its allocation group");
    return {static_cast<std::uint32_t>(agNumber), static_cast<std::uint32_t>(agBlock)};
}

void Filesystem::loadAgHeaders(std::uint32_t n, Ag& out) {
    const std::uint64_t agStart = linearBlock(n, 0) * blockSize_;
    const std::uint64_t size = agSize(n);
    out.length = static_cast<std::uint32_t>(size);
    const auto rootOk = [&](std::uint32_t root, std::uint32_t levels) {
        return levels >= 1 && levels <= 8 && root >= firstAgDataBlock_ && root < size;
    };
    // Each header is kept apart: one that fails costs only the tree it roots.
    // Both carry magic, version, group number and length at the same places.
    struct Header {
        const char* name;
        std::uint64_t sector;
        std::uint32_t magic;
        std::size_t checksum, uuid, root, levels;
        std::string& error;
        std::uint32_t& rootOut;
        std::uint32_t& levelsOut;
    };
    const Header headers[] = {
        {"AGF", 1, agf::kMagicValue, agf::kChecksum, agf::kUuid, agf::kFreeRoot, agf::kFreeLevels,
         out.freeError, out.freeRoot, out.freeLevels},
        {"AGI", 2, agi::kMagicValue, agi::kChecksum, agi::kUuid, agi::kRoot, agi::kLevels, out.chunkError,
         out.inodeRoot, out.inodeLevels},
    };
    for (const Header& h : headers) {
        try {
            const auto bytes = readVolume(agStart + h.sector * sectorSize_, sectorSize_);
            const std::byte* b = bytes.data();
            if (loadBe32(b + agf::kMagic) != h.magic || loadBe32(b + agf::kVersion) != 1 ||
                loadBe32(b + agf::kSequence) != n || loadBe32(b + agf::kLength) != size)
                throw ToolError(std::string("XFS ") + h.name + " header disagrees with the superblock");
            if (version5_ && (!checksumValid(bytes, h.checksum) || !uuidMatches(b + h.uuid)))
                throw ToolError(std::string("XFS ") + h.name + " checksum or UUID mismatch");
            h.rootOut = loadBe32(b + h.root);
            h.levelsOut = loadBe32(b + h.levels);
            if (!rootOk(h.rootOut, h.levelsOut))
                throw ToolError("XFS allocation group btree roots are out of range");
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            h.error = e.what();
        }
    }
}

Ag& Filesystem::ag(std::uint32_t n) {
    if (auto it = ags_.find(n); it != ags_.end()) return it->second;
    if (n >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    Ag fresh;
    loadAgHeaders(n, fresh);
    while (ags_.size() >= kMaxCachedAgs) {
        recordBudget_ -= ags_.begin()->second.records();
        ags_.erase(ags_.begin());
    }
    return ags_.emplace(n, std::move(fresh)).first->second;
}

void Filesystem::shortTree(std::uint32_t agNumber, const Ag& agRecord, std::uint32_t root,
                           std::uint32_t levels, std::uint32_t magic, std::uint32_t recordSize,
                           std::uint32_t keySize, const RecordVisitor& visitor) {
    namespace sbl = short_block;
    const std::uint32_t header = version5_ ? sbl::kHeaderV5 : sbl::kHeaderV4;
    const std::uint32_t agLength = agRecord.length;
    std::unordered_set<std::uint32_t> visited;
    std::uint64_t records = 0;
    const std::function<void(std::uint32_t, std::uint32_t)> visit = [&](std::uint32_t b,
                                                                        std::uint32_t level) {
        throwIfCancelled("reading XFS allocation group btree");
        if (b < firstAgDataBlock_ || b >= agLength)
            throw ToolError("XFS btree block is outside its allocation group");
        if (visited.size() >= kMaxVisitedBlocks || !visited.insert(b).second)
            throw ToolError("XFS btree is cyclic or exceeds the visited-block limit");
        const std::uint64_t linear = linearBlock(agNumber, b);
        const auto block = readVolume(linear * blockSize_, blockSize_);
        const std::byte* p = block.data();
        if (loadBe32(p + sbl::kMagic) != magic || loadBe16(p + sbl::kLevel) != level)
            throw ToolError("XFS btree block has the wrong magic or level");
        if (version5_ &&
            (!checksumValid(block, sbl::kChecksum) || !uuidMatches(p + sbl::kUuid) ||
             loadBe64(p + sbl::kAddress) != v5Address(linear) || loadBe32(p + sbl::kOwner) != agNumber))
            throw ToolError("XFS btree block checksum, UUID, address or owner mismatch");
        const std::uint32_t count = loadBe16(p + sbl::kCount);
        if (level > 0) {
            const std::uint32_t maxRecords = (blockSize_ - header) / (keySize + 4);
            if (count == 0 || count > maxRecords)
                throw ToolError("XFS btree node record count is out of range");
            const std::byte* pointers = p + header + std::size_t{maxRecords} * keySize;
            for (std::uint32_t k = 0; k < count; ++k) visit(loadBe32(pointers + 4 * k), level - 1);
            return;
        }
        if (count > (blockSize_ - header) / recordSize)
            throw ToolError("XFS btree leaf record count is out of range");
        records += count;
        if (records > kMaxTreeRecords) throw ToolError("XFS btree exceeds the one-million record limit");
        for (std::uint32_t k = 0; k < count; ++k) visitor(p + header + std::size_t{k} * recordSize);
    };
    visit(root, levels - 1);
}

void Filesystem::chargeRecords(std::uint32_t agNumber, std::uint64_t count) {
    while (recordBudget_ + count > kMaxRecordBudget) {
        auto victim = ags_.begin();
        if (victim != ags_.end() && victim->first == agNumber) ++victim;
        if (victim == ags_.end()) break;
        recordBudget_ -= victim->second.records();
        ags_.erase(victim);
    }
    recordBudget_ += count;
}

ChunkList Filesystem::chunks(std::uint32_t n) {
    Ag& a = ag(n);
    if (!a.chunkError.empty()) throw ToolError(a.chunkError);
    if (a.inodeChunks) return a.inodeChunks;
    auto list = std::make_shared<std::vector<InodeChunk>>();
    const std::uint32_t alignment = std::min<std::uint32_t>(inodesPerBlock_, 64);
    const std::uint64_t agLength = a.length;
    try {
        shortTree(
            n, a, a.inodeRoot, a.inodeLevels,
            version5_ ? short_block::kInodeMagicV5 : short_block::kInodeMagicV4, 16, 4,
            [&](const std::byte* r) {
                InodeChunk c;
                c.firstInode = loadBe32(r);
                c.holeMask = sparseInodes_ ? loadBe16(r + 4) : 0;
                c.freeMask = loadBe64(r + 8);
                const std::uint64_t first = c.firstInode;
                const bool ok = first % alignment == 0 &&
                                (first >> inodesPerBlockLog_) >= firstAgDataBlock_ &&
                                ((first + 63) >> inodesPerBlockLog_) < agLength &&
                                (list->empty() || first >= std::uint64_t{list->back().firstInode} + 64);
                if (!ok)
                    throw ToolError("XFS inode chunk record is out of order or outside its allocation group");
                list->push_back(c);
            });
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        a.chunkError = e.what();
        throw;
    }
    chargeRecords(n, list->size());
    a.inodeChunks = std::move(list);
    return a.inodeChunks;
}

FreeList Filesystem::freeExtents(std::uint32_t n) {
    Ag& a = ag(n);
    if (a.freeRanges) return a.freeRanges;
    if (!a.freeError.empty()) throw ToolError(a.freeError);
    auto list = std::make_shared<std::vector<FreeRange>>();
    const std::uint64_t agLength = a.length;
    try {
        shortTree(
            n, a, a.freeRoot, a.freeLevels, version5_ ? short_block::kFreeMagicV5 : short_block::kFreeMagicV4,
            8, 8, [&](const std::byte* r) {
                FreeRange f{loadBe32(r), loadBe32(r + 4)};
                const std::uint64_t end = std::uint64_t{f.start} + f.length;
                const bool ok =
                    f.length != 0 && f.start >= firstAgDataBlock_ && f.start < agLength && end <= agLength &&
                    (list->empty() || f.start >= std::uint64_t{list->back().start} + list->back().length);
                if (!ok)
                    throw ToolError("XFS free-space record is out of order or outside its allocation group");
                list->push_back(f);
            });
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        a.freeError = e.what();
        throw;
    }
    chargeRecords(n, list->size());
    a.freeRanges = std::move(list);
    return a.freeRanges;
}

FreeList Filesystem::freeHint(std::uint32_t n) {
    try {
        return freeExtents(n);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // A group past the end of an image cut short is named by the volume's line.
        if (linearBlock(n, 0) * blockSize_ < volume_.length)
            issues_.addVolumeDamage("XFS free-space records of allocation group " + std::to_string(n) +
                                    " cannot be read (" + e.what() +
                                    "); file data there is read without checking it against them");
        return nullptr;
    }
}

ChunkList Filesystem::chunkHint(std::uint32_t n) {
    try {
        return chunks(n);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        if (linearBlock(n, 0) * blockSize_ < volume_.length)
            issues_.addVolumeDamage(
                "XFS inode records of allocation group " + std::to_string(n) + " cannot be read (" +
                e.what() + "); its inodes are read from their numbers without checking their allocation");
        return nullptr;
    }
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> Filesystem::inodeLocation(std::uint64_t number) const {
    const unsigned shift = inodesPerBlockLog_ + agBlockLog_;
    const std::uint64_t agNumber = number >> shift;
    if (agNumber >= agCount_) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(agNumber);
    const std::uint64_t agInode = number & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t agBlock = agInode >> inodesPerBlockLog_;
    if (agBlock < firstAgDataBlock_ || agBlock >= agSize(n)) return std::nullopt;
    return std::make_pair(linearBlock(n, static_cast<std::uint32_t>(agBlock)) * blockSize_ +
                              (agInode % inodesPerBlock_) * inodeSize_,
                          n);
}

std::shared_ptr<const Inode> Filesystem::inode(std::uint64_t number) {
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    const unsigned shift = inodesPerBlockLog_ + agBlockLog_;
    const std::uint64_t agNumber = number >> shift;
    if (agNumber >= agCount_) throw ToolError("XFS inode number names a missing allocation group");
    const auto n = static_cast<std::uint32_t>(agNumber);
    const std::uint64_t agInode = number & ((std::uint64_t{1} << shift) - 1);
    const std::optional<std::pair<std::uint64_t, std::uint32_t>> location = inodeLocation(number);
    if (!location) throw ToolError("XFS inode number is outside its allocation group");

    // The inode B-tree only confirms what the number already places: without
    // it the inode is read where the number says, and its own checks decide.
    if (const ChunkList list = chunkHint(n)) {
        auto chunk = std::upper_bound(list->begin(), list->end(), agInode,
                                      [](std::uint64_t v, const InodeChunk& c) { return v < c.firstInode; });
        bool allocated = chunk != list->begin();
        if (allocated) {
            --chunk;
            const std::uint64_t d = agInode - chunk->firstInode;
            allocated = d <= 63 && !((chunk->holeMask >> (d / 4)) & 1) && !((chunk->freeMask >> d) & 1);
        }
        if (!allocated) throw ToolError("XFS directory references an unallocated inode");
    }

    if (inodes_.size() >= kMaxCachedInodes || cachedInodeBytes_ + inodeSize_ > kMaxCachedInodeBytes) {
        inodes_.clear();
        cachedInodeBytes_ = 0;
    }
    auto record = std::make_shared<Inode>();
    record->number = number;
    record->raw = readVolume(location->first, inodeSize_);
    namespace in = inode;
    const std::byte* r = record->raw.data();
    if (loadBe16(r + in::kMagic) != in::kMagicValue) throw ToolError("XFS inode magic mismatch");
    const unsigned version = static_cast<std::uint8_t>(r[in::kVersion]);
    if (version5_ && version == 3) {
        if (!checksumValid(record->raw, in::kChecksum)) throw ToolError("XFS inode checksum mismatch");
        if (loadBe64(r + in::kNumber) != number || !uuidMatches(r + in::kUuid))
            throw ToolError("XFS inode number or UUID does not match its location");
    } else if (version5_ || (version != 1 && version != 2)) {
        throw ToolError("XFS inode version does not match the filesystem version");
    }
    const std::uint8_t flags2 = version == 3 ? static_cast<std::uint8_t>(r[in::kFlags2Low]) : 0;
    const bool bigTime = flags2 & in::kFlags2BigTime;
    const bool largeCounts = flags2 & in::kFlags2LargeExtentCounts;
    if ((bigTime && !bigTimestamps_) || (largeCounts && !largeExtentCounts_))
        throw ToolError("XFS inode uses a feature the superblock does not enable");

    record->mode = loadBe16(r + in::kMode);
    record->format = static_cast<std::uint8_t>(r[in::kFormat]);
    record->flags = loadBe16(r + in::kFlags);
    record->size = loadBe64(r + in::kSize);
    record->extentCount = largeCounts ? loadBe64(r + in::kBigExtentCount) : loadBe32(r + in::kExtentCount);
    const std::uint32_t links = version == 1 ? loadBe16(r + in::kLinksV1) : loadBe32(r + in::kLinks);
    record->literalOffset = version == 3 ? in::kLiteralV3 : in::kLiteralV2;
    const std::uint64_t forkOffset = std::uint64_t{static_cast<std::uint8_t>(r[in::kForkOffset])} * 8;
    if (forkOffset > inodeSize_ - record->literalOffset)
        throw ToolError("XFS attribute fork offset exceeds the inode");
    record->dataForkSize = forkOffset != 0 ? forkOffset : inodeSize_ - record->literalOffset;
    if (bigTime)
        record->modifiedUnixSeconds =
            static_cast<std::int64_t>(loadBe64(r + in::kModifiedTime) / 1'000'000'000) -
            std::int64_t{2'147'483'648};
    else
        record->modifiedUnixSeconds = static_cast<std::int32_t>(loadBe32(r + in::kModifiedTime));

    const unsigned type = record->mode & in::kTypeMask;
    record->directory = type == in::kTypeDirectory;
    if (record->mode == 0 || links == 0)
        record->unsupportedReason = "XFS inode is free or has no links";
    else if (type != in::kTypeDirectory && type != in::kTypeRegular)
        record->unsupportedReason = type == in::kTypeSymlink ? "XFS symbolic links are not extracted"
                                                             : "XFS special files are not extracted";
    else if (record->flags & in::kFlagRealtime)
        record->unsupportedReason = "XFS realtime files live on a separate device";
    else if (type == in::kTypeRegular && record->format == in::kFormatLocal)
        record->unsupportedReason = "XFS regular file in local inode format is not supported";
    else if (record->format == 0 || record->format > 3)
        record->unsupportedReason =
            "XFS inode format " + std::to_string(record->format) + " is not supported";
    else if (record->size >> 63)
        record->unsupportedReason = "XFS file size exceeds the reader limit";
    // Symbolic links, special files and realtime files are left out by design;
    // every other reason is damage.
    const bool leftOut =
        record->mode != 0 && links != 0 &&
        ((type != in::kTypeDirectory && type != in::kTypeRegular) || (record->flags & in::kFlagRealtime));
    record->damaged = !record->unsupportedReason.empty() && !leftOut;

    cachedInodeBytes_ += inodeSize_;
    inodes_.emplace(number, record);
    return record;
}

}  // namespace tvn::xfs
