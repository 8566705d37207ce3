#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/page.h"
#include "core/mounts_view_model.h"

class QPushButton;
class QVBoxLayout;

namespace tolvane {

class CardView;
class NoticeBox;

// The Mounts page: one card per image the app attached read-only, with its
// state as found on disk now and the actions to show, index, unmount or
// forget it. The probes run at every redraw; the page never polls.
class MountsView : public Page {
    Q_OBJECT
public:
    // The panels the page asks through; tests replace them.
    struct Panels {
        MountsViewModel::ChooseDirectory chooseDirectory;
        // The removal confirmation (title, message); true for "Remove entry".
        std::function<bool(const std::string& title, const std::string& message)> confirmRemoval;
        std::function<void(const std::string& folder)> showFolder;
    };

    MountsView(MountsViewModel& mounts, AppModel& app, QWidget* parent = nullptr);

    void pageShown() override;
    void render();
    void setPanels(Panels panels) { panels_ = std::move(panels); }
    void askToForget(const MountRow& row);

    NoticeBox* emptyNotice() const { return empty_; }
    const std::vector<CardView*>& cards() const { return cards_; }
    // The card's button with this text, or null when the card has none.
    static QPushButton* button(CardView* card, const QString& text);

private:
    CardView* makeCard(const MountRow& row, bool busy);

    MountsViewModel& mounts_;
    AppModel& app_;
    Panels panels_;
    QVBoxLayout* cardsColumn_;
    NoticeBox* empty_;
    std::vector<CardView*> cards_;
};

}  // namespace tolvane
