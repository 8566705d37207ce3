/*
 * Builds one archive's card from a snapshot of its data and wires its controls to the library, the
 * sheets and the repair callback. The constructor does nearly all the work, laying out a detail
 * column with a menu beside it and a row of action buttons below. Nothing here updates a card in
 * place: its texts and the busy state are fixed at construction, so a change is shown by building
 * a new card. Handlers tied to the card itself end with it, while the file browser and the alert
 * belong to the window and may outlast it.
 */
#include "app/archive_card_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/file_browser_sheet.h"
#include "app/preservation_view.h"
#include "app/theme.h"
#include "core/app_model.h"
#include "core/library_view_model.h"

namespace tolvane {
namespace {

// Texts in the detail column: caption 0.85, callout 0.92 of the body size.
constexpr double kCaption = 0.85;
constexpr double kCallout = 0.92;

// Starts from the parent's font and not the application's, so the scale applies to whatever size
// the surrounding widget uses. With secondary false the text keeps its full strength, which suits
// lines that are coloured or stressed afterwards.
QLabel* text(const QString& value, double scale, QWidget* parent, bool secondary = true) {
    auto* label = selectableLabel(value, parent);
    label->setFont(scaledFont(parent->font(), scale));
    if (secondary) makeSecondary(label);
    return label;
}

// Hands back two things: the widget to place in an outer layout, and through the pointer the
// layout to fill. The margins are zero so that nested rows line up with plain labels in the same
// column.
QWidget* row(QWidget* parent, int spacing, QHBoxLayout** layout) {
    auto* widget = new QWidget(parent);
    *layout = new QHBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

}  // namespace

ArchiveCardView::ArchiveCardView(ArchiveCard card, bool busy, LibraryViewModel& library,
                                 std::function<void()> confirmRepair, AppModel& app, QWidget* parent)
    : CardView(QString(), parent),
      card_(std::move(card)),
      library_(library),
      confirmRepair_(std::move(confirmRepair)),
      app_(app) {
    // Read from card_ and not from the parameter, which has been moved into the member by now.
    const QString name = qs(card_.displayName());
    QHBoxLayout* detailLayout = nullptr;
    // No alignment for the row as a whole: an aligned layout is given only the
    // height of its one-line size hint, and the wrapped texts in the column
    // would be cut; the menu button alone keeps to the top.
    QWidget* detailRow = row(this, 6, &detailLayout);
    auto* column = new QWidget(detailRow);
    auto* details = new QVBoxLayout(column);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(4);

    // 1. Heading: name and pill, then the copies badge and the read-errors
    // badge on a line of their own, so a long name or badge never pushes
    // the card wider than its column; the name wraps.
    QHBoxLayout* headingLayout = nullptr;
    QWidget* heading = row(column, 8, &headingLayout);
    auto* title = new TextLabel(name, heading);
    title->setObjectName(QStringLiteral("cardName"));
    title->setFont(scaledFont(font(), 1.25, QFont::DemiBold));
    // The stretch gives the name all the width the pill leaves, so a long name wraps beside the
    // pill instead of pushing it out.
    headingLayout->addWidget(title, 1);
    const auto [pillText, pillTone] = card_.statusPill();
    // Kept at the top so that the pill stays level with the first line of a name that wraps.
    headingLayout->addWidget(new StatusPill(qs(pillText), pillTone, heading), 0, Qt::AlignTop);
    details->addWidget(heading);
    // The badges go on in a row below where the column is too narrow for both.
    auto* badges = new QWidget(column);
    auto* badgeLayout = new FlowLayout(badges, 8, 4);
    // Where recovery data is not whole, the protection line says so in the warning colour.
    badgeLayout->addWidget(new Badge(qs(card_.protectionText()),
                                     card_.recoveryWhole() ? std::nullopt : std::optional(CheckTone::warning),
                                     badges));
    if (card_.readErrors > 0)
        badgeLayout->addWidget(new Badge(QStringLiteral("Read errors recorded"), CheckTone::warning, badges));
    details->addWidget(badges);

    // 2-3. How copies protect each other, naming recovery data only where it is
    // whole, with the command that builds what is missing; the link to add a copy.
    const bool severalCopies = card_.replicaPaths.size() > 1;
    const bool whole = card_.recoveryWhole();
    QString copiesText;
    if (severalCopies)
        copiesText =
            whole ? QStringLiteral(
                        "Each copy can repair the others: a damaged piece is replaced from a copy that "
                        "still has a good one, and recovery data rebuilds anything none of them has.")
                  : QStringLiteral(
                        "Each copy can repair the others: a damaged piece is replaced from a copy that "
                        "still has a good one. What none of them has whole is rebuilt only where "
                        "recovery data covers it. This builds the recovery data that is missing:");
    else
        copiesText =
            whole ? QStringLiteral(
                        "Keep a second copy somewhere else and the two can repair each other, piece by "
                        "piece, on top of the recovery data already here.")
                  : QStringLiteral(
                        "Damage in a piece without recovery data can be found but not repaired from "
                        "this archive. Keep a second copy somewhere else and the two can repair each "
                        "other, piece by piece. This builds the recovery data that is missing:");
    details->addWidget(text(copiesText, kCaption, column));
    if (!whole) {
        // Shown as selectable text, so that the command can be copied into a terminal.
        QLabel* build = text(qs(card_.buildRecoveryCommand()), kCaption, column);
        build->setObjectName(QStringLiteral("buildRecoveryCommand"));
        details->addWidget(build);
    }
    // The same test as severalCopies, turned round: the link goes away once a second folder is
    // known.
    if (card_.replicaPaths.size() < 2) {
        QPushButton* add = linkButton(QStringLiteral("Add a second copy\u2026"), column);
        add->setToolTip(QStringLiteral(
            "Walks through copying this archive somewhere else and telling Tolvane where it went."));
        // With the card as the context object the connection ends when the card is destroyed, so
        // the captured this cannot be used after that. The other handlers tied to the card rely on
        // the same rule.
        connect(add, &QPushButton::clicked, this, [this] { library_.addCopy(card_); });
        details->addWidget(add);
    }
    // 4-6. Offline, missing and retired copies.
    if (!card_.offlineCopyText.empty()) details->addWidget(text(qs(card_.offlineCopyText), kCaption, column));
    // The warning and the link sit in a widget of their own so that they stand 6 apart, a little
    // wider than the column's spacing of 4, and read as one block.
    if (!card_.missingCopyText.empty()) {
        auto* missing = new QWidget(column);
        auto* stack = new QVBoxLayout(missing);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        stack->addWidget(new NoticeBox(qs(card_.missingCopyText), CheckTone::warning, missing));
        QPushButton* retire = linkButton(QStringLiteral("I retired that copy\u2026"), missing, kCaption);
        retire->setToolTip(QStringLiteral(
            "Stop reporting a copy you removed on purpose. Nothing is deleted, and this can be undone."));
        connect(retire, &QPushButton::clicked, this, [this] { library_.retireCopies(card_); });
        stack->addWidget(retire);
        details->addWidget(missing);
    }
    // Counterpart of the block above: a retired copy gives no warning, just a faded line with the
    // way back beside it.
    if (!card_.retiredCopyText.empty()) {
        QHBoxLayout* retiredLayout = nullptr;
        QWidget* retired = row(column, 6, &retiredLayout);
        retiredLayout->addWidget(text(qs(card_.retiredCopyText), kCaption, retired), 1);
        QPushButton* undo = linkButton(QStringLiteral("Undo"), retired, kCaption);
        connect(undo, &QPushButton::clicked, this, [this] { library_.undoRetireCopies(card_); });
        retiredLayout->addWidget(undo);
        details->addWidget(retired);
    }
    // 7-9. Exactly one of: the last check, "Not checked yet.", the attention box.
    if (card_.needsAttention) {
        auto* box = new QFrame(column);
        box->setObjectName(QStringLiteral("attentionBox"));
        // The selector names this one frame. A bare rule without it would be passed down to the
        // labels and the button inside and give them the same background and corners.
        box->setStyleSheet(QStringLiteral("#attentionBox { background-color: %1; border-radius: 8px; }")
                               .arg(Theme::css(Theme::warning(), 0.08)));
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(12, 12, 12, 12);
        stack->setSpacing(6);
        QLabel* headline =
            text(QStringLiteral("Some of this archive could not be verified."), kCallout, box, false);
        // Replaces the font set by text(), so the scale has to be given again; it is taken from
        // the card's own font and not from the label's, which would apply the factor twice.
        headline->setFont(scaledFont(font(), kCallout, QFont::DemiBold));
        headline->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::warning())));
        stack->addWidget(headline);
        stack->addWidget(text(qs(card_.attentionAdvice()), kCaption, box, false));
        // The outcome and the age are optional. An empty label would still take up a line and the
        // spacing around it, so none is made.
        if (!card_.lastOutcomeText.empty()) stack->addWidget(text(qs(card_.lastOutcomeText), kCaption, box));
        if (!card_.attentionAgeText.empty()) {
            QLabel* age = text(qs(card_.attentionAgeText), kCaption, box, false);
            age->setFont(scaledFont(font(), kCaption, QFont::DemiBold));
            age->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::warning())));
            stack->addWidget(age);
        }
        QPushButton* fix = accentButton(QStringLiteral("Fix this\u2026"), box);
        connect(fix, &QPushButton::clicked, this, [this] {
            // Calling an empty std::function throws, so a card built without a callback leaves the
            // button without effect.
            if (confirmRepair_) confirmRepair_();
        });
        stack->addWidget(fix, 0, Qt::AlignLeft);
        details->addWidget(box);
    } else if (card_.everChecked) {
        details->addWidget(text(qs(card_.lastCheckedText), kCaption, column));
    } else {
        QHBoxLayout* neverLayout = nullptr;
        QWidget* never = row(column, 6, &neverLayout);
        neverLayout->addWidget(text(QStringLiteral("Not checked yet."), kCaption, never));
        QPushButton* check = linkButton(QStringLiteral("Check this archive"), never, kCaption);
        connect(check, &QPushButton::clicked, this,
                [this] { library_.startArchiveJob(card_, "verify", "Verify archive"); });
        neverLayout->addWidget(check);
        // Takes up the spare width, which keeps the link next to the words it belongs to.
        neverLayout->addStretch(1);
        details->addWidget(never);
    }
    // 10-13. Summary, sizes, details, verification.
    details->addWidget(text(qs(card_.summaryText()), kCallout, column));
    details->addWidget(text(qs(card_.sizeText()), kCallout, column));
    details->addWidget(text(qs(card_.detailText()), kCallout, column));
    // An overdue verification is not faded: secondary is false in that case, and the warning
    // colour set next is shown at full strength.
    QLabel* verification = text(qs(card_.verificationText), kCallout, column, !card_.verificationOverdue);
    if (card_.verificationOverdue)
        verification->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::warning())));
    details->addWidget(verification);
    // 14. One line per folder.
    for (const std::string& folder : card_.replicaPaths) {
        QHBoxLayout* folderLayout = nullptr;
        QWidget* line = row(column, 4, &folderLayout);
        auto* icon = new QLabel(line);
        icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(12, 12));
        icon->setAccessibleName(QString());
        folderLayout->addWidget(icon);
        folderLayout->addWidget(text(qs(folder), kCaption, line), 1);
        details->addWidget(line);
    }
    detailLayout->addWidget(column, 1);

    // The menu of further actions; it stays enabled while a job runs.
    menuButton_ = new QToolButton(detailRow);
    menuButton_->setText(QStringLiteral("\u22EF"));
    menuButton_->setAutoRaise(true);
    // At least 32 wide, and wider where a larger font needs it.
    menuButton_->setMinimumWidth(32);
    // One click opens the menu at once; the button has no action of its own.
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setAccessibleName(QStringLiteral("More actions for ") + name);
    menuButton_->setToolTip(QStringLiteral("More actions"));
    menu_ = new QMenu(menuButton_);
    // The card's id serves as the path of its main folder. It is copied into the handler, which
    // runs long after this constructor has returned.
    const std::string primary = card_.id();
    connect(menu_->addAction(QStringLiteral("Open folder")), &QAction::triggered, this,
            [this, primary] { DesktopPanels::openWithDesktop(primary, window()); });
    connect(menu_->addAction(QStringLiteral("Open RECOVERY.md")), &QAction::triggered, this,
            [this] { library_.openRecovery(card_); });
    connect(menu_->addAction(QStringLiteral("Print summary\u2026")), &QAction::triggered, this,
            [this] { library_.printSummary(card_); });
    QAction* record = menu_->addAction(QStringLiteral("Preservation record\u2026"));
    // Without an archive id the entry stays visible but cannot be chosen.
    record->setEnabled(!card_.archiveId.empty());
    connect(record, &QAction::triggered, this, &ArchiveCardView::openPreservationRecord);
    menuButton_->setMenu(menu_);
    detailLayout->addWidget(menuButton_, 0, Qt::AlignTop);
    addWidget(detailRow);

    // The action row, disabled as a whole while a heavy job runs; it goes on
    // in a second row where the page is too narrow for all of it.
    auto* actions = new QWidget(this);
    auto* actionLayout = new FlowLayout(actions, 8, 6);
    actions->setObjectName(QStringLiteral("actionRow"));
    // Gives a button the row's font, its tip and its place, and hands it back so that a call can
    // be nested and then connected. It captures locals by reference, so it must not be kept beyond
    // the constructor.
    const auto small = [&](QPushButton* button, const QString& tip) {
        button->setFont(scaledFont(font(), kCallout));
        if (!tip.isEmpty()) button->setToolTip(tip);
        actionLayout->addWidget(button);
        return button;
    };
    // An incomplete capture offers nothing but Resume: the jobs in the other branch are left out
    // altogether, not just disabled.
    if (card_.isResumable) {
        QPushButton* resume =
            small(accentButton(QStringLiteral("Resume capture"), actions),
                  QStringLiteral(
                      "Continue this incomplete capture from its last checkpoint (asks for an administrator "
                      "password)"));
        connect(resume, &QPushButton::clicked, this, [this] { library_.resume(card_); });
    } else {
        // The handler takes command, verb and extra by value, since these parameters are gone by
        // the time of a click. Command is what the library is asked to run, verb the wording for
        // the job, and extra holds further arguments.
        const auto job = [&](const QString& label, const QString& tip, std::string command, std::string verb,
                             std::vector<std::string> extra) {
            QPushButton* button = small(new QPushButton(label, actions), tip);
            connect(button, &QPushButton::clicked, this,
                    [this, command, verb, extra] { library_.startArchiveJob(card_, command, verb, extra); });
        };
        job(QStringLiteral("Verify"), QStringLiteral("Check archive hashes and PAR2 sets"), "verify",
            "Verify archive", {});
        // Runs the same command as Verify; the extra argument "--full" and the wording of the job
        // are what set the two apart.
        job(QStringLiteral("Full verify"), QStringLiteral("Also decompress and hash the whole raw image"),
            "verify", "Full verification", {"--full"});
        job(QStringLiteral("Health"), QStringLiteral("Report on the archive's condition without changing it"),
            "health", "Archive health", {});
        // Goes through the page's callback, as "Fix this…" does, and not straight to the library,
        // so both ways to a repair pass the same confirmation.
        QPushButton* repair = small(new QPushButton(QStringLiteral("Repair"), actions),
                                    QStringLiteral("Replace damaged pieces from other copies or PAR2"));
        connect(repair, &QPushButton::clicked, this, [this] {
            if (confirmRepair_) confirmRepair_();
        });
        QPushButton* files =
            small(new QPushButton(QStringLiteral("Extract files\u2026"), actions), QString());
        connect(files, &QPushButton::clicked, this, &ArchiveCardView::openFileBrowser);
        QPushButton* image = small(new QPushButton(QStringLiteral("Extract\u2026"), actions),
                                   QStringLiteral("Write the raw disk image to a file"));
        connect(image, &QPushButton::clicked, this, [this] { library_.extract(card_); });
        job(QStringLiteral("Mount"), QStringLiteral("Attach the image read-only as a loop device"), "mount",
            "Browse archive read-only", {});
        QPushButton* index = small(new QPushButton(QStringLiteral("Index files\u2026"), actions),
                                   QStringLiteral("Hash a mounted copy into files.sha256 for search"));
        connect(index, &QPushButton::clicked, this, [this] { library_.indexFiles(card_); });
    }
    // Qt disables the children along with their parent, so one call covers whichever set of
    // buttons was made above.
    actions->setEnabled(!busy);
    addWidget(actions);
}

// Searches the whole tree below the card, so the links in the detail column are found too. The
// match is exact, ellipsis included: "Extract…" and "Extract files…" are different buttons. Null
// when there is none.
QPushButton* ArchiveCardView::button(const QString& label) const {
    for (QPushButton* candidate : findChildren<QPushButton*>())
        if (candidate->text() == label) return candidate;
    return nullptr;
}

void ArchiveCardView::openPreservationRecord() {
    // Looked up before anything is opened, and used as the owner of both the editor and the alert,
    // so neither is a child of this card.
    QWidget* owner = window();
    // The whole path is covered: an exception from reading the record or from opening the editor
    // ends in the alert instead of escaping into Qt's event loop, which is not built to carry one.
    try {
        PreservationRecord draft = library_.preservationRecord(card_);
        PreservationView::present(std::move(draft),
                                  qs(PreservationRecord::describeCapture(card_.status, card_.readErrors)),
                                  card_.id(), owner);
    } catch (const std::exception& error) {
        auto* alert = new QMessageBox(owner);
        setUpMessageBox(*alert, QMessageBox::Warning, QStringLiteral("Preservation record"),
                        QStringLiteral("Could not open the preservation record: ") + qs(error.what()));
        alert->setStandardButtons(QMessageBox::Ok);
        alert->setObjectName(QStringLiteral("preservationError"));
        // open() returns at once, so the box cannot live on the stack here; it deletes itself when
        // it is closed.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        alert->open();
    }
}

void ArchiveCardView::openFileBrowser() {
    FileBrowserSheet* sheet = FileBrowserSheet::present(app_, card_.id(), qs(card_.displayName()), window());
    // The library outlives every sheet; whatever was done in the browser (a
    // file-search index, say) reaches the cards through a rescan.
    LibraryViewModel* library = &library_;
    // The sheet, not the card, is the context object, and the handler holds the library pointer
    // and not this. The card may have been replaced while the browser was open, and the rescan
    // must still happen.
    connect(sheet, &QDialog::finished, sheet, [library] { library->scan(); });
}

}  // namespace tolvane
