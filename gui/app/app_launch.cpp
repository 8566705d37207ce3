#include "app/app_launch.h"

#include <QPixmap>

#include "app/main_window.h"

namespace tolvane {

AppLaunch::AppLaunch() {
    auto result = AppModel::launch(QtMainQueue::shared());
    if (auto* model = std::get_if<std::unique_ptr<AppModel>>(&result)) {
        model_ = std::move(*model);
        window_ = std::make_unique<MainWindow>(*model_);
    } else {
        window_ = std::make_unique<StartupErrorView>(std::get<CliRunnerError>(result).what());
    }
}

bool AppLaunch::saveScreenshot(QWidget& window, const QString& file) {
    return window.grab().save(file, "PNG");
}

}  // namespace tolvane
