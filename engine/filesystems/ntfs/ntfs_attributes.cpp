// NTFS attribute walk, resident values, run lists (mapping pairs) and metadata
// stream reads.

#include <algorithm>
#include <limits>

#include "filesystems/ntfs/ntfs_reader.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMetadataPiece = 1'048'576;

unsigned byteAt(std::span<const std::byte> bytes, std::size_t i) {
    return std::to_integer<unsigned>(bytes[i]);
}

}  // namespace

std::vector<NtfsReader::Attribute> NtfsReader::attributes(std::span<const std::byte> record) {
    const std::uint64_t length = record.size();
    const std::uint64_t inUse = loadLe32(record.data() + 0x18);
    const std::uint64_t allocated = loadLe32(record.data() + 0x1C);
    const std::uint64_t first = loadLe16(record.data() + 0x14);
    const std::uint64_t arrayEnd = loadLe16(record.data() + 0x04) + 2ull * loadLe16(record.data() + 0x06);
    if (inUse > length || allocated != length || first < 48 || first % 8 != 0 || arrayEnd > first ||
        first > inUse) {
        throw ToolError("invalid NTFS record bounds");
    }
    if (first + 4 > inUse) throw ToolError("NTFS attributes lack an end marker");
    std::vector<Attribute> out;
    std::uint64_t d = first;
    for (;;) {
        const std::uint32_t type = loadLe32(record.data() + d);
        if (type == 0xFFFFFFFF) return out;
        ++attributeCount_;
        if (d + 16 > inUse || attributeCount_ > attributeLimit_) {
            throw ToolError("NTFS attribute limit or truncated header");
        }
        const unsigned nonResident = byteAt(record, d + 8);
        if (nonResident > 1) throw ToolError("invalid NTFS attribute length");
        const std::uint64_t header = nonResident ? 64 : 24;
        const std::uint64_t attributeLength = loadLe32(record.data() + d + 4);
        if (attributeLength > inUse - d || attributeLength % 8 != 0 || attributeLength < header) {
            throw ToolError("invalid NTFS attribute length");
        }
        const std::uint64_t nameLength = byteAt(record, d + 9);
        if (nameLength != 0) {
            const std::uint64_t nameOffset = loadLe16(record.data() + d + 0x0A);
            if (nameOffset < header || nameOffset + 2 * nameLength > attributeLength) {
                throw ToolError("invalid NTFS attribute name");
            }
        }
        out.push_back(Attribute{type, nameLength != 0, static_cast<std::uint32_t>(d),
                                record.subspan(d, attributeLength)});
        d += attributeLength;
        if (d + 4 > inUse) throw ToolError("NTFS attributes lack an end marker");
    }
}

std::vector<std::byte> NtfsReader::resident(const Attribute& attribute) {
    const auto& a = attribute.bytes;
    if (byteAt(a, 8) != 0) throw ToolError("NTFS attribute must be resident");
    const std::uint64_t valueOffset = loadLe16(a.data() + 0x14);
    const std::uint64_t valueLength = loadLe32(a.data() + 0x10);
    const std::uint64_t nameEnd = attribute.named ? loadLe16(a.data() + 0x0A) + 2ull * byteAt(a, 9) : 24;
    if (valueOffset < nameEnd || valueOffset > a.size() || valueLength > a.size() - valueOffset) {
        throw ToolError("invalid NTFS resident value bounds");
    }
    return {a.begin() + static_cast<std::ptrdiff_t>(valueOffset),
            a.begin() + static_cast<std::ptrdiff_t>(valueOffset + valueLength)};
}

NtfsReader::Stream NtfsReader::requiredStream(const std::vector<Attribute>& attributes, std::uint32_t type) {
    if (attributes.empty()) throw ToolError("missing NTFS system stream");
    const Attribute* found = nullptr;
    for (const auto& attribute : attributes) {
        if (attribute.type == 0x20) throw ToolError("external NTFS system attributes are not supported");
        if (attribute.type != type || attribute.named) continue;
        if (found) throw ToolError("split NTFS system stream is not supported");
        found = &attribute;
    }
    if (!found) throw ToolError("missing NTFS system stream");
    return stream(*found);
}

NtfsReader::Stream NtfsReader::stream(const Attribute& attribute, bool keepResidentBytes) {
    const auto& a = attribute.bytes;
    const std::uint16_t flags = loadLe16(a.data() + 0x0C);
    if ((flags & 0x00FF) != 0 || (flags & 0x4000) != 0) {
        throw ToolError("compressed or encrypted NTFS stream is not supported");
    }
    Stream s;
    if (byteAt(a, 8) == 0) {
        auto value = resident(attribute);
        s.size = s.initializedSize = value.size();
        s.residentOffset = attribute.offset + loadLe16(a.data() + 0x14);
        if (keepResidentBytes) s.residentBytes = std::move(value);
        return s;
    }
    s.nonResident = true;
    const bool sparse = (flags & 0x8000) != 0;
    const std::uint64_t limit =
        sparse ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / clusterSize_
               : totalClusters_;
    const std::uint64_t lowestVcn = loadLe64(a.data() + 0x10);
    const std::uint64_t highestVcn = loadLe64(a.data() + 0x18);
    const std::uint64_t m = loadLe16(a.data() + 0x20);
    const std::uint64_t nameEnd = attribute.named ? loadLe16(a.data() + 0x0A) + 2ull * byteAt(a, 9) : 0;
    if (lowestVcn != 0 || m < 64 || m >= a.size() || nameEnd > m) {
        throw ToolError("NTFS external or invalid stream extent");
    }
    const std::uint64_t allocatedSize = loadLe64(a.data() + 0x28);
    s.size = loadLe64(a.data() + 0x30);
    s.initializedSize = loadLe64(a.data() + 0x38);
    if (highestVcn == ~std::uint64_t{0}) {
        if (s.size != 0 || s.initializedSize != 0 || allocatedSize != 0 || byteAt(a, m) != 0) {
            throw ToolError("inconsistent empty NTFS stream");
        }
        return s;
    }
    if (highestVcn >= limit) throw ToolError("NTFS stream extent exceeds reader limits");
    if (s.size > clusterSize_ * limit || s.initializedSize > s.size)
        throw ToolError("invalid NTFS stream size");

    std::uint64_t t = m;
    std::uint64_t v = 0;
    std::uint64_t c = 0;
    while (t < a.size() && byteAt(a, t) != 0) {
        if (++runCount_ > runLimit_) throw ToolError("NTFS mapping run limit exceeded");
        const unsigned header = byteAt(a, t);
        const unsigned n = header & 0x0F;
        const unsigned k = header >> 4;
        if (n < 1 || n > 8 || k > 8 || n + k > a.size() - t - 1) throw ToolError("invalid NTFS mapping pair");
        std::uint64_t count = 0;
        for (unsigned i = 0; i < n; ++i) count |= std::uint64_t{byteAt(a, t + 1 + i)} << (8 * i);
        if (count == 0 || count > limit - v) throw ToolError("invalid NTFS run length");
        Run run;
        if (k == 0) {
            if (!sparse) throw ToolError("NTFS sparse run lacks sparse attribute flag");
            run.sparse = true;
        } else {
            std::uint64_t delta = 0;
            for (unsigned i = 0; i < k; ++i) delta |= std::uint64_t{byteAt(a, t + 1 + n + i)} << (8 * i);
            const bool negative = (byteAt(a, t + n + k) & 0x80) != 0;
            if (negative) {
                if (k < 8) delta |= ~std::uint64_t{0} << (8 * k);
                const std::uint64_t magnitude = ~delta + 1;
                if (magnitude > c) throw ToolError("negative NTFS cluster address");
                c -= magnitude;
            } else {
                if (delta > totalClusters_ - c) throw ToolError("NTFS cluster address overflow");
                c += delta;
            }
            if (c >= totalClusters_ || count > totalClusters_ - c) throw ToolError("NTFS run outside volume");
        }
        run.fileOffset = v * clusterSize_;
        run.length = count * clusterSize_;
        run.volumeOffset = c * clusterSize_;
        s.runs.push_back(run);
        v += count;
        t += 1 + n + k;
    }
    if (t >= a.size() || v != highestVcn + 1 || s.size > v * clusterSize_) {
        throw ToolError("incomplete NTFS run list");
    }
    return s;
}

std::vector<std::byte> NtfsReader::readStream(const Stream& stream, std::uint64_t offset,
                                              std::uint64_t length) {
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
        const std::uint64_t p = offset + out.size();
        if (p < run.fileOffset || p - run.fileOffset >= run.length) continue;
        if (run.sparse) throw ToolError("sparse NTFS metadata is not supported");
        std::uint64_t within = p - run.fileOffset;
        std::uint64_t take = std::min(run.length - within, length - out.size());
        while (take > 0) {
            const std::uint64_t piece = std::min(take, kMetadataPiece);
            const std::uint64_t at = run.volumeOffset + within;
            if (at > volume_.length || piece > volume_.length - at)
                throw ToolError("NTFS read outside volume");
            const auto bytes = source_.read(volume_.offset + at, piece, false);
            out.insert(out.end(), bytes.begin(), bytes.end());
            within += piece;
            take -= piece;
        }
    }
    if (out.size() != length) throw ToolError("incomplete NTFS metadata mapping");
    return out;
}

bool NtfsReader::clusterInUse(std::uint64_t cluster) const {
    const std::uint64_t byte = cluster / 8;
    return byte < clusterBitmap_.size() &&
           ((std::to_integer<unsigned>(clusterBitmap_[byte]) >> (cluster % 8)) & 1);
}

void NtfsReader::checkSystemAllocation(const Stream& stream) const {
    if (!stream.nonResident) return;
    for (const auto& run : stream.runs) {
        if (run.fileOffset >= stream.size) break;
        if (run.sparse) throw ToolError("sparse NTFS system stream");
        const std::uint64_t bytes = std::min(stream.size - run.fileOffset, run.length);
        for (std::uint64_t step = 0; step < bytes; step += clusterSize_) {
            if (!clusterInUse((run.volumeOffset + step) / clusterSize_)) {
                throw ToolError("NTFS system metadata references an unallocated cluster");
            }
        }
    }
}

}  // namespace tvn
