#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/preservation_record.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace tolvane {

// The editor of one archive's preservation record. It works on its own copy
// of the draft: nothing is written until Save (the record kept on this
// computer, then the sheet closes) or Export (a file outside the archive
// folder). Import replaces the draft after a confirmation; Cancel drops it.
class PreservationView : public QDialog {
    Q_OBJECT
public:
    // The modal panels of import and export, and the import confirmation;
    // tests replace them. A panel returns none when cancelled.
    struct Panels {
        std::function<std::optional<std::filesystem::path>()> openFile;
        std::function<std::optional<std::filesystem::path>()> saveFile;
        std::function<bool()> confirmReplace;
    };

    PreservationView(PreservationRecord draft, const QString& captureFacts, std::string archiveDir,
                     QWidget* parent = nullptr);

    // Opens the sheet window-modally over parent for the card's draft record
    // (see the library's preservationRecord), the capture-facts sentence and
    // the archive's first folder. Deletes itself when closed.
    static PreservationView* present(PreservationRecord draft, const QString& captureFacts,
                                     const std::string& archiveDir, QWidget* parent);
    // The record kept on this computer for the archive, else a new one.
    static PreservationRecord storedOrNew(const std::string& archiveId, const std::string& label);

    void setPanels(Panels panels) { panels_ = std::move(panels); }
    const PreservationRecord& draft() const { return draft_; }
    const std::optional<int>& selectedCopy() const { return selectedCopy_; }
    const std::string& message() const { return message_; }
    // An export is being written; its message follows when it ends.
    bool exporting() const { return exporting_; }

    void addLocation();
    void removeEntry();
    void selectCopy(std::optional<int> index);
    void importRecord();
    void exportRecord();
    void save();
    void render();

    QTabWidget* tabs() const { return tabs_; }
    QListWidget* copyList() const { return copyList_; }
    QPushButton* removeButton() const { return remove_; }
    QWidget* copyEditor() const { return copyEditor_; }
    QLineEdit* locationField() const { return location_; }
    QLabel* recordedLine() const { return recorded_; }
    QLabel* checkLine() const { return check_; }
    QLabel* messageLine() const { return messageLine_; }
    QLineEdit* keyLocationField() const { return keyLocation_; }
    QLineEdit* softwareField() const { return software_; }
    QPlainTextEdit* recoveryNotesEditor() const { return recoveryNotes_; }
    QPlainTextEdit* importantFilesEditor() const { return importantFiles_; }
    QPushButton* saveButton() const { return save_; }

protected:
    // Tab runs from the top of the sheet to its foot.
    bool focusNextPrevChild(bool next) override;

private:
    void setMessage(std::string text);
    void applyImported(PreservationRecord record);

    PreservationRecord draft_;
    std::string archiveDir_;
    std::optional<int> selectedCopy_;
    std::string message_;
    Panels panels_;
    bool rendering_ = false;
    bool exporting_ = false;

    QTabWidget* tabs_;
    QListWidget* copyList_;
    QPushButton* remove_;
    QWidget* copyEditor_;
    QLineEdit* location_;
    QLabel* recorded_;
    QLabel* check_;
    QLabel* messageLine_;
    QLineEdit* keyLocation_;
    QLineEdit* software_;
    QPlainTextEdit* recoveryNotes_;
    QPlainTextEdit* importantFiles_;
    QPushButton* save_;
    QPushButton* exportButton_;
};

}  // namespace tolvane
