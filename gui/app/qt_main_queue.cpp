#include "app/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace tolvane {

QtMainQueue& QtMainQueue::shared() {
    static QtMainQueue* const queue = new QtMainQueue;  // lives as long as the process
    return *queue;
}

void QtMainQueue::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        this, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void QtMainQueue::postDelayed(std::chrono::milliseconds delay, std::function<void()> fn) {
    // The timer must be started on the queue's own thread.
    QMetaObject::invokeMethod(
        this, [this, delay, fn = std::move(fn)] { QTimer::singleShot(delay, this, fn); },
        Qt::QueuedConnection);
}

ModelSignal::ModelSignal(Observable& model, QObject* parent)
    : QObject(parent), subscription_(model.observe([this] { emit changed(); })) {}

}  // namespace tolvane
