#include "filesystems/xfs/xfs_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filesystems/drivers.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
constexpr std::uint32_t kAgfMagic = 0x58414746;         // "XAGF"
constexpr std::uint32_t kAgiMagic = 0x58414749;         // "XAGI"
constexpr std::uint32_t kInodeBtreeV5 = 0x49414233;     // "IAB3"
constexpr std::uint32_t kInodeBtreeV4 = 0x49414254;     // "IABT"
constexpr std::uint32_t kFreeBtreeV5 = 0x41423342;      // "AB3B"
constexpr std::uint32_t kFreeBtreeV4 = 0x41425442;      // "ABTB"
constexpr std::uint16_t kInodeMagic = 0x494E;           // "IN"
constexpr std::size_t kMaxCachedAgs = 64;
constexpr std::uint64_t kMaxRecordBudget = 1'000'000;
constexpr std::uint64_t kMaxTreeRecords = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
constexpr std::size_t kMaxCachedInodes = 100'000;
constexpr std::uint64_t kMaxCachedInodeBytes = 64ull * 1024 * 1024;

bool powerOfTwoWithLog(std::uint64_t value, unsigned log) {
    return log < 64 && value == (std::uint64_t{1} << log);
}

std::string probeXfs(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 512) return {};
    const auto sb = source.read(offset, 512, false);
    const std::byte* s = sb.data();
    const std::uint32_t blockSize = loadBe32(s + 4);
    const bool ok = loadBe32(s) == kSuperblockMagic && blockSize >= 512 && blockSize <= 65'536 &&
                    (blockSize & (blockSize - 1)) == 0 && (loadBe16(s + 100) & 0x0E) == 4 &&
                    loadBe64(s + 8) <= length / blockSize;
    return ok ? "XFS" : "";
}

std::unique_ptr<FilesystemReader> openXfs(ImageSource& source, const ImageVolume& volume) {
    return std::make_unique<XfsReader>(source, volume);
}

}  // namespace

namespace xfs {

bool checksumValid(std::span<const std::byte> bytes, std::size_t at) {
    if (bytes.size() < at + 4) return false;
    std::uint32_t crc = crc32cUpdate(~0u, bytes.data(), at);
    const std::byte zero[4]{};
    crc = crc32cUpdate(crc, zero, 4);
    crc = crc32cUpdate(crc, bytes.data() + at + 4, bytes.size() - at - 4);
    return ~crc == loadLe32(bytes.data() + at);
}

}  // namespace xfs

const FilesystemDriver& xfsDriver() {
    static const FilesystemDriver driver{
        .names = {"XFS"}, .probe = probeXfs, .open = openXfs, .coexistsWithPartitionTable = false};
    return driver;
}

XfsReader::XfsReader(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < 512) throw ToolError("XFS read outside volume");
    const auto first = readVolume(0, 512);
    checkSuperblock(first);
    const auto root = inode(rootInode_);
    if (!root->directory || !root->unsupportedReason.empty())
        throw ToolError("XFS root inode is not a readable directory");
}

void XfsReader::checkSuperblock(const std::vector<std::byte>& first) {
    const std::byte* s = first.data();
    if (loadBe32(s) != kSuperblockMagic) throw ToolError("this volume is not XFS");
    const std::uint16_t versionNumber = loadBe16(s + 100);
    const unsigned version = versionNumber & 0xF;
    if (version != 4 && version != 5)
        throw ToolError("unsupported XFS superblock version " + std::to_string(version));
    version5_ = version == 5;

    blockSize_ = loadBe32(s + 4);
    sectorSize_ = loadBe16(s + 102);
    inodeSize_ = loadBe16(s + 104);
    inodesPerBlock_ = loadBe16(s + 106);
    const unsigned blockLog = static_cast<std::uint8_t>(s[120]);
    const unsigned sectorLog = static_cast<std::uint8_t>(s[121]);
    const unsigned inodeLog = static_cast<std::uint8_t>(s[122]);
    inodesPerBlockLog_ = static_cast<std::uint8_t>(s[123]);
    agBlockLog_ = static_cast<std::uint8_t>(s[124]);
    const bool geometryOk =
        blockSize_ >= 512 && blockSize_ <= 65'536 && powerOfTwoWithLog(blockSize_, blockLog) &&
        sectorSize_ >= 512 && sectorSize_ <= blockSize_ && powerOfTwoWithLog(sectorSize_, sectorLog) &&
        inodeSize_ >= (version5_ ? 512u : 256u) && inodeSize_ <= 2048 && inodeSize_ <= blockSize_ &&
        powerOfTwoWithLog(inodeSize_, inodeLog) && inodesPerBlock_ == blockSize_ / inodeSize_ &&
        powerOfTwoWithLog(inodesPerBlock_, inodesPerBlockLog_);
    if (!geometryOk) throw ToolError("invalid XFS block, sector or inode geometry");

    dataBlocks_ = loadBe64(s + 8);
    agBlocks_ = loadBe32(s + 84);
    agCount_ = loadBe32(s + 88);
    const std::uint64_t agBlocks = agBlocks_;
    const bool agOk = agCount_ >= 1 && agCount_ <= 65'536 && agBlocks >= 64 && agBlockLog_ <= 32 &&
                      (std::uint64_t{1} << agBlockLog_) >= agBlocks &&
                      (agBlockLog_ == 0 || (std::uint64_t{1} << (agBlockLog_ - 1)) < agBlocks) &&
                      agBlocks * agCount_ >= dataBlocks_ && dataBlocks_ >= agBlocks * (agCount_ - 1) + 64 &&
                      dataBlocks_ <= volume_.length / blockSize_;
    if (!agOk) throw ToolError("invalid XFS allocation group geometry");
    if (inodesPerBlockLog_ + agBlockLog_ > 32)
        throw ToolError("XFS inode numbers do not fit 32 bits within an allocation group");
    if (static_cast<std::uint8_t>(s[126]) != 0)
        throw ToolError("XFS mkfs did not finish (sb_inprogress is set)");
    dirBlockLog_ = static_cast<std::uint8_t>(s[192]);
    if (blockLog + dirBlockLog_ > 16) throw ToolError("XFS directory block size exceeds 64 KiB");
    dirBlockSize_ = blockSize_ << dirBlockLog_;
    firstAgDataBlock_ = (3 * sectorSize_) / blockSize_ + 1;
    asciiCaseInsensitive_ = versionNumber & 0x4000;

    rootInode_ = loadBe64(s + 56);
    logStart_ = loadBe64(s + 48);
    logBlocks_ = loadBe32(s + 96);
    if (logStart_ != 0) {
        const auto [agNumber, agBlock] = splitBlock(logStart_);
        if (logBlocks_ < 1 || logBlocks_ > agSize(agNumber) - agBlock)
            throw ToolError("XFS internal log is outside its allocation group");
    }

    if (version5_) {
        if (volume_.length < sectorSize_) throw ToolError("XFS read outside volume");
        const auto whole = readVolume(0, sectorSize_);
        if (!xfs::checksumValid(whole, 224)) throw ToolError("XFS superblock checksum mismatch");
        const std::uint32_t incompat = loadBe32(s + 216);
        if (incompat & 0x10) throw ToolError("XFS needs repair; this reader does not replay the log");
        if (incompat >= 0x40) {
            const char* feature = (incompat & 0x40)    ? "EXCHRANGE"
                                  : (incompat & 0x80)  ? "PARENT"
                                  : (incompat & 0x100) ? "METADIR"
                                                       : "an unknown feature bit";
            throw ToolError(std::string("XFS uses an unsupported incompatible feature: ") + feature);
        }
        hasFileType_ = incompat & 0x01;
        sparseInodes_ = incompat & 0x02;
        bigTimestamps_ = incompat & 0x08;
        largeExtentCounts_ = incompat & 0x20;
        std::memcpy(metadataUuid_.data(), s + ((incompat & 0x04) ? 248 : 32), 16);
    } else {
        if (!(versionNumber & 0x2000)) throw ToolError("XFS version-1 directories are not supported");
        const bool features2FileType = (loadBe32(s + 200) & 0x200) || (loadBe32(s + 204) & 0x200);
        hasFileType_ = (versionNumber & 0x8000) && features2FileType;
        std::memcpy(metadataUuid_.data(), s + 32, 16);
    }
}

std::vector<std::byte> XfsReader::readVolume(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("XFS read outside volume");
    return source_.read(volume_.offset + offset, length, false);
}

std::uint64_t XfsReader::agSize(std::uint32_t agNumber) const {
    return agNumber + 1 == agCount_ ? dataBlocks_ - std::uint64_t{agCount_ - 1} * agBlocks_ : agBlocks_;
}

bool XfsReader::uuidMatches(const std::byte* at) const {
    return std::memcmp(at, metadataUuid_.data(), metadataUuid_.size()) == 0;
}

std::pair<std::uint32_t, std::uint32_t> XfsReader::splitBlock(std::uint64_t block) const {
    const std::uint64_t agNumber = block >> agBlockLog_;
    if (agNumber >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    const std::uint64_t agBlock = block & ((std::uint64_t{1} << agBlockLog_) - 1);
    if (agBlock < firstAgDataBlock_ || agBlock >= agSize(static_cast<std::uint32_t>(agNumber)))
        throw ToolError("XFS block address is outside its allocation group");
    return {static_cast<std::uint32_t>(agNumber), static_cast<std::uint32_t>(agBlock)};
}

void XfsReader::loadAgHeaders(std::uint32_t n, Ag& out) {
    const std::uint64_t agStart = linearBlock(n, 0) * blockSize_;
    const std::uint64_t size = agSize(n);
    const auto agf = readVolume(agStart + sectorSize_, sectorSize_);
    const std::byte* f = agf.data();
    if (loadBe32(f) != kAgfMagic || loadBe32(f + 4) != 1 || loadBe32(f + 8) != n || loadBe32(f + 12) != size)
        throw ToolError("XFS AGF header disagrees with the superblock");
    if (version5_ && (!xfs::checksumValid(agf, 216) || !uuidMatches(f + 64)))
        throw ToolError("XFS AGF checksum or UUID mismatch");
    out.length = loadBe32(f + 12);
    out.freeRoot = loadBe32(f + 16);
    out.freeLevels = loadBe32(f + 28);

    const auto agi = readVolume(agStart + 2 * std::uint64_t{sectorSize_}, sectorSize_);
    const std::byte* i = agi.data();
    if (loadBe32(i) != kAgiMagic || loadBe32(i + 4) != 1 || loadBe32(i + 8) != n || loadBe32(i + 12) != size)
        throw ToolError("XFS AGI header disagrees with the superblock");
    if (version5_ && (!xfs::checksumValid(agi, 312) || !uuidMatches(i + 296)))
        throw ToolError("XFS AGI checksum or UUID mismatch");
    out.inodeRoot = loadBe32(i + 20);
    out.inodeLevels = loadBe32(i + 24);
    const std::uint32_t agiLength = loadBe32(i + 12);
    const auto rootOk = [&](std::uint32_t root, std::uint32_t levels) {
        return levels >= 1 && levels <= 8 && root >= firstAgDataBlock_ && root < agiLength;
    };
    if (!rootOk(out.freeRoot, out.freeLevels) || !rootOk(out.inodeRoot, out.inodeLevels))
        throw ToolError("XFS allocation group btree roots are out of range");
}

XfsReader::Ag& XfsReader::ag(std::uint32_t n) {
    if (auto it = ags_.find(n); it != ags_.end()) {
        if (!it->second.headerError.empty()) throw ToolError(it->second.headerError);
        return it->second;
    }
    if (n >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    Ag fresh;
    try {
        loadAgHeaders(n, fresh);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        fresh.headerError = e.what();
    }
    while (ags_.size() >= kMaxCachedAgs) {
        recordBudget_ -= ags_.begin()->second.records();
        ags_.erase(ags_.begin());
    }
    Ag& cached = ags_.emplace(n, std::move(fresh)).first->second;
    if (!cached.headerError.empty()) throw ToolError(cached.headerError);
    return cached;
}

void XfsReader::shortTree(std::uint32_t agNumber, const Ag& agRecord, std::uint32_t root,
                          std::uint32_t levels, std::uint32_t magic, std::uint32_t recordSize,
                          std::uint32_t keySize, const RecordVisitor& visitor) {
    const std::uint32_t header = version5_ ? 56 : 16;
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
        if (loadBe32(p) != magic || loadBe16(p + 4) != level)
            throw ToolError("XFS btree block has the wrong magic or level");
        if (version5_ && (!xfs::checksumValid(block, 52) || !uuidMatches(p + 32) ||
                          loadBe64(p + 16) != v5Address(linear) || loadBe32(p + 48) != agNumber))
            throw ToolError("XFS btree block checksum, UUID, address or owner mismatch");
        const std::uint32_t count = loadBe16(p + 6);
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

void XfsReader::chargeRecords(std::uint32_t agNumber, std::uint64_t count) {
    while (recordBudget_ + count > kMaxRecordBudget) {
        auto victim = ags_.begin();
        if (victim != ags_.end() && victim->first == agNumber) ++victim;
        if (victim == ags_.end()) break;
        recordBudget_ -= victim->second.records();
        ags_.erase(victim);
    }
    recordBudget_ += count;
}

XfsReader::ChunkList XfsReader::chunks(std::uint32_t n) {
    Ag& a = ag(n);
    if (!a.chunkError.empty()) throw ToolError(a.chunkError);
    if (a.inodeChunks) return a.inodeChunks;
    auto list = std::make_shared<std::vector<InodeChunk>>();
    const std::uint32_t alignment = std::min<std::uint32_t>(inodesPerBlock_, 64);
    const std::uint64_t agLength = a.length;
    try {
        shortTree(
            n, a, a.inodeRoot, a.inodeLevels, version5_ ? kInodeBtreeV5 : kInodeBtreeV4, 16, 4,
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

XfsReader::FreeList XfsReader::freeExtents(std::uint32_t n) {
    Ag& a = ag(n);
    if (a.freeRanges) return a.freeRanges;
    if (!a.freeError.empty()) throw ToolError(a.freeError);
    auto list = std::make_shared<std::vector<FreeRange>>();
    const std::uint64_t agLength = a.length;
    try {
        shortTree(
            n, a, a.freeRoot, a.freeLevels, version5_ ? kFreeBtreeV5 : kFreeBtreeV4, 8, 8,
            [&](const std::byte* r) {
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

std::shared_ptr<const XfsReader::Inode> XfsReader::inode(std::uint64_t number) {
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    const unsigned shift = inodesPerBlockLog_ + agBlockLog_;
    const std::uint64_t agNumber = number >> shift;
    if (agNumber >= agCount_) throw ToolError("XFS inode number names a missing allocation group");
    const auto n = static_cast<std::uint32_t>(agNumber);
    const std::uint64_t agInode = number & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t agBlock = agInode >> inodesPerBlockLog_;
    if (agBlock < firstAgDataBlock_ || agBlock >= agSize(n))
        throw ToolError("XFS inode number is outside its allocation group");

    const ChunkList list = chunks(n);
    auto chunk = std::upper_bound(list->begin(), list->end(), agInode,
                                  [](std::uint64_t v, const InodeChunk& c) { return v < c.firstInode; });
    bool allocated = chunk != list->begin();
    if (allocated) {
        --chunk;
        const std::uint64_t d = agInode - chunk->firstInode;
        allocated = d <= 63 && !((chunk->holeMask >> (d / 4)) & 1) && !((chunk->freeMask >> d) & 1);
    }
    if (!allocated) throw ToolError("XFS directory references an unallocated inode");

    if (inodes_.size() >= kMaxCachedInodes || cachedInodeBytes_ + inodeSize_ > kMaxCachedInodeBytes) {
        inodes_.clear();
        cachedInodeBytes_ = 0;
    }
    auto record = std::make_shared<Inode>();
    record->number = number;
    record->raw = readVolume(linearBlock(n, static_cast<std::uint32_t>(agBlock)) * blockSize_ +
                                 (agInode % inodesPerBlock_) * inodeSize_,
                             inodeSize_);
    const std::byte* r = record->raw.data();
    if (loadBe16(r) != kInodeMagic) throw ToolError("XFS inode magic mismatch");
    const unsigned version = static_cast<std::uint8_t>(r[4]);
    if (version5_ && version == 3) {
        if (!xfs::checksumValid(record->raw, 100)) throw ToolError("XFS inode checksum mismatch");
        if (loadBe64(r + 152) != number || !uuidMatches(r + 160))
            throw ToolError("XFS inode number or UUID does not match its location");
    } else if (version5_ || (version != 1 && version != 2)) {
        throw ToolError("XFS inode version does not match the filesystem version");
    }
    const std::uint8_t flags2 = version == 3 ? static_cast<std::uint8_t>(r[127]) : 0;
    const bool bigTime = flags2 & 0x08;
    const bool largeCounts = flags2 & 0x10;
    if ((bigTime && !bigTimestamps_) || (largeCounts && !largeExtentCounts_))
        throw ToolError("XFS inode uses a feature the superblock does not enable");

    record->mode = loadBe16(r + 2);
    record->format = static_cast<std::uint8_t>(r[5]);
    record->flags = loadBe16(r + 90);
    record->size = loadBe64(r + 56);
    record->extentCount = largeCounts ? loadBe64(r + 24) : loadBe32(r + 76);
    const std::uint32_t links = version == 1 ? loadBe16(r + 6) : loadBe32(r + 16);
    record->literalOffset = version == 3 ? 176 : 100;
    const std::uint64_t forkOffset = std::uint64_t{static_cast<std::uint8_t>(r[82])} * 8;
    if (forkOffset > inodeSize_ - record->literalOffset)
        throw ToolError("XFS attribute fork offset exceeds the inode");
    record->dataForkSize = forkOffset != 0 ? forkOffset : inodeSize_ - record->literalOffset;
    if (bigTime)
        record->modifiedUnixSeconds =
            static_cast<std::int64_t>(loadBe64(r + 40) / 1'000'000'000) - std::int64_t{2'147'483'648};
    else
        record->modifiedUnixSeconds = static_cast<std::int32_t>(loadBe32(r + 40));

    const unsigned type = record->mode & 0xF000;
    record->directory = type == 0x4000;
    if (record->mode == 0 || links == 0)
        record->unsupportedReason = "XFS inode is free or has no links";
    else if (type != 0x4000 && type != 0x8000)
        record->unsupportedReason =
            type == 0xA000 ? "XFS symbolic links are not extracted" : "XFS special files are not extracted";
    else if (record->flags & 0x1)
        record->unsupportedReason = "XFS realtime files live on a separate device";
    else if (type == 0x8000 && record->format == 1)
        record->unsupportedReason = "XFS regular file in local inode format is not supported";
    else if (record->format == 0 || record->format > 3)
        record->unsupportedReason =
            "XFS inode format " + std::to_string(record->format) + " is not supported";
    else if (record->size >> 63)
        record->unsupportedReason = "XFS file size exceeds the reader limit";

    cachedInodeBytes_ += inodeSize_;
    inodes_.emplace(number, record);
    return record;
}

}  // namespace tvn
