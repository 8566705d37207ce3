#pragma once

#include <optional>

#include <QColor>
#include <QIcon>
#include <QString>

#include "core/check_row.h"

namespace tolvane {

// The app's colours and sizes, and its small symbols drawn in a colour.
namespace Theme {
QColor accent();
QColor success();
QColor warning();
QColor danger();
inline constexpr int pageWidth = 960;
// success, warning, danger; info and no tone give the accent.
QColor toneColor(std::optional<CheckTone> tone);
// "#rrggbb" or "rgba(r,g,b,a)" for style sheets.
QString css(const QColor& color, double opacity = 1.0);
}  // namespace Theme

// The symbols the screens draw next to texts.
enum class Symbol {
    checkmarkCircle,      // a notice's success
    checkmarkCircleFill,  // a passed row, a finished job
    warningTriangle,      // a notice's warning, an advisory row
    xmarkOctagon,         // a notice's danger, the start-up error
    infoCircle,           // a notice's info
    xmarkCircleFill,      // a failed row, a failed job
    lock,                 // the administrator prompt at start
    archiveBox,           // the about screen's mark
    circle,               // a pending phase
    circleInsetFilled,    // the phase in progress
    chevronRight,         // between phases
    pauseCircleFill,      // a paused job
    stopCircleFill,       // a cancelled job
};

// The symbol drawn in color, size pixels square (twice that for high-density screens).
QIcon symbolIcon(Symbol symbol, const QColor& color, int size = 16);
// The notice icon of a tone: checkmark.circle, exclamationmark.triangle, xmark.octagon, info.circle.
Symbol noticeSymbol(CheckTone tone);

}  // namespace tolvane
