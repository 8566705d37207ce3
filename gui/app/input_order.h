#pragma once

#include <vector>

#include <QWidget>

namespace tolvane {

// How the keyboard and the wheel move through a page: the reading order the
// Tab key follows, the focus kept while a control is disabled, and wheel turns
// that scroll the page rather than change a control.

// Wheel turns over a picker, number field or slider without the keyboard focus
// scroll the page around it and leave its value alone, everywhere in the app.
// Idempotent; call once the QApplication exists.
void installWheelGuard();

// The widgets the Tab key reaches inside root, in reading order: region by
// region (regions in the order given, then the rest of root), and within one
// row by row from the top, left to right within a row.
std::vector<QWidget*> readingOrder(QWidget* root, const std::vector<QWidget*>& regions = {});
// Moves the keyboard focus to the next (or previous) widget of that order and
// scrolls it into view; false when root has no such widget.
bool focusInReadingOrder(QWidget* root, const std::vector<QWidget*>& regions, bool next);
// Enables or disables a control without sending the keyboard focus elsewhere:
// a focused control being disabled (while the work it started runs) leaves the
// window without focus rather than on some other control, and takes the focus
// back when enabled again if nothing else took it meanwhile.
void setEnabledKeepingFocus(QWidget* control, bool enabled);

}  // namespace tolvane
