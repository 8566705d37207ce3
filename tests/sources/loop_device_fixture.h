#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tvn::test {

// A loop device attached to a file for the life of the object (losetup).
// attached() is false, with the reason in error(), when this machine cannot
// create loop devices; tests then skip.
class LoopDevice {
public:
    // Writes size bytes of a fixed pseudo-random pattern to file (or leaves it
    // sparse) and attaches it with the given logical sector size (0: the default).
    LoopDevice(const std::filesystem::path& file, std::uint64_t size, unsigned sectorSize = 0,
               bool sparse = false) {
        if (sparse) {
            std::ofstream(file, std::ios::binary).close();
            std::filesystem::resize_file(file, size);
        } else {
            std::vector<char> bytes(size);
            std::uint64_t x = 0x9E3779B97F4A7C15ULL;
            for (auto& b : bytes) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b = static_cast<char>(x);
            }
            std::ofstream(file, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        std::vector<std::string> argv{"losetup", "-f", "--show"};
        if (sectorSize != 0) {
            argv.push_back("--sector-size");
            argv.push_back(std::to_string(sectorSize));
        }
        argv.push_back(file.string());
        const auto result = runCommand(argv);
        if (result.status != 0 || result.out.empty()) {
            error_ = "loop devices cannot be created here (losetup: " + result.err + ")";
            return;
        }
        path_ = result.out.substr(0, result.out.find('\n'));
    }
    ~LoopDevice() {
        if (!path_.empty()) runCommand({"losetup", "-d", path_.string()});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    std::string name() const { return path_.filename().string(); }

private:
    std::filesystem::path path_;
    std::string error_;
};

}  // namespace tvn::test
