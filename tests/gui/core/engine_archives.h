#pragma once

// Small archives made by the real engine for the library tests of the app's
// core and pages, and the pieces those tests share around them.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_process.h"
#include "support/as_user_words.h"
#include "support/runs_as_root.h"
#include "support/tree_output.h"

namespace tolvane::test {

inline void runOrThrow(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    const auto run = runProgram(argv, dir);
    if (run.status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1] + ": " + run.err);
}

inline std::string payloadOf(const std::string& name) { return "kept for " + name + "\n"; }

// A FAT image (2 MiB unless told) holding one file (payloadOf(name)), archived
// by the engine into work/<name>-out with the archive options given; returns the
// archive folder. As root the engine runs as the test user: the file catalogue
// is only built from an ordinary user's session.
inline std::filesystem::path archiveFatImage(const std::filesystem::path& work, const std::string& name,
                                             const std::string& file,
                                             const std::optional<std::string>& label = std::nullopt,
                                             const std::vector<std::string>& options = {},
                                             unsigned kib = 2048) {
    namespace fs = std::filesystem;
    const fs::path img = work / (name + ".img");
    runOrThrow({"/usr/sbin/mkfs.vfat", "-C", img.string(), std::to_string(kib)}, work);
    writeText(work / file, payloadOf(name));
    runOrThrow({"/usr/bin/mcopy", "-i", img.string(), (work / file).string(), "::/" + file}, work);
    const fs::path out = work / (name + "-out");
    fs::create_directories(out);
    std::vector<std::string> argv{TVN_CLI_PATH, "archive",    "--from-image", img.string(),
                                  "--out",      out.string(), "--zstd-level", "1"};
    if (label) argv.insert(argv.end(), {"--label", *label});
    argv.insert(argv.end(), options.begin(), options.end());
    if (tvn::test::runsAsRoot()) {
        (void)::chown(out.c_str(), ::getpwnam("tolvane-test")->pw_uid, static_cast<gid_t>(-1));
        const std::vector<std::string> asUser = tvn::test::asUserWords("tolvane-test");
        argv.insert(argv.begin(), asUser.begin(), asUser.end());
    }
    runOrThrow(argv, work);
    for (const auto& entry : fs::directory_iterator(out)) return entry.path();
    throw std::runtime_error("the engine wrote no archive for " + name);
}

// Builds base/ready once per build tree, shared by every test process through a
// lock: build(work, ready) fills ready from a scratch folder work, removed after.
inline std::filesystem::path builtOnce(
    const std::filesystem::path& base,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& build) {
    namespace fs = std::filesystem;
    const fs::path ready = base / "ready";
    fs::create_directories(base);
    const int lock = ::open((base / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + base.string());
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (!fs::exists(ready / "done")) {
        const fs::path work = base / "work";
        fs::remove_all(work);
        fs::remove_all(ready);
        fs::create_directories(work);
        // The test user's engine writes below work.
        ::chmod(base.c_str(), 0755);
        ::chmod(work.c_str(), 0755);
        fs::create_directories(ready);
        build(work, ready);
        writeText(ready / "done", "");
        fs::remove_all(work);
    }
    return ready;
}

// Damages a chunk file in place.
inline void flipBytes(const std::filesystem::path& file) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(20);
    io.write("\xFF\x00\xFF\x00\xFF\x00", 6);
}

// Sets the invoking-user variables for the engines this process starts (the
// engine's reading child runs as the user who started the app), and removes
// them again at the end of the scope.
class ActAsInvokingUser {
public:
    explicit ActAsInvokingUser(const passwd* user) : active_(user != nullptr) {
        if (!active_) return;
        ::setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);
        ::setenv("SUDO_GID", std::to_string(user->pw_gid).c_str(), 1);
        ::setenv("SUDO_USER", user->pw_name, 1);
    }
    ~ActAsInvokingUser() {
        if (!active_) return;
        for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) ::unsetenv(name);
    }
    ActAsInvokingUser(const ActAsInvokingUser&) = delete;
    ActAsInvokingUser& operator=(const ActAsInvokingUser&) = delete;

private:
    bool active_;
};

// Archives whose recovery data is not whole, made once per build by the real
// engine: one made with --skip-par2, and one of two pieces (a FAT image a
// little over the 1 GiB piece size) with its recovery data built.
struct RecoveryFixture {
    std::filesystem::path deferred;
    std::filesystem::path twoPieces;
};

inline const RecoveryFixture& recoveryArchives() {
    static const RecoveryFixture fixture = [] {
        const std::filesystem::path ready = test::builtOnce(
            tvn::test::treeOutput(
                std::filesystem::path(TVN_CLI_PATH).parent_path().parent_path().parent_path()) /
                "engine/cli/recovery-fixture",
            [](const std::filesystem::path& work, const std::filesystem::path& into) {
                std::filesystem::copy(
                    test::archiveFatImage(work, "deferred", "notes.txt", std::nullopt, {"--skip-par2"}),
                    into / "deferred", std::filesystem::copy_options::recursive);
                std::filesystem::copy(test::archiveFatImage(work, "two-pieces", "notes.txt", std::nullopt,
                                                            {"--chunk-size-gib", "1"}, (1u << 20) + 1024),
                                      into / "two-pieces", std::filesystem::copy_options::recursive);
            });
        return RecoveryFixture{ready / "deferred", ready / "two-pieces"};
    }();
    return fixture;
}

// Removes the recovery files of the pieces whose names end in one of suffixes.
inline void removeRecoveryOf(const std::filesystem::path& archive, const std::vector<std::string>& pieces) {
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(archive))
        for (const std::string& piece : pieces)
            if (entry.path().extension() == ".par2" &&
                entry.path().filename().string().starts_with("image.img.zst." + piece + "."))
                doomed.push_back(entry.path());
    ASSERT_FALSE(doomed.empty()) << archive;
    for (const std::filesystem::path& file : doomed) std::filesystem::remove(file);
}

}  // namespace tolvane::test
