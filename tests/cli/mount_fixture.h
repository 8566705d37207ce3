#pragma once

// What the mount tests share: the sample disk's archive, the test user, and
// looks at loop devices and the mount table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn::mount_test {

namespace fs = std::filesystem;

inline std::string trimmedJq(const std::string& out, const std::string& filter) {
    const test::CommandResult result = test::runCommand({"jq", "-r", filter}, out);
    EXPECT_EQ(result.status, 0) << result.err << out;
    std::string text = result.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A field of the porcelain `mounted` event.
inline std::string mountedField(const std::string& out, const std::string& field) {
    return trimmedJq(out, "select(.e == \"mounted\") | " + field);
}

// Why mount cannot be tested here; empty when it can.
inline std::string missingKernelFeature() {
    if (!tvn::test::runsAsRoot()) return "mounting needs root";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "this kernel offers no /dev/loop-control";
    ::close(control);
    if (test::readFile("/proc/filesystems").find("\text4\n") == std::string::npos)
        return "this kernel cannot mount ext4";
    return {};
}

// Loop devices whose backing file's path starts with `prefix` (an image, or a
// folder with a trailing separator).
inline std::vector<std::string> loopsBackedBy(const fs::path& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        const fs::path backing = entry.path() / "loop" / "backing_file";
        if (!fs::exists(backing)) continue;
        if (test::readFile(backing).rfind(prefix.string(), 0) == 0)
            names.push_back(entry.path().filename().string());
    }
    return names;
}

inline bool mounted(const std::string& point) {
    return test::readFile("/proc/self/mountinfo").find(" " + point + " ") != std::string::npos;
}

// The per-mount options of a mount point (the sixth field of its mountinfo line).
inline std::string mountOptionsOf(const std::string& point) {
    std::istringstream lines(test::readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, where, options;
        if (fields >> id >> parent >> numbers >> root >> where >> options && where == point) return options;
    }
    return {};
}

inline bool hasOption(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// The archive of the sample disk (an MBR with one ext4 partition holding
// hello.txt and blob.bin, whose sources lie beside the archive in src/),
// readable by everyone; made once per test process.
inline const fs::path& sampleArchive() {
    static const test::TempDir root;
    static const fs::path archive = [] {
        const fs::path dir = root.path();
        fs::create_directories(dir / "src");
        test::writeFile(dir / "src" / "hello.txt", "hello from the old disk\n");
        std::string blob(300000, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 3);
        test::writeFile(dir / "src" / "blob.bin", blob);
        const std::string script =
            "set -e; cd \"$1\"; truncate -s 16M disk.img; parted -s disk.img mklabel msdos mkpart primary "
            "ext4 1MiB 15MiB; truncate -s 14M fs.img; mkfs.ext4 -q -d src fs.img; "
            "dd if=fs.img of=disk.img bs=1M seek=1 conv=notrunc status=none";
        const test::CommandResult made = test::runCommand({"sh", "-c", script, "sh", dir.string()});
        if (made.status != 0) return fs::path();
        const test::CommandResult archived =
            test::engine({"archive", "--from-image", (dir / "disk.img").string(), "--out",
                          (dir / "out").string(), "--zstd-level", "1", "--skip-par2"});
        if (archived.status != 0) return fs::path();
        fs::path found;
        for (const auto& entry : fs::directory_iterator(dir / "out")) found = entry.path();
        // Runs on behalf of a user read the archive as that user.
        ::chmod(dir.c_str(), 0755);
        test::runCommand({"chmod", "-R", "a+rX", (dir / "out").string()});
        return found;
    }();
    return archive;
}

inline fs::path sampleSource(const std::string& name) {
    return sampleArchive().parent_path().parent_path() / "src" / name;
}

// A user a root engine acts for, as sudo or pkexec names them to it.
struct TestUser {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;

    std::vector<std::string> sudoEnvironment() const {
        return {"SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(gid), "SUDO_USER=" + name};
    }
    // Runs a program as the user itself.
    test::CommandResult run(const std::vector<std::string>& argv) const {
        return test::runCommand(test::asUser(name, argv));
    }
};

inline std::optional<TestUser> accountNamed(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    return TestUser{name, pw->pw_uid, pw->pw_gid};
}

inline std::optional<TestUser> mountTestUser() { return accountNamed("tolvane-test"); }

// How the root engine learns who it acts for.
enum class Caller { sudo, pkexec };

inline const char* callerName(Caller caller) { return caller == Caller::sudo ? "sudo" : "pkexec"; }

// The start of an argument vector that runs what follows without the
// variables that name a caller to a root engine.
inline std::vector<std::string> withoutCaller() {
    return {"env", "-u", "SUDO_UID", "-u", "SUDO_GID", "-u", "SUDO_USER", "-u", "PKEXEC_UID"};
}

// The engine run as root for the user, as sudo or pkexec starts it; neither
// run inherits the other's variables.
inline test::CommandResult engineFor(const TestUser& user, Caller caller,
                                     const std::vector<std::string>& words) {
    std::vector<std::string> argv = withoutCaller();
    if (caller == Caller::sudo) {
        for (const std::string& entry : user.sudoEnvironment()) argv.push_back(entry);
    } else {
        argv.push_back("PKEXEC_UID=" + std::to_string(user.uid));
    }
    argv.push_back(test::cliPath());
    argv.insert(argv.end(), words.begin(), words.end());
    return test::runCommand(argv);
}

// The engine run as root for no one, as from a root shell.
inline test::CommandResult engineForNoOne(const std::vector<std::string>& words) {
    std::vector<std::string> argv = withoutCaller();
    argv.push_back(test::cliPath());
    argv.insert(argv.end(), words.begin(), words.end());
    return test::runCommand(argv);
}

// The user's runtime folder as logind makes it, for the life of the object;
// removed again only when this made it.
class RuntimeFolder {
public:
    explicit RuntimeFolder(const TestUser& user) : path_(fs::path("/run/user") / std::to_string(user.uid)) {
        existed_ = fs::exists(path_);
        if (existed_) return;
        fs::create_directories(path_);
        ::chown(path_.c_str(), user.uid, user.gid);
        ::chmod(path_.c_str(), 0700);
    }
    ~RuntimeFolder() {
        std::error_code ignored;  // a mount a failed test left inside must not abort the run
        if (!existed_) fs::remove_all(path_, ignored);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    const fs::path& path() const { return path_; }
    bool existed() const { return existed_; }

private:
    fs::path path_;
    bool existed_ = false;
};

// Everything below a folder that root owns, found without following links.
inline std::vector<fs::path> rootOwnedBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found.push_back(it->path());
    }
    return found;
}

}  // namespace tvn::mount_test
