// From an installed copy, as an ordinary user: capture a loop drive through the
// wizard (the administrator prompt answered by sudo, allowed for the installed
// engine alone), mount the archive and read a file from it as that user, and
// open the user guide. Screenshots go to the test artefacts.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include "app/job_window.h"
#include "app/main_window.h"
#include "app/qt_main_queue.h"
#include "app/wizard_window.h"
#include "core/app_model.h"
#include "core/job_view_model.h"
#include "core/library_view_model.h"
#include "core/mounts_view_model.h"
#include "install/install_fixture.h"
#include "install/ordinary_user_driver.h"
#include "support/as_user_words.h"
#include "support/runs_as_root.h"
#include "support/sudo_rules.h"
#include "support/test_user_lock.h"
#include "support/tree_output.h"

namespace tolvane::install {

namespace fs = std::filesystem;

namespace {

// The root side writes this text into the drive and the driver expects it back from the mounted
// archive. Both are the same program, so the two cannot drift apart.
constexpr const char* kHelloText = "written on the old drive\n";

// ---- the app, as the test user ----

struct DriverFailure {
    // Not derived from std::exception, so the driver can tell a failed step from an unexpected
    // error.
    std::string what;
};

// Used in place of the gtest assertions, because the driver process never starts gtest. The
// exception unwinds drive() and becomes the exit status 1 that the root side checks.
void require(bool condition, const std::string& what) {
    if (!condition) throw DriverFailure{what};
}

// Waits (drawing the app meanwhile) until the condition holds; a stuck step
// fails after ten minutes instead of hanging the suite.
void waitFor(const std::function<bool()>& condition, const std::string& what) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        require(timer.elapsed() < 600000, "gave up waiting: " + what);
        // The app's work reaches its models through the event loop, so sleeping here instead would
        // leave the condition false for good. Each round handles events for at most about 50 ms
        // before the condition is looked at again.
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

void shoot(QWidget& widget, const fs::path& folder, const std::string& name) {
    // Several rounds, since handling one event can post others, such as a layout followed by a
    // repaint.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    // Draws the widget itself, so another window lying over it on the display does not matter.
    require(widget.grab().save(QString::fromStdString((folder / (name + ".png")).string()), "PNG"),
            "cannot save the screenshot " + name);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Needs an active job: the pointer is dereferenced unchecked, and a job of another type throws
// std::bad_cast.
JobViewModel& activeJob(AppModel& model) { return dynamic_cast<JobViewModel&>(*model.activeJob()); }

// The finished heavy job's exit status, after waiting for it.
std::int64_t finishJob(AppModel& model, const std::string& what) {
    // A missing job counts as not finished yet, so this may be called right after a click, before
    // the job exists. The job stays open afterwards for its log and screenshot.
    waitFor([&] { return model.activeJob() && model.activeJob()->aggregator().exitCode(); }, what);
    return *model.activeJob()->aggregator().exitCode();
}

// Callers build their failure message before require() looks at the condition, so this runs on
// success too and must come before closeJob().
std::string jobLog(AppModel& model) {
    std::string text;
    for (const auto& line : activeJob(model).logLines()) text += "\n  " + line;
    return text;
}

void drive(const fs::path& prefix, std::int64_t number, const fs::path& archives, const fs::path& shots,
           const std::string& expected) {
    // Holds either an error or the model. It owns the model for the whole function, and the window
    // declared after it is destroyed first, while the model still lives.
    auto launched = AppModel::launch(QtMainQueue::shared(), AppBundle::forExecutable(prefix / "bin/Tolvane"));
    if (auto* error = std::get_if<CliRunnerError>(&launched)) throw DriverFailure{error->what()};
    AppModel& model = *std::get<std::unique_ptr<AppModel>>(launched);
    MainWindow::Sheets sheets;
    // The job and wizard windows are made by these two functions; the findChild calls below look
    // for the windows they make.
    sheets.job = &JobWindow::make;
    sheets.wizard = &WizardWindow::make;
    MainWindow window(model, sheets);
    window.resize(1180, 860);
    window.show();
    require(model.about().appVersionText() == std::string("Tolvane ") + TVN_PROJECT_VERSION,
            "About shows " + model.about().appVersionText());
    require(fs::canonical(model.jobs().cliPath()) == fs::canonical(prefix / "libexec/tolvane/tolvane-cli"),
            "the app runs the engine at " + model.jobs().cliPath().string());

    // The drive, and the readiness of this computer.
    model.drives().refresh();
    waitFor([&] { return model.drives().hasRefreshed() && !model.drives().isRefreshing(); },
            "the drive list");
    const DriveRow* row = nullptr;
    // The drive is matched by the number the root side read for its loop device, not by a device
    // name, which the kernel may give to another image later.
    for (const DriveRow& candidate : model.drives().drives())
        if (candidate.id() == number) row = &candidate;
    require(row != nullptr, "the loop drive " + std::to_string(number) + " is not listed");
    model.doctor().run();
    waitFor([&] { return model.doctor().hasRun() && !model.doctor().isRunning(); }, "the readiness check");
    shoot(window, shots, "01-drives-and-readiness");

    // The wizard, filled in as a person would, then Create.
    model.openWizard(*row);
    auto wizard = std::dynamic_pointer_cast<ArchiveWizardViewModel>(model.wizard());
    require(wizard != nullptr, "the wizard did not open");
    waitFor([&] { return wizard->preflightRan() && !wizard->preflightRunning(); },
            "the wizard's first check");
    auto* sheet = window.findChild<WizardWindow*>();
    require(sheet != nullptr, "the wizard window is not shown");
    wizard->setZstdLevel(1);
    wizard->setPar2Redundancy(5);
    wizard->label = "First capture";
    wizard->owner = "tolvane-test";
    const QString folder = QString::fromStdString(archives.string());
    sheet->folderField()->setText(folder);
    // setText() does not emit textEdited, which Qt keeps for typing by the user, so the signal is
    // sent by hand to make the wizard see the new folder.
    emit sheet->folderField()->textEdited(folder);
    sheet->checkButton()->click();
    waitFor([&] { return wizard->preflightRan() && !wizard->preflightRunning(); }, "the readiness check");
    require(wizard->preflightOk(), "the wizard is not ready: " + wizard->preflightSummary());
    // Lets the window catch up with the result of the check before its toggle is used.
    QApplication::processEvents();
    // Clicked only when asked for, as a click on a toggle that is already on would turn it off.
    if (wizard->destinationConfirmationRequired()) sheet->destinationToggle()->click();
    QApplication::processEvents();
    shoot(*sheet, shots, "02-wizard-ready");
    require(sheet->createButton()->isEnabled(), "Create is disabled: " + wizard->createHelpText());
    sheet->createButton()->click();
    const std::int64_t captured = finishJob(model, "the capture");
    // The picture is taken before the status is judged, so a failed capture leaves one as well.
    if (auto* jobWindow = window.findChild<JobWindow*>()) shoot(*jobWindow, shots, "03-capture-finished");
    require(captured == 0, "the capture ended with " + std::to_string(captured) + jobLog(model));
    model.closeJob();

    fs::path archive;
    // The root side made this folder empty for the run, so the one entry found is the new archive.
    for (const auto& entry : fs::directory_iterator(archives)) archive = entry.path();
    require(!archive.empty(), "no archive folder in " + archives.string());
    struct stat info {};
    // The engine runs as root through the prompt, so this shows that it handed the archive to the
    // user who asked for it.
    require(::stat(archive.c_str(), &info) == 0 && info.st_uid == ::getuid(),
            "the archive is not the user's");
    require(fs::exists(archive / "specs") && fs::exists(archive / "RECOVERY.md"),
            "the installed engine did not copy its documents into the archive");

    // Mount from the Archives page.
    model.setSelection(AppSection::archives);
    model.library().addRoot(archives.string());
    // Exactly one card is expected, as the folder holds just the archive made above.
    waitFor([&] { return !model.library().isScanning() && model.library().archives().size() == 1; },
            "the archive card");
    QPushButton* mount = nullptr;
    waitFor(
        [&] {
            // The page may build its buttons only after the scan, so they are searched again on
            // every round. Hidden ones with the same text are passed over.
            for (auto* button : window.findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Mount") && button->isVisible()) mount = button;
            return mount != nullptr;
        },
        "the Mount button");
    shoot(window, shots, "04-archives");
    mount->click();
    const std::int64_t mounted = finishJob(model, "the mount");
    if (auto* jobWindow = window.findChild<JobWindow*>()) shoot(*jobWindow, shots, "05-mount-finished");
    require(mounted == 0, "the mount ended with " + std::to_string(mounted) + jobLog(model));
    model.closeJob();

    // Read the file from the mounted volume, as this user.
    model.setSelection(AppSection::mounts);
    waitFor([&] { return !model.mounts().rows().empty(); }, "the mounted image in the Mounts page");
    // A copy, because the list of rows can change while the unmount below runs.
    const MountRow mountRow = model.mounts().rows().front();
    const auto points = mountRow.presentMountPoints();
    require(!points.empty(), "no volume of the archive is mounted");
    // For uid 1001 the path must start with /run/user/1001/tolvane/, that is, inside this user's
    // own runtime folder. The closing slash keeps out a sibling such as tolvane-old.
    require(fs::path(points.front())
                .string()
                .starts_with("/run/user/" + std::to_string(::getuid()) + "/tolvane/"),
            "the volume is mounted at " + points.front());
    const std::string read = readText(fs::path(points.front()) / "hello.txt");
    require(read == expected, "hello.txt on the mounted volume reads \"" + read + "\"");
    shoot(window, shots, "06-mounts");
    model.mounts().unmount(mountRow);
    const std::int64_t unmounted = finishJob(model, "the unmount");
    require(unmounted == 0, "the unmount ended with " + std::to_string(unmounted) + jobLog(model));
    model.closeJob();
    // Uses the mount point remembered from before the unmount; the folder may remain, but the file
    // must be gone from it.
    require(!fs::exists(points.front() + "/hello.txt"), "the volume is still mounted after Unmount");

    // The user guide, from the installed documents.
    model.setSelection(AppSection::about);
    model.help().setSelectedKey("guide");
    QApplication::processEvents();
    require(model.help().errorText().empty(), "the user guide: " + model.help().errorText());
    require(!model.help().blocks().empty(), "the user guide is empty");
    // The text must come from the prefix, since a copy in the source tree would read the same and
    // hide a broken lookup.
    require(model.help().sourcePath() == (prefix / "share/tolvane/USER-GUIDE.md").string(),
            "the user guide came from " + model.help().sourcePath());
    shoot(window, shots, "07-user-guide");
}

// ---- the root side ----

struct TestUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string home;
};

// Removes what it names when the test ends, whatever happened.
struct Cleanup {
    // Objects of this type run in the reverse order of their declaration, also when a gtest
    // assertion returns early. Declare each one after the things its action needs and refers to.
    std::function<void()> action;
    ~Cleanup() {
        if (action) action();
    }
};

// The state file starts with a process number and a display number: "4242 99" gives ":99". No
// variable, no file or a short file gives an empty string, which the caller reports as no display.
std::string displayFromState() {
    const char* state = std::getenv("TVN_XVFB_STATE");
    if (state == nullptr) return {};
    std::ifstream in(tvn::test::resolveTreeOutput(TVN_BUILD_DIR, state));
    std::string pid, display;
    if (!(in >> pid >> display)) return {};
    return ":" + display;
}

// Owner and mode are set explicitly, because a folder made by root belongs to root and its mode
// depends on the umask. Only the last folder of the path is changed.
fs::path userFolder(const fs::path& path, const TestUser& user, unsigned mode) {
    fs::create_directories(path);
    ::chown(path.c_str(), user.uid, user.gid);
    ::chmod(path.c_str(), mode);
    return path;
}

// Engine images still attached under a folder (after a driver that failed half way).
std::vector<std::string> attachedImagesUnder(const fs::path& folder) {
    std::vector<std::string> images;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        // Only an attached loop device has this file; for other block devices the read fails and
        // they are passed over.
        std::ifstream in(entry.path() / "loop/backing_file");
        std::string backing;
        // One image can back several loop devices, so a path already in the list is not added
        // again.
        if (std::getline(in, backing) && backing.starts_with(folder.string()) &&
            std::find(images.begin(), images.end(), backing) == images.end())
            images.push_back(backing);
    }
    return images;
}

}  // namespace

int runOrdinaryUserDriver(int argc, char** argv) {
    // Six words: the program, the flag, then the prefix, drive number, archives folder and
    // screenshots folder.
    if (argc != 6) {
        std::cerr << "usage: " << argv[0] << " " << kDriverFlag << " PREFIX DRIVE ARCHIVES SHOTS\n";
        return 2;
    }
    QApplication app(argc, argv);
    // Must follow QApplication, which takes the locale from the environment on Unix. This puts the
    // decimal point back for C number functions.
    std::setlocale(LC_NUMERIC, "C");
    try {
        // A drive number that is not a number makes stoll throw, which ends in the second handler
        // below.
        drive(argv[2], std::stoll(argv[3]), argv[4], argv[5], kHelloText);
    } catch (const DriverFailure& failure) {
        std::cerr << "ordinary user: " << failure.what << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "ordinary user: unexpected: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

namespace {

// How the administrator prompt of the run is answered.
enum class Prompt {
    sudoForTheEngine,  // sudo, allowed without a password for the installed engine alone
    pkexecWithARule,   // the real pkexec, with a polkit rule that lets the test user run the engine
};

// Why the real pkexec cannot be tried here; empty when it can.
std::string missingPolkitDaemon() {
    if (!fs::exists("/usr/bin/pkexec")) return "pkexec is not installed";
    if (!fs::exists("/run/dbus/system_bus_socket"))
        return "no system message bus runs here, so no polkit daemon";
    // Entries of /proc that are not processes have no comm file, so the read fails and the loop
    // goes on.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "polkitd") return {};
    }
    return "no polkit daemon (polkitd) runs here";
}

// Prepares everything as root: the install, the drive, the prompt's rule and the user's folders.
// It then starts the installed app and this test program as the test user. Cleanups stand right
// after what they undo, so they unwind in reverse: mounts, rules, loop device, work folder,
// prefix.
void runOrdinaryUser(Prompt prompt) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "needs root to install, to attach a loop drive and to become the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    // Copied at once, because getpwnam returns storage that a later call may overwrite.
    const TestUser user{pw->pw_uid, pw->pw_gid, pw->pw_dir};
    const std::string display = displayFromState();
    ASSERT_FALSE(display.empty()) << "the shared Xvfb display of the app's tests is not running";

    const InstalledPrefix prefix;
    ASSERT_TRUE(prefix.installed()) << prefix.why();
    // Resolved to the real path, since the sudo rule below names this exact file.
    const fs::path engine = fs::canonical(prefix.engine());

    std::string pattern = (fs::temp_directory_path() / "tolvane-e2e-XXXXXX").string();
    // mkdtemp writes the final name into pattern and makes the folder for its owner alone, so it
    // is opened afterwards for the test user to pass through.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path work = pattern;
    ::chmod(work.c_str(), 0755);
    Cleanup removeWork{[&] { fs::remove_all(work); }};

    // A 24 MiB drive with one ext4 partition holding hello.txt.
    fs::create_directories(work / "src");
    std::ofstream(work / "src/hello.txt") << kHelloText;
    // The partition runs from 1 to 23 MiB, which is the 22 MiB of fs.img. dd skips one block of 1
    // MiB to land on its start, and notrunc keeps the last MiB of the disk. The word sh before the
    // folder becomes $0, so the folder is $1.
    const auto made = run({"sh", "-c",
                           "set -e; cd \"$1\"; truncate -s 24M disk.img; parted -s disk.img mklabel msdos "
                           "mkpart primary ext4 1MiB 23MiB 2>/dev/null; truncate -s 22M fs.img; "
                           "mkfs.ext4 -q -d src fs.img; dd if=fs.img of=disk.img bs=1M seek=1 conv=notrunc "
                           "status=none",
                           "sh", work.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto attached = run({"losetup", "-f", "--show", (work / "disk.img").string()});
    if (attached.status != 0) GTEST_SKIP() << "loop devices cannot be attached here: " << attached.err;
    // losetup prints the device's path and a newline; only the path is kept.
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    Cleanup detach{[&] { run({"losetup", "-d", device}); }};
    // A missing file leaves -1 and unreadable content gives 0, so the check below catches both.
    std::int64_t number = -1;
    std::ifstream(fs::path("/sys/block") / fs::path(device).filename() / "diskseq") >> number;
    ASSERT_GT(number, 0) << "the kernel gives loop devices no disk sequence number";

    // The administrator prompt of this test: sudo, allowed without a password
    // for the installed engine alone, standing in for pkexec and its agent; or
    // pkexec itself, with a polkit rule for the test user and Tolvane's action.
    std::vector<fs::path> planted;
    // Registered while the list is still empty. It reads the list when the test ends, so files
    // added later are removed too.
    Cleanup removeRules{[&] {
        for (const fs::path& file : planted) fs::remove(file);
    }};
    if (prompt == Prompt::sudoForTheEngine) {
        const fs::path rule = tvn::test::sudoRulePath("e2e");
        std::ofstream(rule) << "tolvane-test ALL=(root) NOPASSWD: " << engine.string() << "\n";
        ::chmod(rule.c_str(), 0440);
        // Noted before visudo checks the rule, so a rule that fails the check is still removed.
        planted.push_back(rule);
        const auto checked = run({"visudo", "-cf", rule.string()});
        ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    } else {
        const fs::path action = "/usr/share/polkit-1/actions/com.brakmoor.tolvane.policy";
        // Stops before the path is added to the list; otherwise the cleanup would delete the
        // policy of a real installation.
        ASSERT_FALSE(fs::exists(action)) << "an installed Tolvane's polkit action is in the way";
        fs::copy_file(prefix.path() / "share/polkit-1/actions/com.brakmoor.tolvane.policy", action);
        planted.push_back(action);
        const fs::path rule = tvn::test::polkitRulePath("e2e");
        ASSERT_TRUE(fs::is_directory(rule.parent_path())) << "polkit has no rules folder here";
        // For other users and actions the function returns nothing, and polkit goes on to its
        // other rules.
        std::ofstream(rule)
            << "polkit.addRule(function(action, subject) {\n"
               "  if (action.id == \"com.brakmoor.tolvane.engine\" && subject.user == \"tolvane-test\")\n"
               "    return polkit.Result.YES;\n"
               "});\n";
        planted.push_back(rule);
    }

    // The user's runtime folder, as logind makes it at login.
    const tvn::test::TestUserLock lock;
    // The lock is held before this folder is looked at and, being declared first, is released only
    // after the cleanup below has finished with it.
    const fs::path runtime = fs::path("/run/user") / std::to_string(user.uid);
    const bool hadRuntime = fs::exists(runtime);
    if (!hadRuntime) userFolder(runtime, user, 0700);
    Cleanup removeRuntime{[&] {
        // Images a failed driver left attached are unmounted before the folder that holds them
        // goes, and while the engine is still installed.
        for (const std::string& image : attachedImagesUnder(runtime))
            run({engine.string(), "unmount", image});
        // A folder that was there before the test, such as that of a real login, is kept.
        if (!hadRuntime) fs::remove_all(runtime);
    }};

    const fs::path home = userFolder(work / "home", user, 0700);
    const fs::path archives = userFolder(work / "archives", user, 0755);
    const fs::path shots = userFolder(work / "shots", user, 0755);
    std::vector<std::string> asUser = tvn::test::asUserWords("tolvane-test");
    // env -i drops root's environment, so the app sees just the variables listed here. The home
    // folder is a fresh one, so no earlier settings of this user take part.
    asUser.insert(
        asUser.end(),
        {"/usr/bin/env", "-i", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "LANG=C.UTF-8",
         "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"});
    // Must be added before any program name, since env reads NAME=value words only up to the first
    // word of another form.
    if (prompt == Prompt::sudoForTheEngine) asUser.push_back("TOLVANE_ADMIN_PROMPT=/usr/bin/sudo");

    // The installed program itself starts for this user and finds its engine:
    // its main window opens on the Drives page (the start-up error is "Tolvane").
    std::vector<std::string> start = asUser;
    start.insert(start.end(),
                 {prefix.app().string(), "--screenshot-and-quit", (shots / "00-started.png").string()});
    const auto started = run(start);
    // Expectations, not assertions: the driver still runs and the screenshots are still saved when
    // this start fails.
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("window title: Drives\n"), std::string::npos) << started.out << started.err;

    std::vector<std::string> driver = asUser;
    // Resolved here, in this process, where the link names the test program; after the change of
    // user it would name whichever program reads it.
    driver.insert(driver.end(),
                  {fs::canonical("/proc/self/exe").string(), kDriverFlag, prefix.path().string(),
                   std::to_string(number), archives.string(), shots.string()});
    const auto drove = run(driver);
    EXPECT_EQ(drove.status, 0) << drove.err;

    // Keeps the pictures of the two tests apart in the shared folder: 04-archives.png becomes
    // ordinary-user-04-archives.png or ordinary-user-pkexec-04-archives.png.
    const std::string kind = prompt == Prompt::sudoForTheEngine ? "ordinary-user-" : "ordinary-user-pkexec-";
    const fs::path artefacts = tvn::test::treeOutput(TVN_BUILD_DIR) / "test-artefacts";
    fs::create_directories(artefacts);
    // Copied before this function returns, because the cleanup of the work folder takes the
    // originals with it.
    for (const auto& shot : fs::directory_iterator(shots))
        fs::copy_file(shot.path(), artefacts / (kind + shot.path().filename().string()),
                      fs::copy_options::overwrite_existing);
}

TEST(OrdinaryUser, CapturesMountsAndReadsThroughTheInstalledApp) {
    runOrdinaryUser(Prompt::sudoForTheEngine);
}

// The same through the real pkexec and Tolvane's polkit action, where a polkit
// daemon runs (CI machines without systemd have none).
TEST(OrdinaryUser, CapturesMountsAndReadsThroughPkexec) {
    // Asked first, so a computer without the daemon skips before anything is installed or
    // attached.
    if (const std::string missing = missingPolkitDaemon(); !missing.empty())
        GTEST_SKIP() << "the pkexec path cannot run here: " << missing;
    runOrdinaryUser(Prompt::pkexecWithARule);
}

}  // namespace
}  // namespace tolvane::install
