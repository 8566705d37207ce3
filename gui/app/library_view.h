#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>

#include "app/components.h"
#include "app/page.h"
#include "core/archive_card.h"
#include "core/library_view_model.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tolvane {

class ArchiveCardView;
class CardView;
class NoticeBox;

// The library's questions asked through the desktop's own panels and opened
// with its default applications.
std::shared_ptr<LibraryPanels> desktopLibraryPanels();

// The Archives page: the registered folders, the library's notices, one card
// per archive, check-all, the file search and the scheduled check. Every text
// comes from the library; every control calls one of its operations. The page
// keeps only its confirmations, which are window-modal boxes.
class LibraryView : public Page {
    Q_OBJECT
public:
    LibraryView(LibraryViewModel& library, AppModel& app, QWidget* parent = nullptr);

    // Each showing scans (with folders registered), then asks about unfinished copies.
    void pageShown() override;
    void render();

    // The page's repair question for a card ("Repair this archive?").
    void confirmRepair(const ArchiveCard& card);
    // The check-all question ("Check and repair all copies?").
    void confirmCheckAll();

    // For tests and screen readers: the parts of the page.
    const std::vector<ArchiveCardView*>& cards() const { return cards_; }
    QPushButton* rescanButton() const { return rescan_; }
    QPushButton* addFolderButton() const { return addFolder_; }
    QPushButton* checkAllButton() const { return checkAll_; }
    QLabel* emptyRootsHint() const { return rootsHint_; }
    // The remove buttons of the folder rows, in order.
    std::vector<QToolButton*> removeButtons() const;
    // The notices shown now (copy memory, attention or reassurance, scan message).
    std::vector<NoticeBox*> notices() const;
    QPushButton* gotItButton() const { return gotIt_; }
    QPushButton* runCheckNowButton() const { return runCheckNow_; }
    QLineEdit* searchField() const { return searchField_; }
    QPushButton* searchButton() const { return search_; }
    QLabel* searchMessage() const { return searchMessage_; }
    // The result rows' path lines, in order.
    std::vector<QLabel*> searchResultPaths() const;
    QLabel* dayLabel() const { return dayLabel_; }
    QToolButton* fewerDaysButton() const { return fewerDays_; }
    QToolButton* moreDaysButton() const { return moreDays_; }
    QCheckBox* fullSwitch() const { return full_; }
    QCheckBox* repairSwitch() const { return repair_; }
    QPushButton* scheduleButton() const { return schedule_; }
    QPushButton* unscheduleButton() const { return unschedule_; }
    QLabel* schedulePill() const { return schedulePill_; }
    SteadyLabel* scheduleStatus() const { return scheduleStatus_; }
    SteadyLabel* agentState() const { return agentState_; }
    ElidedLabel* historyLine() const { return history_; }
    // The open confirmation or result box, if any.
    QMessageBox* repairConfirmation() const { return repairBox_; }
    QMessageBox* checkAllConfirmation() const { return checkAllBox_; }
    QMessageBox* checkAllResultAlert() const { return resultBox_; }

private:
    void renderNotices();
    void renderRoots();
    void renderCards();
    void renderSearch();
    void renderSchedule();
    void showCheckAllResult();

    LibraryViewModel& library_;
    AppModel& app_;

    QVBoxLayout* notices_;
    QPushButton* gotIt_ = nullptr;
    QPushButton* runCheckNow_ = nullptr;
    std::string shownNotices_;
    QPushButton* rescan_;
    QPushButton* addFolder_;
    QPushButton* checkAll_;
    QLabel* rootsHint_;
    QVBoxLayout* rootRows_;
    std::vector<std::string> shownRoots_;
    bool rootsShown_ = false;
    QVBoxLayout* scanMessage_;
    std::string shownScanMessage_;
    int shownScanTone_ = -1;
    QVBoxLayout* cardsColumn_;
    std::vector<ArchiveCardView*> cards_;
    std::optional<std::pair<std::vector<ArchiveCard>, bool>> shownCards_;
    QLineEdit* searchField_;
    QPushButton* search_;
    QLabel* searchMessage_;
    QVBoxLayout* searchResults_;
    std::optional<std::vector<SearchHit>> shownHits_;
    QHBoxLayout* statusRow_;
    QLabel* schedulePill_ = nullptr;
    SteadyLabel* scheduleStatus_;
    SteadyLabel* agentState_;
    QLabel* dayLabel_;
    QToolButton* fewerDays_;
    QToolButton* moreDays_;
    QCheckBox* full_;
    QCheckBox* repair_;
    QPushButton* schedule_;
    QPushButton* unschedule_;
    ElidedLabel* history_;
    QPointer<QMessageBox> repairBox_;
    QPointer<QMessageBox> checkAllBox_;
    QPointer<QMessageBox> resultBox_;
};

}  // namespace tolvane
