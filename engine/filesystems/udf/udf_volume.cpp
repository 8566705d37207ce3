// Probe and opening of UDF volumes: the recognition sequence,
// the anchor, the volume descriptor sequence with its reserve copy, the logical
// volume, integrity sequence and partitions, and address translation.
#include <array>
#include <cstring>
#include <memory>

#include "filesystems/common/arithmetic.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace tvn::udf {

namespace {

// Limit in bytes on one extent of descriptors, equal to 512 blocks of 2048 bytes. readSequence
// refuses a longer extent, while readIntegrity cuts it to this size and goes on.
constexpr std::uint32_t kMaxSequenceBytes = 1'048'576;
// The sequence table keeps partition descriptors under this plus their number,
// and every other descriptor under its tag identifier.
constexpr std::uint32_t kPartitionKeys = 65'536;

// Table for a CRC-16 with polynomial 0x1021, high bit first, built on the first call and shared
// afterwards. Entry i is byte i pushed through eight shift steps: for i = 1 the value 0x0100
// reaches 0x8000 after seven plain shifts, and the eighth drops the top bit and leaves 0x1021.
const std::array<std::uint16_t, 256>& crcTable() {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            // The byte starts in the high half because the register shifts left and tests bit 15.
            std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k)
                crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                     : static_cast<std::uint16_t>(crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

}  // namespace

// The identifier starts at byte 1, after the structure type byte, so the caller must hold at least
// six bytes. `id` must have five characters, as the comparison does not stop at a terminator.
bool identifierIs(const std::byte* sector, const char* id) { return std::memcmp(sector + 1, id, 5) == 0; }

// Adds up the tag's bytes modulo 256. The checksum byte is left out of the sum, since it holds the
// result. The caller must hold tag::kBytes bytes.
std::uint8_t tagChecksum(const std::byte* b) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < tag::kBytes; ++i)
        if (i != tag::kChecksum) sum += static_cast<std::uint8_t>(b[i]);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

// Starts from 0 and applies no final inversion, so an empty range gives 0. The register's high
// byte, combined with the next input byte, selects the table entry: the single byte 0x01 picks
// entry 1 and gives 0x1021.
std::uint16_t crcItu(const std::byte* bytes, std::size_t size) {
    const auto& table = crcTable();
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^
                                         table[((crc >> 8) ^ static_cast<std::uint8_t>(bytes[i])) & 0xFF]);
    return crc;
}

// Checks a descriptor tag but hands a CRC mismatch back in the result, so that a caller may still
// use the descriptor. The other mismatches throw. The order matters: the checksum covers the tag's
// own fields, and the CRC length must be bounded before the CRC is computed over that many bytes.
CheckedTag checkTagOrCrc(const std::byte* b, std::size_t size, std::uint32_t expectedLocation,
                         std::string_view what) {
    const std::string w(what);
    if (size < tag::kBytes) throw ToolError("short UDF " + w);
    if (tagChecksum(b) != static_cast<std::uint8_t>(b[tag::kChecksum]))
        throw ToolError("UDF " + w + " tag checksum mismatch");
    const std::uint16_t version = loadLe16(b + tag::kVersion);
    if (version != 2 && version != 3) throw ToolError("unknown UDF " + w + " descriptor version");
    const std::uint16_t crcLength = loadLe16(b + tag::kCrcLength);
    // The size check above keeps this subtraction from wrapping. A CRC length of 0 passes, and the
    // stored CRC must then be 0.
    if (crcLength > size - tag::kBytes) throw ToolError("UDF " + w + " CRC length exceeds the descriptor");
    const bool crcMatches = crcItu(b + tag::kBytes, crcLength) == loadLe16(b + tag::kCrc);
    // A wrong location throws whatever the CRC says. When both are wrong the message names the
    // CRC, because the descriptor's contents are then in doubt as well.
    if (loadLe32(b + tag::kLocation) != expectedLocation)
        throw ToolError("UDF " + w + (crcMatches ? " tag location mismatch" : " CRC mismatch"));
    return {loadLe16(b + tag::kIdentifier), crcMatches};
}

// The strict form, for which a CRC mismatch is an error too. It returns the identifier without
// judging it, so the caller must compare it with the type it expects.
std::uint16_t checkTag(const std::byte* b, std::size_t size, std::uint32_t expectedLocation,
                       std::string_view what) {
    const CheckedTag checked = checkTagOrCrc(b, size, expectedLocation, what);
    if (!checked.crcMatches) throw ToolError("UDF " + std::string(what) + " CRC mismatch");
    return checked.id;
}

// Either leaves one volume fully opened or throws. The anchors come from findAnchors, at most one
// for each block size, and each is given to openThrough until one succeeds.
Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    const Recognition recognition = readRecognition(source_, volume_.offset, volume_.length, true);
    const std::vector<Anchor> anchors = findAnchors(source_, volume_.offset, volume_.length);
    // Without its NSR descriptor the volume is UDF by its anchor alone.
    if (!recognition.nsr && anchors.empty())
        throw ToolError("this volume is not supported by the UDF reader");
    if (anchors.empty()) throw ToolError("UDF anchor volume descriptor pointer not found");
    // A UDF volume made over another of a different block size (mkudffs
    // writes no more than its own structures) leaves the old anchors where
    // the new volume never writes: anchors of each block size are tried in
    // turn, and the volume is the first whose descriptors open it.
    std::string firstFailure;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        try {
            openThrough(recognition, anchors[i]);
        } catch (const CancelledError&) {
            // Cancellation ends the opening at once and is not counted as an anchor that failed.
            throw;
        } catch (const ToolError& e) {
            // With a single anchor the original exception goes on unchanged. With several, the
            // message of the first is reported: if the first fails with A and the last with B, the
            // caller sees A.
            if (i + 1 == anchors.size()) {
                if (firstFailure.empty()) throw;
                throw ToolError(firstFailure);
            }
            if (firstFailure.empty()) firstFailure = e.what();
            // A failed attempt may have filled part of the state. Without this reset the next
            // attempt would append its partition maps to the old ones and find cached data read
            // with another block size.
            forgetVolume();
            continue;
        }
        // Added after the opening has succeeded, because forgetVolume replaces the issue list and
        // would discard a note made earlier.
        if (i != 0)
            entryIssues_.addVolumeDamage(
                "UDF anchor volume descriptor pointers were found for " +
                std::to_string(anchors[0].blockSize) + "-byte and " + std::to_string(anchors[i].blockSize) +
                "-byte blocks; those of " + std::to_string(anchors[0].blockSize) +
                "-byte blocks name a volume that cannot be opened (" + firstFailure +
                "), and the volume of " + std::to_string(anchors[i].blockSize) + "-byte blocks is read");
        return;
    }
}

// Puts back the starting values of what an attempt to open the volume sets or caches, while
// source_ and volume_ stay. A new member that depends on the block size, the maps or the
// partitions has to be reset here too.
void Filesystem::forgetVolume() {
    blockSize_ = 0;
    blockCount_ = 0;
    recognitionEnd_ = 0;
    volumeName_ = "UDF";
    partitions_.clear();
    maps_.clear();
    sequenceExtents_.clear();
    integrityExtents_.clear();
    rootReference_ = 0;
    rootBlock_ = 0;
    closedCleanly_ = false;
    icbCache_.clear();
    icbCacheBytes_ = 0;
    bitmaps_.clear();
    noBitmap_.clear();
    bitmapErrors_.clear();
    loading_.clear();
    bitmapBytes_ = 0;
    // The notes of an anchor that failed must not be shown for the volume that opens in the end.
    entryIssues_ = VolumeIssueList("UDF");
    bridge_.reset();
    bridgeTried_ = false;
    bridgeUsed_ = false;
    bridgeLists_ = 0;
    bridgeFolders_.clear();
    isoPaths_.clear();
    usedAsFound_.clear();
    confirmations_.clear();
}

// Sets the block size and count, records what had to be worked around, then opens the volume
// through the main sequence or, failing that, the reserve one. The geometry has to be set first,
// since block() computes and bounds each read with it.
void Filesystem::openThrough(const Recognition& recognition, const Anchor& anchor) {
    recognitionEnd_ = recognition.end;
    blockSize_ = anchor.blockSize;
    blockCount_ = anchor.blockCount;
    if (!recognition.nsr)
        entryIssues_.addVolumeReadThrough(
            "UDF volume recognition sequence lacks its NSR descriptor; the volume is read through its anchor "
            "volume descriptor pointer at block " +
                std::to_string(anchor.block),
            "read through a UDF volume whose recognition sequence lacks its NSR descriptor");
    // firstFault is filled when the anchor at block 256 failed and a later place served, so an
    // empty string means block 256 itself was used.
    if (!anchor.firstFault.empty())
        entryIssues_.addVolumeReadThrough(
            "UDF anchor volume descriptor pointer at block 256 cannot be used (" + anchor.firstFault +
                "); the volume is read through its copy at block " + std::to_string(anchor.block),
            "read through a copy of the UDF anchor volume descriptor pointer (the one at block 256 cannot be "
            "used: " +
                anchor.firstFault + ")");

    // Slots 0 and 1 hold the main and reserve extents, a layout readSequence relies on when it
    // trims the list back to two. The lengths are cut here just for this record; readSequence gets
    // the full length and rejects one over the limit.
    sequenceExtents_ = {{anchor.mainLocation, std::min(anchor.mainLength, kMaxSequenceBytes)},
                        {anchor.reserveLocation, std::min(anchor.reserveLength, kMaxSequenceBytes)}};
    // The reserve sequence repeats the main one: where the main one cannot
    // open the volume, the reserve one is tried before the volume is lost.
    try {
        // The attempt covers more than the descriptors: a failure in the partitions, the metadata
        // file, the file set or the root directory also leads to the reserve sequence.
        openThrough(readSequence(anchor.mainLocation, anchor.mainLength));
        return;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // A reserve sequence at the same place would repeat the failure, and one of length 0 holds
        // nothing, so in both cases the main sequence's error stands.
        if (anchor.reserveLocation == anchor.mainLocation || anchor.reserveLength == 0) throw;
        entryIssues_.addVolumeReadThrough(
            "UDF main volume descriptor sequence cannot be used (" + std::string(e.what()) +
                "); the volume is read through its reserve copy at block " +
                std::to_string(anchor.reserveLocation),
            "read through the UDF reserve volume descriptor sequence (the main one cannot be used: " +
                std::string(e.what()) + ")");
    }
    // What the main sequence set up is set up afresh.
    partitions_.clear();
    // readPartitionMaps appends, and a partition reference is an index into maps_. With one map
    // left over, reference 0 would still select the old entry.
    maps_.clear();
    integrityExtents_.clear();
    // These ICBs were read through the maps and partitions just dropped.
    icbCache_.clear();
    icbCacheBytes_ = 0;
    closedCleanly_ = false;
    volumeName_ = "UDF";
    // A failure here is not caught, so the reserve sequence's error reaches the constructor, which
    // then turns to the next anchor if there is one.
    openThrough(readSequence(anchor.reserveLocation, anchor.reserveLength));
}

// Opens the volume from the collected descriptors. Later steps need earlier ones: address
// translation needs the partitions and then the maps, a metadata partition needs its host map, and
// the file set and root directory are read through all of them.
void Filesystem::openThrough(const Sequence& table) {
    const auto lvd = table.find(tagId::kLogicalVolume);
    if (lvd == table.end()) throw ToolError("UDF logical volume descriptor not found");
    // The value in the table is a pair of sequence number and descriptor bytes. The reference
    // points into the table, which outlives this call.
    const std::vector<std::byte>& lv = lvd->second.second;
    readLogicalVolume(lv);
    // Has to come before the first metadataBlock call, because closedCleanly_ decides whether that
    // method consults the free-space bitmap.
    readIntegrity(loadLe32(lv.data() + logicalVolume::kIntegrityLocation),
                  loadLe32(lv.data() + logicalVolume::kIntegrityLength));

    for (const auto& [key, entry] : table) {
        // Partition descriptors have keys from 65536 upwards; lower keys are tag identifiers of
        // other descriptors.
        if (key < kPartitionKeys) continue;
        const std::byte* d = entry.second.data();
        Partition p;
        p.number = loadLe16(d + partitionDescriptor::kNumber);
        p.length = loadLe32(d + partitionDescriptor::kLength);
        p.start = loadLe32(d + partitionDescriptor::kStart);
        // The start alone is held against the volume here. Where a partition's length runs past
        // the volume's end, block() refuses the blocks beyond it.
        if (p.length == 0 || p.start >= blockCount_) throw ToolError("UDF partition outside its volume");
        // Five characters are compared, leaving the last digit free, so that "+NSR02" and "+NSR03"
        // are both accepted.
        if (std::memcmp(d + partitionDescriptor::kContentsIdentifier, "+NSR0", 5) != 0)
            throw ToolError("UDF partition contents are not an NSR file system");
        p.accessType = loadLe32(d + partitionDescriptor::kAccessType);
        // Splits a short allocation descriptor: one 32-bit word carries the extent type in its top
        // bits and the length in the rest, and the position follows in its own word.
        const auto header = [&](std::size_t at) {
            Extent e;
            const std::uint32_t word = loadLe32(d + at);
            e.type = word >> allocation::kTypeShift;
            e.length = word & allocation::kLengthMask;
            e.position = loadLe32(d + at + allocation::kPosition);
            return e;
        };
        p.tableExtent = header(partitionDescriptor::kSpaceTable);
        p.bitmapExtent = header(partitionDescriptor::kSpaceBitmap);
        p.present = true;
        partitions_[p.number] = p;
    }

    readPartitionMaps(lv);
    // Each map is tied to a described partition before a block is translated through it. Sparing
    // tables are loaded in this pass so that host maps are complete before the next one.
    for (MapEntry& map : maps_) {
        const auto p = partitions_.find(map.partitionNumber);
        if (p == partitions_.end() || !p->second.present)
            throw ToolError("UDF partition map names a partition without a descriptor");
        if (map.kind == MapKind::sparable) loadSparingTable(map);
    }
    // A second pass, because a metadata map may stand before its host map in the table, and
    // locate() reaches the metadata partition's blocks through that host.
    for (std::size_t i = 0; i < maps_.size(); ++i)
        if (maps_[i].kind == MapKind::metadata) loadMetadataFile(i);

    const std::uint32_t fsdBlock = loadLe32(lv.data() + logicalVolume::kFileSetBlock);
    const std::uint16_t fsdReference = loadLe16(lv.data() + logicalVolume::kFileSetReference);
    const auto fsd = metadataBlock(locate(fsdReference, fsdBlock));
    // The tag records the block number within its partition, so the check uses fsdBlock and not
    // the physical block that locate() returned.
    if (checkTag(fsd.data(), fsd.size(), fsdBlock, "file set descriptor") != tagId::kFileSet)
        throw ToolError("UDF file set descriptor has the wrong tag");
    rootBlock_ = loadLe32(fsd.data() + fileSet::kRootBlock);
    rootReference_ = loadLe16(fsd.data() + fileSet::kRootReference);
    // Reading the root ICB now makes an unusable root fail while the reserve sequence or another
    // anchor can still be tried.
    if (icb(rootReference_, rootBlock_).fileType != fileType::kDirectory)
        throw ToolError("UDF root directory ICB is not a directory");
}

// Scans the recognition sectors one by one. An NSR descriptor counts once a BEA01 has been seen
// before it; sectors with other identifiers are passed over. `end` is the offset, relative to the
// volume, just past the last sector read. With toTerminator false the scan stops at the NSR
// descriptor, so `end` may then fall short of the sequence's end.
Recognition readRecognition(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                            bool toTerminator) {
    Recognition out;
    // A volume too short for the first sector skips the loop and gives the default result, without
    // an NSR descriptor.
    for (std::uint64_t at = kRecognitionStart; at <= kRecognitionLast && at + kSector <= length;
         at += kSector) {
        const auto s = source.read(offset + at, kSector, false);
        // Set before the sector is judged, so that the terminating sector is counted in.
        out.end = at + kSector;
        // On a disc that also carries ISO 9660, its CD001 descriptors come first and must not end
        // the scan.
        if (identifierIs(s.data(), "CD001") || s[0] != std::byte{0}) continue;
        if (identifierIs(s.data(), "BEA01")) {
            out.extended = true;
        } else if (out.extended && (identifierIs(s.data(), "NSR02") || identifierIs(s.data(), "NSR03"))) {
            out.nsr = true;
            if (!toTerminator) break;
        } else if (identifierIs(s.data(), "TEA01")) {
            break;
        }
    }
    return out;
}

namespace {

// The first anchor of one block size that passes its checks (at block 256,
// N-1, N-257); `unreadable` is set when a place it may be could not be read.
Anchor anchorOfSize(ImageSource& source, std::uint64_t offset, std::uint64_t length, std::uint32_t size,
                    bool& unreadable) {
    Anchor out;
    const std::uint64_t n = length / size;
    // At least 257 blocks are needed for block 256 to exist. The same test keeps the third
    // candidate from wrapping: with n = 257 it is 257 - 1 - 256 = 0.
    if (n <= kAnchorBlock) return out;
    std::string firstFault;
    // For n = 1000 the places tried are blocks 256, 999 and 743, in that order.
    for (const std::uint64_t candidate : {kAnchorBlock, n - 1, n - 1 - kAnchorBlock}) {
        try {
            // The location in a tag has 32 bits and could not match such a block. Throwing inside
            // the try makes this one failed candidate, and the loop goes on.
            if (candidate > 0xFFFFFFFFu) throw ToolError("UDF anchor lies past block 4294967295");
            const auto a = source.read(offset + candidate * size, size, false);
            // The location check also ties the anchor to the block size. An anchor at block 256 of
            // 2048 bytes lies at byte 524288, which is block 1024 counted in 512-byte blocks, and
            // its tag would still say 256.
            if (checkTag(a.data(), a.size(), static_cast<std::uint32_t>(candidate), "anchor") !=
                tagId::kAnchor)
                throw ToolError("UDF anchor has the wrong tag");
            out.found = true;
            out.blockSize = size;
            out.blockCount = n;
            out.block = candidate;
            out.firstFault = std::move(firstFault);
            out.mainLength = loadLe32(a.data() + anchor::kMainLength);
            out.mainLocation = loadLe32(a.data() + anchor::kMainLocation);
            out.reserveLength = loadLe32(a.data() + anchor::kReserveLength);
            out.reserveLocation = loadLe32(a.data() + anchor::kReserveLocation);
            return out;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            // Separates a place that could not be read from one that was read and holds no anchor.
            if (!source.gaps(offset + candidate * size, size).empty()) unreadable = true;
            if (candidate == kAnchorBlock) firstFault = e.what();
        }
    }
    return out;
}

}  // namespace

// Gives at most one anchor for each block size, in the order of kBlockSizes, which is the order
// the constructor tries them in. `unreadable` may be null; it can be set even when anchors were
// found, since it covers the places of all sizes.
std::vector<Anchor> findAnchors(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                bool* unreadable) {
    std::vector<Anchor> out;
    bool missed = false;
    for (const std::uint32_t size : kBlockSizes)
        if (Anchor a = anchorOfSize(source, offset, length, size, missed); a.found)
            out.push_back(std::move(a));
    if (unreadable != nullptr) *unreadable = missed;
    return out;
}

// Returns the first anchor findAnchors gives. When there is none, the result has `found` unset and
// tells whether an unreadable place may have hidden one.
Anchor findAnchor(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    bool unreadable = false;
    std::vector<Anchor> anchors = findAnchors(source, offset, length, &unreadable);
    if (!anchors.empty()) return std::move(anchors.front());
    Anchor none;
    none.unreadable = unreadable;
    return none;
}

// Collects the prevailing descriptors of one sequence, following pointers to further extents. It
// ends at a terminator, at a block whose tag is all zero, or at the end of an extent that held no
// pointer. A descriptor that fails its tag check throws, which lets openThrough turn to the
// reserve copy.
std::map<std::uint32_t, std::pair<std::uint32_t, std::vector<std::byte>>> Filesystem::readSequence(
    std::uint32_t location, std::uint32_t length) {
    std::map<std::uint32_t, std::pair<std::uint32_t, std::vector<std::byte>>> table;
    // Drops the extents that an earlier sequence reached through pointers and keeps the main and
    // reserve ones.
    sequenceExtents_.resize(2);
    unsigned hops = 0;
    bool throughPointer = false;
    for (;;) {
        if (length == 0 || length > kMaxSequenceBytes)
            throw ToolError("invalid UDF volume descriptor sequence extent");
        if (throughPointer) sequenceExtents_.emplace_back(location, length);
        // A partly used last block counts as a block: 5000 bytes in 2048-byte blocks make 3.
        const std::uint64_t count = divideRoundingUp(length, blockSize_);
        bool jumped = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t n = std::uint64_t{location} + i;
            if (n > 0xFFFFFFFFu) throw ToolError("UDF volume descriptor sequence overflow");
            const auto d = block(n);
            // Must come before checkTag, which would throw on the zero descriptor version of an
            // unrecorded block.
            if (std::all_of(d.begin(), d.begin() + tag::kBytes,
                            [](std::byte b) { return b == std::byte{0}; }))
                return table;
            const std::uint16_t id =
                checkTag(d.data(), d.size(), static_cast<std::uint32_t>(n), "volume descriptor");
            if (id == tagId::kTerminator) return table;
            if (id == tagId::kPointer) {
                // Bounds a chain that leads back to itself: the ninth pointer throws.
                if (++hops > 8) throw ToolError("UDF volume descriptor pointer chain exceeds 8 hops");
                length = loadLe32(d.data() + pointer::kNextLength);
                location = loadLe32(d.data() + pointer::kNextLocation);
                throughPointer = true;
                jumped = true;
                break;
            }
            if (id == 0 || id > tagId::kLastVolumeDescriptor) continue;
            // Partition number 1 gets key 65537, so it cannot meet a 16-bit tag identifier, and
            // descriptors of different partitions are kept side by side.
            const std::uint32_t key = id == tagId::kPartition
                                          ? kPartitionKeys + loadLe16(d.data() + partitionDescriptor::kNumber)
                                          : id;
            const std::uint32_t number = loadLe32(d.data() + volumeDescriptor::kSequenceNumber);
            const auto kept = table.find(key);
            // The higher sequence number prevails, and between equal numbers the later descriptor
            // does: with 3 kept, a new 2 is passed over and a new 3 replaces it.
            if (kept != table.end() && kept->second.first > number) continue;
            table[key] = {number, d};
        }
        if (!jumped) return table;
    }
}

// Checks that the descriptor reaches its map table, which readPartitionMaps counts on, and that
// its block size is the one the anchor was found with. Where the domain identifier is another one,
// the volume name stays plain "UDF".
void Filesystem::readLogicalVolume(const std::vector<std::byte>& lv) {
    if (lv.size() < logicalVolume::kMaps) throw ToolError("invalid UDF partition map table");
    if (loadLe32(lv.data() + logicalVolume::kBlockSize) != blockSize_)
        throw ToolError("UDF logical block size contradicts the anchor");
    if (std::memcmp(lv.data() + logicalVolume::kDomainIdentifier, "*OSTA UDF Compliant", 19) == 0) {
        const auto major = static_cast<std::uint8_t>(lv[logicalVolume::kDomainRevisionMajor]);
        const auto minor = static_cast<std::uint8_t>(lv[logicalVolume::kDomainRevisionMinor]);
        // The revision is stored with one decimal digit in each half byte. Major 0x02 and minor
        // 0x01 give "02.01", and dropping the leading zero leaves "UDF 2.01".
        std::string revision{hexDigit(major >> 4), hexDigit(major), '.', hexDigit(minor >> 4),
                             hexDigit(minor)};
        if (revision[0] == '0') revision.erase(0, 1);
        volumeName_ = "UDF " + revision;
    }
}

// Walks the integrity descriptors through at most eight extents. Each one read overwrites
// closedCleanly_, so the last decides: an open descriptor followed by a closing one leaves it
// true. Apart from cancellation, a read or tag failure ends the extent without failing the volume.
void Filesystem::readIntegrity(std::uint32_t location, std::uint32_t length) {
    for (int extents = 0; extents < 8; ++extents) {
        const std::uint32_t cut = std::min(length, kMaxSequenceBytes);
        integrityExtents_.emplace_back(location, cut);
        if (length == 0) return;
        // Starts at zero for each extent, so that the walk goes on only if a descriptor read in
        // this one names a next.
        std::uint32_t nextLength = 0, nextLocation = 0;
        const std::uint64_t count = divideRoundingUp(cut, blockSize_);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t n = std::uint64_t{location} + i;
            if (n > 0xFFFFFFFFu) break;
            try {
                const auto d = block(n);
                if (checkTag(d.data(), d.size(), static_cast<std::uint32_t>(n), "integrity descriptor") !=
                    tagId::kIntegrity)
                    break;
                closedCleanly_ = loadLe32(d.data() + integrity::kType) == integrity::kClosed;
                nextLength = loadLe32(d.data() + integrity::kNextLength);
                nextLocation = loadLe32(d.data() + integrity::kNextLocation);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                break;
            }
        }
        if (nextLength == 0) return;
        location = nextLocation;
        length = nextLength;
    }
}

// Appends one MapEntry for each map in table order, which gives the index that partition
// references use. readLogicalVolume must have accepted the descriptor first.
void Filesystem::readPartitionMaps(const std::vector<std::byte>& lv) {
    const std::uint32_t tableLength = loadLe32(lv.data() + logicalVolume::kMapTableLength);
    const std::uint32_t count = loadLe32(lv.data() + logicalVolume::kMapCount);
    // The whole table has to lie within the descriptor's own block, since no further block is read
    // for it.
    if (tableLength > blockSize_ - logicalVolume::kMaps || count < 1 || count > 64)
        throw ToolError("invalid UDF partition map table");
    const std::size_t end = logicalVolume::kMaps + std::size_t{tableLength};
    std::size_t at = logicalVolume::kMaps;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - at < 2) throw ToolError("UDF partition map table overflows its length");
        const auto type = static_cast<std::uint8_t>(lv[at + partitionMap::kType]);
        const auto mapLength = static_cast<std::uint8_t>(lv[at + partitionMap::kLength]);
        // A length below 2 would not even cover the type and length bytes. The upper bound keeps
        // `at` from passing `end`, so that `end - at` cannot wrap.
        if (mapLength < 2 || mapLength > end - at) throw ToolError("UDF partition map exceeds its table");
        const std::byte* m = lv.data() + at;
        MapEntry map;
        if (type == 1) {
            if (mapLength != partitionMap::kType1Bytes) throw ToolError("invalid UDF type 1 partition map");
            map.partitionNumber = loadLe16(m + partitionMap::kType1Number);
        } else if (type == 2) {
            if (mapLength != partitionMap::kType2Bytes) throw ToolError("invalid UDF type 2 partition map");
            const auto idIs = [&](const char* id) {
                return std::memcmp(m + partitionMap::kType2Identifier, id, std::strlen(id)) == 0;
            };
            if (idIs("*UDF Virtual Partition"))
                throw ToolError("UDF virtual partitions (write-once media) are not supported");
            map.partitionNumber = loadLe16(m + partitionMap::kType2Number);
            if (idIs("*UDF Sparable Partition")) {
                map.kind = MapKind::sparable;
                map.packetLength = loadLe16(m + partitionMap::kPacketLength);
                const auto tables = static_cast<std::uint8_t>(m[partitionMap::kSparingTableCount]);
                const std::uint32_t size = loadLe32(m + partitionMap::kSparingTableSize);
                // physical() divides by the packet length, so zero must be refused here. The size
                // bounds allow a sparing table of 0 to 65535 entries.
                if (map.packetLength == 0 || tables < 1 || tables > 4 || size < sparingTable::kEntries ||
                    size > sparingTable::kEntries + sparingTable::kEntryBytes * 0xFFFF)
                    throw ToolError("invalid UDF sparable partition map");
                for (unsigned k = 0; k < tables; ++k)
                    map.sparingTables.emplace_back(loadLe32(m + partitionMap::kSparingTables + 4 * k), size);
            } else if (idIs("*UDF Metadata Partition")) {
                // Just the two file locations are noted; the extents that locate() searches need
                // the partitions and the host map, and so come later.
                map.kind = MapKind::metadata;
                map.metadataLocation = loadLe32(m + partitionMap::kMetadataLocation);
                map.mirrorLocation = loadLe32(m + partitionMap::kMirrorLocation);
            } else {
                throw ToolError("unknown UDF type 2 partition map");
            }
        } else {
            throw ToolError("unknown UDF partition map type");
        }
        maps_.push_back(std::move(map));
        at += mapLength;
    }
}

// Reads one block counted from the volume's start. With n below blockCount_, the product stays
// within the volume's length and cannot overflow.
std::vector<std::byte> Filesystem::block(std::uint64_t n) {
    if (n >= blockCount_) throw ToolError("UDF block outside volume");
    if (!rangeInside(n * blockSize_, blockSize_, volume_.length)) throw ToolError("UDF read outside volume");
    return source_.read(volume_.offset + n * blockSize_, blockSize_, false);
}

// Turns a block of a partition into a block of the volume. logicalBlock keeps the number within
// the partition even when the block is spared, because the free-space bitmap is indexed by it.
Filesystem::Located Filesystem::physical(const MapEntry& map, std::uint32_t b) const {
    const auto p = partitions_.find(map.partitionNumber);
    if (p == partitions_.end() || !p->second.present)
        throw ToolError("UDF partition map names a partition without a descriptor");
    if (b >= p->second.length) throw ToolError("UDF block outside its partition");
    Located out{map.partitionNumber, b, std::uint64_t{p->second.start} + b};
    if (map.kind == MapKind::sparable && !map.sparing.empty()) {
        // Sparing moves whole packets, and the replacement is a volume block, so the partition's
        // start is not added. With packets of 32, block 70 lies 6 into packet 64; if that one is
        // moved to 5000, the result is 5006.
        const std::uint32_t packet = b - b % map.packetLength;
        const auto s = map.sparing.find(packet);
        if (s != map.sparing.end()) out.physicalBlock = std::uint64_t{s->second} + (b - packet);
    }
    return out;
}

// Finds the first map that addresses the partition directly. When there is none it returns null
// and leaves `index` untouched.
const Filesystem::MapEntry* Filesystem::hostMap(std::uint16_t partitionNumber, std::size_t* index) const {
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        if (maps_[i].kind != MapKind::metadata && maps_[i].partitionNumber == partitionNumber) {
            if (index != nullptr) *index = i;
            return &maps_[i];
        }
    }
    return nullptr;
}

// Translates a partition reference and block. Ordinary and sparable maps go straight to
// physical(); a metadata map first turns the block of the metadata file into a block of its host
// partition.
Filesystem::Located Filesystem::locate(std::uint16_t reference, std::uint32_t b) const {
    if (reference >= maps_.size()) throw ToolError("UDF partition reference outside the partition map table");
    const MapEntry& map = maps_[reference];
    if (map.kind != MapKind::metadata) return physical(map, b);
    const auto& extents = map.metadataExtents;
    // Finds the last extent that starts at or before b, which needs metadataExtents in ascending
    // order. With extents starting at 0 and 10, block 9 lands on the second and steps back to the
    // first.
    auto it = std::upper_bound(extents.begin(), extents.end(), b,
                               [](std::uint32_t v, const MetadataExtent& e) { return v < e.start; });
    if (it == extents.begin()) throw ToolError("UDF metadata partition block is outside the metadata file");
    --it;
    if (std::uint64_t{b} >= std::uint64_t{it->start} + it->count)
        throw ToolError("UDF metadata partition block is outside the metadata file");
    if (!it->recorded) throw ToolError("UDF metadata partition block is not recorded");
    const MapEntry* host = hostMap(map.partitionNumber);
    if (host == nullptr) throw ToolError("UDF metadata partition has no host partition map");
    // For an extent that starts at 10 and lies at host block 200, block 13 becomes 203, to which
    // physical() adds the partition's start.
    const std::uint64_t hostBlock = std::uint64_t{it->hostBlock} + (b - it->start);
    if (hostBlock > 0xFFFFFFFFu) throw ToolError("UDF block outside its partition");
    return physical(*host, static_cast<std::uint32_t>(hostBlock));
}

// A set bit means free, lowest bit first: block 13 is bit 5 of byte 1. Without a bitmap, or past
// its end, the answer is false, so a block is called free only on evidence.
bool Filesystem::blockFree(std::uint16_t partitionNumber, std::uint32_t logicalBlock) {
    const Bits* bits = bitmap(partitionNumber);
    if (bits == nullptr || logicalBlock / 8 >= bits->size()) return false;
    return ((*bits)[logicalBlock / 8] >> (logicalBlock % 8) & 1) != 0;
}

// Reads a block of metadata and refuses one the bitmap calls free. The bitmap is consulted just
// for a volume that was closed cleanly, as it may lag behind the metadata on one left open.
std::vector<std::byte> Filesystem::metadataBlock(const Located& located) {
    if (closedCleanly_ && blockFree(located.partitionNumber, located.logicalBlock))
        throw ToolError("UDF metadata references an unallocated block");
    return block(located.physicalBlock);
}

}  // namespace tvn::udf
