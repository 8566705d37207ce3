#pragma once

#include <filesystem>
#include <optional>
#include <string>

class QFileDialog;
class QMessageBox;
class QAbstractButton;
class QProcess;
class QWidget;

namespace tolvane {

// The standard panels through which view models ask the user for a folder or
// a place to save, tell something, or ask yes or no. Each runs modally on the
// main thread and remembers nothing. The configure functions set a panel up
// without running it (tests look at them).
namespace DesktopPanels {

std::optional<std::filesystem::path> chooseDirectory(const std::string& title, const std::string& message,
                                                     const std::string& initialDirectory);
std::optional<std::filesystem::path> saveFile(const std::string& title, const std::string& suggestedName,
                                              const std::string& initialDirectory);
void inform(const std::string& title, const std::string& message);
// True only for the confirm button.
bool confirm(const std::string& title, const std::string& message, const std::string& confirmTitle,
             const std::string& cancelTitle);

// The program that opens a file or folder with the desktop's default
// application; tests put a script of their own here.
extern std::string openerProgram;
// Opens path with the desktop's default application (a folder in the file
// manager) through openerProgram, without waiting. When the program cannot be
// started or ends with a failure, a message near parent says so and names the
// path, so nothing fails without a word. Returns the opener's process, which
// deletes itself once it has ended and been judged.
QProcess* openWithDesktop(const std::string& path, QWidget* parent = nullptr);

void configureChooseDirectory(QFileDialog& dialog, const std::string& title, const std::string& message,
                              const std::string& initialDirectory);
void configureSaveFile(QFileDialog& dialog, const std::string& title, const std::string& suggestedName,
                       const std::string& initialDirectory);
// Adds the two buttons, the confirm button first; returns it.
QAbstractButton* configureConfirm(QMessageBox& box, const std::string& title, const std::string& message,
                                  const std::string& confirmTitle, const std::string& cancelTitle);

}  // namespace DesktopPanels
}  // namespace tolvane
