/*
 * Starts the desktop app: it checks for a usable display, builds the QApplication, shows the
 * window that AppLaunch supplies and runs the event loop. With --screenshot-and-quit and a path it
 * saves one picture of that window, prints its title and the time taken, and ends with 0 or 1.
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "app/app_launch.h"

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Must come before QApplication, whose constructor aborts the process when no platform plugin
    // can start.
    if (const std::string problem = tolvane::AppLaunch::displayProblem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return EXIT_FAILURE;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tolvane"));
    QApplication::setQuitOnLastWindowClosed(true);
    // Numbers in texts ("42.5%") never take the user's decimal mark.
    std::setlocale(LC_NUMERIC, "C");

    QString screenshot;
    const QStringList arguments = QApplication::arguments();
    // A flag given last, with no path after it, leaves screenshot empty and the app starts as
    // usual.
    const auto at = arguments.indexOf(QStringLiteral("--screenshot-and-quit"));
    if (at >= 0 && at + 1 < arguments.size()) screenshot = arguments[at + 1];

    tolvane::AppLaunch launch;
    QWidget* window = launch.window();
    window->show();
    window->raise();
    window->activateWindow();
    if (!screenshot.isEmpty()) {
        // After the first frame: the window is laid out and drawn.
        QTimer::singleShot(0, window, [&] {
            const bool saved = tolvane::AppLaunch::saveScreenshot(*window, screenshot);
            std::printf("window title: %s\n", window->windowTitle().toUtf8().constData());
            std::printf("first frame after %lld ms\n", static_cast<long long>(sinceStart.elapsed()));
            std::fflush(stdout);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
