#include "app/desktop_panels.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace tolvane::DesktopPanels {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A starting folder that no longer exists is left to the panel.
void startIn(QFileDialog& dialog, const std::string& initialDirectory) {
    if (initialDirectory.empty()) return;
    const QFileInfo info(qs(initialDirectory));
    if (!info.exists()) return;
    dialog.setDirectory(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

std::optional<std::filesystem::path> firstSelected(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

}  // namespace

void configureChooseDirectory(QFileDialog& dialog, const std::string& title, const std::string& message,
                              const std::string& initialDirectory) {
    dialog.setWindowTitle(qs(title));
    dialog.setLabelText(QFileDialog::LookIn, qs(message.empty() ? title : message));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    startIn(dialog, initialDirectory);
}

void configureSaveFile(QFileDialog& dialog, const std::string& title, const std::string& suggestedName,
                       const std::string& initialDirectory) {
    dialog.setWindowTitle(qs(title));
    dialog.setLabelText(QFileDialog::LookIn, qs(title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    startIn(dialog, initialDirectory);
    dialog.selectFile(qs(suggestedName));
}

QAbstractButton* configureConfirm(QMessageBox& box, const std::string& title, const std::string& message,
                                  const std::string& confirmTitle, const std::string& cancelTitle) {
    box.setIcon(QMessageBox::Information);
    box.setText(qs(title));
    box.setInformativeText(qs(message));
    auto* yes = box.addButton(qs(confirmTitle), QMessageBox::AcceptRole);
    box.addButton(qs(cancelTitle), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    return yes;
}

std::optional<std::filesystem::path> chooseDirectory(const std::string& title, const std::string& message,
                                                     const std::string& initialDirectory) {
    QFileDialog dialog;
    configureChooseDirectory(dialog, title, message, initialDirectory);
    return firstSelected(dialog);
}

std::optional<std::filesystem::path> saveFile(const std::string& title, const std::string& suggestedName,
                                              const std::string& initialDirectory) {
    QFileDialog dialog;
    configureSaveFile(dialog, title, suggestedName, initialDirectory);
    return firstSelected(dialog);
}

void inform(const std::string& title, const std::string& message) {
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setText(qs(title));
    box.setInformativeText(qs(message));
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

bool confirm(const std::string& title, const std::string& message, const std::string& confirmTitle,
             const std::string& cancelTitle) {
    QMessageBox box;
    QAbstractButton* yes = configureConfirm(box, title, message, confirmTitle, cancelTitle);
    box.exec();
    return box.clickedButton() == yes;
}

}  // namespace tolvane::DesktopPanels
