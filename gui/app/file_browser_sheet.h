#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_browser_model.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace tolvane {

class AppModel;
class ModelSignal;
class TextLabel;

// The sheet that looks inside one archive folder's disk image: pick a volume,
// walk its folders and copy a file, a folder or the listed folder into a new
// folder. The engine work is the FileBrowserModel's; the sheet owns the model
// for its whole life, made on first display, and cancels a run still going
// when it goes away.
class FileBrowserSheet : public QDialog {
    Q_OBJECT
public:
    // The modal panels the extract action uses; tests replace them.
    struct Panels {
        // The folder to extract into; none when cancelled.
        std::function<std::optional<std::filesystem::path>()> chooseDestination;
        // The question about unsupported entries; true for skipping them.
        std::function<bool(const std::string& detail)> skipUnsupported;
    };

    FileBrowserSheet(std::string archive, const QString& title, std::filesystem::path cliPath,
                     QWidget* parent = nullptr, FileBrowserModel::Starter starter = {});
    ~FileBrowserSheet() override;

    // Opens the sheet window-modally over parent for an archive folder; the
    // title line is the archive's label, else the folder's name. Deletes itself
    // when closed.
    static FileBrowserSheet* present(AppModel& app, const std::string& archive, const QString& title,
                                     QWidget* parent);

    void setPanels(Panels panels) { panels_ = std::move(panels); }
    // Null until the sheet was first shown.
    FileBrowserModel* model() const { return model_.get(); }
    void extract();
    void render();

    // The parent of a volume path: pieces split at "/", empty ones dropped, the last dropped.
    static std::string parentPath(const std::string& path);

    QComboBox* volumePicker() const { return volume_; }
    QPushButton* upButton() const { return up_; }
    QLabel* pathLine() const { return path_; }
    QTreeWidget* entryList() const { return list_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* catalogButton() const { return catalog_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* extractButton() const { return extract_; }
    QPushButton* closeButton() const { return close_; }

    // Escape and the last button: cancels a running job, else closes.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

protected:
    // Tab runs from the top of the sheet to its foot.
    bool focusNextPrevChild(bool next) override;

private:
    const FileBrowserModel::Entry* selectedEntry() const;
    void openFolder(const std::string& id);
    void renderEntries();

    std::string archive_;
    std::filesystem::path cliPath_;
    FileBrowserModel::Starter starter_;
    std::shared_ptr<FileBrowserModel> model_;
    ModelSignal* signal_ = nullptr;
    Panels panels_;
    std::vector<FileBrowserModel::Entry> shownEntries_;
    std::vector<FileBrowserModel::Volume> shownVolumes_;
    bool rendering_ = false;

    QComboBox* volume_;
    QPushButton* up_;
    TextLabel* path_;
    QTreeWidget* list_;
    QLabel* status_;
    QPushButton* catalog_;
    QPushButton* open_;
    QPushButton* extract_;
    QPushButton* close_;
};

}  // namespace tolvane
