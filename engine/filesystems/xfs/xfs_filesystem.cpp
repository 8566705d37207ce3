// The XFS superblock, allocation group headers and B+trees, and inodes.
#include <algorithm>
#include <cstring>
#include <tuple>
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

// Opens an XFS volume through a superblock that proves usable, then finds inodes and allocation
// records in it. Opening picks a superblock, copies its geometry into members, looks at the log
// and reads the root directory's inode; that geometry must be set before an address can be turned
// into a byte offset. Group headers, their B+tree records and inodes are read on demand and cached
// in members, within the limits below. Failures travel as ToolError, and the hint methods turn
// them into entries in the volume's issue list so that reading can go on, while CancelledError is
// passed up from each handler.
constexpr std::size_t kMaxCachedAgs = 64;
// Limits the records held for all cached groups together, whereas kMaxTreeRecords limits what one
// tree walk may deliver.
constexpr std::uint64_t kMaxRecordBudget = 1'000'000;
constexpr std::uint64_t kMaxTreeRecords = 1'000'000;
constexpr std::size_t kMaxVisitedBlocks = 65'536;
constexpr std::size_t kMaxCachedInodes = 100'000;
// Which inode limit bites depends on the inode size: 64 MiB holds 131,072 inodes of 512 bytes, so
// the count of 100,000 is reached first, but only 32,768 inodes of 2048 bytes.
constexpr std::uint64_t kMaxCachedInodeBytes = 64ull * 1024 * 1024;

}  // namespace

// Computes the CRC32C of the whole span as if the four checksum bytes at the given position were
// zero, and compares its complement with the stored value. The stored checksum is little-endian,
// unlike the big-endian fields around it. A span too short to hold the checksum counts as a
// mismatch.
bool checksumValid(std::span<const std::byte> bytes, std::size_t at) {
    if (bytes.size() < at + 4) return false;
    std::uint32_t crc = crc32cUpdate(~0u, bytes.data(), at);
    const std::byte zero[4]{};
    crc = crc32cUpdate(crc, zero, 4);
    crc = crc32cUpdate(crc, bytes.data() + at + 4, bytes.size() - at - 4);
    return ~crc == loadLe32(bytes.data() + at);
}

// A constructed object is an opened one: chooseSuperblock either leaves the members set from a
// usable superblock or throws.
Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    if (volume_.length < 512) throw ToolError("XFS read outside volume");
    chooseSuperblock();
}

namespace {

// "allocation groups 1, 2 and 3"
std::string groupNames(const std::vector<const SecondarySuperblock*>& group) {
    std::string out = group.size() == 1 ? "allocation group " : "allocation groups ";
    // Two names are joined as "1 and 2", three as "1, 2 and 3": the last separator is "and", the
    // others are commas.
    for (std::size_t k = 0; k < group.size(); ++k)
        out += (k == 0 ? "" : k + 1 == group.size() ? " and " : ", ") + std::to_string(group[k]->ag);
    return out;
}

// The copies found, in groups that describe one volume, the largest first
// (then the one that carries the primary's UUID), each in group order.
std::vector<std::vector<const SecondarySuperblock*>> groupCopies(
    const std::vector<SecondarySuperblock>& copies, std::span<const std::byte> primary) {
    // The groups hold pointers into the copies passed in, so that vector must outlive the result
    // and stay unchanged.
    std::vector<std::vector<const SecondarySuperblock*>> groups;
    for (const SecondarySuperblock& copy : copies) {
        // A copy is compared with the first member of each group only, which stands for the rest.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.front()->fields.sameVolumeAs(copy.fields); });
        if (it == groups.end())
            groups.push_back({&copy});
        else
            it->push_back(&copy);
    }
    const auto primaryUuid = [&](const auto& g) {
        // The primary is empty when its sector could not be read, so its size is checked before
        // its UUID is looked at.
        return primary.size() >= 512 &&
               std::memcmp(primary.data() + superblock::kUuid, g.front()->fields.uuid.data(), 16) == 0;
    };
    // The sort must be stable: groups of equal size that the UUID does not separate keep the order
    // in which their first copies were found.
    std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return primaryUuid(a) && !primaryUuid(b);
    });
    return groups;
}

}  // namespace

// Tries the primary first, then each group of agreeing secondaries, then the primary again with
// its checksum waived if that was its only failure. Each try goes through openThrough, so the
// first success leaves the object open and the method returns. It throws when nothing opens the
// volume.
void Filesystem::chooseSuperblock() {
    std::vector<std::byte> primary;
    std::optional<Superblock> held;  // the primary, where it holds together
    std::string failure;             // the text the volume is refused with
    std::string fault;               // what is wrong with the primary, for a line
    try {
        primary = readSuperblockSector(source_, volume_.offset, volume_.length, 0);
        held = decodeSuperblock(primary, SuperblockRole::primary);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        failure = e.what();
        // The texts of these errors steer later steps: this one and the checksum mismatch are
        // compared word for word below, so a change of wording in the decoder must be made here
        // too.
        fault = failure == "this volume is not XFS" ? "lacks its magic number"
                                                    : "fails its checks (" + failure + ")";
    }
    std::string disagreement;
    if (held) {
        // A feature the reader cannot read, under a checksum that vouches for
        // it, is the volume's own state rather than damage.
        if (std::string refusal = featureRefusal(*held); !refusal.empty()) throw ToolError(refusal);
        // This runs before the primary is opened because a wrong group size could still open the
        // volume and only later send reads to the wrong place.
        disagreement = agZeroDisagreement(*held);
        if (disagreement.empty()) {
            // The call is more than a test: on success the volume is already open when it returns
            // an empty text.
            failure = openingError(*held);
            if (failure.empty()) return;
            fault = "does not open the volume (" + failure + ")";
        } else {
            fault = "disagrees with allocation group 0's headers (" + disagreement + ")";
        }
    }

    // The secondaries decide: the largest group of them that agree, and
    // opens the volume.
    const std::vector<SecondarySuperblock> copies =
        findSecondarySuperblocks(source_, volume_.offset, volume_.length, primary);
    const auto lost = [&] {
        return failure + (copies.empty() ? "; no secondary superblock of the volume could be read"
                                         : "; no secondary superblock of the volume opens it either");
    };
    for (const auto& group : groupCopies(copies, primary)) {
        // The fields come from the group's first copy, but the root inode is taken from the first
        // copy that names one, since a secondary may hold zero or the null inode there. If none
        // does, the primary's raw bytes supply it, even where the primary failed its checks;
        // reading the root inode then decides whether it was right.
        Superblock chosen = group.front()->fields;
        const SecondarySuperblock* rooted = nullptr;
        for (const SecondarySuperblock* copy : group)
            if (!rooted && copy->fields.rootInode != 0 && copy->fields.rootInode != kNullInode) rooted = copy;
        if (rooted)
            chosen.rootInode = rooted->fields.rootInode;
        else if (primary.size() >= 512)
            chosen.rootInode = loadBe64(primary.data() + superblock::kRootInode);
        // When the secondaries agree with a decoded primary, the cause lies elsewhere. Either
        // group 0's headers contradicted it, and the primary is used after all, or it failed to
        // open, and another try is worthwhile only with a different root inode.
        if (held && chosen.sameVolumeAs(*held)) {
            // They confirm the primary: its own group's headers are what is
            // damaged, and they say so as they are read.
            if (!disagreement.empty()) {
                openThrough(*held);
                return;
            }
            // Opening through the same fields fails the same way.
            if (chosen.rootInode == held->rootInode) continue;
        }
        if (std::string refusal = featureRefusal(chosen); !refusal.empty()) throw ToolError(refusal);
        // A group that does not open the volume is passed over for the next one; openThrough
        // clears what the failed try left behind.
        if (!openingError(chosen).empty()) continue;
        // The copy named to the user is the one that supplied the root inode, or the group's first
        // when none did.
        const SecondarySuperblock& used = rooted ? *rooted : *group.front();
        std::vector<const SecondarySuperblock*> others;
        for (const SecondarySuperblock* copy : group)
            if (copy != &used) others.push_back(copy);
        // This must follow the successful opening, because openThrough replaces the issue list and
        // would drop an entry made earlier.
        issues_.addVolumeReadThrough(
            "XFS superblock " + fault +
                "; the volume is read through the secondary superblock of allocation group " +
                std::to_string(used.ag) +
                (others.empty()       ? ""
                 : others.size() == 1 ? " (the secondary superblock of " + groupNames(others) + " agrees)"
                                      : " (the secondary superblocks of " + groupNames(others) + " agree)") +
                ", and no file on it is called intact",
            "read through the XFS secondary superblock of allocation group " + std::to_string(used.ag));
        return;
    }
    // Nothing contradicts the primary but its own group's headers.
    if (held) {
        // No group of secondaries opened the volume or confirmed the primary, so the primary is
        // used despite the headers. An error thrown here reaches the caller as it is.
        if (!disagreement.empty()) {
            openThrough(*held);
            return;
        }
    } else if (failure == "XFS superblock checksum mismatch") {
        // No copy stands in: a primary whose fields hold together is read
        // through, though its checksum says one of them may be wrong.
        const Superblock unchecked = decodeSuperblock(primary, SuperblockRole::primaryUnchecked);
        // Waiving the checksum waives nothing else: the features must still be readable and the
        // root inode must still open.
        if (std::string refusal = featureRefusal(unchecked); !refusal.empty()) throw ToolError(refusal);
        if (!openingError(unchecked).empty()) throw ToolError(lost());
        issues_.addVolumeReadThrough(
            "XFS superblock fails its checksum and no secondary superblock of it could be used; the volume "
            "is "
            "read through it as its fields hold together, and no file on it is called intact",
            "read through an XFS superblock that fails its checksum");
        return;
    }
    // With no copies either, nothing suggests XFS, so the plain message is given without the
    // remark about secondaries.
    if (copies.empty() && failure == "this volume is not XFS") throw ToolError(failure);
    throw ToolError(lost());
}

// Compares a superblock with the two headers of its own group 0 and returns the first
// contradiction as text, or an empty string if there is none. It works from the superblock passed
// in, not from the members, since nothing has been adopted yet. An unreadable or invalid header is
// skipped and so does not count against the superblock.
std::string Filesystem::agZeroDisagreement(const Superblock& s) {
    const std::uint64_t groupZero = s.agSize(0);
    for (const auto& [name, index, magic, uuid, checksum] :
         {std::tuple{"AGF", 1u, agf::kMagicValue, agf::kUuid, agf::kChecksum},
          std::tuple{"AGI", 2u, agi::kMagicValue, agi::kUuid, agi::kChecksum}}) {
        std::vector<std::byte> bytes;
        try {
            bytes = readVolume(std::uint64_t{index} * s.sectorSize, s.sectorSize);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            continue;
        }
        // Only a header that checks out on its own can contradict.
        const std::byte* b = bytes.data();
        // Both headers keep magic, version, sequence and length at the same offsets, so the AGF
        // constants serve for the AGI too. Only the checksum and UUID positions differ, and those
        // come from the tuple.
        if (loadBe32(b + agf::kMagic) != magic || loadBe32(b + agf::kVersion) != 1 ||
            loadBe32(b + agf::kSequence) != 0 || (s.version5 && !checksumValid(bytes, checksum)))
            continue;
        // If the AGF says 1000 blocks and the superblock implies 1200, the text is "its AGF gives
        // the group 1000 blocks, the superblock 1200".
        if (const std::uint32_t length = loadBe32(b + agf::kLength); length != groupZero)
            return std::string("its ") + name + " gives the group " + std::to_string(length) +
                   " blocks, the superblock " + std::to_string(groupZero);
        if (s.version5 && std::memcmp(b + uuid, s.metadataUuid.data(), 16) != 0)
            return std::string("its ") + name + " carries another UUID";
    }
    return {};
}

// Turns the outcome of openThrough into text, empty for success, so that chooseSuperblock can go
// on to another copy. Cancellation is rethrown, or a stopped read would look like a bad
// superblock.
std::string Filesystem::openingError(const Superblock& s) {
    try {
        openThrough(s);
        return {};
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        return e.what();
    }
}

// Resets the caches, adopts the superblock and proves it by reading the root directory's inode.
// The record and byte counters must be cleared together with the caches they measure. Only a
// failure to read the root, or a root that is no usable directory, rejects the superblock; a short
// image or a dirty log merely adds an issue.
void Filesystem::openThrough(const Superblock& s) {
    // Each try starts afresh: nothing read through another copy is kept.
    ags_.clear();
    recordBudget_ = 0;
    inodes_.clear();
    cachedInodeBytes_ = 0;
    issues_ = VolumeIssueList("XFS");
    adopt(s);
    // The product saturates rather than wraps, so an absurd block count still compares as larger
    // than the volume. The difference is the number of declared bytes the image lacks.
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

// Copies the decoded fields into the members that the address and tree methods read. The inode
// size must be set before the last inode estimate divides by it. A free count above the total is
// treated as equal to it, so 64 inodes with 70 free give 0 in use instead of wrapping.
void Filesystem::adopt(const Superblock& s) {
    version5_ = s.version5;
    hasFileType_ = s.hasFileType;
    sparseInodes_ = s.sparseInodes;
    bigTimestamps_ = s.bigTimestamps;
    largeExtentCounts_ = s.largeExtentCounts;
    asciiCaseInsensitive_ = s.asciiCaseInsensitive;
    blockSize_ = s.blockSize;
    sectorSize_ = s.sectorSize;
    inodeSize_ = s.inodeSize;
    inodesPerBlock_ = s.inodesPerBlock;
    agBlocks_ = s.agBlocks;
    agCount_ = s.agCount;
    dirBlockSize_ = s.dirBlockSize;
    firstAgDataBlock_ = s.firstAgDataBlock;
    inodesPerBlockLog_ = s.inodesPerBlockLog;
    agBlockLog_ = s.agBlockLog;
    dirBlockLog_ = s.dirBlockLog;
    dataBlocks_ = s.dataBlocks;
    rootInode_ = s.rootInode;
    // Only sizes memory ahead of a walk: a damaged count is clipped, not refused.
    inodesInUse_ = std::min<std::uint64_t>(s.inodeCount - std::min(s.freeInodes, s.inodeCount),
                                           volume_.length / inodeSize_);
    logStart_ = s.logStart;
    logBlocks_ = s.logBlocks;
    metadataUuid_ = s.metadataUuid;
}

// Tells whether the log still holds changes not written back. It finds the head from the cycle
// numbers, steps back to the newest record and looks for a lone unmount operation in it. An
// external log or one never written counts as not dirty, and a log that makes no sense throws.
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
    // Blocks written in the current pass carry the first block's cycle, and those after them the
    // older one, so a binary search finds the boundary. With cycles 7 7 7 6 6 6, the search tests
    // blocks 2, 4 and 3 and ends with the head at block 3.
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
    // Adding the log's length before subtracting keeps the unsigned value from going below zero.
    // With 1000 blocks, a window of 100 and the head at 30, reading starts at block 930, takes 70
    // blocks to the end and then 30 from the start.
    const std::uint64_t from = (head + blocks - window) % blocks;
    const std::uint64_t beforeEnd = std::min(window, blocks - from);
    auto bytes = readVolume(start + from * log::kBlock, beforeEnd * log::kBlock);
    if (beforeEnd < window) {
        const auto wrapped = readVolume(start, (window - beforeEnd) * log::kBlock);
        bytes.insert(bytes.end(), wrapped.begin(), wrapped.end());
    }
    // Goes backwards from the head, so the first header met belongs to the newest record.
    for (std::uint64_t at = window; at-- > 0;) {
        const std::byte* header = bytes.data() + at * log::kBlock;
        if (loadBe32(header) != log::kHeaderMagic) continue;
        std::uint64_t headerBlocks = 1;
        // A version 2 record may need several header blocks, one for each kHeaderCycleBytes of
        // record data, rounded up. The first operation comes after all of them, so a fixed
        // distance of one block would look into the header.
        if (loadBe32(header + log::kVersion) & log::kVersion2)
            headerBlocks = std::max<std::uint64_t>(
                1, divideRoundingUp(loadBe32(header + log::kRecordSize), log::kHeaderCycleBytes));
        // The first operation must lie inside the bytes that were read; otherwise the search ends
        // in the error below.
        if (at + headerBlocks >= window) break;
        const std::byte* operation = bytes.data() + (at + headerBlocks) * log::kBlock;
        // The log is settled only if its newest record holds exactly one operation and that
        // operation carries the unmount flag. Anything else is reported as dirty.
        return loadBe32(header + log::kOperationCount) != 1 ||
               !(std::to_integer<std::uint8_t>(operation[log::kOperationFlags]) & log::kUnmountFlag);
    }
    throw ToolError("XFS log has no record header before its head");
}

// Takes an offset relative to the volume, checks the whole range against the volume's length and
// only then adds the volume's place in the image. Without the check, a damaged address could
// return bytes from beyond the volume.
std::vector<std::byte> Filesystem::readVolume(std::uint64_t offset, std::uint64_t length) {
    if (!rangeInside(offset, length, volume_.length)) throw ToolError("XFS read outside volume");
    return source_.read(volume_.offset + offset, length, false);
}

// Every group has agBlocks_ blocks except the last, which has what remains: 3500 blocks in 4
// groups of 1000 leave 500 for the last.
std::uint64_t Filesystem::agSize(std::uint32_t agNumber) const {
    return agNumber + 1 == agCount_ ? dataBlocks_ - std::uint64_t{agCount_ - 1} * agBlocks_ : agBlocks_;
}

bool Filesystem::uuidMatches(const std::byte* at) const {
    return std::memcmp(at, metadataUuid_.data(), metadataUuid_.size()) == 0;
}

// Splits a packed block address, which has the group number in its high bits and the block within
// the group in the low agBlockLog_ bits. With a log of 10, address 2053 is group 2, block 5. The
// low bits can express more blocks than the group has, so with groups of 1000 blocks a low part of
// 1010 is refused.
std::pair<std::uint32_t, std::uint32_t> Filesystem::splitBlock(std::uint64_t block) const {
    const std::uint64_t agNumber = block >> agBlockLog_;
    if (agNumber >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    const std::uint64_t agBlock = block & ((std::uint64_t{1} << agBlockLog_) - 1);
    if (agBlock < firstAgDataBlock_ || agBlock >= agSize(static_cast<std::uint32_t>(agNumber)))
        throw ToolError("XFS block address is outside its allocation group");
    return {static_cast<std::uint32_t>(agNumber), static_cast<std::uint32_t>(agBlock)};
}

// Fills in the group's length and the roots of its two trees. It does not throw for a bad header
// but stores the text in freeError or chunkError, which freeExtents and chunks raise when that
// tree is needed. Thus damage to the free-space header does not stop inodes from being looked up.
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
            // The roots are stored before they are checked; that is harmless to the walks because
            // a failed check sets the error text, and the tree is then never entered.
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

// Returns the cached group, loading its headers on first use. The reference lasts only until the
// group is evicted, which a later call for another group can do, so it should not be kept across
// such calls.
Ag& Filesystem::ag(std::uint32_t n) {
    if (auto it = ags_.find(n); it != ags_.end()) return it->second;
    if (n >= agCount_) throw ToolError("XFS block address names a missing allocation group");
    Ag fresh;
    loadAgHeaders(n, fresh);
    while (ags_.size() >= kMaxCachedAgs) {
        // The evicted group's records must leave the total before the group is erased. The victim
        // is simply the map's first entry, however recently it was used.
        recordBudget_ -= ags_.begin()->second.records();
        ags_.erase(ags_.begin());
    }
    return ags_.emplace(n, std::move(fresh)).first->second;
}

// Walks one B+tree of a group from the root and hands each leaf record to the visitor in key order
// as stored. Block pointers are relative to the group. The record pointer is valid only during the
// visitor's call, because the block buffer belongs to the visit in progress. The visitor may throw
// to stop the walk.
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
        // A block may be entered once per walk. This stops damaged pointers from leading round in
        // a circle or to the same subtree twice.
        if (visited.size() >= kMaxVisitedBlocks || !visited.insert(b).second)
            throw ToolError("XFS btree is cyclic or exceeds the visited-block limit");
        const std::uint64_t linear = linearBlock(agNumber, b);
        const auto block = readVolume(linear * blockSize_, blockSize_);
        const std::byte* p = block.data();
        // The level in the block must be one less than its parent's, so a descent ends at level 0
        // after the number of steps the header gave.
        if (loadBe32(p + sbl::kMagic) != magic || loadBe16(p + sbl::kLevel) != level)
            throw ToolError("XFS btree block has the wrong magic or level");
        // A block with a good checksum can still be in the wrong place, so its own address and
        // owning group are compared too.
        if (version5_ &&
            (!checksumValid(block, sbl::kChecksum) || !uuidMatches(p + sbl::kUuid) ||
             loadBe64(p + sbl::kAddress) != v5Address(linear) || loadBe32(p + sbl::kOwner) != agNumber))
            throw ToolError("XFS btree block checksum, UUID, address or owner mismatch");
        const std::uint32_t count = loadBe16(p + sbl::kCount);
        if (level > 0) {
            const std::uint32_t maxRecords = (blockSize_ - header) / (keySize + 4);
            if (count == 0 || count > maxRecords)
                throw ToolError("XFS btree node record count is out of range");
            // The pointers start after room for the greatest possible number of keys, not after
            // the keys in use. With 4096-byte blocks, a 56-byte header and 4-byte keys, 505
            // entries fit and the pointers start at byte 2076, even if the node holds only two.
            const std::byte* pointers = p + header + std::size_t{maxRecords} * keySize;
            for (std::uint32_t k = 0; k < count; ++k) visit(loadBe32(pointers + 4 * k), level - 1);
            return;
        }
        // Unlike a node, a leaf may hold no records, as in an empty tree.
        if (count > (blockSize_ - header) / recordSize)
            throw ToolError("XFS btree leaf record count is out of range");
        records += count;
        if (records > kMaxTreeRecords) throw ToolError("XFS btree exceeds the one-million record limit");
        for (std::uint32_t k = 0; k < count; ++k) visitor(p + header + std::size_t{k} * recordSize);
    };
    // The header counts levels from one and the blocks number them from zero, so a tree of one
    // level is a leaf at level 0.
    visit(root, levels - 1);
}

// Makes room for new records by evicting other groups, then adds them to the total. The group
// named is spared because its caller still holds a reference to it. When no other group is left,
// the records are added even if the total passes the limit. With 900,000 held and 200,000 coming,
// groups go until at most 800,000 remain.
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

// Reads a group's inode chunks once and keeps them. A failure is kept as well, so a damaged tree
// is not walked again, but a cancelled walk leaves no trace and can be repeated. The list is
// shared, so a caller can go on using it after the group is evicted.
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
                // These two bytes are a hole mask only when the volume has sparse inodes;
                // otherwise they mean something else, and the mask must be zero.
                c.holeMask = sparseInodes_ ? loadBe16(r + 4) : 0;
                c.freeMask = loadBe64(r + 8);
                const std::uint64_t first = c.firstInode;
                // A chunk covers 64 inodes, must lie wholly inside the group and must not overlap
                // the one before. With 8 inodes per block, a chunk starting at 128 covers blocks
                // 16 to 23, and the next may start at 192 at the earliest. The ascending order is
                // what the binary search in inode relies on.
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
    // The size is read and charged before the list is moved into the group, since the move empties
    // it.
    chargeRecords(n, list->size());
    a.inodeChunks = std::move(list);
    return a.inodeChunks;
}

// Reads the group's free extents in the same way as chunks does, keeping either the list or the
// error.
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
                // The end is computed in 64 bits because start plus length can exceed 32. An
                // extent may touch the one before but not overlap it: after start 10 and length 5,
                // the next may start at 15.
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

// Gives the free extents, or null when they cannot be read. Null means unknown, not that nothing
// is free, and the issue list then says that file data goes unchecked.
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

// The counterpart of freeHint for inode chunks: null tells inode to rely on the inode's own
// checks.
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

std::string Filesystem::uncheckedFreeSpace(std::uint32_t agNumber) const {
    return "read without checking its blocks against the free-space records of XFS allocation group " +
           std::to_string(agNumber) + ", which cannot be read";
}

// Returns the remark for a file whose inode could not be checked against the chunk records, or an
// empty string when it could. It may walk the tree and add an issue through chunkHint. A group
// that is missing or begins past the end of the volume also gets an empty string.
std::string Filesystem::uncheckedInode(std::uint64_t number) {
    const std::uint64_t agNumber = number >> (inodesPerBlockLog_ + agBlockLog_);
    if (agNumber >= agCount_ ||
        linearBlock(static_cast<std::uint32_t>(agNumber), 0) * blockSize_ >= volume_.length)
        return {};
    if (chunkHint(static_cast<std::uint32_t>(agNumber))) return {};
    return "read through its inode without checking its allocation against the inode records of XFS "
           "allocation group " +
           std::to_string(agNumber) + ", which cannot be read";
}

// Works out an inode's byte offset and group from its number alone, without reading anything. The
// number holds group, block and slot from high bits to low: with 3 slot bits and 10 block bits,
// 16515 is group 2, block 16, slot 3. A number outside the volume's groups gives no value instead
// of an error.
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

// Returns a decoded inode from the cache or from disk. One that fails a structural check throws
// and is not cached. One that is readable but not supported is returned with a reason in
// unsupportedReason, which callers must look at before using it.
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
        // The search finds the first chunk that starts after the inode, so the one before it is
        // the only candidate, and there is none if the search stops at the beginning.
        auto chunk = std::upper_bound(list->begin(), list->end(), agInode,
                                      [](std::uint64_t v, const InodeChunk& c) { return v < c.firstInode; });
        bool allocated = chunk != list->begin();
        if (allocated) {
            --chunk;
            const std::uint64_t d = agInode - chunk->firstInode;
            // Each hole bit covers 4 inodes and each free bit covers one. For inode 137 in a chunk
            // starting at 128, the distance is 9, so hole bit 2 and free bit 9 must both be clear.
            // The range test comes first because shifting a 64-bit mask by 64 or more is
            // undefined.
            allocated = d <= 63 && !((chunk->holeMask >> (d / 4)) & 1) && !((chunk->freeMask >> d) & 1);
        }
        if (!allocated) throw ToolError("XFS directory references an unallocated inode");
    }

    // A full cache is emptied as a whole rather than entry by entry. Inodes already handed out
    // stay valid through their shared pointers.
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
    // A version 5 volume accepts only version 3 inodes, and an older one only versions 1 and 2.
    // The checksum, number and UUID are looked at for version 3 alone; the number shows up an
    // intact inode stored in the wrong place.
    if (version5_ && version == 3) {
        if (!checksumValid(record->raw, in::kChecksum)) throw ToolError("XFS inode checksum mismatch");
        if (loadBe64(r + in::kNumber) != number || !uuidMatches(r + in::kUuid))
            throw ToolError("XFS inode number or UUID does not match its location");
    } else if (version5_ || (version != 1 && version != 2)) {
        throw ToolError("XFS inode version does not match the filesystem version");
    }
    // Older inodes are given no second flags, so they are read with 32-bit seconds and the 32-bit
    // extent count.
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
    // The fork offset is stored in units of 8 bytes from the start of the literal area. In a
    // 512-byte inode whose literal area starts at 176, a stored 24 gives a data fork of 192 bytes,
    // while 0 means there is no attribute fork and the data fork takes all 336.
    const std::uint64_t forkOffset = std::uint64_t{static_cast<std::uint8_t>(r[in::kForkOffset])} * 8;
    if (forkOffset > inodeSize_ - record->literalOffset)
        throw ToolError("XFS attribute fork offset exceeds the inode");
    record->dataForkSize = forkOffset != 0 ? forkOffset : inodeSize_ - record->literalOffset;
    // Big timestamps count nanoseconds from 2^31 seconds before the Unix epoch, so a stored
    // 2,147,483,648 seconds' worth becomes 0. The older form is a signed 32-bit number of seconds.
    // Fractions of a second are dropped in both.
    if (bigTime)
        record->modifiedUnixSeconds =
            static_cast<std::int64_t>(loadBe64(r + in::kModifiedTime) / 1'000'000'000) -
            std::int64_t{2'147'483'648};
    else
        record->modifiedUnixSeconds = static_cast<std::int32_t>(loadBe32(r + in::kModifiedTime));

    const unsigned type = record->mode & in::kTypeMask;
    record->directory = type == in::kTypeDirectory;
    // The first reason that applies is the one reported, so the order matters: a free inode is
    // named as such before its type or format, which may be stale, is judged. Local format is
    // refused for regular files only; a directory may use it.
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
    // An inode with no mode or no links counts as damaged whatever its type, so a symbolic link
    // with zero links is damage, while one with a link is merely left out.
    record->damaged = !record->unsupportedReason.empty() && !leftOut;

    // The byte count grows only here, after the last check that can throw, so it stays in step
    // with what the cache holds.
    cachedInodeBytes_ += inodeSize_;
    inodes_.emplace(number, record);
    return record;
}

}  // namespace tvn::xfs
