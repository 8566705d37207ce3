/*
 * Builds the dialog that collects the settings for archiving one drive and keeps it in step with
 * its view model. The constructor runs the build functions once; they create the widgets, keep
 * pointers to those that change, and connect user edits to the wizard's setters. Each notice from
 * the model then comes through a ModelSignal to render(), which writes the model's state back into
 * the widgets. As this closes a loop, the connected signals, the comparisons and the signal
 * blockers are chosen so that a redraw is not taken for a user's edit. The archive name, the notes
 * and the signer are filled in once and not redrawn.
 */
#include "app/wizard_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"
#include "core/byte_format.h"

namespace tolvane {
namespace {

// Several callers pass an empty text and keep the pointer: render() fills those labels in, so they
// stay blank until its first run.
QLabel* caption(const QString& text, QWidget* parent, bool secondary = true) {
    auto* label = new TextLabel(text, parent);
    if (secondary) makeSecondary(label);
    return label;
}

// A line of text in the body's font, or in its bold.
QLabel* line(const QString& text, QWidget* parent, bool bold = false) {
    auto* label = new TextLabel(text, parent);
    if (bold) label->setFont(scaledFont(parent->font(), 1.0, QFont::DemiBold));
    return label;
}

// Empties a slot so that it can be filled again. Deleting a layout item does not delete its
// widget, so the widget is dealt with first. It is hidden at once, as it would otherwise stay on
// screen beside its successor until the event loop runs the deferred deletion. Only widgets placed
// directly in the layout are handled, which is what the slots here hold.
void clearLayoutLater(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// QLineEdit::setText() moves the cursor to the end, which would disturb typing in the middle of a
// path. While the user types, the model's text normally equals the field's and nothing is written;
// the cursor moves only when the two differ.
void setTextKeepingCursor(QLineEdit* field, const std::string& text) {
    if (field->text().toStdString() != text) field->setText(qs(text));
}

}  // namespace

// The cast is to a reference, so an observable of another type throws std::bad_cast instead of
// giving null. The dialog is returned as a plain pointer: a parent owns it, and without one the
// caller has to delete it.
QDialog* WizardWindow::make(Observable& wizard, AppModel& model, QWidget* parent) {
    return new WizardWindow(dynamic_cast<ArchiveWizardViewModel&>(wizard), model, parent);
}

// The window shares ownership of the wizard, so the wizard must already be held by a shared_ptr;
// otherwise shared_from_this() throws. The build functions read wizard_, and render() uses the
// widgets they store without testing them, so a widget that render() touches has to be created
// before the end of this constructor.
WizardWindow::WizardWindow(ArchiveWizardViewModel& wizard, AppModel& model, QWidget* parent)
    : QDialog(parent), wizard_(wizard.shared_from_this()), model_(model) {
    setWindowTitle(QStringLiteral("Archive ") + qs(wizard.drive().modelText()));
    fitToScreen(this, QSize(1000, 760), QSize(720, 480));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildStepHeader());
    root->addWidget(dividerLine(this));

    auto* scroll = new QScrollArea(this);
    // Lets the body follow the width of the view. Without it the body would keep its own width,
    // and with the sideways bar switched off whatever lay beyond the edge could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page fits the sheet's width: nothing is read by scrolling sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    // The plan beside the page where the sheet is wide enough, else below it.
    auto* columns = new AsideLayout(body, 280, 18);
    columns->setContentsMargins(22, 22, 22, 22);
    auto* mainColumn = new QWidget(body);
    auto* main = new QVBoxLayout(mainColumn);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(16);
    buildPageHeader(main, mainColumn);
    main->addWidget(buildSourceCard(mainColumn));
    main->addWidget(buildLocationCard(mainColumn));
    main->addWidget(buildOptionsCard(mainColumn));
    main->addWidget(buildAdvancedCard(mainColumn));
    main->addWidget(buildSafetyCard(mainColumn));
    main->addStretch(1);
    columns->addWidget(mainColumn);
    columns->addWidget(buildPlanColumn(body));
    // Comes after the body has its layout, which QScrollArea needs in place to show the widget.
    // The scroll area takes ownership of the body.
    scroll->setWidget(body);
    root->addWidget(scroll, 1);
    root->addWidget(dividerLine(this));
    root->addWidget(buildFooter());

    // The initial values, then every change of the wizard.
    folder_->setText(qs(wizard.outputDirectory()));
    // render() does not touch the name or the signer, so this is their only fill from the model.
    // setText() does not emit textEdited, so nothing is sent back to the wizard.
    label_->setText(qs(wizard.label));
    signer_->setText(qs(wizard.signerFingerprint()));
    // A checkable group box starts out checked. For an expanded wizard setChecked(true) therefore
    // changes nothing and emits nothing, which is why the body's visibility is also set directly
    // below.
    advanced_->setChecked(wizard.advancedOptionsExpanded());
    advancedBody_->setVisible(wizard.advancedOptionsExpanded());
    // Connected only now, so a notice caused by the lines above cannot start render() on a
    // half-built page. The connection by itself draws nothing, hence the direct call after it.
    signal_ = new ModelSignal(*wizard_, this);
    connect(signal_, &ModelSignal::changed, this, &WizardWindow::render);
    render();
}

QWidget* WizardWindow::buildStepHeader() {
    auto* stepsRow = new QWidget(this);
    // The steps go on in a row below where the sheet is too narrow for them.
    auto* stepsLayout = new FlowLayout(stepsRow, 24, 6);
    stepsLayout->setContentsMargins(22, 12, 22, 12);
    // The loop variable is a reference to the pointer, so the labels land in steps_ itself. They
    // get their text from render(), which fills entries 0 to 2 with markup; hence the fixed rich
    // text format.
    for (auto*& step : steps_) {
        step = new QLabel(stepsRow);
        step->setTextFormat(Qt::RichText);
        stepsLayout->addWidget(step);
    }
    return stepsRow;
}

void WizardWindow::buildPageHeader(QVBoxLayout* column, QWidget* body) {
    headerTitle_ = new TextLabel(QString(), body);
    QFont titleFont = headerTitle_->font();
    // The title is half as large again as the label's default font: 10 points become 15.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    headerTitle_->setFont(titleFont);
    headerSubtitle_ = caption({}, body);
    column->addWidget(headerTitle_);
    column->addWidget(headerSubtitle_);
}

// Everything on this card is read from the wizard once and not redrawn. That fits a window tied to
// one drive: the button for another drive does not swap it here but clears the wizard in the app
// model.
QWidget* WizardWindow::buildSourceCard(QWidget* body) {
    const ArchiveWizardDrive& drive = wizard_->drive();
    auto* source = new CardView({}, body);
    auto* sourceRow = new QHBoxLayout;
    auto* sourceText = new QVBoxLayout;
    sourceText->addWidget(caption(QStringLiteral("Drive selected"), source));
    sourceText->addWidget(line(qs(drive.modelText()), source, true));
    sourceText->addWidget(caption(qs(wizard_->selectedDriveDetail()), source));
    if (!wizard_->sourceLimitations().empty())
        sourceText->addWidget(caption(qs(wizard_->sourceLimitations()), source));
    sourceRow->addLayout(sourceText, 1);
    auto* changeDrive = new QPushButton(QStringLiteral("Change drive"), source);
    changeDrive->setAutoDefault(false);
    connect(changeDrive, &QPushButton::clicked, this, [this] { model_.setWizard(nullptr); });
    sourceRow->addWidget(changeDrive, 0, Qt::AlignTop);
    source->contentLayout()->addLayout(sourceRow);
    if (!drive.retentionAdvice.empty())
        source->addWidget(new NoticeBox(qs(drive.retentionAdvice), CheckTone::warning, source));
    // Advice about the adapter is left out for a drive marked unresponsive, while the retention
    // advice above is shown either way.
    if (!drive.unresponsive && !drive.adapterAdvice.empty())
        source->addWidget(new NoticeBox(qs(drive.adapterAdvice), CheckTone::info, source));
    // This is the only place that assigns allowSystem_. For other drives the box does not exist,
    // and render() tests the pointer before using it.
    if (drive.isSystemDrive) {
        source->addWidget(
            new NoticeBox(ArchiveWizardViewModel::systemDriveWarning, CheckTone::warning, source));
        auto* allow = new WrappingCheckBox(
            QStringLiteral(
                "I understand this is the startup disk and accept a live, possibly inconsistent copy"),
            source);
        allowSystem_ = allow->checkBox();
        // toggled also fires when render() sets the box, but only on a real change, and it then
        // hands the wizard the value that was just read from it.
        connect(allowSystem_, &QCheckBox::toggled, this,
                [this](bool on) { wizard_->setAllowSystemDrive(on); });
        source->addWidget(allow);
    }
    return source;
}

QWidget* WizardWindow::buildLocationCard(QWidget* body) {
    auto* location = new CardView(QStringLiteral("Save location"), body);
    location->addWidget(
        caption(QStringLiteral("Choose a folder on a different disk with enough free space. Tolvane "
                               "creates the archive inside it."),
                location));
    auto* folderRow = new QHBoxLayout;
    folder_ = new QLineEdit(location);
    folder_->setPlaceholderText(QStringLiteral("Folder path"));
    folder_->setAccessibleName(QStringLiteral("Save the archive in"));
    // textEdited reports only what the user types or pastes, not setText(), so a path written by
    // render() does not come back here as an edit.
    connect(folder_, &QLineEdit::textEdited, this,
            [this](const QString& text) { wizard_->setOutputDirectory(text.toStdString()); });
    connect(folder_, &QLineEdit::returnPressed, this, [this] { wizard_->runPreflight(); });
    folderRow->addWidget(folder_, 1);
    auto* choose = new QPushButton(QStringLiteral("Choose folder…"), location);
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] {
        // A chooser stored in chooseDirectory takes the place of the desktop's panel. It is looked
        // up at each click, so it can be set after the window is built.
        if (chooseDirectory) {
            wizard_->browseOutput(chooseDirectory);
            return;
        }
        wizard_->browseOutput(
            [](const std::string& title, const std::string& message, const std::string& initial) {
                // Turns the panel's path into the string that browseOutput() works with; a panel
                // closed without a choice becomes an empty optional.
                const auto chosen = DesktopPanels::chooseDirectory(title, message, initial);
                return chosen ? std::optional<std::string>(chosen->string()) : std::nullopt;
            });
    });
    folderRow->addWidget(choose);
    location->contentLayout()->addLayout(folderRow);
    label_ = new QLineEdit(location);
    label_->setPlaceholderText(QStringLiteral("A short name you will recognise"));
    label_->setAccessibleName(QStringLiteral("Archive name (optional)"));
    // The pointer to member tells the setter which string to write, so one function serves the
    // name, the note and the six fields about the drive.
    connect(label_, &QLineEdit::textEdited, this, [this](const QString& text) {
        wizard_->setText(&ArchiveWizardViewModel::label, text.toStdString());
    });
    location->addWidget(label_);
    location->addWidget(
        caption(QStringLiteral("If left blank, Tolvane uses a dated folder name."), location));
    location->addWidget(line(QStringLiteral("A note for the future (optional)"), location));
    auto* note = new QPlainTextEdit(location);
    note->setMinimumHeight(60);
    note->setMaximumHeight(100);
    note->setAccessibleName(QStringLiteral("A note for the future"));
    // Otherwise Tab would put a tab character into the note, and keyboard users could not leave
    // the field with it.
    note->setTabChangesFocus(true);
    // Filled before the connection is made: unlike QLineEdit's textEdited, textChanged also fires
    // for text set by code, and the first fill would be reported as an edit.
    note->setPlainText(qs(wizard_->notes));
    connect(note, &QPlainTextEdit::textChanged, this, [this, note] {
        wizard_->setText(&ArchiveWizardViewModel::notes, note->toPlainText().toStdString());
    });
    location->addWidget(note);
    location->addWidget(caption(
        QStringLiteral("Anything else worth knowing. The note is stored in the readable archive record."),
        location));
    location->addWidget(line(QStringLiteral("About this drive"), location, true));
    location->addWidget(
        caption(QStringLiteral("All optional. Whoever opens this archive in twenty years will not "
                               "know what you know now."),
                location));
    // One row for each optional question: the visible title, the grey example, the name for screen
    // readers without the "(optional)", and the wizard's string it edits. A new question needs
    // only a new row and a std::string member to go with it.
    const struct {
        const char* title;
        const char* placeholder;
        const char* spoken;
        std::string ArchiveWizardViewModel::*field;
    } texts[] = {
        {"Whose drive this was (optional)",
         "A name, or a relationship: \"Dad's\", \"the office file server\"", "Whose drive this was",
         &ArchiveWizardViewModel::owner},
        {"Which computer it came out of (optional)",
         "\"the grey laptop in the study\", \"the family desktop, 2015\"", "Which computer it came out of",
         &ArchiveWizardViewModel::computer},
        {"In use from (optional)", "A year is enough: \"2014\", \"about 2009\"", "In use from",
         &ArchiveWizardViewModel::inUseFrom},
        {"In use until (optional)", "\"2021\", \"until it stopped booting\"", "In use until",
         &ArchiveWizardViewModel::inUseTo},
        {"Why it is being kept (optional)", "\"before recycling the PC\", \"the family photos are on it\"",
         "Why it is being kept", &ArchiveWizardViewModel::whyArchived},
        {"What is on it, in a sentence (optional)", "\"Photos 2009-2021, tax returns, her novel\"",
         "What is on it, in a sentence", &ArchiveWizardViewModel::contentsSummary},
    };
    for (const auto& text : texts) {
        location->addWidget(line(QString::fromUtf8(text.title), location));
        auto* field = new QLineEdit(qs((*wizard_).*text.field), location);
        field->setPlaceholderText(QString::fromUtf8(text.placeholder));
        field->setAccessibleName(QString::fromUtf8(text.spoken));
        // The pointer to member is copied into the lambda. The table is local to this function, so
        // a reference to the row would dangle by the time someone types.
        connect(field, &QLineEdit::textEdited, this, [this, member = text.field](const QString& value) {
            wizard_->setText(member, value.toStdString());
        });
        location->addWidget(field);
    }
    return location;
}

QWidget* WizardWindow::buildOptionsCard(QWidget* body) {
    const ArchiveWizardDrive& drive = wizard_->drive();
    auto* options = new CardView(QStringLiteral("How the drive is read"), body);
    options->addWidget(line(QStringLiteral("Reading strategy"), options));
    // Each entry shows its label and carries the mode's value as item data. That value, not the
    // position, is what goes to the wizard and what render() searches for, so the catalogue can be
    // reordered freely.
    rescue_ = new ElidedComboBox(options);
    for (const auto& choice : ArchiveOptionCatalog::rescueModes())
        rescue_->addItem(qs(choice.displayLabel()), qs(choice.value));
    // activated fires only for a choice made by the user. With currentIndexChanged, each selection
    // made by render() would be written back to the wizard.
    connect(rescue_, &QComboBox::activated, this,
            [this](int index) { wizard_->setRescueMode(rescue_->itemData(index).toString().toStdString()); });
    options->addWidget(rescue_);
    rescueGuidance_ = caption({}, options);
    options->addWidget(rescueGuidance_);
    options->addWidget(dividerLine(options));
    options->addWidget(line(QStringLiteral("Source volumes during capture"), options));
    consistency_ = new ElidedComboBox(options);
    for (const auto& choice : ArchiveOptionCatalog::consistencyModes())
        consistency_->addItem(qs(choice.displayLabel()), qs(choice.value));
    // Fixed for the life of the window, like the drive: with the startup disk the box only
    // displays the mode, and the caption below says why.
    consistency_->setEnabled(!drive.isSystemDrive);
    connect(consistency_, &QComboBox::activated, this, [this](int index) {
        wizard_->setConsistencyMode(consistency_->itemData(index).toString().toStdString());
    });
    options->addWidget(consistency_);
    consistencyGuidance_ = caption({}, options);
    options->addWidget(consistencyGuidance_);
    options->addWidget(caption(drive.isSystemDrive
                                   ? QStringLiteral("The startup disk cannot be taken offline. Live "
                                                    "copying is required, so files that change during "
                                                    "capture may be inconsistent.")
                                   : QStringLiteral("Taking the source offline gives the most "
                                                    "internally consistent archive."),
                               options));
    // An empty layout that holds the place for a notice which comes and goes; render() empties and
    // refills it.
    consistencyNoticeSlot_ = new QVBoxLayout;
    options->contentLayout()->addLayout(consistencyNoticeSlot_);
    options->addWidget(dividerLine(options));
    auto* health = new WrappingCheckBox(
        QStringLiteral("Record drive health evidence (SMART / NVMe) with the archive"), options);
    health_ = health->checkBox();
    connect(health_, &QCheckBox::toggled, this, [this](bool on) { wizard_->setCaptureDriveHealth(on); });
    options->addWidget(health);
    options->addWidget(caption(ArchivePlanning::driveHealthGuidance, options));
    options->addWidget(dividerLine(options));
    options->addWidget(line(QStringLiteral("Signing identity fingerprint (optional)"), options));
    signer_ = new QLineEdit(options);
    signer_->setPlaceholderText(QStringLiteral("SHA-1 or SHA-256 fingerprint"));
    signer_->setAccessibleName(QStringLiteral("Signing identity fingerprint (optional)"));
    signer_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    connect(signer_, &QLineEdit::textEdited, this,
            [this](const QString& text) { wizard_->setSignerFingerprint(text.toStdString()); });
    options->addWidget(signer_);
    options->addWidget(caption(ArchiveWizardViewModel::signerGuidance, options));
    return options;
}

QWidget* WizardWindow::buildAdvancedCard(QWidget* body) {
    advanced_ = new QGroupBox(QStringLiteral("Advanced options"), body);
    advanced_->setCheckable(true);
    auto* advancedLayout = new QVBoxLayout(advanced_);
    // All the options sit in one child widget, so a single setVisible() folds them away.
    // Unchecking a group box on its own only disables its children and leaves them in view.
    advancedBody_ = new QWidget(advanced_);
    QWidget* advancedBody = advancedBody_;
    auto* advancedColumn = new QVBoxLayout(advancedBody);
    advancedColumn->setContentsMargins(0, 8, 0, 0);
    advancedLayout->addWidget(advancedBody);
    advancedColumn->addWidget(caption(ArchivePlanning::captureScopeExplanation, advancedBody));
    // Adds a titled spin box and the guidance below it to the column. The lambda captures by
    // reference and is meant for use inside this function only, while the connection it makes
    // copies the setter and so outlives it. A null guidance gives an empty label, and
    // guidanceLabel hands that label out to be filled later.
    auto numberRow = [&](const QString& title, int low, int high, const char* guidance,
                         void (ArchiveWizardViewModel::*set)(std::int64_t),
                         QLabel** guidanceLabel = nullptr) {
        auto* row = new QHBoxLayout;
        row->addWidget(line(title, advancedBody), 1);
        auto* spin = new QSpinBox(advancedBody);
        spin->setRange(low, high);
        spin->setAccessibleName(title);
        spin->setMinimumWidth(80);
        // Typed digits count only once the entry is finished with Return or by leaving the field.
        // With tracking on, typing 12 would first send 1 to the wizard.
        spin->setKeyboardTracking(false);
        // Connected after setRange() on purpose: a new spin box holds 0, and a range of 1 to 22
        // moves it to 1, which must not reach the wizard as a choice. valueChanged also fires for
        // values set by code, so render() blocks it.
        connect(spin, &QSpinBox::valueChanged, this, [this, set](int value) { ((*wizard_).*set)(value); });
        row->addWidget(spin);
        advancedColumn->addLayout(row);
        auto* text = caption(guidance ? QString::fromUtf8(guidance) : QString(), advancedBody);
        advancedColumn->addWidget(text);
        if (guidanceLabel) *guidanceLabel = text;
        return spin;
    };
    // No starting values are given for these rows; the first render() brings them in from the
    // wizard.
    level_ = numberRow(QStringLiteral("Compression level"), 1, 22,
                       ArchiveWizardViewModel::compressionGuidance, &ArchiveWizardViewModel::setZstdLevel);
    threads_ = numberRow(QStringLiteral("Compression threads (0 = automatic)"), 0, 64,
                         ArchiveWizardViewModel::compressionThreadsGuidance,
                         &ArchiveWizardViewModel::setZstdThreads);
    longDistance_ = new QCheckBox(QStringLiteral("Long-distance matching"), advancedBody);
    connect(longDistance_, &QCheckBox::toggled, this, [this](bool on) { wizard_->setZstdLongDistance(on); });
    advancedColumn->addWidget(longDistance_);
    advancedColumn->addWidget(caption(ArchiveWizardViewModel::longDistanceGuidance, advancedBody));
    // The model keeps any piece size of 1 or more; the field's range only bounds the arrows.
    chunk_ = numberRow(QStringLiteral("Archive piece size (GiB)"), 1, 1 << 30,
                       ArchiveWizardViewModel::chunkSizeGuidance, &ArchiveWizardViewModel::setChunkGib);
    frame_ = numberRow(QStringLiteral("Damage limit per block (MiB)"), 0, 4096,
                       ArchiveWizardViewModel::damageLimitGuidance, &ArchiveWizardViewModel::setFrameSpanMib);
    // The guidance depends on the percentage chosen, so the label is kept in par2Guidance_ and
    // rewritten by render().
    par2_ = numberRow(QStringLiteral("Recovery protection (%)"), 1, 100, nullptr,
                      &ArchiveWizardViewModel::setPar2Redundancy, &par2Guidance_);
    // Handles clicks as well as changes that render() makes to the box. In both cases the body is
    // shown or hidden first and the wizard is told afterwards.
    connect(advanced_, &QGroupBox::toggled, this, [this, advancedBody](bool on) {
        advancedBody->setVisible(on);
        wizard_->setAdvancedOptionsExpanded(on);
    });
    return advanced_;
}

QWidget* WizardWindow::buildSafetyCard(QWidget* body) {
    auto* safety = new CardView({}, body);
    auto* safetyRow = new QHBoxLayout;
    auto* safetyTitle = new QVBoxLayout;
    safetyTitle->addWidget(line(QStringLiteral("Safety check"), safety, true));
    // The pill and the summary have empty slots because refreshSafety() replaces their widgets,
    // whereas the checklist further down is one lasting widget that is given new rows.
    pillSlot_ = new QVBoxLayout;
    safetyTitle->addLayout(pillSlot_);
    safetyRow->addLayout(safetyTitle, 1);
    check_ = new QPushButton(QStringLiteral("Check readiness"), safety);
    check_->setAutoDefault(false);
    connect(check_, &QPushButton::clicked, this, [this] { wizard_->runPreflight(); });
    safetyRow->addWidget(check_, 0, Qt::AlignTop);
    safety->contentLayout()->addLayout(safetyRow);
    safety->addWidget(new BusyRow(wizard_->busy(), safety));
    summarySlot_ = new QVBoxLayout;
    safety->contentLayout()->addLayout(summarySlot_);
    checklist_ = new ChecklistView(safety);
    safety->addWidget(checklist_);
    // Both the row and its box are kept: render() shows or hides the whole row with its text, but
    // reads and sets the tick on the box.
    confirmRow_ = new WrappingCheckBox(
        QStringLiteral("I confirm the destination is a different physical disk from the source "
                       "and has enough free space for the planning estimate."),
        safety);
    confirm_ = confirmRow_->checkBox();
    connect(confirm_, &QCheckBox::toggled, this, [this](bool on) { wizard_->setDestinationConfirmed(on); });
    safety->addWidget(confirmRow_);
    return safety;
}

QWidget* WizardWindow::buildPlanColumn(QWidget* body) {
    const ArchiveWizardDrive& drive = wizard_->drive();
    auto* column = new QWidget(body);
    auto* planColumn = new QVBoxLayout(column);
    planColumn->setContentsMargins(0, 0, 0, 0);
    planColumn->setSpacing(16);
    auto* plan = new CardView({}, column);
    plan->addWidget(line(QStringLiteral("Your preservation plan"), plan, true));
    plan->addWidget(caption(QStringLiteral("Review what Tolvane will use and create."), plan));
    // Adds a small heading with a value below it and returns the value's label. The source is
    // written straight away, as the drive stays the same; the other labels are kept and filled by
    // render().
    auto fact = [&](const QString& title) {
        plan->addWidget(caption(title.toUpper(), plan));
        QLabel* value = selectableLabel(QString(), plan);
        plan->addWidget(value);
        return value;
    };
    fact(QStringLiteral("From"))->setText(qs(drive.modelText() + "\n" + wizard_->selectedDriveDetail()));
    planSaveIn_ = fact(QStringLiteral("Save in"));
    planName_ = fact(QStringLiteral("Archive name"));
    planReading_ = fact(QStringLiteral("Reading"));
    planVolumes_ = fact(QStringLiteral("Source volumes"));
    planEstimate_ = fact(QStringLiteral("Maximum space to plan for"));
    planColumn->addWidget(plan);
    auto* contents = new CardView(QStringLiteral("What's included"), column);
    // Inside this loop the variable hides the helper line(), so the helper cannot be called here.
    for (const char* line :
         {"An image of every readable part of the drive", "A plain-text record of the drive and capture",
          "SHA-256 checksums for verification"})
        contents->addWidget(caption(QStringLiteral("✓ ") + QString::fromUtf8(line), contents, false));
    // The column is narrow: every line wraps rather than losing its end.
    recoveryLine_ = caption({}, contents, false);
    healthLine_ = caption({}, contents, false);
    contents->addWidget(recoveryLine_);
    contents->addWidget(healthLine_);
    planColumn->addWidget(contents);
    planColumn->addStretch(1);
    return column;
}

QWidget* WizardWindow::buildFooter() {
    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 16, 16, 16);
    help_ = new TextLabel(QString(), footer);
    help_->setStyleSheet(QStringLiteral("color: gray"));
    footerRow->addWidget(help_, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), footer);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { model_.setWizard(nullptr); });
    footerRow->addWidget(cancel);
    create_ = accentButton(QStringLiteral("Create archive"), footer);
    // Return presses it; a disabled default button takes no key. The other
    // buttons never become the default as they take the focus.
    create_->setAutoDefault(false);
    create_->setDefault(true);
    create_->setToolTip(qs(wizard_->createTooltip()));
    connect(create_, &QPushButton::clicked, this, [this] {
        // The local copy keeps the view model alive until start() returns, even if the call leads
        // to this window being closed and its own reference dropped. For the same reason nothing
        // of the window is used after the call.
        const auto keep = wizard_;
        keep->start();
    });
    footerRow->addWidget(create_);
    return footer;
}

// Rebuilds the pill, the summary and the checklist only when the joined key differs from the one
// last shown, so that typing in other fields does not replace these widgets each time. With five
// checks, a run that finished without passing ends the key in "|5|10". The key holds separators
// whatever the state, so it never equals an empty string. Anything new that the card displays
// belongs in the key too, or a change in it alone would not be drawn.
void WizardWindow::refreshSafety() {
    const std::string key = wizard_->safetyStatusText() + "|" + wizard_->preflightSummary() + "|" +
                            std::to_string(static_cast<int>(wizard_->preflightSummaryTone())) + "|" +
                            std::to_string(wizard_->checks().size()) + "|" +
                            std::to_string(wizard_->preflightRan()) + std::to_string(wizard_->preflightOk());
    if (key == shownSafety_) return;
    shownSafety_ = key;
    clearLayoutLater(pillSlot_);
    // Replaces the pointer to the old pill, which is only waiting for its deletion by now.
    pill_ = new StatusPill(qs(wizard_->safetyStatusText()), wizard_->safetyTone());
    pillSlot_->addWidget(pill_, 0, Qt::AlignLeft);
    clearLayoutLater(summarySlot_);
    // Before the first check there is nothing to sum up and the slot stays empty. A failure text
    // brings the notice up even if the check is not marked as run.
    if (wizard_->preflightRan() || !wizard_->preflightFailure().empty())
        summarySlot_->addWidget(
            new NoticeBox(qs(wizard_->preflightSummary()), wizard_->preflightSummaryTone()));
    checklist_->setRows(wizard_->checks());
    checklist_->setVisible(!wizard_->checks().empty());
}

// Brings the changing widgets in line with the wizard and runs again for every notice, possibly in
// the middle of the user's typing. Each write therefore has to be harmless when nothing has
// changed and must not pass for user input. Signals that fire only for the user need no guard,
// check boxes mostly send back the value just read, and spin boxes and the confirmation are
// blocked while they are set.
void WizardWindow::render() {
    const ArchiveWizardViewModel& w = *wizard_;
    const int step = w.currentWorkflowStep();
    const char* titles[] = {"Drive selected", "Save location", "Review and create"};
    for (int i = 0; i < 3; ++i) {
        // At step 3 the first two entries show a tick, and the last shows its number, 3, in the
        // accent colour with a bold title.
        const bool done = i == 0 || (i == 1 && step == 3);
        const bool current = i == 2 && step == 3;
        const QString marker = done ? QStringLiteral("✓") : QString::number(i + 1);
        const QString colour = done || current ? Theme::css(Theme::accent()) : QStringLiteral("gray");
        steps_[i]->setText(QStringLiteral("<span style='color:%1'><b>(%2)</b></span> %3")
                               .arg(colour, marker,
                                    done || current ? QStringLiteral("<b>%1</b>").arg(titles[i])
                                                    : QString::fromUtf8(titles[i])));
        // Puts the state in words for screen readers, as the colour and the tick alone would not
        // convey it: "Step 2, Save location, done".
        steps_[i]->setAccessibleName(QStringLiteral("Step %1, %2, %3")
                                         .arg(i + 1)
                                         .arg(titles[i])
                                         .arg(done      ? "done"
                                              : current ? "current"
                                                        : "pending"));
    }
    if (step == 3) {
        headerTitle_->setText(QStringLiteral("Review and create this archive"));
        headerSubtitle_->setText(QStringLiteral(
            "Confirm the source, save location, and readiness results before creating the archive."));
    } else {
        headerTitle_->setText(QStringLiteral("Choose where to keep this archive"));
        headerSubtitle_->setText(
            QStringLiteral("Tolvane creates a complete sector-by-sector image in the location you "
                           "choose. The source drive is read, never changed."));
    }
    setTextKeepingCursor(folder_, w.outputDirectory());

    // findData() returns -1 for a value that is not in the list; the first entry is then shown
    // rather than a blank box. The wizard keeps its own value, because setCurrentIndex() does not
    // emit activated.
    const auto select = [](QComboBox* box, const std::string& value) {
        const int index = box->findData(qs(value));
        box->setCurrentIndex(index >= 0 ? index : 0);
    };
    select(rescue_, w.rescueMode());
    select(consistency_, w.consistencyMode());
    rescueGuidance_->setText(qs(w.selectedRescueMode().whenToUse + "\n" + w.selectedRescueMode().tradeoff));
    consistencyGuidance_->setText(
        qs(w.selectedConsistencyMode().whenToUse + "\n" + w.selectedConsistencyMode().tradeoff));
    // Rebuilt on every run without a comparison. The new box has no parent at first; adding it to
    // the slot gives it one.
    clearLayoutLater(consistencyNoticeSlot_);
    if (const auto notice = w.consistencyNotice())
        consistencyNoticeSlot_->addWidget(new NoticeBox(qs(*notice), CheckTone::warning));
    health_->setChecked(w.captureDriveHealth());
    if (allowSystem_) allowSystem_->setChecked(w.allowSystemDrive());
    // Setting the box runs its toggled handler, so a change made in the wizard folds or unfolds
    // the body just as a click does.
    if (advanced_->isChecked() != w.advancedOptionsExpanded())
        advanced_->setChecked(w.advancedOptionsExpanded());
    // The braces form an initializer list, so all the pairs must have the same type: a getter
    // added here has to return the same integer type as the others.
    for (auto [spin, value] : {std::pair{level_, w.zstdLevel()}, std::pair{threads_, w.zstdThreads()},
                               std::pair{chunk_, w.chunkGib()}, std::pair{frame_, w.frameSpanMib()},
                               std::pair{par2_, w.par2Redundancy()}}) {
        if (spin->value() != value) {
            // setValue() cuts a value to the field's range and would report the result as a
            // choice. A compression level of 30 would show as 22, and without the blocker 22 would
            // also overwrite the wizard's 30.
            const QSignalBlocker block(spin);
            spin->setValue(static_cast<int>(value));
        }
    }
    longDistance_->setChecked(w.zstdLongDistance());
    par2Guidance_->setText(qs(ArchivePlanning::recoveryDataGuidance(static_cast<int>(w.par2Redundancy()))));

    check_->setText(w.preflightRan() ? QStringLiteral("Run again") : QStringLiteral("Check readiness"));
    // Plain setEnabled(false) on the button just pressed would make Qt move the keyboard focus
    // elsewhere.
    setEnabledKeepingFocus(check_, !w.preflightRunning());
    refreshSafety();
    confirmRow_->setVisible(w.destinationConfirmationRequired());
    if (confirm_->isChecked() != w.destinationConfirmed()) {
        // The wizard's value can differ from the tick without a click. Blocking the signal keeps
        // such a change from being reported as the user's own confirmation.
        const QSignalBlocker block(confirm_);
        confirm_->setChecked(w.destinationConfirmed());
    }

    // The folder the wizard uses, as it uses it.
    planSaveIn_->setText(w.hasOutputDirectory() ? qs(w.effectiveOutputDirectory())
                                                : QStringLiteral("Not chosen yet"));
    planName_->setText(qs(w.archiveNameSummary()));
    planReading_->setText(qs(w.selectedRescueMode().label));
    planVolumes_->setText(qs(w.selectedConsistencyMode().label));
    // Worked out anew each time, as the figure depends on the recovery percentage as well as on
    // the drive's size.
    planEstimate_->setText(
        qs(ArchivePlanning::buildEstimateText(w.drive().sizeBytes, static_cast<int>(w.par2Redundancy()))));
    // Only %1 is replaced and the percent sign after it stays, so 10 gives "(10%)".
    recoveryLine_->setText(QStringLiteral("✓ PAR2 recovery information (%1%)").arg(w.par2Redundancy()));
    healthLine_->setText(w.captureDriveHealth()
                             ? QStringLiteral("✓ Drive health evidence, when the drive provides it")
                             : QStringLiteral("✓ Drive health evidence is turned off"));
    help_->setText(qs(w.createHelpText()));
    // The click handler calls start() without a test of its own, so this line is what holds the
    // button back, and with it the Return key.
    create_->setEnabled(w.canStart());
}

// Qt calls this for Tab and Shift+Tab, with next false for the latter. The override replaces the
// default chain, which follows the order in which the widgets were created.
bool WizardWindow::focusNextPrevChild(bool next) { return focusInReadingOrder(this, {}, next); }

}  // namespace tolvane
