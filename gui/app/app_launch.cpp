/*
 * Checks whether there is a display Qt could open a window on, and builds the app's model with the
 * window that goes with it. displayProblem works from the command line and the environment: it
 * settles which platforms Qt would try, probes them with the helpers above it, and returns an
 * empty string as soon as one will do. The constructor asks AppModel for a model and picks the
 * window from the answer, so model() is null when the start-up error is shown. The main window is
 * given a reference to the model, and the member order in AppLaunch destroys the window first.
 */
#include "app/app_launch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <QPixmap>

#include "app/job_window.h"
#include "app/main_window.h"
#include "app/wizard_window.h"

namespace tolvane {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need no
// more than empty() to test for either.
std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The value of a Qt option word ("-platform x", also spelled "--platform x"); empty when absent.
std::string optionValue(int argc, char** argv, std::string_view option) {
    // Stops one word short of the end, so an option given as the last word, with no value after
    // it, counts as absent. The first match wins.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view word = argv[i];
        if (word.starts_with("--")) word.remove_prefix(1);
        if (word == option) return argv[i + 1];
    }
    return {};
}

// Whether an X server answers at this display name, authorisation included.
bool xDisplayAnswers(const std::string& name) {
    // xcb_connect returns a connection object even when it fails, so the error has to be asked for
    // separately and the object is released in both cases.
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// Whether a Wayland compositor listens on the socket WAYLAND_DISPLAY names: a
// path, or a name in XDG_RUNTIME_DIR.
bool waylandDisplayAnswers(const std::string& name) {
    std::string path = name;
    if (!path.starts_with('/')) {
        const std::string runtime = environmentText("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed above and must keep a zero after the copied path to end it. With the
    // 108 bytes Linux gives sun_path, the longest path taken is 107.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether Qt has its Wayland platform plugin where it looks for platform
// plugins: without it a Wayland session is no place Qt can open a window.
bool waylandPluginInstalled() {
    std::vector<std::string> folders;
    // Splits at colons and skips empty parts: "/a::/b" with "/platforms" gives "/a/platforms" and
    // "/b/platforms". After the last part start is size + 1, which ends the loop.
    const auto addEach = [&folders](const std::string& list, const char* below) {
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start) folders.push_back(list.substr(start, end - start) + below);
            start = end + 1;
        }
    };
    addEach(environmentText("QT_QPA_PLATFORM_PLUGIN_PATH"), "");
    addEach(environmentText("QT_PLUGIN_PATH"), "/platforms");
    folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
    for (const std::string& folder : folders) {
        // The error_code forms keep a missing or unreadable folder from throwing; the search goes
        // on with the next one.
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename().string().starts_with("libqwayland")) return true;
    }
    return false;
}

}  // namespace

std::string AppLaunch::displayProblem(int argc, char** argv) {
    std::string platforms = optionValue(argc, argv, "-platform");
    if (platforms.empty()) platforms = environmentText("QT_QPA_PLATFORM");
    // Without a choice Qt takes X11, or Wayland first in some Wayland sessions.
    if (platforms.empty()) platforms = "xcb;wayland";
    bool triesX = false;
    bool triesWayland = false;
    std::size_t start = 0;
    while (start <= platforms.size()) {
        const std::size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string entry = platforms.substr(start, end - start);
        // A plugin's own options follow a colon and play no part here: "wayland:x" is judged as
        // "wayland".
        const std::string name = entry.substr(0, entry.find(':'));
        start = end + 1;
        if (name.empty()) continue;
        if (name == "xcb") {
            triesX = true;
        } else if (name.starts_with("wayland")) {
            triesWayland = true;
        } else {
            // offscreen, minimal, vnc, eglfs, linuxfb: no graphical session needed.
            return {};
        }
    }
    // The platforms are alternatives, so one that works ends the search with an empty answer. A
    // cause is kept for each that fails, and the message is built when none is left to try.
    std::vector<std::string> causes;
    if (triesX) {
        std::string display = optionValue(argc, argv, "-display");
        const char* variable = display.empty() ? "DISPLAY" : "-display";
        if (display.empty()) display = environmentText("DISPLAY");
        if (display.empty()) {
            causes.push_back("DISPLAY is not set");
        } else if (xDisplayAnswers(display)) {
            return {};
        } else {
            causes.push_back(std::string(variable) + " " + display + " cannot be reached");
        }
    }
    if (triesWayland) {
        const std::string display = environmentText("WAYLAND_DISPLAY");
        // A socket handed over already connected cannot be tried without using it up.
        const bool handedOver = !environmentText("WAYLAND_SOCKET").empty();
        if (!handedOver && display.empty()) {
            causes.push_back("WAYLAND_DISPLAY is not set");
        } else if (!handedOver && !waylandDisplayAnswers(display)) {
            causes.push_back("WAYLAND_DISPLAY " + display + " cannot be reached");
        } else if (waylandPluginInstalled()) {
            return {};
        } else {
            causes.push_back(
                (handedOver ? std::string("a Wayland session is there")
                            : "WAYLAND_DISPLAY " + display + " answers") +
                ", but Qt's Wayland platform plugin is not installed: the Debian package qt6-wayland");
        }
    }
    std::string text = "Tolvane cannot open its window: there is no graphical session it can show it on (";
    // Two failures read "DISPLAY is not set; WAYLAND_DISPLAY is not set" inside the brackets.
    for (std::size_t i = 0; i < causes.size(); ++i) text += (i == 0 ? "" : "; ") + causes[i];
    return text +
           "). Start it in a desktop session (over ssh, with ssh -X); without a desktop, use tolvane-cli.";
}

AppLaunch::AppLaunch() {
    // The result holds either the model or a CliRunnerError; get_if gives null for the latter, and
    // its text goes into the error view.
    auto result = AppModel::launch(QtMainQueue::shared());
    if (auto* model = std::get_if<std::unique_ptr<AppModel>>(&result)) {
        model_ = std::move(*model);
        MainWindow::Sheets sheets;
        sheets.job = &JobWindow::make;
        sheets.wizard = &WizardWindow::make;
        window_ = std::make_unique<MainWindow>(*model_, std::move(sheets));
    } else {
        window_ = std::make_unique<StartupErrorView>(std::get<CliRunnerError>(result).what());
    }
}

bool AppLaunch::saveScreenshot(QWidget& window, const QString& file) {
    return window.grab().save(file, "PNG");
}

}  // namespace tolvane
