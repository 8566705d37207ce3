/*
 * Builds a whole volume in memory and writes it to a path in one go. buildExfat hands a tree of
 * ExfatNode to an ExfatImageWriter, whose constructor fixes the geometry. Its write method then
 * places the system streams and walks the tree depth first, taking clusters from a counter that
 * only moves up. The FAT, the bitmap and the root's cluster number are settled only after that
 * walk, so they go into the image last. The returned ExfatBuilt gives byte offsets that a caller
 * can patch.
 */
#pragma once

// Writes small exFAT volumes for the tests without a kernel driver: boot region
// with its checksum, one FAT, the allocation bitmap, a compressed up-case
// table, and directories of file entry sets. fsck.exfat accepts its output.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "util/bytes.h"

// Nested so that helpers of the same name in other test folders (linked into the
// same program) stay distinct symbols; the using-directive keeps test::name.
namespace tvn::test::fat {

// One file or folder of the tree. For a folder only name and children are used; for a file,
// children is ignored.
struct ExfatNode {
    std::string name{};  // UTF-8
    bool directory = false;
    std::string data{};      // the valid data of a file
    std::uint64_t size = 0;  // data length; 0 means data.size(); above it, the tail beyond valid data
    bool fatChain = false;   // false: contiguous, marked as needing no FAT chain
    bool reversed = false;   // a FAT chain whose clusters run backwards (fragmented)
    std::vector<ExfatNode> children{};
};

// Both shifts are powers of two: 9 gives 512-byte sectors, and 3 more gives 8 sectors, or 4096
// bytes, per cluster.
struct ExfatOptions {
    unsigned sectorShift = 9;
    unsigned clusterShift = 3;
    std::uint64_t volumeBytes = 8ull << 20;
    bool identityUpcase = false;  // an up-case table mapping every code to itself
};

// Where the builder put things, for tests that damage them.
struct ExfatBuilt {
    std::uint64_t bytesPerSector = 0, bytesPerCluster = 0, fatOffset = 0, heapOffset = 0, clusterCount = 0;
    // An empty file is recorded with cluster 0. The root is in neither map; its cluster number is
    // at byte 96 of the boot sector.
    std::map<std::string, std::uint64_t> firstCluster;  // by path
    std::map<std::string, std::uint64_t> entrySet;      // image offset of each file entry set, by path
    // Cluster numbers start at 2, so cluster 2 lies at heapOffset itself. With the default options
    // the heap starts at 28672, and cluster 4 at 28672 + 2 * 4096 = 36864.
    std::uint64_t clusterOffset(std::uint64_t c) const { return heapOffset + (c - 2) * bytesPerCluster; }
};

namespace exfat_detail {

// Decodes by the lead byte alone and does not check the input, which must be well-formed UTF-8.
inline std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (b < 0x80)
            cp = b, n = 1;
        else if (b < 0xE0)
            cp = b & 0x1F, n = 2;
        else if (b < 0xF0)
            cp = b & 0x0F, n = 3;
        else
            cp = b & 0x07, n = 4;
        // Each continuation byte adds six bits: for C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
        // 0xE9.
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        // Code points past 0xFFFF take two units, and both count towards the name length: U+1F600
        // becomes D83D DE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

inline std::uint16_t upcase(std::uint16_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    // 0xF7 is the division sign, which has no upper case; subtracting 32 would turn it into the
    // multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    // The capital of this letter lies outside Latin-1, so the offset of 32 does not apply.
    if (c == 0xFF) return 0x178;
    return c;
}

// The compressed table: identity runs around the mapped ranges.
inline std::vector<std::uint16_t> upcaseTable(bool identity) {
    std::vector<std::uint16_t> t;
    if (identity) return {0xFFFF, 0xFFFF, 0xFFFF};  // 65,535 identities, then unit 0xFFFF maps itself
    // 0xFFFF followed by a count stands for that many codes mapping to themselves. Here 97 codes,
    // 0 to 0x60, bring the position to 'a'. The runs and mapped ranges must add up to 65,536: 97 +
    // 26 + 101 + 32 + 65,279 + 1.
    t.insert(t.end(), {0xFFFF, 'a'});
    for (std::uint16_t c = 'a'; c <= 'z'; ++c) t.push_back(upcase(c));
    t.insert(t.end(), {0xFFFF, static_cast<std::uint16_t>(0xE0 - '{')});
    for (std::uint16_t c = 0xE0; c <= 0xFF; ++c) t.push_back(upcase(c));
    // Covers 0x100 to 0xFFFE and stops one short, so that the last unit can stand for code 0xFFFF.
    t.insert(t.end(), {0xFFFF, static_cast<std::uint16_t>(0x10000 - 0x100 - 1)});
    t.push_back(0xFFFF);  // index 0xFFFF maps to itself
    return t;
}

// Rotates the sum right by one bit and adds the byte, wrapping at 32 bits. The low bit returns as
// the top one, so the order of the bytes matters.
inline std::uint32_t rotate32(std::uint32_t sum, std::uint8_t b) {
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
}
// The 16-bit form, for name hashes and entry set checksums: a sum of 1 and byte 0x85 give 0x8000 +
// 0 + 0x85 = 0x8085.
inline std::uint16_t rotate16(std::uint16_t sum, std::uint8_t b) {
    return static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
}

}  // namespace exfat_detail

// Good for one image: the cluster counter, FAT and bitmap build up during write and are not reset.
class ExfatImageWriter {
public:
    ExfatImageWriter(const ExfatOptions& o) : o_(o) {
        b_.bytesPerSector = 1ull << o.sectorShift;
        b_.bytesPerCluster = 1ull << (o.sectorShift + o.clusterShift);
        const std::uint64_t spc = 1ull << o.clusterShift;
        volumeSectors_ = o.volumeBytes / b_.bytesPerSector;
        fatOffsetSectors_ = 32;
        const std::uint64_t roughClusters = volumeSectors_ / spc;
        // The FAT is sized from the whole volume, before the heap's start is known. That count is
        // never below the final one, so the table has room for each cluster. By default, 2048 + 2
        // entries of 4 bytes take 17 sectors.
        fatLengthSectors_ = ((roughClusters + 2) * 4 + b_.bytesPerSector - 1) / b_.bytesPerSector;
        // Rounds the heap's start up to a multiple of the cluster size: 32 + 17 = 49 sectors
        // becomes 56, which leaves (16384 - 56) / 8 = 2041 clusters.
        heapOffsetSectors_ = (fatOffsetSectors_ + fatLengthSectors_ + spc - 1) / spc * spc;
        b_.clusterCount = (volumeSectors_ - heapOffsetSectors_) / spc;
        b_.fatOffset = fatOffsetSectors_ * b_.bytesPerSector;
        b_.heapOffset = heapOffsetSectors_ * b_.bytesPerSector;
        image_.assign(o.volumeBytes, 0);
        // Indexed by cluster number, hence two extra entries; 0 and 1 are reserved and name no
        // cluster.
        fat_.assign(b_.clusterCount + 2, 0);
        fat_[0] = 0xFFFFFFF8;
        fat_[1] = 0xFFFFFFFF;
        bitmap_.assign((b_.clusterCount + 7) / 8, 0);
    }

    ExfatBuilt write(const std::filesystem::path& path, const std::vector<ExfatNode>& root) {
        using namespace exfat_detail;
        // Only space is reserved here, as later allocations still set bits. Being first, the
        // bitmap starts at cluster 2.
        const std::uint64_t bitmapFirst = allocate(clustersFor(bitmap_.size()), true, false);
        std::vector<std::byte> table;
        for (std::uint16_t u : upcaseTable(o_.identityUpcase))
            table.push_back(std::byte(u & 0xFF)), table.push_back(std::byte(u >> 8));
        const std::uint64_t upcaseFirst = allocate(clustersFor(table.size()), true, false);
        put(b_.clusterOffset(upcaseFirst), table);
        std::uint32_t tableSum = 0;
        // The checksum runs over the table as stored, low byte of each unit first.
        for (std::byte x : table) tableSum = rotate32(tableSum, static_cast<std::uint8_t>(x));

        // Two 32-byte entries, for the bitmap and the up-case table, lead the root directory, so
        // the root's first file entry set is entry 2.
        std::vector<std::uint8_t> system(64, 0);
        system[0] = 0x81;
        storeLe32(&system[20], static_cast<std::uint32_t>(bitmapFirst));
        storeLe64(&system[24], bitmap_.size());
        system[32] = 0x82;
        storeLe32(&system[36], tableSum);
        storeLe32(&system[52], static_cast<std::uint32_t>(upcaseFirst));
        storeLe64(&system[56], table.size());
        // Allocates everything that is left. The bitmap, FAT and boot regions below must follow
        // it, or they would miss clusters or the root's number.
        rootCluster_ = writeDirectory("", root, system, true).first;

        std::vector<std::byte> bitmapBytes(bitmap_.size());
        std::copy_n(reinterpret_cast<const std::byte*>(bitmap_.data()), bitmap_.size(), bitmapBytes.begin());
        put(b_.clusterOffset(bitmapFirst), bitmapBytes);
        for (std::size_t i = 0; i < fat_.size(); ++i) storeLe32(&image_[b_.fatOffset + i * 4], fat_[i]);
        writeBootRegion(0);
        // The backup region, at sector 12, gets the same content as the main one.
        writeBootRegion(12);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
        return b_;
    }

private:
    std::uint64_t clustersFor(std::uint64_t bytes) const {
        // Rounds up and gives at least one, so allocate's last cluster, first + count - 1, exists.
        // With 4096-byte clusters, 4097 bytes take 2.
        return std::max<std::uint64_t>(1, (bytes + b_.bytesPerCluster - 1) / b_.bytesPerCluster);
    }

    // Allocates `count` clusters; returns the first of the stream.
    std::uint64_t allocate(std::uint64_t count, bool fatChain, bool reversed) {
        // Valid numbers run from 2 to clusterCount + 1, so ending exactly at clusterCount + 2
        // still fits.
        if (next_ + count > b_.clusterCount + 2) throw std::runtime_error("exFAT test volume too small");
        const std::uint64_t first = next_;
        next_ += count;
        for (std::uint64_t c = first; c < first + count; ++c)
            bitmap_[(c - 2) / 8] |= std::uint8_t(1u << ((c - 2) % 8));
        // A contiguous stream leaves its FAT entries at 0; the flag in its stream entry tells
        // readers not to look there.
        if (!fatChain) return first;
        if (reversed) {
            // Links each cluster to the one below it. Five clusters from 10 become 14, 13, 12, 11,
            // 10, and the stream starts at 14.
            for (std::uint64_t c = first + count - 1; c > first; --c)
                fat_[c] = static_cast<std::uint32_t>(c - 1);
            fat_[first] = 0xFFFFFFFF;
            return first + count - 1;
        }
        for (std::uint64_t c = first; c + 1 < first + count; ++c) fat_[c] = static_cast<std::uint32_t>(c + 1);
        fat_[first + count - 1] = 0xFFFFFFFF;
        return first;
    }

    // Writes `bytes` along the stream from `first` (FAT chain or contiguous).
    void putStream(std::uint64_t first, bool fatChain, const std::vector<std::byte>& bytes) {
        // Follows the in-memory FAT, so allocate must have linked the chain first. After the last
        // cluster c may hold the end mark, but the loop has ended by then.
        std::uint64_t c = first;
        for (std::uint64_t done = 0; done < bytes.size(); done += b_.bytesPerCluster) {
            const std::uint64_t n = std::min<std::uint64_t>(b_.bytesPerCluster, bytes.size() - done);
            std::memcpy(&image_[b_.clusterOffset(c)], bytes.data() + done, n);
            c = fatChain ? fat_[c] : c + 1;
        }
    }
    void put(std::uint64_t offset, const std::vector<std::byte>& bytes) {
        std::memcpy(&image_[offset], bytes.data(), bytes.size());
    }

    // Lays out a directory and everything below it; returns its first cluster and byte size.
    std::pair<std::uint64_t, std::uint64_t> writeDirectory(const std::string& path,
                                                           const std::vector<ExfatNode>& nodes,
                                                           const std::vector<std::uint8_t>& leading,
                                                           bool isRoot) {
        using namespace exfat_detail;
        // The extra one is the zeroed end entry. Each node adds a file entry, a stream entry and
        // one name entry per 15 units, so "contiguous.bin" takes three.
        std::size_t entryCount = leading.size() / 32 + 1;
        for (const ExfatNode& n : nodes) entryCount += 2 + (utf16(n.name).size() + 14) / 15;
        const std::uint64_t bytes = clustersFor(entryCount * 32) * b_.bytesPerCluster;
        // The size follows from the names alone, so a folder gets its clusters before its children
        // get theirs.
        const std::uint64_t first = allocate(bytes / b_.bytesPerCluster, true, false);
        std::vector<std::uint8_t> dir(leading);
        for (const ExfatNode& n : nodes) {
            const std::string childPath = path.empty() ? n.name : path + "/" + n.name;
            std::uint64_t childFirst = 0, dataLength = 0, validLength = 0;
            bool noFatChain = false;
            if (n.directory) {
                std::tie(childFirst, dataLength) = writeDirectory(childPath, n.children, {}, false);
                validLength = dataLength;
            } else {
                // A size below data.size() has no effect. An empty file gets no cluster and keeps
                // first cluster 0.
                dataLength = std::max<std::uint64_t>(n.size, n.data.size());
                validLength = n.data.size();
                if (dataLength != 0) {
                    // reversed implies a chain even when fatChain is false, since a contiguous
                    // stream can only run upwards.
                    const bool chained = n.fatChain || n.reversed;
                    childFirst = allocate(clustersFor(dataLength), chained, n.reversed);
                    noFatChain = !chained;
                    // Bytes past the valid data are left as junk: readers must show zeros.
                    std::vector<std::byte> stored(clustersFor(dataLength) * b_.bytesPerCluster,
                                                  std::byte{0xEE});
                    std::copy_n(reinterpret_cast<const std::byte*>(n.data.data()), n.data.size(),
                                stored.begin());
                    putStream(childFirst, chained, stored);
                }
            }
            b_.firstCluster[childPath] = childFirst;
            const std::u16string name = utf16(n.name);
            const std::size_t nameEntries = (name.size() + 14) / 15;
            std::vector<std::uint8_t> set((2 + nameEntries) * 32, 0);
            set[0] = 0x85;
            // Counts the entries after the first: the stream entry and the name entries.
            set[1] = static_cast<std::uint8_t>(1 + nameEntries);
            storeLe16(&set[4], n.directory ? 0x10 : 0x20);
            storeLe32(&set[8], 0x5B8E5A00);   // created 2025-12-14 11:16:00
            storeLe32(&set[12], 0x5B8E5A00);  // modified
            storeLe32(&set[16], 0x5B8E5A00);  // accessed
            set[32] = 0xC0;
            set[33] = static_cast<std::uint8_t>(0x01 | (noFatChain ? 0x02 : 0));
            set[35] = static_cast<std::uint8_t>(name.size());
            std::uint16_t hash = 0;
            for (char16_t u : name) {
                // The hash uses the same mapping as the table on the volume, so names hash as they
                // stand when that table is the identity.
                const std::uint16_t up = o_.identityUpcase ? u : upcase(u);
                hash = rotate16(hash, static_cast<std::uint8_t>(up & 0xFF));
                hash = rotate16(hash, static_cast<std::uint8_t>(up >> 8));
            }
            storeLe16(&set[36], hash);
            storeLe64(&set[40], validLength);
            storeLe32(&set[52], static_cast<std::uint32_t>(childFirst));
            storeLe64(&set[56], dataLength);
            // Each entry holds 15 units from its byte 2 on, and unused ones stay 0: a name of 20
            // units splits into 15 and 5.
            for (std::size_t k = 0; k < nameEntries; ++k) {
                set[(2 + k) * 32] = 0xC1;
                for (std::size_t u = 0; u < 15 && k * 15 + u < name.size(); ++u)
                    storeLe16(&set[(2 + k) * 32 + 2 + u * 2], name[k * 15 + u]);
            }
            // Must come after the other fields are filled in; bytes 2 and 3 hold the sum itself
            // and are left out.
            std::uint16_t sum = 0;
            for (std::size_t k = 0; k < set.size(); ++k)
                if (k != 2 && k != 3) sum = rotate16(sum, set[k]);
            storeLe16(&set[2], sum);
            b_.entrySet[childPath] = dir.size();  // relative for now
            dir.insert(dir.end(), set.begin(), set.end());
        }
        // The zero padding supplies the end entry, as a type byte of 0 ends the directory.
        dir.resize(bytes, 0);
        std::vector<std::byte> raw(dir.size());
        std::copy_n(reinterpret_cast<const std::byte*>(dir.data()), dir.size(), raw.begin());
        putStream(first, true, raw);
        // Entry sets lie inside one cluster each only when they do not cross a
        // boundary; record their absolute offsets through the chain.
        for (const ExfatNode& n : nodes) {
            const std::string childPath = path.empty() ? n.name : path + "/" + n.name;
            // Walks the chain to the cluster holding the set's start: with 4096-byte clusters,
            // offset 4128 is byte 32 of the second. Directory clusters are allocated in ascending
            // order, so a set that crosses a boundary still continues at the next image byte.
            std::uint64_t rel = b_.entrySet[childPath], c = first;
            while (rel >= b_.bytesPerCluster) rel -= b_.bytesPerCluster, c = fat_[c];
            b_.entrySet[childPath] = b_.clusterOffset(c) + rel;
        }
        (void)isRoot;
        return {first, bytes};
    }

    void writeBootRegion(std::uint64_t firstSector) {
        using namespace exfat_detail;
        const std::uint64_t bps = b_.bytesPerSector;
        std::uint8_t* s = &image_[firstSector * bps];
        std::fill_n(s, 12 * bps, 0);
        s[0] = 0xEB, s[1] = 0x76, s[2] = 0x90;
        std::copy_n("EXFAT   ", 8, s + 3);
        storeLe64(s + 72, volumeSectors_);
        storeLe32(s + 80, static_cast<std::uint32_t>(fatOffsetSectors_));
        storeLe32(s + 84, static_cast<std::uint32_t>(fatLengthSectors_));
        storeLe32(s + 88, static_cast<std::uint32_t>(heapOffsetSectors_));
        storeLe32(s + 92, static_cast<std::uint32_t>(b_.clusterCount));
        storeLe32(s + 96, static_cast<std::uint32_t>(rootCluster_));
        storeLe32(s + 100, 0x1A2B3C4D);
        storeLe16(s + 104, 0x0100);
        s[108] = static_cast<std::uint8_t>(o_.sectorShift);
        s[109] = static_cast<std::uint8_t>(o_.clusterShift);
        s[110] = 1;
        s[111] = 0x80;
        // The boot sector's signature stays at byte 510 whatever the sector size, while the eight
        // extended boot sectors below carry theirs in their last two bytes.
        s[510] = 0x55, s[511] = 0xAA;
        for (std::uint64_t k = 1; k <= 8; ++k) s[k * bps + bps - 2] = 0x55, s[k * bps + bps - 1] = 0xAA;
        std::uint32_t sum = 0;
        // Covers the first 11 sectors. Bytes 106, 107 and 112, the volume flags and percent in
        // use, are left out because they may change without a new checksum.
        for (std::uint64_t i = 0; i < 11 * bps; ++i)
            if (i != 106 && i != 107 && i != 112) sum = rotate32(sum, s[i]);
        // The twelfth sector repeats the sum throughout, 128 times in 512 bytes.
        for (std::uint64_t i = 11 * bps; i < 12 * bps; i += 4) storeLe32(s + i, sum);
    }

    ExfatOptions o_;
    ExfatBuilt b_;
    std::uint64_t volumeSectors_ = 0, fatOffsetSectors_ = 0, fatLengthSectors_ = 0, heapOffsetSectors_ = 0;
    std::uint64_t next_ = 2, rootCluster_ = 0;
    std::vector<std::uint8_t> image_;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint8_t> bitmap_;
};

// Uses a new writer for each image, so that no allocation carries over from an earlier one.
inline ExfatBuilt buildExfat(const std::filesystem::path& path, const std::vector<ExfatNode>& root,
                             const ExfatOptions& options = {}) {
    return ExfatImageWriter(options).write(path, root);
}

}  // namespace tvn::test::fat

namespace tvn::test {
using namespace fat;
}  // namespace tvn::test
