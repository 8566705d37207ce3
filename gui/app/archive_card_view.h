#pragma once

#include <functional>
#include <string>

#include <QString>

#include "app/components.h"
#include "core/archive_card.h"

class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace tolvane {

class AppModel;
class LibraryViewModel;

// One archive on the Archives page: its name, state, copies, checks and
// attention notes, the per-archive jobs, the copy links and the menu of
// further actions. It does no work itself: each control calls one operation
// of the library, opens one sheet, or calls the page's repair callback. The
// sheets it opens belong to the window, so a rebuilt card leaves them open.
class ArchiveCardView : public CardView {
    Q_OBJECT
public:
    ArchiveCardView(ArchiveCard card, bool busy, LibraryViewModel& library,
                    std::function<void()> confirmRepair, AppModel& app, QWidget* parent = nullptr);

    const ArchiveCard& card() const { return card_; }
    // The button (action row or detail links) with exactly this text, else null.
    QPushButton* button(const QString& text) const;
    QToolButton* menuButton() const { return menuButton_; }
    QMenu* menu() const { return menu_; }

    // The menu's "Preservation record…": opens the editor, or the error alert.
    void openPreservationRecord();
    // "Extract files…": opens the file browser; closing it rescans the library.
    void openFileBrowser();

private:
    ArchiveCard card_;
    LibraryViewModel& library_;
    std::function<void()> confirmRepair_;
    AppModel& app_;
    QToolButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace tolvane
