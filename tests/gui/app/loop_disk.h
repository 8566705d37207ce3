#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/test_process.h"
#include "support/runs_as_root.h"

namespace tolvane::test {

// A small image file attached as a loop device for the life of the object,
// which the engine lists as a drive (bus "Disk Image"). attached() is false,
// with the reason in why(), when this machine cannot attach one.
class LoopDisk {
public:
    explicit LoopDisk(std::uint64_t size) {
        const auto image = dir_ / "disk.img";
        {
            std::ofstream out(image, std::ios::binary);
            std::string block(4096, '\0');
            for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
                for (std::size_t i = 0; i < block.size(); i += 64)
                    block[i] = static_cast<char>((offset / 4096) & 0x7f);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        if (!tvn::test::runsAsRoot()) {
            why_ = "attaching a loop device needs root";
            return;
        }
        const std::string losetup =
            std::filesystem::exists("/usr/sbin/losetup") ? "/usr/sbin/losetup" : "/sbin/losetup";
        const auto run = runProgram({losetup, "-f", "--show", image.string()}, dir_.path());
        if (run.status != 0 || run.out.empty()) {
            why_ = "loop devices cannot be created here (losetup: " + run.err + ")";
            return;
        }
        device_ = run.out.substr(0, run.out.find('\n'));
        losetup_ = losetup;
        std::ifstream seq("/sys/block/" + device_.filename().string() + "/diskseq");
        if (!(seq >> diskSequence_)) why_ = "the kernel gives loop devices no disk sequence number";
    }
    ~LoopDisk() {
        if (!device_.empty()) runProgram({losetup_, "-d", device_.string()}, dir_.path());
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool attached() const { return !device_.empty() && why_.empty(); }
    const std::string& why() const { return why_; }
    const std::filesystem::path& device() const { return device_; }
    // The engine's drive number of the device.
    std::int64_t number() const { return diskSequence_; }

private:
    TempDir dir_;
    std::filesystem::path device_;
    std::string losetup_;
    std::string why_;
    std::int64_t diskSequence_ = -1;
};

}  // namespace tolvane::test
