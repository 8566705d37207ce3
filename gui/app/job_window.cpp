/*
 * Builds the window that follows one job and keeps it in step with that job. The constructor makes
 * the lasting widgets once and ends with a first render(). After that render() runs whenever the
 * model signals a change, and after Pause, Resume or Copy leaves a notice to show. Each pass takes
 * a JobWindowState from the job and writes it into the widgets. The stepper and the log are
 * redrawn only when they differ from what was last shown, while the cards are made anew each time.
 * Buttons act on the job, its callbacks or the model, and what they change is drawn by a later
 * render().
 */
#include "app/job_window.h"

#include <QAction>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"
#include "core/job_window_state.h"

namespace tolvane {
namespace {

// For text a user may want to copy, such as a problem's steps or its code. Being selectable by
// mouse alone does not make the label a stop for the Tab key, and TextLabel hands a selection over
// without the breaks it added.
TextLabel* wrapping(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Takes the parent's font as its base, so a heading follows the card it stands in and differs from
// the text around it by weight, not size.
QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setFont(scaledFont(parent->font(), 1.0, QFont::DemiBold));
    return label;
}

// The label is fixed at the symbol's own size, so a layout can neither stretch it nor squeeze it
// when the text beside it needs room.
QLabel* symbolLabel(Symbol symbol, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol, color, size).pixmap(size, size));
    label->setFixedSize(size, size);
    label->setAccessibleName(QString());  // decoration: the phase's own label says it
    return label;
}

// One phase of the stepper: its symbol and engine name, read as
// "<name>: done", "<name>: in progress" or "<name>: pending".
QWidget* phaseItem(const PhaseInfo& phase, QWidget* parent) {
    auto* item = new QWidget(parent);
    item->setObjectName(QStringLiteral("phase"));
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* name = new TextLabel(qs(phase.name), item);
    // The active phase stands out by weight as well as by its symbol. Done and active symbols
    // share the accent colour, so colour alone does not tell them apart.
    name->setFont(scaledFont(parent->font(), 0.95,
                             phase.state == PhaseState::Active ? QFont::DemiBold : QFont::Normal));
    const QColor secondary = parent->palette().color(QPalette::PlaceholderText);
    // There is no default branch: a state added to PhaseState needs its own case here, or its
    // phase is drawn without a symbol.
    switch (phase.state) {
        case PhaseState::Done:
            row->addWidget(symbolLabel(Symbol::checkmarkCircleFill, Theme::accent(), 14, item));
            break;
        case PhaseState::Active:
            row->addWidget(symbolLabel(Symbol::circleInsetFilled, Theme::accent(), 14, item));
            break;
        case PhaseState::Pending:
            row->addWidget(symbolLabel(Symbol::circle, secondary, 14, item));
            makeSecondary(name);
            break;
    }
    row->addWidget(name);
    // The state is otherwise told only by the symbol, which has no accessible name. The item and
    // the label inside it get the same words, so a screen reader hears the state whichever of the
    // two it lands on.
    const QString spoken = qs(JobWindowState::phaseAccessibleName(phase));
    item->setAccessibleName(spoken);
    name->setAccessibleName(spoken);
    return item;
}

}  // namespace

// The job must really be a JobViewModel: a cast to a reference cannot give null, so another kind
// of HeavyJobView ends in std::bad_cast. The window belongs to parent as any Qt child does;
// without a parent, the caller owns it.
QDialog* JobWindow::make(HeavyJobView& job, AppModel& model, QWidget* parent) {
    return new JobWindow(dynamic_cast<JobViewModel&>(job), model, parent);
}

// The job must already be held by a shared_ptr when it comes here, as shared_from_this() needs
// one. The window then shares ownership, so the job's view model lives at least as long as the
// window. Widgets that render() touches must be made before the call at the end.
JobWindow::JobWindow(JobViewModel& job, AppModel& model, QWidget* parent)
    : QDialog(parent), job_(job.shared_from_this()), model_(model) {
    setWindowTitle(qs(job.title()));
    fitToScreen(this, QSize(760, 640), QSize(600, 440));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 20, 20, 20);
    auto* titles = new QVBoxLayout;
    auto* title = new TextLabel(qs(job.title()), header);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    titles->addWidget(title);
    // One line with every word quoted as a shell would need it: a note of
    // several lines never breaks the header.
    auto* command = new ElidedLabel(header);
    command->setFullText(qs(job.commandLine()));
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    makeSecondary(command);
    titles->addWidget(command);
    headerRow->addLayout(titles, 1);
    badge_ = new Badge(QStringLiteral("Running as administrator"), std::nullopt, header);
    badge_->setObjectName(QStringLiteral("administratorBadge"));
    // Whether the badge shows is settled here, once. render() changes only its words and colour.
    badge_->setVisible(job.job()->isPrivileged());
    headerRow->addWidget(badge_, 0, Qt::AlignTop);
    root->addWidget(header);
    root->addWidget(dividerLine(this));

    // Only the middle part scrolls. Header and footer are laid out outside the scroll area, so the
    // title and the job's buttons stay in sight however long the cards grow.
    auto* scroll = new QScrollArea(this);
    // The body takes the viewport's width, which is what makes its labels wrap; otherwise it would
    // keep its own preferred width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    stepper_ = new QWidget(body);
    stepper_->setAccessibleName(QStringLiteral("Phases"));
    // The phases go on in a row below where the window is narrow.
    stepperRow_ = new FlowLayout(stepper_, 6, 6);
    column->addWidget(stepper_);

    auto* progressRow = new QHBoxLayout;
    phaseTitle_ = new TextLabel(QString(), body);
    QFont headline = phaseTitle_->font();
    headline.setWeight(QFont::DemiBold);
    phaseTitle_->setFont(headline);
    progressRow->addWidget(phaseTitle_, 1);
    percent_ = new QLabel(body);
    QFont big = headline;
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setStyleHint(QFont::Monospace);
    percent_->setFont(big);
    progressRow->addWidget(percent_);
    column->addLayout(progressRow);
    bar_ = new QProgressBar(body);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    column->addWidget(bar_);
    detail_ = new TextLabel(QString(), body);
    detail_->setStyleSheet(QStringLiteral("color: gray"));
    column->addWidget(detail_);
    verdict_ = wrapping({}, body);
    column->addWidget(verdict_);

    // An empty layout that marks the place of the cards, between the verdict and the log.
    // rebuildCards() fills and empties it.
    cards_ = new QVBoxLayout;
    cards_->setSpacing(16);
    column->addLayout(cards_);

    auto* logRow = new QHBoxLayout;
    auto* logTitle = new QLabel(QStringLiteral("Recent log"), body);
    logTitle->setFont(headline);
    logRow->addWidget(logTitle);
    logRow->addStretch(1);
    logCount_ = new QLabel(body);
    logCount_->setStyleSheet(QStringLiteral("color: gray"));
    logRow->addWidget(logCount_);
    column->addLayout(logRow);
    log_ = new QPlainTextEdit(body);
    log_->setReadOnly(true);
    log_->setTabChangesFocus(true);
    log_->setMinimumHeight(160);
    log_->setMaximumHeight(260);
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    log_->setAccessibleName(QStringLiteral("Recent engine log"));
    column->addWidget(log_);
    column->addStretch(1);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);
    root->addWidget(dividerLine(this));

    auto* footer = new QWidget(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(10);
    // Pause and Resume share this holder so that the pair can be hidden as one. It also holds the
    // keyboard focus while neither button can take it; see the end of render().
    pauseSlot_ = new QWidget(footer);
    auto* pauseRow = new QHBoxLayout(pauseSlot_);
    pauseRow->setContentsMargins(0, 0, 0, 0);
    pauseRow->setSpacing(10);
    pause_ = new QPushButton(QStringLiteral("Pause safely"), pauseSlot_);
    pause_->setToolTip(QStringLiteral("Stop at the next durable checkpoint; source volumes stay unmounted"));
    resume_ = new QPushButton(QStringLiteral("Resume"), pauseSlot_);
    pauseRow->addWidget(pause_);
    pauseRow->addWidget(resume_);
    cancel_ = new QPushButton(QStringLiteral("Cancel job"), footer);
    copyLabel_ = new TextLabel(QString(), footer);
    copyLabel_->setStyleSheet(QStringLiteral("color: gray"));
    copy_ = new QPushButton(QStringLiteral("Copy diagnostic report"), footer);
    copy_->setToolTip(QStringLiteral("Copy the problem code, explanation, and recent log for support"));
    openFolder_ = new QPushButton(QStringLiteral("Open folder"), footer);
    hide_ = new QPushButton(QStringLiteral("Hide"), footer);
    hide_->setToolTip(QStringLiteral("Keep the job running and return to the window"));
    back_ = new QPushButton(QStringLiteral("Back to archive setup"), footer);
    close_ = new QPushButton(QStringLiteral("Close"), footer);
    row->addWidget(pauseSlot_);
    row->addWidget(cancel_);
    row->addStretch(1);
    row->addWidget(copyLabel_);
    for (auto* button : {copy_, openFolder_, hide_, back_, close_}) row->addWidget(button);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then
    // press whichever one has the focus. With that off, Return goes to the default button, which
    // render() makes Back or Close, so it cannot cancel a job by accident.
    for (auto* button : {pause_, resume_, cancel_, copy_, openFolder_, hide_, back_, close_})
        button->setAutoDefault(false);
    root->addWidget(footer);

    connect(pause_, &QPushButton::clicked, this, [this] {
        // A request that goes through clears an earlier notice, and one that fails leaves a text
        // that rebuildCards() puts above the other cards. The notice belongs to this window and
        // not to the model, so render() is called here rather than waiting for a change signal.
        controlNotice_ = job_->requestPause()
                             ? QString()
                             : QStringLiteral(
                                   "The engine could not be reached to pause. The job is still running "
                                   "and was not interrupted.");
        render();
    });
    connect(resume_, &QPushButton::clicked, this, [this] {
        controlNotice_ = job_->job()->requestResume()
                             ? QString()
                             : QStringLiteral(
                                   "The engine did not accept the resume request. The job remains safely "
                                   "paused.");
        render();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { askCancel(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
        const QString report = qs(job_->diagnosticReport());
        QClipboard* clipboard = QApplication::clipboard();
        // The clipboard is emptied first so that reading it back proves something. If the same
        // report were still there from an earlier copy, a refused write would otherwise look like
        // a success.
        clipboard->clear();
        clipboard->setText(report);
        copyNotice_ = clipboard->text() == report ? QStringLiteral("Copied.")
                                                  : QStringLiteral("The pasteboard refused the report.");
        render();
    });
    connect(openFolder_, &QPushButton::clicked, this, [this] {
        // Without a result folder the click does nothing.
        if (const auto folder = job_->resultFolder()) DesktopPanels::openWithDesktop(*folder, this);
    });
    // Ends the dialog just as Escape does in a QDialog. Nothing is sent to the job.
    connect(hide_, &QPushButton::clicked, this, [this] { reject(); });
    connect(close_, &QPushButton::clicked, this, [this] {
        // The callback may close and delete this window, and job_ goes with it. The local copy
        // keeps the job, and the callback stored in it, alive until the call returns. The other
        // handlers that run a job's callback do the same.
        const auto keep = job_;
        if (keep->onClose) keep->onClose();
    });
    connect(back_, &QPushButton::clicked, this, [this] {
        const auto keep = job_;
        // The state is asked for again at the click, so the action fits the job as it is now and
        // not as it was last drawn. Any value other than reviewBestEffort leads to the wizard.
        if (JobWindowState::describe(*keep).back == JobWindowState::BackAction::reviewBestEffort) {
            if (keep->onReviewBestEffort) keep->onReviewBestEffort();
        } else {
            model_.reopenOriginatingWizard();
        }
    });

    // Ctrl+Q quits from here too: the main window's menu does not reach a sheet.
    quit_ = new QAction(QStringLiteral("Quit Tolvane"), this);
    quit_->setShortcut(QKeySequence::Quit);
    addAction(quit_);
    connect(quit_, &QAction::triggered, this, [this] {
        // Closing the main window, rather than ending the application directly, lets that window's
        // own close handling run first. Without a parent the shortcut does nothing.
        if (QWidget* main = parentWidget()) main->window()->close();
    });

    signal_ = new ModelSignal(*job_, this);
    connect(signal_, &ModelSignal::changed, this, &JobWindow::render);
    render();
}

// Asks for confirmation and then sends the cancel request. When answerCancel is set it gives the
// answer in place of the message box, so no dialog opens.
void JobWindow::askCancel() {
    bool confirmed = false;
    if (answerCancel) {
        confirmed = answerCancel();
    } else {
        QMessageBox box(this);
        setUpMessageBox(box, QMessageBox::Warning, QStringLiteral("Stop this job?"),
                        qs(job_->cancelConsequenceText()));
        auto* stop = box.addButton(QStringLiteral("Cancel job"), QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Keep running"), QMessageBox::RejectRole);
        askBeforeActing(box, stop);
        // exec() runs its own event loop, so the job goes on, and may finish or be cancelled,
        // while the question is open. That is why the job's state is checked after the answer and
        // not before the question.
        box.exec();
        // Only the stop button counts as a yes. Closing the box in any other way keeps the job
        // running.
        confirmed = box.clickedButton() == stop;
    }
    // Only one cancel request ever goes to the engine.
    if (!confirmed || job_->aggregator().exitCode() || job_->cancelPending()) return;
    // The mark comes before the request, so anything that runs during requestCancel() already
    // finds the cancel pending.
    job_->markCancelPending();
    job_->job()->requestCancel();
}

// Empties the card layout and fills it from the job's present state. The order is fixed: the
// notice from Pause or Resume, read errors, the protocol warning, the recognised problem, and last
// the choice offered for a locked source. A card whose condition does not hold is left out.
void JobWindow::rebuildCards() {
    while (QLayoutItem* item = cards_->takeAt(0)) {
        // takeAt() hands over the layout item but not its widget, so both have to be released. The
        // widget goes through deleteLater() because a render can start from inside a click on a
        // card's own button, which must outlive its signal.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Null means that no such card is shown; it is set again below only when the card is made.
    sourceLockCard_ = nullptr;
    const auto& aggregator = job_->aggregator();
    if (!controlNotice_.isEmpty()) cards_->addWidget(new NoticeBox(controlNotice_, CheckTone::warning));
    if (aggregator.readErrorCount() > 0)
        cards_->addWidget(new NoticeBox(qs(job_->readErrorText()), CheckTone::warning));
    if (aggregator.protocolTooNew())
        cards_->addWidget(
            new NoticeBox(QStringLiteral("This engine speaks a newer porcelain protocol than the app "
                                         "understands. Progress may be incomplete; the job itself is "
                                         "unaffected."),
                          CheckTone::warning));
    if (const auto& problem = aggregator.problem()) {
        // An empty title gets a stock sentence, and an empty detail or list of steps is left out.
        // The problem code is shown in every case.
        auto* card = new CardView(problem->title.empty() ? QStringLiteral("A known problem was recognised")
                                                         : qs(problem->title));
        if (!problem->detail.empty()) card->addWidget(wrapping(qs(problem->detail), card));
        if (!problem->steps.empty()) {
            card->addWidget(heading(QStringLiteral("Try this:"), card));
            for (const auto& step : problem->steps) {
                auto* line = wrapping(QStringLiteral("•  ") + qs(step), card);
                line->setObjectName(QStringLiteral("problemStep"));
                line->setAccessibleName(qs(step));  // the bullet is decoration, not text to read out
                card->addWidget(line);
            }
        }
        auto* code = wrapping(QStringLiteral("Problem code: ") + qs(problem->code), card);
        code->setStyleSheet(QStringLiteral("color: gray"));
        card->addWidget(code);
        cards_->addWidget(card);
    }
    const auto state = JobWindowState::describe(*job_);
    if (state.showSourceLockCard) {
        auto* card = new CardView(QStringLiteral("Choose what Tolvane should do next"));
        card->addWidget(wrapping(qs(job_->sourceLockRecoverySummary()), card));
        card->addWidget(heading(QStringLiteral("Keep the safer offline default"), card));
        card->addWidget(wrapping(
            QStringLiteral(
                "Close file manager windows and programs using the source. Pause backup, sync, indexing, "
                "and antivirus scans for that drive, wait a few seconds, then retry. Tolvane cannot safely "
                "force other programs to release their open files."),
            card));
        retry_ = new QPushButton(QStringLiteral("Retry with the source offline"), card);
        // The card's buttons are new at each rebuild, so the constructor's loop over the footer
        // buttons does not reach them.
        retry_->setAutoDefault(false);
        connect(retry_, &QPushButton::clicked, this, [this] {
            const auto keep = job_;
            if (keep->onRetrySourceOffline) keep->onRetrySourceOffline();
        });
        card->addWidget(retry_);
        // The second way out is offered only inside this card: the flag has no effect here unless
        // showSourceLockCard is set too.
        if (state.showReviewBestEffort) {
            card->addWidget(heading(QStringLiteral("Continue if the source cannot be made idle"), card));
            card->addWidget(wrapping(
                QStringLiteral(
                    "Best effort still tries to unmount every source volume, but continues when one "
                    "remains in use. Files that change during capture may not all represent the same "
                    "moment in time. You will return to setup to review this choice before starting "
                    "again."),
                card));
            review_ = new QPushButton(QStringLiteral("Review best-effort capture"), card);
            review_->setAutoDefault(false);
            connect(review_, &QPushButton::clicked, this, [this] {
                const auto keep = job_;
                if (keep->onReviewBestEffort) keep->onReviewBestEffort();
            });
            card->addWidget(review_);
        }
        sourceLockCard_ = card;
        cards_->addWidget(card);
    }
}

void JobWindow::renderStepper(const JobWindowState& state) {
    // Redrawing an unchanged stepper would replace its widgets at every signal from the job. The
    // count matters on the first call: a state with no phases and an empty placeholder equals the
    // members' starting values, yet the row still has to be filled.
    if (state.stepperPhases == shownPhases_ && state.stepperPlaceholder == shownPlaceholder_ &&
        stepperRow_->count() > 0)
        return;
    shownPhases_ = state.stepperPhases;
    shownPlaceholder_ = state.stepperPlaceholder;
    while (QLayoutItem* item = stepperRow_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Its pointers lead to widgets now waiting to be deleted, so it is emptied along with the row.
    phaseItems_.clear();
    if (shownPhases_.empty()) {
        auto* placeholder = new TextLabel(qs(shownPlaceholder_), stepper_);
        makeSecondary(placeholder);
        stepperRow_->addWidget(placeholder);
    }
    const QColor tertiary = palette().color(QPalette::PlaceholderText);
    for (std::size_t i = 0; i < shownPhases_.size(); ++i) {
        // An arrow goes before each phase but the first: three phases make five widgets in the
        // row, of which only the three phase items enter phaseItems_.
        if (i > 0) stepperRow_->addWidget(symbolLabel(Symbol::chevronRight, tertiary, 12, stepper_));
        QWidget* item = phaseItem(shownPhases_[i], stepper_);
        stepperRow_->addWidget(item);
        phaseItems_.push_back(item);
    }
}

// Brings every part of the window up to date, and may be called at any time on the GUI thread once
// the constructor has made the widgets. It keeps no record of what changed; the parts that are
// costly or disturbing to redraw compare for themselves.
void JobWindow::render() {
    const auto state = JobWindowState::describe(*job_);
    renderStepper(state);
    phaseTitle_->setText(qs(state.progressTitle));
    percent_->setText(qs(state.percentText));
    // The bar runs from 0 to 1000, so it moves in tenths of a percent. Adding 0.5 before the cast
    // rounds to the nearest step: a fraction of 0.4567 gives 457.2 and so 457, where plain
    // truncation would give 456.
    bar_->setValue(static_cast<int>(state.barFraction * 1000 + 0.5));
    bar_->setAccessibleName(QStringLiteral("Progress ") + qs(state.percentText));
    // Only the parts that have text are joined, so a missing rate leaves no gap: counts and time
    // left are then set four spaces apart, as any two neighbours are.
    QStringList details;
    if (!state.countsText.empty()) details << qs(state.countsText);
    if (!state.rateText.empty()) details << qs(state.rateText);
    if (!state.etaText.empty()) details << qs(state.etaText);
    detail_->setText(details.join(QStringLiteral("    ")));
    verdict_->setText(qs(job_->outcomeText()));
    // An info verdict names no colour and so keeps the label's ordinary one; any other tone puts
    // its colour before the weight in the same style sheet.
    const QString tone =
        state.verdictTone == CheckTone::info
            ? QString()
            : QStringLiteral("color: %1;").arg(Theme::css(Theme::toneColor(state.verdictTone)));
    verdict_->setStyleSheet(tone + QStringLiteral("font-weight: 500;"));
    rebuildCards();

    const auto& lines = job_->logLines();
    logCount_->setText(qs(state.logCountText));
    const std::string last = lines.empty() ? std::string() : lines.back();
    // The count alone would miss a change that leaves it as it was, such as an oldest line dropped
    // when a new one comes in, so the last line is compared too. Skipping an unchanged log matters
    // to the reader, because setPlainText() discards the selection and the scroll position.
    if (lines.size() != shownLogLines_ || last != shownLogLast_) {
        shownLogLines_ = lines.size();
        shownLogLast_ = last;
        QStringList text;
        for (const auto& line : lines) text << qs(line);
        log_->setPlainText(text.join('\n'));
        // New text starts out scrolled to the top, so the view is moved down to the latest lines.
        log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
    }

    // Asked before the buttons change: a button that is disabled or hidden
    // with the focus passes it on to the next one, Cancel job.
    const QWidget* focused = QApplication::focusWidget();
    // The holder counts as well, since an earlier render may have left the focus there.
    const bool focusOnPause = focused && (focused == pause_ || focused == resume_ || focused == pauseSlot_);
    pause_->setVisible(state.showPause);
    pause_->setEnabled(state.pauseEnabled);
    resume_->setVisible(state.showResume);
    resume_->setEnabled(state.resumeEnabled);
    // Set before the focus is placed, because isVisible() is false for a button inside a hidden
    // holder.
    pauseSlot_->setVisible(state.showPause || state.showResume);
    // Suppose Pause is pressed and then disabled while the engine works towards its checkpoint.
    // Neither button can take the focus, so it rests on the holder, where Space presses nothing.
    // When a later render shows Resume, focusOnPause is true because of the holder, and the focus
    // moves on to Resume. If the focus was elsewhere to begin with, it is left alone.
    if (focusOnPause) {
        if (resume_->isVisible() && resume_->isEnabled())
            resume_->setFocus(Qt::OtherFocusReason);
        else if (pause_->isVisible() && pause_->isEnabled())
            pause_->setFocus(Qt::OtherFocusReason);
        else if (pauseSlot_->isVisible())
            pauseSlot_->setFocus(Qt::OtherFocusReason);
    }
    cancel_->setVisible(state.showCancel);
    cancel_->setEnabled(state.cancelEnabled);
    copyLabel_->setText(copyNotice_);
    copyLabel_->setVisible(!copyNotice_.isEmpty());
    copy_->setVisible(state.showCopyReport);
    openFolder_->setVisible(state.showOpenFolder);
    // The engine ran as root only while the job ran.
    if (job_->job()->isPrivileged()) {
        if (state.running)
            badge_->setTextAndColor(QStringLiteral("Running as administrator"), Theme::accent());
        else
            badge_->setTextAndColor(QStringLiteral("Ran as administrator"),
                                    palette().color(QPalette::PlaceholderText));
    }
    hide_->setVisible(state.showHide);
    back_->setVisible(state.back != JobWindowState::BackAction::none);
    close_->setVisible(state.showClose);
    // Return presses the way out that is on offer. A dialog has one default button at a time, so
    // Close, set last, wins if both are visible.
    back_->setDefault(back_->isVisible());
    close_->setDefault(close_->isVisible());
}

// Tab and Shift+Tab follow the order on screen rather than the order in which the widgets were
// made, which matters because cards are made anew after the footer exists. With no regions given
// the whole window counts as one. The scrolled body is placed by the top of its scroll area, so
// all its controls come before the footer's, even those scrolled out of sight.
bool JobWindow::focusNextPrevChild(bool next) { return focusInReadingOrder(this, {}, next); }

}  // namespace tolvane
