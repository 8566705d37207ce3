#pragma once

#include <QWidget>

#include "app/page.h"
#include "core/drive_reading_view_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace tolvane {

class CardView;
class MonospacedTextBox;
class NoticeBox;

// The Inspect page: pick a drive, choose samples and the tail, run the
// engine's inspection and read its report. Lists the drives when shown
// without any.
class InspectPage : public Page {
    Q_OBJECT
public:
    InspectPage(InspectViewModel& inspect, QWidget* parent);
    void pageShown() override;
    void render();

    QComboBox* drivePicker() const { return picker_; }
    QPushButton* lookAgainButton() const { return lookAgain_; }
    QSpinBox* spotCheckStepper() const { return spotCheck_; }
    QLabel* spotCheckLabel() const { return spotCheckLabel_; }
    QCheckBox* tailToggle() const { return tail_; }
    QLabel* planLabel() const { return plan_; }
    QPushButton* runButton() const { return run_; }
    // Null while there is no error or no report.
    NoticeBox* errorNotice() const { return error_; }
    MonospacedTextBox* reportBox() const { return report_; }

private:
    InspectViewModel& inspect_;
    QComboBox* picker_;
    QPushButton* lookAgain_;
    QLabel* spotCheckLabel_;
    QSpinBox* spotCheck_;
    QCheckBox* tail_;
    QLabel* plan_;
    QPushButton* run_;
    QVBoxLayout* results_;
    NoticeBox* error_ = nullptr;
    CardView* reportCard_ = nullptr;
    MonospacedTextBox* report_ = nullptr;
    bool resultsBuilt_ = false;
    std::string shownError_;
    std::string shownReport_;
};

}  // namespace tolvane
