/*
 * Builds the archive page once and then keeps it in step with its view model. What the user does
 * goes to library_, and a change in the library, the app model or the settings comes back through
 * ModelSignal to render(). The render methods compare the model with the shown copies kept from
 * the last drawing and rebuild a list only when it differs, so that focus, scrolling and a click
 * in progress survive frequent signals. Questions and results appear in window-modal boxes that do
 * not block, and their answers reach the view model through weak pointers.
 */
#include "app/library_view.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/archive_card_view.h"
#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"

namespace tolvane {
namespace {

// Factors on the size of the surrounding font, not point sizes.
constexpr double kCaption = 0.85;
constexpr double kCallout = 0.92;

// The width a label or button takes with the widest of texts.
template <typename Widget, typename Texts>
int widthForWidest(Widget& widget, const Texts& texts) {
    // Polishing applies the style's font and padding first; without it the size hints could be
    // those of an unstyled widget.
    widget.ensurePolished();
    const QString current = widget.text();
    int widest = 0;
    for (const QString& t : texts) {
        widget.setText(t);
        widest = std::max(widest, widget.sizeHint().width());
    }
    // The measuring goes through the widget's own text, so the text it had is put back before
    // anything is painted. An empty list of texts gives 0.
    widget.setText(current);
    return widest;
}

// The parent must not be null, since its font is the base for the scale.
QLabel* text(const QString& value, double scale, QWidget* parent, bool secondary = true) {
    auto* label = selectableLabel(value, parent);
    label->setFont(scaledFont(parent->font(), scale));
    if (secondary) makeSecondary(label);
    return label;
}

// Adds an empty column to the page and returns its layout, which the render methods fill and empty
// later. The widget around it is reached again through parentWidget(), as hideRegionWhenEmpty()
// does.
QVBoxLayout* region(PageContainer* container, int spacing = 18) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    container->addWidget(widget);
    return layout;
}

// Removes a layout's widgets later, not now: the button being clicked may be one of them.
void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so the old widget is hidden now; otherwise it
            // would stay visible over the new content until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands the item over to the caller, so it is deleted here. That does not delete
        // the widget, which has its own deferred deletion above.
        delete item;
    }
}

// Adds a widget to a region drawn anew and shows it at once. A layout shows what
// is added to it only on the next turn of the event loop, and a page laid out
// in between, without the old widgets and before the new ones, would lose the
// place the user had scrolled it to.
void addShown(QVBoxLayout* layout, QWidget* widget) {
    layout->addWidget(widget);
    widget->show();
}

// A visible but empty region would still get the page's spacing around it, while Qt's layouts pass
// over a hidden widget. Call it after the region has been refilled, since it goes by the number of
// items in the layout.
void hideRegionWhenEmpty(QVBoxLayout* layout) {
    if (QWidget* owner = layout->parentWidget()) owner->setVisible(layout->count() > 0);
}

// Carries the view model's requests for dialogs and the file manager over to DesktopPanels. Chosen
// paths become strings on the way, and a panel that returns no choice stays std::nullopt, so the
// caller can tell it from an empty path.
class DesktopLibraryPanels : public LibraryPanels {
public:
    std::optional<std::string> chooseDirectory(const std::string& title, const std::string& message,
                                               const std::string& initialDirectory) override {
        const auto chosen = DesktopPanels::chooseDirectory(title, message, initialDirectory);
        if (!chosen) return std::nullopt;
        return chosen->string();
    }
    std::optional<std::string> saveFile(const std::string& title, const std::string& suggestedName,
                                        const std::string& initialDirectory) override {
        const auto chosen = DesktopPanels::saveFile(title, suggestedName, initialDirectory);
        if (!chosen) return std::nullopt;
        return chosen->string();
    }
    void inform(const std::string& title, const std::string& message) override {
        DesktopPanels::inform(title, message);
    }
    bool confirm(const std::string& title, const std::string& message, const std::string& confirmTitle,
                 const std::string& cancelTitle) override {
        return DesktopPanels::confirm(title, message, confirmTitle, cancelTitle);
    }
    // absolutePath() drops the last component: for "/data/set/list.txt" the folder "/data/set" is
    // opened.
    void revealInFileManager(const std::string& path) override {
        // Linux file managers have no common way to select an item: open its folder.
        DesktopPanels::openWithDesktop(QFileInfo(qs(path)).absolutePath().toStdString(),
                                       QApplication::activeWindow());
    }
    void openFile(const std::string& path) override {
        DesktopPanels::openWithDesktop(path, QApplication::activeWindow());
    }
};

}  // namespace

std::shared_ptr<LibraryPanels> desktopLibraryPanels() { return std::make_shared<DesktopLibraryPanels>(); }

// Creates the fixed parts of the page from top to bottom and leaves the changing ones as empty
// layouts for render(). The signals are connected after the widgets exist, and render() comes last
// because it uses nearly all of the pointers set here.
LibraryView::LibraryView(LibraryViewModel& library, AppModel& app, QWidget* parent)
    : Page(parent), library_(library), app_(app) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* container = new PageContainer(this);
    layout->addWidget(container);

    // 1. Header.
    container->addWidget(new PageHeader(
        QStringLiteral("Archives"),
        QStringLiteral(
            "Every archive Tolvane finds in your registered folders, at the folder itself and one level "
            "below. Copies of the same archive are shown together.")));
    // 2-3. Copy memory notice; attention or reassurance.
    notices_ = region(container);

    // 4. Archive folders.
    auto* roots = new CardView;
    auto* header = new QWidget(roots);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel(QStringLiteral("Archive folders"), header);
    heading->setFont(scaledFont(font(), 1.0, QFont::DemiBold));
    headerRow->addWidget(heading);
    headerRow->addStretch(1);
    // The buttons keep to the right, and go on in a row below where the card
    // is too narrow for all of them beside the heading.
    auto* headerButtons = new QWidget(header);
    // FlowLayout reports the widest button as its minimum width, so these three buttons do not
    // hold the card wide.
    auto* buttonFlow = new FlowLayout(headerButtons, 6, 6);
    rescan_ = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Rescan"),
                              headerButtons);
    connect(rescan_, &QPushButton::clicked, this, [this] { library_.scan(); });
    buttonFlow->addWidget(rescan_);
    addFolder_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder),
                                 QStringLiteral("Add folder\u2026"), headerButtons);
    connect(addFolder_, &QPushButton::clicked, this, [this] { library_.addRoot(); });
    buttonFlow->addWidget(addFolder_);
    checkAll_ = accentButton(QStringLiteral("Check all copies"), headerButtons);
    checkAll_->setIcon(symbolIcon(Symbol::checkmarkCircle, Qt::white, 14));
    checkAll_->setToolTip(
        QStringLiteral("Check every copy of every archive in these folders, and repair anything "
                       "that can be repaired."));
    connect(checkAll_, &QPushButton::clicked, this, &LibraryView::confirmCheckAll);
    buttonFlow->addWidget(checkAll_);
    headerRow->addWidget(headerButtons);
    roots->addWidget(header);
    rootsHint_ =
        text(QStringLiteral("Add a folder that contains archive directories. Nothing is scheduled or "
                            "changed by adding one."),
             kCallout, roots);
    roots->addWidget(rootsHint_);
    auto* rows = new QWidget(roots);
    rootRows_ = new QVBoxLayout(rows);
    rootRows_->setContentsMargins(0, 0, 0, 0);
    rootRows_->setSpacing(6);
    roots->addWidget(rows);
    // The row is given the library's own busy state, so no render method here updates it.
    roots->addWidget(new BusyRow(library_.busy(), roots));
    container->addWidget(roots);

    // 5. Scan message; 6. the cards.
    scanMessage_ = region(container);
    cardsColumn_ = region(container);

    // 7. File search.
    auto* searchCard = new CardView(QStringLiteral("Find an archived file"));
    searchCard->addWidget(
        text(QStringLiteral("Searches the file lists of every archive under the registered folders. "
                            "A name or a piece of a path is found, without regard to case, in the "
                            "catalogue each capture makes and in file indexes; a full SHA-256 is "
                            "found only in file indexes, which Index files\u2026 builds. An archive "
                            "with neither cannot answer."),
             kCallout, searchCard));
    auto* searchRow = new QWidget(searchCard);
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchField_ = new QLineEdit(searchRow);
    searchField_->setPlaceholderText(QStringLiteral("File name, path fragment, or SHA-256"));
    searchField_->setAccessibleName(QStringLiteral("Find an archived file"));
    searchField_->setText(qs(library_.searchQuery()));
    // textEdited comes only from the user's typing, not from setText(), so the text that
    // renderSearch() writes into the field is not sent back to the model.
    connect(searchField_, &QLineEdit::textEdited, this,
            [this](const QString& query) { library_.setSearchQuery(query.toStdString()); });
    // Return asks whatever the button says; the search itself decides.
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { library_.search(); });
    searchLayout->addWidget(searchField_, 1);
    search_ = new QPushButton(QStringLiteral("Search"), searchRow);
    connect(search_, &QPushButton::clicked, this, [this] { library_.search(); });
    searchLayout->addWidget(search_);
    searchCard->addWidget(searchRow);
    searchMessage_ = text(QString(), kCallout, searchCard);
    searchCard->addWidget(searchMessage_);
    auto* hits = new QWidget(searchCard);
    searchResults_ = new QVBoxLayout(hits);
    searchResults_->setContentsMargins(0, 0, 0, 0);
    searchResults_->setSpacing(0);
    searchCard->addWidget(hits);
    container->addWidget(searchCard);

    // 8. Scheduled verification.
    auto* scheduleCard = new CardView(QStringLiteral("Scheduled verification"));
    scheduleCard->addWidget(text(
        QStringLiteral("A per-user systemd timer runs tolvane-cli scheduled-health at 3:00 AM against every "
                       "registered folder and records each outcome in the verification history. Nothing is "
                       "scheduled until you turn it on."),
        kCallout, scheduleCard));
    auto* statusLine = new QWidget(scheduleCard);
    statusRow_ = new QHBoxLayout(statusLine);
    statusRow_->setContentsMargins(0, 0, 0, 0);
    statusRow_->setSpacing(8);
    // The status and the agent's line change under the pointer, after every
    // change of an input and after Apply: they keep their room, so the stepper
    // and the buttons below never move between two clicks.
    scheduleStatus_ = new SteadyLabel(3, statusLine);
    scheduleStatus_->setFont(scaledFont(statusLine->font(), kCallout));
    statusRow_->addWidget(scheduleStatus_, 1);
    scheduleCard->addWidget(statusLine);
    agentState_ = new SteadyLabel(1, scheduleCard);
    agentState_->setFont(scaledFont(scheduleCard->font(), kCaption));
    makeSecondary(agentState_);
    // renderSchedule() hides this label when there is no agent text. A hidden widget normally
    // gives up its place, which would pull the controls below it upwards.
    QSizePolicy keepRoom = agentState_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    agentState_->setSizePolicy(keepRoom);
    scheduleCard->addWidget(agentState_);
    // The stepper and the switches, going on below where the page is narrow.
    auto* inputs = new QWidget(scheduleCard);
    auto* inputRow = new FlowLayout(inputs, 16, 6);
    auto* stepper = new QWidget(inputs);
    auto* stepperRow = new QHBoxLayout(stepper);
    stepperRow->setContentsMargins(0, 0, 0, 0);
    stepperRow->setSpacing(4);
    dayLabel_ = new QLabel(stepper);
    // As wide as its widest text, so "−", "+" and the switches stay under the pointer.
    {
        std::vector<QString> days;
        // Measures the text of each step from 1 to maxEveryDaysStep. If the model could show a
        // longer text than these, the fixed width would cut it off.
        for (std::int64_t n = 1; n <= LibraryViewModel::maxEveryDaysStep; ++n)
            days.push_back(qs(LibraryViewModel::everyDaysText(n)));
        dayLabel_->setFixedWidth(widthForWidest(*dayLabel_, days));
    }
    stepperRow->addWidget(dayLabel_);
    fewerDays_ = new QToolButton(stepper);
    fewerDays_->setText(QStringLiteral("\u2212"));
    fewerDays_->setAccessibleName(QStringLiteral("Fewer days"));
    moreDays_ = new QToolButton(stepper);
    moreDays_->setText(QStringLiteral("+"));
    moreDays_->setAccessibleName(QStringLiteral("More days"));
    stepperRow->addWidget(fewerDays_);
    stepperRow->addWidget(moreDays_);
    // The buttons only ask the model for a step. The label and the enabled state of both buttons
    // follow in renderSchedule(), so the limits are kept in one place.
    connect(fewerDays_, &QToolButton::clicked, this, [this] { library_.stepVerificationEveryDays(-1); });
    connect(moreDays_, &QToolButton::clicked, this, [this] { library_.stepVerificationEveryDays(+1); });
    inputRow->addWidget(stepper);
    full_ = new QCheckBox(QStringLiteral("Full raw-image hash (much more I/O)"), inputs);
    // toggled also fires when renderSchedule() sets the box from the model. The two values are
    // equal then, and the comparison keeps the setting from being written back and starting
    // another round.
    connect(full_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != library_.verificationFull()) library_.setVerificationFull(on);
    });
    inputRow->addWidget(full_);
    repair_ = new QCheckBox(QStringLiteral("Also repair anything it can"), inputs);
    connect(repair_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != library_.verificationRepair()) library_.setVerificationRepair(on);
    });
    inputRow->addWidget(repair_);
    scheduleCard->addWidget(inputs);
    scheduleCard->addWidget(
        text(QStringLiteral(
                 "Without this, a scheduled check records damage and waits for you to notice. With it, a "
                 "damaged piece is replaced from another copy of the same archive, or rebuilt from the "
                 "archive's own recovery data, and the result is recorded either way. Repair rewrites files "
                 "inside the archive folder, which is why it is off unless you turn it on."),
             kCaption, scheduleCard));
    auto* buttons = new QWidget(scheduleCard);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    // Has no text yet: renderSchedule() chooses between turning the schedule on and applying
    // changes to it.
    schedule_ = accentButton(QString(), buttons);
    connect(schedule_, &QPushButton::clicked, this, [this] { library_.enableSchedule(); });
    buttonRow->addWidget(schedule_);
    unschedule_ = new QPushButton(QStringLiteral("Turn off schedule"), buttons);
    connect(unschedule_, &QPushButton::clicked, this, [this] { library_.disableSchedule(); });
    buttonRow->addWidget(unschedule_);
    // A long history path is shortened in its middle rather than widening the page.
    history_ = new ElidedLabel(buttons, Qt::ElideMiddle);
    history_->setFont(scaledFont(buttons->font(), kCaption));
    makeSecondary(history_);
    history_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    history_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    buttonRow->addWidget(history_, 1);
    scheduleCard->addWidget(buttons);
    container->addWidget(scheduleCard);

    // The signal objects are children of the page, so they go when it goes and no model calls
    // render() on a page that is gone.
    auto* signal = new ModelSignal(library_, this);
    connect(signal, &ModelSignal::changed, this, &LibraryView::render);
    // A job starting or ending enables or disables the cards' actions.
    auto* appSignal = new ModelSignal(app_, this);
    connect(appSignal, &ModelSignal::changed, this, &LibraryView::render);
    // The history path at the foot of the schedule card is read from the settings, so a change
    // there must redraw too.
    auto* settingsSignal = new ModelSignal(app_.settings(), this);
    connect(settingsSignal, &ModelSignal::changed, this, &LibraryView::render);
    // Fills the page from the state the models already have, without waiting for a first change.
    render();
}

// Scans again whenever the page is shown, unless no folder is registered. The question about
// unfinished copies waits for the end of the scan, and the callback holds the library weakly so
// that a pending scan neither keeps it alive nor calls it after its end.
void LibraryView::pageShown() {
    if (library_.roots().empty()) return;
    std::weak_ptr<LibraryViewModel> weak = library_.weak_from_this();
    library_.scan([weak] {
        if (auto library = weak.lock()) library->askAboutUnfinishedCopies();
    });
}

// Runs on every change of three models, so it must stay cheap when little has changed: the parts
// that build widgets return early if their content is the same. The result box comes last, when
// the page behind it is up to date.
void LibraryView::render() {
    renderNotices();
    renderRoots();
    renderCards();
    renderSearch();
    renderSchedule();
    showCheckAllResult();
}

void LibraryView::renderNotices() {
    // The separators keep the fields apart: without them, "ab" followed by nothing would look the
    // same as "a" followed by "b". Whatever the region shows must be part of this signature, or a
    // change in it would not be drawn.
    const std::string signature = library_.copyMemoryNotice() + '\x1f' + library_.attentionSummary() +
                                  '\x1f' + library_.reassurance() + '\x1f' +
                                  (library_.hasOverdue() ? "1" : "0");
    // An empty region is not taken as up to date, so the call goes on and hides it. With no texts
    // at all that costs next to nothing.
    if (signature == shownNotices_ && notices_->count() > 0) return;
    shownNotices_ = signature;
    clear(notices_);
    // Both buttons are about to be deleted with the old notices. Their pointers stay null unless
    // the notices drawn below contain them again.
    gotIt_ = nullptr;
    runCheckNow_ = nullptr;
    if (!library_.copyMemoryNotice().empty()) {
        auto* group = new QWidget;
        auto* stack = new QVBoxLayout(group);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        stack->addWidget(new NoticeBox(qs(library_.copyMemoryNotice()), CheckTone::info, group));
        gotIt_ = linkButton(QStringLiteral("Got it"), group);
        connect(gotIt_, &QPushButton::clicked, this, [this] { library_.dismissCopyMemoryNotice(); });
        stack->addWidget(gotIt_);
        addShown(notices_, group);
    }
    if (!library_.attentionSummary().empty()) {
        auto* group = new QWidget;
        auto* stack = new QVBoxLayout(group);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        stack->addWidget(new NoticeBox(qs(library_.attentionSummary()), CheckTone::warning, group));
        // An attention summary can have other causes than a missed check, so the button depends on
        // hasOverdue() and not on the summary. That is also why the flag is part of the signature.
        if (library_.hasOverdue()) {
            runCheckNow_ = new QPushButton(QStringLiteral("Run the check now"), group);
            runCheckNow_->setToolTip(
                QStringLiteral("Run the scheduled check now instead of waiting for the next one"));
            connect(runCheckNow_, &QPushButton::clicked, this, [this] { library_.runMissedCheckNow(); });
            stack->addWidget(runCheckNow_, 0, Qt::AlignLeft);
        }
        // The reassurance is shown only without an attention summary, so the page never warns and
        // reassures at once. The copy memory notice is independent of both.
        addShown(notices_, group);
    } else if (!library_.reassurance().empty()) {
        addShown(notices_, new NoticeBox(qs(library_.reassurance()), CheckTone::success));
    }
    hideRegionWhenEmpty(notices_);
}

void LibraryView::renderRoots() {
    const bool noRoots = library_.roots().empty();
    // These states are set before the early return below, because a scan starts and ends without
    // any change in the list of folders.
    setEnabledKeepingFocus(rescan_, !library_.isScanning() && !noRoots);
    checkAll_->setEnabled(!noRoots);
    rootsHint_->setVisible(noRoots);
    // rootsShown_ tells a list that was never drawn from one drawn empty; comparing the lists
    // alone could not.
    if (rootsShown_ && shownRoots_ == library_.roots()) return;
    rootsShown_ = true;
    shownRoots_ = library_.roots();
    clear(rootRows_);
    for (const std::string& path : shownRoots_) {
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(line);
        icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(16, 16));
        icon->setAccessibleName(QString());
        row->addWidget(icon);
        row->addWidget(selectableLabel(qs(path), line), 1);
        auto* remove = new QToolButton(line);
        // removeButtons() finds the button by this name, so the two must change together.
        remove->setObjectName(QStringLiteral("removeFolder"));
        remove->setText(QStringLiteral("\u2296"));
        remove->setAutoRaise(true);
        remove->setAccessibleName(QStringLiteral("Remove folder ") + qs(path));
        remove->setToolTip(QStringLiteral("Stop scanning this folder (archives inside it are not touched)"));
        // The lambda keeps its own copy of the path. Removing the folder leads to a new
        // shownRoots_, and a reference into the old list would no longer hold.
        connect(remove, &QToolButton::clicked, this, [this, path] { library_.removeRoot(path); });
        row->addWidget(remove);
        addShown(rootRows_, line);
    }
}

void LibraryView::renderCards() {
    // The scan message's tone follows whether any card is shown.
    const bool empty = library_.archives().empty();
    const int tone = empty ? 0 : 1;
    // The tone is compared as well as the text: the same message turns from warning to danger when
    // the first archive appears, and must be drawn again then.
    if (library_.scanMessage() != shownScanMessage_ || tone != shownScanTone_) {
        shownScanMessage_ = library_.scanMessage();
        shownScanTone_ = tone;
        clear(scanMessage_);
        if (!shownScanMessage_.empty())
            addShown(scanMessage_,
                     new NoticeBox(qs(shownScanMessage_), empty ? CheckTone::warning : CheckTone::danger));
        hideRegionWhenEmpty(scanMessage_);
    }
    // Whether a job runs is fixed in each card when it is built, so a change of it alone rebuilds
    // the cards even if the archives are the same.
    const bool busy = app_.jobs().isBusy();
    // Rebuilding makes new card views and loses what the old ones held, so it happens only when
    // the archives or the busy state differ. An unset shownCards_ means that nothing has been
    // drawn yet.
    if (shownCards_ && shownCards_->first == library_.archives() && shownCards_->second == busy) return;
    shownCards_.emplace(library_.archives(), busy);
    clear(cardsColumn_);
    // The views in this list were just handed over for deletion, so it is emptied together with
    // the column and filled again in the order shown.
    cards_.clear();
    for (const ArchiveCard& card : library_.archives()) {
        // The card is captured by value: a scan may replace the model's list while this view still
        // stands, and the question must be about the archive the user clicked.
        auto* view = new ArchiveCardView(
            card, busy, library_, [this, card] { confirmRepair(card); }, app_);
        addShown(cardsColumn_, view);
        cards_.push_back(view);
    }
    hideRegionWhenEmpty(cardsColumn_);
}

void LibraryView::renderSearch() {
    // setText() moves the cursor to the end and drops the undo history, so the field is left alone
    // while it already holds the query. Otherwise typing in the middle of a word would jump.
    if (searchField_->text().toStdString() != library_.searchQuery())
        searchField_->setText(qs(library_.searchQuery()));
    search_->setEnabled(library_.canSearch());
    searchMessage_->setText(qs(library_.searchMessage()));
    searchMessage_->setVisible(!library_.searchMessage().empty());
    // The message and the button above change more often than the hits, so only the hits are
    // guarded. An unset shownHits_ differs from an empty result, which counts as drawn.
    if (shownHits_ && *shownHits_ == library_.searchResults()) return;
    shownHits_ = library_.searchResults();
    clear(searchResults_);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const SearchHit& hit : *shownHits_) {
        auto* entry = new QWidget;
        auto* stack = new QVBoxLayout(entry);
        stack->setContentsMargins(0, 4, 0, 4);
        stack->setSpacing(2);
        QLabel* path = selectableLabel(qs(hit.result.path), entry);
        path->setObjectName(QStringLiteral("hitPath"));
        path->setFont(scaledFont(font(), 1.0, QFont::Medium));
        stack->addWidget(path);
        stack->addWidget(text(qs(hit.result.archiveName() + " \xC2\xB7 " + hit.result.searchDetailText()),
                              kCallout, entry));
        QLabel* hash = text(qs(hit.result.sha256), kCaption, entry);
        // Sizes the fixed-width font by the page's font instead of its own. With a page font of 10
        // points and a mono font of 12, the factor is 0.85 * 10 / 12, about 0.71, which gives 8.5
        // points. pointSizeF() is -1 for a font set in pixels, so the divisor is held at 1 or
        // more.
        hash->setFont(scaledFont(mono, kCaption * font().pointSizeF() / std::max(1.0, mono.pointSizeF())));
        stack->addWidget(hash);
        // One folder to a line: the break goes before each path but the first, so two folders give
        // "a\nb" with no empty line at the end.
        std::string folders;
        for (const std::string& folder : hit.result.replicaPaths)
            folders += (folders.empty() ? "" : "\n") + folder;
        stack->addWidget(text(qs(folders), kCaption, entry));
        stack->addWidget(dividerLine(entry));
        addShown(searchResults_, entry);
    }
}

// Writes most values on each call, since setting a label or a button is cheap. Just the pill is
// built anew, and only when its text changes.
void LibraryView::renderSchedule() {
    const bool enabled = library_.scheduleEnabled();
    const auto texts = [](const std::vector<std::string>& items) {
        QStringList list;
        for (const std::string& item : items) list.append(qs(item));
        return list;
    };
    const auto [pill, tone] = library_.schedulePill();
    const QString pillText = qs(pill);
    // The pill is given its tone when it is created, so a new state gets a new pill. The text
    // alone decides, so two states with different tones need different texts.
    if (!schedulePill_ || schedulePill_->text() != pillText) {
        if (schedulePill_) {
            statusRow_->removeWidget(schedulePill_);
            schedulePill_->deleteLater();
        }
        schedulePill_ = new StatusPill(pillText, tone);
        // Position 0 keeps the pill in front of the status label, which the constructor put into
        // the row. The measuring below comes after this, when the pill has taken on its parent's
        // font.
        statusRow_->insertWidget(0, schedulePill_);
        // Every pill is as wide as the widest, so the status beside it wraps
        // alike whatever the schedule's state.
        schedulePill_->setMinimumWidth(
            widthForWidest(*schedulePill_, texts(LibraryViewModel::schedulePillTexts())));
        // And the button as wide with either text, so "Turn off schedule" beside it stays put.
        schedule_->setMinimumWidth(widthForWidest(
            *schedule_, std::initializer_list<QString>{QStringLiteral("Apply schedule changes"),
                                                       QStringLiteral("Turn on schedule")}));
    }
    // Room is set aside for all the texts the labels may get before the current ones are set, so a
    // longer status later does not push the controls down.
    scheduleStatus_->keepRoomFor(texts(library_.scheduleStatusTexts()));
    agentState_->keepRoomFor(texts(LibraryViewModel::agentStateTexts()));
    scheduleStatus_->setFullText(qs(library_.scheduleStatus()));
    const std::string agent = library_.agentStateText();
    agentState_->setFullText(qs(agent));
    agentState_->setVisible(!agent.empty());
    const std::int64_t days = library_.verificationEveryDays();
    dayLabel_->setText(qs(LibraryViewModel::everyDaysText(days)));
    fewerDays_->setEnabled(library_.canStepVerificationEveryDays(-1));
    moreDays_->setEnabled(library_.canStepVerificationEveryDays(+1));
    // Brings the box in line with the model, for instance after a change made elsewhere. The
    // toggled handler then finds both equal and does nothing.
    if (full_->isChecked() != library_.verificationFull()) full_->setChecked(library_.verificationFull());
    if (repair_->isChecked() != library_.verificationRepair())
        repair_->setChecked(library_.verificationRepair());
    schedule_->setText(enabled ? QStringLiteral("Apply schedule changes")
                               : QStringLiteral("Turn on schedule"));
    schedule_->setEnabled(library_.canEnableSchedule());
    // Turning off needs a schedule that is on, and waits while a change to the schedule is still
    // under way.
    unschedule_->setEnabled(!library_.isScheduling() && enabled);
    history_->setFullText(QStringLiteral("History: ") +
                          qs(app_.settings().settings().verificationHistoryPath));
}

// Goes through the rows now in the layout, so the buttons come in the order of shownRoots_. Rows
// already cleared but not yet deleted are left out, since clear() took them out of the layout.
std::vector<QToolButton*> LibraryView::removeButtons() const {
    std::vector<QToolButton*> buttons;
    for (int i = 0; i < rootRows_->count(); ++i)
        if (QWidget* row = rootRows_->itemAt(i)->widget())
            if (auto* remove = row->findChild<QToolButton*>(QStringLiteral("removeFolder")))
                buttons.push_back(remove);
    return buttons;
}

std::vector<NoticeBox*> LibraryView::notices() const {
    std::vector<NoticeBox*> shown;
    for (QVBoxLayout* layout : {notices_, scanMessage_})
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* widget = layout->itemAt(i)->widget()) {
                // A notice may be the region's widget itself, as the reassurance and the scan
                // message are, or sit in a group with its button. findChildren() does not return
                // the widget it is called on, so both cases are needed and none is counted twice.
                if (auto* box = qobject_cast<NoticeBox*>(widget)) shown.push_back(box);
                for (NoticeBox* box : widget->findChildren<NoticeBox*>()) shown.push_back(box);
            }
    return shown;
}

// Finds the labels by the name renderSearch() gives them, in the order of the hits.
std::vector<QLabel*> LibraryView::searchResultPaths() const {
    std::vector<QLabel*> paths;
    for (int i = 0; i < searchResults_->count(); ++i)
        if (QWidget* entry = searchResults_->itemAt(i)->widget())
            if (auto* path = entry->findChild<QLabel*>(QStringLiteral("hitPath"))) paths.push_back(path);
    return paths;
}

void LibraryView::confirmRepair(const ArchiveCard& card) {
    // A question about another archive may still be open. It is replaced, since its text and its
    // answer belong to that card; closing it does not count as choosing Repair.
    if (repairBox_) repairBox_->close();
    auto* box = new QMessageBox(this);
    setUpMessageBox(*box, QMessageBox::Question, QStringLiteral("Repair this archive?"),
                    qs(LibraryViewModel::repairConfirmationText(card)));
    QPushButton* repair = box->addButton(QStringLiteral("Repair"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    askBeforeActing(*box, repair);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::weak_ptr<LibraryViewModel> weak = library_.weak_from_this();
    // open() returns at once, so the answer arrives here. The lambda holds the card by value
    // because a scan may change the list while the question is open. Escape, Cancel and closing
    // the box all end at the first line, and the weak pointer covers a library that has gone in
    // the meantime.
    connect(box, &QMessageBox::finished, this, [box, repair, card, weak] {
        if (box->clickedButton() != repair) return;
        if (auto library = weak.lock()) library->startArchiveJob(card, "repair", "Repair archive");
    });
    // Nothing here resets this pointer when the box deletes itself on closing, so it has to become
    // null on its own, as a QPointer does. The same holds for checkAllBox_.
    repairBox_ = box;
    box->open();
}

void LibraryView::confirmCheckAll() {
    // The question is the same whichever click asked it, so an open box stays as it is;
    // confirmRepair() replaces its box because there the card can differ.
    if (checkAllBox_) return;
    auto* box = new QMessageBox(this);
    // The text describes the archives as they are when the box opens. The answer passes no list
    // on, and checkAllCopies() is called with none.
    setUpMessageBox(*box, QMessageBox::Question, QStringLiteral("Check and repair all copies?"),
                    qs(LibraryViewModel::checkAllConfirmationText(library_.archives())));
    QPushButton* check = box->addButton(QStringLiteral("Check all copies"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    askBeforeActing(*box, check);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::weak_ptr<LibraryViewModel> weak = library_.weak_from_this();
    connect(box, &QMessageBox::finished, this, [box, check, weak] {
        if (box->clickedButton() != check) return;
        if (auto library = weak.lock()) library->checkAllCopies();
    });
    checkAllBox_ = box;
    box->open();
}

// Keeps the box in line with the model's result: no result closes it, a new result changes the
// text of an open box, and a result without a box opens one. render() calls this often, so a
// second box must not appear for the same result.
void LibraryView::showCheckAllResult() {
    const auto& result = library_.checkAllResult();
    if (!result) {
        // The result can be cleared in the model while the box is open. Closing the box then runs
        // the finished handler below, which clears a result that is already empty.
        if (resultBox_) resultBox_->close();
        return;
    }
    if (resultBox_) {
        setMessageBoxMessage(*resultBox_, qs(*result));
        return;
    }
    auto* box = new QMessageBox(this);
    setUpMessageBox(*box, QMessageBox::Information, QStringLiteral("Copies checked"), qs(*result));
    box->setStandardButtons(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::weak_ptr<LibraryViewModel> weak = library_.weak_from_this();
    // OK and any other way of closing clear the result.
    connect(box, &QMessageBox::finished, this, [this, weak] {
        // The pointer goes first: clearing the result may lead back through render() to this
        // method, which would otherwise find a box without a result and close it a second time.
        resultBox_.clear();
        if (auto library = weak.lock()) library->clearCheckAllResult();
    });
    // Stored before open(), so that a render started while the box is being shown updates this box
    // and does not create another.
    resultBox_ = box;
    box->open();
}

}  // namespace tolvane
