// mount and unmount run as root for a user (through sudo or pkexec): root's
// steps work through the folders mount holds, on what the user could reach and
// nothing else, and leave nothing the user cannot remove.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "attached_image.h"
#include "mount_fixture.h"
#include "support/test_support.h"
#include "support/test_user_lock.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using mount_test::Caller;
using mount_test::callerName;
using mount_test::engineFor;
using mount_test::loopsBackedBy;
using mount_test::mounted;
using mount_test::mountedField;
using mount_test::rootOwnedBelow;
using mount_test::TestUser;
using test::CommandResult;
using test::runCommand;
using test::TempDir;

// A fanotify permission watch on some files: `onEvent` runs with the pid of
// each process that sets one off (an open or an exec, as `mask` says), and the
// process goes on only once it has returned. Every event is allowed.
class PermissionWatch {
public:
    PermissionWatch(std::uint64_t mask, const std::vector<fs::path>& files,
                    std::function<void(pid_t)> onEvent)
        : onEvent_(std::move(onEvent)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fan_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
        for (const fs::path& file : files)
            if (::fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, file.c_str()) != 0) return;
        thread_ = std::thread([this] { watch(); });
    }
    ~PermissionWatch() {
        stop();
        for (const int fd : stop_)
            if (fd >= 0) ::close(fd);
    }
    PermissionWatch(const PermissionWatch&) = delete;
    PermissionWatch& operator=(const PermissionWatch&) = delete;

    bool available() const { return thread_.joinable(); }
    // Ends the watch: what it marked no longer waits for anyone.
    void stop() {
        if (thread_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            thread_.join();
        }
        if (fan_ >= 0) ::close(fan_);
        fan_ = -1;
    }

private:
    void watch() {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if ((fds[0].revents & POLLIN) == 0) return;
            ssize_t n = ::read(fan_, buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                onEvent_(event->pid);
                const fanotify_response answer{event->fd, FAN_ALLOW};
                (void)::write(fan_, &answer, sizeof answer);
                ::close(event->fd);
            }
        }
    }

    int fan_ = -1;
    int stop_[2] = {-1, -1};
    std::function<void(pid_t)> onEvent_;
    std::thread thread_;
};

// A line of /proc/<pid>/status without its name, as numbers: "PPid", "Uid".
std::vector<long> statusNumbers(pid_t pid, const std::string& name) {
    std::istringstream lines(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream values(line.substr(name.size() + 1));
        std::vector<long> numbers;
        for (long value = 0; values >> value;) numbers.push_back(value);
        return numbers;
    }
    return {};
}

// Names, owners, modes and sizes below a folder, so that a file made or
// changed there shows.
std::map<std::string, std::tuple<uid_t, mode_t, off_t>> filesBelow(const fs::path& folder) {
    std::map<std::string, std::tuple<uid_t, mode_t, off_t>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0)
            tree[entry.path().lexically_relative(folder).string()] = {st.st_uid, st.st_mode, st.st_size};
    }
    return tree;
}

class MountForUser : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = mount_test::missingKernelFeature();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const auto found = mount_test::mountTestUser();
        ASSERT_TRUE(found) << "the user tolvane-test is missing; run scripts/setup";
        user = *found;
        archive = mount_test::sampleArchive();
        ASSERT_FALSE(archive.empty()) << "the sample disk's archive could not be made";
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
        fs::create_directories(rootOnly);
        ::chmod(rootOnly.c_str(), 0700);
    }

    // The user's folder, with everything in it, removed by the user: true when
    // they could.
    bool userCanRemoveAllIn(const fs::path& folder) const {
        bool removed = true;
        for (const auto& entry : fs::directory_iterator(folder))
            removed = user.run({"rm", "-rf", "--", entry.path().string()}).status == 0 && removed;
        return removed && fs::is_empty(folder);
    }

    const test::TestUserLock lock;
    TestUser user;
    fs::path archive;
    TempDir dir;
    fs::path home = dir / "home";           // the user's own
    fs::path rootOnly = dir / "root-only";  // where the user cannot go
};

// The folder mount made for the image (named tvn-mount-*) in the user's
// folder or in a private folder mount made there; empty when there is none.
fs::path mountFolderBelow(const fs::path& folder) {
    const auto isFolder = [](const fs::directory_entry& entry, const char* prefix) {
        std::error_code ec;
        return entry.is_directory(ec) && !entry.is_symlink(ec) &&
               entry.path().filename().string().starts_with(prefix);
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (isFolder(entry, "tvn-mount-")) return entry.path();
        if (!isFolder(entry, "tolvane-mounts-")) continue;
        for (const auto& inner : fs::directory_iterator(entry.path(), ec))
            if (isFolder(inner, "tvn-mount-")) return inner.path();
    }
    return {};
}

// The owner of the folder mount works in renames the folder root made for the
// image the moment the image exists (root's first read of the archive's chunk
// waits for it) and leaves a link to a folder only root may enter in its
// place. The salvage gap list, like the image, goes into the folder root
// holds; nothing appears behind the link; after unmount everything left is the
// user's to remove. In the user's runtime folder and in a folder given with
// --temp, for a sudo and a pkexec caller.
TEST_F(MountForUser, TheGapListGoesWhereRootHoldsTheFolderAndEndsAsTheUsers) {
    const mount_test::RuntimeFolder runtime(user);
    if (runtime.existed())
        GTEST_SKIP() << "the test user has a session whose runtime folder this must not touch";
    const fs::path copy = home / "archive";
    fs::copy(archive, copy, fs::copy_options::recursive);
    std::vector<fs::path> chunks;
    for (const auto& entry : fs::directory_iterator(copy))
        if (entry.path().filename().string().find(".zst") != std::string::npos)
            chunks.push_back(entry.path());
    ASSERT_FALSE(chunks.empty());
    test::writeFile(rootOnly / "kept.txt", "root's\n");
    const auto before = filesBelow(rootOnly);

    for (const Caller caller : {Caller::sudo, Caller::pkexec}) {
        for (const bool given : {false, true}) {
            SCOPED_TRACE(std::string(callerName(caller)) + (given ? ", --temp" : ", runtime folder"));
            const fs::path folder =
                given ? home / (std::string("mounts-") + callerName(caller)) : runtime.path() / "tolvane";
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
            std::mutex mutex;
            fs::path swapped;
            PermissionWatch watch(FAN_OPEN_PERM, chunks, [&](pid_t) {
                const std::lock_guard guard(mutex);
                const fs::path made = mountFolderBelow(folder);
                if (!swapped.empty() || made.empty()) return;
                std::error_code ec;
                fs::rename(made, made.parent_path() / "moved-by-owner", ec);
                if (!ec) fs::create_directory_symlink(rootOnly, made, ec);
                if (!ec && ::lchown(made.c_str(), user.uid, user.gid) == 0) swapped = made;
            });
            if (!watch.available()) GTEST_SKIP() << "this kernel offers no fanotify permission events";
            std::vector<std::string> words{"--porcelain", "mount", copy.string(), "--salvage"};
            if (given) words.insert(words.end(), {"--temp", folder.string()});
            const CommandResult run = engineFor(user, caller, words);
            watch.stop();
            ASSERT_EQ(run.status, 0) << run.err;
            ASSERT_FALSE(swapped.empty()) << "the folder was never swapped";
            EXPECT_EQ(filesBelow(rootOnly), before) << "root wrote behind the link";
            const fs::path moved = swapped.parent_path() / "moved-by-owner";
            const fs::path image = mountedField(run.out, ".vhd_path");
            EXPECT_TRUE(fs::is_regular_file(moved / (image.filename().string() + ".salvage-gaps.txt")))
                << "the gap list is not in the folder root held";

            const CommandResult undo = engineFor(user, caller, {"unmount", mountedField(run.out, ".device")});
            EXPECT_EQ(undo.status, 0) << undo.err;
            EXPECT_TRUE(loopsBackedBy(moved.string() + "/").empty());
            EXPECT_EQ(rootOwnedBelow(folder), std::vector<fs::path>{});
            EXPECT_TRUE(userCanRemoveAllIn(folder));
        }
    }
}

// --temp takes only a folder the user could create files in, checked with
// the user's rights: root's own folder is refused with nothing made there; a
// shared folder the user may write (sticky, as /tmp) is used, and left as it
// was after unmount.
TEST_F(MountForUser, TempIsOnlyAFolderTheUserCouldCreateFilesIn) {
    const fs::path rootsOwn = dir / "roots-own";
    const fs::path shared = dir / "shared";
    fs::create_directories(rootsOwn);
    fs::create_directories(shared);
    ::chmod(rootsOwn.c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    for (const Caller caller : {Caller::sudo, Caller::pkexec}) {
        SCOPED_TRACE(callerName(caller));
        const CommandResult refused =
            engineFor(user, caller, {"mount", archive.string(), "--temp", rootsOwn.string()});
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("cannot create a private folder in " + rootsOwn.string()),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_TRUE(fs::is_empty(rootsOwn));
        EXPECT_TRUE(loopsBackedBy(rootsOwn.string() + "/").empty());

        const CommandResult used =
            engineFor(user, caller, {"--porcelain", "mount", archive.string(), "--temp", shared.string()});
        ASSERT_EQ(used.status, 0) << used.err;
        const CommandResult undo = engineFor(user, caller, {"unmount", mountedField(used.out, ".vhd_path")});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_TRUE(fs::is_empty(shared));
    }
}

// mount says how to detach, and that very command does it, wherever the
// folder given with --temp lies: here a folder of the user's in the tmpfs
// /dev/shm, whose image path begins with /dev/ as a device's does.
TEST_F(MountForUser, UnmountTakesThePathMountPrintedEvenUnderDev) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "this system has no /dev/shm";
    char pattern[] = "/dev/shm/tolvane-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path shm(pattern);
    const struct Removal {
        fs::path folder;
        ~Removal() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } removal{shm};
    ASSERT_EQ(::chown(shm.c_str(), user.uid, user.gid), 0);
    const std::string told = "To detach later: tolvane-cli unmount ";
    for (const Caller caller : {Caller::sudo, Caller::pkexec}) {
        SCOPED_TRACE(callerName(caller));
        const CommandResult run =
            engineFor(user, caller, {"mount", archive.string(), "--temp", shm.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string said = run.out + run.err;
        const std::size_t at = said.find(told);
        ASSERT_NE(at, std::string::npos) << said;
        const std::size_t from = at + told.size();
        const std::string printed = said.substr(from, said.find('\n', from) - from);
        EXPECT_EQ(printed.rfind(shm.string() + "/", 0), 0u) << printed;
        EXPECT_FALSE(loopsBackedBy(printed).empty()) << printed;

        const CommandResult undo = engineFor(user, caller, {"unmount", printed});
        EXPECT_EQ(undo.status, 0) << undo.err;
        if (undo.status != 0) {
            // Detached by its device, so that a failure leaves nothing attached.
            const std::vector<std::string> loops = loopsBackedBy(printed);
            if (!loops.empty()) engineFor(user, caller, {"unmount", "/dev/" + loops.front()});
        }
        EXPECT_TRUE(loopsBackedBy(shm.string() + "/").empty());
        EXPECT_TRUE(fs::is_empty(shm));
    }
}

// unmount acts only on a loop device mount attached for the user who asks:
// root's own loop devices (over a file the user cannot reach, over one in a
// folder that is not theirs, over a file of another name) and another user's
// mount are refused with the reason, by device and by path, and stay as they
// were.
TEST_F(MountForUser, UnmountRefusesWhatMountDidNotAttachForTheUser) {
    const auto other = mount_test::accountNamed("nobody");
    if (!other) GTEST_SKIP() << "this system has no account named nobody to stand for another user";
    // Root's: files named and laid out as mount's, and one that is not.
    const fs::path hidden = rootOnly / "tvn-mount-a" / "tvn-mount-1.img";
    const fs::path open = dir / "open" / "tvn-mount-b" / "tvn-mount-2.img";
    const fs::path plain = dir / "open" / "plain.img";
    for (const fs::path& file : {hidden, open, plain}) {
        fs::create_directories(file.parent_path());
        test::makeSparseFile(file, 4 << 20);
        ::chmod(file.c_str(), 0600);
    }
    ::chmod((dir / "open").c_str(), 0755);
    ::chmod(open.parent_path().c_str(), 0755);
    const test::AttachedImage hiddenLoop(hidden);
    const test::AttachedImage openLoop(open);
    const test::AttachedImage plainLoop(plain);
    if (!hiddenLoop.attached()) GTEST_SKIP() << hiddenLoop.error();
    ASSERT_TRUE(openLoop.attached() && plainLoop.attached());
    // A device is what the path leads to, whatever its spelling.
    const fs::path linkToDevice = dir / "open" / "disk-link";
    fs::create_symlink(plainLoop.device(), linkToDevice);
    // Another user's mount, in a folder of theirs in the shared temporary folder.
    const test::SharedTemporaryFolder sharedTemporary;
    const CommandResult theirs =
        engineFor(*other, Caller::pkexec, {"--porcelain", "mount", archive.string()});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    const std::string theirImage = mountedField(theirs.out, ".vhd_path");
    const std::string theirDevice = mountedField(theirs.out, ".device");
    const std::string theirPoint = mountedField(theirs.out, ".mount_points[0]");

    std::map<fs::path, std::size_t> loopsBefore;
    for (const fs::path& image : {hidden, open, plain, fs::path(theirImage)})
        loopsBefore[image] = loopsBackedBy(image).size();
    const std::string forYou = " is not a disk image that Tolvane's `mount` attached for you (";
    const struct {
        std::string target;
        std::string reason;  // what the refusal says after the target
        fs::path image;
    } cases[] = {
        {hiddenLoop.device().string(), forYou + "you cannot reach it: ", hidden},
        {hidden.string(), forYou + "you cannot reach it: ", hidden},
        {openLoop.device().string(), forYou + "it does not lie in a folder of yours)", open},
        {open.string(), forYou + "it does not lie in a folder of yours)", open},
        {plainLoop.device().string(),
         " is not a disk image that Tolvane's `mount` attached (the loop device lists no tvn-mount-*.img "
         "behind it)",
         plain},
        {linkToDevice.string(),
         " is not a disk image that Tolvane's `mount` attached (the loop device lists no tvn-mount-*.img "
         "behind it)",
         plain},
        {plain.string(), forYou + "its name is not one mount gives, tvn-mount-*.img)", plain},
        {theirDevice, forYou + "you cannot reach it: ", theirImage},
        {theirImage, forYou + "you cannot reach it: ", theirImage},
    };
    for (const Caller caller : {Caller::sudo, Caller::pkexec}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(callerName(caller)) + " unmount " + c.target);
            const CommandResult refused = engineFor(user, caller, {"unmount", c.target});
            EXPECT_EQ(refused.status, 2) << refused.err;
            EXPECT_NE(refused.err.find(c.target + c.reason), std::string::npos) << refused.err;
            EXPECT_EQ(loopsBackedBy(c.image).size(), loopsBefore[c.image]);
            EXPECT_TRUE(fs::exists(c.image));
        }
    }
    EXPECT_TRUE(mounted(theirPoint));
    const CommandResult undo = engineFor(*other, Caller::pkexec, {"unmount", theirImage});
    EXPECT_EQ(undo.status, 0) << undo.err;
}

// What is inside the image is read by a worker process of the user's (of
// "nobody" for a root run that acts for no user), started from the root
// engine; root itself runs none of the readers.
TEST_F(MountForUser, WhatIsInTheImageIsProbedByAWorkerThatIsNotRoot) {
    const auto nobody = mount_test::accountNamed("nobody");
    if (!nobody) GTEST_SKIP() << "this system has no account named nobody";
    struct Exec {
        pid_t pid;
        std::vector<long> parent;
        std::vector<long> uids;
        std::vector<long> gids;
    };
    for (const bool forUser : {true, false}) {
        SCOPED_TRACE(forUser ? "for the test user" : "for no user");
        std::mutex mutex;
        std::vector<Exec> execs;
        PermissionWatch watch(FAN_OPEN_EXEC_PERM, {test::cliPath()}, [&](pid_t pid) {
            const std::lock_guard guard(mutex);
            execs.push_back(
                {pid, statusNumbers(pid, "PPid"), statusNumbers(pid, "Uid"), statusNumbers(pid, "Gid")});
        });
        if (!watch.available()) GTEST_SKIP() << "this kernel offers no fanotify exec permission events";
        const fs::path folder = home / (forUser ? "user-mounts" : "root-mounts");
        fs::create_directories(folder);
        if (forUser) {
            ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
        }
        std::vector<std::string> argv = mount_test::withoutCaller();
        if (forUser) {
            for (const std::string& entry : user.sudoEnvironment()) argv.push_back(entry);
        }
        argv.insert(argv.end(),
                    {test::cliPath(), "--porcelain", "mount", archive.string(), "--temp", folder.string()});
        test::ChildProcess engine(argv);
        std::string out;
        for (std::string line = engine.readLine(); !line.empty(); line = engine.readLine())
            out += line + "\n";
        const int status = engine.wait();
        watch.stop();
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(mountedField(out, ".mount_points | length"), "1");

        const long expected = forUser ? static_cast<long>(user.uid) : static_cast<long>(nobody->uid);
        int workers = 0;
        for (const Exec& exec : execs) {
            if (exec.pid == engine.pid()) continue;                        // the engine itself, as root
            if (exec.parent != std::vector<long>{engine.pid()}) continue;  // another test's run
            ++workers;
            EXPECT_EQ(exec.uids, std::vector<long>(4, expected))
                << "a worker of the engine ran with root's ids";
            EXPECT_EQ(exec.gids.size(), 4u);
            for (const long gid : exec.gids) EXPECT_NE(gid, 0);
        }
        EXPECT_EQ(workers, 1) << "the engine started no worker to probe the image";
        const CommandResult undo = mount_test::engineForNoOne({"unmount", mountedField(out, ".vhd_path")});
        EXPECT_EQ(undo.status, 0) << undo.err;
    }
}

}  // namespace
}  // namespace tvn
