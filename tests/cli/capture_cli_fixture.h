#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "capture/archive_options.h"
#include "sources/loop_device_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn::test {

// An image file captured with quick settings: zstd level 1 on two threads,
// chunks of 32 MiB in frames of 4 MiB, 5 % recovery data.
inline ArchiveOptions quickImageCapture(const std::filesystem::path& image, const std::filesystem::path& out,
                                        const std::string& label) {
    constexpr std::uint64_t kMiB = 1u << 20;
    ArchiveOptions o;
    o.sourceImage = image;
    o.outputDirectory = out;
    o.label = label;
    o.zstdLevel = 1;
    o.zstdThreads = 2;
    o.chunkSizeBytes = 32 * kMiB;
    o.frameSpanBytes = 4 * kMiB;
    o.par2RedundancyPercent = 5;
    return o;
}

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
inline std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& events,
                                               const std::string& name) {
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

#include <pwd.h>
#include <unistd.h>

#include <regex>

namespace tvn::test {

// Deterministic bytes that compress like a real disk: stretches of noise,
// repeated text and zeros.
inline std::string diskLikeBytes(std::uint64_t size, std::uint32_t seed = 7) {
    std::string bytes(size, '\0');
    for (std::uint64_t at = 0; at < size; at += 1 << 20) {
        const std::uint64_t end = std::min<std::uint64_t>(size, at + (1 << 20));
        const std::uint64_t kind = (at >> 20) % 3;
        for (std::uint64_t i = at; i < end; ++i) {
            if (kind == 0) {
                seed = seed * 1103515245u + 12345u;
                bytes[i] = static_cast<char>(seed >> 23);
            } else if (kind == 1) {
                bytes[i] = "archived drive text "[i % 20];
            }
        }
    }
    return bytes;
}

inline std::string sha256Of(const std::filesystem::path& file) {
    const auto result = runCommand({"sha256sum", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 64);
}

// The one archive directory a capture made under out.
inline std::filesystem::path onlyArchiveIn(const std::filesystem::path& out) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        if (entry.is_directory()) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u) << out;
    return found.empty() ? out : found.front();
}

// A manifest value as written: key = "text" or key = number.
inline std::string manifestValue(const std::filesystem::path& archive, const std::string& key) {
    const std::string text = readFile(archive / "manifest.toml");
    std::smatch match;
    if (std::regex_search(text, match, std::regex("\n" + key + " = \"?([^\"\n]*)\"?\n"))) return match[1];
    return {};
}

// The chunk file names in manifest order.
inline std::vector<std::string> manifestChunks(const std::filesystem::path& archive) {
    const std::string text = readFile(archive / "manifest.toml");
    std::vector<std::string> names;
    const std::regex filename("\nfilename = \"([^\"]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), filename); it != std::sregex_iterator();
         ++it)
        names.push_back((*it)[1]);
    return names;
}

// SHA-256 of the chunks decoded by the zstd tool, in manifest order.
inline std::string decodedImageSha256(const std::filesystem::path& archive) {
    std::string script = "set -e; cd '" + archive.string() + "'; { ";
    for (const auto& name : manifestChunks(archive)) script += "zstd -dcq -- '" + name + "'; ";
    script += "} | sha256sum";
    const auto result = runCommand({"sh", "-c", script});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 64);
}

// The standard tools' checks of a finished archive: the inventory, every chunk's
// PAR2 set, the decoded image against the manifest, and the engine's own verify.
inline void expectCompleteArchive(const std::filesystem::path& archive, const std::string& sourceSha256) {
    const auto inventory =
        runCommand({"env", "-C", archive.string(), "sha256sum", "--quiet", "-c", "MANIFEST.sha256"});
    EXPECT_EQ(inventory.status, 0) << inventory.out << inventory.err;
    const auto chunks = manifestChunks(archive);
    EXPECT_FALSE(chunks.empty());
    for (const auto& chunk : chunks) {
        const auto par2 =
            runCommand({"env", "-C", archive.string(), "par2", "verify", "-q", chunk + ".par2"});
        EXPECT_EQ(par2.status, 0) << chunk << ": " << par2.out;
    }
    EXPECT_EQ(manifestValue(archive, "raw_image_sha256"), sourceSha256);
    EXPECT_EQ(decodedImageSha256(archive), sourceSha256);
    EXPECT_EQ(readFile(archive / "ARCHIVE_STATUS.txt").substr(0, 15), "state=complete\n");
    EXPECT_FALSE(std::filesystem::exists(archive / "capture-state.toml"));
    const auto verify = runCommand({cliPath(), "verify", archive.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// Opens a test's temporary folder to the unprivileged test user and gives it
// `folder` inside, so a capture run as that user can read its inputs and write there.
inline void giveToTestUser(const TempDir& dir, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    if (!tvn::test::runsAsRoot()) return;  // the captures run as this user, who owns the folder already
    const passwd* user = ::getpwnam("tolvane-test");
    ASSERT_NE(user, nullptr) << "the user tolvane-test is missing; run scripts/setup";
    ASSERT_EQ(::chown(folder.c_str(), user->pw_uid, user->pw_gid), 0);
    ::chmod(dir.path().c_str(), 0755);
}

}  // namespace tvn::test
