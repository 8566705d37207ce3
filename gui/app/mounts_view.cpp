/*
 * Draws one card per row of the mounts view model and turns button clicks into calls on that
 * model. The constructor lays out the fixed parts once and connects the change signals of both
 * models to render(), which discards the old cards and builds new ones. Click handlers hold a copy
 * of their row, so they do not depend on the model's row list staying as it was when drawn.
 * Dialogs and the file manager are reached through panels_, whose functions can be swapped.
 */
#include "app/mounts_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"

namespace tolvane {
namespace {

// The scale is applied to the parent's font, so the parent must have its final font before the
// call. Pass secondary as false when the caller may set a colour of its own, as the state line
// does.
QLabel* line(const QString& text, double scale, QWidget* parent, bool secondary = true) {
    auto* label = selectableLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(scaledFont(parent->font(), scale));
    if (secondary) makeSecondary(label);
    return label;
}

}  // namespace

MountsView::MountsView(MountsViewModel& mounts, AppModel& app, QWidget* parent)
    : Page(parent), mounts_(mounts), app_(app) {
    // Desktop defaults, in place before any button exists. setPanels() replaces the whole struct,
    // so a member left unset there becomes an empty function rather than falling back to these.
    panels_.chooseDirectory = [](const std::string& title, const std::string& message,
                                 const std::string& start) -> std::optional<std::string> {
        const auto chosen = DesktopPanels::chooseDirectory(title, message, start);
        if (!chosen) return std::nullopt;
        return chosen->string();
    };
    panels_.confirmRemoval = [](const std::string& title, const std::string& message) {
        return DesktopPanels::confirm(title, message, "Remove entry", "Keep");
    };
    panels_.showFolder = [this](const std::string& folder) { DesktopPanels::openWithDesktop(folder, this); };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* container = new PageContainer(this);
    container->addWidget(new PageHeader(
        QStringLiteral("Mounts"),
        QStringLiteral(
            "Archives Tolvane has attached read-only. The raw image is reconstructed into a temporary "
            "file and attached as a loop device; volumes Linux understands are mounted in a private "
            "temporary folder. Unmount detaches the image and removes the temporary file.")));
    // Made once and kept; render() only toggles its visibility.
    empty_ =
        new NoticeBox(QStringLiteral("Nothing is mounted. Choose Mount on an archive in the Archives section "
                                     "to browse its contents."),
                      CheckTone::success);
    container->addWidget(empty_);
    // The cards get a widget and column of their own, so render() can empty and refill it without
    // disturbing the header or the notice.
    auto* cards = new QWidget;
    cardsColumn_ = new QVBoxLayout(cards);
    cardsColumn_->setContentsMargins(0, 0, 0, 0);
    cardsColumn_->setSpacing(18);
    container->addWidget(cards);
    layout->addWidget(container);

    auto* signal = new ModelSignal(mounts_, this);
    connect(signal, &ModelSignal::changed, this, &MountsView::render);
    // The busy state of the heavy job enables the job buttons.
    auto* appSignal = new ModelSignal(app_, this);
    connect(appSignal, &ModelSignal::changed, this, &MountsView::render);
    render();
}

// Does not redraw by itself: new cards appear when the model's change signal reaches render().
void MountsView::pageShown() { mounts_.reload(); }

void MountsView::render() {
    // Later, not now: a card's own button may be the one whose click redraws.
    for (CardView* card : cards_) {
        // Hidden at once because deleteLater() waits for the event loop and removeWidget() leaves
        // the widget visible; without this, old cards would show among the new ones for a moment.
        card->hide();
        cardsColumn_->removeWidget(card);
        card->deleteLater();
    }
    // Dropped before the refill, so cards() does not hand out widgets that are waiting for
    // deletion.
    cards_.clear();
    // Read once per redraw, so the cards agree on whether their job buttons are enabled.
    const bool busy = app_.jobs().isBusy();
    empty_->setVisible(mounts_.rows().empty());
    for (const MountRow& row : mounts_.rows()) {
        CardView* card = makeCard(row, busy);
        cardsColumn_->addWidget(card);
        cards_.push_back(card);
    }
}

// Asks the row about its image and mount points while building, so the card is a snapshot of that
// moment and goes out of date until the next render(). The card has no parent yet; the caller's
// addWidget() gives it one.
CardView* MountsView::makeCard(const MountRow& row, bool busy) {
    auto* card = new CardView;
    auto* texts = new QWidget(card);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* name = new TextLabel(qs(row.archiveName()), texts);
    name->setFont(scaledFont(font(), 1.15, QFont::DemiBold));
    column->addWidget(name);
    column->addWidget(line(qs(row.record.archiveDir), 0.92, texts));
    column->addWidget(line(qs(row.openedText()), 0.92, texts));
    const bool imagePresent = row.imageExists();
    QLabel* state = line(qs(row.stateText()), 0.92, texts, false);
    if (!imagePresent) state->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::warning())));
    state->setObjectName(QStringLiteral("mountState"));
    column->addWidget(state);
    column->addWidget(line(QStringLiteral("Temporary image: ") + qs(row.record.mountPath), 0.85, texts));
    if (!row.record.device.empty())
        column->addWidget(line(QStringLiteral("Attached as ") + qs(row.record.device), 0.85, texts));
    card->addWidget(texts);

    auto* buttons = new QWidget(card);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(8);
    // Captures locals by reference, so it must not outlive this function. Buttons appear in the
    // order of the calls, and the caller makes the connections.
    const auto add = [&](const QString& text, const QString& tip) {
        auto* button = new QPushButton(text, buttons);
        button->setToolTip(tip);
        button->setFont(scaledFont(font(), 0.92));
        buttonRow->addWidget(button);
        return button;
    };
    if (!row.presentMountPoints().empty()) {
        QPushButton* show = add(QStringLiteral("Show in File Manager"), QString());
        // Looks up the mount points again at the click, as a volume may have gone since the card
        // was drawn; then nothing happens. With two present, only the first is opened.
        connect(show, &QPushButton::clicked, this, [this, row] {
            const auto present = row.presentMountPoints();
            if (!present.empty() && panels_.showFolder) panels_.showFolder(present.front());
        });
    }
    // Offered for every mount: with no volume mounted the chooser still opens,
    // and the engine's own refusal says what is wrong with the folder chosen.
    QPushButton* index = add(QStringLiteral("Index files"),
                             QStringLiteral("Hash the mounted files into the archive's files.sha256"));
    index->setEnabled(!busy);
    connect(index, &QPushButton::clicked, this,
            [this, row] { mounts_.indexFiles(row, panels_.chooseDirectory); });
    QPushButton* unmount =
        add(QStringLiteral("Unmount"), QStringLiteral("Detach the image and remove the temporary file"));
    unmount->setEnabled(!busy);
    connect(unmount, &QPushButton::clicked, this, [this, row] { mounts_.unmount(row); });
    // Stays enabled during a running job, unlike the two buttons before it.
    QPushButton* forget = add(QStringLiteral("Remove stale entry"),
                              QStringLiteral("Forget this record without detaching anything"));
    connect(forget, &QPushButton::clicked, this, [this, row] { askToForget(row); });
    buttonRow->addStretch(1);
    card->addWidget(buttons);
    return card;
}

void MountsView::askToForget(const MountRow& row) {
    // With no confirmation panel set, nothing is removed: a missing question counts as a refusal.
    if (!panels_.confirmRemoval) return;
    if (panels_.confirmRemoval("Remove stale entry?", MountsViewModel::forgetConfirmationText(row)))
        mounts_.removeTracking(row);
}

QPushButton* MountsView::button(CardView* card, const QString& text) {
    // Searches nested children too, since the buttons sit in a row widget inside the card. The
    // text must match exactly, so changing a caption in makeCard() breaks callers that look it up.
    for (QPushButton* button : card->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace tolvane
