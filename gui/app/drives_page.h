#pragma once

#include <vector>

#include <QWidget>

#include "app/page.h"
#include "core/doctor_view_model.h"
#include "core/drives_view_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tolvane {

class ChecklistView;
class NoticeBox;

// One listed drive: its icon, name and badges, details, advice and notes, and
// the button that opens the capture wizard for it.
class DriveRowView : public QWidget {
    Q_OBJECT
public:
    DriveRowView(const DriveRow& row, bool busy, std::function<void()> archive, QWidget* parent = nullptr);
    QPushButton* archiveButton() const { return archive_; }
    const DriveRow& row() const { return row_; }

private:
    DriveRow row_;
    QPushButton* archive_;
};

// The readiness card: runs the engine's checks on request and shows the verdict and rows.
class DoctorCard : public QWidget {
    Q_OBJECT
public:
    DoctorCard(DoctorViewModel& doctor, QWidget* parent = nullptr);
    void render();
    QPushButton* runButton() const { return run_; }
    // The verdict notice, null before the first run ends.
    NoticeBox* verdict() const { return verdict_; }
    ChecklistView* checklist() const { return checklist_; }

private:
    DoctorViewModel& doctor_;
    QPushButton* run_;
    QVBoxLayout* results_;
    NoticeBox* verdict_ = nullptr;
    ChecklistView* checklist_ = nullptr;
};

// The Drives page: the drive list with its status, the readiness card and the
// principles card. Lists the drives the first time it is shown.
class DrivesPage : public Page {
    Q_OBJECT
public:
    DrivesPage(AppModel& model, QWidget* parent);
    void pageShown() override;
    void render();

    QPushButton* lookAgainButton() const { return lookAgain_; }
    QLabel* statusLabel() const { return status_; }
    const std::vector<DriveRowView*>& rowViews() const { return rows_; }
    DoctorCard* doctorCard() const { return doctor_; }
    // The notices under the drive list's busy row, top to bottom.
    std::vector<NoticeBox*> notices() const;

private:
    QWidget* makeDrivesCard();
    QWidget* makePrinciplesCard();

    AppModel& model_;
    DrivesViewModel& drives_;
    QPushButton* lookAgain_ = nullptr;
    QLabel* status_ = nullptr;
    QVBoxLayout* notices_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<DriveRowView*> rows_;
    DoctorCard* doctor_ = nullptr;
};

}  // namespace tolvane
