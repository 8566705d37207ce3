/*
 * Assembles a complete UDF volume as a byte vector, so that a test can hand it to a reader without
 * any tool or mount. The caller describes the volume in a spec and the files as a tree of nodes;
 * one writer walks that tree, allocating blocks in order and filling in descriptors as it goes.
 * The space map and the volume descriptor sequences come after the tree, because they record which
 * blocks were taken and where the file set landed. The returned image also carries the block
 * numbers a test needs to find and damage a structure, and a way to make its tag valid again
 * afterwards. Blocks that nothing writes stay zero, and the descriptor code relies on that for the
 * fields it leaves out.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"

namespace tvn::test {

// Writes small UDF volumes in memory: physical, sparable or metadata partition
// maps, file entries or extended file entries, space bitmaps or tables, and
// files with embedded data, unrecorded extents and continuation extents. No
// Debian tool writes files into 2.50 metadata or sparable volumes without a
// mount, so the reader's tests build those here.
struct UdfSpec {
    // In the metadata kind, file entries and directories live in a second, metadata partition
    // while file data stays in the physical one. The other two kinds keep everything in a single
    // partition.
    enum class Kind { physical, sparable, metadata };
    // With none, no blocks are set aside for a space map and the partition descriptor's map fields
    // stay zero.
    enum class Space { bitmap, table, none };
    std::uint32_t blockSize = 2048;
    // The partition begins at block 300 and the last block holds an anchor, so the count has to be
    // well above 301. The default 1,024 gives a partition of 723 blocks.
    std::uint64_t blocks = 1024;
    // Picks the recognition identifier and the tag version: from 0x0200 on NSR03 and version 3,
    // below it NSR02 and version 2. It does not follow from kind, so a test of metadata volumes
    // sets both.
    std::uint16_t revision = 0x0201;
    Kind kind = Kind::physical;
    Space space = Space::bitmap;
    // Stored as the integrity type: 1 for a closed volume, 0 for one left open.
    bool closed = true;
    // Goes into the sparable partition map only; the other kinds ignore it.
    bool extendedEntries = false;
    std::uint32_t packetLength = 32;
};

struct UdfNode {
    // Automatic means short descriptors, except for files of a metadata volume, which get long
    // ones. A directory heeds only embedded; any other choice gives it one short descriptor.
    enum class Alloc { automatic, embedded, shortAds, longAds };
    std::string name;     // UTF-8 of Latin-1 or BMP characters; rawName wins when set
    std::string rawName;  // the stored identifier, compression byte first
    bool directory = false;
    std::string data;
    Alloc alloc = Alloc::automatic;
    // Directories are written as type 4 whatever is set here.
    std::uint8_t fileType = 0;  // 0: 5 for files, 4 for directories
    // Explicit extents (type, bytes) in file order; recorded ones take the
    // next bytes of data. Empty: one recorded extent over the data.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> extents;
    // The default counts data alone, not extents: a file of one unrecorded 4,096-byte extent and
    // no data has length 0 unless this is set. Directories take their length from their
    // identifiers instead.
    std::uint64_t informationLength = ~std::uint64_t{0};  // default: data size
    // Negative means no continuation, and 0 moves all descriptors out of the entry. It has no
    // effect on embedded content, which has no descriptors to split.
    int continuationAfter = -1;                           // descriptors before a continuation extent
    bool continuationLoop = false;                        // the continuation points back at itself
    // Replaces the derived byte in the parent's identifier for this node, so bits such as deleted
    // or hidden can be set. The derived value is 0x02 for a directory and 0 for a file.
    std::uint8_t characteristics = 0xFF;                  // 0xFF: derived
    std::vector<UdfNode> children;
};

struct UdfImage {
    std::vector<std::byte> bytes;
    std::uint32_t blockSize = 0;
    // Keys are built from name, joined by slashes, even where rawName is what gets stored; the
    // root is the empty key. On a metadata volume the block is the one in the main copy, so
    // changing it leaves the mirror as it was.
    std::map<std::string, std::uint64_t> entryBlock;  // path -> volume block of its file entry
    // Holds files with at least one recorded extent. Embedded files, directories and files of
    // unrecorded extents only have no key here.
    std::map<std::string, std::uint64_t> dataBlock;   // path -> volume block of its first data block
    std::uint64_t partitionStart = 0;
    std::uint64_t mainLvd = 0, reserveLvd = 0, lvid = 0, spaceBlock = 0;
    std::uint64_t metadataFile = 0, mirrorFile = 0;
    std::vector<std::uint64_t> sparingTables;
    std::uint64_t spareArea = 0;

    std::byte* at(std::uint64_t block) { return bytes.data() + block * blockSize; }
    // Recomputes the tag checksum and CRC of the descriptor at a volume block
    // after a test changed it.
    void retag(std::uint64_t block) {
        // The CRC length is taken from the descriptor itself, so it must be in place already. The
        // CRC goes in first because the checksum sums its two bytes as well; byte 4 is left out of
        // the sum since it holds the result.
        std::byte* d = at(block);
        const std::uint16_t crcLength = loadLe16(d + 10);
        storeLe16(d + 8, udf::crcItu(d + 16, crcLength));
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i)
            if (i != 4) sum += static_cast<std::uint8_t>(d[i]);
        d[4] = static_cast<std::byte>(sum & 0xFF);
    }
    // Changes only the location the tag claims, not where the descriptor lies. Checksum and CRC
    // are made valid again, so a reader that rejects the descriptor can do so only over its
    // location.
    void relocate(std::uint64_t volumeBlock, std::uint32_t logicalBlock) {
        storeLe32(at(volumeBlock) + 12, logicalBlock);
        retag(volumeBlock);
    }
};

namespace udf_detail {

// The identifier starts after the flags byte and gets no terminator, so the target must already be
// zero. It may take 23 bytes before it meets the suffix at byte 24; "*UDF Sparable Partition" is
// exactly that long.
inline void putEntity(std::byte* p, const char* id, std::uint16_t suffixRevision = 0) {
    std::memcpy(p + 1, id, std::strlen(id));
    if (suffixRevision != 0) storeLe16(p + 24, suffixRevision);
}

// Hour 1 at an offset of 60 minutes is midnight UTC, so a reader that ignores the offset comes out
// one hour late.
inline void putTimestamp(std::byte* p) {
    storeLe16(p, 0x1000 | 60);  // local time, UTC+1
    storeLe16(p + 2, 2020);
    p[4] = std::byte{1};
    p[5] = std::byte{1};
    p[6] = std::byte{1};
}

// Builds one image and is then spent, since build moves the image out. It keeps two allocators:
// next counts blocks of the physical partition, metaNext blocks of the metadata partition.
class Writer {
public:
    Writer(const UdfSpec& spec) : s(spec) {
        img.blockSize = s.blockSize;
        img.bytes.assign(s.blocks * s.blockSize, std::byte{0});
        version = s.revision >= 0x0200 ? 3 : 2;
    }

    // The block says where the bytes lie in the volume, the location is what the tag claims: the
    // same number for volume descriptors, but relative to the partition for anything inside one.
    // Length counts the 16 tag bytes, so 512 gives a CRC length of 496. Fields must be filled in
    // first, as the CRC is taken here.
    void tag(std::uint64_t block, std::uint16_t id, std::uint32_t location, std::size_t length) {
        std::byte* d = img.at(block);
        storeLe16(d, id);
        storeLe16(d + 2, version);
        storeLe32(d + 12, location);
        storeLe16(d + 10, static_cast<std::uint16_t>(length - 16));
        img.retag(block);
    }

    UdfImage build(const UdfNode& root) {
        const std::uint64_t n = s.blocks;
        const std::uint32_t bs = s.blockSize;
        // Recognition sequence in 2,048-byte sectors from byte 32,768.
        const char* nsr = s.revision >= 0x0200 ? "NSR03" : "NSR02";
        const char* ids[] = {"BEA01", nsr, "TEA01"};
        for (int k = 0; k < 3; ++k) {
            std::byte* v = img.bytes.data() + 32'768 + 2'048 * k;
            std::memcpy(v + 1, ids[k], 5);
            v[6] = std::byte{1};
        }
        partStart = 300;
        // One block is held back at the end for the second anchor: with 1,024 blocks the partition
        // covers 300 to 1,022 and the anchor sits at 1,023.
        partLength = static_cast<std::uint32_t>(n - partStart - 1);
        img.partitionStart = partStart;

        // Partition contents: space map first, then metadata file entries and extents.
        next = 0;
        // Sized for a bitmap with its 24-byte header, and used for a table too. For 723 blocks
        // that is 24 + 91 = 115 bytes, hence one block.
        const std::uint32_t spaceBlocks =
            s.space == UdfSpec::Space::none
                ? 0
                : static_cast<std::uint32_t>((24 + (partLength + 7) / 8 + bs - 1) / bs);
        const std::uint32_t spaceAt = next;
        next += spaceBlocks;
        img.spaceBlock = partStart + spaceAt;
        std::uint32_t mdFile = 0, mdMirror = 0, mdStart = 0, mirrorStart = 0;
        if (s.kind == UdfSpec::Kind::metadata) {
            // These two entries must directly follow the space map and the metadata extent must
            // follow them, because metaPtr and the partition map work out the same positions again
            // on their own.
            mdFile = next++;
            mdMirror = next++;
            mdStart = next;
            next += kMetadataBlocks;
            mirrorStart = next;
            next += kMetadataBlocks;
        }
        // Map 0 is the physical partition and map 1 the metadata one, so this is the reference
        // under which file entries and directories are found.
        metaRef = s.kind == UdfSpec::Kind::metadata ? 1 : 0;
        metaNext = s.kind == UdfSpec::Kind::metadata ? 0 : next;

        // The file set descriptor takes its block before the tree is written but is filled in
        // afterwards, when the root's block is known.
        const std::uint32_t fsd = allocMeta();
        fsdBlock = fsd;
        const std::uint32_t rootBlock = writeNode(root, "", 0, true);
        {
            std::byte* d = metaPtr(fsd);
            putTimestamp(d + 16);
            storeLe16(d + 28, 3);
            storeLe32(d + 400, bs);
            storeLe32(d + 404, rootBlock);
            storeLe16(d + 408, metaRef);
            putEntity(d + 480, "*OSTA UDF Compliant", s.revision);
            metaTag(fsd, 256, 512);
        }
        if (s.kind == UdfSpec::Kind::metadata) {
            if (metaNext > kMetadataBlocks) throw std::runtime_error("metadata partition full");
            // Copied only once the tree and file set descriptor are done, or the mirror would miss
            // them. Tags stay valid in the copy because their locations are relative to the
            // metadata partition, not to the volume.
            for (std::uint32_t i = 0; i < kMetadataBlocks; ++i)
                std::memcpy(img.at(partStart + mirrorStart + i), img.at(partStart + mdStart + i), bs);
            writeMetadataEntry(mdFile, 250, mdStart);
            writeMetadataEntry(mdMirror, 251, mirrorStart);
            img.metadataFile = partStart + mdFile;
            img.mirrorFile = partStart + mdMirror;
        }
        // The map must wait until here: the tree and the metadata entries have marked their blocks
        // by now, and anything allocated later would be shown as free. The sequences below in turn
        // need the map's position.
        if (s.space == UdfSpec::Space::bitmap) writeBitmap(spaceAt, spaceBlocks);
        if (s.space == UdfSpec::Space::table) writeTable(spaceAt);

        writeSequence(100, true);
        writeSequence(120, false);
        img.mainLvd = 102;
        img.reserveLvd = 122;
        // Integrity descriptor.
        {
            img.lvid = 140;
            std::byte* d = img.at(140);
            putTimestamp(d + 16);
            storeLe32(d + 28, s.closed ? 1 : 0);
            storeLe32(d + 72, 1);
            tag(140, 9, 140, 88 + 8);
        }
        if (s.kind == UdfSpec::Kind::sparable) {
            // Reported to the test only; nothing is written at this block.
            img.spareArea = 180;
            // Two equal copies at the blocks the sparable partition map names. Each is 56 bytes
            // plus two 8-byte entries, the 72 bytes given there as the table size.
            for (std::uint64_t t : {150u, 160u}) {
                img.sparingTables.push_back(t);
                std::byte* d = img.at(t);
                putEntity(d + 16, "*UDF Sparing Table", s.revision);
                storeLe16(d + 48, 2);
                storeLe32(d + 56, 0xFFFFFFF0u);
                storeLe32(d + 60, 0);
                storeLe32(d + 64, 0xFFFFFFF1u);
                storeLe32(d + 68, 0);
                tag(t, 0, static_cast<std::uint32_t>(t), 56 + 16);
            }
        }
        for (std::uint64_t a : {std::uint64_t{256}, n - 1}) {
            std::byte* d = img.at(a);
            // Each sequence is given 16 blocks, of which four are written: 100 to 115 and 120 to
            // 135, clear of each other and of the integrity descriptor at 140.
            storeLe32(d + 16, 16 * bs);
            storeLe32(d + 20, 100);
            storeLe32(d + 24, 16 * bs);
            storeLe32(d + 28, 120);
            tag(a, 2, static_cast<std::uint32_t>(a), 512);
        }
        return std::move(img);
    }

private:
    static constexpr std::uint32_t kMetadataBlocks = 64;

    // Blocks come out in rising order and are never given back, so extents allocated one after
    // another are adjacent. Zero blocks are allowed and take nothing.
    std::uint32_t allocData(std::uint64_t blocks) {
        const std::uint32_t b = next;
        next += static_cast<std::uint32_t>(blocks);
        used.resize(std::max<std::size_t>(used.size(), next), false);
        for (std::uint32_t i = b; i < next; ++i) used[i] = true;
        if (next > partLength) throw std::runtime_error("partition full");
        return b;
    }
    // Returns a number relative to the partition that holds file entries; metaPtr or
    // metaVolumeBlock turns it into a place in the image.
    std::uint32_t allocMeta() {
        if (s.kind == UdfSpec::Kind::metadata) {
            if (metaNext >= kMetadataBlocks) throw std::runtime_error("metadata partition full");
            return metaNext++;
        }
        return allocData(1);
    }
    // The metadata extent begins after the space map and the two metadata file entries. With a
    // one-block map, metadata block 5 is partition block 1 + 2 + 5 = 8, volume block 308.
    std::byte* metaPtr(std::uint32_t b) {
        if (s.kind == UdfSpec::Kind::metadata) return img.at(partStart + 2 + 0 + (spaceBlocksOffset()) + b);
        return img.at(partStart + b);
    }
    std::uint64_t metaVolumeBlock(std::uint32_t b) {
        return s.kind == UdfSpec::Kind::metadata ? partStart + spaceBlocksOffset() + 2 + b : partStart + b;
    }
    std::uint32_t spaceBlocksOffset() const {
        return s.space == UdfSpec::Space::none
                   ? 0
                   : static_cast<std::uint32_t>((24 + (partLength + 7) / 8 + s.blockSize - 1) / s.blockSize);
    }
    void metaTag(std::uint32_t b, std::uint16_t id, std::size_t length) {
        tag(metaVolumeBlock(b), id, b, length);
    }

    // For blocks taken by moving next directly, which allocData has not marked: the space map, the
    // metadata entries and their extents.
    void markRange(std::uint32_t first, std::uint32_t count) {
        used.resize(std::max<std::size_t>(used.size(), first + count), false);
        for (std::uint32_t i = first; i < first + count; ++i) used[i] = true;
    }

    // Expects well-formed UTF-8. The bytes C3 A9 decode to 0xE9 and are stored as 08 E9; E2 82 AC
    // decode to 0x20AC and are stored as 10 20 AC, high byte first. One character above 0xFF puts
    // the whole name in 16-bit form.
    static std::string storedName(const UdfNode& node) {
        if (!node.rawName.empty()) return node.rawName;
        // Decode UTF-8 (up to three bytes) and store as 8-bit when every
        // character fits, else as 16-bit units.
        std::vector<std::uint32_t> cps;
        for (std::size_t i = 0; i < node.name.size();) {
            const auto c = static_cast<unsigned char>(node.name[i]);
            std::uint32_t cp;
            std::size_t len;
            if (c < 0x80) {
                cp = c;
                len = 1;
            } else if (c < 0xE0) {
                cp = c & 0x1F;
                len = 2;
            } else {
                cp = c & 0x0F;
                len = 3;
            }
            for (std::size_t k = 1; k < len; ++k)
                cp = cp << 6 | (static_cast<unsigned char>(node.name[i + k]) & 0x3F);
            cps.push_back(cp);
            i += len;
        }
        std::string out;
        if (std::all_of(cps.begin(), cps.end(), [](std::uint32_t c) { return c < 0x100; })) {
            out.push_back(8);
            for (auto c : cps) out.push_back(static_cast<char>(c));
        } else {
            out.push_back(16);
            for (auto c : cps) {
                out.push_back(static_cast<char>(c >> 8));
                out.push_back(static_cast<char>(c & 0xFF));
            }
        }
        return out;
    }

    // Writes a node (and, for a directory, its children) and returns the
    // metadata-partition (or physical) block of its file entry.
    std::uint32_t writeNode(const UdfNode& node, const std::string& path, std::uint32_t parentEntry,
                            bool isRoot) {
        const std::uint32_t bs = s.blockSize;
        const std::uint32_t entry = allocMeta();
        // The root is its own parent, so its parent identifier points back at its own entry.
        if (isRoot) parentEntry = entry;
        img.entryBlock[path] = metaVolumeBlock(entry);
        std::string content;
        std::uint32_t dirBlock = 0;
        if (node.directory) {
            // Children are written first so their entries are known.
            std::vector<std::uint32_t> childEntries;
            for (const UdfNode& child : node.children) {
                const std::string childPath = path.empty() ? child.name : path + "/" + child.name;
                childEntries.push_back(writeNode(child, childPath, entry, false));
            }
            // Size the directory, then place its block(s) and fill tag locations.
            std::vector<std::string> names{{}};
            // The first identifier is the parent's: an empty name with the directory bit 0x02 and
            // the parent bit 0x08.
            std::vector<std::uint8_t> chars{0x0A};
            std::vector<std::uint32_t> targets{parentEntry};
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                names.push_back(storedName(node.children[i]));
                const std::uint8_t c = node.children[i].characteristics;
                chars.push_back(c != 0xFF ? c : (node.children[i].directory ? 0x02 : 0x00));
                targets.push_back(childEntries[i]);
            }
            std::vector<std::size_t> lengths;
            std::size_t total = 0;
            for (const auto& nm : names) {
                // The fixed part is 38 bytes and the total is rounded up to a multiple of 4: 40
                // for the empty parent name, and 44 for "sub", whose stored form has 4 bytes.
                lengths.push_back((38 + nm.size() + 3) & ~std::size_t{3});
                total += lengths.back();
            }
            const bool embed = node.alloc == UdfNode::Alloc::embedded;
            const std::uint64_t blocks = (total + bs - 1) / bs;
            dirBlock = embed ? entry : allocMetaRun(blocks);
            content.assign(total, '\0');
            std::size_t at = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
                std::byte* f = reinterpret_cast<std::byte*>(content.data() + at);
                storeLe16(f, 257);
                storeLe16(f + 2, version);
                // The tag names the block in which the identifier starts, even if it runs on into
                // the next. With 2,048-byte blocks one at offset 2,040 belongs to the first block
                // and one at 2,080 to the second. Embedded identifiers lie in the entry's own
                // block.
                storeLe32(f + 12, embed ? entry : dirBlock + static_cast<std::uint32_t>(at / bs));
                storeLe16(f + 10, static_cast<std::uint16_t>(lengths[i] - 16));
                storeLe16(f + 16, 1);
                f[18] = static_cast<std::byte>(chars[i]);
                f[19] = static_cast<std::byte>(names[i].size());
                storeLe32(f + 20, bs);
                storeLe32(f + 24, targets[i]);
                storeLe16(f + 28, metaRef);
                std::memcpy(f + 38, names[i].data(), names[i].size());
                // Taken over the whole padded length, and before the checksum, which covers the
                // CRC. This repeats retag's work because the identifier is still in a string here,
                // not in the image.
                storeLe16(f + 8, udf::crcItu(f + 16, lengths[i] - 16));
                unsigned sum = 0;
                for (int k = 0; k < 16; ++k)
                    if (k != 4) sum += static_cast<std::uint8_t>(f[k]);
                f[4] = static_cast<std::byte>(sum & 0xFF);
                at += lengths[i];
            }
            if (embed) {
                writeEntry(node, entry, content, {}, 3, 4, content.size());
            } else {
                for (std::uint64_t b = 0; b < blocks; ++b) {
                    const std::size_t from = b * bs;
                    std::memcpy(metaPtr(dirBlock + static_cast<std::uint32_t>(b)), content.data() + from,
                                std::min<std::size_t>(bs, content.size() - from));
                }
                // A short descriptor names no partition and is read relative to the one its entry
                // lies in. That is right here, as a directory's blocks come from the same
                // partition as its entry.
                std::string ads(8, '\0');
                storeLe32(ads.data(), static_cast<std::uint32_t>(total));
                storeLe32(ads.data() + 4, dirBlock);
                writeEntry(node, entry, {}, {ads}, 0, 4, total);
            }
            return entry;
        }
        // A file: its data goes to the physical partition.
        const bool embed = node.alloc == UdfNode::Alloc::embedded;
        if (embed) {
            writeEntry(node, entry, node.data, {}, 3, node.fileType ? node.fileType : 5, infoOf(node));
            return entry;
        }
        // On a metadata volume the entry lies in partition 1 but the data in partition 0, which
        // only a long descriptor can say. Asking for shortAds there makes the position count
        // within the metadata partition.
        const bool longAds = node.alloc == UdfNode::Alloc::longAds ||
                             (node.alloc == UdfNode::Alloc::automatic && s.kind == UdfSpec::Kind::metadata);
        auto extents = node.extents;
        if (extents.empty() && !node.data.empty()) extents.push_back({0, node.data.size()});
        std::vector<std::string> descriptors;
        std::size_t consumed = 0;
        for (const auto& [type, length] : extents) {
            std::uint32_t position = 0;
            if (type == 0) {
                const std::uint64_t blocks = (length + bs - 1) / bs;
                position = allocData(blocks);
                if (img.dataBlock.count(path) == 0) img.dataBlock[path] = partStart + position;
                // Where data ends before the extent does, the rest of the extent stays zero.
                const std::size_t avail = consumed < node.data.size()
                                              ? std::min<std::size_t>(length, node.data.size() - consumed)
                                              : 0;
                for (std::size_t b = 0; b * bs < avail; ++b)
                    std::memcpy(img.at(partStart + position + b), node.data.data() + consumed + b * bs,
                                std::min<std::size_t>(bs, avail - b * bs));
            }
            // Counts file offset, so unrecorded extents move it on as well. With three 2,048-byte
            // extents of types 0, 2 and 0, the third takes its bytes from offset 4,096 of data.
            consumed += length;
            std::string d(longAds ? 16 : 8, '\0');
            // The type sits in the top two bits and the length in the lower 30, so a length must
            // stay below 1 GiB. Type 2 with 4,096 bytes becomes 0x80001000.
            storeLe32(d.data(), static_cast<std::uint32_t>(type << 30 | length));
            storeLe32(d.data() + 4, position);
            if (longAds) storeLe16(d.data() + 8, 0);
            descriptors.push_back(d);
        }
        writeEntry(node, entry, {}, descriptors, longAds ? 1 : 0, node.fileType ? node.fileType : 5,
                   infoOf(node));
        return entry;
    }

    // The blocks are consecutive, which the single descriptor of a directory depends on.
    std::uint32_t allocMetaRun(std::uint64_t blocks) {
        if (s.kind == UdfSpec::Kind::metadata) {
            const std::uint32_t b = metaNext;
            metaNext += static_cast<std::uint32_t>(blocks);
            if (metaNext > kMetadataBlocks) throw std::runtime_error("metadata partition full");
            return b;
        }
        return allocData(blocks);
    }

    static std::uint64_t infoOf(const UdfNode& node) {
        return node.informationLength != ~std::uint64_t{0} ? node.informationLength : node.data.size();
    }

    // For type 3 the area itself is stored and descriptors are ignored; for other types the
    // descriptors are stored and the area is ignored. The image must have room in one block for
    // the fixed part and whichever is used.
    void writeEntry(const UdfNode& node, std::uint32_t entry, const std::string& area,
                    std::vector<std::string> descriptors, std::uint16_t adType, std::uint8_t fileType,
                    std::uint64_t infoLength) {
        const std::uint32_t bs = s.blockSize;
        std::byte* d = metaPtr(entry);
        const bool efe = s.extendedEntries;
        const std::size_t fixed = efe ? 216 : 176;
        storeLe16(d + 20, 4);
        storeLe16(d + 24, 1);
        d[27] = static_cast<std::byte>(fileType);
        storeLe16(d + 34, adType);
        storeLe16(d + 48, 1);
        storeLe64(d + 56, infoLength);
        putTimestamp(d + (efe ? 92 : 84));
        std::string ads = area;
        if (adType != 3) {
            ads.clear();
            const int split = node.continuationAfter;
            if (split >= 0) {
                // The first `split` descriptors stay in the entry; a continuation
                // extent points at an allocation extent descriptor with the rest.
                const std::uint32_t aed = allocMeta();
                // A split beyond the last descriptor keeps them all here, and the continuation
                // then leads to an empty list.
                for (int i = 0; i < split && i < static_cast<int>(descriptors.size()); ++i)
                    ads += descriptors[i];
                std::string cont(adType == 1 ? 16 : 8, '\0');
                // Type 3 marks a continuation and the length is one block: 0xC0000800 for 2,048
                // bytes.
                storeLe32(cont.data(), 3u << 30 | bs);
                storeLe32(cont.data() + 4, aed);
                if (adType == 1) storeLe16(cont.data() + 8, metaRef);
                ads += cont;
                std::string rest;
                for (std::size_t i = static_cast<std::size_t>(split); i < descriptors.size(); ++i)
                    rest += descriptors[i];
                // The extra descriptor names the very block it is stored in, so a reader that
                // follows continuations without a limit would never finish.
                if (node.continuationLoop) rest += cont;
                std::byte* a = metaPtr(aed);
                storeLe32(a + 20, static_cast<std::uint32_t>(rest.size()));
                std::memcpy(a + 24, rest.data(), rest.size());
                metaTag(aed, 258, 24 + rest.size());
            } else {
                for (const auto& x : descriptors) ads += x;
            }
        }
        // The length of the descriptor area is the last fixed field, at byte 172 or 212. The
        // extended attribute length before it stays zero, so the area starts right after the fixed
        // part.
        storeLe32(d + fixed - 4, static_cast<std::uint32_t>(ads.size()));
        // Checked before the copy, which would otherwise run into the next block. At 2,048 bytes
        // the area can hold 1,872 bytes in a file entry and 1,832 in an extended one.
        if (fixed + ads.size() > bs) throw std::runtime_error("file entry overflows its block");
        std::memcpy(d + fixed, ads.data(), ads.size());
        metaTag(entry, efe ? 266 : 261, fixed + ads.size());
    }

    // Describes one copy of the metadata partition as a single short extent, 64 blocks or 131,072
    // bytes at the default block size. It is an extended entry whatever the spec says, and its tag
    // location counts in the physical partition.
    void writeMetadataEntry(std::uint32_t block, std::uint8_t type, std::uint32_t start) {
        std::byte* d = img.at(partStart + block);
        const bool efe = true;
        const std::size_t fixed = efe ? 216 : 176;
        storeLe16(d + 20, 4);
        d[27] = static_cast<std::byte>(type);
        storeLe16(d + 34, 0);
        storeLe64(d + 56, std::uint64_t{kMetadataBlocks} * s.blockSize);
        storeLe32(d + fixed - 4, 8);
        storeLe32(d + fixed, kMetadataBlocks * s.blockSize);
        storeLe32(d + fixed + 4, start);
        tag(partStart + block, 266, block, fixed + 8);
        markRange(block, 1);
        markRange(start, kMetadataBlocks);
    }

    void writeBitmap(std::uint32_t at, std::uint32_t blocks) {
        markRange(at, blocks);
        std::vector<std::byte> d(std::size_t{blocks} * s.blockSize, std::byte{0});
        storeLe32(d.data() + 16, partLength);
        storeLe32(d.data() + 20, (partLength + 7) / 8);
        // A set bit means free, and blocks past the end of used were never taken. Block 10 is bit
        // 2 of byte 25. For 723 blocks the top five bits of the last byte stand for no block and
        // stay zero.
        for (std::uint32_t j = 0; j < partLength; ++j)
            if (j >= used.size() || !used[j]) d[24 + j / 8] |= static_cast<std::byte>(1u << (j % 8));
        std::memcpy(img.at(partStart + at), d.data(), d.size());
        // The tag covers only the header: the CRC length may not pass one block's fields here.
        storeLe16(img.at(partStart + at), 264);
        storeLe16(img.at(partStart + at) + 2, version);
        storeLe32(img.at(partStart + at) + 12, at);
        storeLe16(img.at(partStart + at) + 10, 8);
        img.retag(partStart + at);
        bitmapAt = at;
        bitmapLength = static_cast<std::uint32_t>(24 + (partLength + 7) / 8);
    }

    // Lists each run of free blocks as one short descriptor. If blocks 0 to 4 of 723 are taken,
    // the table has a single extent of 718 blocks, 1,470,464 bytes, at block 5.
    void writeTable(std::uint32_t at) {
        markRange(at, 1);
        std::byte* d = img.at(partStart + at);
        storeLe16(d + 20, 4);
        d[27] = std::byte{1};
        std::size_t count = 0;
        std::uint32_t j = 0;
        while (j < partLength) {
            if (j < used.size() && used[j]) {
                ++j;
                continue;
            }
            std::uint32_t k = j;
            while (k < partLength && (k >= used.size() || !used[k])) ++k;
            storeLe32(d + 40 + 8 * count, (k - j) * s.blockSize);
            storeLe32(d + 44 + 8 * count, j);
            ++count;
            j = k;
        }
        storeLe32(d + 36, static_cast<std::uint32_t>(8 * count));
        tag(partStart + at, 263, at, 40 + 8 * count);
        tableAt = at;
    }

    // Called twice with the same contents; only the tag locations differ, since each copy names
    // its own blocks. It must run after the file set and space map are placed, as it stores their
    // positions.
    void writeSequence(std::uint64_t first, bool main) {
        (void)main;
        const std::uint32_t bs = s.blockSize;
        std::byte* pvd = img.at(first);
        storeLe32(pvd + 16, 1);
        tag(first, 1, static_cast<std::uint32_t>(first), 512);
        std::byte* pd = img.at(first + 1);
        storeLe32(pd + 16, 2);
        storeLe16(pd + 20, 1);
        storeLe16(pd + 22, 0);
        putEntity(pd + 24, s.revision >= 0x0200 ? "+NSR03" : "+NSR02");
        if (s.space == UdfSpec::Space::bitmap) {
            storeLe32(pd + 64, bitmapLength);
            storeLe32(pd + 68, bitmapAt);
        } else if (s.space == UdfSpec::Space::table) {
            storeLe32(pd + 56, bs);
            storeLe32(pd + 60, tableAt);
        }
        storeLe32(pd + 184, 4);
        storeLe32(pd + 188, static_cast<std::uint32_t>(partStart));
        storeLe32(pd + 192, partLength);
        tag(first + 1, 5, static_cast<std::uint32_t>(first + 1), 512);
        std::byte* lv = img.at(first + 2);
        storeLe32(lv + 16, 3);
        storeLe32(lv + 212, bs);
        putEntity(lv + 216, "*OSTA UDF Compliant", s.revision);
        storeLe32(lv + 248, bs);
        storeLe32(lv + 252, fsdBlock);
        storeLe16(lv + 256, metaRef);
        // Two blocks for the integrity sequence: the descriptor at 140 and the zero block after
        // it.
        storeLe32(lv + 432, 2 * bs);
        storeLe32(lv + 436, 140);
        std::byte* m = lv + 440;
        std::uint32_t tableLength = 6;
        m[0] = std::byte{1};
        m[1] = std::byte{6};
        storeLe16(m + 2, 1);
        storeLe16(m + 4, 0);
        if (s.kind == UdfSpec::Kind::sparable) {
            // A sparable volume has one map, so the 64-byte one overwrites the physical map just
            // written. A metadata volume keeps that map and adds its own behind it, 6 + 64 = 70
            // bytes.
            std::memset(m, 0, 6);
            m[0] = std::byte{2};
            m[1] = std::byte{64};
            putEntity(m + 4, "*UDF Sparable Partition", s.revision);
            storeLe16(m + 36, 1);
            storeLe16(m + 38, 0);
            storeLe16(m + 40, static_cast<std::uint16_t>(s.packetLength));
            m[42] = std::byte{2};
            storeLe32(m + 44, 56 + 16);
            storeLe32(m + 48, 150);
            storeLe32(m + 52, 160);
            tableLength = 64;
        } else if (s.kind == UdfSpec::Kind::metadata) {
            std::byte* x = m + 6;
            x[0] = std::byte{2};
            x[1] = std::byte{64};
            putEntity(x + 4, "*UDF Metadata Partition", s.revision);
            storeLe16(x + 36, 1);
            storeLe16(x + 38, 0);
            // Must agree with the blocks build gave to the two metadata file entries: the first
            // two after the space map.
            storeLe32(x + 40, spaceBlocksOffset());
            storeLe32(x + 44, spaceBlocksOffset() + 1);
            storeLe32(x + 48, 0xFFFFFFFFu);
            storeLe32(x + 52, 32);
            storeLe16(x + 56, 1);
            tableLength = 70;
        }
        storeLe32(lv + 264, tableLength);
        storeLe32(lv + 268, s.kind == UdfSpec::Kind::metadata ? 2 : 1);
        tag(first + 2, 6, static_cast<std::uint32_t>(first + 2), 440 + tableLength);
        tag(first + 3, 8, static_cast<std::uint32_t>(first + 3), 512);
    }

    const UdfSpec s;
    UdfImage img;
    std::uint16_t version = 2;
    std::uint64_t partStart = 0;
    std::uint32_t partLength = 0;
    std::uint32_t next = 0;
    std::uint32_t metaNext = 0;
    std::uint16_t metaRef = 0;
    std::uint32_t bitmapAt = 0, bitmapLength = 0, tableAt = 0, fsdBlock = 0;
    // One flag for each partition block up to the highest marked so far; blocks past its end count
    // as free.
    std::vector<bool> used;
};

}  // namespace udf_detail

// Throws std::runtime_error if the partition or the 64-block metadata partition runs full, or if
// an entry does not fit in its block.
inline UdfImage buildUdf(const UdfSpec& spec, const UdfNode& root) {
    udf_detail::Writer w(spec);
    return w.build(root);
}

}  // namespace tvn::test
