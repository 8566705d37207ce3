/*
 * Builds a small partitioned disk image with real filesystem tools and reads back which parts of
 * it are in use, as a reference for allocation planning. allocationDisk makes the same files into
 * an ext4 and a FAT16 image and copies both into one MBR disk, keeping the separate images so that
 * tools can inspect each volume by itself. extFreeRanges gives offsets within the ext image, so
 * callers add the partition's offset before comparing them with disk ranges through coveredBytes.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/mtools_tree.h"
#include "support/test_support.h"
#include "util/bad_region.h"

namespace tvn::test {

// A 48 MiB disk with an MBR: an ext4 volume (1 KiB blocks, no lazy groups) at
// 1 MiB and a FAT16 volume at 25 MiB, each filled with a few files. Built once
// per build tree by the mkfs tools; dumpe2fs and fsck.fat describe the volumes.
struct AllocationDisk {
    // The volumes adjoin and fill the disk: 1 + 24 = 25 and 25 + 23 = 48 MiB. The sizes and
    // offsets are repeated as literals in the mkfs, sfdisk and dd calls below, so a change here
    // must be made there too.
    static constexpr std::uint64_t kSize = 48ull << 20;
    static constexpr std::uint64_t kExtOffset = 1ull << 20;
    static constexpr std::uint64_t kExtSize = 24ull << 20;
    static constexpr std::uint64_t kFatOffset = 25ull << 20;
    static constexpr std::uint64_t kFatSize = 23ull << 20;

    std::filesystem::path folder;
    std::filesystem::path disk() const { return folder / "disk.img"; }
    std::filesystem::path ext() const { return folder / "ext.img"; }
    std::filesystem::path fat() const { return folder / "fat.img"; }
};

// The list must not be empty, since its first word names the program in the error. Standard output
// is added to the message as well as standard error.
inline void runOrFail(const std::vector<std::string>& argv) {
    const CommandResult r = runCommand(argv, {}, {"MTOOLS_SKIP_CHECK=1"});
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

inline const AllocationDisk& allocationDisk() {
    // Initialised on the first call in a process and shared afterwards. If building throws, the
    // next call tries again.
    static const AllocationDisk disk{
        sharedFixture("allocation-disk-v2", [](const std::filesystem::path& dir) {
            const auto files = dir / "files";
            std::filesystem::create_directories(files / "docs");
            // The fixed seed makes the file contents repeatable.
            std::mt19937 random(11);
            for (int i = 0; i < 6; ++i) {
                // Sizes run from 150077 to 900077 bytes. All are odd, so every file ends partway
                // through a block.
                std::string bytes((i + 1) * 150000 + 77, '\0');
                for (char& c : bytes) c = static_cast<char>(random());
                writeFile(files / (i % 2 ? "docs" : "") / ("file" + std::to_string(i) + ".bin"), bytes);
            }
            // The -d option fills the volume while it is being made, so nothing has to be mounted.
            runOrFail({"mkfs.ext4", "-q", "-F", "-b", "1024", "-O", "^metadata_csum,^uninit_bg", "-d",
                       files.string(), (dir / "ext.img").string(), "24M"});
            // The size counts 1 KiB blocks: 23552 of them are 23 MiB, the same as kFatSize.
            runOrFail({"mkfs.fat", "-F", "16", "-C", (dir / "fat.img").string(), "23552"});
            copyTreeIntoFat(dir / "fat.img", sortedEntries(files));
            const auto diskImage = dir / "disk.img";
            writeFile(diskImage, "");
            // Growing the file fills it with zeros, which the sparse copies below rely on: they
            // skip zero blocks instead of writing them.
            std::filesystem::resize_file(diskImage, AllocationDisk::kSize);
            // Positions are 512-byte sectors: 2048 is 1 MiB and 49152 is 24 MiB, then 51200 is 25
            // MiB and 47104 is 23 MiB.
            const CommandResult parted =
                runCommand({"sfdisk", "-q", diskImage.string()},
                           "label: dos\nstart=2048, size=49152, type=83\nstart=51200, size=47104, type=6\n");
            if (parted.status != 0) throw std::runtime_error("sfdisk failed: " + parted.err);
            // Without notrunc, dd would cut off the disk beyond the place it seeks to.
            runOrFail({"dd", "if=" + (dir / "ext.img").string(), "of=" + diskImage.string(), "bs=1M",
                       "seek=1", "conv=notrunc,sparse", "status=none"});
            runOrFail({"dd", "if=" + (dir / "fat.img").string(), "of=" + diskImage.string(), "bs=1M",
                       "seek=25", "conv=notrunc,sparse", "status=none"});
        })};
    return disk;
}

// The free blocks dumpe2fs lists for an ext image, as byte ranges of that image.
inline std::vector<BadRegion> extFreeRanges(const std::filesystem::path& image, std::uint64_t& blockSize,
                                            std::uint64_t& freeBlocks, std::uint64_t& blockCount) {
    const CommandResult r = runCommand({"dumpe2fs", image.string()});
    if (r.status != 0) throw std::runtime_error("dumpe2fs failed: " + r.err);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("\nBlock size: +([0-9]+)")))
        throw std::runtime_error("no block size");
    blockSize = std::stoull(m[1]);
    // The leading newline ties the match to the start of a line, so the indented per-group lists
    // of the same name are not taken for the total.
    if (!std::regex_search(r.out, m, std::regex("\nFree blocks: +([0-9]+)")))
        throw std::runtime_error("no free count");
    freeBlocks = std::stoull(m[1]);
    if (!std::regex_search(r.out, m, std::regex("\nBlock count: +([0-9]+)")))
        throw std::runtime_error("no count");
    blockCount = std::stoull(m[1]);
    std::vector<BadRegion> free;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "  Free blocks: ";
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream list(line.substr(key.size()));
        for (std::string item; std::getline(list, item, ',');) {
            // With 1024-byte blocks, "300-302, 310" gives {307200, 3072} and {317440, 1024}. Both
            // ends of a span are included, and stoull skips the space after a comma. A group with
            // an empty list adds nothing.
            const std::size_t dash = item.find('-');
            const std::uint64_t first = std::stoull(item.substr(0, dash));
            const std::uint64_t last = dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
            free.push_back({first * blockSize, (last - first + 1) * blockSize});
        }
    }
    return free;
}

// Bytes of [offset, offset + length) that the ranges cover.
inline std::uint64_t coveredBytes(const std::vector<BadRegion>& ranges, std::uint64_t offset,
                                  std::uint64_t length) {
    std::uint64_t covered = 0;
    for (const BadRegion& r : ranges) {
        const std::uint64_t start = std::max(r.offset, offset);
        const std::uint64_t end = std::min(r.offset + r.length, offset + length);
        // The values are unsigned, so a range outside the window must be skipped or the difference
        // would wrap. Ranges that overlap each other would be counted twice.
        if (end > start) covered += end - start;
    }
    return covered;
}

}  // namespace tvn::test
