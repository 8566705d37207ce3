#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sources/loop_device_fixture.h"
#include "support/test_support.h"

namespace tvn::test {

// Every line of a porcelain run as JSON; a line that is not JSON fails the test.
inline std::vector<nlohmann::json> porcelainLines(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        try {
            events.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not JSON: " << line << ": " << error.what();
        }
    }
    return events;
}

// The events of one name, in order.
inline std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& events, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& e : events)
        if (e.value("e", "") == name) found.push_back(e);
    return found;
}

// The kernel's diskseq of a whole disk, which the engine uses as its disk number.
inline int diskNumberOf(const std::string& kernelName) {
    return std::stoi(readFile("/sys/block/" + kernelName + "/diskseq"));
}

// A loop device carrying one ext4 filesystem mounted on a folder for the life
// of the object. ready() is false, with the reason in error(), when loop devices
// cannot be made here.
class MountedLoopFilesystem {
public:
    MountedLoopFilesystem(const std::filesystem::path& dir, std::uint64_t size)
        : mountPoint_(dir / "mnt"), loop_(dir / "fs.img", size, 0, true) {
        if (!loop_.attached()) {
            error_ = loop_.error();
            return;
        }
        const auto made = runCommand({"mkfs.ext4", "-q", "-F", loop_.path().string()});
        if (made.status != 0) {
            error_ = "mkfs.ext4: " + made.err;
            return;
        }
        std::filesystem::create_directories(mountPoint_);
        if (::mount(loop_.path().c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) != 0) {
            error_ = "mount of an ext4 loop device failed";
            return;
        }
        mounted_ = true;
    }
    ~MountedLoopFilesystem() {
        if (mounted_) ::umount(mountPoint_.c_str());
    }
    MountedLoopFilesystem(const MountedLoopFilesystem&) = delete;
    MountedLoopFilesystem& operator=(const MountedLoopFilesystem&) = delete;

    bool ready() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }
    int diskNumber() const { return diskNumberOf(loop_.name()); }

private:
    std::filesystem::path mountPoint_;
    LoopDevice loop_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace tvn::test
