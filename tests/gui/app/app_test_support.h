#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

namespace tolvane::test {

// Processes Qt events until condition holds; fails the test after a minute (a
// broken test, never a slow machine).
inline bool waitUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Why mounting an archived ext4 image cannot be tried here, or empty when it can.
inline std::string missingMountSupport() {
    if (::geteuid() != 0) return "mounting an archived image needs root on Linux";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "this machine offers no /dev/loop-control";
    ::close(control);
    std::ifstream in("/proc/filesystems");
    const std::string filesystems((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (filesystems.find("\text4\n") == std::string::npos) return "this kernel cannot mount ext4";
    return {};
}

// The name a screen reader reads for the widget.
inline std::string accessibleName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name).toStdString() : std::string();
}

// Saves what the widget shows for a person to look at; not compared.
inline void saveScreenshot(QWidget& widget, const std::string& name) {
    // Let pending layouts settle first.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    std::filesystem::create_directories(TVN_ARTEFACT_DIR);
    const std::string path = std::string(TVN_ARTEFACT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(path), "PNG")) << path;
}

}  // namespace tolvane::test
