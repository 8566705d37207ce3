#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "core/app_model.h"
#include "core/archive_wizard_view_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace tolvane {

class ChecklistView;
class ModelSignal;
class NoticeBox;
class StatusPill;
class WrappingCheckBox;

// The capture wizard's sheet: the steps, the drive and its warnings, the save
// folder and the texts about the drive, the reading and consistency choices,
// the advanced settings, the readiness check and the plan, then Cancel and
// Create archive. Every value lives in the wizard's view model.
class WizardWindow : public QDialog {
    Q_OBJECT
public:
    WizardWindow(ArchiveWizardViewModel& wizard, AppModel& model, QWidget* parent = nullptr);
    void render();

    // Tests choose the folder here; unset, the folder panel asks.
    ArchiveWizardViewModel::ChooseDirectory chooseDirectory;

    QLineEdit* folderField() const { return folder_; }
    QPushButton* checkButton() const { return check_; }
    QPushButton* createButton() const { return create_; }
    QLabel* helpText() const { return help_; }
    QLabel* headerTitle() const { return headerTitle_; }
    QCheckBox* destinationToggle() const { return confirm_; }
    QComboBox* consistencyPicker() const { return consistency_; }

    // Factory for MainWindow::Sheets.
    static QDialog* make(Observable& wizard, AppModel& model, QWidget* parent);

protected:
    // Tab runs from the top of the sheet to its foot.
    bool focusNextPrevChild(bool next) override;

private:
    // One builder per part of the page, top to bottom.
    QWidget* buildStepHeader();
    void buildPageHeader(QVBoxLayout* column, QWidget* body);
    QWidget* buildSourceCard(QWidget* body);
    QWidget* buildLocationCard(QWidget* body);
    QWidget* buildOptionsCard(QWidget* body);
    QWidget* buildAdvancedCard(QWidget* body);
    QWidget* buildSafetyCard(QWidget* body);
    QWidget* buildPlanColumn(QWidget* body);
    QWidget* buildFooter();
    void refreshSafety();

    std::shared_ptr<ArchiveWizardViewModel> wizard_;
    AppModel& model_;
    ModelSignal* signal_;
    QLabel* steps_[3];
    QLabel* headerTitle_;
    QLabel* headerSubtitle_;
    QLineEdit* folder_;
    QLineEdit* label_;
    QComboBox* rescue_;
    QLabel* rescueGuidance_;
    QComboBox* consistency_;
    QLabel* consistencyGuidance_;
    NoticeBox* consistencyNotice_ = nullptr;
    QVBoxLayout* consistencyNoticeSlot_;
    QCheckBox* health_;
    QLineEdit* signer_;
    QGroupBox* advanced_;
    QWidget* advancedBody_;
    QSpinBox* level_;
    QSpinBox* threads_;
    QCheckBox* longDistance_;
    QSpinBox* chunk_;
    QSpinBox* frame_;
    QSpinBox* par2_;
    QLabel* par2Guidance_;
    QCheckBox* allowSystem_ = nullptr;
    StatusPill* pill_ = nullptr;
    QVBoxLayout* pillSlot_;
    QPushButton* check_;
    QVBoxLayout* summarySlot_;
    ChecklistView* checklist_;
    QCheckBox* confirm_;
    WrappingCheckBox* confirmRow_;
    QLabel* planSaveIn_;
    QLabel* planName_;
    QLabel* planReading_;
    QLabel* planVolumes_;
    QLabel* planEstimate_;
    QLabel* recoveryLine_;
    QLabel* healthLine_;
    QLabel* help_;
    QPushButton* create_;
    std::string shownSafety_;
};

}  // namespace tolvane
