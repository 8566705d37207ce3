/*
 * Builds APFS images for tests by storing fields at fixed block offsets through one open file
 * stream. format lays out an empty container, the constructor reads its superblock, space manager,
 * object map and volumes back into memory, and the add methods queue records per volume while file
 * contents go to disk at once. write then sorts the records, encodes them as B-trees, and saves
 * object maps, volume superblocks, allocation data and the container superblock in that order,
 * since the earlier steps still hand out blocks and identifiers. The allocator, the identifier
 * counter and the superblock copy are shared by these steps. Call addCheckpoint after write.
 */
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystems/apfs/apfs_internal.h"
#include "util/bytes.h"
#include "util/crc32c.h"

namespace tvn::test {

// Fills a container made by mkapfs (4 KiB blocks, one chunk-info block) with
// volumes, folders, files and attributes, the way the file system itself would:
// file-system records in B-trees (split over index and leaf nodes when they do
// not fit one block), object-map entries, physical-extent references, volume
// counters and space-manager bitmaps, every object checksummed. All new objects
// carry the container's current transaction. ASCII names only (the name hash of
// case- and normalisation-insensitive volumes is computed for ASCII).
class ApfsBuilder {
public:
    // Block numbers become byte offsets by multiplying with this size, and the node layout below
    // is computed from it too.
    static constexpr std::uint32_t kBs = 4096;
    // Pass this as the parent to place an entry at the top of a volume.
    static constexpr std::uint64_t kRootInode = 2;

    // Opens an existing image without truncating it, reads the state that later calls build on,
    // and throws if the file cannot be opened.
    explicit ApfsBuilder(std::filesystem::path image) : path_(std::move(image)) {
        file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
        if (!file_) throw std::runtime_error("cannot open " + path_.string());
        nx_ = block(0);
        // The superblock's transaction is reused for the objects written later, so they belong to
        // the current checkpoint.
        xid_ = loadLe64(nx_.data() + 16);
        // The superblock names the object-map object, and that object names the root node of its
        // tree at offset 48.
        const std::uint64_t omapObject = loadLe64(nx_.data() + 160);
        containerOmapRoot_ = loadLe64(block(omapObject).data() + 48);
        // Space manager, through the checkpoint map of the current checkpoint.
        const std::uint64_t descBase = loadLe64(nx_.data() + 112);
        // The first block of the current checkpoint is its map. Entries are 40 bytes long from
        // offset 40, and the block where an object lies is at offset 32 of its entry.
        const std::uint32_t descIndex = loadLe32(nx_.data() + 136);
        const auto map = block(descBase + descIndex);
        for (std::uint32_t i = 0; i < loadLe32(map.data() + 36); ++i) {
            const std::byte* e = map.data() + 40 + 40 * i;
            // The upper half of the type holds storage flags, so only the lower 16 bits are
            // compared.
            if ((loadLe32(e) & 0xFFFF) == 5) spaceman_ = loadLe64(e + 32);
        }
        const auto sm = block(spaceman_);
        // The space manager gives the offset of its own table of chunk-info addresses. With an
        // address block in use, the first table slot names that block instead, and one more step
        // is needed.
        const std::uint32_t tableOffset = loadLe32(sm.data() + 80);
        cib_ = loadLe64(sm.data() + tableOffset);
        if (loadLe32(sm.data() + 68) != 0)
            cib_ = loadLe64(block(cib_).data() + 40);  // through the address block
        // The first chunk entry starts at offset 40 of the chunk-info block and keeps its bitmap's
        // block number at offset 24.
        bitmap_ = loadLe64(block(cib_).data() + 40 + 24);
        nextOid_ = loadLe64(nx_.data() + 88);
        // The search for free blocks starts behind the checkpoint data area. After format that is
        // 9 + 16 = 25, and since blocks 25 to 29 are marked used, the first block handed out is
        // 30.
        nextFree_ = loadLe64(nx_.data() + 120) + loadLe32(nx_.data() + 108);
        // Runs last because loadVolume looks the volume up through containerOmapRoot_. An
        // identifier of 0 means an unused slot.
        for (std::uint32_t slot = 0; slot < 100; ++slot) {
            const std::uint64_t oid = loadLe64(nx_.data() + 184 + 8 * slot);
            if (oid) loadVolume(slot, oid);
        }
    }

    // Writes a bare container of `blocks` 4 KiB blocks without volumes, laid out
    // like mkapfs does it but small: block 0, an 8-block checkpoint descriptor area,
    // a 16-block data area holding the space manager, then the container object
    // map, the chunk-info block and the bitmap. Add volumes with addVolume.
    static void format(const std::filesystem::path& image, std::uint64_t blocks, bool addressBlock = false) {
        // Shrinking to nothing first makes the regrown file read as zeros, so blocks that are not
        // written below hold no old data.
        std::filesystem::resize_file(image, 0);
        std::filesystem::resize_file(image, blocks * kBs);
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // Takes the block by value, so the checksum lands in the copy and the caller's buffer can
        // be written again elsewhere.
        const auto write = [&](std::uint64_t at, std::vector<std::byte> b, bool checksum = true) {
            if (checksum) storeLe64(b.data(), apfs::checksum(b.data(), b.size()));
            f.seekp(static_cast<std::streamoff>(at * kBs));
            f.write(reinterpret_cast<const char*>(b.data()), kBs);
        };
        // Fills the common object header: identifier at 8, transaction 1 at 16, type at 24 and
        // subtype at 28. The checksum at 0 is left to the write helper.
        const auto object = [](std::uint64_t oid, std::uint32_t type, std::uint32_t subtype = 0) {
            std::vector<std::byte> b(kBs);
            storeLe64(b.data() + 8, oid);
            storeLe64(b.data() + 16, 1);
            storeLe32(b.data() + 24, type);
            storeLe32(b.data() + 28, subtype);
            return b;
        };
        // Descriptor blocks are 1 to 8 and data blocks 9 to 24, followed by the object map, its
        // root, the chunk-info block, the bitmap and the optional address block.
        constexpr std::uint64_t kDescBase = 1, kDescBlocks = 8, kDataBase = 9, kDataBlocks = 16;
        constexpr std::uint64_t kSpaceman = 9, kOmap = 25, kOmapRoot = 26, kCib = 27, kBitmap = 28, kCab = 29;
        constexpr std::uint64_t kSpacemanOid = 1024;
        auto nx = object(1, 0x80000001);
        std::byte* p = nx.data();
        storeLe32(p + 32, 0x4253584E);
        storeLe32(p + 36, kBs);
        storeLe64(p + 40, blocks);
        storeLe64(p + 72, 0x1122334455667788ull);
        // The next free object identifier and, below it, the next transaction. Both must lie above
        // the values already taken, 1024 and 1.
        storeLe64(p + 88, 1026);
        storeLe64(p + 96, 2);
        storeLe32(p + 104, kDescBlocks);
        storeLe32(p + 108, kDataBlocks);
        storeLe64(p + 112, kDescBase);
        storeLe64(p + 120, kDataBase);
        // Ring positions: the next free descriptor slot is 2 and the next data slot 1, because the
        // current checkpoint starts at descriptor 0 with length 2 and at data slot 0 with length
        // 1. addCheckpoint advances these same fields.
        storeLe32(p + 128, 2);
        storeLe32(p + 132, 1);
        storeLe32(p + 136, 0);
        storeLe32(p + 140, 2);
        storeLe32(p + 144, 0);
        storeLe32(p + 148, 1);
        storeLe64(p + 152, kSpacemanOid);
        storeLe64(p + 160, kOmap);
        storeLe32(p + 180, 4);  // room for the volumes of damage tests
        write(0, nx);
        // The copy sits one slot after the checkpoint map, the last of the two descriptor blocks
        // the superblock counts.
        write(kDescBase + 1, nx);
        // The checkpoint map has one entry: the space manager, with its type, its size, its
        // identifier and the data block that holds it.
        auto map = object(kDescBase, 0x4000000C);
        storeLe32(map.data() + 32, 1);
        storeLe32(map.data() + 36, 1);
        storeLe32(map.data() + 40, 0x80000005);
        storeLe32(map.data() + 48, kBs);
        storeLe64(map.data() + 64, kSpacemanOid);
        storeLe64(map.data() + 72, kSpaceman);
        write(kDescBase, map);
        // Block 29 counts as used even when there is no address block, so the bitmap and the free
        // counts come out the same for both layouts.
        const std::uint64_t used = kCab + 1;
        auto sm = object(kSpacemanOid, 0x80000005);
        storeLe32(sm.data() + 32, kBs);
        // Blocks per chunk equals the bits of one bitmap block. The two numbers after it are how
        // many 32-byte chunk entries and 8-byte addresses fit behind a 40-byte header: 4056 / 32
        // gives 126 and 4056 / 8 gives 507.
        storeLe32(sm.data() + 36, 8 * kBs);
        storeLe32(sm.data() + 40, 126);
        storeLe32(sm.data() + 44, 507);
        storeLe64(sm.data() + 48, blocks);
        storeLe64(sm.data() + 56, 1);
        storeLe32(sm.data() + 64, 1);
        storeLe64(sm.data() + 72, blocks - used);
        storeLe32(sm.data() + 80, 0x180);
        // The first address slot lies at the table offset stored just above. The constructor tells
        // the two meanings apart by the count at offset 68.
        storeLe64(sm.data() + 0x180, addressBlock ? kCab : kCib);
        if (addressBlock) {
            // One chunk-address block naming the chunk-info block.
            storeLe32(sm.data() + 68, 1);
            auto cab = object(kCab, 0x40000006);
            storeLe32(cab.data() + 36, 1);
            storeLe64(cab.data() + 40, kCib);
            write(kCab, cab);
        }
        write(kSpaceman, sm);
        // The single chunk entry from offset 40 repeats the block and free counts of the space
        // manager, so the allocation step has to lower both together.
        auto cib = object(kCib, 0x40000007);
        storeLe32(cib.data() + 36, 1);
        storeLe64(cib.data() + 40, 1);
        storeLe32(cib.data() + 56, static_cast<std::uint32_t>(blocks));
        storeLe32(cib.data() + 60, static_cast<std::uint32_t>(blocks - used));
        storeLe64(cib.data() + 64, kBitmap);
        write(kCib, cib);
        std::vector<std::byte> bitmap(kBs);
        // Bits run from the lowest upward within a byte: block 29 is bit 5 of byte 3.
        for (std::uint64_t b = 0; b < used; ++b) bitmap[b / 8] |= static_cast<std::byte>(1u << (b % 8));
        // A bitmap has no object header, and a checksum would overwrite the bits of the first 64
        // blocks.
        write(kBitmap, bitmap, false);
        auto omap = object(kOmap, 0x4000000B);
        storeLe32(omap.data() + 40, 0x40000002);
        storeLe32(omap.data() + 44, 0x40000002);
        storeLe64(omap.data() + 48, kOmapRoot);
        write(kOmap, omap);
        // An empty root leaf with fixed-size entries (flags 7). The table is reserved at full
        // size, 112 entries of 4 bytes, which leaves 4096 - 56 - 40 - 448 = 3552 free bytes.
        auto root = object(kOmapRoot, 0x40000002, 0xB);
        storeLe16(root.data() + 32, 7);
        storeLe16(root.data() + 42, 448);
        storeLe16(root.data() + 46, kBs - 56 - 40 - 448);
        // 0xFFFF as the offset marks an empty free list, here for keys and then for values.
        storeLe16(root.data() + 48, 0xFFFF);
        storeLe16(root.data() + 52, 0xFFFF);
        // The footer gives node size, key and value sizes and a node count of 1. Its key count
        // stays zero.
        std::byte* footer = root.data() + kBs - 40;
        storeLe32(footer, 0x10);
        storeLe32(footer + 4, kBs);
        storeLe32(footer + 8, 16);
        storeLe32(footer + 12, 16);
        storeLe32(footer + 16, 16);
        storeLe32(footer + 20, 16);
        storeLe64(footer + 32, 1);
        write(kOmapRoot, root);
    }

    // The transaction that new objects carry. It grows by one with addCheckpoint.
    std::uint64_t transaction() const { return xid_; }

    // Sparse files get extent records with block 0 for their holes, as the file
    // system writes them; clear to leave the holes without records.
    bool explicitHoles = true;

    // A new volume in the next free slot; returns the slot.
    std::uint32_t addVolume(const std::string& name, bool caseSensitive = false) {
        // Searches the superblock in memory, so a volume added but not yet written already
        // occupies its slot.
        std::uint32_t slot = 0;
        while (loadLe64(nx_.data() + 184 + 8 * slot)) ++slot;
        // Must be evaluated before the next line, which creates the map entry and would make the
        // map non-empty.
        const bool first = volumes_.empty();
        Volume& v = volumes_[slot];
        // The first volume gets a superblock built from nothing. A later one starts as a copy of
        // the volume in the lowest slot, and the fields that differ are replaced below or in
        // writeVolume.
        if (first) {
            v.superblock.assign(kBs, std::byte{0});
            storeLe32(v.superblock.data() + 24, 0xD);
            storeLe32(v.superblock.data() + 32, 0x42535041);
            storeLe64(v.superblock.data() + 40, 2);
            storeLe32(v.superblock.data() + 116, 2);
            storeLe32(v.superblock.data() + 120, 0x40000002);
            storeLe32(v.superblock.data() + 124, 0x40000002);
            storeLe64(v.superblock.data() + 264, 1);
        } else {
            v.superblock = volumes_.begin()->second.superblock;
        }
        // The superblock's own block is not charged to the volume, whereas the five blocks
        // reserved for its trees and object map further down are.
        v.superblockBlock = allocate(nullptr);
        v.oid = nextOid();
        storeLe64(nx_.data() + 184 + 8 * slot, v.oid);
        // Queued until writeContainerOmap. Identifiers only grow, so the queue stays in key order.
        containerOmap_.push_back({v.oid, v.superblockBlock});
        std::byte* p = v.superblock.data();
        storeLe64(p + 8, v.oid);
        storeLe64(p + 16, xid_);
        storeLe32(p + 36, slot);
        // Bit 0x1 stands for case-insensitive names and 0x8 for names that are hashed with their
        // case kept. loadVolume reads the same bits back.
        storeLe64(p + 56, caseSensitive ? 0x8 : 0x1);
        // Clears the whole field, since a copied superblock may carry a longer name.
        std::memset(p + 704, 0, 256);
        std::memcpy(p + 704, name.data(), name.size());
        p[240] = static_cast<std::byte>(slot + 0x40);  // a distinct volume UUID
        // The reset has to come before the counted allocations that follow.
        v.allocated = 0;
        v.omapObject = allocate(&v);
        v.omapRoot = allocate(&v);
        // The file-system tree is addressed by a virtual identifier. The volume's object map links
        // it to rootBlock when the volume is written.
        v.treeOid = nextOid();
        v.extentRefRoot = allocate(&v);
        v.snapRoot = allocate(&v);
        storeLe64(p + 128, v.omapObject);
        storeLe64(p + 136, v.treeOid);
        storeLe64(p + 144, v.extentRefRoot);
        storeLe64(p + 152, v.snapRoot);
        // Identifiers below 16 are left for fixed objects such as the two folders added here.
        v.nextObj = 16;
        v.hashed = true;
        v.caseInsensitive = !caseSensitive;
        v.rootBlock = allocate(&v);
        addInode(v, kRootInode, 1, "root", 0x41ED, {});
        addInode(v, 3, 1, "private-dir", 0x41ED, {});
        // Pushed directly instead of through link, because parent 1 has no inode whose child count
        // could be kept. dirRecord reads the hashing settings, so they are set earlier.
        v.records.push_back(dirRecord(v, 1, "root", kRootInode, 4));
        v.records.push_back(dirRecord(v, 1, "private-dir", 3, 4));
        return slot;
    }

    // Replaces the name in memory, so it takes effect with write. Longer names are cut, and one of
    // 256 bytes or more fills the field with no ending zero.
    void setName(std::uint32_t slot, const std::string& name) {
        std::byte* p = volumes_.at(slot).superblock.data() + 704;
        std::memset(p, 0, 256);
        std::memcpy(p, name.data(), std::min<std::size_t>(name.size(), 256));
    }
    // Raw access to a volume superblock field, for damage tests.
    std::byte* volumeSuperblock(std::uint32_t slot) { return volumes_.at(slot).superblock.data(); }

    // Returns the new inode number, for use as the parent of further entries. An unknown slot
    // throws, but the parent is not checked.
    std::uint64_t mkdir(std::uint32_t slot, std::uint64_t parent, const std::string& name) {
        Volume& v = volumes_.at(slot);
        const std::uint64_t ino = v.nextObj++;
        addInode(v, ino, parent, name, 0x41ED, {});
        // Directory entry type 4 matches the folder bits of mode 0x41ED. Files use 8 and symbolic
        // links 10.
        link(v, parent, name, ino, 4);
        ++v.directories;
        return ino;
    }

    // Pieces must be given in rising order without overlap, because the gap before each one is
    // measured from the end of the previous one. The last block of a piece is padded with zeros.
    struct Piece {
        std::uint64_t offset;  // block aligned
        std::string bytes;
    };

    // A regular file whose bytes are written in extents; `pieces` at their offsets,
    // the rest holes (a sparse file when there are any).
    std::uint64_t addFile(std::uint32_t slot, std::uint64_t parent, const std::string& name,
                          std::uint64_t size, const std::vector<Piece>& pieces) {
        Volume& v = volumes_.at(slot);
        const std::uint64_t ino = v.nextObj++;
        std::uint64_t covered = 0;
        // The stream uses the inode number as its identifier, the same number addInode stores as
        // the private id, which is how the inode finds its extents.
        const std::uint64_t allocated = writeStream(v, ino, pieces, covered, size);
        Inode extra;
        extra.dstream = true;
        extra.size = size;
        extra.allocated = allocated;
        // Bytes in holes, counted in whole blocks: a size of 10,000 with one 4096-byte piece gives
        // 12,288 - 4096 = 8192. A file without holes gets 0 and so no sparse field.
        extra.sparseBytes = size > covered ? roundUp(size) - covered : 0;
        addInode(v, ino, parent, name, 0x81A4, extra);
        link(v, parent, name, ino, 8);
        ++v.files;
        return ino;
    }
    // A file given as one string. Empty content yields no pieces and thus no extent record, but
    // the inode still has a data stream of size 0.
    std::uint64_t addFile(std::uint32_t slot, std::uint64_t parent, const std::string& name,
                          const std::string& bytes) {
        return addFile(slot, parent, name, bytes.size(),
                       bytes.empty() ? std::vector<Piece>{} : std::vector<Piece>{{0, bytes}});
    }

    // An extended attribute: embedded when small and not forced into a stream.
    void addXattr(std::uint32_t slot, std::uint64_t ino, const std::string& name, const std::string& bytes,
                  bool stream = false) {
        Volume& v = volumes_.at(slot);
        // The key is the owner's header with kind 4, then the name length with its final zero,
        // then the name and that zero, on which keyLess relies.
        std::string key = header(ino, 4);
        appendLe16(key, static_cast<std::uint16_t>(name.size() + 1));
        key += name;
        key.push_back('\0');
        std::string value;
        // Values up to 3804 bytes stay in the record. Larger ones go to a stream even when the
        // caller did not ask for it.
        if (!stream && bytes.size() <= 3804) {
            // Attributes the file system keeps for itself are marked as its own.
            appendLe16(value, name.rfind("com.apple.fs.", 0) == 0 ? 2 | 4 : 2);
            appendLe16(value, static_cast<std::uint16_t>(bytes.size()));
            value += bytes;
        } else {
            // Uses the identifier that addCompressed reserved, if there is one, and clears it so
            // that the next attribute gets its own.
            const std::uint64_t oid = forkStreamId_ ? forkStreamId_ : v.nextObj++;
            forkStreamId_ = 0;
            std::uint64_t covered = 0;
            // Size 0 means no hole is added behind the data, and the last argument leaves out the
            // reference count record.
            const std::uint64_t allocated = writeStream(v, oid, {{0, bytes}}, covered, 0, true);
            // Flag 1 marks a value kept in a stream. The 48 bytes that follow are the stream
            // identifier and five 8-byte stream fields.
            appendLe16(value, 1);
            appendLe16(value, 48);
            appendLe64(value, oid);
            appendLe64(value, bytes.size());
            appendLe64(value, allocated);
            appendLe64(value, 0);
            appendLe64(value, bytes.size());
            appendLe64(value, 0);
        }
        v.records.push_back({key, value});
        // The inode must have been added before its resource fork, otherwise setInternalFlag
        // throws.
        if (name == "com.apple.ResourceFork") setInternalFlag(v, ino, 0x4000);
    }

    // A zlib-compressed file through com.apple.decmpfs: type 3 keeps the payload in
    // the attribute, type 4 in 64 KiB chunks in the resource fork. `rawChunks`
    // stores chunks (or the type-3 payload) uncompressed behind the 0xFF marker.
    std::uint64_t addCompressed(std::uint32_t slot, std::uint64_t parent, const std::string& name,
                                const std::string& bytes, int type, bool rawChunks = false,
                                bool embeddedFork = false) {
        Volume& v = volumes_.at(slot);
        // The fork's stream takes its identifier before the inode does, so that its
        // extents precede the inode's records.
        if (type == 4 && !embeddedFork) forkStreamId_ = v.nextObj++;
        // Taken after the fork's identifier, so the fork gets the lower number, for example 16
        // against 17 in a new volume.
        const std::uint64_t ino = v.nextObj++;
        Inode extra;
        // The inode gets no data stream of its own. The logical size is stored in it and again in
        // the attribute header.
        extra.compressed = true;
        extra.uncompressedSize = bytes.size();
        addInode(v, ino, parent, name, 0x81A4, extra);
        link(v, parent, name, ino, 8);
        ++v.files;
        // The 16-byte header is the magic in its little-endian byte order, the type and the
        // uncompressed length.
        std::string header = "fpmc";
        appendLe32(header, static_cast<std::uint32_t>(type));
        appendLe64(header, bytes.size());
        if (type == 3) {
            // Type 3 puts the payload directly behind the header. Should both exceed 3804 bytes
            // together, addXattr moves the value into a stream.
            addXattr(slot, ino, "com.apple.decmpfs", header + (rawChunks ? "\xFF" + bytes : zlib(bytes)));
            return ino;
        }
        addXattr(slot, ino, "com.apple.decmpfs", header);
        // The fork is forced into a stream unless `embeddedFork` asks for a record. An embedded
        // one that is too large still becomes a stream, then with an identifier taken after the
        // inode's.
        addXattr(slot, ino, "com.apple.ResourceFork", resourceFork(bytes, rawChunks), !embeddedFork);
        return ino;
    }

    // A node other than a file or folder (a symbolic link holds its target in an attribute).
    std::uint64_t addSymlink(std::uint32_t slot, std::uint64_t parent, const std::string& name,
                             const std::string& target) {
        Volume& v = volumes_.at(slot);
        const std::uint64_t ino = v.nextObj++;
        addInode(v, ino, parent, name, 0xA1ED, {});
        link(v, parent, name, ino, 10);
        // The target is stored with its final zero. The name starts with com.apple.fs., so
        // addXattr adds the flag for the file system's own attributes.
        addXattr(slot, ino, "com.apple.fs.symlink", target + std::string(1, '\0'));
        ++v.symlinks;
        return ino;
    }

    // Sizes the buffer for the worst case and cuts it to the length that compress2 reports back
    // through its argument.
    static std::string zlib(const std::string& bytes) {
        uLongf length = compressBound(bytes.size());
        std::string out(length, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                  bytes.size(), 9);
        out.resize(length);
        return out;
    }

    // Builds a resource fork with one resource: a 16-byte header padded to 256 bytes, the
    // length-prefixed data, then a 50-byte map. The fork's own fields are big-endian, while the
    // chunk table inside the resource is little-endian.
    static std::string resourceFork(const std::string& bytes, bool rawChunks) {
        // Rounds up: 65,536 bytes make one chunk, 65,537 make two and empty content makes none.
        const std::size_t chunks = (bytes.size() + 65535) / 65536;
        std::string table;
        std::string data;
        appendLe32(table, static_cast<std::uint32_t>(chunks));
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::string plain = bytes.substr(i * 65536, 65536);
            const std::string stored = rawChunks ? "\xFF" + plain : zlib(plain);
            // Offsets count from the start of the table, whose own length is 4 bytes plus 8 per
            // chunk. With two chunks the first one starts at 4 + 16 = 20.
            appendLe32(table, static_cast<std::uint32_t>(4 + 8 * chunks + data.size()));
            appendLe32(table, static_cast<std::uint32_t>(stored.size()));
            data += stored;
        }
        const std::string resource = table + data;
        // The data area includes the 4-byte length in front of the resource, so the map begins at
        // 0x100 + dataLength.
        const std::uint32_t dataLength = static_cast<std::uint32_t>(4 + resource.size());
        std::string fork(16, '\0');
        storeBe32(fork.data(), 0x100);
        storeBe32(fork.data() + 4, 0x100 + dataLength);
        storeBe32(fork.data() + 8, dataLength);
        storeBe32(fork.data() + 12, 50);
        // Saved before the padding, because the map opens with a copy of these 16 bytes.
        const std::string head = fork;
        fork.resize(0x100, '\0');
        std::string length(4, '\0');
        storeBe32(length.data(), static_cast<std::uint32_t>(resource.size()));
        fork += length + resource;
        std::string map = head + std::string(8, '\0');
        // Offsets within the map: the type list at 28 and the name list at 50, which is the map's
        // end as there are no names.
        appendBe16(map, 0x1C);
        appendBe16(map, 0x32);
        appendBe16(map, 0);
        map += "cmpf";
        appendBe16(map, 0);
        // The reference list lies 10 bytes into the type list, at 28 + 10 = 38. It holds resource
        // 1, with 0xFFFF for no name and a data offset of 0.
        appendBe16(map, 0x0A);
        appendBe16(map, 1);
        appendBe16(map, 0xFFFF);
        map += std::string(8, '\0');
        return fork + map;
    }

    // Writes every pending change. May be called once.
    void write() {
        // Writing a tree may take more blocks and identifiers, so the bitmap and the superblock
        // must wait until the volumes are done. A second run would subtract the same blocks from
        // the free counts again and repeat the new object-map entries.
        for (auto& [slot, v] : volumes_) writeVolume(v);
        writeContainerOmap();
        writeAllocation();
        storeLe64(nx_.data() + 88, nextOid_);
        put(0, nx_);
        // The superblock copy that ends the current checkpoint matches block 0.
        const std::uint64_t descBase = loadLe64(nx_.data() + 112);
        const std::uint32_t descBlocks = loadLe32(nx_.data() + 104);
        const std::uint32_t index = loadLe32(nx_.data() + 136);
        const std::uint32_t length = loadLe32(nx_.data() + 140);
        // The checkpoint's last block, found around the ring: after format that is 1 + (0 + 2 - 1)
        // % 8 = 2.
        put(descBase + (index + length - 1) % descBlocks, nx_);
        file_.flush();
    }

    // Writes a further checkpoint (transaction + 1) after the current one in the
    // descriptor ring: its map names copies of the ephemeral objects in the data
    // area, and block 0 becomes its superblock.
    void addCheckpoint() {
        // Run write first: the superblock in memory already lists volumes that were added, but
        // their blocks reach the image only there.
        const std::uint64_t descBase = loadLe64(nx_.data() + 112);
        const std::uint32_t descBlocks = loadLe32(nx_.data() + 104);
        const std::uint32_t index = loadLe32(nx_.data() + 136);
        const std::uint32_t length = loadLe32(nx_.data() + 140);
        const std::uint64_t dataBase = loadLe64(nx_.data() + 120);
        const std::uint32_t dataBlocks = loadLe32(nx_.data() + 108);
        const std::uint32_t dataIndex = loadLe32(nx_.data() + 144);
        const std::uint32_t dataLength = loadLe32(nx_.data() + 148);
        const std::uint64_t newXid = xid_ + 1;
        auto map = block(descBase + index);
        const std::uint32_t count = loadLe32(map.data() + 36);
        // Copies go to the data slots after the current ones and wrap at the end of the area, so
        // the older checkpoint keeps its objects. In a freshly formatted image the space manager
        // is copied from block 9 to block 10.
        std::uint32_t nextData = (dataIndex + dataLength) % dataBlocks;
        // Handles an ephemeral object as one block: one block is read, stamped with the new
        // transaction and written, and the map entry is pointed at it.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::byte* e = map.data() + 40 + 40 * i;
            const std::uint64_t from = loadLe64(e + 32);
            auto object = block(from);
            storeLe64(object.data() + 16, newXid);
            const std::uint64_t to = dataBase + nextData;
            nextData = (nextData + 1) % dataBlocks;
            put(to, object);
            storeLe64(e + 32, to);
        }
        // The new map follows the old checkpoint's superblock. From index 0 and length 2 it takes
        // slot 2, which is block 3, and the superblock copy goes to block 4.
        const std::uint32_t mapPosition = (index + length) % descBlocks;
        // A checkpoint map has its own block number as identifier, so the copy needs a new one.
        storeLe64(map.data() + 8, descBase + mapPosition);
        storeLe64(map.data() + 16, newXid);
        put(descBase + mapPosition, map);
        // Moves the superblock to the new checkpoint: its transaction, the one after it, where its
        // two descriptor blocks and its data blocks start, and the next free slots of both rings.
        storeLe64(nx_.data() + 16, newXid);
        storeLe64(nx_.data() + 96, newXid + 1);
        storeLe32(nx_.data() + 136, mapPosition);
        storeLe32(nx_.data() + 140, 2);
        storeLe32(nx_.data() + 144, (dataIndex + dataLength) % dataBlocks);
        storeLe32(nx_.data() + 148, count);
        storeLe32(nx_.data() + 128, (mapPosition + 2) % descBlocks);
        storeLe32(nx_.data() + 132, nextData);
        put(0, nx_);
        put(descBase + (mapPosition + 1) % descBlocks, nx_);
        // Changed last, so that objects put together from now on carry the new transaction.
        xid_ = newXid;
        file_.flush();
    }

    // Reads one block of the image.
    std::vector<std::byte> block(std::uint64_t number) {
        std::vector<std::byte> out(kBs);
        // Reads and writes share one stream, which needs a seek when it changes from one to the
        // other. Both block and put therefore seek every time.
        file_.seekg(static_cast<std::streamoff>(number * kBs));
        file_.read(reinterpret_cast<char*>(out.data()), kBs);
        // A block beyond the end of the image ends up here as well.
        if (!file_) throw std::runtime_error("short read in APFS builder");
        return out;
    }
    // Writes one block, fixing its checksum first unless it is a bare block.
    void put(std::uint64_t number, std::vector<std::byte> bytes, bool checksum = true) {
        // Shorter data is padded with zeros and longer data cut. The buffer is a copy, so the
        // caller's bytes do not receive the new checksum.
        bytes.resize(kBs);
        if (checksum) storeLe64(bytes.data(), apfs::checksum(bytes.data(), bytes.size()));
        file_.seekp(static_cast<std::streamoff>(number * kBs));
        file_.write(reinterpret_cast<const char*>(bytes.data()), kBs);
        if (!file_) throw std::runtime_error("short write in APFS builder");
    }

private:
    // One B-tree record in its on-disk bytes. Index nodes use the same form, with a child
    // identifier as the value.
    struct Record {
        std::string key;
        std::string value;
    };
    // The parts of an inode that vary. The defaults describe an object without a data stream, as
    // used for folders and symbolic links.
    struct Inode {
        bool dstream = false;
        std::uint64_t size = 0;
        std::uint64_t allocated = 0;
        std::uint64_t sparseBytes = 0;
        bool compressed = false;
        std::uint64_t uncompressedSize = 0;
    };
    // A run of blocks holding stream data, kept for the extent-reference tree. The owner is the
    // stream identifier, not necessarily an inode.
    struct PhysExtent {
        std::uint64_t block;
        std::uint64_t count;
        std::uint64_t owner;
    };
    // What is known of a volume between loading or adding it and writing it. Records gather
    // unsorted, and the superblock is edited in memory until writeVolume stores both.
    struct Volume {
        std::uint64_t oid = 0;
        std::uint64_t superblockBlock = 0;
        std::vector<std::byte> superblock;
        std::uint64_t omapObject = 0;
        std::uint64_t omapRoot = 0;
        // A virtual identifier, while the root and superblock fields around it are block numbers.
        std::uint64_t treeOid = 0;
        std::uint64_t rootBlock = 0;
        std::uint64_t extentRefRoot = 0;
        std::uint64_t snapRoot = 0;
        // The next inode or stream number within this volume, separate from the container-wide
        // counter behind nextOid.
        std::uint64_t nextObj = 16;
        std::uint64_t allocated = 0;
        std::uint64_t files = 0, directories = 0, symlinks = 0;
        bool hashed = true;
        bool caseInsensitive = true;
        std::vector<Record> records;
        std::vector<PhysExtent> extents;
        // These indexes hold while records are being appended and go stale once writeVolume sorts
        // the list.
        std::map<std::uint64_t, std::size_t> inodeRecord;   // inode -> index in records
        std::map<std::uint64_t, std::uint32_t> childCount;  // directory inode -> children
    };

    // 0 stays 0, 1 becomes 4096 and 4096 stays 4096.
    static std::uint64_t roundUp(std::uint64_t n) { return (n + kBs - 1) / kBs * kBs; }
    // The three little-endian helpers copy the value's bytes as they lie in memory, so they rely
    // on a little-endian host.
    static void appendLe16(std::string& s, std::uint16_t v) {
        s.append(reinterpret_cast<const char*>(&v), 2);
    }
    static void appendLe32(std::string& s, std::uint32_t v) {
        s.append(reinterpret_cast<const char*>(&v), 4);
    }
    static void appendLe64(std::string& s, std::uint64_t v) {
        s.append(reinterpret_cast<const char*>(&v), 8);
    }
    static void appendBe16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v & 0xFF));
    }
    // The top 4 bits hold the record kind and the lower 60 the identifier: identifier 16 with kind
    // 3 gives 0x3000000000000010.
    static std::string header(std::uint64_t oid, std::uint64_t kind) {
        std::string s;
        appendLe64(s, oid | kind << 60);
        return s;
    }

    // Hands out container-wide identifiers for volumes and virtual tree nodes. write saves the
    // counter in the superblock.
    std::uint64_t nextOid() { return nextOid_++; }

    // A free block of the main device, marked allocated; counted for `owner`.
    std::uint64_t allocate(Volume* owner) {
        while (isUsed(nextFree_)) ++nextFree_;
        // The bitmap in memory is not marked yet. Moving nextFree_ forward is what keeps a block
        // from being handed out twice before writeAllocation sets the bits.
        const std::uint64_t b = nextFree_++;
        newlyAllocated_.push_back(b);
        if (owner) ++owner->allocated;
        return b;
    }
    bool isUsed(std::uint64_t b) {
        // Loads the bitmap on first use and keeps it for writeAllocation.
        if (bitmapBytes_.empty()) bitmapBytes_ = block(bitmap_);
        return (static_cast<std::uint8_t>(bitmapBytes_[b / 8]) >> (b % 8)) & 1;
    }

    void loadVolume(std::uint32_t slot, std::uint64_t oid) {
        Volume& v = volumes_[slot];
        v.oid = oid;
        // Both object maps are searched as a single root leaf, first the container's for the
        // superblock and then the volume's for the tree root.
        const auto omapRoot = block(containerOmapRoot_);
        v.superblockBlock = findOmap(omapRoot, oid);
        v.superblock = block(v.superblockBlock);
        const std::byte* p = v.superblock.data();
        v.omapObject = loadLe64(p + 128);
        v.omapRoot = loadLe64(block(v.omapObject).data() + 48);
        v.treeOid = loadLe64(p + 136);
        v.rootBlock = findOmap(block(v.omapRoot), v.treeOid);
        v.extentRefRoot = loadLe64(p + 144);
        v.snapRoot = loadLe64(p + 152);
        v.nextObj = loadLe64(p + 176);
        v.allocated = loadLe64(p + 88);
        v.caseInsensitive = loadLe64(p + 56) & 1;
        // Either name flag means that directory keys carry a hash.
        v.hashed = loadLe64(p + 56) & 9;
        // The records of a fresh volume: one leaf root.
        const auto root = block(v.rootBlock);
        // File, folder and child counts are not read back, so they start from zero for the entries
        // added now. That suits a volume that still has no content of its own.
        const std::uint32_t count = loadLe32(root.data() + 36);
        // The table's offset counts from the end of the 56-byte header, and keys start right
        // behind the table.
        const std::size_t tocStart = 56 + loadLe16(root.data() + 40);
        const std::size_t keyStart = tocStart + loadLe16(root.data() + 42);
        for (std::uint32_t i = 0; i < count; ++i) {
            // A variable-size entry has four 16-bit fields: key offset, key length, value offset
            // and value length. Value offsets count back from the footer at 4096 - 40.
            const std::byte* t = root.data() + tocStart + 8 * i;
            Record r;
            r.key.assign(reinterpret_cast<const char*>(root.data() + keyStart + loadLe16(t)),
                         loadLe16(t + 2));
            r.value.assign(reinterpret_cast<const char*>(root.data() + kBs - 40 - loadLe16(t + 4)),
                           loadLe16(t + 6));
            if ((loadLe64(r.key.data()) >> 60) == 3)
                v.inodeRecord[loadLe64(r.key.data()) & ((1ull << 60) - 1)] = v.records.size();
            v.records.push_back(r);
        }
    }

    // Scans a root leaf with 4-byte table entries and returns the block from the first entry with
    // this identifier, skipping 8 bytes of flags and size. The transaction in the key is not
    // compared. A missing identifier throws.
    static std::uint64_t findOmap(const std::vector<std::byte>& leaf, std::uint64_t oid) {
        const std::uint32_t count = loadLe32(leaf.data() + 36);
        const std::size_t tocStart = 56 + loadLe16(leaf.data() + 40);
        const std::size_t keyStart = tocStart + loadLe16(leaf.data() + 42);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::byte* t = leaf.data() + tocStart + 4 * i;
            if (loadLe64(leaf.data() + keyStart + loadLe16(t)) == oid)
                return loadLe64(leaf.data() + kBs - 40 - loadLe16(t + 2) + 8);
        }
        throw std::runtime_error("APFS builder: object not in the object map");
    }

    void addInode(Volume& v, std::uint64_t ino, std::uint64_t parent, const std::string& name,
                  std::uint16_t mode, const Inode& extra) {
        std::string value;
        // Times are in nanoseconds and fixed by the inode number, one second apart, so images come
        // out the same on each run and inodes can be told apart by time.
        const std::uint64_t time = 1'700'000'000'000'000'000ull + ino * 1'000'000'000ull;
        appendLe64(value, parent);
        appendLe64(value, ino);  // private id: the data stream
        for (int i = 0; i < 4; ++i) appendLe64(value, time);
        std::uint64_t internal = 0;
        if (extra.sparseBytes) internal |= 0x200;
        if (extra.compressed) internal |= 0x40000;
        // These flags lie at offset 48, after two identifiers and four times. setInternalFlag
        // changes them there later.
        appendLe64(value, internal);
        // Offset 56. A folder starts with 0 here and gets its real child count in writeVolume,
        // while other nodes have one link.
        appendLe32(value, (mode & 0xF000) == 0x4000 ? 0 : 1);  // children or links
        appendLe32(value, 0);
        appendLe32(value, 0);
        appendLe32(value, extra.compressed ? 0x20 : 0);
        appendLe32(value, 99);
        appendLe32(value, 99);
        appendLe16(value, mode);
        appendLe16(value, 0);
        appendLe64(value, extra.uncompressedSize);
        // Extended fields: the name, then the data stream and sparse bytes.
        struct Field {
            std::uint8_t kind, flags;
            std::string data;
        };
        std::vector<Field> fields;
        // The name field is always present and includes its final zero.
        fields.push_back({4, 2, name + std::string(1, '\0')});
        if (extra.dstream) {
            std::string d;
            appendLe64(d, extra.size);
            appendLe64(d, extra.allocated);
            appendLe64(d, 0);
            appendLe64(d, extra.size);
            appendLe64(d, 0);
            fields.push_back({8, 0x20, d});
        }
        if (extra.sparseBytes) {
            std::string d;
            appendLe64(d, extra.sparseBytes);
            fields.push_back({13, 0x20 | 0x08, d});
        }
        // Extended fields begin with their number and the total size of their data. Descriptors of
        // 4 bytes each follow, then the data in the same order.
        appendLe16(value, static_cast<std::uint16_t>(fields.size()));
        std::string descriptors, data;
        for (const Field& f : fields) {
            descriptors.push_back(static_cast<char>(f.kind));
            descriptors.push_back(static_cast<char>(f.flags));
            appendLe16(descriptors, static_cast<std::uint16_t>(f.data.size()));
            data += f.data;
            // Each value is padded to 8 bytes, but its descriptor keeps the real length: \"root\"
            // with its zero is 5 bytes in a space of 8.
            data.resize((data.size() + 7) / 8 * 8, '\0');
        }
        appendLe16(value, static_cast<std::uint16_t>(data.size()));
        value += descriptors + data;
        // Noted before the push, when the list size is still the index of the new record.
        v.inodeRecord[ino] = v.records.size();
        v.records.push_back({header(ino, 3), value});
    }

    // Edits the inode record still waiting in memory, so it must run before writeVolume sorts the
    // records. An inode that was not added throws.
    void setInternalFlag(Volume& v, std::uint64_t ino, std::uint64_t flag) {
        std::string& value = v.records[v.inodeRecord.at(ino)].value;
        storeLe64(value.data() + 48, loadLe64(value.data() + 48) | flag);
    }

    Record dirRecord(const Volume& v, std::uint64_t parent, const std::string& name, std::uint64_t ino,
                     std::uint16_t type) {
        std::string key = header(parent, 9);
        if (v.hashed) {
            // The hash runs over 4 bytes per character, in lower case when the volume ignores
            // case. The key itself keeps the name as given.
            std::string folded;
            for (char c : name) {
                const char lower =
                    v.caseInsensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                appendLe32(folded, static_cast<unsigned char>(lower));
            }
            const std::uint32_t hash = crc32cUpdate(~0u, folded.data(), folded.size()) & 0x3FFFFF;
            // The hash fills the upper 22 bits and the name length with its zero the lower 10.
            // keyLess masks these 10 bits off again.
            appendLe32(key, hash << 10 | static_cast<std::uint32_t>(name.size() + 1));
        } else {
            appendLe16(key, static_cast<std::uint16_t>(name.size() + 1));
        }
        key += name;
        key.push_back('\0');
        std::string value;
        appendLe64(value, ino);
        appendLe64(value, 1'700'000'000'000'000'000ull);
        appendLe16(value, type);
        return {key, value};
    }

    void link(Volume& v, std::uint64_t parent, const std::string& name, std::uint64_t ino,
              std::uint16_t type) {
        // Besides adding the entry, counts it for the parent, whose inode receives the total when
        // the volume is written.
        v.records.push_back(dirRecord(v, parent, name, ino, type));
        ++v.childCount[parent];
    }

    // Writes a stream's pieces into fresh blocks with one extent record each; returns
    // the allocated bytes and sets `covered` to the bytes the extents span.
    std::uint64_t writeStream(Volume& v, std::uint64_t oid, const std::vector<Piece>& pieces,
                              std::uint64_t& covered, std::uint64_t size = 0, bool attribute = false) {
        std::uint64_t allocated = 0;
        covered = 0;
        std::uint64_t end = 0;
        // Adds a hole record for a gap, if there is one. It counts as allocated but not as
        // covered, so a 4096-byte piece at 4096 in a 12,288-byte file gives 12,288 allocated and
        // 4096 covered.
        const auto hole = [&](std::uint64_t from, std::uint64_t to) {
            if (!explicitHoles || to <= from) return;
            std::string key = header(oid, 8);
            appendLe64(key, from);
            std::string value;
            appendLe64(value, to - from);
            appendLe64(value, 0);
            appendLe64(value, 0);
            v.records.push_back({key, value});
            allocated += to - from;
        };
        for (const Piece& piece : pieces) {
            // Rounds up to whole blocks. An empty piece gives 0 and is skipped, so it leaves no
            // extent behind.
            const std::uint64_t blocks = (piece.bytes.size() + kBs - 1) / kBs;
            if (blocks == 0) continue;
            hole(end, piece.offset);
            end = piece.offset + blocks * kBs;
            // One extent record describes the whole piece, so its blocks must follow one another.
            // A used block in between makes the next check throw.
            const std::uint64_t first = allocate(&v);
            for (std::uint64_t i = 1; i < blocks; ++i)
                if (allocate(&v) != first + i) throw std::runtime_error("APFS builder: no contiguous run");
            for (std::uint64_t i = 0; i < blocks; ++i) {
                std::vector<std::byte> b(kBs);
                // The last block takes just the remaining bytes, and the rest of the buffer stays
                // zero.
                const std::size_t n = std::min<std::size_t>(kBs, piece.bytes.size() - i * kBs);
                std::memcpy(b.data(), piece.bytes.data() + i * kBs, n);
                // File contents have no object header, so no checksum may be put over their first
                // 8 bytes.
                put(first + i, b, false);
            }
            std::string key = header(oid, 8);
            appendLe64(key, piece.offset);
            std::string value;
            appendLe64(value, blocks * kBs);
            appendLe64(value, first);
            appendLe64(value, 0);
            v.records.push_back({key, value});
            // Kept a second time for the extent-reference tree, which is ordered by block instead
            // of by stream.
            v.extents.push_back({first, blocks, oid});
            allocated += blocks * kBs;
            covered += blocks * kBs;
        }
        // Closes the file with a hole up to its rounded size. Nothing is added when the data
        // already reaches that far or when the size was left at 0.
        hole(end, roundUp(size));
        // A file's stream carries a reference count; an attribute's cannot be cloned and has none.
        if (!attribute) {
            std::string refcount;
            appendLe32(refcount, 1);
            v.records.push_back({header(oid, 6), refcount});
        }
        return allocated;
    }

    // The order of records in the file-system tree: identifier, then kind, then a part that
    // depends on the kind. Comparing the raw header would put the kind first, since it sits in the
    // top bits.
    static bool keyLess(const Record& a, const Record& b, bool hashed) {
        const std::uint64_t ha = loadLe64(a.key.data()), hb = loadLe64(b.key.data());
        const std::uint64_t ida = ha & ((1ull << 60) - 1), idb = hb & ((1ull << 60) - 1);
        if (ida != idb) return ida < idb;
        if ((ha >> 60) != (hb >> 60)) return (ha >> 60) < (hb >> 60);
        const std::uint64_t kind = ha >> 60;
        // File extents sort by offset as a number. Their little-endian bytes would not compare
        // correctly as text.
        if (kind == 8) return loadLe64(a.key.data() + 8) < loadLe64(b.key.data() + 8);
        if (kind == 9 && hashed) {
            const std::uint32_t x = loadLe32(a.key.data() + 8) & ~0x3FFu,
                                y = loadLe32(b.key.data() + 8) & ~0x3FFu;
            if (x != y) return x < y;
            // Names with equal hashes are ordered by their bytes, which start after the 8-byte
            // header and the 4-byte hash field.
            return std::strcmp(a.key.data() + 12, b.key.data() + 12) < 0;
        }
        // Attribute names and unhashed directory names follow a 2-byte length, hence offset 10.
        // The stored final zero ends the comparison.
        if (kind == 4 || kind == 9) return std::strcmp(a.key.data() + 10, b.key.data() + 10) < 0;
        return a.key < b.key;
    }

    // What encodeNode needs beyond the records. The fields from treeFlags on are written only into
    // a root's footer.
    struct NodeSpec {
        std::uint64_t oid, xid;
        std::uint32_t type, subtype;
        std::uint16_t level;
        bool root, fixed;
        std::uint32_t fixedKey = 0, fixedValue = 0;
        std::uint32_t treeFlags = 0;
        std::uint64_t totalKeys = 0, totalNodes = 1;
        std::uint32_t longestKey = 0, longestValue = 0;
    };

    // Space the records need including their table entries, but without the header, the footer and
    // spare table slots.
    static std::size_t nodeBytes(const std::vector<Record>& records, bool fixed) {
        std::size_t n = 0;
        for (const Record& r : records) n += r.key.size() + r.value.size() + (fixed ? 4 : 8);
        return n;
    }

    std::vector<std::byte> encodeNode(const std::vector<Record>& records, const NodeSpec& s) {
        std::vector<std::byte> b(kBs);
        std::byte* p = b.data();
        storeLe64(p + 8, s.oid);
        storeLe64(p + 16, s.xid);
        storeLe32(p + 24, s.type);
        storeLe32(p + 28, s.subtype);
        storeLe16(p + 32,
                  static_cast<std::uint16_t>((s.root ? 1 : 0) | (s.level == 0 ? 2 : 0) | (s.fixed ? 4 : 0)));
        storeLe16(p + 34, s.level);
        storeLe32(p + 36, static_cast<std::uint32_t>(records.size()));
        const std::size_t entry = s.fixed ? 4 : 8;
        // Fixed-size nodes preallocate the table for as many entries as the block could
        // hold (112 object-map leaf entries, 144 index entries); variable ones grow it 16 at a time.
        const std::size_t tocEntries =
            s.fixed ? std::max<std::size_t>((kBs - 56) / (s.fixedKey + (s.level ? 8 : s.fixedValue) + 4),
                                            records.size())
                    : std::max<std::size_t>(16, (records.size() + 15) / 16 * 16);
        // A variable node with 17 records reserves 32 entries, so its table takes 256 bytes and
        // its keys start at 312.
        const std::size_t tocLength = tocEntries * entry;
        const std::size_t keyStart = 56 + tocLength;
        const std::size_t valueEnd = kBs - (s.root ? 40 : 0);
        // Keys grow forward from the table and values backward from the node's end, so the free
        // space stays in one piece between them.
        std::size_t keyAt = 0, valueAt = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            std::memcpy(p + keyStart + keyAt, r.key.data(), r.key.size());
            // Advanced before the copy, because a value's offset is the distance from the end of
            // the area to the value's first byte.
            valueAt += r.value.size();
            std::memcpy(p + valueEnd - valueAt, r.value.data(), r.value.size());
            std::byte* t = p + 56 + entry * i;
            // Fixed-size entries omit the lengths, which readers take from the footer of the root.
            if (s.fixed) {
                storeLe16(t, static_cast<std::uint16_t>(keyAt));
                storeLe16(t + 2, static_cast<std::uint16_t>(valueAt));
            } else {
                storeLe16(t, static_cast<std::uint16_t>(keyAt));
                storeLe16(t + 2, static_cast<std::uint16_t>(r.key.size()));
                storeLe16(t + 4, static_cast<std::uint16_t>(valueAt));
                storeLe16(t + 6, static_cast<std::uint16_t>(r.value.size()));
            }
            keyAt += r.key.size();
        }
        if (keyStart + keyAt + valueAt > valueEnd) throw std::runtime_error("APFS builder: node overflow");
        storeLe16(p + 40, 0);
        storeLe16(p + 42, static_cast<std::uint16_t>(tocLength));
        // The free space starts after the last key, and the length stored next is what remains
        // before the lowest value.
        storeLe16(p + 44, static_cast<std::uint16_t>(keyAt));
        storeLe16(p + 46, static_cast<std::uint16_t>(valueEnd - keyStart - keyAt - valueAt));
        storeLe16(p + 48, 0xFFFF);
        storeLe16(p + 50, 0);
        storeLe16(p + 52, 0xFFFF);
        storeLe16(p + 54, 0);
        if (s.root) {
            std::byte* f = p + kBs - 40;
            storeLe32(f, s.treeFlags);
            storeLe32(f + 4, kBs);
            storeLe32(f + 8, s.fixedKey);
            storeLe32(f + 12, s.fixedValue);
            storeLe32(f + 16, s.longestKey);
            storeLe32(f + 20, s.longestValue);
            storeLe64(f + 24, s.totalKeys);
            storeLe64(f + 32, s.totalNodes);
        }
        return b;
    }

    // Writes sorted records as one root leaf, or as nodes filled to about three
    // quarters under as many index levels as they need. `childId` gives a new
    // node's identifier from its block (physical trees use the block itself).
    template <typename ChildId>
    void writeTree(Volume* v, const std::vector<Record>& records, NodeSpec spec, std::uint64_t rootBlock,
                   ChildId childId) {
        // The variable limit is 4096 - 56 - 40 - 128 = 3872, where the 128 bytes cover the
        // rounding of the table to 16 entries. The fixed limit admits 77 leaf records of 36 bytes
        // or 100 index records of 28, well within the reserved tables.
        const std::size_t capacity = spec.fixed ? 2800 : kBs - 56 - 40 - 8 * 16;
        const std::uint32_t rootType = spec.type;
        spec.root = true;
        spec.level = 0;
        std::vector<Record> level = records;
        spec.totalNodes = 1;
        // Each round writes the present level as child nodes and continues with the shorter index
        // above them, until the rest fits the root.
        while (nodeBytes(level, spec.fixed) > capacity) {
            std::vector<std::vector<Record>> nodes(1);
            for (const Record& r : level) {
                // A node is closed when the next record would take it past 3000 bytes. A node
                // never stays empty, even if its first record is large.
                if (!nodes.back().empty() &&
                    nodeBytes(nodes.back(), spec.fixed) + r.key.size() + r.value.size() + 8 > 3000)
                    nodes.emplace_back();
                nodes.back().push_back(r);
            }
            std::vector<Record> index;
            for (const auto& node : nodes) {
                NodeSpec ns = spec;
                const std::uint64_t where = allocate(v);
                // Called once per node, as the callback may draw a new identifier and record a
                // mapping.
                ns.oid = childId(where);
                // A child's type differs from the root's but keeps the same storage form, virtual
                // or physical.
                ns.type = rootType == 0x2 ? 0x3 : 0x40000003;
                ns.root = false;
                put(where, encodeNode(node, ns));
                std::string child;
                appendLe64(child, ns.oid);
                // The index key is the first key of the child, so a search follows the last key
                // that is not greater than the one it looks for.
                index.push_back({node.front().key, child});
            }
            spec.totalNodes += nodes.size();
            level = std::move(index);
            ++spec.level;
        }
        // The root always goes to the block reserved for it, which the superblock or object map
        // already names. Its node count has grown by all the children written above.
        put(rootBlock, encodeNode(level, spec));
    }

    void writeVolume(Volume& v) {
        // The tree nodes are filled in this order. From here on the positions in inodeRecord no
        // longer match.
        std::stable_sort(v.records.begin(), v.records.end(),
                         [&](const Record& a, const Record& b) { return keyLess(a, b, v.hashed); });
        // Directory child counts live in the inode's children field.
        for (const auto& [dir, count] : v.childCount) {
            for (Record& r : v.records)
                if (loadLe64(r.key.data()) == (dir | 3ull << 60)) storeLe32(r.value.data() + 56, count);
        }
        NodeSpec spec{};
        spec.xid = xid_;
        spec.subtype = 0xE;
        spec.treeFlags = 0x40;
        // The footer reports the longest key and value of the whole tree, so they are gathered
        // before the records are spread over nodes.
        for (const Record& r : v.records) {
            spec.longestKey =
                std::max<std::uint32_t>(spec.longestKey, static_cast<std::uint32_t>(r.key.size()));
            spec.longestValue =
                std::max<std::uint32_t>(spec.longestValue, static_cast<std::uint32_t>(r.value.size()));
        }
        spec.totalKeys = v.records.size();
        std::vector<Record> omapEntries;  // virtual tree nodes of this volume
        // Notes where a virtual node lies. The key is its identifier and transaction, the value
        // its flags, size and block.
        const auto omapRecord = [&](std::uint64_t oid, std::uint64_t where) {
            std::string key, value;
            appendLe64(key, oid);
            appendLe64(key, xid_);
            appendLe32(value, 0);
            appendLe32(value, kBs);
            appendLe64(value, where);
            omapEntries.push_back({key, value});
        };
        omapRecord(v.treeOid, v.rootBlock);
        spec.oid = v.treeOid;
        spec.type = 0x2;
        // The file-system tree is written before the object map because the callback adds a
        // mapping for each child node it makes.
        writeTree(&v, v.records, spec, v.rootBlock, [&](std::uint64_t where) {
            const std::uint64_t oid = nextOid();
            omapRecord(oid, where);
            return oid;
        });
        std::sort(omapEntries.begin(), omapEntries.end(), [](const Record& a, const Record& b) {
            return loadLe64(a.key.data()) < loadLe64(b.key.data());
        });
        NodeSpec os{};
        os.oid = v.omapRoot;
        os.xid = xid_;
        os.type = 0x40000002;
        os.subtype = 0xB;
        os.root = true;
        os.fixed = true;
        os.fixedKey = os.fixedValue = 16;
        os.longestKey = os.longestValue = 16;
        os.treeFlags = 0x10;
        os.totalKeys = omapEntries.size();
        // Object-map nodes are physical, so the block number serves as identifier and no further
        // mapping arises.
        writeTree(&v, omapEntries, os, v.omapRoot, [](std::uint64_t where) { return where; });
        std::vector<std::byte> omap(kBs);
        storeLe64(omap.data() + 8, v.omapObject);
        storeLe64(omap.data() + 16, xid_);
        storeLe32(omap.data() + 24, 0x4000000B);
        storeLe32(omap.data() + 40, 0x40000002);
        storeLe32(omap.data() + 44, 0x40000002);
        storeLe64(omap.data() + 48, v.omapRoot);
        put(v.omapObject, omap);
        // Physical extents, each referenced once.
        std::vector<Record> refs;
        // Keys of this tree begin with the block number, so sorting by block gives the records in
        // key order.
        std::sort(v.extents.begin(), v.extents.end(),
                  [](const PhysExtent& a, const PhysExtent& b) { return a.block < b.block; });
        for (const PhysExtent& e : v.extents) {
            std::string value;
            // The upper 4 bits of the length hold the extent's kind and the lower 60 its block
            // count.
            appendLe64(value, e.count | 1ull << 60);
            appendLe64(value, e.owner);
            appendLe32(value, 1);
            refs.push_back({header(e.block, 2), value});
        }
        NodeSpec rs{};
        rs.oid = v.extentRefRoot;
        rs.xid = xid_;
        rs.type = 0x40000002;
        rs.subtype = 0xF;
        rs.root = true;
        rs.treeFlags = 0x50;
        rs.totalKeys = refs.size();
        for (const Record& r : refs) {
            rs.longestKey = std::max<std::uint32_t>(rs.longestKey, static_cast<std::uint32_t>(r.key.size()));
            rs.longestValue =
                std::max<std::uint32_t>(rs.longestValue, static_cast<std::uint32_t>(r.value.size()));
        }
        // Sizes vary here, so the nodes use 8-byte table entries. Like the object map, the tree is
        // physical.
        writeTree(&v, refs, rs, v.extentRefRoot, [](std::uint64_t where) { return where; });
        // The snapshot tree is an empty root leaf that shares the flags and storage form of the
        // extent tree.
        NodeSpec ss = rs;
        ss.oid = v.snapRoot;
        ss.subtype = 0x10;
        ss.totalKeys = 0;
        ss.longestKey = ss.longestValue = 0;
        put(v.snapRoot, encodeNode({}, ss));
        // Comes last, since writing the trees can allocate further nodes and raise the count
        // stored at 88.
        std::byte* p = v.superblock.data();
        storeLe64(p + 16, xid_);
        storeLe64(p + 88, v.allocated);
        storeLe64(p + 176, v.nextObj);
        storeLe64(p + 184, v.files);
        storeLe64(p + 192, v.directories);
        storeLe64(p + 200, v.symlinks);
        put(v.superblockBlock, v.superblock);
    }

    void writeContainerOmap() {
        // Rebuilds the single root leaf from its present entries followed by those of the new
        // volumes. New identifiers are higher than the old ones, so appending keeps the keys
        // sorted.
        auto root = block(containerOmapRoot_);
        std::vector<Record> entries;
        const std::uint32_t count = loadLe32(root.data() + 36);
        const std::size_t tocStart = 56 + loadLe16(root.data() + 40);
        const std::size_t keyStart = tocStart + loadLe16(root.data() + 42);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Fixed entries give two offsets, and both key and value are 16 bytes long.
            const std::byte* t = root.data() + tocStart + 4 * i;
            Record r;
            r.key.assign(reinterpret_cast<const char*>(root.data() + keyStart + loadLe16(t)), 16);
            r.value.assign(reinterpret_cast<const char*>(root.data() + kBs - 40 - loadLe16(t + 2)), 16);
            entries.push_back(r);
        }
        for (const auto& [oid, where] : containerOmap_) {
            std::string key, value;
            appendLe64(key, oid);
            appendLe64(key, xid_);
            appendLe32(value, 0);
            appendLe32(value, kBs);
            appendLe64(value, where);
            entries.push_back({key, value});
        }
        NodeSpec os{};
        os.oid = containerOmapRoot_;
        os.xid = loadLe64(root.data() + 16);
        os.type = 0x40000002;
        os.subtype = 0xB;
        os.root = true;
        os.fixed = true;
        os.fixedKey = os.fixedValue = 16;
        os.longestKey = os.longestValue = 16;
        os.treeFlags = 0x10;
        os.totalKeys = entries.size();
        // Written back to the same block as one leaf, so the object-map object that points to it
        // needs no change.
        put(containerOmapRoot_, encodeNode(entries, os));
    }

    void writeAllocation() {
        // Still empty when no block was requested, as the bitmap is loaded on the first
        // allocation.
        if (bitmapBytes_.empty()) bitmapBytes_ = block(bitmap_);
        for (const std::uint64_t b : newlyAllocated_)
            bitmapBytes_[b / 8] |= static_cast<std::byte>(1u << (b % 8));
        put(bitmap_, bitmapBytes_, false);
        auto cib = block(cib_);
        std::byte* entry = cib.data() + 40;
        // The free count of the chunk and that of the space manager fall by the same number. One
        // empty volume takes 6 blocks, so a new container of 2048 blocks goes from 2018 to 2012.
        storeLe32(entry + 20, loadLe32(entry + 20) - static_cast<std::uint32_t>(newlyAllocated_.size()));
        put(cib_, cib);
        auto sm = block(spaceman_);
        storeLe64(sm.data() + 72, loadLe64(sm.data() + 72) - newlyAllocated_.size());
        put(spaceman_, sm);
    }

    std::filesystem::path path_;
    std::fstream file_;
    // The container superblock as it will be written. Block 0 lags behind it until write or
    // addCheckpoint stores it.
    std::vector<std::byte> nx_;
    std::uint64_t xid_ = 0;
    std::uint64_t containerOmapRoot_ = 0;
    std::uint64_t spaceman_ = 0;
    std::uint64_t cib_ = 0;
    std::uint64_t bitmap_ = 0;
    // Empty until first needed. It shows the state on disk, without the blocks listed in
    // newlyAllocated_, until writeAllocation merges them.
    std::vector<std::byte> bitmapBytes_;
    std::uint64_t nextOid_ = 0;
    // Moves forward only, so blocks are handed out in rising order.
    std::uint64_t nextFree_ = 0;
    // A stream number reserved for the next attribute stored as a stream, or 0 when there is none.
    std::uint64_t forkStreamId_ = 0;
    std::vector<std::uint64_t> newlyAllocated_;
    // Pairs of a new volume's identifier and the block of its superblock.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> containerOmap_;
    // Keyed by slot. Entries of a std::map stay in place, so references to a volume survive the
    // adding of others.
    std::map<std::uint32_t, Volume> volumes_;
};

}  // namespace tvn::test
