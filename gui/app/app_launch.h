#pragma once

#include <memory>
#include <string>
#include <variant>

#include <QString>
#include <QWidget>

#include "app/qt_main_queue.h"
#include "core/app_model.h"

namespace tolvane {

// The app's start: the model built once (or the reason it could not be), and
// the window that shows it: the main window, or the start-up error view.
class AppLaunch {
public:
    AppLaunch();
    AppModel* model() const { return model_.get(); }
    QWidget* window() const { return window_.get(); }

    // Draws the window into a PNG file once it is on screen; used by tests and
    // the start-up benchmark (`Tolvane --screenshot-and-quit FILE`).
    static bool saveScreenshot(QWidget& window, const QString& file);

    // Why the window could not be shown, before Qt is asked to: empty when the
    // platform the app starts on (its -platform word, else QT_QPA_PLATFORM, else
    // X11 or Wayland) needs no display or has one that answers; otherwise one
    // message naming DISPLAY / WAYLAND_DISPLAY as unset or not reachable. Qt
    // itself would end such a start with an abort that blames the install.
    static std::string displayProblem(int argc, char** argv);

private:
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace tolvane
