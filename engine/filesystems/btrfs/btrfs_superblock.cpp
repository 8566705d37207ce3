// The Btrfs superblock: its checksum, which copy holds together, and which
// one a volume is opened from.
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>
#include <optional>

#include "filesystems/btrfs/btrfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"

namespace tvn::btrfs {

// Decides which superblock of a volume can be used. chooseSuperblock reads the primary and then
// the copies, and asks superblockFault about each block it could read; that in turn calls
// checksumMatches before it looks at the fields past the checksum type. Faults travel as text,
// with an empty string meaning the block holds together, and the choice carries them to the probe
// and to the Filesystem constructor for their messages. checksumMatches also serves tree blocks,
// since both kinds of block start with a 32-byte checksum field that the sum itself leaves out.
bool checksumMatches(std::uint16_t type, const std::byte* block, std::size_t length) {
    if (length < 64) return false;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzz builds only: mutated blocks must reach the parsers behind the checksum.
    // A first byte of 0xFF stands for a mismatch, so that the use of leaves that
    // fail their checksum is reached too.
    return type <= 2 && block[0] != std::byte{0xFF};
#endif
    const std::byte* covered = block + 32;
    const std::size_t coveredBytes = length - 32;
    switch (type) {
        case 0:
            // Only as many leading bytes of the field are compared as the sum has: 4 here, 8 for
            // XXH64, all 32 for SHA-256.
            return crc32c(covered, coveredBytes) == loadLe32(block);
        case 1:
            return XXH64(covered, coveredBytes, 0) == loadLe64(block);
        case 2: {
            // OpenSSL directly: the archive's digest helpers sit beside this folder, not below it.
            unsigned char sum[EVP_MAX_MD_SIZE];
            unsigned int sumBytes = 0;
            // Throwing keeps a failed digest call from being taken for a checksum mismatch.
            if (EVP_Digest(covered, coveredBytes, sum, &sumBytes, EVP_sha256(), nullptr) != 1 ||
                sumBytes != 32)
                throw ToolError("SHA-256 context allocation failed");
            return std::memcmp(sum, block, 32) == 0;
        }
        default:
            return false;
    }
}

// Returns the first fault found, or an empty string. `offset` is relative to the volume, not the
// image.
std::string superblockFault(const std::vector<std::byte>& bytes, std::uint64_t offset) {
    namespace sb = superblock;
    const std::byte* s = bytes.data();
    if (bytes.size() < sb::kSize) return "short Btrfs superblock";
    if (std::memcmp(s + sb::kMagic, kMagic, 8) != 0) return "Btrfs superblock lacks its magic number";
    const std::uint16_t type = loadLe16(s + sb::kChecksumType);
    // A BLAKE2 superblock cannot be checked here; the opening refuses it by name.
    if (type > 3) return "unknown Btrfs checksum type";
    if (type < 3 && !checksumMatches(type, s, bytes.size())) return "Btrfs superblock checksum mismatch";
    // A block copied to another place keeps a valid checksum, so only its recorded address gives
    // it away.
    if (loadLe64(s + sb::kOwnAddress) != offset) return "Btrfs superblock records the wrong address";
    const std::uint32_t sectorSize = loadLe32(s + sb::kSectorSize);
    const std::uint32_t nodeSize = loadLe32(s + sb::kNodeSize);
    // Sectors of 4096 with nodes of 16384 pass; nodes of 2048 under the same sectors do not, as a
    // node may not be smaller than a sector.
    if (!powerOfTwo(sectorSize) || sectorSize < 1024 || sectorSize > 65'536 || !powerOfTwo(nodeSize) ||
        nodeSize < sectorSize || nodeSize > 65'536)
        return "unsupported Btrfs sector or node size";
    if (loadLe64(s + sb::kTotalBytes) == 0) return "Btrfs total size exceeds the volume";
    if (loadLe64(s + sb::kRootDirectory) != 6) return "Btrfs root directory object is not 6";
    if (static_cast<std::uint8_t>(s[sb::kRootLevel]) > 7 ||
        static_cast<std::uint8_t>(s[sb::kChunkRootLevel]) > 7)
        return "Btrfs root level exceeds 7";
    if (loadLe64(s + sb::kDeviceTotalBytes) == 0) return "Btrfs device size exceeds the volume";
    const std::uint32_t arraySize = loadLe32(s + sb::kChunkArraySize);
    // The size is bounded before the array is walked, so the walk stays within the superblock's
    // own array.
    if (arraySize > kMaxChunkArray) return "Btrfs system chunk array exceeds 2048 bytes";
    if (arraySize == 0) return "Btrfs system chunk array is empty";
    try {
        forEachArrayChunk(s + sb::kChunkArray, arraySize,
                          [](const Filesystem::Key& key, const std::byte*, std::size_t) {
                              if (key.objectid != kFirstChunkTreeObjectid || key.type != kChunkItem)
                                  throw ToolError("Btrfs chunk array holds a non-chunk item");
                          });
    } catch (const ToolError& e) {
        // An entry that cannot be accepted becomes this copy's fault, so the caller can go on to
        // the next copy.
        return e.what();
    }
    return {};
}

SuperblockChoice chooseSuperblock(ImageSource& source, std::uint64_t volumeOffset,
                                  std::uint64_t volumeLength) {
    namespace sb = superblock;
    SuperblockChoice primary;
    primary.offset = sb::kVolumeOffset;
    std::string primaryFault;
    try {
        primary.bytes = source.read(volumeOffset + sb::kVolumeOffset, sb::kSize, false);
        primaryFault = superblockFault(primary.bytes, sb::kVolumeOffset);
        primary.magicSeen = std::memcmp(primary.bytes.data() + sb::kMagic, kMagic, 8) == 0;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        primaryFault = e.what();
    }
    // The bytes stay empty only when the read itself threw; a primary that was read but is faulty
    // still counts as read.
    const bool primaryRead = !primary.bytes.empty();
    std::optional<SuperblockChoice> best;
    if (primaryFault.empty()) best = primary;
    std::string copyFaults;
    // Every copy is weighed, a valid primary too: a primary left older than
    // its copies by an interrupted commit describes trees since written over.
    for (std::size_t i = 1; i < sb::kCopyOffsets.size(); ++i) {
        const std::uint64_t at = sb::kCopyOffsets[i];
        // Testing `at` first keeps the subtraction from wrapping. A copy that does not fit leaves
        // no entry in copyFaults, which is why the probe takes an empty list to mean a volume too
        // small.
        if (at > volumeLength || volumeLength - at < sb::kSize) break;
        std::vector<std::byte> bytes;
        std::string fault;
        try {
            bytes = source.read(volumeOffset + at, sb::kSize, false);
            fault = superblockFault(bytes, at);
            // Noted even for a faulty copy, so that a damaged Btrfs can be told from a volume that
            // never was one.
            if (std::memcmp(bytes.data() + sb::kMagic, kMagic, 8) == 0) primary.magicSeen = true;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            fault = e.what();
        }
        if (!fault.empty()) {
            copyFaults += (copyFaults.empty() ? "its copy at byte " : "; its copy at byte ") +
                          std::to_string(at) + ": " + fault;
            continue;
        }
        // Only a strictly newer generation replaces the best so far. With the primary at 10, a
        // copy at 10 loses and one at 12 wins.
        if (best &&
            loadLe64(bytes.data() + sb::kGeneration) <= loadLe64(best->bytes.data() + sb::kGeneration))
            continue;
        best = SuperblockChoice{std::move(bytes), at, {}, {}};
    }
    if (best) best->magicSeen = primary.magicSeen;
    if (!best) {
        // Without bytes there is nothing to return: the constructor reads the magic straight from
        // them.
        if (!primaryRead) throw ToolError(primaryFault);
        primary.primaryFault = std::move(primaryFault);
        primary.copyFaults = std::move(copyFaults);
        return primary;
    }
    if (best->offset != sb::kVolumeOffset) {
        // An empty fault here means the primary was valid but outdated, so the reason is built
        // from both generations, such as "generation 10 is older than the copy's 12".
        if (!primaryFault.empty())
            best->primaryFault = std::move(primaryFault);
        else
            best->primaryFault =
                "generation " + std::to_string(loadLe64(primary.bytes.data() + sb::kGeneration)) +
                " is older than the copy's " + std::to_string(loadLe64(best->bytes.data() + sb::kGeneration));
    }
    return std::move(*best);
}

}  // namespace tvn::btrfs
