/*
 * Arranges widgets so that a narrow window gets more rows or a stack instead of a wider page.
 * ItemListLayout owns the items and sends both of Qt's requests, the height for a width and the
 * final placement, through arrange(), so measuring and placing share one arithmetic. FlowLayout
 * and AsideLayout supply arrange() and the size hints.
 */
#include "app/layouts.h"

#include <algorithm>

namespace tolvane {

ItemListLayout::ItemListLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

// The layout owns its items but not the widgets in them, which stay with their parent. takeAt(0)
// gives null on an empty list and so ends the loop.
ItemListLayout::~ItemListLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void ItemListLayout::addItem(QLayoutItem* item) { items_.append(item); }
int ItemListLayout::count() const { return static_cast<int>(items_.size()); }
// Qt walks a layout by raising the index until it gets null, so an index out of range must give
// null.
QLayoutItem* ItemListLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[index] : nullptr;
}
QLayoutItem* ItemListLayout::takeAt(int index) {
    return index >= 0 && index < count() ? items_.takeAt(index) : nullptr;
}
bool ItemListLayout::hasHeightForWidth() const { return true; }
// The rectangle needs no height: rows follow from the width alone, and the result includes the
// margins.
int ItemListLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void ItemListLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : ItemListLayout(parent), horizontal_(horizontalSpacing), vertical_(verticalSpacing) {}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

// Wide enough for the widest single item, which may have a row to itself. The height covers one
// row; heightForWidth() tells the rest.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0, height = 0, shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width() + (shown++ > 0 ? horizontal_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

int FlowLayout::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins m = contentsMargins();
    int top = area.y();
    std::vector<QLayoutItem*> row;
    int rowWidth = 0;
    const auto finishRow = [&] {
        if (row.empty()) return;
        int height = 0;
        for (QLayoutItem* item : row) height = std::max(height, item->sizeHint().height());
        int x = area.x();
        for (QLayoutItem* item : row) {
            // An item too wide for the area is cut to it, but not below its own minimum: in an
            // area of 200, a hint of 260 with a minimum of 120 gives 200.
            const QSize size =
                item->sizeHint().boundedTo(QSize(area.width(), height)).expandedTo(item->minimumSize());
            if (place) item->setGeometry(QRect(QPoint(x, top + (height - size.height()) / 2), size));
            x += size.width() + horizontal_;
        }
        top += height + vertical_;
        row.clear();
        rowWidth = 0;
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int width = item->sizeHint().width();
        // In a width of 200 with gaps of 6, items of 90, 90 and 60 make 186 for the first two; the
        // third would reach 252 and starts a new row.
        if (!row.empty() && rowWidth + horizontal_ + width > area.width()) finishRow();
        rowWidth += (row.empty() ? 0 : horizontal_) + width;
        row.push_back(item);
    }
    finishRow();
    // Each finished row added a gap below it, so the last one is taken off: two rows of 30 with
    // gaps of 6 move top by 72 and use 66.
    const int used = top == area.y() ? 0 : top - vertical_ - area.y();
    return used + m.top() + m.bottom();
}

AsideLayout::AsideLayout(QWidget* parent, int asideWidth, int spacing)
    : ItemListLayout(parent), asideWidth_(asideWidth), spacing_(spacing) {}

Qt::Orientations AsideLayout::expandingDirections() const { return Qt::Horizontal; }

bool AsideLayout::besideAt(int width) const {
    if (items_.size() < 2) return false;
    const QMargins m = contentsMargins();
    // With no margins, a main minimum of 400, a gap of 18 and an aside of 300, the aside stands
    // beside from 718 and goes below at 717.
    return width - m.left() - m.right() >= items_[0]->minimumSize().width() + spacing_ + asideWidth_;
}

QSize AsideLayout::minimumSize() const {
    // Stacked: the wider of the two.
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return QSize(size.width() + m.left() + m.right(), m.top() + m.bottom());
}

QSize AsideLayout::sizeHint() const {
    int width = 0, height = 0;
    if (!items_.isEmpty()) {
        width = items_[0]->sizeHint().width();
        height = items_[0]->sizeHint().height();
    }
    if (items_.size() > 1) {
        width += spacing_ + asideWidth_;
        height = std::max(height, items_[1]->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

int AsideLayout::arrange(const QRect& rect, bool place) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const auto heightAt = [](const QLayoutItem* item, int width) {
        return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    };
    int height = 0;
    if (items_.size() < 2 || !besideAt(rect.width())) {
        int top = area.y();
        for (QLayoutItem* item : items_) {
            const int h = heightAt(item, area.width());
            if (place) item->setGeometry(QRect(area.x(), top, area.width(), h));
            top += h + spacing_;
        }
        height = items_.isEmpty() ? 0 : top - spacing_ - area.y();
    } else {
        const int mainWidth = area.width() - spacing_ - asideWidth_;
        const int mainHeight = heightAt(items_[0], mainWidth);
        const int asideHeight = heightAt(items_[1], asideWidth_);
        height = std::max(mainHeight, asideHeight);
        if (place) {
            // The main column takes the height of both; the aside keeps to its own, at the top.
            items_[0]->setGeometry(QRect(area.x(), area.y(), mainWidth, std::max(mainHeight, area.height())));
            // QRect::right() is the last pixel inside, hence the + 1. In a width of 1000 with an
            // aside of 300 and a gap of 18, the main column ends at 682 and the aside starts at
            // 700.
            items_[1]->setGeometry(QRect(area.right() - asideWidth_ + 1, area.y(), asideWidth_, asideHeight));
        }
    }
    return height + m.top() + m.bottom();
}

}  // namespace tolvane
