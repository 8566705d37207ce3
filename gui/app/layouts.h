#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace tolvane {

// Layouts that give way to a narrow window instead of widening it.

// A layout over its items in the order added, each placed by arrange().
class ItemListLayout : public QLayout {
public:
    explicit ItemListLayout(QWidget* parent);
    ~ItemListLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

protected:
    // Places the items within rect, or only measures them; the height they take.
    virtual int arrange(const QRect& rect, bool place) const = 0;
    QList<QLayoutItem*> items_;
};

// Lays its items out in a row, left to right, each at its preferred size and
// centred on the row's middle, and goes on in a row below where the width
// ends, so a row of buttons never makes a page wider than its window.
class FlowLayout : public ItemListLayout {
public:
    FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing);
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;

private:
    int arrange(const QRect& rect, bool place) const override;
    int horizontal_;
    int vertical_;
};

// A main column and, beside it on the right, an aside of a set width; below
// the main column, at the full width, where the width does not hold both.
// The main column is added first, then the aside.
class AsideLayout : public ItemListLayout {
public:
    AsideLayout(QWidget* parent, int asideWidth, int spacing);
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    // Whether the aside stands beside the main column at this width.
    bool besideAt(int width) const;

private:
    int arrange(const QRect& rect, bool place) const override;
    int asideWidth_;
    int spacing_;
};

}  // namespace tolvane
