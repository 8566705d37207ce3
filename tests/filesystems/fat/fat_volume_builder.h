#pragma once

// Fills a FAT32 volume fresh from mkfs.fat with many small files, writing only
// directories and the FATs: file data stays sparse (zeros). Used for volumes
// with millions of clusters in use, which mcopy would take far too long to fill.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

// Nested so that helpers of the same name in other test folders (linked into the
// same program) stay distinct symbols; the using-directive keeps test::name.
namespace tvn::test::fat {

struct FatFill {
    unsigned directories = 8;
    unsigned filesPerDirectory = 1000;
    unsigned clustersPerFile = 1;
    std::uint32_t fileBytes = 1;  // must need exactly clustersPerFile clusters
    bool longNames = false;       // give every file a long name as well (ASCII)
};

namespace fat_builder_detail {

inline std::uint8_t shortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// The long-name records of an ASCII name, in on-disk order (last part first).
inline std::vector<std::uint8_t> longNameRecords(const std::string& name, std::uint8_t checksum) {
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::size_t parts = (name.size() + 12) / 13;
    std::vector<std::uint8_t> out(parts * 32, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        std::uint8_t* r = &out[(parts - 1 - p) * 32];
        r[0] = static_cast<std::uint8_t>((p + 1) | (p + 1 == parts ? 0x40 : 0));
        r[11] = 0x0F;
        r[13] = checksum;
        for (int k = 0; k < 13; ++k) {
            const std::size_t i = p * 13 + k;
            const std::uint16_t unit =
                i < name.size() ? static_cast<unsigned char>(name[i]) : (i == name.size() ? 0 : 0xFFFF);
            storeLe16(r + kOffsets[k], unit);
        }
    }
    return out;
}

}  // namespace fat_builder_detail

// Fills the volume; returns the number of clusters in use afterwards.
inline std::uint64_t fillFat32(const std::filesystem::path& image, const FatFill& fill) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<std::uint8_t> boot(512);
    f.read(reinterpret_cast<char*>(boot.data()), 512);
    const std::uint64_t bps = loadLe16(&boot[11]), spc = boot[13], reserved = loadLe16(&boot[14]),
                        fats = boot[16];
    const std::uint64_t spf = loadLe32(&boot[36]), total = loadLe32(&boot[32]), root = loadLe32(&boot[44]);
    const std::uint64_t fsInfo = loadLe16(&boot[48]);
    if (loadLe16(&boot[22]) != 0 || root != 2) throw std::runtime_error("not a fresh FAT32 volume");
    const std::uint64_t clusterBytes = bps * spc;
    const std::uint64_t dataOffset = (reserved + fats * spf) * bps;
    const std::uint64_t clusterCount = (total - reserved - fats * spf) / spc;
    if ((fill.fileBytes + clusterBytes - 1) / clusterBytes != fill.clustersPerFile)
        throw std::runtime_error("file size does not match its cluster count");

    std::vector<std::uint32_t> fat(clusterCount + 2, 0);
    fat[0] = 0x0FFFFFF8;
    fat[1] = 0x0FFFFFFF;
    std::uint64_t nextFree = 3;  // cluster 2 is the root
    fat[2] = 0x0FFFFFFF;
    const auto allocate = [&](std::uint64_t count) {
        if (nextFree + count > clusterCount + 2) throw std::runtime_error("volume too small for the fill");
        const std::uint64_t first = nextFree;
        for (std::uint64_t c = first; c + 1 < first + count; ++c) fat[c] = static_cast<std::uint32_t>(c + 1);
        fat[first + count - 1] = 0x0FFFFFFF;
        nextFree += count;
        return static_cast<std::uint32_t>(first);
    };
    const auto record = [](std::uint8_t* r, std::string_view name11, std::uint8_t attributes,
                           std::uint32_t cluster, std::uint32_t size) {
        std::copy_n(name11.begin(), 11, r);
        r[11] = attributes;
        storeLe16(r + 22, 0x5A00);  // 11:16:00
        storeLe16(r + 24, 0x5B8E);  // 2025-12-14
        storeLe16(r + 20, static_cast<std::uint16_t>(cluster >> 16));
        storeLe16(r + 26, static_cast<std::uint16_t>(cluster));
        storeLe32(r + 28, size);
    };
    const auto writeAt = [&](std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const auto clusterOffset = [&](std::uint64_t c) { return dataOffset + (c - 2) * clusterBytes; };

    std::vector<std::uint8_t> rootBytes(clusterBytes, 0);
    if ((fill.directories + 1) * 32 > clusterBytes)
        throw std::runtime_error("too many directories for one cluster");
    const std::uint64_t recordsPerFile = fill.longNames ? 4 : 1;  // names up to 39 characters
    const std::uint64_t directoryBytes = (fill.filesPerDirectory * recordsPerFile + 3ull) * 32;
    const std::uint64_t directoryClusters = (directoryBytes + clusterBytes - 1) / clusterBytes;
    for (unsigned d = 0; d < fill.directories; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "DIR%05u   ", d % 100000);
        const std::uint32_t first = allocate(directoryClusters);
        record(&rootBytes[d * 32], name, 0x10, first, 0);
        std::vector<std::uint8_t> dir(directoryClusters * clusterBytes, 0);
        record(&dir[0], ".          ", 0x10, first, 0);
        record(&dir[32], "..         ", 0x10, 0, 0);
        std::size_t at = 64;
        for (unsigned i = 0; i < fill.filesPerDirectory; ++i) {
            std::snprintf(name, sizeof name, "F%07uBIN", i % 10000000);
            if (fill.longNames) {
                const std::string longName =
                    "document number " + std::to_string(i) + " of folder " + std::to_string(d) + ".txt";
                const auto records = fat_builder_detail::longNameRecords(
                    longName.substr(0, 39),
                    fat_builder_detail::shortNameChecksum(reinterpret_cast<const std::uint8_t*>(name)));
                std::copy(records.begin(), records.end(), dir.begin() + static_cast<std::ptrdiff_t>(at));
                at += records.size();
            }
            record(&dir[at], name, 0x20, allocate(fill.clustersPerFile), fill.fileBytes);
            at += 32;
        }
        writeAt(clusterOffset(first), dir);
    }
    writeAt(clusterOffset(2), rootBytes);
    std::vector<std::uint8_t> fatBytes(fat.size() * 4);
    for (std::size_t i = 0; i < fat.size(); ++i) storeLe32(&fatBytes[i * 4], fat[i]);
    for (std::uint64_t k = 0; k < fats; ++k) writeAt((reserved + k * spf) * bps, fatBytes);
    // Free count and next-free hint unknown, so checkers recount them.
    writeAt(fsInfo * bps + 488, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    if (!f) throw std::runtime_error("cannot fill " + image.string());
    return nextFree - 2;
}

}  // namespace tvn::test::fat

namespace tvn::test {
using namespace fat;
}  // namespace tvn::test
