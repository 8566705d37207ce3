#pragma once

// FAT images made once per run by mkfs.fat and filled by mcopy, in
// several variants of FAT type, sector size and cluster size.

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filesystems/fat/fat_test_support.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"

// Nested so that helpers of the same name in other test folders (linked into the
// same program) stay distinct symbols; the using-directive keeps test::name.
namespace tvn::test::fat {

struct FatImage {
    std::string label;
    std::filesystem::path image;
    std::filesystem::path source;  // the tree copied into the image
    unsigned bits = 0;
    std::uint32_t clusterBytes = 0;
};

inline void runToolOrThrow(const std::vector<std::string>& argv) {
    const CommandResult r = runCommand(argv, {}, {"MTOOLS_SKIP_CHECK=1"});
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

inline std::string patternBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// The tree every image holds: long and non-ASCII names, deep folders, an empty
// file and folder, attributes, case flags, a multi-cluster directory, and files
// of exactly one cluster and of one cluster plus a byte.
inline void writeFatSourceTree(const std::filesystem::path& root, std::uint32_t clusterBytes) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "d1/d2/d3/d4/d5/d6/d7/d8");
    fs::create_directories(root / "Empty Folder");
    fs::create_directories(root / "many");
    writeFile(root / "Long File Name with spaces.txt", "long\n");
    writeFile(root / "Ünïcødé ñame — 日本.txt", "unicode\n");
    writeFile(root / "d1/d2/d3/d4/d5/d6/d7/d8/leaf.txt", "deep leaf\n");
    writeFile(root / "empty.dat", "");
    for (const char* name :
         {"readonly.txt", "hidden.txt", "system.txt", "lower.txt", "UPPER.TXT", "MiXed.Txt", "100%.txt"})
        writeFile(root / name, std::string("content of ") + name + "\n");
    writeFile(root / "one-cluster.bin", patternBytes(clusterBytes, 1));
    writeFile(root / "cluster-plus-one.bin", patternBytes(clusterBytes + 1, 2));
    writeFile(root / "big.bin", patternBytes(200 * 1024 + 17, 3));
    for (int i = 0; i < 300; ++i)
        writeFile(root / "many" / ("file-" + std::to_string(i) + ".txt"), std::to_string(i));
}

struct FatVariant {
    std::string label;
    std::uint64_t bytes;
    std::vector<std::string> mkfsArguments;
    unsigned bits;
};

// `<label>.img` in `folder`, made by mkfs.fat with the variant's arguments and
// filled by mcopy, in name order, from `src-<label>`, which writeFatSourceTree makes for its
// cluster size; three files get the read-only, hidden and system attributes.
inline void buildFatImage(const std::filesystem::path& folder, const FatVariant& v) {
    FatImage out{v.label, folder / (v.label + ".img"), folder / ("src-" + v.label), v.bits, 0};
    std::filesystem::resize_file((writeFile(out.image, ""), out.image), v.bytes);
    std::vector<std::string> mkfs{"mkfs.fat"};
    mkfs.insert(mkfs.end(), v.mkfsArguments.begin(), v.mkfsArguments.end());
    mkfs.push_back(out.image.string());
    runToolOrThrow(mkfs);
    const auto boot = readBytesAt(out.image, 0, 512);
    out.clusterBytes = (boot[11] | boot[12] << 8) * boot[13];
    writeFatSourceTree(out.source, out.clusterBytes);
    copyTreeIntoFat(out.image, sortedEntries(out.source));
    for (const auto& [flag, name] :
         {std::pair{"+r", "readonly.txt"}, {"+h", "hidden.txt"}, {"+s", "system.txt"}})
        runToolOrThrow({"mattrib", "-i", out.image.string(), flag, std::string("::/") + name});
}

// Images of several variants, built once per run under the shared fixture
// folder `name`.
class FatFixture {
public:
    FatFixture(const std::string& name, std::vector<FatVariant> variants) {
        folder_ = sharedFixture(name, [&](const std::filesystem::path& folder) {
            for (const FatVariant& v : variants) buildFatImage(folder, v);
        });
        for (const FatVariant& v : variants) {
            FatImage image{v.label, folder_ / (v.label + ".img"), folder_ / ("src-" + v.label), v.bits, 0};
            const auto boot = readBytesAt(image.image, 0, 512);
            image.clusterBytes = (boot[11] | boot[12] << 8) * boot[13];
            images_.push_back(image);
        }
    }
    const std::vector<FatImage>& images() const { return images_; }
    const FatImage& image(const std::string& label) const {
        for (const FatImage& i : images_)
            if (i.label == label) return i;
        throw std::runtime_error("no fixture image " + label);
    }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::vector<FatImage> images_;
};

// Built on first use, shared by every test of the program: several FAT types,
// sector sizes and cluster sizes.
inline const FatFixture& fatFixture() {
    static const FatFixture fixture(
        "fat-v2", {
                      {"fat12-512x4", 4ull << 20, {"-F", "12", "-S", "512", "-s", "4"}, 12},
                      {"fat12-1024x1", 3ull << 20, {"-F", "12", "-S", "1024", "-s", "1"}, 12},
                      {"fat16-512x2", 16ull << 20, {"-F", "16", "-S", "512", "-s", "2"}, 16},
                      {"fat16-4096x1", 64ull << 20, {"-F", "16", "-S", "4096", "-s", "1"}, 16},
                      {"fat32-512x1", 40ull << 20, {"-F", "32", "-S", "512", "-s", "1"}, 32},
                      {"fat32-512x8", 300ull << 20, {"-F", "32", "-S", "512", "-s", "8"}, 32},
                      {"fat32-4096x1", 300ull << 20, {"-F", "32", "-S", "4096", "-s", "1"}, 32},
                  });
    return fixture;
}

}  // namespace tvn::test::fat

namespace tvn::test {
using namespace fat;
}  // namespace tvn::test
