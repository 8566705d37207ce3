/*
 * Edits a preservation record held in memory as draft_. Typing in a field goes into the draft
 * through its textChanged handler, while adding, removing, selecting and importing change draft_
 * and selectedCopy_ and then call render(), which brings the list, the copy editor and the message
 * line into step. The rendering_ flag keeps the changes render() makes itself from being taken for
 * user input. Saving runs on the calling thread; export writes a snapshot on a worker thread and
 * posts its outcome back to the main queue.
 */
#include "app/preservation_view.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <system_error>
#include <thread>

#include "app/components.h"
#include "app/qt_main_queue.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setFont(scaledFont(parent->font(), 1.0, QFont::DemiBold));
    return label;
}

QLabel* plain(const QString& text, QWidget* parent) { return new TextLabel(text, parent); }

QLabel* callout(const QString& text, QWidget* parent) {
    auto* label = plain(text, parent);
    label->setFont(scaledFont(parent->font(), 0.92));
    makeSecondary(label);
    return label;
}

// A scrolling tab page whose column holds the given margin and spacing.
QVBoxLayout* scrollingPage(QTabWidget* tabs, const QString& title, int spacing) {
    // The layout returned belongs to the content widget inside the scroll area, so callers get the
    // right parent for their labels and fields from its parentWidget().
    auto* scroll = new QScrollArea(tabs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(content);
    tabs->addTab(scroll, title);
    return column;
}

std::optional<fs::path> openPanel(QWidget* parent) {
    const QString file = QFileDialog::getOpenFileName(parent);
    // Qt returns an empty string when the dialog is cancelled; it becomes none here, so callers
    // need not know that convention.
    if (file.isEmpty()) return std::nullopt;
    return fs::path(file.toStdString());
}

std::optional<fs::path> savePanel(QWidget* parent) {
    // The name is only a suggestion, given without a folder; the user may change both.
    const QString file =
        QFileDialog::getSaveFileName(parent, QString(), QStringLiteral("preservation-record.json"));
    if (file.isEmpty()) return std::nullopt;
    return fs::path(file.toStdString());
}

bool confirmPanel(QWidget* parent) {
    QMessageBox box(parent);
    setUpMessageBox(box, QMessageBox::Question,
                    QStringLiteral("Replace this draft with the imported record?"), QString());
    QPushButton* replace = box.addButton(QStringLiteral("Replace draft"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    askBeforeActing(box, replace);
    box.exec();
    // Compares with the one accepting button, so Cancel and closing the box both give false and
    // the draft is kept.
    return box.clickedButton() == replace;
}

}  // namespace

// The draft parameter is moved from before the body runs, so everything below must read draft_
// instead. The order in the body matters too: widgets are created with their texts, then the
// handlers are connected, then the first render() runs, which touches most of those widgets.
PreservationView::PreservationView(PreservationRecord draft, const QString& captureFacts,
                                   std::string archiveDir, QWidget* parent)
    : QDialog(parent), draft_(std::move(draft)), archiveDir_(std::move(archiveDir)) {
    setWindowTitle(QStringLiteral("Preservation record"));
    fitToScreen(this, QSize(760, 660), QSize(600, 440));
    // These defaults open modal dialogs over this sheet. setPanels() replaces all three together,
    // and an empty function is treated like a cancelled panel.
    panels_.openFile = [this] { return openPanel(this); };
    panels_.saveFile = [this] { return savePanel(this); };
    panels_.confirmReplace = [this] { return confirmPanel(this); };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Preservation record"), this);
    title->setFont(scaledFont(font(), 1.7, QFont::Bold));
    column->addWidget(title);
    column->addWidget(plain(qs(draft_.label), this));

    tabs_ = new QTabWidget(this);
    column->addWidget(tabs_, 1);

    // Review
    QVBoxLayout* review = scrollingPage(tabs_, QStringLiteral("Review"), 16);
    QWidget* reviewPage = review->parentWidget();
    review->addWidget(headline(QStringLiteral("Before retiring the original drive"), reviewPage));
    review->addWidget(plain(captureFacts, reviewPage));
    review->addWidget(headline(QStringLiteral("Copies and checks"), reviewPage));
    review->addWidget(
        plain(QString::fromUtf8("The Copies tab shows dated results for each recorded location. Use the "
                                "library\xE2\x80\x99s check actions for a fresh result. Separate folders "
                                "may still share one physical drive."),
              reviewPage));
    review->addWidget(headline(QStringLiteral("Important files"), reviewPage));
    importantFiles_ = new QPlainTextEdit(qs(draft_.importantFilesNotes), reviewPage);
    importantFiles_->setMinimumHeight(80);
    // Without this, Tab would insert a tab character and keyboard users could not leave the field
    // with it.
    importantFiles_->setTabChangesFocus(true);
    importantFiles_->setAccessibleName(QStringLiteral("Important files notes"));
    review->addWidget(importantFiles_);
    review->addWidget(
        callout(QStringLiteral("Optional: record what you have already reviewed. A hash check does not "
                               "establish that every file opens, or that an encryption key is "
                               "available."),
                reviewPage));
    review->addWidget(
        plain(QStringLiteral("The decision to keep or retire the original remains yours."), reviewPage));

    // Copies
    auto* copiesPage = new QWidget(tabs_);
    auto* copiesRow = new QHBoxLayout(copiesPage);
    copiesRow->setContentsMargins(16, 16, 16, 16);
    copiesRow->setSpacing(16);
    auto* left = new QWidget(copiesPage);
    left->setFixedWidth(180);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(8);
    leftColumn->addWidget(headline(QStringLiteral("Recorded locations"), left));
    copyList_ = new QListWidget(left);
    copyList_->setSelectionMode(QAbstractItemView::SingleSelection);
    leftColumn->addWidget(copyList_, 1);
    auto* add = new QPushButton(QStringLiteral("Add location"), left);
    remove_ = new QPushButton(QStringLiteral("Remove entry"), left);
    for (QPushButton* button : {add, remove_}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so Enter would press
        // whichever of them has the focus. Turning it off here and for the lower buttons leaves
        // Enter to Save.
        button->setAutoDefault(false);
        leftColumn->addWidget(button, 0, Qt::AlignLeft);
    }
    copiesRow->addWidget(left, 0, Qt::AlignTop);
    auto* rightScroll = new QScrollArea(copiesPage);
    rightScroll->setWidgetResizable(true);
    rightScroll->setFrameShape(QFrame::NoFrame);
    auto* right = new QWidget(rightScroll);
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(16);
    rightColumn->setAlignment(Qt::AlignTop);
    // Groups the fields of the selected copy so that render() can hide them together. The note on
    // offline locations is added to the outer column and stays visible with nothing selected.
    copyEditor_ = new QWidget(right);
    auto* editor = new QVBoxLayout(copyEditor_);
    editor->setContentsMargins(0, 0, 0, 0);
    editor->setSpacing(8);
    editor->addWidget(headline(QStringLiteral("Location label"), copyEditor_));
    location_ = new QLineEdit(copyEditor_);
    location_->setPlaceholderText(QStringLiteral("Location label"));
    location_->setAccessibleName(QStringLiteral("Location label"));
    editor->addWidget(location_);
    editor->addSpacing(8);
    editor->addWidget(headline(QStringLiteral("Recorded computer and folder"), copyEditor_));
    // Created empty, like the check line below; render() fills both from the selected copy.
    recorded_ = selectableLabel(QString(), copyEditor_);
    recorded_->setWordWrap(true);
    editor->addWidget(recorded_);
    editor->addSpacing(8);
    check_ = plain(QString(), copyEditor_);
    editor->addWidget(check_);
    rightColumn->addWidget(copyEditor_);
    rightColumn->addWidget(
        callout(QString::fromUtf8("An offline location stays in this record. Recorded checks describe "
                                  "their date, not the copy\xE2\x80\x99s condition today. Removing an "
                                  "entry deletes no archive files."),
                right));
    rightScroll->setWidget(right);
    copiesRow->addWidget(rightScroll, 1);
    tabs_->addTab(copiesPage, QStringLiteral("Copies"));

    // Recovery notes
    QVBoxLayout* notes = scrollingPage(tabs_, QStringLiteral("Recovery notes"), 8);
    QWidget* notesPage = notes->parentWidget();
    notes->addWidget(headline(QStringLiteral("Where to find encryption keys"), notesPage));
    keyLocation_ = new QLineEdit(qs(draft_.keyLocation), notesPage);
    keyLocation_->setPlaceholderText(QStringLiteral("Where to find encryption keys"));
    keyLocation_->setAccessibleName(QStringLiteral("Where to find encryption keys"));
    notes->addWidget(keyLocation_);
    notes->addWidget(callout(
        QStringLiteral("Record a location or contact, not the key itself. This record is plain text."),
        notesPage));
    notes->addSpacing(8);
    notes->addWidget(headline(QStringLiteral("Software or operating system needed"), notesPage));
    software_ = new QLineEdit(qs(draft_.requiredSoftware), notesPage);
    software_->setPlaceholderText(QStringLiteral("Software or operating system needed"));
    software_->setAccessibleName(QStringLiteral("Software or operating system needed"));
    notes->addWidget(software_);
    notes->addSpacing(8);
    notes->addWidget(headline(QStringLiteral("Other recovery instructions"), notesPage));
    recoveryNotes_ = new QPlainTextEdit(qs(draft_.recoveryNotes), notesPage);
    recoveryNotes_->setTabChangesFocus(true);
    recoveryNotes_->setMinimumHeight(100);
    recoveryNotes_->setAccessibleName(QStringLiteral("Other recovery instructions"));
    notes->addWidget(recoveryNotes_);

    // Placed under the tabs rather than in one of them, so the outcome of an import, export or
    // save is seen whichever tab is open.
    messageLine_ = selectableLabel(QString(), this);
    messageLine_->setFont(scaledFont(font(), 0.92));
    column->addWidget(messageLine_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* importButton = new QPushButton(QString::fromUtf8("Import\xE2\x80\xA6"), this);
    // Kept as a member because render() disables it while an export is being written.
    exportButton_ = new QPushButton(QString::fromUtf8("Export\xE2\x80\xA6"), this);
    QPushButton* exportButton = exportButton_;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    for (QPushButton* button : {importButton, exportButton, cancel}) button->setAutoDefault(false);
    save_->setDefault(true);
    buttons->addWidget(importButton);
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // The four plain fields are connected after their first texts are in place, so filling them
    // does not write back to the draft. These handlers do not call render(), because nothing it
    // draws depends on these values.
    connect(importantFiles_, &QPlainTextEdit::textChanged, this,
            [this] { draft_.importantFilesNotes = importantFiles_->toPlainText().toStdString(); });
    connect(recoveryNotes_, &QPlainTextEdit::textChanged, this,
            [this] { draft_.recoveryNotes = recoveryNotes_->toPlainText().toStdString(); });
    connect(keyLocation_, &QLineEdit::textChanged, this,
            [this](const QString& text) { draft_.keyLocation = text.toStdString(); });
    connect(software_, &QLineEdit::textChanged, this,
            [this](const QString& text) { draft_.requiredSoftware = text.toStdString(); });
    connect(location_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Skips changes made by render() and an index that no longer fits the copies. With two
        // copies, indexes 0 and 1 pass and 2 is dropped.
        if (rendering_ || !selectedCopy_ || *selectedCopy_ >= static_cast<int>(draft_.copies.size())) return;
        draft_.copies[static_cast<std::size_t>(*selectedCopy_)].location = text.toStdString();
        // Needed because the row in the list shows the copy's label, which must follow the typing.
        // The field itself is left alone there, since its text already equals the stored location.
        render();
    });
    connect(copyList_, &QListWidget::currentRowChanged, this, [this](int row) {
        // render() sets the current row and deletes rows, and both can emit this signal. Without
        // the check, a redraw could change the selection it is drawing and call itself again.
        if (rendering_) return;
        // Qt reports row -1 when no row is current; that becomes an empty selection.
        selectCopy(row < 0 ? std::nullopt : std::optional<int>(row));
    });
    connect(add, &QPushButton::clicked, this, &PreservationView::addLocation);
    connect(remove_, &QPushButton::clicked, this, &PreservationView::removeEntry);
    connect(importButton, &QPushButton::clicked, this, &PreservationView::importRecord);
    connect(exportButton, &QPushButton::clicked, this, &PreservationView::exportRecord);
    connect(cancel, &QPushButton::clicked, this, &PreservationView::reject);
    connect(save_, &QPushButton::clicked, this, &PreservationView::save);

    // Set before the first render(), so a record with copies opens with the first one in the
    // editor; an empty record opens with the editor hidden.
    if (!draft_.copies.empty()) selectedCopy_ = 0;
    render();
}

// show() returns at once, so the caller gets the sheet while it is still open. The pointer is good
// only until the sheet closes; a caller that keeps it needs something like a QPointer.
// Window-modal blocks the parent window, not the whole application.
PreservationView* PreservationView::present(PreservationRecord draft, const QString& captureFacts,
                                            const std::string& archiveDir, QWidget* parent) {
    auto* view = new PreservationView(std::move(draft), captureFacts, archiveDir, parent);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    view->show();
    return view;
}

// The label is used only for a new record; a stored one comes back with what it holds. The id is
// also passed to read(), along with the path derived from it.
PreservationRecord PreservationView::storedOrNew(const std::string& archiveId, const std::string& label) {
    try {
        return PreservationRecord::read(PreservationRecord::storedLocalFile(archiveId), archiveId);
    } catch (const std::exception&) {
        // No usable stored record (none yet, or one that fails its checks): start a new draft.
        return PreservationRecord(archiveId, label);
    }
}

// The way to change message_, because it also redraws the line. A message stays until the next one
// replaces it; selecting or editing a copy does not clear it.
void PreservationView::setMessage(std::string text) {
    message_ = std::move(text);
    render();
}

// Takes any index without a range check. render() shows an index outside the copies as no
// selection, and removeEntry() tests the range again before it erases.
void PreservationView::selectCopy(std::optional<int> index) {
    selectedCopy_ = index;
    render();
}

void PreservationView::addLocation() {
    // Checked before the push: with 255 entries one more is accepted, and the next call only shows
    // the message, leaving list and selection as they were.
    if (draft_.copies.size() >= 256) return setMessage("This record already has 256 locations.");
    draft_.copies.push_back(PreservationCopy("", ""));
    // Selects the new entry, so its empty label field is ready for input. When the push makes
    // three copies, the index is 2.
    selectedCopy_ = static_cast<int>(draft_.copies.size()) - 1;
    render();
}

void PreservationView::removeEntry() {
    // Erasing outside the vector is undefined behaviour, and selectCopy() accepts any number, so
    // both ends are tested here.
    if (!selectedCopy_ || *selectedCopy_ < 0 || *selectedCopy_ >= static_cast<int>(draft_.copies.size()))
        return;
    draft_.copies.erase(draft_.copies.begin() + *selectedCopy_);
    // The selection is cleared instead of passing to the neighbour that moves into the gap. The
    // next removal therefore needs a new choice, and render() disables the button until then.
    selectedCopy_.reset();
    render();
}

void PreservationView::importRecord() {
    const auto file = panels_.openFile ? panels_.openFile() : std::nullopt;
    if (!file || file->empty()) return;
    // Read into a local first, so a file that cannot be read leaves the draft untouched. The
    // current archive id goes to read() with the path.
    std::optional<PreservationRecord> record;
    try {
        record = PreservationRecord::read(*file, draft_.archiveId);
    } catch (const std::exception& error) {
        return setMessage(std::string("Could not import the record: ") + error.what());
    }
    // Asked only after the file has been read, so the user is not questioned about a file that
    // then fails. Refusing, or having no confirmation panel, drops the record without a message.
    if (panels_.confirmReplace && panels_.confirmReplace()) applyImported(std::move(*record));
}

void PreservationView::applyImported(PreservationRecord record) {
    // Must come first, as the setters below read their texts from the new draft. They are needed
    // because render() does not fill these four fields.
    draft_ = std::move(record);
    // The old index might lie beyond the new copies or point at an unrelated one, so the selection
    // starts again at the first copy, or at none.
    selectedCopy_ = draft_.copies.empty() ? std::nullopt : std::optional<int>(0);
    rendering_ = true;
    importantFiles_->setPlainText(qs(draft_.importantFilesNotes));
    recoveryNotes_->setPlainText(qs(draft_.recoveryNotes));
    keyLocation_->setText(qs(draft_.keyLocation));
    software_->setText(qs(draft_.requiredSoftware));
    rendering_ = false;
    // Also runs the render() that refills the list and the copy editor from the imported record.
    setMessage("Imported into the draft. Recorded checks remain historical. Choose Save to keep it here.");
}

void PreservationView::exportRecord() {
    // Allows one export at a time. The flag is set only after a file has been chosen, so
    // cancelling the panel leaves the button usable.
    if (exporting_) return;
    const auto file = panels_.saveFile ? panels_.saveFile() : std::nullopt;
    if (!file || file->empty()) return;
    exporting_ = true;
    render();
    // Resolving the paths and writing the file wait on the disk: not on the UI thread.
    QPointer<PreservationView> self(this);
    QtMainQueue& queue = QtMainQueue::shared();  // made here, on the main thread, if not yet
    // The thread gets its own copies of the record and both paths, so typing during the write
    // neither races with it nor reaches the file. The view is carried only as a QPointer and is
    // not looked at on this thread.
    std::thread([self, &queue, record = draft_, file = *file, archive = fs::path(archiveDir_)] {
        std::string message =
            "Exported. Keep the JSON with your archive records. Save keeps this draft on this computer.";
        // Caught inside the thread, because an exception leaving a std::thread function ends the
        // program. The error text takes the place of the success message and travels the same way
        // back.
        try {
            record.exportTo(file, archive);
        } catch (const std::exception& error) {
            message = std::string("Could not export the record: ") + error.what();
        }
        queue.post([self, message = std::move(message)] {
            // The sheet may have been closed during the write; the pointer is then null and the
            // outcome goes unreported.
            if (!self) return;
            // Cleared before setMessage(), whose render() enables the Export button again.
            self->exporting_ = false;
            self->setMessage(message);
        });
    }).detach();
}

// The sheet closes only after the write has succeeded. On an error it stays open with the draft
// and the reason shown, so the user can try again or export instead.
void PreservationView::save() {
    try {
        draft_.saveLocal();
    } catch (const std::exception& error) {
        return setMessage(std::string("Could not save the record: ") + error.what());
    }
    accept();
}

// Brings the widgets into line with the draft, the selection and the flags, and may be called
// after any change to them. The four plain fields are not included. It must reach its last line,
// or the handlers that test rendering_ would stay muted.
void PreservationView::render() {
    rendering_ = true;
    // Rows are reused rather than cleared and rebuilt. With five rows and three copies, rows 4 and
    // 3 are deleted and 0 to 2 get their labels again; with fewer rows than copies, the loop
    // appends the rest. takeItem() hands the item over, so it has to be deleted here.
    const int count = static_cast<int>(draft_.copies.size());
    while (copyList_->count() > count) delete copyList_->takeItem(copyList_->count() - 1);
    for (int i = 0; i < count; ++i) {
        const QString label = qs(draft_.copies[static_cast<std::size_t>(i)].label());
        if (i < copyList_->count())
            copyList_->item(i)->setText(label);
        else
            copyList_->addItem(label);
    }
    // False for no selection, a negative index, or one past the end: with two copies, index 2
    // gives row -1 and a hidden editor.
    const bool valid = selectedCopy_ && *selectedCopy_ >= 0 && *selectedCopy_ < count;
    copyList_->setCurrentRow(valid ? *selectedCopy_ : -1);
    if (!valid) copyList_->clearSelection();
    remove_->setEnabled(selectedCopy_.has_value());
    copyEditor_->setVisible(valid);
    if (valid) {
        const PreservationCopy& copy = draft_.copies[static_cast<std::size_t>(*selectedCopy_)];
        // Written only when different, because setText() moves the cursor to the end. The location
        // handler calls render() at each keystroke, so typing in the middle of a label would
        // otherwise jump.
        if (location_->text() != qs(copy.location)) location_->setText(qs(copy.location));
        // An empty path marks an entry with no folder behind it, such as one typed in by hand, so
        // a sentence stands in for the machine and path lines.
        recorded_->setText(copy.path.empty()
                               ? QStringLiteral("Location recorded by you; no computer folder linked.")
                               : qs(copy.machine + "\n" + copy.path));
        check_->setText(qs(copy.checkDescription()));
    }
    exportButton_->setEnabled(!exporting_);
    messageLine_->setText(qs(message_));
    // Hidden while empty, so it leaves no gap above the buttons.
    messageLine_->setVisible(!message_.empty());
    rendering_ = false;
}

// Qt calls this for Tab with next true and for Shift+Tab with next false; the direction is passed
// on, so both follow the same order.
bool PreservationView::focusNextPrevChild(bool next) { return focusInReadingOrder(this, {}, next); }

}  // namespace tolvane
