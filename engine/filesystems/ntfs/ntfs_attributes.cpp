// NTFS attribute walk, resident values, run lists (mapping pairs) and metadata
// stream reads.

#include <algorithm>
#include <limits>

#include "filesystems/common/gap_read.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

using namespace ntfs;

namespace {

// Caps a single source read in readStream at 1 MiB, so a run of 2.5 MiB is fetched in three
// pieces.
constexpr std::uint64_t kMetadataPiece = 1'048'576;

unsigned byteAt(std::span<const std::byte> bytes, std::size_t i) {
    return std::to_integer<unsigned>(bytes[i]);
}

}  // namespace

// Walks the attributes from the first one to the end marker, checking each length before stepping
// over it. The count is the caller's running total and is not reset here, so a caller that keeps
// it across records limits their sum. The returned attributes are views into the record, which
// must outlive them and must already be large enough to hold the header fields loaded below.
std::vector<ntfs::Attribute> ntfs::recordAttributes(std::span<const std::byte> record, std::uint64_t& count,
                                                    std::uint64_t limit) {
    const std::uint64_t length = record.size();
    const std::uint64_t inUse = loadLe32(record.data() + record::kBytesInUse);
    const std::uint64_t allocated = loadLe32(record.data() + record::kBytesAllocated);
    const std::uint64_t first = loadLe16(record.data() + record::kFirstAttribute);
    const std::uint64_t arrayEnd = loadLe16(record.data() + record::kUpdateSequenceOffset) +
                                   2ull * loadLe16(record.data() + record::kUpdateSequenceCount);
    // The update sequence array has to end before the first attribute: an array at 48 with three
    // entries ends at 54, so a first attribute at 56 passes.
    if (inUse > length || allocated != length || first < 48 || first % 8 != 0 || arrayEnd > first ||
        first > inUse) {
        throw ToolError("invalid NTFS record bounds");
    }
    // Together with the same test at the foot of the loop, this keeps the four-byte type load
    // inside the bytes in use. The end marker needs only those four bytes, which is why the
    // 16-byte header test comes after the marker test.
    if (first + 4 > inUse) throw ToolError("NTFS attributes lack an end marker");
    std::vector<Attribute> out;
    std::uint64_t at = first;
    for (;;) {
        const std::byte* header = record.data() + at;
        const std::uint32_t type = loadLe32(header + attribute::kType);
        if (type == kEndOfAttributes) return out;
        ++count;
        if (at + 16 > inUse || count > limit) {
            throw ToolError("NTFS attribute limit or truncated header");
        }
        const unsigned nonResident = std::to_integer<unsigned>(header[attribute::kNonResident]);
        if (nonResident > 1) throw ToolError("invalid NTFS attribute length");
        const std::uint64_t headerBytes =
            nonResident ? attribute::kNonResidentHeader : attribute::kResidentHeader;
        const std::uint64_t attributeLength = loadLe32(header + attribute::kLength);
        // A length of at least one header makes the walk advance on every turn, and a multiple of
        // 8 keeps the next attribute aligned. The subtraction cannot wrap because the header was
        // just found to fit.
        if (attributeLength > inUse - at || attributeLength % 8 != 0 || attributeLength < headerBytes) {
            throw ToolError("invalid NTFS attribute length");
        }
        const std::uint64_t nameLength = std::to_integer<unsigned>(header[attribute::kNameLength]);
        if (nameLength != 0) {
            const std::uint64_t nameOffset = loadLe16(header + attribute::kNameOffset);
            // Name lengths count UTF-16 units, hence two bytes each.
            if (nameOffset < headerBytes || nameOffset + 2 * nameLength > attributeLength) {
                throw ToolError("invalid NTFS attribute name");
            }
        }
        out.push_back(Attribute{type, nameLength != 0, static_cast<std::uint32_t>(at),
                                record.subspan(at, attributeLength)});
        at += attributeLength;
        if (at + 4 > inUse) throw ToolError("NTFS attributes lack an end marker");
    }
}

// Returns a copy, so the value stays valid after the record buffer is gone.
std::vector<std::byte> ntfs::residentValue(const Attribute& attribute) {
    const auto& a = attribute.bytes;
    if (byteAt(a, attribute::kNonResident) != 0) throw ToolError("NTFS attribute must be resident");
    const std::uint64_t valueOffset = loadLe16(a.data() + attribute::kValueOffset);
    const std::uint64_t valueLength = loadLe32(a.data() + attribute::kValueLength);
    const std::uint64_t nameEnd = attribute.named ? loadLe16(a.data() + attribute::kNameOffset) +
                                                        2ull * byteAt(a, attribute::kNameLength)
                                                  : attribute::kResidentHeader;
    // The value may not overlap the header or the name. Testing the offset against the size first
    // keeps the subtraction from wrapping; an empty value right at the end is accepted.
    if (valueOffset < nameEnd || valueOffset > a.size() || valueLength > a.size() - valueOffset) {
        throw ToolError("invalid NTFS resident value bounds");
    }
    return {a.begin() + static_cast<std::ptrdiff_t>(valueOffset),
            a.begin() + static_cast<std::ptrdiff_t>(valueOffset + valueLength)};
}

// Charges the walk to the filesystem-wide attribute count, so the limit covers all records walked
// through this method together.
std::vector<ntfs::Attribute> ntfs::Filesystem::attributes(std::span<const std::byte> record) {
    return recordAttributes(record, attributeCount_, attributeLimit_);
}

std::vector<std::byte> ntfs::Filesystem::resident(const Attribute& attribute) {
    return residentValue(attribute);
}

ntfs::Stream ntfs::Filesystem::requiredStream(const std::vector<Attribute>& attributes, std::uint32_t type) {
    if (attributes.empty()) throw ToolError("missing NTFS system stream");
    const Attribute* found = nullptr;
    // The loop does not stop at the first match, because a later attribute list or a second
    // unnamed attribute of the type must still reject the record.
    for (const auto& attribute : attributes) {
        if (attribute.type == kAttributeList)
            throw ToolError("external NTFS system attributes are not supported");
        if (attribute.type != type || attribute.named) continue;
        if (found) throw ToolError("split NTFS system stream is not supported");
        found = &attribute;
    }
    if (!found) throw ToolError("missing NTFS system stream");
    return stream(*found);
}

// Turns an attribute into a stream: a resident one gets its value's place in the record, a
// non-resident one a decoded run list. readStream takes resident data from residentBytes, so a
// resident stream meant for it needs keepResidentBytes set.
ntfs::Stream ntfs::Filesystem::stream(const Attribute& attribute, bool keepResidentBytes) {
    const auto& a = attribute.bytes;
    const std::uint16_t flags = loadLe16(a.data() + attribute::kFlags);
    if ((flags & attribute::kCompressionMask) != 0 || (flags & attribute::kEncrypted) != 0) {
        throw ToolError("compressed or encrypted NTFS stream is not supported");
    }
    Stream s;
    if (byteAt(a, attribute::kNonResident) == 0) {
        auto value = resident(attribute);
        s.size = s.initializedSize = value.size();
        // Relative to the start of the record: an attribute at 56 whose value starts at 24 gives
        // 80.
        s.residentOffset = attribute.offset + loadLe16(a.data() + attribute::kValueOffset);
        if (keepResidentBytes) s.residentBytes = std::move(value);
        return s;
    }
    s.nonResident = true;
    const bool sparse = (flags & attribute::kSparse) != 0;
    // A sparse stream can span more clusters than the volume has, so it is limited only by byte
    // offsets fitting in a signed 64-bit number; any other stream cannot exceed the volume.
    const std::uint64_t limit =
        sparse ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / clusterSize_
               : totalClusters_;
    const std::uint64_t lowestVcn = loadLe64(a.data() + attribute::kLowestVcn);
    const std::uint64_t highestVcn = loadLe64(a.data() + attribute::kHighestVcn);
    const std::uint64_t pairsOffset = loadLe16(a.data() + attribute::kMappingPairsOffset);
    const std::uint64_t nameEnd = attribute.named ? loadLe16(a.data() + attribute::kNameOffset) +
                                                        2ull * byteAt(a, attribute::kNameLength)
                                                  : 0;
    // A non-zero lowest VCN marks a continuation of a stream begun in another attribute. The
    // offset test also makes the first pair byte readable for the empty-stream check.
    if (lowestVcn != 0 || pairsOffset < attribute::kNonResidentHeader || pairsOffset >= a.size() ||
        nameEnd > pairsOffset) {
        throw ToolError("NTFS external or invalid stream extent");
    }
    const std::uint64_t allocatedSize = loadLe64(a.data() + attribute::kAllocatedSize);
    s.size = loadLe64(a.data() + attribute::kDataSize);
    s.initializedSize = loadLe64(a.data() + attribute::kInitializedSize);
    // All ones is -1, the highest VCN of a stream without clusters. It must be handled before the
    // limit test, which would reject it.
    if (highestVcn == ~std::uint64_t{0}) {
        if (s.size != 0 || s.initializedSize != 0 || allocatedSize != 0 || byteAt(a, pairsOffset) != 0) {
            throw ToolError("inconsistent empty NTFS stream");
        }
        return s;
    }
    if (highestVcn >= limit) throw ToolError("NTFS stream extent exceeds reader limits");
    if (s.size > clusterSize_ * limit || s.initializedSize > s.size)
        throw ToolError("invalid NTFS stream size");

    // Mapping pairs: a header byte whose low nibble is the width of the run
    // length and whose high nibble is the width of the signed cluster delta
    // (0: a sparse run), then those fields; a 0 header byte ends the list.
    std::uint64_t pair = pairsOffset;
    // nextVcn counts the clusters mapped so far. The variable after it holds the start of the last
    // non-sparse run, the base for the next delta; sparse runs leave it alone.
    std::uint64_t nextVcn = 0;
    std::uint64_t cluster = 0;
    while (pair < a.size() && byteAt(a, pair) != 0) {
        // The run count is a member, so the limit applies across streams and not to each one.
        if (++runCount_ > runLimit_) throw ToolError("NTFS mapping run limit exceeded");
        const unsigned header = byteAt(a, pair);
        const unsigned lengthBytes = header & 0x0F;
        const unsigned deltaBytes = header >> 4;
        if (lengthBytes < 1 || lengthBytes > 8 || deltaBytes > 8 ||
            lengthBytes + deltaBytes > a.size() - pair - 1)
            throw ToolError("invalid NTFS mapping pair");
        const std::uint64_t lengthField = pair + 1;
        const std::uint64_t deltaField = lengthField + lengthBytes;
        // Both fields are little-endian. The bytes 21 10 00 02 give one length byte and two delta
        // bytes: 16 clusters, starting 512 clusters after the previous run.
        std::uint64_t count = 0;
        for (unsigned i = 0; i < lengthBytes; ++i)
            count |= std::uint64_t{byteAt(a, lengthField + i)} << (8 * i);
        if (count == 0 || count > limit - nextVcn) throw ToolError("invalid NTFS run length");
        Run run;
        if (deltaBytes == 0) {
            if (!sparse) throw ToolError("NTFS sparse run lacks sparse attribute flag");
            run.sparse = true;
        } else {
            std::uint64_t delta = 0;
            for (unsigned i = 0; i < deltaBytes; ++i)
                delta |= std::uint64_t{byteAt(a, deltaField + i)} << (8 * i);
            const bool negative = (byteAt(a, deltaField + deltaBytes - 1) & 0x80) != 0;
            if (negative) {
                // Sign-extends a short delta; at eight bytes the shift would be by 64, which is
                // undefined. A one-byte F0 becomes -16, moving cluster 512 to 496.
                if (deltaBytes < 8) delta |= ~std::uint64_t{0} << (8 * deltaBytes);
                const std::uint64_t magnitude = ~delta + 1;
                if (magnitude > cluster) throw ToolError("negative NTFS cluster address");
                cluster -= magnitude;
            } else {
                if (delta > totalClusters_ - cluster) throw ToolError("NTFS cluster address overflow");
                cluster += delta;
            }
            if (cluster >= totalClusters_ || count > totalClusters_ - cluster)
                throw ToolError("NTFS run outside volume");
        }
        run.fileOffset = nextVcn * clusterSize_;
        run.length = count * clusterSize_;
        // For a sparse run this is just the previous run's position, so users of a run must test
        // its sparse flag first.
        run.volumeOffset = cluster * clusterSize_;
        s.runs.push_back(run);
        nextVcn += count;
        pair = deltaField + deltaBytes;
    }
    // The list must end on its zero byte and cover exactly the declared clusters: a highest VCN of
    // 15 needs 16.
    if (pair >= a.size() || nextVcn != highestVcn + 1 || s.size > nextVcn * clusterSize_) {
        throw ToolError("incomplete NTFS run list");
    }
    return s;
}

std::vector<std::byte> ntfs::Filesystem::readStream(const Stream& stream, std::uint64_t offset,
                                                    std::uint64_t length, std::vector<BadRegion>* gaps) {
    // Ranges past the initialized size are refused rather than filled with zeros. Subtracting
    // instead of adding offset and length avoids overflow.
    if (stream.size < offset || stream.size - offset < length || stream.initializedSize < offset ||
        stream.initializedSize - offset < length) {
        throw ToolError("uninitialized NTFS metadata");
    }
    if (!stream.nonResident) {
        const auto begin = stream.residentBytes.begin() + static_cast<std::ptrdiff_t>(offset);
        return {begin, begin + static_cast<std::ptrdiff_t>(length)};
    }
    std::vector<std::byte> out;
    out.reserve(length);
    for (const auto& run : stream.runs) {
        if (out.size() == length) break;
        // Progress is taken from the output size, so each piece has to append exactly the bytes
        // asked for. Runs are in file order without holes, which lets one pass suffice.
        const std::uint64_t p = offset + out.size();
        if (p < run.fileOffset || p - run.fileOffset >= run.length) continue;
        if (run.sparse) throw ToolError("sparse NTFS metadata is not supported");
        std::uint64_t within = p - run.fileOffset;
        std::uint64_t take = std::min(run.length - within, length - out.size());
        while (take > 0) {
            const std::uint64_t piece = std::min(take, kMetadataPiece);
            const std::uint64_t at = run.volumeOffset + within;
            // Run offsets count from the volume's start; the volume's own offset is added only for
            // the source read.
            if (at > volume_.length || piece > volume_.length - at)
                throw ToolError("NTFS read outside volume");
            if (gaps) {
                appendReadWithGaps(source_, volume_.offset + at, piece, out, *gaps);
            } else {
                const auto bytes = source_.read(volume_.offset + at, piece, false);
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            within += piece;
            take -= piece;
        }
    }
    if (out.size() != length) throw ToolError("incomplete NTFS metadata mapping");
    return out;
}

// Bits run from the lowest upwards: cluster 10 is bit 2 of byte 1. A cluster beyond the bitmap
// counts as free.
bool ntfs::Filesystem::clusterInUse(std::uint64_t cluster) const {
    const std::uint64_t byte = cluster / 8;
    return byte < clusterBitmap_.size() &&
           ((std::to_integer<unsigned>(clusterBitmap_[byte]) >> (cluster % 8)) & 1);
}

// Tells whether the bitmap marks every cluster holding the stream's data as used, so the cluster
// bitmap must be loaded first. Clusters allocated past the stream's size are not checked.
bool ntfs::Filesystem::checkSystemAllocation(const Stream& stream) const {
    if (!stream.nonResident) return true;
    for (const auto& run : stream.runs) {
        if (run.fileOffset >= stream.size) break;
        if (run.sparse) throw ToolError("sparse NTFS system stream");
        const std::uint64_t bytes = std::min(stream.size - run.fileOffset, run.length);
        // With 4096-byte clusters, 5000 bytes take two steps, so the partly filled last cluster is
        // checked too.
        for (std::uint64_t step = 0; step < bytes; step += clusterSize_) {
            if (!clusterInUse((run.volumeOffset + step) / clusterSize_)) return false;
        }
    }
    return true;
}

}  // namespace tvn
