/*
 * Turns the state of AppModel into a main window: a section list beside a stack of pages, a banner
 * and a chip for a job whose own sheet is closed, and the wizard, job sheet and alert on top.
 * Choosing a section or asking for the job writes to the model, and its change signal leads back
 * to MainWindow::render(), which brings the widgets into line. Rendering compares what is shown
 * with what the model holds, by section, pointer or id, so repeated calls open nothing twice. A
 * separate plain window tells of an engine that was not found at start.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/page.h"
#include "app/qt_main_queue.h"

namespace tolvane {

namespace {

QIcon sectionIcon(AppSection section, QStyle* style) {
    switch (section) {
        case AppSection::drives:
            return style->standardIcon(QStyle::SP_DriveHDIcon);
        case AppSection::archives:
            return style->standardIcon(QStyle::SP_DirIcon);
        case AppSection::mounts:
            return style->standardIcon(QStyle::SP_DriveCDIcon);
        case AppSection::inspect:
            return style->standardIcon(QStyle::SP_FileDialogContentsView);
        case AppSection::about:
            return style->standardIcon(QStyle::SP_DialogHelpButton);
    }
    // Reached only by a value outside the cases above; the null icon leaves such a row with its
    // text alone.
    return {};
}

// The symbol of a job that is paused or has ended, in its tone.
void setStateSymbol(QLabel* label, const JobIndicator& indicator, int size) {
    // These starting values are the look of a job that succeeded. Progress shares the case only to
    // complete the switch, since both callers skip this function while a job runs.
    Symbol symbol = Symbol::checkmarkCircleFill;
    QColor color = Theme::success();
    switch (indicator.kind) {
        case JobIndicator::Kind::progress:
        case JobIndicator::Kind::succeeded:
            break;
        case JobIndicator::Kind::paused:
            symbol = Symbol::pauseCircleFill;
            color = Theme::accent();
            break;
        case JobIndicator::Kind::partly:
            symbol = Symbol::warningTriangle;
            color = Theme::warning();
            break;
        case JobIndicator::Kind::cancelled:
            symbol = Symbol::stopCircleFill;
            color = Theme::warning();
            break;
        case JobIndicator::Kind::damaged:
            symbol = Symbol::warningTriangle;
            color = Theme::danger();
            break;
        case JobIndicator::Kind::failed:
            symbol = Symbol::xmarkCircleFill;
            color = Theme::danger();
            break;
    }
    label->setPixmap(symbolIcon(symbol, color, size).pixmap(size, size));
}

// A flat button whose label is a layout of its own: its size is the layout's.
class ChipButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    // QPushButton measures its own text and icon, and both are empty here. Without the layout's
    // sizes the labels inside would get too little room.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
};

}  // namespace

JobBanner::JobBanner(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setFixedWidth(140);
    bar_->setTextVisible(false);
    symbol_ = new QLabel(this);
    symbol_->setAccessibleName(QString());
    title_ = new ElidedLabel(this);
    title_->setFont(scaledFont(font(), 0.95, QFont::DemiBold));
    status_ = new ElidedLabel(this);
    status_->setFont(scaledFont(font(), 0.95));
    makeSecondary(status_);
    auto* show = new QPushButton(QStringLiteral("Show job"), this);
    row->addWidget(bar_, 0, Qt::AlignVCenter);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    // Title and status share the row's width and end in "…" when it is short.
    row->addWidget(title_, 2, Qt::AlignVCenter);
    row->addWidget(status_, 3, Qt::AlignVCenter);
    row->addWidget(show, 0, Qt::AlignVCenter);
    connect(show, &QPushButton::clicked, this, &JobBanner::showRequested);
}

// A running job has the bar alone, a paused one the bar and the symbol, and an ended one the
// symbol alone.
void JobBanner::render(const HeavyJobView& job) {
    const auto indicator = JobIndicator::describe(job);
    const bool running = indicator.kind == JobIndicator::Kind::progress;
    const bool paused = indicator.kind == JobIndicator::Kind::paused;
    bar_->setVisible(running || paused);
    symbol_->setVisible(!running);
    if (running || paused) {
        // The bar counts in thousandths, and adding a half before the cast rounds instead of
        // cutting off: a barValue of 0.4256 becomes 425.6, then 426.1, and is set as 426.
        bar_->setValue(static_cast<int>(indicator.barValue * 1000 + 0.5));
        bar_->setAccessibleName(qs(indicator.progressLabel));
    }
    if (!running) setStateSymbol(symbol_, indicator, 16);
    title_->setFullText(qs(job.title()));
    status_->setFullText(qs(indicator.bannerStatus));
}

JobChip::JobChip(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    button_ = new ChipButton(this);
    button_->setFlat(true);
    button_->setObjectName(QStringLiteral("jobChip"));
    // The selector names this one button, so the labels inside it keep their own look. The
    // transparent border holds the two pixels that the focus border needs, so the content does not
    // move when the focus comes or goes.
    button_->setStyleSheet(
        QStringLiteral("#jobChip { background-color: palette(base); border-radius: 8px; "
                       "border: 2px solid transparent; text-align: left; }"
                       "#jobChip:focus { border-color: palette(highlight); }"));
    auto* row = new QHBoxLayout(button_);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    spinner_ = new Spinner(14, button_);
    symbol_ = new QLabel(button_);
    symbol_->setAccessibleName(QString());
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    title_ = new ElidedLabel(button_);
    title_->setFont(scaledFont(font(), 0.85, QFont::DemiBold));
    status_ = new ElidedLabel(button_);
    status_->setFont(scaledFont(font(), 0.85));
    makeSecondary(status_);
    lines->addWidget(title_);
    lines->addWidget(status_);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addLayout(lines, 1);
    outer->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, &JobChip::showRequested);
}

// Unlike the banner, the chip has no bar: a paused job shows its symbol only, and the spinner is
// kept for one that is running.
void JobChip::render(const HeavyJobView& job) {
    const auto indicator = JobIndicator::describe(job);
    const bool running = indicator.kind == JobIndicator::Kind::progress;
    spinner_->setVisible(running);
    symbol_->setVisible(!running);
    if (!running) setStateSymbol(symbol_, indicator, 14);
    title_->setFullText(qs(job.title()));
    status_->setFullText(qs(indicator.chipStatus));
    // The button has no text of its own, only labels in its layout, so a screen reader needs the
    // name set here, anew for each job.
    button_->setAccessibleName(QStringLiteral("Show job: ") + qs(job.title()));
    // The button's size hint comes from its layout; this makes the outer layout ask for it again
    // after the texts have changed.
    button_->updateGeometry();
}

// Builds the widgets first, then the connections, then renders once. The sheets argument holds the
// functions that create the wizard and job dialogs; renderSheets() calls them when the model asks
// for one.
MainWindow::MainWindow(AppModel& model, Sheets sheets, QWidget* parent)
    : QMainWindow(parent), model_(model), sheets_(std::move(sheets)) {
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);

    installWheelGuard();
    auto* sidebarColumn = new QWidget(splitter);
    sidebarColumn_ = sidebarColumn;
    auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    sidebar_ = new QListWidget(sidebarColumn);
    sidebar_->setAccessibleName(QStringLiteral("Sections"));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(18, 18));
    // Rows are added in the order of AppSections::all(), so a row number is also an index into
    // that list. The selection handler below and render() both count on this; sorting or filtering
    // the rows would break them.
    for (AppSection section : AppSections::all()) {
        auto* item =
            new QListWidgetItem(sectionIcon(section, style()), qs(AppSections::title(section)), sidebar_);
        item->setData(Qt::UserRole, static_cast<int>(section));
        item->setSizeHint(QSize(0, 30));
    }
    sidebarLayout->addWidget(sidebar_, 1);
    chip_ = new JobChip(sidebarColumn);
    sidebarLayout->addWidget(chip_);
    sidebarColumn->setMinimumWidth(170);
    sidebarColumn->setMaximumWidth(260);

    auto* detail = new QWidget(splitter);
    auto* detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    banner_ = new JobBanner(detail);
    bannerDivider_ = dividerLine(detail);
    pages_ = new QStackedWidget(detail);
    detailLayout->addWidget(banner_);
    detailLayout->addWidget(bannerDivider_);
    detailLayout->addWidget(pages_, 1);
    detail->setMinimumSize(620, 480);

    splitter->addWidget(sidebarColumn);
    splitter->addWidget(detail);
    // Only the detail side has a stretch factor, so it takes the extra width when the window
    // grows.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({200, 760});
    setCentralWidget(splitter);

    toolbar_ = addToolBar(QStringLiteral("Main"));
    toolbar_->setObjectName(QStringLiteral("mainToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Its one button belongs to a hidden job; without one the band would stand empty.
    toolbar_->toggleViewAction()->setEnabled(false);
    showJobToolbar_ =
        toolbar_->addAction(style()->standardIcon(QStyle::SP_MediaPlay), QStringLiteral("Show job"));
    showJobToolbar_->setToolTip(QStringLiteral("Show the running job"));

    auto* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    auto* quit = fileMenu->addAction(QStringLiteral("Quit Tolvane"));
    quit->setShortcut(QKeySequence::Quit);
    auto* viewMenu = menuBar()->addMenu(QStringLiteral("&View"));
    showRunningJob_ = viewMenu->addAction(QStringLiteral("Show Running Job"));
    showRunningJob_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
    auto* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    helpAction_ = helpMenu->addAction(QStringLiteral("Tolvane Help"));
    helpAction_->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_Question), QKeySequence(QKeySequence::HelpContents)});

    // Quitting from the menu goes through close() and so through closeEvent(), which asks first
    // when a job would be interrupted.
    connect(quit, &QAction::triggered, this, &QWidget::close);
    connect(showJobToolbar_, &QAction::triggered, this, [this] { model_.setShowingJob(true); });
    // The shortcut can be pressed with no job at all, hence the check. The toolbar button, banner
    // and chip need none, because render() shows them only for a hidden job.
    connect(showRunningJob_, &QAction::triggered, this, [this] {
        if (model_.activeJob()) model_.setShowingJob(true);
    });
    connect(helpAction_, &QAction::triggered, this, [this] { model_.setSelection(AppSection::about); });
    connect(banner_, &JobBanner::showRequested, this, [this] { model_.setShowingJob(true); });
    connect(chip_, &JobChip::showRequested, this, [this] { model_.setShowingJob(true); });
    // Row 2 selects the third section of the list. Qt reports -1 when there is no current row, and
    // that clears the model's selection.
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        model_.setSelection(row < 0 ? std::nullopt : std::optional<AppSection>(AppSections::all()[row]));
    });

    modelSignal_ = new ModelSignal(model_, this);
    connect(modelSignal_, &ModelSignal::changed, this, &MainWindow::render);
    resize(1000, 680);
    // The signal tells only of later changes, so the state the model already has is rendered by
    // hand.
    render();
}

// Members such as shownAlertId_ are destroyed before QWidget deletes its children. A box still
// open then would send destroyed() to a handler that reads them, so it is cut off while they still
// exist.
MainWindow::~MainWindow() {
    // The alert may outlive this window's members while its children go.
    if (alertBox_) alertBox_->disconnect(this);
}

// Null while the stack is empty, since qobject_cast passes a null pointer through.
Page* MainWindow::currentPage() const { return qobject_cast<Page*>(pages_->currentWidget()); }

// Pages are created at their first showing and then kept in built_, so a page returned to still
// has its fields and scroll position.
void MainWindow::showSection(AppSection section) {
    auto it = built_.find(section);
    if (it == built_.end()) {
        Page* page = createPage(section, model_, pages_);
        pages_->addWidget(page);
        it = built_.emplace(section, page).first;
    }
    // Compared before shownSection_ is overwritten. render() comes here after every change of the
    // model or the job, and pageShown() must run only when the user really arrives at another
    // section.
    const bool changed = shownSection_ != section;
    shownSection_ = section;
    pages_->setCurrentWidget(it->second);
    if (changed) it->second->pageShown();
}

// May be called at any time and any number of times. It runs for changes of the model and, through
// the subscription below, for those of the active job.
void MainWindow::render() {
    const auto& selection = model_.selection();
    {
        // Setting the row would otherwise emit currentRowChanged, whose handler writes the
        // selection back to the model in the middle of rendering it.
        const QSignalBlocker block(sidebar_);
        if (selection) {
            const auto& all = AppSections::all();
            sidebar_->setCurrentRow(
                static_cast<int>(std::find(all.begin(), all.end(), *selection) - all.begin()));
        } else {
            sidebar_->setCurrentRow(-1);
            sidebar_->clearSelection();
        }
    }
    // Asked separately from the selection, because a page is still shown when no row is selected.
    const AppSection section = model_.shownSection();
    setWindowTitle(qs(AppSections::title(section)));
    showSection(section);

    // Follow the active job's own changes while it is shown anywhere here.
    HeavyJobView* job = model_.activeJob().get();
    // Subscribes anew only for a different job. The callback is this very function, so doing it on
    // each pass would destroy a subscription while its own call is running. A null job just ends
    // the old one.
    if (job != observedJob_) {
        observedJob_ = job;
        jobSubscription_.reset();
        if (job)
            jobSubscription_ = std::make_unique<Observable::Subscription>(job->observe([this] { render(); }));
    }
    // True for a job that is active while its sheet is closed. The calls below dereference job, so
    // showJobChip() may be true only while activeJob() is set.
    const bool hidden = model_.showJobChip();
    banner_->setVisible(hidden);
    bannerDivider_->setVisible(hidden);
    chip_->setVisible(hidden);
    showJobToolbar_->setVisible(hidden);
    toolbar_->setVisible(hidden);
    if (hidden) {
        banner_->render(*job);
        chip_->render(*job);
    }
    // Sheets come before the alert, because renderAlert() looks for an open sheet to place its box
    // on.
    renderSheets();
    renderAlert();
}

void MainWindow::renderAlert() {
    const auto& alert = model_.alert();
    if (!alert) {
        // The id is cleared before the box closes, so its destroyed() handler finds no match and
        // does not bring the alert back.
        shownAlertId_.clear();
        if (alertBox_) alertBox_->close();
        return;
    }
    // The same alert is already on screen, or has been answered and is about to leave the model;
    // either way no second box is wanted.
    if (alert->id == shownAlertId_) return;
    // A new alert replaces one not yet dismissed.
    if (alertBox_) {
        // Disconnected first, so the end of the old box runs none of the handlers set up below.
        alertBox_->disconnect(this);
        alertBox_->close();
    }
    shownAlertId_ = alert->id;
    // Over the sheet that is open, else the keys go to the sheet beneath it.
    QWidget* owner = this;
    if (jobSheet_ && jobSheet_->isVisible())
        owner = jobSheet_;
    else if (wizardSheet_ && wizardSheet_->isVisible())
        owner = wizardSheet_;
    auto* box = new QMessageBox(owner);
    setUpMessageBox(*box, QMessageBox::Warning, qs(alert->title), qs(alert->message));
    box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Copied, because alert refers to the model's own state, which may hold another alert or none
    // by the time the handlers run.
    const std::string id = alert->id;
    connect(box, &QMessageBox::finished, this, [this, id] {
        if (model_.alert() && model_.alert()->id == id) model_.dismissAlert();
    });
    // A sheet that closes takes its alert with it; one not yet answered opens again.
    connect(box, &QObject::destroyed, this, [this, id] {
        // After an answer the model no longer holds this alert, so nothing happens. If the box was
        // deleted along with its sheet, both ids still match and the alert is due again.
        if (shownAlertId_ != id || !model_.alert() || model_.alert()->id != id) return;
        shownAlertId_.clear();
        // Queued, since this runs while the box, and perhaps the sheet that owned it, is still
        // being destroyed. The new box is made once the event loop is reached again.
        QMetaObject::invokeMethod(this, &MainWindow::renderAlert, Qt::QueuedConnection);
    });
    alertBox_ = box;
    box->open();
    box->activateWindow();
}

// Wizard and job sheet follow the same pattern: a pointer other than the one last shown closes the
// old sheet and opens one for the new object, if there is any. An unchanged pointer leaves the
// sheet alone.
void MainWindow::renderSheets() {
    Observable* wizard = model_.wizard().get();
    if (wizard != wizardShown_) {
        wizardShown_ = wizard;
        if (wizardSheet_) {
            wizardSheet_->disconnect(this);
            wizardSheet_->close();
        }
        // Without a function to create it, the model may hold a wizard and no sheet opens.
        if (wizard && sheets_.wizard) {
            wizardSheet_ = sheets_.wizard(*wizard, model_, this);
            wizardSheet_->setAttribute(Qt::WA_DeleteOnClose);
            connect(wizardSheet_, &QDialog::finished, this, [this, wizard] {
                // The user closed the sheet, so the wizard leaves the model, unless another has
                // taken its place meanwhile.
                if (model_.wizard().get() == wizard) model_.setWizard(nullptr);
            });
            wizardSheet_->open();
        }
    }
    // Null both when no job is active and when its sheet is not wanted, so either change closes
    // the sheet.
    HeavyJobView* job = model_.showingJob() ? model_.activeJob().get() : nullptr;
    if (job != jobShown_) {
        jobShown_ = job;
        if (jobSheet_) {
            // Needed before close(): the finished handler below does not check which job it
            // belongs to, so closing the old sheet would set showingJob to false and hide the new
            // job as well.
            jobSheet_->disconnect(this);
            jobSheet_->close();
        }
        if (job && sheets_.job) {
            jobSheet_ = sheets_.job(*job, model_, this);
            jobSheet_->setAttribute(Qt::WA_DeleteOnClose);
            // Dismissing the sheet hides the window; the job keeps running.
            connect(jobSheet_, &QDialog::finished, this, [this] { model_.setShowingJob(false); });
            jobSheet_->open();
        }
    }
}

// Returns true when the window may close. The model decides whether a question is needed at all
// and supplies its text.
bool MainWindow::confirmClose() {
    const auto advice = model_.terminationAdvice();
    if (!advice.shouldConfirm) return true;
    // When set, this function answers in place of the box, so no modal loop blocks the caller.
    if (answerQuit) return answerQuit(advice.message);
    QMessageBox box(this);
    setUpMessageBox(box, QMessageBox::Warning, QStringLiteral("Quit while a job is running?"),
                    qs(advice.message));
    box.addButton(QStringLiteral("Keep Tolvane open"), QMessageBox::RejectRole);
    auto* quit = box.addButton(QStringLiteral("Quit anyway"), QMessageBox::DestructiveRole);
    askBeforeActing(box, quit);
    box.exec();
    // Only the quit button itself counts as consent; Escape or closing the box keeps the app open.
    return box.clickedButton() == quit;
}

// Tab moves through the sidebar, the banner and then the page, in the order of this list rather
// than that in which the widgets were created.
bool MainWindow::focusNextPrevChild(bool next) {
    return focusInReadingOrder(this, {sidebarColumn_, banner_, pages_}, next);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window quits the app: with a job running, ask first.
    if (confirmClose())
        event->accept();
    else
        event->ignore();
}

StartupErrorView::StartupErrorView(const std::string& errorText, QWidget* parent)
    : QWidget(parent), errorText_(qs(errorText)) {
    setWindowTitle(QStringLiteral("Tolvane"));
    setMinimumSize(620, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(12);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(symbolIcon(Symbol::xmarkOctagon, Theme::danger(), 36).pixmap(36, 36));
    symbol->setAccessibleName(QString());
    heading->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new TextLabel(QStringLiteral("Tolvane cannot start"), this);
    title->setFont(scaledFont(font(), 1.55, QFont::DemiBold));
    auto* subtitle =
        new TextLabel(QStringLiteral("The archive engine (tolvane-cli) was not found beside the app."), this);
    makeSecondary(subtitle);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    heading->addLayout(texts, 1);
    layout->addLayout(heading);
    // A sentence first, then the places searched: wrapped, never read sideways.
    auto* box = new MonospacedTextBox(errorText_, 200, this);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->addWidget(box, 1);
    // Each byte of hint becomes one character, so the text must stay within Latin-1; UTF-8
    // sequences would come out garbled.
    auto* hintLabel = selectableLabel(QString::fromLatin1(hint), this);
    hintLabel->setFont(scaledFont(font(), 0.95));
    makeSecondary(hintLabel);
    layout->addWidget(hintLabel);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* quit = new QPushButton(QStringLiteral("Quit"), this);
    quit->setDefault(true);
    bottom->addWidget(quit);
    layout->addLayout(bottom);
    connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
    // Qt lets a default button answer Return only inside a QDialog, and this is a plain QWidget.
    // The shortcuts do it instead, one for the main key and one for the keypad.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, quit, &QPushButton::click);
    }
}

QString StartupErrorView::errorText() const { return errorText_; }

}  // namespace tolvane
