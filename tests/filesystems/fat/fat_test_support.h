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

}  // namespace tvn::test::fat

namespace tvn::test {
using namespace fat;
}  // namespace tvn::test
