#include "app/input_order.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace tolvane {

namespace {

// The control a wheel event over watched would change: a picker, number
// field or slider, or the number field of the line edit inside it.
QWidget* wheelControl(QObject* watched) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return nullptr;
    const auto isControl = [](QWidget* w) {
        return qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
               qobject_cast<QAbstractSlider*>(w);
    };
    if (isControl(widget)) {
        // A scroll bar's own wheel is how a page scrolls.
        if (qobject_cast<QScrollBar*>(widget)) return nullptr;
        return widget;
    }
    if (QWidget* parent = widget->parentWidget(); parent && qobject_cast<QAbstractSpinBox*>(parent))
        return parent;
    return nullptr;
}

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // A control must never take the focus from a passing wheel.
            if (QWidget* control = wheelControl(watched);
                control && control == watched && control->focusPolicy() == Qt::WheelFocus)
                control->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (event->type() != QEvent::Wheel) return false;
        QWidget* control = wheelControl(watched);
        if (!control || control->hasFocus()) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        for (QWidget* up = control->parentWidget(); up; up = up->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(up);
            if (!area) continue;
            const QPointF at = area->viewport()->mapFromGlobal(wheel->globalPosition());
            QWheelEvent copy(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                             wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                             wheel->source());
            QCoreApplication::sendEvent(area->viewport(), &copy);
            break;
        }
        return true;
    }
};

bool canTakeTabFocus(QWidget* widget, QWidget* root) {
    if (!widget->isVisibleTo(root) || !widget->isEnabled() || !(widget->focusPolicy() & Qt::TabFocus))
        return false;
    // The parts inside a compound control: the control itself is the stop.
    for (QWidget* up = widget->parentWidget(); up && up != root; up = up->parentWidget())
        if (qobject_cast<QAbstractSpinBox*>(up) || qobject_cast<QComboBox*>(up)) return false;
    return true;
}

}  // namespace

void installWheelGuard() {
    static QPointer<WheelGuard> guard;
    if (guard || !qApp) return;
    guard = new WheelGuard(qApp);
    qApp->installEventFilter(guard);
}

std::vector<QWidget*> readingOrder(QWidget* root, const std::vector<QWidget*>& regions) {
    struct Place {
        QWidget* widget;
        std::size_t region;
        int anchor;     // the top of the outermost scroll area holding it, else its own top, in root
        bool scrolled;  // inside that scroll area's content
        QRect rect;     // in that scroll area's content, else in root
    };
    std::vector<Place> places;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!canTakeTabFocus(widget, root)) continue;
        std::size_t region = regions.size();
        for (std::size_t i = 0; i < regions.size(); ++i)
            if (regions[i] && (regions[i] == widget || regions[i]->isAncestorOf(widget))) {
                region = i;
                break;
            }
        // Scrolled content is ordered by its place in the content, not on screen,
        // so the order stays put while Tab scrolls and never runs into the
        // controls below the scroll area before the content's end.
        QScrollArea* outermost = nullptr;
        for (QWidget* up = widget->parentWidget(); up && up != root; up = up->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(up);
                area && area->widget() && area->widget()->isAncestorOf(widget))
                outermost = area;
        if (outermost) {
            places.push_back({widget, region, outermost->mapTo(root, QPoint(0, 0)).y(), true,
                              QRect(widget->mapTo(outermost->widget(), QPoint(0, 0)), widget->size())});
        } else {
            const QRect rect(widget->mapTo(root, QPoint(0, 0)), widget->size());
            places.push_back({widget, region, rect.top(), false, rect});
        }
    }
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (a.region != b.region) return a.region < b.region;
        if (a.anchor != b.anchor) return a.anchor < b.anchor;
        if (a.scrolled != b.scrolled) return b.scrolled;  // the scroll area before its content
        return a.rect.top() < b.rect.top();
    });
    // Rows: widgets whose middle lies within the first widget's height share it.
    std::vector<QWidget*> order;
    for (std::size_t i = 0; i < places.size();) {
        std::size_t end = i + 1;
        while (end < places.size() && places[end].region == places[i].region &&
               places[end].scrolled == places[i].scrolled &&
               (!places[end].scrolled || places[end].anchor == places[i].anchor) &&
               places[end].rect.center().y() <= places[i].rect.bottom())
            ++end;
        std::stable_sort(places.begin() + static_cast<std::ptrdiff_t>(i),
                         places.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Place& a, const Place& b) { return a.rect.left() < b.rect.left(); });
        for (std::size_t k = i; k < end; ++k) order.push_back(places[k].widget);
        i = end;
    }
    return order;
}

namespace {

// Whether any of the widget is in sight: inside the viewport of each scroll area around it.
bool inSight(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(up);
        if (!area) continue;
        const QRect inViewport(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
        if (!area->viewport()->rect().intersects(inViewport)) return false;
    }
    return true;
}

}  // namespace

bool focusInReadingOrder(QWidget* root, const std::vector<QWidget*>& regions, bool next) {
    const std::vector<QWidget*> order = readingOrder(root, regions);
    if (order.empty()) return false;
    QWidget* current = QApplication::focusWidget();
    if (current && root->isAncestorOf(current) && (!current->isVisible() || !current->isEnabled())) {
        // The focused control went away or was disabled under the user's hand
        // (a card drawn anew, a button busy): the focus moves to the nearest
        // control in sight, and the page stays where the user had it.
        const int y = current->mapTo(root, QPoint(0, 0)).y();
        QWidget* nearest = nullptr;
        int distance = 0;
        for (QWidget* widget : order) {
            if (!inSight(widget)) continue;
            const int d = std::abs(widget->mapTo(root, QPoint(0, 0)).y() - y);
            if (!nearest || d < distance) {
                nearest = widget;
                distance = d;
            }
        }
        if (nearest) nearest->setFocus(Qt::OtherFocusReason);
        return true;
    }
    auto at = std::find(order.begin(), order.end(), current);
    QWidget* target = nullptr;
    if (at == order.end()) {
        target = next ? order.front() : order.back();
    } else if (next) {
        target = std::next(at) == order.end() ? order.front() : *std::next(at);
    } else {
        target = at == order.begin() ? order.back() : *std::prev(at);
    }
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* up = target->parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            area->ensureWidgetVisible(target, 20, 20);
            break;
        }
    return true;
}

void setEnabledKeepingFocus(QWidget* control, bool enabled) {
    static const char* const kHadFocus = "tvnHadFocusWhenDisabled";
    if (enabled == control->isEnabled()) return;
    if (!enabled) {
        const bool focused = control->hasFocus();
        control->setProperty(kHadFocus, focused);
        // Qt would pass the focus on to the next control, where Space or Return
        // acts on something the user never chose.
        if (focused) control->clearFocus();
        control->setEnabled(false);
        return;
    }
    control->setEnabled(true);
    const bool hadFocus = control->property(kHadFocus).toBool();
    control->setProperty(kHadFocus, false);
    QWidget* now = QApplication::focusWidget();
    if (hadFocus && (!now || !control->window()->isAncestorOf(now))) control->setFocus(Qt::OtherFocusReason);
}

}  // namespace tolvane
