#pragma once

#include <chrono>
#include <filesystem>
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
