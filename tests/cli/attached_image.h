#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tvn::test {

// An existing image file attached as a loop device for the life of the object,
// with its disk number (the kernel's diskseq). attached() is false, with the
// reason in error(), when this machine cannot create loop devices.
class AttachedImage {
public:
    explicit AttachedImage(const std::filesystem::path& file, unsigned sectorSize = 0) {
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
        device_ = result.out.substr(0, result.out.find('\n'));
        number_ = std::stoi(readFile("/sys/block/" + device_.filename().string() + "/diskseq"));
    }
    ~AttachedImage() {
        if (!device_.empty()) runCommand({"losetup", "-d", device_.string()});
    }
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    bool attached() const { return !device_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& device() const { return device_; }
    int number() const { return number_; }

private:
    std::filesystem::path device_;
    int number_ = -1;
    std::string error_;
};

// A sparse file of size bytes.
inline void makeSparseFile(const std::filesystem::path& file, std::uintmax_t size) {
    writeFile(file, "");
    std::filesystem::resize_file(file, size);
}

}  // namespace tvn::test
