/*
 * Runs the folder, save, message and confirm dialogs and hands paths to an external opener
 * program. The choosing and confirming dialogs work in two steps: a configure function fills the
 * dialog, then a short wrapper runs it and turns the outcome into an optional path or a bool.
 * openWithDesktop differs: it starts a process, returns at once and reports a failure later from
 * signal handlers, in a box that does not hold up the caller.
 */
#include "app/desktop_panels.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>

#include "app/components.h"

namespace tolvane::DesktopPanels {

namespace {

// A starting folder that no longer exists is left to the panel.
void startIn(QFileDialog& dialog, const std::string& initialDirectory) {
    if (initialDirectory.empty()) return;
    const QFileInfo info(qs(initialDirectory));
    if (!info.exists()) return;
    // A path to an existing file starts the panel in the folder that holds it: "/a/b.txt" gives
    // "/a".
    dialog.setDirectory(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

// exec runs its own event loop until the dialog closes. Cancelling and accepting without a
// selection both give nullopt, and only the first selected entry is used.
std::optional<std::filesystem::path> firstSelected(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

void tellOpenFailed(const std::string& path, const QString& why, QWidget* parent) {
    // On the heap because open returns at once: a local box would be destroyed while still on
    // screen. WA_DeleteOnClose frees it, with or without a parent.
    auto* box = new QMessageBox(parent);
    setUpMessageBox(*box, QMessageBox::Warning, QStringLiteral("Nothing opened %1").arg(qs(path)),
                    why + QStringLiteral(" You can open it yourself from the file manager."));
    box->setStandardButtons(QMessageBox::Ok);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setObjectName(QStringLiteral("openFailed"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (parent) box->setWindowModality(Qt::WindowModal);
    box->open();
}

}  // namespace

// Read when a process starts and again when a failure message is worded, so a change in between
// shows up in the message.
std::string openerProgram = "xdg-open";

// The process gets no parent, so it outlives the widget that asked. The handlers below schedule
// its deletion; callers must not delete it or use the pointer after that.
QProcess* openWithDesktop(const std::string& path, QWidget* parent) {
    auto* process = new QProcess;
    // Turns null if the widget is destroyed before the opener ends; the message then has no
    // parent.
    const QPointer<QWidget> owner(parent);
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, path, owner](QProcess::ProcessError error) {
            // After a failed start finished is not emitted, so this handler reports and cleans up.
            // A crash raises errorOccurred too, but finished follows and deals with it, so it is
            // reported once.
            if (error != QProcess::FailedToStart) return;
            tellOpenFailed(
                path,
                QStringLiteral("The desktop's opener (%1) could not be started.").arg(qs(openerProgram)),
                owner);
            // Deferred, since the process is still emitting the signal that led here.
            process->deleteLater();
        });
    QObject::connect(
        process, &QProcess::finished, process, [process, path, owner](int code, QProcess::ExitStatus status) {
            // The exit code has meaning only after a normal exit, so a crash counts as a failure
            // whatever the code.
            if (status != QProcess::NormalExit || code != 0)
                tellOpenFailed(path,
                               QStringLiteral("No application on this computer took it (%1 ended "
                                              "with code %2).")
                                   .arg(qs(openerProgram))
                                   .arg(code),
                               owner);
            process->deleteLater();
        });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The path is one list element and no shell splits it, so "/a b" arrives as a single argument.
    // The handlers are connected before this, so an early failure is not missed.
    process->start(qs(openerProgram), {qs(path)});
    return process;
}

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
    // Comes after the folder is set, so the suggested name applies there.
    dialog.selectFile(qs(suggestedName));
}

QAbstractButton* configureConfirm(QMessageBox& box, const std::string& title, const std::string& message,
                                  const std::string& confirmTitle, const std::string& cancelTitle) {
    setUpMessageBox(box, QMessageBox::Information, qs(title), qs(message));
    auto* yes = box.addButton(qs(confirmTitle), QMessageBox::AcceptRole);
    box.addButton(qs(cancelTitle), QMessageBox::RejectRole);
    askBeforeActing(box, yes);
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
    QMessageBox box(QApplication::activeWindow());
    setUpMessageBox(box, QMessageBox::Information, qs(title), qs(message));
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

bool confirm(const std::string& title, const std::string& message, const std::string& confirmTitle,
             const std::string& cancelTitle) {
    QMessageBox box(QApplication::activeWindow());
    QAbstractButton* yes = configureConfirm(box, title, message, confirmTitle, cancelTitle);
    box.exec();
    // With buttons added by role, exec's return value is opaque, so the clicked button is compared
    // by pointer.
    return box.clickedButton() == yes;
}

}  // namespace tolvane::DesktopPanels
