// What sparable and metadata partition maps need: the sparing table of a
// sparable map, and the extents of a metadata map's metadata file or its mirror.
#include <cstring>

#include "filesystems/common/arithmetic.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace tvn::udf {

// Fills in the partition maps that need more than their own record before blocks can be translated
// through them. A sparable map gets its table of remapped packets from the first copy that passes
// the checks; a metadata map gets the extents of its metadata file, or of the mirror when that
// file fails. Both paths build their result in a local and store it in the map only once it is
// complete, so a failed attempt leaves the map as it was. Falling back is recorded as a volume
// issue; when no copy holds, the error goes to the caller.
void Filesystem::loadSparingTable(MapEntry& map) {
    // The map records up to four copies of the table: where the first cannot
    // be used, a later one that holds is read through, and named.
    std::string failure = "UDF sparing table not found", firstFailure;
    for (const auto& [location, size] : map.sparingTables) {
        try {
            std::vector<std::byte> t;
            // Whole blocks are read and the excess is cut off below: a table of 3,000 bytes in
            // 2,048-byte blocks takes two reads, then loses 1,096 bytes.
            const std::uint64_t count = divideRoundingUp(size, blockSize_);
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto b = block(std::uint64_t{location} + i);
                t.insert(t.end(), b.begin(), b.end());
            }
            t.resize(size);
            if (checkTag(t.data(), t.size(), location, "sparing table") != 0 ||
                std::memcmp(t.data() + sparingTable::kIdentifier, "*UDF Sparing Table", 18) != 0)
                throw ToolError("UDF sparing table identifier mismatch");
            const std::uint16_t n = loadLe16(t.data() + sparingTable::kEntryCount);
            // The entry count comes from the disc, so it is held against the table's size before
            // the loop uses it to compute addresses.
            if (size < sparingTable::kEntries + sparingTable::kEntryBytes * n)
                throw ToolError("UDF sparing table exceeds its size");
            std::map<std::uint32_t, std::uint32_t> entries;
            for (std::uint32_t k = 0; k < n; ++k) {
                const std::byte* entry = t.data() + sparingTable::kEntries + sparingTable::kEntryBytes * k;
                const std::uint32_t original = loadLe32(entry + sparingTable::kEntryOriginal);
                const std::uint32_t mapped = loadLe32(entry + sparingTable::kEntryMapped);
                // These values name no packet to remap. They must be skipped before the alignment
                // test, which they can fail: 0xFFFFFFF0 leaves 16 when divided by a packet length
                // of 32.
                if (original >= 0xFFFFFFF0u) continue;
                // The original is a block within the partition and must start a packet; the
                // replacement is a block of the volume, where the whole packet must fit. A
                // repeated original would make the mapping ambiguous.
                if (original % map.packetLength != 0 ||
                    std::uint64_t{mapped} + map.packetLength > blockCount_ || entries.count(original) != 0)
                    throw ToolError("invalid UDF sparing table entry");
                entries[original] = mapped;
            }
            map.sparing = std::move(entries);
            // The first success returns, so a recorded failure here means that the front copy was
            // the one that failed first.
            if (!firstFailure.empty())
                entryIssues_.addVolumeReadThrough(
                    "UDF sparing table at block " + std::to_string(map.sparingTables.front().first) +
                        " cannot be used (" + firstFailure +
                        "); the volume is read through its copy at block " + std::to_string(location),
                    "read through a copy of the UDF sparing table (the first cannot be used: " +
                        firstFailure + ")");
            return;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            failure = e.what();
            if (firstFailure.empty()) firstFailure = failure;
        }
    }
    // Carries the last copy's reason, or the initial text when the map lists no copies.
    throw ToolError(failure);
}

void Filesystem::loadMetadataFile(std::size_t mapIndex) {
    // Checked outside the try block, as the mirror could not help with a missing map.
    if (hostMap(maps_[mapIndex].partitionNumber) == nullptr) throw ToolError("UDF partition has no map");
    std::vector<MetadataExtent> extents;
    try {
        extents = loadMetadataExtents(mapIndex, maps_[mapIndex].metadataLocation, fileType::kMetadataFile);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // A damaged main metadata file is what the mirror is for.
        const std::string why = e.what();
        // If the mirror fails as well, its error leaves from here and no issue claims that the
        // volume was read through it.
        extents = loadMetadataExtents(mapIndex, maps_[mapIndex].mirrorLocation, fileType::kMetadataMirror);
        entryIssues_.addVolumeReadThrough(
            "UDF metadata file cannot be used (" + why + "); the volume is read through its mirror",
            "read through the UDF metadata mirror file (the metadata file cannot be used: " + why + ")");
    }
    maps_[mapIndex].metadataExtents = std::move(extents);
}

// Reads the file entry at a block of the host partition, checks it, and turns its allocation
// descriptors into extents numbered by their place in the metadata file.
std::vector<Filesystem::MetadataExtent> Filesystem::loadMetadataExtents(std::size_t mapIndex,
                                                                        std::uint32_t location,
                                                                        std::uint8_t expectedType) {
    const std::uint16_t partitionNumber = maps_[mapIndex].partitionNumber;
    std::size_t hostIndex = 0;
    // The index is kept for walk(), because short descriptors carry no partition reference of
    // their own.
    const MapEntry* host = hostMap(partitionNumber, &hostIndex);
    if (host == nullptr) throw ToolError("UDF partition has no map");
    const auto fe = metadataBlock(physical(*host, location));
    const std::uint16_t tag = checkTag(fe.data(), fe.size(), location, "metadata file entry");
    if ((tag != tagId::kFileEntry && tag != tagId::kExtendedFileEntry) ||
        loadLe16(fe.data() + icbTag::kStrategy) != icbTag::kStrategyDirect ||
        static_cast<std::uint8_t>(fe[icbTag::kFileType]) != expectedType)
        throw ToolError("UDF metadata file entry is invalid");
    const std::uint32_t adType = loadLe16(fe.data() + icbTag::kFlags) & icbTag::kAllocationTypeMask;
    const std::size_t fixed =
        tag == tagId::kFileEntry ? fileEntry::kFixedBytes : fileEntry::kExtendedFixedBytes;
    // Both lengths are found by counting back from the end of the fixed part, so one expression
    // serves the two kinds of file entry.
    const std::uint64_t eaLength = loadLe32(fe.data() + fixed - fileEntry::kAttributesLengthFromEnd);
    const std::uint64_t adLength = loadLe32(fe.data() + fixed - fileEntry::kDescriptorsLengthFromEnd);
    if (adType > allocationType::kLong || eaLength + adLength > fe.size() - fixed)
        throw ToolError("UDF metadata file entry exceeds its block");
    const auto partition = partitions_.find(partitionNumber);
    if (partition == partitions_.end() || !partition->second.present)
        throw ToolError("UDF partition map names a partition without a descriptor");
    const std::uint64_t partitionLength = partition->second.length;

    const auto first = fe.begin() + static_cast<std::ptrdiff_t>(fixed + eaLength);
    const std::vector<std::byte> descriptors(first, first + static_cast<std::ptrdiff_t>(adLength));
    std::vector<MetadataExtent> extents;
    std::uint64_t collected = 0;
    walk(descriptors, adType, static_cast<std::uint16_t>(hostIndex), [&](const Extent& e) {
        if (e.length % blockSize_ != 0 || e.type > 2) throw ToolError("invalid UDF metadata file extent");
        if (e.partitionReference >= maps_.size())
            throw ToolError("UDF partition reference outside the partition map table");
        if (maps_[e.partitionReference].partitionNumber != partitionNumber)
            throw ToolError("invalid UDF metadata file extent");
        const std::uint64_t count = e.length / blockSize_;
        // The subtraction cannot wrap once the position is known to be inside: in a partition of
        // 1,000 blocks, 20 blocks at 990 exceed the 10 left. Unrecorded extents have no position
        // to check.
        if (collected + count > partitionLength ||
            (e.type == 0 && (e.position >= partitionLength || count > partitionLength - e.position)))
            throw ToolError("UDF metadata file extent outside its partition");
        // Holes are kept so that later extents retain their block numbers: extents of 32 and 64
        // blocks start at 0 and 32.
        extents.push_back({static_cast<std::uint32_t>(collected), e.position,
                           static_cast<std::uint32_t>(count), e.type == 0});
        collected += count;
        return true;
    });
    if (extents.empty()) throw ToolError("UDF metadata file has no extents");
    return extents;
}

}  // namespace tvn::udf
