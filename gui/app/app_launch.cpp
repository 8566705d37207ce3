#include "app/app_launch.h"

#include <QPixmap>

#include "app/job_window.h"
#include "app/main_window.h"
#include "app/wizard_window.h"

namespace tolvane {

AppLaunch::AppLaunch() {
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
