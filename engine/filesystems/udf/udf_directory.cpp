// File entries, allocation descriptors, directories and path lookup of UDF volumes.
#include <algorithm>
#include <optional>
#include <set>

#include "filesystems/common/civil_date.h"
#include "filesystems/common/gap_read.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/utf16.h"

namespace tvn::udf {

namespace {

// Also caps confirmations_ and usedAsFound_. Each container is emptied whole when it reaches the
// cap, so a lookup can miss after an earlier hit and the value is then worked out again.
constexpr std::size_t kMaxCachedIcbs = 100'000;
// Counts only the descriptor bytes of the cached entries, the one part whose size varies from
// entry to entry.
constexpr std::uint64_t kMaxCachedIcbBytes = 64ull * 1024 * 1024;
// Counted over one whole walk, across all its continuation extents, and including the descriptor
// that ends the list.
constexpr std::uint64_t kMaxDescriptors = 65'536;
constexpr std::uint64_t kMaxContinuations = 65'536;
constexpr std::uint64_t kMaxContinuationBytes = 1'048'576;
constexpr std::uint64_t kMaxDirectoryBytes = 67'108'864;
constexpr std::size_t kMaxDirectoryRecords = 100'000;
constexpr std::size_t kMaxDepth = 64;
// Past this count an unreadable block is still replaced by zeros, but its range and reason are no
// longer recorded.
constexpr std::size_t kMaxUnreadableRanges = 4096;
// Gives small directories room for repeated checks: with 2,048 bytes of identifiers the budget is
// 4 * 2,048 + 16,384 = 24,576 bytes.
constexpr std::uint64_t kIdentifierCheckSlack = 16 * 1024;
constexpr std::size_t kMaxUnverifiedIdentifiers = 1024;
const char* const kIdentifierChecksSpent =
    "UDF directory damage exceeds the reader's identifier check limit; the rest of the directory is skipped";

}  // namespace

// Converts a 12-byte UDF timestamp to Unix seconds. The top four bits of the first field are the
// type and the low twelve a signed offset from UTC in minutes. A field out of range gives 0, which
// callers cannot tell from the epoch itself.
std::int64_t timestampSeconds(const std::byte* b) {
    const std::uint16_t typeAndZone = loadLe16(b + timestamp::kTypeAndZone);
    const unsigned type = typeAndZone >> 12;
    int zone = typeAndZone & 0x0FFF;
    // Extends the sign of the 12-bit offset: 0xFC4 is 4,036, and 4,036 - 4,096 = -60, one hour
    // west of UTC.
    if (zone >= 0x800) zone -= 0x1000;
    const unsigned year = loadLe16(b + timestamp::kYear);
    const auto u = [&](std::size_t i) { return static_cast<unsigned>(static_cast<std::uint8_t>(b[i])); };
    const unsigned month = u(timestamp::kMonth), day = u(timestamp::kDay), hour = u(timestamp::kHour),
                   minute = u(timestamp::kMinute), second = u(timestamp::kSecond);
    if (type > 2 || year < 1 || year > 9'999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return 0;
    std::int64_t t = daysFromCivil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
    // Only type 1 carries a usable offset, and -2047 in it means that no zone was given. Local
    // time is ahead of UTC by the offset, so it is subtracted: +60 takes 3,600 seconds off, -60
    // adds them.
    if (type == 1 && zone != -2047) t -= static_cast<std::int64_t>(zone) * 60;
    return t;
}

// Turns a compressed UDF name into UTF-8. The first byte selects the character width, so size must
// be at least 1; childRecord() rejects a zero length before calling.
std::string decodeName(const std::byte* b, std::size_t size) {
    std::string out;
    const auto compression = static_cast<std::uint8_t>(b[0]);
    // One byte per character, each value taken as a code point: the bytes 8, 0x41, 0x42 give "AB",
    // and 0xE9 becomes a two-byte UTF-8 sequence.
    if (compression == 8 || compression == 254) {
        for (std::size_t i = 1; i < size; ++i) appendUtf8(out, static_cast<std::uint8_t>(b[i]));
        return out;
    }
    if (compression != 16 && compression != 255) throw ToolError("unknown UDF name compression");
    // After the compression byte the name is big-endian 16-bit units. The loop below reads two
    // bytes at a time, so an odd remainder would make it read one byte past the name.
    if ((size - 1) % 2 != 0) throw ToolError("odd UDF UCS-2 name length");
    std::u16string units;
    for (std::size_t i = 1; i < size; i += 2) units.push_back(loadBe16(b + i));
    switch (appendUtf16(units, out)) {
        case Utf16Status::ok:
            return out;
        case Utf16Status::truncated:
            throw ToolError("truncated UDF Unicode name");
        case Utf16Status::invalid:
            break;
    }
    throw ToolError("invalid UDF Unicode name");
}

// Reads and validates the file entry at a partition-relative block and returns a copy of it.
// Failures throw and are not cached, so a bad entry is read again at the next request.
Filesystem::Icb Filesystem::icb(std::uint16_t reference, std::uint32_t blockNumber) {
    // The reference fills the high half and the block the low half: reference 1, block 5 gives
    // 0x100000005. ImageFile::id is packed the same way, which lets a listed record be turned back
    // into these two arguments.
    const std::uint64_t key = std::uint64_t{reference} << 32 | blockNumber;
    if (const auto cached = icbCache_.find(key); cached != icbCache_.end()) return cached->second;

    const auto fe = metadataBlock(locate(reference, blockNumber));
    const CheckedTag tag = checkTagOrCrc(fe.data(), fe.size(), blockNumber, "file entry");
    // An entry whose CRC alone fails is used when its fields are consistent;
    // any other fault of it is told by its CRC.
    const auto refuse = [&](const char* why) {
        throw ToolError(tag.crcMatches ? why : "UDF file entry CRC mismatch");
    };
    if (tag.id != tagId::kFileEntry && tag.id != tagId::kExtendedFileEntry)
        refuse("UDF directory entry does not reference a file entry");
    const std::uint16_t strategy = loadLe16(fe.data() + icbTag::kStrategy);
    if (strategy == icbTag::kStrategyChained) refuse("UDF strategy 4096 ICB chains are not supported");
    if (strategy != icbTag::kStrategyDirect) refuse("unsupported UDF ICB strategy");

    Icb entry;
    entry.fileType = static_cast<std::uint8_t>(fe[icbTag::kFileType]);
    entry.allocationType = loadLe16(fe.data() + icbTag::kFlags) & icbTag::kAllocationTypeMask;
    // Recorded instead of thrown, so the file still appears in a listing with this reason. A
    // directory of this kind is refused when readIdentifiers() opens it.
    if (entry.allocationType == allocationType::kExtended)
        entry.unsupportedReason = "UDF extended allocation descriptors are not supported";
    if (entry.allocationType >= 4) refuse("invalid UDF allocation descriptor type");
    entry.informationLength = loadLe64(fe.data() + fileEntry::kInformationLength);
    const bool extended = tag.id == tagId::kExtendedFileEntry;
    // The two entry formats keep the modification time, the unique id and the end of the fixed
    // part at different offsets, so each is chosen by the tag found.
    entry.modifiedUnixSeconds =
        timestampSeconds(fe.data() + (extended ? fileEntry::kExtendedModified : fileEntry::kModified));
    entry.uniqueId = loadLe64(fe.data() + (extended ? fileEntry::kExtendedUniqueId : fileEntry::kUniqueId));
    const std::size_t fixed = extended ? fileEntry::kExtendedFixedBytes : fileEntry::kFixedBytes;
    const std::uint64_t eaLength = loadLe32(fe.data() + fixed - fileEntry::kAttributesLengthFromEnd);
    const std::uint64_t adLength = loadLe32(fe.data() + fixed - fileEntry::kDescriptorsLengthFromEnd);
    // Both lengths are 32-bit values held in 64 bits, so their sum cannot wrap. This check must
    // come before the iterators below, which step over the attributes and then take adLength
    // bytes.
    if (eaLength + adLength > fe.size() - fixed) refuse("UDF file entry exceeds its block");
    const auto first = fe.begin() + static_cast<std::ptrdiff_t>(fixed + eaLength);
    entry.descriptors.assign(first, first + static_cast<std::ptrdiff_t>(adLength));
    // contents() copies informationLength bytes straight out of the descriptors of an embedded
    // entry and relies on this bound.
    if (entry.allocationType == allocationType::kEmbedded && entry.informationLength > adLength)
        refuse("UDF embedded data exceeds its descriptors");
    // The CRC starts after the tag, so the recorded length must equal the rest of the entry. With
    // a 16-byte tag, a 176-byte fixed part, no attributes and 8 bytes of descriptors it has to be
    // 168.
    if (!tag.crcMatches) {
        // The CRC covers the whole entry, so its length must say where the entry ends.
        if (loadLe16(fe.data() + tag::kCrcLength) != fixed + eaLength + adLength - tag::kBytes ||
            !consistentEntry(entry, reference))
            throw ToolError("UDF file entry CRC mismatch");
        // The mark stays with the cached copy. childRecord() then accepts the entry only from an
        // identifier that carries its unique id.
        entry.crcFailed = true;
    }

    // Runs only after a cache miss, so the key is new and adding adLength cannot count an entry
    // twice. The counter has to be reset together with the map.
    if (icbCache_.size() >= kMaxCachedIcbs || icbCacheBytes_ + adLength > kMaxCachedIcbBytes) {
        icbCache_.clear();
        icbCacheBytes_ = 0;
    }
    icbCache_[key] = entry;
    icbCacheBytes_ += adLength;
    return entry;
}

// Decides whether an entry whose CRC failed is still plausible enough to use. It looks only at the
// fields and at whether locate() accepts the blocks; it reads no file data.
bool Filesystem::consistentEntry(const Icb& entry, std::uint16_t reference) const {
    const std::uint8_t type = entry.fileType;
    if (type == fileType::kUnspecified || (type > fileType::kLast && type < fileType::kFirstSystem))
        return false;
    // There are no short or long descriptors to test here. For embedded data icb() has already
    // checked the length against the descriptor area.
    if (entry.allocationType == allocationType::kEmbedded ||
        entry.allocationType == allocationType::kExtended)
        return true;
    const std::size_t size =
        entry.allocationType == allocationType::kShort ? allocation::kShortBytes : allocation::kLongBytes;
    if (entry.descriptors.size() % size != 0) return false;
    // The extents the entry holds lie in their partitions and cover its
    // information length; one that continues the list is checked when read.
    std::uint64_t covered = 0;
    for (std::size_t at = 0; at < entry.descriptors.size(); at += size) {
        const std::byte* d = entry.descriptors.data() + at;
        const std::uint32_t word = loadLe32(d + allocation::kLengthWord);
        // A zero word ends the list early; the extents before it must still cover the information
        // length.
        if (word == 0) break;
        const std::uint32_t extentType = word >> allocation::kTypeShift;
        const std::uint64_t length = word & allocation::kLengthMask;
        if (length == 0) return false;
        // The rest of the list lies in another extent, so coverage cannot be judged from the entry
        // alone.
        if (extentType == allocation::kContinuation) return true;
        // With an information length of 3,000 and a first extent of 4,096, a second extent of type
        // 0 makes the entry inconsistent. Types 1 and 2 may follow the end of the data.
        if (extentType == 0 && covered >= entry.informationLength) return false;  // recorded past the end
        // Type 2 extents have no space allocated, so their position is not tested, though their
        // length still counts as covered.
        if (extentType != 2) {
            const std::uint16_t partition =
                size == allocation::kLongBytes ? loadLe16(d + allocation::kReference) : reference;
            // Block number of the extent's final byte: position 100, length 5,000 and 2,048-byte
            // blocks give 100 + 4,999 / 2,048 = 102. Subtracting 1 keeps an exact multiple from
            // reaching into the next block. The sum is 64-bit so that overflow shows in the next
            // test.
            const std::uint64_t last = loadLe32(d + allocation::kPosition) + (length - 1) / blockSize_;
            if (last > 0xFFFFFFFFu) return false;
            try {
                (void)locate(partition, loadLe32(d + allocation::kPosition));
                (void)locate(partition, static_cast<std::uint32_t>(last));
            } catch (const ToolError&) {
                return false;
            }
        }
        covered += length;
    }
    return covered >= entry.informationLength;
}

// Passes the extents to visit in list order and follows continuations itself, so the visitor never
// sees one. The walk ends when visit returns false, at a zero length word, or when less than one
// descriptor remains.
void Filesystem::walk(const std::vector<std::byte>& bytes, std::uint32_t allocationType,
                      std::uint16_t reference, const ExtentVisitor& visit) {
    // Only short and long descriptors can be walked. Embedded entries have none, and contents()
    // handles them before calling.
    if (allocationType > allocationType::kLong) throw ToolError("unsupported UDF allocation descriptor type");
    const std::size_t size =
        allocationType == allocationType::kShort ? allocation::kShortBytes : allocation::kLongBytes;
    // A working copy, because each continuation replaces it with the descriptors of the next
    // extent.
    std::vector<std::byte> area = bytes;
    std::size_t at = 0;
    std::uint64_t taken = 0;
    std::set<std::uint64_t> visited;
    while (area.size() - at >= size) {
        if (taken >= kMaxDescriptors) throw ToolError("UDF allocation descriptor limit exceeded");
        ++taken;
        const std::byte* d = area.data() + at;
        at += size;
        const std::uint32_t word = loadLe32(d + allocation::kLengthWord);
        if (word == 0) return;
        Extent e;
        e.type = word >> allocation::kTypeShift;
        e.length = word & allocation::kLengthMask;
        e.position = loadLe32(d + allocation::kPosition);
        // A short descriptor names no partition, so its position belongs to the partition the
        // caller passed in. The same holds for short descriptors found in continuation extents.
        e.partitionReference =
            size == allocation::kLongBytes ? loadLe16(d + allocation::kReference) : reference;
        if (e.length == 0) throw ToolError("UDF allocation descriptor with zero length");
        if (e.type != allocation::kContinuation) {
            if (!visit(e)) return;
            continue;
        }
        // A continuation is read in whole blocks and held in memory, hence the multiple and the 1
        // MiB cap. The length is already known to be nonzero, so at least one block is read.
        if (e.length > kMaxContinuationBytes || e.length % blockSize_ != 0)
            throw ToolError("invalid UDF allocation extent length");
        const std::uint64_t address = std::uint64_t{e.partitionReference} << 32 | e.position;
        // Each continuation address may be followed once, so a chain A, B, A stops at the second
        // A. Reaching the continuation limit raises the same error.
        if (visited.size() >= kMaxContinuations || !visited.insert(address).second)
            throw ToolError("cyclic UDF allocation extent chain");
        std::vector<std::byte> next;
        for (std::uint64_t i = 0; i < e.length / blockSize_; ++i) {
            const std::uint64_t n = std::uint64_t{e.position} + i;
            if (n > 0xFFFFFFFFu) throw ToolError("UDF allocation extent overflow");
            const auto b = metadataBlock(locate(e.partitionReference, static_cast<std::uint32_t>(n)));
            next.insert(next.end(), b.begin(), b.end());
        }
        // The tag is checked against the first block of the extent, and after all blocks are
        // joined, because the check is given the whole extent.
        if (checkTag(next.data(), next.size(), e.position, "allocation extent descriptor") !=
            tagId::kAllocationExtent)
            throw ToolError("UDF allocation extent has the wrong tag");
        const std::uint64_t areaLength = loadLe32(next.data() + extentDescriptor::kDescriptorsLength);
        if (areaLength > next.size() - extentDescriptor::kDescriptors)
            throw ToolError("UDF allocation extent descriptors exceed their extent");
        const auto first = next.begin() + extentDescriptor::kDescriptors;
        // Descriptors that followed the continuation in the old area are dropped. The assignment
        // also invalidates d, which is why everything needed was copied into e first.
        area.assign(first, first + static_cast<std::ptrdiff_t>(areaLength));
        at = 0;
    }
}

// Loads a directory's bytes into memory. blockMap pairs the offset where each extent starts with
// its first block, and readIdentifiers() uses it to work out the block every tag must name.
Filesystem::Contents Filesystem::contents(const Icb& entry, std::uint16_t reference,
                                          std::uint32_t blockNumber) {
    Contents out;
    if (entry.allocationType == allocationType::kEmbedded) {
        out.bytes.assign(entry.descriptors.begin(),
                         entry.descriptors.begin() + static_cast<std::ptrdiff_t>(entry.informationLength));
        // Embedded identifiers sit inside the file entry's own block, so this single pair covers
        // all offsets.
        out.blockMap.emplace_back(0, blockNumber);
        out.embedded = true;
        return out;
    }
    const std::uint64_t total = entry.informationLength;
    walk(entry.descriptors, entry.allocationType, reference, [&](const Extent& e) {
        // Extents beyond the information length are never read.
        if (out.bytes.size() >= total) return false;
        // Neither type holds recorded data, so there are no identifiers to take from it. Type 3
        // cannot arrive here, as walk() follows it.
        if (e.type == 1 || e.type == 2) throw ToolError("UDF directory has unrecorded extents");
        out.blockMap.emplace_back(out.bytes.size(), e.position);
        // The last extent may be longer than the data left. With 5,000 bytes in all, one extent of
        // 6,144 and 2,048-byte blocks, the pieces are 2,048, 2,048 and 904.
        const std::uint64_t wanted = std::min<std::uint64_t>(e.length, total - out.bytes.size());
        for (std::uint64_t done = 0, i = 0; done < wanted; ++i) {
            throwIfCancelled("reading UDF directory");
            const std::uint64_t n = std::uint64_t{e.position} + i;
            if (n > 0xFFFFFFFFu) throw ToolError("UDF directory extent overflow");
            const std::uint64_t piece = std::min<std::uint64_t>(blockSize_, wanted - done);
            // A block that cannot be read stays zeros, which no identifier's
            // tag checks out on: the listing goes on after it.
            std::vector<std::byte> b;
            try {
                b = metadataBlock(locate(e.partitionReference, static_cast<std::uint32_t>(n)));
            } catch (const CancelledError&) {
                // Cancelling has to end the read and must not be recorded as an unreadable block.
                throw;
            } catch (const ToolError& error) {
                // The zeros take exactly the space of the lost piece, so all later offsets still
                // match blockMap.
                b.assign(piece, std::byte{0});
                if (out.unreadable.size() < kMaxUnreadableRanges) {
                    out.unreadable.push_back({out.bytes.size(), piece});
                    out.unreadableReasons.emplace_back(error.what());
                }
            }
            out.bytes.insert(out.bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(piece));
            done += piece;
        }
        return true;
    });
    // The walk can end before the information length is reached; a short buffer is refused instead
    // of being listed as if complete.
    if (out.bytes.size() != total)
        throw ToolError("UDF directory descriptors cover less than its information length");
    return out;
}

// The path stays empty, which childRecord() takes as the sign to add no leading slash to the names
// of the root's children.
ImageFile Filesystem::rootRecord() const {
    ImageFile root;
    root.directory = true;
    root.id = std::uint64_t{rootReference_} << 32 | rootBlock_;
    return root;
}

std::vector<ImageFile> Filesystem::list(const ImageFile& directory) {
    return listNamingDirectory(directory, [this](const ImageFile& d) { return listChildren(d); });
}

// Loads the directory and steps through its file identifiers, turning each into a record by
// childRecord(). At a damaged one it searches forward for the next valid tag. With notes false it
// adds no issues, but the listing is still marked when something was skipped.
Filesystem::Listing Filesystem::readIdentifiers(const ImageFile& directory, bool notes) {
    const auto reference = static_cast<std::uint16_t>(directory.id >> 32);
    const auto blockNumber = static_cast<std::uint32_t>(directory.id);
    const Icb entry = icb(reference, blockNumber);
    if (entry.fileType != fileType::kDirectory) throw ToolError("UDF entry is not a directory");
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    // Must precede contents(), which holds the whole directory in memory.
    if (entry.informationLength > kMaxDirectoryBytes)
        throw ToolError("UDF directory exceeds the 64 MiB reader limit");
    if (notes && entry.crcFailed) noteUsedAsFound("file entry", directory);
    const Contents c = contents(entry, reference, blockNumber);
    Listing listing;
    // Counts what this listing passed over.
    const auto skipped = [&](std::uint64_t offset, std::uint64_t length, const std::string& reason) {
        listing.identifiersSkipped = true;
        if (notes) noteSkipped(directory, offset, length, reason);
    };
    // Unreadable blocks are reported here, once, before parsing. The main loop relies on this when
    // damage it meets starts in such a range.
    for (std::size_t i = 0; i < c.unreadable.size(); ++i)
        skipped(c.unreadable[i].offset, c.unreadable[i].length, c.unreadableReasons[i]);

    std::vector<ImageFile>& out = listing.files;
    DirectoryNames& names = listing.names;
    const std::vector<std::byte>& bytes = c.bytes;
    // The block an identifier at `at` must name in its tag.
    const auto expectedBlock = [&](std::size_t at) -> std::uint64_t {
        // Finds the last extent that starts at or before the offset. With extents at offset 0
        // (block 100) and 4,096 (block 300) and 2,048-byte blocks, offset 6,148 falls in the
        // second, and (6,148 - 4,096) / 2,048 = 1 gives block 301.
        auto pair = std::upper_bound(c.blockMap.begin(), c.blockMap.end(), std::uint64_t{at},
                                     [](std::uint64_t v, const auto& p) { return v < p.first; });
        --pair;  // the first pair starts at offset 0
        std::uint64_t expected = pair->second;
        if (!c.embedded) expected += (at - pair->first) / blockSize_;
        return expected;
    };
    // Bytes the identifier CRCs of this listing may still cover. Each
    // identifier is checked about twice (again after a resync finds it); crafted
    // damage could otherwise have every candidate cover the rest of the directory.
    std::uint64_t checkBudget = 4 * std::uint64_t{bytes.size()} + kIdentifierCheckSlack;
    // Set by identifierAt() and read by the resync loop, which then gives up the rest of the
    // directory.
    bool checksSpent = false;
    // The file identifier at `at` when it is whole and its tag checks out (or
    // all but its CRC, when its fields are consistent: `crcFailed` is set):
    // its padded size, else the reason it is not.
    bool crcFailed = false;
    std::size_t unverified = 0;  // identifiers that fail their CRC whose entry was read
    // An empty result means the identifier is usable. padded may be set even when a reason is
    // returned, so use it only on success.
    const auto identifierAt = [&](std::size_t at, std::size_t& padded) -> std::string {
        crcFailed = false;
        const std::size_t left = bytes.size() - at;
        if (left < fileIdentifier::kFixedBytes) return "truncated UDF file identifier";
        const std::byte* f = bytes.data() + at;
        const auto nameLength = static_cast<std::uint8_t>(f[fileIdentifier::kNameLength]);
        const std::uint16_t useLength = loadLe16(f + fileIdentifier::kUseLength);
        // Rounds the size up to a multiple of four. With a 38-byte fixed part, no implementation
        // use and a 9-byte name, 47 becomes 48.
        padded = (fileIdentifier::kFixedBytes + useLength + nameLength + 3u) & ~std::size_t{3};
        // Once this passes, the name and all fixed fields are known to lie inside the buffer; the
        // helpers called with f depend on it.
        if (padded > left) return "UDF file identifier exceeds its directory";
        const std::uint64_t expected = expectedBlock(at);
        if (expected > 0xFFFFFFFFu) return "UDF directory block overflow";
        // The CRC length comes from the disc, so the charge is capped at the identifier's own
        // size. It is taken before the check runs, so failed checks use up the budget too.
        const std::uint64_t cost = std::min<std::uint64_t>(loadLe16(f + tag::kCrcLength), padded);
        if (cost > checkBudget) {
            checksSpent = true;
            return kIdentifierChecksSpent;
        }
        checkBudget -= cost;
        try {
            const CheckedTag tag =
                checkTagOrCrc(f, padded, static_cast<std::uint32_t>(expected), "file identifier");
            // The cheap tests stand first and the one that reads a file entry comes last. An
            // identifier touching an unreadable range is refused, because some of its bytes are
            // filler zeros.
            if (!tag.crcMatches) {
                // Each costs a file entry read: a crafted directory could
                // otherwise have one at every step of a resync.
                if (tag.id != tagId::kFileIdentifier || unverified >= kMaxUnverifiedIdentifiers ||
                    overlapsGap(c.unreadable, at, padded) || !consistentIdentifier(f, padded))
                    return "UDF file identifier CRC mismatch";
                // Counted before the outcome is known, so rejected candidates use up the limit as
                // well.
                ++unverified;
                if (!usableIdentifier(f)) return "UDF file identifier CRC mismatch";
                crcFailed = true;
            }
            if (tag.id != tagId::kFileIdentifier)
                return "UDF directory contains a descriptor that is not a file identifier";
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            return e.what();
        }
        return {};
    };

    // Unreadable pieces are in directory order; `gap` is the first not yet passed.
    std::size_t gap = 0;
    // gap only moves forward, so this must be called with offsets that never decrease, as the
    // resync loop does.
    const auto pastUnreadable = [&](std::size_t at) -> std::size_t {
        while (gap < c.unreadable.size() && c.unreadable[gap].offset + c.unreadable[gap].length <= at) ++gap;
        if (gap == c.unreadable.size() || at < c.unreadable[gap].offset) return at;
        const std::uint64_t end = c.unreadable[gap].offset + c.unreadable[gap].length;
        // Returns to 4-byte alignment after a short last piece: an end of 5,001 becomes 5,004.
        // That may lie past the buffer, so the caller compares the result with its size.
        return static_cast<std::size_t>((end + 3) & ~std::uint64_t{3});
    };
    // Whether the tag at `at` could open a file identifier: checked inline and
    // without the CRC, as most positions of a damaged stretch fail here. The
    // location ties a candidate to its own block, so bytes repeating one tag
    // cannot make every position a candidate.
    const auto tagFits = [&](std::size_t at) {
        const std::byte* t = bytes.data() + at;
        // The size test comes first so that none of the tag fields is read past the buffer.
        if (bytes.size() - at < tag::kBytes || loadLe16(t + tag::kIdentifier) != tagId::kFileIdentifier)
            return false;
        const std::uint16_t version = loadLe16(t + tag::kVersion);
        return (version == 2 || version == 3) && loadLe32(t + tag::kLocation) == expectedBlock(at) &&
               tagChecksum(t) == static_cast<std::uint8_t>(t[tag::kChecksum]);
    };

    std::size_t at = 0;
    while (at < bytes.size()) {
        throwIfCancelled("listing UDF directory");
        std::size_t padded = 0;
        if (std::string bad = identifierAt(at, padded); !bad.empty()) {
            // Identifiers are 4-byte aligned and each carries its own tag: the
            // listing goes on at the next one whose tag checks out. Unreadable
            // pieces (zeros) are jumped over.
            std::size_t next = at + 4;
            // The size found during the search is not needed: the main loop calls identifierAt()
            // again at the new offset, which also sets crcFailed for that identifier.
            std::size_t ignored = 0;
            for (std::uint64_t steps = 1;; next += 4, ++steps) {
                // Damage can span the whole directory, so cancelling is polled every 4,096 steps,
                // not just once per identifier.
                if (steps % 4096 == 0) throwIfCancelled("listing UDF directory");
                next = pastUnreadable(next);
                if (next >= bytes.size()) {
                    next = bytes.size();
                    break;
                }
                // No further check can be paid for, so everything up to the end is skipped, and
                // the limit replaces the original reason.
                if (checksSpent) {
                    next = bytes.size();
                    bad = kIdentifierChecksSpent;
                    break;
                }
                if (tagFits(next) && identifierAt(next, ignored).empty()) break;
            }
            // The unreadable range was already noted before the loop, so only the flag is set here
            // and the same damage is not reported twice.
            if (overlapsGap(c.unreadable, at, fileIdentifier::kFixedBytes))
                listing.identifiersSkipped = true;
            else
                skipped(at, next - at, bad);
            at = next;
            continue;
        }
        const std::byte* f = bytes.data() + at;
        const std::size_t recordAt = at;
        const bool identifierCrcFailed = crcFailed;
        // Advanced before the record is built, so a record that throws is skipped alone and the
        // loop goes on with the next identifier.
        at += padded;
        std::optional<ImageFile> record;
        std::string lost;
        try {
            record = childRecord(directory, f, names, lost, notes, identifierCrcFailed);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            skipped(recordAt, padded, e.what());
        }
        // Empty for deleted and parent identifiers, which are passed over silently, and for
        // records skipped just above.
        if (!record) continue;
        if (identifierCrcFailed && notes) noteUsedAsFound("file identifier", *record);
        // Outside the per-record catch: the limit ends the listing.
        if (out.size() >= kMaxDirectoryRecords) throw EntryLimit("UDF directory exceeds the entry limit");
        // out.size() is the index the record gets from the push_back below, so the two lines must
        // stay in this order.
        if (!lost.empty()) listing.lost.emplace_back(out.size(), std::move(lost));
        out.push_back(std::move(*record));
    }
    return listing;
}

// Second test for an identifier that failed its CRC, this time against the file entry it points
// to. The entry must have a good CRC, carry the same unique id and agree on being a directory or
// not.
bool Filesystem::usableIdentifier(const std::byte* f) {
    const auto characteristics = static_cast<std::uint8_t>(f[fileIdentifier::kCharacteristics]);
    // Such identifiers yield no record, so it is enough that their size lets the loop step over
    // them; their entry is not read.
    if ((characteristics & fileIdentifier::kDeletedOrParent) != 0) return true;
    try {
        (void)decodeName(f + fileIdentifier::kFixedBytes + loadLe16(f + fileIdentifier::kUseLength),
                         static_cast<std::uint8_t>(f[fileIdentifier::kNameLength]));
        const Icb entry =
            icb(loadLe16(f + fileIdentifier::kEntryReference), loadLe32(f + fileIdentifier::kEntryBlock));
        // Both fail their CRC: nothing ties one to the other.
        return !entry.crcFailed && namesItsEntry(f, entry) &&
               (entry.fileType == fileType::kDirectory) ==
                   ((characteristics & fileIdentifier::kDirectory) != 0);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return false;
    }
}

bool Filesystem::namesItsEntry(const std::byte* f, const Icb& entry) {
    // The identifier holds only 32 bits of the id, so just the low half of the entry's 64-bit id
    // is compared: 0x100000010 matches 0x10.
    return loadLe32(f + fileIdentifier::kEntryUniqueId) == static_cast<std::uint32_t>(entry.uniqueId);
}

// First test for an identifier that failed its CRC, using only its own fields and the number of
// partition maps, so it costs no read.
bool Filesystem::consistentIdentifier(const std::byte* f, std::size_t padded) const {
    const auto characteristics = static_cast<std::uint8_t>(f[fileIdentifier::kCharacteristics]);
    const std::uint32_t entryExtent = loadLe32(f + fileIdentifier::kEntryLength);
    // The CRC must cover everything after the tag: a padded size of 48 with a 16-byte tag requires
    // 32. A name may be empty only in a parent identifier.
    return loadLe16(f + tag::kCrcLength) == padded - tag::kBytes &&
           loadLe16(f + fileIdentifier::kVersion) != 0 &&
           (characteristics & fileIdentifier::kReserved) == 0 &&
           (f[fileIdentifier::kNameLength] != std::byte{0} ||
            (characteristics & fileIdentifier::kParent) != 0) &&
           (entryExtent & allocation::kLengthMask) != 0 &&
           loadLe16(f + fileIdentifier::kEntryReference) < maps_.size();
}

// Ends in one of three ways: no value for a deleted or parent identifier, an exception when the
// identifier should be skipped, or a record. If the file entry cannot be used, the record is still
// listed, with the cause in both unsupportedReason and lost.
std::optional<ImageFile> Filesystem::childRecord(const ImageFile& directory, const std::byte* f,
                                                 DirectoryNames& names, std::string& lost, bool notes,
                                                 bool identifierCrcFailed) {
    const auto nameLength = static_cast<std::uint8_t>(f[fileIdentifier::kNameLength]);
    const std::uint16_t useLength = loadLe16(f + fileIdentifier::kUseLength);
    const auto characteristics = static_cast<std::uint8_t>(f[fileIdentifier::kCharacteristics]);
    // Has to come before the name check, since a parent identifier may have no name.
    if ((characteristics & fileIdentifier::kDeletedOrParent) != 0) return std::nullopt;
    if (nameLength == 0) throw ToolError("UDF file identifier without a name");
    const std::string decoded = decodeName(f + fileIdentifier::kFixedBytes + useLength, nameLength);
    std::string portable = portableName(decoded.data(), decoded.size(), "unrepresentable UDF filename");
    // Two identifiers under one name are both listed, the later one escaped.
    // Claimed once the record is sure to be listed: a skipped one leaves its
    // name to the next.
    const auto listed = [&](ImageFile record) {
        // Moves portable away, so listed() may run only once per call; each path below returns
        // after using it once.
        const std::string name = names.claim(std::move(portable), "duplicate UDF filename");
        record.path = directory.path.empty() ? name : directory.path + "/" + name;
        return record;
    };

    ImageFile record;
    const std::uint32_t childBlock = loadLe32(f + fileIdentifier::kEntryBlock);
    const std::uint16_t childReference = loadLe16(f + fileIdentifier::kEntryReference);
    record.id = std::uint64_t{childReference} << 32 | childBlock;
    const bool directoryBit = (characteristics & fileIdentifier::kDirectory) != 0;
    Icb child;
    try {
        child = icb(childReference, childBlock);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // An identifier that fails its CRC is used only for a usable entry.
        if (identifierCrcFailed) throw ToolError("UDF file identifier CRC mismatch");
        // Without a usable entry, the identifier's own directory bit is the only sign of what the
        // child is.
        record.directory = directoryBit;
        record.unsupportedReason = e.what();
        lost = e.what();
        return listed(std::move(record));
    }
    // An entry that fails its CRC is taken only from an identifier that names
    // it by its unique id.
    if (child.crcFailed && !namesItsEntry(f, child)) {
        if (identifierCrcFailed) throw ToolError("UDF file identifier CRC mismatch");
        record.directory = directoryBit;
        record.unsupportedReason = lost = "UDF file entry CRC mismatch";
        return listed(std::move(record));
    }
    record.modifiedUnixSeconds = child.modifiedUnixSeconds;
    // The entry and the identifier must agree on whether the child is a directory. A mismatch
    // throws, and readIdentifiers() skips the record without claiming its name.
    if (child.fileType == fileType::kDirectory) {
        record.directory = true;
        if (!directoryBit) throw ToolError("UDF file entry is a directory but its directory entry is not");
    } else if (directoryBit) {
        throw ToolError("UDF directory entry names a file entry that is not a directory");
    } else if (holdsData(child.fileType)) {
        // Set only for types that hold data. Symbolic links and special files are listed with a
        // reason in place of a size.
        record.size = child.informationLength;
    } else if (child.fileType == fileType::kSymbolicLink) {
        record.unsupportedReason = "UDF symbolic links are not extracted";
    } else {
        record.unsupportedReason =
            "UDF special file (type " + std::to_string(child.fileType) + ") is not extracted";
    }
    // Replaces a reason set above, and applies to directories too: an entry with extended
    // descriptors cannot be read whatever its type.
    if (!child.unsupportedReason.empty()) record.unsupportedReason = child.unsupportedReason;
    record = listed(std::move(record));
    // Must follow listed(), because the note identifies the record by its finished path.
    if (child.crcFailed && notes) noteUsedAsFound("file entry", record);
    return record;
}

// Records that an entry was reached through a descriptor with a bad CRC. bridgeConfirms() decides
// how it is reported: as damage the ISO 9660 tree confirms, or as an unverified entry. Calls made
// while that comparison runs return at once.
void Filesystem::noteUsedAsFound(const char* what, const ImageFile& record) {
    if (confirming_) return;
    // A folder is listed again for every path looked up below it: each
    // record is compared with the ISO 9660 side once.
    const std::string key = std::string(what) + '\n' + std::to_string(record.id) + '\n' + record.path;
    // The key joins descriptor kind, id and path, so an identifier and a file entry for the same
    // record are judged separately.
    auto known = confirmations_.find(key);
    if (known == confirmations_.end()) {
        bool confirmed = false;
        {
            // Sets confirming_ and binds to it in one step. The destructor clears the flag even
            // when bridgeConfirms() throws; otherwise all later notes would be dropped. After a
            // throw no result is stored, so the next call compares again.
            struct Confirming {
                bool& flag;
                ~Confirming() { flag = false; }
            } confirming{confirming_ = true};
            confirmed = bridgeConfirms(record);
        }
        if (confirmations_.size() >= kMaxCachedIcbs) confirmations_.clear();
        known = confirmations_.emplace(key, confirmed).first;
    }
    const bool confirmed = known->second;
    const std::string descriptor = std::string("UDF ") + what;
    if (confirmed)
        entryIssues_.addEntryDamage(
            record.path,
            descriptor + " of /" + record.path + " fails its CRC; the disc's ISO 9660 tree confirms it",
            "read through a " + descriptor + " that fails its CRC, which the disc's ISO 9660 tree confirms");
    else
        entryIssues_.addUnverifiedEntry("/" + record.path, std::string("a ") + what + " that fails its CRC");
    if (record.directory) return;
    if (usedAsFound_.size() >= kMaxCachedIcbs) usedAsFound_.clear();
    // Keeps one detail per path. A different id under the same path starts afresh, an unconfirmed
    // note sets the text, and a confirmed note leaves text already set for the same id.
    auto& [id, detail] = usedAsFound_[record.path];
    if (id != record.id || !confirmed) detail.clear();
    id = record.id;
    if (!confirmed && detail.empty()) detail = "read through a " + descriptor + " that fails its CRC";
}

void Filesystem::noteSkipped(const ImageFile& directory, std::uint64_t offset, std::uint64_t length,
                             const std::string& reason) {
    // The directory's file entry and an offset in its bytes name one place.
    entryIssues_.addSkippedFolderDamage(
        directory.path, "listed without damaged UDF file identifiers (" + reason + ")",
        "damaged UDF file identifiers", {directory.id, offset}, [&] {
            // The second number is exclusive: offset 2,048 and length 2,048 read as bytes 2048 to
            // 4096.
            return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) + " of /" +
                   directory.path + ": " + reason;
        });
}

ImageFile Filesystem::find(const std::string& path) {
    const std::string normalised = normalizeImagePath(path);
    // Counts components as slashes plus one, so a path with 63 slashes passes and one with 64 is
    // refused. An empty path means the root.
    if (static_cast<std::size_t>(std::count(normalised.begin(), normalised.end(), '/')) + 1 > kMaxDepth &&
        !normalised.empty())
        throw ToolError("filesystem path is too deep");
    return resolvePath(rootRecord(), normalised,
                       [this](const ImageFile& directory) { return list(directory); },
                       {.notFoundPrefix = "UDF path not found; use the spelling returned by browse: ",
                        .namesWalkedPrefix = true});
}

// Problems from the ISO 9660 side are added only when that side was actually used, so an unused
// bridge contributes nothing.
std::vector<std::string> Filesystem::issues() const {
    std::vector<std::string> out = entryIssues_.texts();
    // What the ISO 9660 side met while entries were read from it: lines of
    // its own list, which marks the entries they name there, and so the
    // layouts read from it.
    if (bridge_ && bridgeUsed_)
        for (std::string& issue : bridge_->volumeIssues()) out.push_back(std::move(issue));
    return out;
}

std::string Filesystem::browseNote() const {
    std::string note =
        "UDF named streams and extended attributes are not listed; bridge discs are read through their UDF "
        "structures.";
    // Adds the space and the full stop here, so issue texts should be written without closing
    // punctuation.
    for (const std::string& issue : issues()) note += " " + issue + ".";
    if (!closedCleanly_)
        note +=
            " The volume was not closed cleanly, so its space bitmap is not consulted when reading files.";
    return note;
}

}  // namespace tvn::udf
