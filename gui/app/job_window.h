#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QString>

#include "core/app_model.h"
#include "core/job_view_model.h"
#include "core/job_window_state.h"

class QHBoxLayout;
class QLayout;
class QAction;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tolvane {

class Badge;
class TextLabel;
class ModelSignal;

// The sheet that follows one heavy engine job: phases, progress with rate and
// remaining time, the verdict, the engine's problem and steps, the source-lock
// choices, the recent log, and pause, resume, cancel, hide, close, report and
// folder. Everything it shows comes from the job's view model.
class JobWindow : public QDialog {
    Q_OBJECT
public:
    JobWindow(JobViewModel& job, AppModel& model, QWidget* parent = nullptr);
    void render();

    // Tests answer the cancel question here; unset, a message box asks.
    std::function<bool()> answerCancel;

    QPushButton* pauseButton() const { return pause_; }
    QPushButton* resumeButton() const { return resume_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* openFolderButton() const { return openFolder_; }
    QAction* quitAction() const { return quit_; }
    QPushButton* hideButton() const { return hide_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* closeButton() const { return close_; }
    TextLabel* verdict() const { return verdict_; }
    QLabel* percent() const { return percent_; }
    QPlainTextEdit* log() const { return log_; }
    QWidget* sourceLockCard() const { return sourceLockCard_; }
    // The stepper's phase items, each with its own accessible label.
    const std::vector<QWidget*>& phaseItems() const { return phaseItems_; }
    // The "Pause safely" and "Resume" results, the copy result.
    QString controlNotice() const { return controlNotice_; }
    QString copyNotice() const { return copyNotice_; }

    // Factory for MainWindow::Sheets.
    static QDialog* make(HeavyJobView& job, AppModel& model, QWidget* parent);

protected:
    // Tab runs from the top of the sheet to its foot.
    bool focusNextPrevChild(bool next) override;

private:
    void askCancel();
    void rebuildCards();
    void renderStepper(const JobWindowState& state);

    std::shared_ptr<JobViewModel> job_;
    AppModel& model_;
    ModelSignal* signal_;
    Badge* badge_;
    QWidget* stepper_;
    QLayout* stepperRow_;
    std::vector<QWidget*> phaseItems_;
    std::vector<PhaseInfo> shownPhases_;
    std::string shownPlaceholder_;
    QLabel* phaseTitle_;
    QLabel* percent_;
    QProgressBar* bar_;
    QLabel* detail_;
    TextLabel* verdict_;
    QVBoxLayout* cards_;
    QWidget* sourceLockCard_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* review_ = nullptr;
    QLabel* logCount_;
    QPlainTextEdit* log_;
    QLabel* copyLabel_;
    QPushButton* pause_;
    QPushButton* resume_;
    // Holds pause and resume; it keeps the focus while neither can take it
    // (pausing), so the focus never falls through to Cancel job.
    QWidget* pauseSlot_;
    QPushButton* cancel_;
    QPushButton* copy_;
    QPushButton* openFolder_;
    QAction* quit_ = nullptr;
    QPushButton* hide_;
    QPushButton* back_;
    QPushButton* close_;
    QString controlNotice_;
    QString copyNotice_;
    std::size_t shownLogLines_ = static_cast<std::size_t>(-1);
    std::string shownLogLast_;
};

}  // namespace tolvane
