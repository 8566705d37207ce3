#pragma once

#include <memory>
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

private:
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace tolvane
