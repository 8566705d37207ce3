#include "app/app_launch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QLibraryInfo>

#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// An X display number no server listens on: neither its socket file nor its
// abstract socket exists.
std::string unusedXDisplay() {
    std::ifstream in("/proc/net/unix");
    const std::string sockets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int number = 90; number < 1000; ++number) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        if (!fs::exists(name) && sockets.find("@" + name + "\n") == std::string::npos &&
            !fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            return ":" + std::to_string(number);
    }
    return {};
}

// Started where there is no display to show its window on, the app says so and
// ends with a status of its own, not with Qt's abort and its advice to
// reinstall; a platform that needs no display still starts.
TEST(AppLaunch, WithoutADisplaySaysWhyAndEndsWithoutAnAbort) {
    test::TempDir home;
    const std::string noServer = unusedXDisplay();
    ASSERT_FALSE(noServer.empty()) << "every X display number from 90 to 999 is in use";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> set;
        std::string message;  // empty: the app starts
    } cases[] = {
        {"no display at all", {}, "(DISPLAY is not set; WAYLAND_DISPLAY is not set)"},
        {"an X display no server answers",
         {{"DISPLAY", noServer}},
         "(DISPLAY " + noServer + " cannot be reached; WAYLAND_DISPLAY is not set)"},
        {"a Wayland socket that is not there",
         {{"WAYLAND_DISPLAY", "wayland-absent"}},
         "(DISPLAY is not set; WAYLAND_DISPLAY wayland-absent cannot be reached)"},
        {"X11 chosen without a display", {{"QT_QPA_PLATFORM", "xcb"}}, "(DISPLAY is not set)"},
        // A compositor's socket, and no Qt plugin to speak to it with.
        {"a Wayland session Qt has no plugin for",
         {{"WAYLAND_DISPLAY", "wayland-listening"}},
         "(DISPLAY is not set; WAYLAND_DISPLAY wayland-listening answers, but Qt's Wayland platform plugin "
         "is "
         "not installed: the Debian package qt6-wayland)"},
        {"a platform that needs no display", {{"QT_QPA_PLATFORM", "offscreen"}}, ""},
    };
    // Where Qt has its Wayland plugin, the app would start speaking to this
    // socket, which never answers: that row needs a machine without it.
    bool waylandPlugin = false;
    const fs::path platforms = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    std::error_code error;
    for (fs::directory_iterator it(platforms, error), end; !error && it != end; it.increment(error))
        waylandPlugin = waylandPlugin || it->path().filename().string().starts_with("libqwayland");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (home / "wayland-listening").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (waylandPlugin && c.message.find("wayland-listening") != std::string::npos) continue;
        // A runtime folder of its own, which holds no Wayland socket.
        std::vector<std::string> argv{"/usr/bin/env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "WAYLAND_DISPLAY",
                                      "-u",
                                      "WAYLAND_SOCKET",
                                      "-u",
                                      "QT_QPA_PLATFORM",
                                      "XDG_CONFIG_HOME=" + home.path().string(),
                                      "XDG_RUNTIME_DIR=" + home.path().string()};
        for (const auto& [name, value] : c.set) argv.push_back(name + "=" + value);
        const fs::path shot = home / "start.png";
        argv.insert(argv.end(), {TVN_APP_PATH, "--screenshot-and-quit", shot.string()});
        const test::ProgramRun run = test::runProgram(argv, home.path());
        EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
        if (c.message.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("window title: "), std::string::npos) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err,
                  "Tolvane cannot open its window: there is no graphical session it can show it on " +
                      c.message +
                      ". Start it in a desktop session (over ssh, with ssh -X); without a desktop, use "
                      "tolvane-cli.\n");
        EXPECT_FALSE(fs::exists(shot));
    }
    ::close(listening);
}

// The platform named by the app's own words is the one looked at, and a
// display that answers (the tests' own) passes.
TEST(AppLaunch, LooksAtThePlatformAndDisplayItsWordsName) {
    const std::string noServer = unusedXDisplay();
    ASSERT_FALSE(noServer.empty());
    const struct {
        std::vector<std::string> words;
        std::string problem;  // a part of it; empty: none
    } cases[] = {
        {{"-platform", "offscreen"}, ""},
        {{"--platform", "minimal", "-display", noServer}, ""},
        {{"-platform", "xcb"}, ""},
        {{"-platform", "xcb", "-display", noServer},
         "can show it on (-display " + noServer + " cannot be reached). "},
        {{"-platform", "xcb;offscreen", "-display", noServer}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"Tolvane"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string problem = AppLaunch::displayProblem(static_cast<int>(words.size()), argv.data());
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.words.back();
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

}  // namespace
}  // namespace tolvane
