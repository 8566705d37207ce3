#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sources/sysdisk/whole_disk.h"
#include "support/test_support.h"

extern char** environ;

namespace tvn::test {

// A sparse image file with a partition table written by sfdisk, attached as a
// loop device with its partitions known to the kernel (partition scan, else
// partx or addpart), detached at the end. attached() is false, with the missing
// capability in error(), when this kernel offers no loop devices or no loop
// partitions.
class PartitionedLoopDisk {
public:
    // script is sfdisk input; partitionCount partitions are expected. An empty
    // script leaves the image without a partition table.
    PartitionedLoopDisk(const std::filesystem::path& image, std::uint64_t size, const std::string& script,
                        int partitionCount) {
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, size);
        if (!script.empty()) {
            const auto table = runCommand({"sfdisk", "--quiet", image.string()}, script);
            if (table.status != 0) throw std::runtime_error("sfdisk failed: " + table.err);
        }
        const auto attach = runCommand({"losetup", "-f", "--show", "-P", image.string()});
        if (attach.status != 0 || attach.out.empty()) {
            error_ = "loop devices cannot be created here (losetup: " + attach.err + ")";
            return;
        }
        path_ = attach.out.substr(0, attach.out.find('\n'));
        if (partitionCount > 0 && !havePartitions(partitionCount)) {
            runCommand({"partx", "-a", path_.string()});
            if (!havePartitions(partitionCount)) addPartitions();
            if (!havePartitions(partitionCount)) {
                error_ = "the kernel does not expose partitions of loop devices";
                return;
            }
        }
        const auto number = sysdisk::wholeDiskNumberFromName(name());
        if (!number) throw std::runtime_error(name() + " publishes no diskseq");
        number_ = *number;
    }
    ~PartitionedLoopDisk() {
        if (!path_.empty()) runCommand({"losetup", "-d", path_.string()});
    }
    PartitionedLoopDisk(const PartitionedLoopDisk&) = delete;
    PartitionedLoopDisk& operator=(const PartitionedLoopDisk&) = delete;

    bool attached() const { return error_.empty() && !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    std::string name() const { return path_.filename().string(); }
    std::int32_t number() const { return number_; }
    std::string partitionName(int index) const { return name() + "p" + std::to_string(index); }
    std::filesystem::path partitionPath(int index) const { return "/dev/" + partitionName(index); }
    // The partition's first byte on the disk, from sysfs.
    std::uint64_t partitionOffset(int index) const {
        return std::stoull(readFile("/sys/class/block/" + partitionName(index) + "/start")) * 512;
    }

private:
    // The kernel knows every partition (sysfs) and its device node exists.
    bool havePartitions(int count) const {
        for (int i = 1; i <= count; ++i)
            if (!std::filesystem::exists("/sys/class/block/" + partitionName(i))) return false;
        for (int i = 1; i <= count; ++i) {
            for (int wait = 0; wait < 100 && !std::filesystem::exists(partitionPath(i)); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!std::filesystem::exists(partitionPath(i))) return false;
        }
        return true;
    }
    void addPartitions() {
        const auto dump = runCommand({"sfdisk", "--dump", path_.string()});
        std::istringstream lines(dump.out);
        std::string line;
        int index = 0;
        while (std::getline(lines, line)) {
            const auto start = line.find("start=");
            const auto size = line.find("size=");
            if (line.rfind(path_.string(), 0) != 0 || start == std::string::npos || size == std::string::npos)
                continue;
            ++index;
            runCommand({"addpart", path_.string(), std::to_string(index),
                        std::to_string(std::stoull(line.substr(start + 6))),
                        std::to_string(std::stoull(line.substr(size + 5)))});
        }
    }

    std::filesystem::path path_;
    std::string error_;
    std::int32_t number_ = -1;
};

// True when something is mounted exactly at that path in this mount namespace.
inline bool isMountPoint(const std::filesystem::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    const std::string needle = " " + path.string() + " ";
    while (std::getline(table, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// This process's mount table written to `file`, with the mount at `mountPoint`
// shown at `shownAs`: a table read just before that mount's path changed.
inline void writeMountTableShowing(const std::filesystem::path& file, const std::filesystem::path& mountPoint,
                                   const std::filesystem::path& shownAs) {
    std::ifstream table("/proc/self/mountinfo");
    std::string text;
    const std::string needle = " " + mountPoint.string() + " ";
    for (std::string line; std::getline(table, line);) {
        if (const std::size_t at = line.find(needle); at != std::string::npos)
            line.replace(at, needle.size(), " " + shownAs.string() + " ");
        text += line + "\n";
    }
    writeFile(file, text);
}

// A filesystem mounted for the life of the object. If it is still mounted at the
// end (whoever mounted it last), it is unmounted.
class ScopedMount {
public:
    ScopedMount(const std::filesystem::path& device, const std::filesystem::path& mountPoint,
                const std::vector<std::string>& extra = {})
        : mountPoint_(mountPoint) {
        std::filesystem::create_directories(mountPoint);
        std::vector<std::string> argv{"mount"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(device.string());
        argv.push_back(mountPoint.string());
        result_ = runCommand(argv);
    }
    ~ScopedMount() {
        for (int i = 0; i < 8 && isMountPoint(mountPoint_); ++i) runCommand({"umount", mountPoint_.string()});
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    bool mounted() const { return result_.status == 0; }
    std::string error() const { return result_.err; }

private:
    std::filesystem::path mountPoint_;
    CommandResult result_;
};

// A process whose working directory is inside a folder, which keeps the
// filesystem there busy; killed at the end.
class BusyProcess {
public:
    explicit BusyProcess(const std::filesystem::path& workingDirectory) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char sleep[] = "sleep";
        char seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        if (posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child changes directory before exec; wait until it has.
        for (int i = 0; i < 250 && pid_ > 0; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/cwd", ec) ==
                workingDirectory)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~BusyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BusyProcess(const BusyProcess&) = delete;
    BusyProcess& operator=(const BusyProcess&) = delete;

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Two partitions of 8 MiB in a 20 MiB image, each with ext4, the way every test
// of a held source starts.
inline constexpr const char* kTwoPartitionScript = "label: gpt\n,8MiB\n,8MiB\n";
inline constexpr std::uint64_t kTwoPartitionImageBytes = 20 * 1024 * 1024;

inline void makeExt4(const std::filesystem::path& device) {
    const auto made = runCommand({"mkfs.ext4", "-q", "-F", device.string()});
    if (made.status != 0) throw std::runtime_error("mkfs.ext4 failed: " + made.err);
}

}  // namespace tvn::test
