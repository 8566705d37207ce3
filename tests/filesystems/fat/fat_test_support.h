#pragma once

// Helpers shared by the FAT and exFAT reader tests: walking a reader, reading a
// file through its layout, hashing, and the listings of the peer tools.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesystems/file_image_source.h"
#include "filesystems/reader.h"
#include "support/test_support.h"

// Nested so that helpers of the same name in other test folders (linked into the
// same program) stay distinct symbols; the using-directive keeps test::name.
namespace tvn::test::fat {

inline ImageVolume wholeImageVolume(const ImageSource& source, const std::string& filesystem) {
    ImageVolume volume;
    volume.number = 1;
    volume.length = source.size();
    volume.filesystem = filesystem;
    return volume;
}

// Every entry below the root, depth first, in listing order.
inline std::vector<ImageFile> walkAll(FilesystemReader& reader) {
    std::vector<ImageFile> out;
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& directory) {
        for (const ImageFile& entry : reader.list(directory)) {
            out.push_back(entry);
            if (entry.directory) walk(entry);
        }
    };
    walk(reader.find("/"));
    return out;
}

// The file's bytes as extraction would write them: zeros for zero and
// unavailable pieces, for gaps and after the last extent.
inline std::string readThroughLayout(ImageSource& source, const FileLayout& layout, std::uint64_t size) {
    std::string data(size, '\0');
    std::uint64_t at = 0;
    for (const FileExtent& extent : layout.extents) {
        if (extent.fileOffset != at) throw std::runtime_error("non-contiguous layout");
        if (!extent.zero && !extent.unavailable) {
            for (std::uint64_t done = 0; done < extent.length;) {
                const std::uint64_t piece =
                    std::min<std::uint64_t>(extent.length - done, ImageSource::kMaxRead);
                const auto bytes = source.read(extent.imageOffset + done, piece, true);
                std::memcpy(data.data() + extent.fileOffset + done, bytes.data(), piece);
                done += piece;
            }
        }
        at += extent.length;
    }
    for (const BadRegion& gap : layout.gaps) std::fill_n(data.begin() + gap.offset, gap.length, '\0');
    return data;
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::ostringstream out;
    for (unsigned i = 0; i < length; ++i)
        out << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
    return out.str();
}

// `sha256sum` of files below `root`, keyed by their path relative to it.
inline std::map<std::string, std::string> sha256sumTree(const std::filesystem::path& root) {
    std::vector<std::string> argv{"sha256sum", "--"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) argv.push_back(entry.path().string());
    std::map<std::string, std::string> sums;
    if (argv.size() == 2) return sums;
    const CommandResult result = runCommand(argv);
    if (result.status != 0) throw std::runtime_error("sha256sum failed: " + result.err);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(66);
        sums[std::filesystem::path(path).lexically_relative(root).string()] = line.substr(0, 64);
    }
    return sums;
}

// "d path" and "r path" lines of `fls -r -p`, without the tool's virtual files,
// the exFAT system streams and deleted entries.
inline std::set<std::string> flsListing(const std::filesystem::path& image) {
    const CommandResult result = runCommand({"fls", "-r", "-p", image.string()});
    if (result.status != 0) throw std::runtime_error("fls failed: " + result.err);
    std::set<std::string> out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string head = line.substr(0, tab);
        if (head.find('*') != std::string::npos || head[0] == 'v' || head[0] == 'V') continue;
        const std::string path = line.substr(tab + 1);
        // exFAT system streams that fls shows as files of the root.
        if (path == "$ALLOC_BITMAP" || path == "$UPCASE_TABLE" || path == "$VOLUME_LABEL") continue;
        out.insert(std::string(1, head[0]) + " " + path);
    }
    return out;
}

// The allocated files `tsk_recover` writes out of an image, by their path in
// it, with their bytes.
inline std::map<std::string, std::string> tskRecovered(const std::filesystem::path& image) {
    TempDir out;
    const CommandResult result = runCommand({"tsk_recover", "-a", image.string(), out.path().string()});
    if (result.status != 0) throw std::runtime_error("tsk_recover failed: " + result.err);
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path()))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(out.path()).string()] = readFile(entry.path());
    return files;
}

// Takes out of `issues` the volume's line for clusters in use by no listed
// entry, and returns it ("" where there is none).
inline std::string takeLostClustersLine(std::vector<std::string>& issues) {
    for (auto it = issues.begin(); it != issues.end(); ++it) {
        if (!it->ends_with(" in use by no listed entry: entries may be lost")) continue;
        std::string line = std::move(*it);
        issues.erase(it);
        return line;
    }
    return {};
}

inline std::set<std::string> readerListing(const std::vector<ImageFile>& entries) {
    std::set<std::string> out;
    for (const ImageFile& e : entries) out.insert(std::string(e.directory ? "d " : "r ") + e.path);
    return out;
}

inline void patchFile(const std::filesystem::path& path, std::uint64_t offset,
                      const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot patch " + path.string());
}

inline std::vector<std::uint8_t> le32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline std::vector<std::uint8_t> readBytesAt(const std::filesystem::path& path, std::uint64_t offset,
                                             std::size_t count) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> out(count);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return out;
}

// The raw boot fields a test needs to find FAT entries and clusters in an image.
struct FatGeometry {
    std::uint64_t bytesPerSector, reservedSectors, sectorsPerFat, fatCount, rootEntryCount, clusterBytes;
    static FatGeometry of(const std::filesystem::path& image) {
        const auto b = readBytesAt(image, 0, 512);
        const std::uint64_t spf16 = b[22] | b[23] << 8;
        const std::uint64_t bps = b[11] | b[12] << 8;
        return {bps,
                std::uint64_t(b[14] | b[15] << 8),
                spf16 ? spf16
                      : (std::uint64_t{b[36]} | std::uint64_t{b[37]} << 8 | std::uint64_t{b[38]} << 16 |
                         std::uint64_t{b[39]} << 24),
                b[16],
                std::uint64_t(b[17] | b[18] << 8),
                bps * b[13]};
    }
    // Image offset of the entry of `cluster` in FAT `fat`.
    std::uint64_t entryOffset(unsigned bits, std::uint64_t cluster, unsigned fat = 0) const {
        return (reservedSectors + fat * sectorsPerFat) * bytesPerSector + cluster * bits / 8;
    }
    std::uint64_t dataOffset() const {
        const std::uint64_t rootSectors = (rootEntryCount * 32 + bytesPerSector - 1) / bytesPerSector;
        return (reservedSectors + fatCount * sectorsPerFat + rootSectors) * bytesPerSector;
    }
    std::uint64_t clusterOffset(std::uint64_t cluster) const {
        return dataOffset() + (cluster - 2) * clusterBytes;
    }
};

// The next cluster of `cluster` in the first FAT (0 past the chain's end).
inline std::uint64_t nextCluster(const std::filesystem::path& image, unsigned bits, std::uint64_t cluster) {
    const auto b = readBytesAt(image, FatGeometry::of(image).entryOffset(bits, cluster), 4);
    const std::uint64_t word = bits == 32
                                   ? (b[0] | b[1] << 8 | b[2] << 16 | std::uint64_t{b[3]} << 24) & 0x0FFFFFFF
                                   : std::uint64_t(b[0] | b[1] << 8);
    const std::uint64_t value = bits == 12 ? ((cluster & 1) ? word >> 4 : word & 0xFFF) : word;
    const std::uint64_t end = bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    return value >= end ? 0 : value;
}

// Writes `value` as the entry of `cluster` in FAT `fat` (a FAT12 entry
// shares a byte with its neighbour, which keeps its own half).
inline void setFatEntry(const std::filesystem::path& image, unsigned bits, std::uint64_t cluster,
                        std::uint32_t value, unsigned fat = 0) {
    const std::uint64_t at = FatGeometry::of(image).entryOffset(bits, cluster, fat);
    if (bits == 32) {
        const auto old = readBytesAt(image, at, 4);
        value = (value & 0x0FFFFFFF) | (std::uint32_t{old[3]} & 0xF0) << 24;
        patchFile(image, at, le32Bytes(value));
        return;
    }
    std::uint32_t word = bits == 16 ? value : [&] {
        const auto old = readBytesAt(image, at, 2);
        const std::uint32_t current = old[0] | old[1] << 8;
        return (cluster & 1) ? (current & 0x000F) | (value & 0xFFF) << 4
                             : (current & 0xF000) | (value & 0xFFF);
    }();
    patchFile(image, at, {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)});
}

// Image offset of record `index` of the folder that starts at `first`,
// following its chain through the first FAT.
inline std::uint64_t folderRecordOffset(const std::filesystem::path& image, unsigned bits,
                                        std::uint64_t first, std::uint64_t index) {
    const FatGeometry g = FatGeometry::of(image);
    std::uint64_t cluster = first;
    for (std::uint64_t byte = index * 32; byte >= g.clusterBytes; byte -= g.clusterBytes)
        cluster = nextCluster(image, bits, cluster);
    return g.clusterOffset(cluster) + index * 32 % g.clusterBytes;
}

}  // namespace tvn::test::fat

namespace tvn::test {
using namespace fat;
}  // namespace tvn::test
