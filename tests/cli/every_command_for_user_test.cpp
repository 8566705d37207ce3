// Every command an ordinary user reaches through sudo or the administrator
// prompt, run end to end as root for the test user, on one small loop-device
// drive and that user's own archives: each does its job, what it leaves is the
// user's and removable by the user, and it leaves nothing else behind (no
// temporaries, staging folders, root-owned files, loop devices or mounts).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "archive/signing_fixture.h"
#include "attached_image.h"
#include "capture_cli_fixture.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "support/test_user_lock.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::writeFile;

constexpr std::uint64_t kDriveBytes = 24u << 20;
constexpr const char* kSystemPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// How root learns whom it works for.
enum class ElevatedBy { sudo, pkexec };

// The caller's files, as a user keeps them: the shelf of archives and
// everything the commands write, all in one folder of theirs.
struct UserFolders {
    fs::path home;
    fs::path tmp;  // the engine's TMPDIR: a root-owned sticky folder, as /tmp is
};

// One step of the table: the command words ({name} stands for what an earlier
// step recorded under that name), the exit status and the command named in
// its porcelain result, and what else it must have done.
struct Step {
    using Check = std::function<void(const json& result, const std::vector<json>& events)>;
    Step(std::string stepName, std::vector<std::string> stepWords, int exitStatus, std::string resultCmd)
        : name(std::move(stepName)),
          words(std::move(stepWords)),
          status(exitStatus),
          result(std::move(resultCmd)) {}

    std::string name;
    std::vector<std::string> words;
    int status = 0;
    std::string result;  // the result event's cmd; empty for a command that writes none
    Check check;
    std::function<void()> before;
    // Runs the command in place of a plain run (a capture stopped mid-way).
    std::function<test::CommandResult(const std::vector<std::string>& argv)> run;
};

// Why this machine cannot run the table; empty when it can.
std::string missingFeature() {
    if (!tvn::test::runsAsRoot()) return "runs the engine as root for the test user";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "this kernel offers no /dev/loop-control";
    ::close(control);
    if (readFile("/proc/filesystems").find("\text4\n") == std::string::npos)
        return "this kernel cannot mount ext4";
    if (!test::haveTool("mkfs.ext4")) return "mkfs.ext4 is missing";
    return {};
}

// The file the loop device reads, for every loop device whose file lies under
// `folder`. A device being detached is left out: the kernel defers a detach
// while another process holds the device open (a drive listing that probes
// every disk), and sets it to clear itself at the last close instead.
std::map<std::string, fs::path> loopsUnder(const fs::path& folder) {
    std::map<std::string, fs::path> loops;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        std::string backing = readFile(entry.path() / "loop" / "backing_file");
        while (!backing.empty() && backing.back() == '\n') backing.pop_back();
        if (backing.rfind(folder.string() + "/", 0) != 0) continue;
        if (readFile(entry.path() / "loop" / "autoclear").starts_with("1")) continue;
        loops["/dev/" + entry.path().filename().string()] = backing;
    }
    return loops;
}

// The mount points under `folder`, deepest first (the order they come off in).
std::vector<fs::path> mountsUnder(const fs::path& folder) {
    std::vector<fs::path> points;
    std::istringstream lines(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point.rfind(folder.string() + "/", 0) == 0) points.insert(points.begin(), point);
    }
    return points;
}

// A name the engine gives only to what is still being written or set aside.
bool isLeftoverName(const std::string& name) {
    return name.find(".tolvane-tmp.") != std::string::npos || name.ends_with(".partial") ||
           name.find("recovery-staging") != std::string::npos || name.starts_with("tvn-mount-") ||
           name.starts_with("tolvane-mounts-") || name.starts_with("allocation-broker-") ||
           name == "capture-priority-cache" || name.starts_with("tolvane-cli-inspect-");
}

class EveryCommandForUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = missingFeature(); !why.empty()) GTEST_SKIP() << why;
        const passwd* pw = ::getpwnam("tolvane-test");
        ASSERT_NE(pw, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        userHome_ = pw->pw_dir;
        ::chmod(dir_.path().c_str(), 0755);
        user_.home = dir_ / "home";
        user_.tmp = dir_ / "tmp";
        fs::create_directories(user_.home);
        fs::create_directories(user_.tmp);
        ::chmod(user_.tmp.c_str(), 01777);

        // The drive: an ext4 volume with a few files, made by mkfs from a folder.
        const fs::path files = dir_ / "files";
        fs::create_directories(files / "docs");
        for (int i = 1; i <= 3; ++i) {
            writeFile(files / "docs" / ("letter" + std::to_string(i) + ".txt"),
                      "letter " + std::to_string(i) + "\n");
            writeFile(files / "docs" / ("photo" + std::to_string(i) + ".jpg"),
                      test::diskLikeBytes(200000, static_cast<std::uint32_t>(i)));
        }
        driveImage_ = dir_ / "drive.img";
        test::makeSparseFile(driveImage_, kDriveBytes);
        // Without uninitialised groups the allocation plan covers the volume.
        const CommandResult made = runCommand({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum,^uninit_bg",
                                               "-d", files.string(), driveImage_.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        drive_.emplace(driveImage_);
        if (!drive_->attached()) GTEST_SKIP() << drive_->error();

        // The user's own copies: the same files, and the drive's bytes as a
        // rescued image with its ddrescue map.
        fs::copy(files, user_.home / "files", fs::copy_options::recursive);
        fs::copy_file(driveImage_, user_.home / "disk.img");
        writeFile(user_.home / "disk.map",
                  "# Mapfile. Created by GNU ddrescue version 1.27\n"
                  "# current_pos  current_status  current_pass\n"
                  "0x00000000     +               1\n"
                  "#      pos        size  status\n"
                  "0x00000000  0x00100000  +\n"
                  "0x00100000  0x00010000  -\n"
                  "0x00110000  0x016F0000  +\n");
        ASSERT_EQ(runCommand({"chown", "-R", "tolvane-test:", user_.home.string()}).status, 0);
        names_["home"] = user_.home.string();
        names_["drive"] = std::to_string(drive_->number());
    }

    void TearDown() override {
        // Only what this test made: its mounts and the loop devices behind its files.
        for (const fs::path& point : mountsUnder(dir_.path())) ::umount2(point.c_str(), MNT_DETACH);
        for (const auto& [device, file] : loopsUnder(dir_.path()))
            if (file != driveImage_) runCommand({"losetup", "-d", device});
        drive_.reset();
        removeSigningIdentity();
    }

    std::vector<std::string> argvFor(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{"env", "-i", kSystemPath, "HOME=/root", "TMPDIR=" + user_.tmp.string()};
        if (caller_ == ElevatedBy::sudo) {
            argv.insert(argv.end(), {"USER=root", "LOGNAME=root", "SUDO_UID=" + std::to_string(uid_),
                                     "SUDO_GID=" + std::to_string(gid_), "SUDO_USER=tolvane-test"});
        } else {
            argv.push_back("PKEXEC_UID=" + std::to_string(uid_));
        }
        argv.push_back(test::cliPath());
        argv.push_back("--porcelain");
        for (const std::string& word : words) {
            std::string text = word;
            for (const auto& [name, value] : names_) {
                const std::string mark = "{" + name + "}";
                for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                    text.replace(at, mark.size(), value);
            }
            argv.push_back(text);
        }
        return argv;
    }

    // An identity of the user's in their own identities folder, for sign.
    std::string installSigningIdentity() {
        const fs::path identities = fs::path(userHome_) / ".config" / "tolvane" / "identities";
        for (fs::path folder = identities; !fs::exists(folder); folder = folder.parent_path())
            madeFolders_.insert(madeFolders_.begin(), folder);
        fs::create_directories(identities);
        identityName_ = "every-command-" + std::to_string(::getpid());
        signing_.emplace();
        signing_->identities = identities;
        signing_->installIdentity(identityName_, signing_->signerCertificate, signing_->signerKey);
        for (const fs::path& folder : madeFolders_) ::chown(folder.c_str(), uid_, gid_);
        for (const char* extension : {".crt", ".key"})
            ::chown((identities / (identityName_ + extension)).c_str(), uid_, gid_);
        return signing_->signerSha256;
    }

    void removeSigningIdentity() {
        if (!signing_) return;
        std::error_code ec;
        for (const char* extension : {".crt", ".key"})
            fs::remove(signing_->identities / (identityName_ + extension), ec);
        // Folders made here go only when empty: another test may have put something there meanwhile.
        for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) fs::remove(*it, ec);
        signing_.reset();
    }

    // What the step left: every entry below the test user's folder and TMPDIR
    // belongs to the user (owner and group), and so does their engine folder;
    // no temporary, staging or mount folder is left, and no loop device or
    // mount of this test's files remains but the drive and a mount that a
    // later step takes off. Each leftover is named once.
    void expectNothingLeftBehind(const std::string& step) {
        const fs::path live = names_.count("image") ? fs::path(names_["image"]).parent_path() : fs::path();
        for (const fs::path& top : {user_.home, user_.tmp}) {
            // A salvage mount keeps its gap list after unmount, with the folders
            // holding it: they are the user's to read and remove, not leftovers.
            std::set<fs::path> gapLists;
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
                 ++it)
                if (it->path().filename().string().ends_with(".salvage-gaps.txt"))
                    for (fs::path at = it->path(); at != top && at.has_relative_path(); at = at.parent_path())
                        gapLists.insert(at);
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
                 ++it) {
                const fs::path& path = it->path();
                if (!live.empty() && (path == live || path.parent_path() == live)) {
                    if (path == live) it.disable_recursion_pending();
                    continue;
                }
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0) continue;
                const std::string name = path.filename().string();
                const bool mountFolder = !live.empty() && live.parent_path() == path;
                if ((st.st_uid != uid_ || st.st_gid != gid_) &&
                    reported_.insert(path.string() + " owner").second)
                    ADD_FAILURE() << step << " left " << path << " owned by uid " << st.st_uid << " gid "
                                  << st.st_gid;
                if (isLeftoverName(name) && !mountFolder && !gapLists.contains(path) &&
                    reported_.insert(path.string()).second)
                    ADD_FAILURE() << step << " left " << path;
            }
        }
        // The user's own engine folder (settings, identities) stays theirs too.
        const fs::path config = fs::path(userHome_) / ".config" / "tolvane";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(config, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid_ &&
                reported_.insert(it->path().string() + " owner").second)
                ADD_FAILURE() << step << " left " << it->path() << " owned by uid " << st.st_uid;
        }
        for (const auto& [device, file] : loopsUnder(dir_.path()))
            if (file != driveImage_ && (live.empty() || file.parent_path() != live) &&
                reported_.insert(device).second)
                ADD_FAILURE() << step << " left " << device << " attached to " << file;
        for (const fs::path& point : mountsUnder(dir_.path()))
            if ((live.empty() || point.parent_path() != live) && point != busy_ &&
                reported_.insert(point.string()).second)
                ADD_FAILURE() << step << " left a mount at " << point;
    }

    void runTable(const std::deque<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            if (step.before) step.before();
            const std::vector<std::string> argv = argvFor(step.words);
            const CommandResult run = step.run ? step.run(argv) : runCommand(argv);
            const std::vector<json> events = test::porcelainLines(run.out);
            const std::vector<json> results = test::eventsNamed(events, "result");
            EXPECT_EQ(run.status, step.status)
                << step.name << ":\n"
                << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
            if (step.result.empty()) {
                EXPECT_TRUE(results.empty()) << step.name << " wrote a result event";
            } else {
                EXPECT_EQ(results.size(), 1u) << step.name;
                if (!results.empty()) {
                    EXPECT_EQ(results[0].value("cmd", ""), step.result);
                }
            }
            if (step.check && run.status == step.status)
                step.check(results.empty() ? json() : results[0], events);
            expectNothingLeftBehind(step.name);
        }
    }

    // The user removes everything the table left, as themselves.
    void expectTheUserRemovesEverything() {
        const CommandResult removed = runCommand(
            test::asUser("tolvane-test", {"find", user_.home.string(), "-mindepth", "1", "-delete"}));
        EXPECT_EQ(removed.status, 0) << removed.err;
        // What a salvage mount kept in the engine's temporary folder, likewise.
        const CommandResult kept = runCommand(
            test::asUser("tolvane-test", {"find", user_.tmp.string(), "-mindepth", "1", "-delete"}));
        EXPECT_EQ(kept.status, 0) << kept.err;
        EXPECT_TRUE(fs::is_empty(user_.home));
        EXPECT_TRUE(fs::is_empty(user_.tmp)) << "left in the engine's temporary folder";
    }

    // A capture started with a pause request and cancelled once it has paused at its first checkpoint.
    CommandResult runCancelledAtFirstCheckpoint(const std::vector<std::string>& argv) {
        std::vector<std::string> withControl = argv;
        const auto at = std::find(withControl.begin(), withControl.end(), "--porcelain");
        withControl.insert(at + 1, {"--control-dir", control_.string()});
        const fs::path errors = dir_ / "cancelled.err";
        std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string()};
        shell.insert(shell.end(), withControl.begin(), withControl.end());
        test::ChildProcess capture(shell);
        CommandResult result;
        bool paused = false;
        for (std::string line = capture.readLine(); !line.empty(); line = capture.readLine()) {
            result.out += line + "\n";
            if (!paused && line.find(R"("e":"capture-state","state":"paused")") != std::string::npos) {
                paused = true;
                writeFile(control_ / "cancel", "");
            }
        }
        result.status = capture.wait();
        result.err = readFile(errors);
        EXPECT_TRUE(paused) << "the capture never paused";
        return result;
    }

    std::deque<Step> table();

    void runEveryCommandAs(ElevatedBy caller) {
        const test::TestUserLock lock;
        caller_ = caller;
        runTable(table());
        removeSigningIdentity();
        expectTheUserRemovesEverything();
    }

    ElevatedBy caller_ = ElevatedBy::sudo;
    test::TempDir dir_;
    UserFolders user_;
    fs::path driveImage_;
    std::optional<test::AttachedImage> drive_;
    fs::path control_ = dir_ / "control";
    fs::path busy_;  // the drive's volume, mounted and held open to make a capture fail
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string userHome_;
    std::map<std::string, std::string> names_;
    std::set<std::string> reported_;
    std::optional<test::SigningFixture> signing_;
    std::string identityName_;
    std::vector<fs::path> madeFolders_;
};

// A finished capture, whose folder later steps name `name`.
Step::Check finishedCapture(std::map<std::string, std::string>& names, const std::string& name,
                            const std::string& manifestHolds = {}) {
    return [&names, name, manifestHolds](const json& result, const std::vector<json>&) {
        const fs::path archive = result.value("archive_dir", "");
        names[name] = archive.string();
        EXPECT_EQ(readFile(archive / "ARCHIVE_STATUS.txt").substr(0, 15), "state=complete\n") << archive;
        EXPECT_NE(readFile(archive / "manifest.toml").find(manifestHolds), std::string::npos) << archive;
    };
}

std::deque<Step> EveryCommandForUser::table() {
    std::deque<Step> steps;
    const auto add = [&steps](std::string name, std::vector<std::string> words, std::string result,
                              int status = 0) -> Step& {
        return steps.emplace_back(std::move(name), std::move(words), status, std::move(result));
    };
    const auto capture = [](std::vector<std::string> words) {
        for (const char* word : {"--zstd-level", "1", "--par2-redundancy", "5"}) words.push_back(word);
        return words;
    };
    const auto drive = [&capture](const std::string& out, const std::string& label,
                                  std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"archive", "--drive", "{drive}", "--out", out, "--label", label};
        words.insert(words.end(), extra.begin(), extra.end());
        return capture(words);
    };
    const std::string driveSha = test::sha256Of(driveImage_);

    add("archive", drive("{home}/archives", "plain"), "archive").check = finishedCapture(names_, "plain");
    add("archive --allocation-priority", drive("{home}/archives", "priority", {"--allocation-priority"}),
        "archive")
        .check =
        finishedCapture(names_, "priority", "read_order = \"allocated-priority-then-complete-sweep\"");
    for (const std::string mode : {"gentle", "thorough"})
        add("archive --rescue " + mode, drive("{home}/rescued", mode, {"--rescue", mode}), "archive").check =
            finishedCapture(names_, mode, "[rescue]\nmode = \"" + mode + "\"");
    add("archive --recovery-data later", drive("{home}/archives", "later", {"--recovery-data", "later"}),
        "archive")
        .check = finishedCapture(names_, "later");
    // The recovery data left out above, built now (a repair would build it too).
    add("build-recovery --status before", {"build-recovery", "--status", "{later}"}, "", 2);
    add("build-recovery", {"build-recovery", "{later}"}, "");
    add("build-recovery --status", {"build-recovery", "--status", "{later}"}, "");

    // resume: a capture cancelled at its first checkpoint, then finished.
    Step& cancelled =
        add("archive cancelled at its first checkpoint", drive("{home}/archives", "resumed"), "", 4);
    cancelled.before = [this] {
        fs::create_directories(control_);
        writeFile(control_ / "pause", "");
        runCommand({"chown", "-R", "tolvane-test:", control_.string()});
    };
    cancelled.run = [this](const std::vector<std::string>& argv) {
        return runCancelledAtFirstCheckpoint(argv);
    };
    cancelled.check = [this](const json&, const std::vector<json>& events) {
        for (const json& event : test::eventsNamed(events, "capture-state"))
            names_["resumed"] = event.value("archive_dir", "");
    };
    add("resume", {"resume", "{resumed}"}, "resume").check = [this](const json& result,
                                                                    const std::vector<json>&) {
        EXPECT_EQ(result.value("archive_dir", ""), names_["resumed"]);
        EXPECT_EQ(readFile(fs::path(names_["resumed"]) / "ARCHIVE_STATUS.txt").substr(0, 15),
                  "state=complete\n");
    };

    // retry: a capture that failed because the drive's volume was busy, retried once it is not.
    Step& busy = add("archive of a drive whose volume is busy", drive("{home}/archives", "retried"), "", 2);
    busy.run = [this](const std::vector<std::string>& argv) {
        busy_ = dir_ / "busy";
        fs::create_directories(busy_);
        if (::mount(drive_->device().c_str(), busy_.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
            return CommandResult{-1, "", "the drive's volume cannot be mounted here"};
        const int held = ::open((busy_ / "docs" / "letter1.txt").c_str(), O_RDONLY | O_CLOEXEC);
        const CommandResult result = runCommand(argv);
        ::close(held);
        return result;
    };
    busy.check = [this](const json&, const std::vector<json>& events) {
        const auto problems = test::eventsNamed(events, "problem");
        ASSERT_FALSE(problems.empty());
        EXPECT_EQ(problems[0].value("code", ""), "source-volume-busy");
        for (const auto& entry : fs::directory_iterator(user_.home / "archives"))
            if (entry.path().filename().string().find("-retried-") != std::string::npos) {
                names_["retried"] = entry.path().string();
                names_["retried-id"] = readCaptureJournal(entry.path()).archive_id;
            }
    };
    add("resume --retry-archive-id", {"resume", "{retried}", "--retry-archive-id", "{retried-id}"}, "resume")
        .check = [this](const json& result, const std::vector<json>&) {
        EXPECT_EQ(result.value("archive_dir", ""), names_["retried"]);
        EXPECT_EQ(readFile(fs::path(names_["retried"]) / "ARCHIVE_STATUS.txt").substr(0, 15),
                  "state=complete\n");
        // The retry took the volume off the drive, as a capture does.
        EXPECT_TRUE(mountsUnder(dir_.path()).empty());
        busy_.clear();
    };

    add("archive --from-image --map",
        capture({"archive", "--from-image", "{home}/disk.img", "--map", "{home}/disk.map", "--out",
                 "{home}/archives", "--label", "imported"}),
        "archive")
        .check = finishedCapture(names_, "imported", "[read_errors]");

    Step& repair = add("repair", {"repair", "{plain}"}, "repair");
    repair.before = [this] { test::flipByte(fs::path(names_["plain"]) / "image.img.zst.part0001", 4096); };
    repair.check = [](const json& result, const std::vector<json>&) {
        EXPECT_EQ(result.value("chunks_repaired_par2", 0), 1) << result.dump();
    };
    add("repair-set", {"repair-set", "--root", "{home}/archives"}, "repair-set").check =
        [](const json& result, const std::vector<json>&) {
            EXPECT_EQ(result.value("copies_failed", -1), 0) << result.dump();
        };
    add("verify", {"verify", "{plain}"}, "verify");
    add("verify --full", {"verify", "{plain}", "--full"}, "verify").check = [](const json& result,
                                                                               const std::vector<json>&) {
        EXPECT_TRUE(result.value("raw_image_verified", false)) << result.dump();
    };
    add("health", {"health", "{plain}"}, "health").check = [](const json& result, const std::vector<json>&) {
        EXPECT_EQ(result.value("health", ""), "ok") << result.dump();
    };
    add("scheduled-health",
        {"scheduled-health", "--root", "{home}/archives", "--history", "{home}/history.ndjson"},
        "scheduled-health")
        .check = [](const json& result, const std::vector<json>&) {
        EXPECT_EQ(result.value("archives", 0), 6) << result.dump();
        EXPECT_EQ(result.value("failed", -1), 0) << result.dump();
    };
    add("inspect", {"inspect", "--drive", "{drive}", "--out", "{home}/inspect.txt"}, "inspect").check =
        [this](const json&, const std::vector<json>&) {
            EXPECT_FALSE(readFile(user_.home / "inspect.txt").empty());
        };
    add("drive-health", {"drive-health", "--drive", "{drive}", "--out", "{home}/evidence"}, "drive-health")
        .check = [this](const json&, const std::vector<json>&) {
        EXPECT_TRUE(fs::is_regular_file(user_.home / "evidence" / "drive-health.toml"));
    };
    add("extract", {"extract", "{plain}", "{home}/drive.img"}, "extract").check =
        [this, driveSha](const json&, const std::vector<json>&) {
            EXPECT_EQ(test::sha256Of(user_.home / "drive.img"), driveSha);
        };
    add("extract --salvage", {"extract", "{plain}", "{home}/salvaged.img", "--salvage"}, "extract").check =
        [this, driveSha](const json& result, const std::vector<json>&) {
            EXPECT_TRUE(result.value("image_hash_matches", false)) << result.dump();
            EXPECT_EQ(test::sha256Of(user_.home / "salvaged.img"), driveSha);
        };
    // An elevated caller reaches extract-files through the worker, which runs as the caller.
    add("extract-files",
        {"reader-worker", "extract-files", "{plain}", "{home}/extracted", "--volume", "1", "--path", "docs"},
        "extract-files")
        .check = [this](const json& result, const std::vector<json>&) {
        EXPECT_EQ(result.value("files", 0), 6) << result.dump();
        std::string letter;
        for (const auto& entry : fs::recursive_directory_iterator(user_.home / "extracted"))
            if (entry.path().filename() == "letter2.txt") letter = readFile(entry.path());
        EXPECT_EQ(letter, "letter 2\n");
    };

    // mount, each way, then unmount: the image's folder (with a salvage gap list) goes with it.
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"mount", {}},
             {"mount --salvage", {"--salvage"}},
             {"mount --temp", {"--temp", "{home}/mounts"}}}) {
        std::vector<std::string> words{"mount", "{plain}"};
        words.insert(words.end(), extra.begin(), extra.end());
        Step& mount = add(name, words, "");
        mount.before = [this] {
            fs::create_directories(user_.home / "mounts");
            runCommand({"chown", "tolvane-test:", (user_.home / "mounts").string()});
        };
        mount.check = [this](const json&, const std::vector<json>& events) {
            const auto found = test::eventsNamed(events, "mounted");
            ASSERT_EQ(found.size(), 1u);
            names_["image"] = found[0].value("vhd_path", "");
            const auto points = found[0].value("mount_points", std::vector<std::string>{});
            ASSERT_EQ(points.size(), 1u) << found[0].dump();
            EXPECT_EQ(readFile(fs::path(points[0]) / "docs" / "letter3.txt"), "letter 3\n");
        };
        add("unmount after " + name, {"unmount", "{image}"}, "unmount").check =
            [this](const json& result, const std::vector<json>&) {
                EXPECT_EQ(result.value("vhd_path", ""), names_["image"]);
                names_.erase("image");
            };
    }

    add("export-bag", {"export-bag", "{plain}", "{home}/bag"}, "export-bag").check =
        [this](const json&, const std::vector<json>&) {
            const CommandResult check = runCommand({"env", "-C", (user_.home / "bag").string(), "sha256sum",
                                                    "--strict", "--quiet", "-c", "manifest-sha256.txt"});
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        };
    add("report", {"report", "{plain}", "--out", "{home}/report.html"}, "report").check =
        [this](const json&, const std::vector<json>&) {
            EXPECT_NE(readFile(user_.home / "report.html").find("<html"), std::string::npos);
        };
    add("search", {"search", "--root", "{home}/archives", "--query", "letter2"}, "search").check =
        [](const json& result, const std::vector<json>& events) {
            EXPECT_GE(result.value("matches", 0), 1) << result.dump();
            EXPECT_FALSE(test::eventsNamed(events, "file").empty());
        };
    add("index-files", {"index-files", "{priority}", "{home}/files"}, "index-files").check =
        [](const json& result, const std::vector<json>&) {
            EXPECT_EQ(result.value("files_indexed", 0), 6) << result.dump();
        };
    Step& sign = add("sign", {"sign", "{imported}", "--cert", "{signer}"}, "sign");
    sign.before = [this] { names_["signer"] = installSigningIdentity(); };
    sign.check = [this](const json&, const std::vector<json>&) {
        EXPECT_TRUE(fs::is_regular_file(fs::path(names_["imported"]) / "manifest.toml.p7s"));
    };
    add("doctor", {"doctor", "--drive", "{drive}", "--out", "{home}/archives"}, "doctor").check =
        [](const json& result, const std::vector<json>&) {
            EXPECT_TRUE(result.value("ok", false)) << result.dump();
        };
    return steps;
}

TEST_F(EveryCommandForUser, ThroughSudoEachDoesItsJobAndLeavesOnlyTheUsersOwn) {
    runEveryCommandAs(ElevatedBy::sudo);
}

TEST_F(EveryCommandForUser, ThroughThePromptEachDoesItsJobAndLeavesOnlyTheUsersOwn) {
    runEveryCommandAs(ElevatedBy::pkexec);
}

}  // namespace
}  // namespace tvn
