#include "app/file_browser_sheet.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <ctime>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/qt_main_queue.h"
#include "app/theme.h"
#include "core/app_model.h"

namespace tolvane {
namespace {

constexpr int kIdRole = Qt::UserRole;

std::optional<std::filesystem::path> chooseDestinationPanel() {
    return DesktopPanels::chooseDirectory(
        "Choose a destination folder", "Tolvane creates a new subfolder inside the folder you choose.", "");
}

bool askSkipUnsupported(QWidget* parent, const std::string& detail) {
    QMessageBox box(parent);
    setUpMessageBox(
        box, QMessageBox::Warning, QStringLiteral("Some items cannot be extracted directly"),
        qs(detail) +
            QStringLiteral(
                "\n\nYou can skip unsupported items and extract the remaining readable files (each skipped "
                "item is recorded in extraction-report.ndjson), or cancel to keep the destination "
                "untouched."));
    QPushButton* skip =
        box.addButton(QStringLiteral("Skip unsupported & extract the rest"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    askBeforeActing(box, skip);
    box.exec();
    return box.clickedButton() == skip;
}

}  // namespace

FileBrowserSheet::FileBrowserSheet(std::string archive, const QString& title, std::filesystem::path cliPath,
                                   QWidget* parent, FileBrowserModel::Starter starter)
    : QDialog(parent),
      archive_(std::move(archive)),
      cliPath_(std::move(cliPath)),
      starter_(std::move(starter)) {
    setWindowTitle(QStringLiteral("Extract files"));
    fitToScreen(this, QSize(820, 640), QSize(600, 440));
    panels_.chooseDestination = chooseDestinationPanel;
    panels_.skipUnsupported = [this](const std::string& detail) { return askSkipUnsupported(this, detail); };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* heading = new QLabel(QStringLiteral("Extract files"), this);
    heading->setFont(scaledFont(font(), 1.55, QFont::Bold));
    column->addWidget(heading);
    // The archive's name and the folder take at most two lines each, the
    // folder shortened in its middle, both whole in their tooltips.
    auto* titleLine = new TextLabel(title, this);
    titleLine->setMaximumLines(2);
    makeSecondary(titleLine);
    column->addWidget(titleLine);

    auto* volumeRow = new QHBoxLayout;
    volumeRow->setSpacing(8);
    auto* volumeLabel = new QLabel(QStringLiteral("Volume"), this);
    volume_ = new ElidedComboBox(this);
    volume_->setAccessibleName(QStringLiteral("Volume"));
    volume_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    up_ = new QPushButton(QStringLiteral("Up"), this);
    volumeRow->addWidget(volumeLabel);
    volumeRow->addWidget(volume_, 1);
    volumeRow->addWidget(up_);
    column->addLayout(volumeRow);

    path_ = selectableLabel(QStringLiteral("/"), this);
    path_->setFont(scaledFont(font(), 0.92));
    path_->setMaximumLines(2, Qt::ElideMiddle);
    column->addWidget(path_);

    list_ = new QTreeWidget(this);
    list_->setColumnCount(3);
    list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Kind"), QStringLiteral("Size")});
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAllColumnsShowFocus(true);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    list_->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    list_->header()->resizeSection(1, 100);
    list_->header()->resizeSection(2, 120);
    list_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(list_, 1);

    status_ = selectableLabel(QString(), this);
    status_->setFont(scaledFont(font(), 0.92));
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // As tall as its text: an extraction's status counts the files in doubt,
    // and a cut-off one would hide them. The list above gives up the room.
    status_->setMinimumHeight(40);
    makeSecondary(status_);
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    catalog_ = new QPushButton(QStringLiteral("Build catalog"), this);
    open_ = new QPushButton(QStringLiteral("Open folder"), this);
    extract_ = accentButton(QString::fromUtf8("Extract this folder\xE2\x80\xA6"), this);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // Only Escape is bound: Return must never start an extraction.
    for (QPushButton* button : {catalog_, open_, extract_, close_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(catalog_);
    buttons->addStretch(1);
    buttons->addWidget(open_);
    buttons->addWidget(extract_);
    buttons->addWidget(close_);
    column->addLayout(buttons);

    connect(volume_, &QComboBox::activated, this, [this](int index) {
        if (!model_ || rendering_ || index < 0) return;
        model_->setVolume(volume_->itemData(index).toLongLong());
        model_->loadFolder("");
    });
    connect(up_, &QPushButton::clicked, this, [this] {
        if (model_) model_->loadFolder(parentPath(model_->path()));
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!model_ || rendering_) return;
        const auto items = list_->selectedItems();
        if (items.isEmpty())
            model_->setSelection(std::nullopt);
        else
            model_->setSelection(items.front()->data(0, kIdRole).toString().toStdString());
    });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (!model_ || model_->running() || item == nullptr) return;
        const std::string id = item->data(0, kIdRole).toString().toStdString();
        for (const auto& entry : model_->entries())
            if (entry.id == id && entry.directory && entry.reason.empty()) return openFolder(id);
    });
    connect(catalog_, &QPushButton::clicked, this, [this] {
        if (model_) model_->buildCatalog();
    });
    connect(open_, &QPushButton::clicked, this, [this] {
        if (const auto* entry = selectedEntry()) openFolder(entry->id);
    });
    connect(extract_, &QPushButton::clicked, this, &FileBrowserSheet::extract);
    connect(close_, &QPushButton::clicked, this, &FileBrowserSheet::reject);
    render();
}

FileBrowserSheet::~FileBrowserSheet() {
    // The run keeps the model alive until its engine has ended; the status line
    // no longer matters, so the job is asked directly.
    if (model_ && model_->job()) model_->job()->requestCancel();
}

FileBrowserSheet* FileBrowserSheet::present(AppModel& app, const std::string& archive, const QString& title,
                                            QWidget* parent) {
    auto* sheet = new FileBrowserSheet(archive, title, app.jobs().cliPath(), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    return sheet;
}

void FileBrowserSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (model_) return;
    model_ = FileBrowserModel::create(archive_, cliPath_, QtMainQueue::shared(), starter_);
    signal_ = new ModelSignal(*model_, this);
    connect(signal_, &ModelSignal::changed, this, &FileBrowserSheet::render);
    render();
    model_->loadVolumes();
}

void FileBrowserSheet::closeEvent(QCloseEvent* event) {
    // While the engine runs only the sheet's own button acts.
    if (model_ && model_->running()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void FileBrowserSheet::hideEvent(QHideEvent* event) {
    // Gone by any means but a minimised window: the engine run is not wanted any more.
    if (!event->spontaneous() && model_ && model_->job()) model_->job()->requestCancel();
    QDialog::hideEvent(event);
}

void FileBrowserSheet::reject() {
    if (model_ && model_->running()) {
        model_->cancel();
        return;
    }
    if (model_ && model_->job()) model_->job()->requestCancel();
    QDialog::reject();
}

const FileBrowserModel::Entry* FileBrowserSheet::selectedEntry() const {
    if (!model_ || !model_->selection()) return nullptr;
    for (const auto& entry : model_->entries())
        if (entry.id == *model_->selection()) return &entry;
    return nullptr;
}

void FileBrowserSheet::openFolder(const std::string& id) {
    if (model_) model_->loadFolder(id);
}

std::string FileBrowserSheet::parentPath(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (!pieces.empty()) pieces.pop_back();
    std::string parent;
    for (const auto& piece : pieces) parent += (parent.empty() ? "" : "/") + piece;
    return parent;
}

void FileBrowserSheet::extract() {
    if (!model_ || !panels_.chooseDestination) return;
    const auto chosen = panels_.chooseDestination();
    if (!chosen || chosen->empty()) return;
    const std::string base = FileBrowserModel::destinationBaseName(std::time(nullptr));
    QPointer<FileBrowserSheet> self(this);
    model_->extractIntoNewFolder(
        *chosen, base, false, [self, chosen = *chosen, base](FileBrowserModel::ExtractOutcome outcome) {
            if (!self || !self->model_ || outcome.exitCode != 2 || !outcome.unsupported) return;
            if (!self->panels_.skipUnsupported || !self->panels_.skipUnsupported(*outcome.unsupported))
                return;
            if (!self || !self->model_) return;
            self->model_->extractIntoNewFolder(chosen, base, true, [](FileBrowserModel::ExtractOutcome) {});
        });
}

void FileBrowserSheet::render() {
    rendering_ = true;
    const bool running = model_ && model_->running();
    const bool loaded = model_ && model_->loaded();
    const std::string path = model_ ? model_->path() : std::string();

    if (model_ && model_->volumes() != shownVolumes_) {
        shownVolumes_ = model_->volumes();
        volume_->clear();
        for (const auto& volume : shownVolumes_)
            volume_->addItem(qs(volume.label), QVariant::fromValue<qlonglong>(volume.id));
    }
    if (model_) volume_->setCurrentIndex(volume_->findData(QVariant::fromValue<qlonglong>(model_->volume())));
    volume_->setEnabled(!running);
    up_->setEnabled(!running && loaded && !path.empty());
    path_->setText(path.empty() ? QStringLiteral("/") : qs(path));

    renderEntries();
    list_->setEnabled(!running);

    const FileBrowserModel::Entry* selected = selectedEntry();
    const std::string status = model_ ? model_->status() : std::string();
    status_->setText(qs(selected && !selected->reason.empty() ? selected->reason : status));
    status_->setToolTip(qs(status));

    catalog_->setEnabled(!running);
    open_->setEnabled(!running && selected && selected->directory && selected->reason.empty());
    extract_->setText(selected ? QString::fromUtf8("Extract selected item\xE2\x80\xA6")
                               : QString::fromUtf8("Extract this folder\xE2\x80\xA6"));
    extract_->setEnabled(!running && loaded && (!selected || selected->reason.empty()));
    close_->setText(running ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    rendering_ = false;
}

void FileBrowserSheet::renderEntries() {
    if (model_ && model_->entries() != shownEntries_) {
        shownEntries_ = model_->entries();
        list_->clear();
        const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon);
        const QIcon file = style()->standardIcon(QStyle::SP_FileIcon);
        QList<QTreeWidgetItem*> items;
        for (const auto& entry : shownEntries_) {
            auto* item = new QTreeWidgetItem;
            item->setData(0, kIdRole, qs(entry.id));
            item->setIcon(0, entry.directory ? folder : file);
            item->setText(0, qs(entry.name()));
            item->setText(1, entry.directory      ? QStringLiteral("Folder")
                             : entry.streams != 0 ? QStringLiteral("File + streams")
                                                  : QStringLiteral("File"));
            item->setText(2, entry.directory ? QString() : QLocale().toString(qulonglong(entry.size)));
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            for (int c = 0; c < 3; ++c) item->setToolTip(c, qs(entry.reason));
            // A name the column shortens with "…" is whole in its tooltip.
            if (entry.reason.empty()) item->setToolTip(0, qs(entry.name()));
            items.append(item);
        }
        list_->addTopLevelItems(items);
    }
    // The list follows the model's selection; an id that matches nothing selects nothing.
    QTreeWidgetItem* wanted = nullptr;
    if (model_ && model_->selection()) {
        const QString id = qs(*model_->selection());
        for (int i = 0; i < list_->topLevelItemCount(); ++i)
            if (list_->topLevelItem(i)->data(0, kIdRole).toString() == id) wanted = list_->topLevelItem(i);
    }
    const auto current = list_->selectedItems();
    if (wanted == nullptr && !current.isEmpty()) list_->clearSelection();
    if (wanted != nullptr && (current.isEmpty() || current.front() != wanted)) {
        list_->clearSelection();
        wanted->setSelected(true);
    }
}

bool FileBrowserSheet::focusNextPrevChild(bool next) { return focusInReadingOrder(this, {}, next); }

}  // namespace tolvane
