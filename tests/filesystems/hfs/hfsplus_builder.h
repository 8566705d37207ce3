/*
 * Collects folders and files in memory and turns them into one finished image when build is
 * called. The constructor reserves the metadata blocks and queues the root folder; the add methods
 * queue entries and return ids to use as parents. build then places the forks, derives the B-tree
 * records from the resulting extents, and writes the trees, the bitmap and both headers. The block
 * map used_ links these steps: take marks blocks in it, and the bitmap and free count are read
 * from it at the end. Offset queries about file data have answers only after build.
 */
#pragma once

// Writes small HFS+ and HFSX volumes for tests (Debian has no formatter): volume
// header and its copy, allocation file, extents-overflow B-tree, catalogue B-tree
// with thread records and an index level, and an attributes B-tree holding
// decmpfs records. Files can be fragmented so that their extents spill into the
// overflow tree. The output is checked against fls, 7zz and fshfsinfo.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "util/bytes.h"

namespace tvn::test {

// Stands outside the builder because addFile has a default argument that needs these member
// initialisers; GCC and Clang reject that for a class nested in the one still being defined.
struct HfsPlusFileOptions {
    std::string resourceFork;
    bool fragmented = false;      // every block its own extent, a free block between
    std::uint8_t ownerFlags = 0;  // 0x20 marks a compressed file
    std::uint16_t fileMode = 0100644;
    // Four characters and the terminating NUL; only the four go into the file record.
    char finderType[5] = "TEXT";
    char finderCreator[5] = "ttxt";
    std::uint32_t special = 0;           // BSD special word (hard link: the inode number)
    std::uint16_t recordFlags = 0x0002;  // thread exists
    std::string decmpfs;                 // com.apple.decmpfs attribute value, when set
};

class HfsPlusBuilder {
public:
    using FileOptions = HfsPlusFileOptions;

    // treeBlocks: the size of each of the three B-tree files, in blocks;
    // catalogBlocks, when not 0, the catalogue's own size.
    HfsPlusBuilder(bool hfsx, std::uint32_t blockSize, std::uint32_t totalBlocks, std::u16string volumeName,
                   std::uint32_t treeBlocks = 8, std::uint32_t catalogBlocks = 0)
        : treeBlocks_(treeBlocks),
          catalogBlocks_(catalogBlocks ? catalogBlocks : treeBlocks),
          hfsx_(hfsx),
          blockSize_(blockSize),
          totalBlocks_(totalBlocks),
          image_(std::size_t{blockSize} * totalBlocks) {
        // With 4,096-byte blocks, the volume header at byte 1,024 falls in block 0 and its copy,
        // 1,024 bytes before the end, in the last block. Neither may be handed out.
        used_.assign(totalBlocks, false);
        used_[0] = true;
        used_[totalBlocks - 1] = true;
        // Metadata goes first in fixed places so that file data follows it.
        allocationBlocks_ = blocksFor((totalBlocks + 7) / 8);
        // For 1,024 blocks the bitmap needs 128 bytes, hence one block: block 1. With the default
        // tree size the extents tree gets blocks 2 to 9, the catalogue 10 to 17 and the attributes
        // 18 to 25, so file data starts at block 26.
        allocationStart_ = take(allocationBlocks_);
        extentsStart_ = take(treeBlocks_);
        catalogStart_ = take(catalogBlocks_);
        attributesStart_ = take(treeBlocks_);
        FileOptions root;
        root.fileMode = 040755;
        // The root folder has id 2 and the fixed parent id 1, and its name is the volume's name.
        addRecordFor(2, 1, std::move(volumeName), true, {}, root);
        // HFS+ reserves the ids below 16, so the first entry a test adds gets 16.
        nextId_ = 16;
    }

    // The parent is not looked up: pass 2 for the root or an id returned earlier. The new id
    // serves as parent for further entries.
    std::uint32_t addFolder(std::uint32_t parent, std::u16string name, std::uint16_t mode = 040755) {
        const std::uint32_t id = nextId_++;
        FileOptions o;
        o.fileMode = mode;
        addRecordFor(id, parent, std::move(name), true, {}, o);
        return id;
    }

    // The bytes are copied and queued; no blocks are chosen until build, so the order of calls
    // decides the placement.
    std::uint32_t addFile(std::uint32_t parent, std::u16string name, const std::string& data,
                          const FileOptions& options = {}) {
        const std::uint32_t id = nextId_++;
        addRecordFor(id, parent, std::move(name), false, data, options);
        return id;
    }

    // Spreads the catalogue over two pieces so that its second extent comes from
    // an overflow record keyed at file 4.
    void fragmentCatalog() { fragmentCatalog_ = true; }

    // Call it once per builder, after the last entry is added, because placeFork appends to an
    // entry's extent lists.
    std::vector<std::byte> build() {
        std::vector<Record> catalog, extents, attributes;
        valence_.clear();
        // A full pass of its own, since the records made in the next loop need the final extents
        // and a folder's record needs the count of all its children.
        for (auto& e : entries_) {
            placeFork(e, false);
            placeFork(e, true);
            ++valence_[e.parent];
        }
        for (const auto& e : entries_) {
            // An entry yields two catalogue records: its own under (parent, name), and a thread
            // under (own id, empty name) that leads from the id back to the name.
            catalog.push_back({{}, catalogKey(e.parent, e.name), e.folder ? folderRecord(e) : fileRecord(e)});
            catalog.push_back({{}, catalogKey(e.id, u""), threadRecord(e)});
            // The catalogue record holds the first eight extents of a fork. With 21 extents, one
            // overflow record starts at index 8 with eight of them and another at 16 with the last
            // five.
            for (int fork = 0; fork < 2; ++fork)
                for (std::size_t i = 8; i < e.forks[fork].size(); i += 8)
                    extents.push_back(overflowRecord(e.id, fork == 1, e.forks[fork], i));
            // Ids rise in the order entries were added, so these records are already in key order
            // and need no sort.
            if (!e.options.decmpfs.empty()) attributes.push_back(decmpfsRecord(e.id, e.options.decmpfs));
        }
        // B-tree lookups rely on ascending keys, and writeTree stores records in the order given.
        std::sort(catalog.begin(), catalog.end(),
                  [&](const Record& a, const Record& b) { return catalogLess(a, b); });
        std::sort(extents.begin(), extents.end(),
                  [](const Record& a, const Record& b) { return a.order < b.order; });

        std::vector<Extent> catalogExtents{{catalogStart_, catalogBlocks_}};
        if (fragmentCatalog_) {
            // The second half of the catalogue moves to blocks after all file data.
            const std::uint32_t half = catalogBlocks_ / 2;
            // Taken before the old second half is released below; otherwise take could return
            // those same blocks. The halving needs an even catalogBlocks_.
            const std::uint32_t moved = take(half);
            catalogExtents = {{catalogStart_, half}, {moved, half}};
            // Starts at extent 1 rather than 8, because the volume header will hold the first
            // extent only. With eight blocks, the record's key says it begins at block 4 of the
            // catalogue.
            extents.push_back(overflowRecord(4, false, catalogExtents, 1));
            for (std::uint32_t b = catalogStart_ + half; b < catalogStart_ + catalogBlocks_; ++b)
                used_[b] = false;
            // The new record was appended last, but file id 4 sorts before the ids of added files.
            std::sort(extents.begin(), extents.end(),
                      [](const Record& a, const Record& b) { return a.order < b.order; });
        }

        writeTree(std::vector<Extent>{{extentsStart_, treeBlocks_}}, extents, 10, 0);
        // The last argument declares the key order, 0xBC for binary and 0xCF for case-folded, and
        // must agree with the branch catalogLess takes. The largest catalogue key is 6 bytes plus
        // 255 two-byte characters, or 516.
        writeTree(catalogExtents, catalog, 516, hfsx_ ? 0xBC : 0xCF);
        writeTree(std::vector<Extent>{{attributesStart_, treeBlocks_}}, attributes, 266, 0);

        // Made after the last change to used_. The highest bit of a byte stands for its lowest
        // block: block 10 is bit 0x20 of byte 1.
        std::vector<std::byte> bitmap(std::size_t{allocationBlocks_} * blockSize_);
        for (std::uint32_t b = 0; b < totalBlocks_; ++b)
            if (used_[b]) bitmap[b / 8] |= std::byte(0x80 >> (b % 8));
        put(std::uint64_t{allocationStart_} * blockSize_, bitmap);

        std::vector<std::byte> header(512);
        std::byte* h = header.data();
        h[0] = std::byte{'H'};
        h[1] = std::byte{static_cast<unsigned char>(hfsx_ ? 'X' : '+')};
        // Signature and version go together: H+ with 4, HX with 5.
        storeBe16(h + 2, hfsx_ ? 5 : 4);
        storeBe32(h + 4, 1u << 8);  // cleanly unmounted
        std::memcpy(h + 8, "10.0", 4);
        storeBe32(h + 16, kDate);
        storeBe32(h + 20, kDate);
        std::uint32_t files = 0, folders = 0, freeBlocks = 0;
        // The root folder, id 2, is left out of the folder count.
        for (const auto& e : entries_)
            if (e.id != 2) (e.folder ? folders : files)++;
        for (bool u : used_) freeBlocks += u ? 0 : 1;
        storeBe32(h + 32, files);
        storeBe32(h + 36, folders);
        storeBe32(h + 40, blockSize_);
        storeBe32(h + 44, totalBlocks_);
        storeBe32(h + 48, freeBlocks);
        storeBe32(h + 56, blockSize_);
        storeBe32(h + 60, blockSize_);
        storeBe32(h + 64, nextId_);
        storeBe32(h + 68, 1);
        storeBe64(h + 72, 1);
        writeForkData(h + 112,
                      (totalBlocks_ + 7) / 8 == 0 ? 0 : std::uint64_t{allocationBlocks_} * blockSize_,
                      {{allocationStart_, allocationBlocks_}});
        writeForkData(h + 192, std::uint64_t{treeBlocks_} * blockSize_, {{extentsStart_, treeBlocks_}});
        // The total is passed separately because only the first extent is given; summing that
        // would record half the size for a split catalogue.
        writeForkData(h + 272, std::uint64_t{catalogBlocks_} * blockSize_, {catalogExtents.front()},
                      catalogBlocks_);
        writeForkData(h + 352, std::uint64_t{treeBlocks_} * blockSize_, {{attributesStart_, treeBlocks_}});
        put(1024, header);
        // The same 512 bytes as at the front, so a reader that falls back to the copy sees an
        // identical volume.
        put(image_.size() - 1024, header);
        return image_;
    }

    // The image offset of a catalogue node, for damage tests (valid after build).
    std::uint64_t catalogNodeOffset(std::uint32_t node) const {
        // Counts from the catalogue's first block, so after fragmentCatalog it fits only nodes in
        // the first half. With the catalogue at block 10 and 4,096-byte blocks, node 2 is at byte
        // 49,152.
        return std::uint64_t{catalogStart_} * blockSize_ + std::uint64_t{node} * kNodeSize;
    }
    // Gives the start of the first extent only; for a fragmented file the rest lies elsewhere.
    // Folders, empty files and calls before build have no extents and throw.
    std::uint64_t dataOffsetOf(std::uint32_t id) const {
        for (const auto& e : entries_)
            if (e.id == id && !e.forks[0].empty()) return std::uint64_t{e.forks[0][0].start} * blockSize_;
        throw std::runtime_error("no data fork");
    }
    std::uint32_t firstDataBlockOf(std::uint32_t id) const {
        return static_cast<std::uint32_t>(dataOffsetOf(id) / blockSize_);
    }
    // Independent of the block size. A tree's total size must be a whole number of these nodes.
    static constexpr std::uint32_t kNodeSize = 4096;
    // In seconds since 1904. Folders carry this value and files add their id, so the dates of two
    // files differ.
    static constexpr std::uint32_t kDate = 0xD0000000u;

private:
    struct Extent {
        std::uint32_t start = 0;
        std::uint32_t count = 0;
    };
    struct Entry {
        std::uint32_t id = 0;
        std::uint32_t parent = 0;
        std::u16string name;
        bool folder = false;
        // Index 0 is the data fork and 1 the resource fork, here and in forks, which stays empty
        // until placeFork runs.
        std::string data[2];
        std::vector<Extent> forks[2];
        FileOptions options;
    };
    struct Record {
        // Overflow records sort by (id, fork type, start). A tuple, not bytes: g++ 12
        // at -O3 raises a false -Wstringop-overread on <=> of byte vectors (GCC bug 105651).
        std::tuple<std::uint32_t, std::uint8_t, std::uint32_t> order{};
        // Starts with its two-byte length, as on disk, so that key and data can simply be joined
        // when a node is written.
        std::vector<std::byte> key;
        std::vector<std::byte> data;
    };
    const std::uint32_t treeBlocks_;
    std::map<std::uint32_t, std::uint32_t> valence_;  // children per folder, counted by build
    const std::uint32_t catalogBlocks_;

    // Rounds up: with 4,096-byte blocks, 0 bytes need no block, 4,096 need one and 4,097 need two.
    std::uint32_t blocksFor(std::uint64_t bytes) const {
        return static_cast<std::uint32_t>((bytes + blockSize_ - 1) / blockSize_);
    }
    // First fit from the front, so a hole left by a fragmented file is used again by a later fork
    // that fits. The loop bound keeps the run clear of the last block, which holds the header's
    // copy.
    std::uint32_t take(std::uint32_t count) {
        for (std::uint32_t start = 1; start + count < totalBlocks_; ++start) {
            bool free = true;
            for (std::uint32_t b = start; b < start + count && free; ++b) free = !used_[b];
            if (!free) continue;
            for (std::uint32_t b = start; b < start + count; ++b) used_[b] = true;
            return start;
        }
        throw std::runtime_error("test volume is full");
    }
    // The caller must keep offset plus size within image_.
    void put(std::uint64_t offset, const std::vector<std::byte>& bytes) {
        std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
    }

    // Only queues the entry. The resource fork's bytes move from the options into data[1] so that
    // later steps can treat both forks alike by index.
    void addRecordFor(std::uint32_t id, std::uint32_t parent, std::u16string name, bool folder,
                      const std::string& data, const FileOptions& options) {
        Entry e;
        e.id = id;
        e.parent = parent;
        e.name = std::move(name);
        e.folder = folder;
        e.data[0] = data;
        e.data[1] = options.resourceFork;
        e.options = options;
        entries_.push_back(std::move(e));
    }

    // Chooses blocks for one fork and copies its bytes there. An empty fork takes no blocks and
    // keeps an empty extent list.
    void placeFork(Entry& e, bool resource) {
        const std::string& bytes = e.data[resource ? 1 : 0];
        auto& extents = e.forks[resource ? 1 : 0];
        const std::uint32_t blocks = blocksFor(bytes.size());
        if (blocks == 0) return;
        if (e.options.fragmented) {
            for (std::uint32_t i = 0; i < blocks; ++i) {
                // Takes two blocks and records only the first. The spare ones must stay taken
                // until all extents are chosen, or the next call would fill the gap and the
                // extents would touch. Three blocks on an empty stretch from 26 become 26, 28 and
                // 30, and then 27, 29 and 31 are released.
                extents.push_back({take(2), 1});
            }
            for (std::uint32_t i = 0; i < blocks; ++i) used_[extents[i].start + 1] = false;
        } else {
            extents.push_back({take(blocks), blocks});
        }
        std::uint64_t done = 0;
        for (const auto& x : extents) {
            // The last extent may be filled in part: a file of 20 blocks and 123 bytes copies 123
            // bytes into its 21st block, whose remainder stays zero.
            const std::uint64_t n =
                std::min<std::uint64_t>(bytes.size() - done, std::uint64_t{x.count} * blockSize_);
            std::memcpy(image_.data() + std::uint64_t{x.start} * blockSize_, bytes.data() + done, n);
            done += n;
        }
    }

    // Fills an 80-byte fork description: logical size, clump size, block total and eight extent
    // slots. Extents past the eighth still count in the total but are not written; unused slots
    // keep the zeros of the caller's buffer.
    void writeForkData(std::byte* p, std::uint64_t logical, const std::vector<Extent>& extents,
                       std::uint32_t totalBlocks = 0) const {
        std::uint32_t blocks = 0;
        for (const auto& e : extents) blocks += e.count;
        storeBe64(p, logical);
        storeBe32(p + 8, blockSize_);
        storeBe32(p + 12, totalBlocks ? totalBlocks : blocks);
        for (std::size_t i = 0; i < extents.size() && i < 8; ++i) {
            storeBe32(p + 16 + 8 * i, extents[i].start);
            storeBe32(p + 20 + 8 * i, extents[i].count);
        }
    }

    // The length field leaves out its own two bytes: the key for "a.txt" takes 18 bytes and states
    // 16. An empty name gives the 8-byte key of a thread record.
    static std::vector<std::byte> catalogKey(std::uint32_t parent, const std::u16string& name) {
        std::vector<std::byte> k(8 + 2 * name.size());
        storeBe16(k.data(), static_cast<std::uint16_t>(6 + 2 * name.size()));
        storeBe32(k.data() + 2, parent);
        storeBe16(k.data() + 6, static_cast<std::uint16_t>(name.size()));
        for (std::size_t i = 0; i < name.size(); ++i) storeBe16(k.data() + 8 + 2 * i, name[i]);
        return k;
    }

    // Orders by parent id, then by name. On HFS+ "a.txt" comes before "Docs", as d follows a once
    // folded; on HFSX the capital D sorts first.
    bool catalogLess(const Record& a, const Record& b) const {
        const std::uint32_t pa = loadBe32(a.key.data() + 2), pb = loadBe32(b.key.data() + 2);
        if (pa != pb) return pa < pb;
        const std::size_t na = loadBe16(a.key.data() + 6), nb = loadBe16(b.key.data() + 6);
        for (std::size_t i = 0; i < std::min(na, nb); ++i) {
            std::uint16_t ua = loadBe16(a.key.data() + 8 + 2 * i), ub = loadBe16(b.key.data() + 8 + 2 * i);
            if (!hfsx_) {
                // Case-insensitive order of HFS+ (enough for the ASCII letters tests use).
                if (ua >= 'A' && ua <= 'Z') ua = static_cast<std::uint16_t>(ua + 32);
                if (ub >= 'A' && ub <= 'Z') ub = static_cast<std::uint16_t>(ub + 32);
                // On HFS+ a NUL character sorts after all others, which puts the private metadata
                // folder, whose name starts with four of them, behind its siblings.
                if (ua == 0) ua = 0xFFFF;
                if (ub == 0) ub = 0xFFFF;
            }
            if (ua != ub) return ua < ub;
        }
        // When one name begins the other, the shorter comes first. A folder's thread record, with
        // its empty name, therefore precedes the folder's children.
        return na < nb;
    }

    // Writes the owner, group, flags, mode and special fields at the offsets that file and folder
    // records share.
    void bsdInfo(std::byte* d, const FileOptions& o) const {
        storeBe32(d + 32, 0);
        storeBe32(d + 36, 0);
        d[41] = std::byte{o.ownerFlags};
        storeBe16(d + 42, o.fileMode);
        storeBe32(d + 44, o.special);
    }

    std::vector<std::byte> folderRecord(const Entry& e) const {
        std::vector<std::byte> d(88);
        storeBe16(d.data(), 1);
        // A folder without a count has no children and records 0. The counts come from build's
        // first pass, so this must not run before it.
        storeBe32(d.data() + 4, valence_.count(e.id) ? valence_.at(e.id) : 0);
        storeBe32(d.data() + 8, e.id);
        for (int i = 12; i <= 28; i += 4) storeBe32(d.data() + i, kDate);
        bsdInfo(d.data(), e.options);
        return d;
    }

    std::vector<std::byte> fileRecord(const Entry& e) const {
        std::vector<std::byte> d(248);
        storeBe16(d.data(), 2);
        storeBe16(d.data() + 2, e.options.recordFlags);
        storeBe32(d.data() + 8, e.id);
        for (int i = 12; i <= 28; i += 4) storeBe32(d.data() + i, kDate + e.id);
        bsdInfo(d.data(), e.options);
        std::memcpy(d.data() + 48, e.options.finderType, 4);
        std::memcpy(d.data() + 52, e.options.finderCreator, 4);
        for (int fork = 0; fork < 2; ++fork) {
            std::uint32_t blocks = 0;
            for (const auto& x : e.forks[fork]) blocks += x.count;
            // The data fork's description is at byte 88 and the resource fork's at 168; at 80
            // bytes each they end exactly at the record's 248.
            writeForkData(d.data() + (fork ? 168 : 88), e.data[fork].size(), e.forks[fork], blocks);
        }
        return d;
    }

    std::vector<std::byte> threadRecord(const Entry& e) const {
        std::vector<std::byte> d(10 + 2 * e.name.size());
        // Type 3 marks a folder's thread and 4 a file's.
        storeBe16(d.data(), e.folder ? 3 : 4);
        storeBe32(d.data() + 4, e.parent);
        storeBe16(d.data() + 8, static_cast<std::uint16_t>(e.name.size()));
        for (std::size_t i = 0; i < e.name.size(); ++i) storeBe16(d.data() + 10 + 2 * i, e.name[i]);
        return d;
    }

    // Describes up to eight extents beginning at index from. The key holds the fork type, the file
    // id and the number of blocks the earlier extents cover, which is how a reader finds the
    // record for a given block of the fork.
    Record overflowRecord(std::uint32_t id, bool resource, const std::vector<Extent>& extents,
                          std::size_t from) const {
        Record r;
        r.key.resize(12);
        storeBe16(r.key.data(), 10);
        r.key[2] = std::byte{static_cast<unsigned char>(resource ? 0xFF : 0x00)};
        storeBe32(r.key.data() + 4, id);
        std::uint32_t covered = 0;
        for (std::size_t i = 0; i < from; ++i) covered += extents[i].count;
        storeBe32(r.key.data() + 8, covered);
        r.data.resize(64);
        for (std::size_t i = from; i < extents.size() && i < from + 8; ++i) {
            storeBe32(r.data.data() + 8 * (i - from), extents[i].start);
            storeBe32(r.data.data() + 8 * (i - from) + 4, extents[i].count);
        }
        // Repeats the key's fields in comparison order: the id comes first, although the fork type
        // precedes it in the key's bytes.
        r.order = {id, static_cast<std::uint8_t>(r.key[2]), covered};
        return r;
    }

    // Builds an inline attribute record. The name has 17 characters, so the key takes 48 bytes and
    // states 46, again without its own length field.
    Record decmpfsRecord(std::uint32_t id, const std::string& value) const {
        const std::u16string name = u"com.apple.decmpfs";
        Record r;
        r.key.resize(14 + 2 * name.size());
        storeBe16(r.key.data(), static_cast<std::uint16_t>(12 + 2 * name.size()));
        storeBe32(r.key.data() + 4, id);
        storeBe16(r.key.data() + 12, static_cast<std::uint16_t>(name.size()));
        for (std::size_t i = 0; i < name.size(); ++i) storeBe16(r.key.data() + 14 + 2 * i, name[i]);
        // The value is padded to an even length so that the next record starts on an even offset,
        // while the size field keeps the true length. A 23-byte value gives 16 + 24 = 40 bytes.
        r.data.resize(16 + ((value.size() + 1) & ~std::size_t{1}));
        storeBe32(r.data.data(), 0x10);
        storeBe32(r.data.data() + 12, static_cast<std::uint32_t>(value.size()));
        std::memcpy(r.data.data() + 16, value.data(), value.size());
        return r;
    }

    // One B-tree filling its extents: header node 0, leaves from node 1 and,
    // when there is more than one leaf, one index node after them.
    void writeTree(const std::vector<Extent>& extents, std::vector<Record> records, std::uint16_t maxKey,
                   std::uint8_t compareType) {
        std::uint32_t blocks = 0;
        for (const auto& x : extents) blocks += x.count;
        const std::uint32_t totalNodes = blocks * blockSize_ / kNodeSize;
        std::vector<std::vector<std::byte>> nodes(totalNodes, std::vector<std::byte>(kNodeSize));
        std::vector<std::vector<std::size_t>> leaves;
        std::size_t used = 14;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The extra 2 bytes are the record's slot in the offset table at the node's end. The 2
            // added in the test below are for the table's final slot, which marks the start of
            // free space; the 14 is the node descriptor.
            const std::size_t bytes = records[i].key.size() + records[i].data.size() + 2;
            if (leaves.empty() || used + bytes + 2 > kNodeSize) {
                leaves.emplace_back();
                used = 14;
            }
            leaves.back().push_back(i);
            used += bytes;
        }
        const std::uint32_t leafCount = static_cast<std::uint32_t>(leaves.size());
        // One more than the leaves, for the header node. Index nodes are checked later, as they
        // are added.
        if (leafCount + 1 > totalNodes) throw std::runtime_error("test B-tree too large");
        // Records grow from byte 14 upwards while their offsets grow from the node's end
        // downwards: record 0's offset is at 4,094, record 1's at 4,092. The kind is -1 for a
        // leaf, 0 for an index node and 1 for the header.
        const auto writeNode = [&](std::vector<std::byte>& n, std::int8_t kind, std::uint8_t height,
                                   std::uint32_t forward, std::uint32_t backward,
                                   const std::vector<std::vector<std::byte>>& recs) {
            storeBe32(n.data(), forward);
            storeBe32(n.data() + 4, backward);
            n[8] = std::byte(static_cast<unsigned char>(kind));
            n[9] = std::byte{height};
            storeBe16(n.data() + 10, static_cast<std::uint16_t>(recs.size()));
            std::size_t at = 14;
            for (std::size_t i = 0; i < recs.size(); ++i) {
                storeBe16(n.data() + kNodeSize - 2 - 2 * i, static_cast<std::uint16_t>(at));
                std::memcpy(n.data() + at, recs[i].data(), recs[i].size());
                at += recs[i].size();
            }
            storeBe16(n.data() + kNodeSize - 2 - 2 * recs.size(), static_cast<std::uint16_t>(at));
        };
        std::vector<std::vector<std::byte>> indexRecords;
        for (std::uint32_t l = 0; l < leafCount; ++l) {
            std::vector<std::vector<std::byte>> recs;
            for (std::size_t i : leaves[l]) {
                auto bytes = records[i].key;
                bytes.insert(bytes.end(), records[i].data.begin(), records[i].data.end());
                recs.push_back(std::move(bytes));
            }
            // Leaf l is stored in node l + 1, and 0 ends the chain on both sides. Of three leaves
            // in nodes 1 to 3, the middle one links forward to 3 and back to 1.
            writeNode(nodes[1 + l], -1, 1, l + 1 < leafCount ? l + 2 : 0, l == 0 ? 0 : l, recs);
            // An index record is the child's first key followed by the child's node number.
            auto index = records[leaves[l].front()].key;
            index.resize(index.size() + 4);
            storeBe32(index.data() + index.size() - 4, 1 + l);
            indexRecords.push_back(std::move(index));
        }
        // An empty tree has root 0 and depth 0; a single leaf is its own root, and the loop below
        // does not run for it.
        std::uint32_t root = leafCount ? 1 : 0;
        std::uint16_t depth = leafCount ? 1 : 0;
        std::uint32_t usedNodes = 1 + leafCount;
        // Index levels over the leaves until one node (the root) holds a level.
        std::vector<std::vector<std::byte>> level = std::move(indexRecords);
        while (level.size() > 1) {
            ++depth;
            std::vector<std::vector<std::vector<std::byte>>> packed;
            std::size_t bytes = 14;
            for (auto& r : level) {
                // The same fill rule as for the leaves: two bytes for the record's slot and two
                // for the free-space slot.
                if (packed.empty() || bytes + r.size() + 2 + 2 > kNodeSize) {
                    packed.emplace_back();
                    bytes = 14;
                }
                bytes += r.size() + 2;
                packed.back().push_back(std::move(r));
            }
            if (usedNodes + packed.size() > totalNodes) throw std::runtime_error("test B-tree too large");
            std::vector<std::vector<std::byte>> next;
            const std::uint32_t first = usedNodes;
            for (std::size_t i = 0; i < packed.size(); ++i) {
                const std::uint32_t number = first + static_cast<std::uint32_t>(i);
                writeNode(nodes[number], 0, static_cast<std::uint8_t>(depth),
                          i + 1 < packed.size() ? number + 1 : 0, i ? number - 1 : 0, packed[i]);
                auto index = packed[i].front();
                // The copied record already ends in a child number. The key length plus its two
                // bytes marks where that number starts, and the next line replaces it with this
                // node's own.
                index.resize(loadBe16(index.data()) + 2 + 4);
                storeBe32(index.data() + index.size() - 4, number);
                next.push_back(std::move(index));
            }
            usedNodes += static_cast<std::uint32_t>(packed.size());
            // The last node of this level, which is the true root once a level packs into one
            // node. With three leaves, index node 4 becomes the root at depth 2 and five nodes are
            // in use.
            root = first + static_cast<std::uint32_t>(packed.size()) - 1;
            level = std::move(next);
        }
        std::vector<std::byte> head(106);
        storeBe16(head.data(), depth);
        storeBe32(head.data() + 2, root);
        storeBe32(head.data() + 6, static_cast<std::uint32_t>(records.size()));
        storeBe32(head.data() + 10, leafCount ? 1 : 0);
        // Leaves fill the nodes from 1 on, so their count is also the number of the last one.
        storeBe32(head.data() + 14, leafCount);
        storeBe16(head.data() + 18, static_cast<std::uint16_t>(kNodeSize));
        storeBe16(head.data() + 20, maxKey);
        storeBe32(head.data() + 22, totalNodes);
        storeBe32(head.data() + 26, totalNodes - usedNodes);
        storeBe32(head.data() + 32, blocks * blockSize_);
        head[37] = std::byte{compareType};
        storeBe32(head.data() + 38, 0x6);  // big keys, variable-length index keys
        // The other 256 bytes of the header node are the 14-byte descriptor, the 106-byte header
        // record, the 128-byte user record and four 2-byte offsets.
        std::vector<std::byte> map(kNodeSize - 256);
        for (std::uint32_t i = 0; i < usedNodes; ++i) map[i / 8] |= std::byte(0x80 >> (i % 8));
        writeNode(nodes[0], 1, 0, 0, 0, {head, std::vector<std::byte>(128), map});

        // The nodes are joined first and then dealt out by extent, which lets a split catalogue
        // land in two places. The joined size must equal that of the extents, so these have to
        // hold whole nodes.
        std::vector<std::byte> all;
        for (const auto& n : nodes) all.insert(all.end(), n.begin(), n.end());
        std::uint64_t done = 0;
        for (const auto& x : extents) {
            const std::uint64_t n = std::uint64_t{x.count} * blockSize_;
            std::memcpy(image_.data() + std::uint64_t{x.start} * blockSize_, all.data() + done, n);
            done += n;
        }
    }

    bool hfsx_;
    std::uint32_t blockSize_;
    std::uint32_t totalBlocks_;
    std::vector<std::byte> image_;
    // True for a block in use. Whatever changes it must run before build makes the bitmap and the
    // free count.
    std::vector<bool> used_;
    // In order of creation with the root first, hence also in ascending id order.
    std::vector<Entry> entries_;
    std::uint32_t nextId_ = 16;
    std::uint32_t allocationBlocks_ = 0;
    std::uint32_t allocationStart_ = 0;
    std::uint32_t extentsStart_ = 0;
    std::uint32_t catalogStart_ = 0;
    std::uint32_t attributesStart_ = 0;
    bool fragmentCatalog_ = false;
};

}  // namespace tvn::test
