#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tvn::test {

// A small raw disk image holding an ext4 filesystem with data and sparse holes,
// made by mkfs.ext4 from a folder of files (no mount needed). Random-looking
// content keeps compression honest, so an E01 of it spans several 1 MiB segments.
inline std::filesystem::path makeExt4Image(const TempDir& dir, std::uint64_t size = 12u << 20,
                                           std::size_t noiseBytes = 2500000) {
    const auto content = dir / "content";
    std::filesystem::create_directories(content / "docs");
    std::string noise(noiseBytes, '\0');
    std::uint64_t x = 0x243F6A8885A308D3ULL;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    writeFile(content / "noise.bin", noise);
    std::string numbers;
    for (int i = 1; i <= 40000; ++i) numbers += std::to_string(i) + "\n";
    writeFile(content / "docs" / "numbers.txt", numbers);
    const auto raw = dir / "disk.raw";
    writeFile(raw, "");
    std::filesystem::resize_file(raw, size);
    const auto made = runCommand({"mkfs.ext4", "-q", "-F", "-d", content.string(), raw.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    std::filesystem::remove_all(content);
    return raw;
}

// Runs a tool and fails the test with its error output when it fails.
inline void runTool(const std::vector<std::string>& argv) {
    const auto result = runCommand(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err << result.out;
}

}  // namespace tvn::test
