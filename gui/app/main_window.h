#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "core/app_model.h"

class QAction;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolBar;

namespace tolvane {

class ElidedLabel;
class ModelSignal;
class Page;
class Spinner;

// The banner above the page for a heavy job whose window is hidden.
class JobBanner : public QWidget {
    Q_OBJECT
public:
    explicit JobBanner(QWidget* parent = nullptr);
    void render(const HeavyJobView& job);
    QProgressBar* bar() const { return bar_; }
    ElidedLabel* status() const { return status_; }
    ElidedLabel* titleLabel() const { return title_; }
    QLabel* symbol() const { return symbol_; }
signals:
    void showRequested();

private:
    QProgressBar* bar_;
    QLabel* symbol_;
    ElidedLabel* title_;
    ElidedLabel* status_;
};

// The chip at the foot of the sidebar for the same job.
class JobChip : public QWidget {
    Q_OBJECT
public:
    explicit JobChip(QWidget* parent = nullptr);
    void render(const HeavyJobView& job);
    QPushButton* button() const { return button_; }
    ElidedLabel* status() const { return status_; }
    ElidedLabel* titleLabel() const { return title_; }
    Spinner* spinner() const { return spinner_; }
    QLabel* symbol() const { return symbol_; }
signals:
    void showRequested();

private:
    QPushButton* button_;
    Spinner* spinner_;
    QLabel* symbol_;
    ElidedLabel* title_;
    ElidedLabel* status_;
};

// The app's only regular window: the sidebar of sections, the selected
// section's page, the hidden job's banner, chip and toolbar button, the
// model's alert, and the capture wizard and job window as sheets. It keeps no
// state of its own beyond the pages it built and the dialogs it shows.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The sheets are made by the screens that own them; without a maker the
    // model's wizard or job is not shown as a sheet.
    struct Sheets {
        std::function<QDialog*(Observable& wizard, AppModel& model, QWidget* parent)> wizard;
        std::function<QDialog*(HeavyJobView& job, AppModel& model, QWidget* parent)> job;
    };

    explicit MainWindow(AppModel& model, Sheets sheets = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    void render();
    Page* currentPage() const;
    QListWidget* sidebar() const { return sidebar_; }
    JobBanner* banner() const { return banner_; }
    JobChip* chip() const { return chip_; }
    QAction* showJobAction() const { return showJobToolbar_; }
    QToolBar* toolbar() const { return toolbar_; }
    QAction* helpAction() const { return helpAction_; }
    QAction* showRunningJobAction() const { return showRunningJob_; }
    QMessageBox* alertBox() const { return alertBox_; }
    // The quit question; true when the window may close. Tests answer it through answerQuit.
    bool confirmClose();
    std::function<bool(const std::string& message)> answerQuit;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Tab runs through the sidebar, the banner, then the page from its top.
    bool focusNextPrevChild(bool next) override;

private:
    void showSection(AppSection section);
    void renderAlert();
    void renderSheets();

    AppModel& model_;
    Sheets sheets_;
    ModelSignal* modelSignal_;
    QWidget* sidebarColumn_;
    QListWidget* sidebar_;
    JobChip* chip_;
    JobBanner* banner_;
    QWidget* bannerDivider_;
    QStackedWidget* pages_;
    std::map<AppSection, Page*> built_;
    std::optional<AppSection> shownSection_;
    QToolBar* toolbar_;
    QAction* showJobToolbar_;
    QAction* helpAction_;
    QAction* showRunningJob_;
    QPointer<QMessageBox> alertBox_;
    std::string shownAlertId_;
    QPointer<QDialog> wizardSheet_;
    Observable* wizardShown_ = nullptr;
    QPointer<QDialog> jobSheet_;
    HeavyJobView* jobShown_ = nullptr;
    std::unique_ptr<Observable::Subscription> jobSubscription_;
    HeavyJobView* observedJob_ = nullptr;
};

// Shown in place of the main window when the engine cannot be found.
class StartupErrorView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* hint =
        "In the installed app the engine lives in libexec/tolvane beside the folder of the Tolvane program; "
        "reinstall Tolvane (scripts/install). Working from a source checkout, build the engine with "
        "scripts/setup and `cmake -S . -B build -G Ninja && cmake --build build`, then start "
        "build/gui/app/Tolvane.";
    explicit StartupErrorView(const std::string& errorText, QWidget* parent = nullptr);
    QString errorText() const;

private:
    QString errorText_;
};

}  // namespace tolvane
