#pragma once

#include <QObject>

#include "core/observable.h"

namespace tolvane {

// The main queue of the app: work posted from any thread runs in Qt's event
// loop on the main thread. One queue lives for the whole process, so an engine
// run that ends after its screen is gone still finds it.
class QtMainQueue : public QObject, public MainQueue {
    Q_OBJECT
public:
    // Created on first use, which must be on the main thread; never destroyed.
    static QtMainQueue& shared();
    void post(std::function<void()> fn) override;
    void postDelayed(std::chrono::milliseconds delay, std::function<void()> fn) override;

private:
    QtMainQueue() = default;
};

// A view model's change notice as a Qt signal: views connect changed() to
// their render().
class ModelSignal : public QObject {
    Q_OBJECT
public:
    ModelSignal(Observable& model, QObject* parent);
signals:
    void changed();

private:
    Observable::Subscription subscription_;
};

}  // namespace tolvane
