/*
 * Builds the start page: a card listing the physical drives, a card that runs readiness checks,
 * and a fixed card of principles and links. Buttons call the view models, whose change signals
 * lead back to a render method that redraws from the model's current state. DrivesPage listens to
 * both the drive list and the app model, because a row's archive button depends on running jobs as
 * well as on the drive. Rows are not updated in place: a redraw discards them and builds new ones,
 * and a click on a row's button opens the wizard for its drive.
 */
#include "app/drives_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "app/components.h"
#include "app/qt_main_queue.h"

namespace tolvane {

namespace {

// Empties a layout that holds widgets directly. Widgets inside a nested layout would not be
// reached, so rows must be added as single widgets.
void hideAndClearLayout(QVBoxLayout* layout) {
    // Later: a row's own button may be the sender of the change that redraws.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop; until then the old widget, no longer placed by
            // the layout, would still be painted among its replacements.
            widget->hide();
            widget->deleteLater();
        }
        // The item itself emits no signals and can go at once; takeAt has passed its ownership
        // here.
        delete item;
    }
}

// Slightly smaller, secondary text. The two kinds of label come from different helpers, so
// selectability is settled at creation.
QLabel* calloutLabel(const QString& text, QWidget* parent, bool selectable = false) {
    QLabel* label = selectable ? selectableLabel(text, parent) : new TextLabel(text, parent);
    label->setFont(scaledFont(label->font(), 0.95));
    makeSecondary(label);
    return label;
}

QLabel* headlineLabel(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setFont(scaledFont(label->font(), 1.0, QFont::DemiBold));
    return label;
}

QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(icon.pixmap(size, size));
    // The fixed width makes text beside icons of one size start at the same edge.
    label->setFixedWidth(size);
    label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    label->setAccessibleName(QString());  // decoration: the text beside it says the same
    return label;
}

// Falls back to the style's reload icon where the desktop theme has no refresh icon.
QIcon refreshIcon(QWidget* widget) {
    return QIcon::fromTheme(QStringLiteral("view-refresh"),
                            widget->style()->standardIcon(QStyle::SP_BrowserReload));
}

}  // namespace

// Fills the row once from the drive and the busy flag. There is no render here: when either
// changes, DrivesPage::render makes a new view. What depends on busy, such as whether the button
// is enabled, is decided by DriveRowPresentation and only applied here.
DriveRowView::DriveRowView(const DriveRow& row, bool busy, std::function<void()> archive, QWidget* parent)
    : QWidget(parent), row_(row) {
    const DriveEvent& d = row.drive;
    const auto presentation = DriveRowPresentation::of(row, busy);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);

    // A drive that did not answer shows the warning symbol in place of its drive icon.
    const QIcon icon = d.unresponsive ? symbolIcon(Symbol::warningTriangle, Theme::warning(), 28)
                       : d.removable  ? style()->standardIcon(QStyle::SP_DriveFDIcon)
                                      : style()->standardIcon(QStyle::SP_DriveHDIcon);
    layout->addWidget(iconLabel(icon, 28, this), 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    // The model wraps and the badges end in "…" where the row is narrow.
    auto* model = new TextLabel(qs(row.modelText()), this);
    model->setFont(scaledFont(font(), 1.0, QFont::DemiBold));
    title->addWidget(model, 1);
    // A badge either has a tone, which is then drawn as a warning, or passes none; no other tone
    // occurs in this row.
    for (const auto& badge : presentation.badges)
        title->addWidget(
            new Badge(qs(badge.text),
                      badge.hasTone ? std::optional<CheckTone>(CheckTone::warning) : std::nullopt, this),
            0, Qt::AlignTop);
    column->addLayout(title);
    column->addWidget(calloutLabel(qs(row.detailLine()), this, true));
    if (d.unresponsive) column->addWidget(calloutLabel(DriveRowPresentation::unresponsiveText, this));
    // Two conditions must hold for each notice: the presentation allows advice, and there is text.
    // An empty advice therefore leaves no empty box. The two kinds are independent, so a drive can
    // show both.
    if (presentation.showAdviceNotices && !d.emptyAdvice.empty())
        column->addWidget(new NoticeBox(qs(d.emptyAdvice), CheckTone::warning, this));
    if (presentation.showAdviceNotices && !d.adapterAdvice.empty())
        column->addWidget(new NoticeBox(qs(d.adapterAdvice), CheckTone::info, this));
    for (const auto& note : row.technicalNotes()) {
        // The bullet has a label of its own so that a note running over several lines stays
        // aligned beside it and does not wrap beneath it.
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        auto* bullet = calloutLabel(QStringLiteral("•"), this);
        bullet->setAccessibleName(QString());
        line->addWidget(bullet, 0, Qt::AlignTop);
        // Not selectable: an option named in it stays whole on its line, and is read as written.
        QLabel* text = calloutLabel(unbrokenOptionNames(qs(note)), this);
        text->setAccessibleName(qs(note));
        line->addWidget(text, 1);
        column->addLayout(line);
    }
    layout->addLayout(column, 1);
    layout->addSpacing(8);

    archive_ = accentButton(QStringLiteral("Archive…"), this);
    archive_->setDefault(false);
    archive_->setEnabled(presentation.archiveEnabled);
    archive_->setToolTip(qs(presentation.archiveTooltip));
    // The callback is moved into the connection, so the archive parameter must not be used after
    // this line. Calling it can change the model and cause a redraw that discards this very row,
    // which is why rows are removed with deleteLater.
    connect(archive_, &QPushButton::clicked, this, [archive = std::move(archive)] { archive(); });
    layout->addWidget(archive_, 0, Qt::AlignTop);

    setAccessibleName(qs(row.accessibleLabel()));
}

// Lays out the fixed parts and leaves results_ empty until there is a verdict. render comes last
// because it needs run_ and results_. The card refers to the view model without owning it.
DoctorCard::DoctorCard(DoctorViewModel& doctor, QWidget* parent) : QWidget(parent), doctor_(doctor) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardView(QString(), this);
    outer->addWidget(card);
    auto* heading = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(headlineLabel(QStringLiteral("Check this computer"), card));
    texts->addWidget(calloutLabel(QStringLiteral("Runs the engine's own readiness checks: privilege, repair "
                                                 "support, working space, and visible drives."),
                                  card));
    heading->addLayout(texts, 1);
    run_ = new QPushButton(QStringLiteral("Run checks"), card);
    heading->addWidget(run_, 0, Qt::AlignTop);
    card->contentLayout()->addLayout(heading);
    card->addWidget(new BusyRow(doctor_.busy(), card));
    results_ = new QVBoxLayout;
    results_->setSpacing(12);
    card->contentLayout()->addLayout(results_);

    connect(run_, &QPushButton::clicked, this, [this] { doctor_.run(); });
    auto* signal = new ModelSignal(doctor_, this);
    connect(signal, &ModelSignal::changed, this, &DoctorCard::render);
    render();
}

// Shows one of three states. Before any run there is only the button; during a rerun the earlier
// results stay with the button disabled; after a run, verdict and checklist are built afresh.
void DoctorCard::render() {
    run_->setText(doctor_.hasRun() ? QStringLiteral("Run again") : QStringLiteral("Run checks"));
    setEnabledKeepingFocus(run_, !doctor_.isRunning());
    // A rerun keeps the previous verdict and rows until it ends.
    if (doctor_.isRunning() && verdict_ != nullptr) return;
    hideAndClearLayout(results_);
    // The old widgets are now due for deletion, so the pointers must be dropped before the return
    // below, which would otherwise leave them dangling.
    verdict_ = nullptr;
    checklist_ = nullptr;
    if (!doctor_.hasRun()) return;
    // One failed check is enough to turn the tone from success to warning; the wording comes from
    // the model.
    verdict_ = new NoticeBox(qs(doctor_.verdictText()),
                             doctor_.allOk() ? CheckTone::success : CheckTone::warning, this);
    results_->addWidget(verdict_);
    checklist_ = new ChecklistView(this);
    checklist_->setRows(doctor_.rows());
    results_->addWidget(checklist_);
}

// Assembles the cards, then connects, then renders. makeDrivesCard must run before the
// connections, since it creates lookAgain_, and before render, which uses status_, notices_ and
// rowsLayout_. Both models are held by reference and must outlive the page.
DrivesPage::DrivesPage(AppModel& model, QWidget* parent)
    : Page(parent), model_(model), drives_(model.drives()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* container = new PageContainer(this);
    layout->addWidget(container);
    container->addWidget(new PageHeader(
        QStringLiteral("Preserve a drive for the future"),
        QStringLiteral(
            "Create a complete, documented archive that you — or someone helping you years from now — "
            "can open and understand. The source drive is read, never changed."),
        QStringLiteral("Preserve what matters")));

    // The principles beside the drives, or below them where the page is narrow.
    auto* columns = new QWidget;
    auto* row = new AsideLayout(columns, 250, 18);
    auto* main = new QWidget(columns);
    auto* left = new QVBoxLayout(main);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(18);
    left->addWidget(makeDrivesCard());
    doctor_ = new DoctorCard(model_.doctor(), main);
    left->addWidget(doctor_);
    // Takes up spare height, so the two cards stay at the top and keep their natural size.
    left->addStretch(1);
    row->addWidget(main);
    row->addWidget(makePrinciplesCard());
    container->addWidget(columns);

    connect(lookAgain_, &QPushButton::clicked, this, [this] { drives_.refresh(); });
    auto* drivesSignal = new ModelSignal(drives_, this);
    connect(drivesSignal, &ModelSignal::changed, this, &DrivesPage::render);
    // The app model changes when a heavy job starts or ends: the row buttons follow.
    auto* appSignal = new ModelSignal(model_, this);
    connect(appSignal, &ModelSignal::changed, this, &DrivesPage::render);
    render();
}

// Builds only the frame of the card and sets the members that render later fills. Notices and rows
// get separate layouts, so each can be emptied alone and notices stay above the drives.
QWidget* DrivesPage::makeDrivesCard() {
    auto* card = new CardView(QString());
    auto* heading = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(headlineLabel(QStringLiteral("Choose the drive to preserve"), card));
    status_ = calloutLabel(QString(), card);
    texts->addWidget(status_);
    heading->addLayout(texts, 1);
    lookAgain_ = new QPushButton(refreshIcon(this), QStringLiteral("Look again"), card);
    // The shortcut goes through the button, so it takes the same path as a click and has no effect
    // while a refresh keeps the button disabled.
    lookAgain_->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    lookAgain_->setToolTip(QStringLiteral("Enumerate the connected drives again"));
    heading->addWidget(lookAgain_, 0, Qt::AlignTop);
    card->contentLayout()->addLayout(heading);
    card->addWidget(new BusyRow(drives_.busy(), card));
    notices_ = new QVBoxLayout;
    notices_->setSpacing(12);
    card->contentLayout()->addLayout(notices_);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(0);
    card->contentLayout()->addLayout(rowsLayout_);
    return card;
}

// Nothing here depends on a model's state, so the card is built once and render leaves it alone.
QWidget* DrivesPage::makePrinciplesCard() {
    auto* card = new CardView(QString());
    auto* shield = iconLabel(symbolIcon(Symbol::checkmarkCircle, Theme::accent(), 28), 28, card);
    card->addWidget(shield);
    card->addWidget(headlineLabel(QStringLiteral("Nothing hidden"), card));
    card->addWidget(calloutLabel(QStringLiteral("Tolvane explains what it does before it does it."), card));
    card->addWidget(dividerLine(card));
    for (const char* text : {"No account needed", "No cloud required", "No proprietary archive format",
                             "Your original drive is not changed", "A readable record is included"}) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(iconLabel(symbolIcon(Symbol::checkmarkCircleFill, Theme::accent(), 14), 14, card));
        // The source strings are plain char arrays, so they are decoded as UTF-8 explicitly.
        auto* label = new TextLabel(QString::fromUtf8(text), card);
        label->setFont(scaledFont(label->font(), 0.95));
        line->addWidget(label, 1);
        card->contentLayout()->addLayout(line);
    }
    card->addWidget(dividerLine(card));
    // Adds the button to the card and returns it for connecting, so the order of the calls below
    // is the order on screen.
    const auto link = [card](const QString& text) {
        QPushButton* button = linkButton(text, card);
        card->addWidget(button);
        return button;
    };
    connect(link(QStringLiteral("Inspect a drive first")), &QPushButton::clicked, this,
            [this] { model_.setSelection(AppSection::inspect); });
    // The guide has no section of its own in this code: the link leads to the about section.
    connect(link(QStringLiteral("Read the recovery guide")), &QPushButton::clicked, this,
            [this] { model_.setSelection(AppSection::about); });
    return card;
}

void DrivesPage::pageShown() {
    // Depends on whether a refresh has taken place and not on the list, so coming back to the page
    // does not search again, even where no drive was found. The user can still do so with Look
    // again.
    if (!drives_.hasRefreshed()) drives_.refresh();
}

// Reads the notices from the layout and keeps no second list. Discarded notices leave the layout
// at once, though they live a little longer, so they do not appear here. Items that are not a
// NoticeBox are skipped.
std::vector<NoticeBox*> DrivesPage::notices() const {
    std::vector<NoticeBox*> list;
    for (int i = 0; i < notices_->count(); ++i)
        if (auto* notice = qobject_cast<NoticeBox*>(notices_->itemAt(i)->widget())) list.push_back(notice);
    return list;
}

// Runs on a change of either the drive list or the app model, and rebuilds notices and rows each
// time. Pointers to row views or notices obtained earlier are therefore stale after it.
void DrivesPage::render() {
    const std::string status = drives_.statusText();
    status_->setText(status.empty()
                         ? QStringLiteral("Physical disks this computer can see, with their device paths.")
                         : qs(status));
    setEnabledKeepingFocus(lookAgain_, !drives_.isRefreshing());
    hideAndClearLayout(notices_);
    // Error and empty state are tested separately; if both hold, the error stands first.
    if (!drives_.errorText().empty())
        notices_->addWidget(new NoticeBox(qs(drives_.errorText()), CheckTone::danger));
    if (drives_.showEmptyState())
        notices_->addWidget(
            new NoticeBox(QStringLiteral("No physical drives were reported. Connect the drive, then "
                                         "choose Look again. Tolvane lists whole disks, not volumes."),
                          CheckTone::warning));
    hideAndClearLayout(rowsLayout_);
    // Emptied together with the layout, so that rows_ holds only views now on show, in the order
    // of the drive list.
    rows_.clear();
    // Read once before the loop, so all rows of one redraw agree on whether a job is running.
    const bool busy = model_.jobs().isBusy();
    for (const auto& row : drives_.drives()) {
        // The lambda copies row. The loop variable refers into the model's list, which may have
        // been replaced by the time the button is clicked; the copy keeps the drive that this row
        // displays.
        auto* view = new DriveRowView(row, busy, [this, row] { model_.openWizard(row); });
        rowsLayout_->addWidget(view);
        rows_.push_back(view);
    }
}

}  // namespace tolvane
