/*
 * Checks the wording of the desktop messages, how a notifier program is found and started, and in
 * whose session it runs. The text tests compare whole sentences. The others share a temporary
 * folder in which small shell scripts leave a file behind when they run, so a test can see
 * afterwards whether a script ran and with what. Changes to the environment go through a scope
 * guard, so that later tests in the same process find the old values. The two tests of root runs
 * are skipped without root and need the user tolvane-test.
 */
#include "cli/notify.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Zero or a negative first number gives an empty text. Each number chooses its own singular or
// plural, and the verb follows the first one: {1, 3} gives "3 archives and 1 archive needs", {2,
// 5} gives "5 archives and 2 archives need".
TEST(NotificationText, CheckSentence) {
    const struct {
        int needing;
        int checked;
        const char* text;
    } cases[] = {
        {0, 3, ""},
        {-1, 3, ""},
        {1, 3,
         "The scheduled check looked at 3 archives and 1 archive needs attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
        {1, 1,
         "The scheduled check looked at 1 archive and 1 archive needs attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
        {2, 5,
         "The scheduled check looked at 5 archives and 2 archives need attention. Nothing was changed. Open "
         "Tolvane "
         "to see what, and to repair from another copy."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeCheckFoundProblems(c.needing, c.checked), c.text) << c.needing;
}

// Without a failure there is no text, however many copies were repaired. The sentence about the
// other copies is dropped when the second number is zero, as in {2, 0}, and has a singular of its
// own: {3, 1} gives "The other 1 copy was".
TEST(NotificationText, RepairSentence) {
    const struct {
        int failed;
        int repaired;
        const char* text;
    } cases[] = {
        {0, 4, ""},
        {1, 2,
         "The scheduled repair could not repair 1 copy. The other 2 copies were checked and repaired. "
         "Nothing was "
         "deleted. Open Tolvane to see which, and why."},
        {2, 0,
         "The scheduled repair could not repair 2 copies. Nothing was deleted. Open Tolvane to see which, "
         "and why."},
        {3, 1,
         "The scheduled repair could not repair 3 copies. The other 1 copy was checked and repaired. Nothing "
         "was "
         "deleted. Open Tolvane to see which, and why."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeRepairsThatFailed(c.failed, c.repaired), c.text) << c.failed;
}

class Notifier : public testing::Test {
protected:
    // A stand-in for notify-send that records its arguments, one a line.
    std::filesystem::path makeNotifier(int exitCode) {
        const auto program = dir / "notifier";
        // The redirect covers the whole loop, so each run replaces the file args instead of adding
        // to it. The quoted "$@" keeps an argument with spaces on one line; one that held a line
        // break would take two.
        writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               (dir / "args").string() + "\nexit " + std::to_string(exitCode) + "\n");
        ::chmod(program.c_str(), 0755);
        return program;
    }
    TempDir dir;
};

TEST_F(Notifier, PassesTitleAndMessageAsSeparateOneLineArguments) {
    const auto program = makeNotifier(0);
    EXPECT_TRUE(detail::notifyUserWith(program, "Tolvane", "say \"hi\" \\ now\nand\r\nthen"));
    // Each line break character becomes one space: \n gives "now and", while \r\n gives the two
    // spaces in "and  then". Quotes and the backslash arrive unchanged. The leading -- ends the
    // options, so a title that begins with a dash would still be read as text.
    EXPECT_EQ(readFile(dir / "args"), "--\nTolvane\nsay \"hi\" \\ now and  then\n");
}

TEST_F(Notifier, FailuresGiveFalse) {
    EXPECT_FALSE(detail::notifyUserWith(makeNotifier(1), "Tolvane", "message"));
    EXPECT_FALSE(detail::notifyUserWith(dir / "no-such-notifier", "Tolvane", "message"));
    // The script that exits with 1 has already written args, so the file must go before its
    // absence can prove anything about the empty title.
    std::filesystem::remove(dir / "args");
    // This script would exit with 0, so the false can come only from the empty title.
    EXPECT_FALSE(detail::notifyUserWith(makeNotifier(0), "", "message"));
    EXPECT_FALSE(std::filesystem::exists(dir / "args")) << "an empty title must post nothing";
}

// The first absolute folder of PATH with an executable notify-send wins; a
// relative entry (the working folder) is never searched.
TEST_F(Notifier, FindsNotifySendOnTheSearchPath) {
    for (const char* folder : {"first", "second", "third"}) std::filesystem::create_directories(dir / folder);
    writeFile(dir / "second" / "notify-send", "#!/bin/sh\n");
    ::chmod((dir / "second" / "notify-send").c_str(), 0755);
    // This folder comes first on the path, but the file has no execute bit and must be passed
    // over.
    writeFile(dir / "first" / "notify-send", "not executable");
    // In order: first, an empty entry, the relative second, the absolute second, third. An empty
    // entry means the working folder by the usual rule for PATH, so it counts as relative too.
    const std::string path =
        (dir / "first").string() + "::second:" + (dir / "second").string() + ":" + (dir / "third").string();
    EXPECT_EQ(detail::findNotifier(path.c_str()), dir / "second" / "notify-send");
    const std::string relativeOnly = "second:.";
    // With no usable entry, as with no PATH at all, the answer is this fixed path.
    EXPECT_EQ(detail::findNotifier(relativeOnly.c_str()), "/usr/bin/notify-send");
    EXPECT_EQ(detail::findNotifier(nullptr), "/usr/bin/notify-send");
}

// An environment variable set for one scope, then put back as it was.
class ScopedVariable {
public:
    // A null value unsets the variable. The old value is copied before the change, because the
    // pointer from getenv may not survive setenv.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        // An empty old_ means the variable was not set, which is different from set to an empty
        // string.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would put the variable back a second time, at the end of its own scope.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A root run posts to its caller's desktop as that caller: the caller's ids,
// home and names, and the session's bus and runtime folder as the run has them.
TEST_F(Notifier, ARootRunPostsAsItsCallerInTheCallersSession) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "runs the notifier as the test user, which needs root";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    ::chmod(dir.path().c_str(), 0755);
    // The script runs as the test user, who may enter the temporary folder but not write there, so
    // its output needs a folder open to everyone.
    const auto seen = dir / "seen";
    std::filesystem::create_directories(seen);
    ::chmod(seen.c_str(), 0777);
    const auto program = dir / "notifier";
    // printf repeats its format for each argument, which gives four lines: ids, home and names,
    // runtime folder, bus address.
    writeFile(program,
              "#!/bin/sh\nprintf '%s\\n' \"$(id -u) $(id -g)\" \"$HOME $USER $LOGNAME\" "
              "\"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\" > " +
                  (seen / "who").string() + "\n");
    ::chmod(program.c_str(), 0755);
    const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/4242/bus");
    const ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    // This value must not reach the notifier: the check below expects the home folder from the
    // user's passwd entry.
    const ScopedVariable home("HOME", "/root");
    const test::ScopedCaller caller(test::testUserSudoVariables());
    EXPECT_TRUE(detail::notifyUserWith(program, "Tolvane", "message"));
    EXPECT_EQ(readFile(seen / "who"), std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid) + "\n" +
                                          pw->pw_dir +
                                          " tolvane-test tolvane-test\n/run/user/4242\n"
                                          "unix:path=/run/user/4242/bus\n");
}

// Without them in the run's environment (sudo and pkexec clear both), the
// session is the caller's runtime folder and the bus socket in it.
TEST_F(Notifier, TheCallersSessionIsFoundInTheirRuntimeFolder) {
    const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    const ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
    InvokingUser user;
    user.known = true;
    // Only root can give a folder to another uid, so any other run has to use its own.
    user.uid = tvn::test::runsAsRoot() ? 4242 : ::getuid();
    const auto folder = dir / std::to_string(user.uid);
    EXPECT_TRUE(detail::userSessionEnvironment(user, dir.path()).empty()) << "no runtime folder";
    std::filesystem::create_directories(folder);
    // The owner alone decides; the group stays the maker's, which any user may keep.
    ASSERT_EQ(::chown(folder.c_str(), user.uid, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    EXPECT_EQ(detail::userSessionEnvironment(user, dir.path()),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=" + folder.string()}))
        << "no bus socket";
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string busPath = (folder / "bus").string();
    // Strictly smaller leaves room for the closing zero, which comes from the zeroed address,
    // since copy adds none.
    ASSERT_LT(busPath.size(), sizeof address.sun_path);
    busPath.copy(address.sun_path, busPath.size());
    // bind creates the socket file. Nothing listens on it, so the bus has to be recognised without
    // a connection.
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(detail::userSessionEnvironment(user, dir.path()),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=" + folder.string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath}));
    // A folder of someone else's under that name is not the user's session.
    if (tvn::test::runsAsRoot()) {
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        EXPECT_TRUE(detail::userSessionEnvironment(user, dir.path()).empty());
    }
}

// A root run for a caller never starts a notify-send that the caller's PATH
// names (sudo may keep it): taken from there it ran with root's rights.
TEST_F(Notifier, ARootRunForACallerTakesNotifySendOnlyFromTheSystemFolders) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "the search differs only for a root run";
    ASSERT_NE(::getpwnam("tolvane-test"), nullptr) << "scripts/setup creates the user tolvane-test";
    ::chmod(dir.path().c_str(), 0777);  // a notifier run as the caller could mark its run here too
    std::filesystem::create_directories(dir / "bin");
    // touch is named by its full path because PATH holds only the bin folder during this test.
    writeFile(dir / "bin" / "notify-send", "#!/bin/sh\n/usr/bin/touch " + (dir / "ran").string() + "\n");
    ::chmod((dir / "bin" / "notify-send").c_str(), 0755);
    const ScopedVariable path("PATH", (dir / "bin").c_str());
    const test::ScopedCaller caller(test::testUserSudoVariables());
    // The result is not checked, since it depends on the notify-send and desktop of the machine;
    // only the missing marker counts.
    notifyUser("Tolvane", "message");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace tvn
