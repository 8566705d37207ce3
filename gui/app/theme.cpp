/*
 * Supplies the app's colours, maps check tones to colours and symbols, and paints the symbols with
 * QPainter at run time instead of loading image files. symbolIcon() is the way in to the drawing:
 * it has drawSymbol() paint one pixmap per resolution, and drawSymbol() leaves ticks and crosses
 * to drawCheck() and drawCross(). Shapes are placed as fractions of the pixmap's side, so a symbol
 * keeps its proportions at any size. Nothing is cached, and as QPixmap is used, the application
 * object has to exist before an icon is asked for.
 */
#include "app/theme.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace tolvane {

namespace Theme {

QColor accent() { return QColor::fromRgbF(0.06f, 0.46f, 0.43f); }
QColor success() { return QColor::fromRgbF(0.13f, 0.51f, 0.35f); }
QColor warning() { return QColor::fromRgbF(0.64f, 0.36f, 0.07f); }
QColor danger() { return QColor::fromRgbF(0.76f, 0.25f, 0.23f); }

QColor toneColor(std::optional<CheckTone> tone) {
    if (!tone) return accent();
    switch (*tone) {
        case CheckTone::success:
            return success();
        case CheckTone::warning:
            return warning();
        case CheckTone::danger:
            return danger();
        case CheckTone::info:
            return accent();
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler
    // that checks enum switches can still warn about a tone added without a colour.
    return accent();
}

// The colour's own alpha is ignored; only opacity counts. Alpha is written as an integer from 0 to
// 255, rounded by adding a half: 0.5 gives 127.5 + 0.5, so 128. Values of 1.0 or more take the
// short form, and negative ones are not clamped.
QString css(const QColor& color, double opacity) {
    if (opacity >= 1.0) return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(static_cast<int>(opacity * 255 + 0.5));
}

}  // namespace Theme

Symbol noticeSymbol(CheckTone tone) {
    switch (tone) {
        case CheckTone::success:
            return Symbol::checkmarkCircle;
        case CheckTone::warning:
            return Symbol::warningTriangle;
        case CheckTone::danger:
            return Symbol::xmarkOctagon;
        case CheckTone::info:
            return Symbol::infoCircle;
    }
    return Symbol::infoCircle;
}

namespace {

// A polyline is never filled, so a brush left over from the disc under it does no harm. At s = 16
// the stroke is 1.6 wide and runs from (4.8, 8.32) through (7.2, 10.72) to (11.52, 5.76).
void drawCheck(QPainter& p, double s, const QColor& color) {
    p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({{s * 0.3, s * 0.52}, {s * 0.45, s * 0.67}, {s * 0.72, s * 0.36}}));
}

void drawCross(QPainter& p, double s, const QColor& color) {
    p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.35, s * 0.35), QPointF(s * 0.65, s * 0.65));
    p.drawLine(QPointF(s * 0.65, s * 0.35), QPointF(s * 0.35, s * 0.65));
}

QPixmap drawSymbol(Symbol symbol, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined until filled, and the area around the shape has to
    // stay see-through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The inset leaves room for the pen, which is centred on the edge: at 16 pixels the circle
    // starts at 1.28 and its 1.28 wide outline reaches out to 0.64, so nothing is cut off.
    const QRectF circle(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    const QPen outline(color, s * 0.08);
    switch (symbol) {
        case Symbol::checkmarkCircle:
            p.setPen(outline);
            p.drawEllipse(circle);
            drawCheck(p, s, color);
            break;
        case Symbol::checkmarkCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(circle);
            drawCheck(p, s, Qt::white);
            break;
        case Symbol::xmarkCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(circle);
            drawCross(p, s, Qt::white);
            break;
        case Symbol::infoCircle:
            p.setPen(outline);
            p.drawEllipse(circle);
            p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.5, s * 0.45), QPointF(s * 0.5, s * 0.72));
            // With a round cap, a point comes out as a dot as wide as the pen.
            p.drawPoint(QPointF(s * 0.5, s * 0.3));
            break;
        case Symbol::warningTriangle: {
            p.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolygon(QPolygonF({{s * 0.5, s * 0.1}, {s * 0.92, s * 0.88}, {s * 0.08, s * 0.88}}));
            p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
            p.drawPoint(QPointF(s * 0.5, s * 0.75));
            break;
        }
        case Symbol::xmarkOctagon: {
            QPolygonF octagon;
            for (int i = 0; i < 8; ++i) {
                // Starting at 22.5 degrees puts flat sides, not corners, at the top, bottom, left
                // and right.
                const double a = (22.5 + 45.0 * i) * 3.14159265358979 / 180.0;
                octagon << QPointF(s * 0.5 + s * 0.44 * std::cos(a), s * 0.5 + s * 0.44 * std::sin(a));
            }
            p.setPen(outline);
            p.drawPolygon(octagon);
            drawCross(p, s, color);
            break;
        }
        case Symbol::lock: {
            p.setPen(QPen(color, s * 0.09));
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
            // this is the upper half of the ellipse. The two lines below carry its ends down to
            // the body at 0.45.
            p.drawArc(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.45), 0, 180 * 16);
            p.drawLine(QPointF(s * 0.3, s * 0.32), QPointF(s * 0.3, s * 0.45));
            p.drawLine(QPointF(s * 0.7, s * 0.32), QPointF(s * 0.7, s * 0.45));
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(s * 0.18, s * 0.45, s * 0.64, s * 0.45), s * 0.08, s * 0.08);
            break;
        }
        case Symbol::circle:
            p.setPen(outline);
            p.drawEllipse(circle);
            break;
        case Symbol::circleInsetFilled:
            p.setPen(outline);
            p.drawEllipse(circle);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.4));
            break;
        case Symbol::chevronRight:
            p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({{s * 0.4, s * 0.28}, {s * 0.62, s * 0.5}, {s * 0.4, s * 0.72}}));
            break;
        case Symbol::pauseCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(circle);
            p.setBrush(Qt::white);
            p.drawRect(QRectF(s * 0.36, s * 0.3, s * 0.1, s * 0.4));
            p.drawRect(QRectF(s * 0.54, s * 0.3, s * 0.1, s * 0.4));
            break;
        case Symbol::stopCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(circle);
            p.setBrush(Qt::white);
            p.drawRect(QRectF(s * 0.34, s * 0.34, s * 0.32, s * 0.32));
            break;
        case Symbol::archiveBox: {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(s * 0.06, s * 0.12, s * 0.88, s * 0.2), s * 0.04, s * 0.04);
            p.drawRoundedRect(QRectF(s * 0.12, s * 0.36, s * 0.76, s * 0.52), s * 0.05, s * 0.05);
            p.setBrush(Qt::white);
            p.drawRoundedRect(QRectF(s * 0.36, s * 0.46, s * 0.28, s * 0.08), s * 0.03, s * 0.03);
            break;
        }
    }
    return pixmap;
}

}  // namespace

// The larger pixmap is drawn afresh rather than scaled up, so its edges stay sharp. The default
// size gives 16 and 32 pixels, and QIcon picks the one that suits the request.
QIcon symbolIcon(Symbol symbol, const QColor& color, int size) {
    QIcon icon;
    icon.addPixmap(drawSymbol(symbol, color, size));
    icon.addPixmap(drawSymbol(symbol, color, size * 2));
    return icon;
}

}  // namespace tolvane
