/*
 * Draws a fixed set of line symbols with QPainter. draw() fits a 24-unit square into the shorter
 * side of the box, centres it, sets an antialiased, round-capped pen in the given colour with no
 * brush, and hands the painter to one private function per symbol, which draws in 24 × 24 grid
 * coordinates. The painter's state is saved before and restored after, so the caller's transform,
 * pen and brush come back unchanged.
 */
#include "DesktopSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace DesktopSymbols {

namespace {

// Every symbol is drawn on a 24 × 24 grid scaled into the box.
void microphone(QPainter& painter) {
    painter.drawRoundedRect(QRectF(8.5, 2.5, 7, 12), 3.5, 3.5);
    QPainterPath cradle;
    cradle.moveTo(5, 10.5);
    cradle.cubicTo(5, 15, 8, 17.5, 12, 17.5);
    cradle.cubicTo(16, 17.5, 19, 15, 19, 10.5);
    painter.drawPath(cradle);
    painter.drawLine(QPointF(12, 17.5), QPointF(12, 21.5));
    painter.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
}

void gear(QPainter& painter) {
    const QPointF centre(12, 12);
    QPainterPath outline;
    // The outline has kTeeth × 4 = 32 vertices, four per tooth, joined in one closed path.
    constexpr int kTeeth = 8;
    constexpr qreal kOuter = 10.0;
    constexpr qreal kInner = 7.6;
    for (int i = 0; i < kTeeth * 4; ++i) {
        // Each tooth: up the flank, across the top, down the flank, across the root.
        const qreal angle = (i / 4.0) * (360.0 / kTeeth) - 90.0;
        const int phase = i % 4;
        // Phases 1 and 2 sit on the outer radius (the tooth's top) and phases 0 and 3 on the inner
        // radius (its root); each vertex is then turned by its offset in degrees around the
        // tooth's base angle.
        const qreal radius = (phase == 1 || phase == 2) ? kOuter : kInner;
        const qreal offset = phase == 0 ? -11 : phase == 1 ? -7 : phase == 2 ? 7 : 11;
        QTransform turn;
        turn.translate(centre.x(), centre.y());
        turn.rotate(angle + offset);
        const QPointF point = turn.map(QPointF(radius, 0));
        if (i == 0) {
            outline.moveTo(point);
        } else {
            outline.lineTo(point);
        }
    }
    outline.closeSubpath();
    painter.drawPath(outline);
    painter.drawEllipse(centre, 3.2, 3.2);
}

void questionMark(QPainter& painter) {
    painter.drawEllipse(QPointF(12, 12), 10, 10);
    QPainterPath hook;
    hook.moveTo(9, 9.5);
    hook.cubicTo(9, 7.3, 10.4, 6.3, 12, 6.3);
    hook.cubicTo(13.8, 6.3, 15, 7.5, 15, 9.1);
    hook.cubicTo(15, 11.4, 12, 11.8, 12, 14.2);
    painter.drawPath(hook);
    // The dot is filled with the stroke colour rather than stroked, so the pen is cleared for it;
    // save/restore brings back the outline pen and empty brush.
    const QColor dot = painter.pen().color();
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QPointF(12, 17.4), 1.3, 1.3);
    painter.restore();
}

void bubble(QPainter& painter) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(2.5, 3.5, 19, 13.5), 4, 4);
    QPainterPath tail;
    tail.moveTo(6, 16);
    tail.lineTo(5.5, 21);
    tail.lineTo(11, 16);
    // Uniting the box with the tail and simplifying gives one outline, so the seam between them is
    // not stroked.
    painter.drawPath(outline.united(tail).simplified());
}

void chevron(QPainter& painter) {
    QPainterPath path;
    path.moveTo(5, 9);
    path.lineTo(12, 16);
    path.lineTo(19, 9);
    painter.drawPath(path);
}

}  // namespace

void draw(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color) {
    const qreal side = std::min(box.width(), box.height());
    // A box with no width or height draws nothing, which also avoids scaling by zero.
    if (side <= 0) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // For a 40 × 30 box, side is 30: the square starts 5 pixels in from the left and each grid
    // unit becomes 1.25 pixels.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    // The pen width is in grid units and scales with the painter, so 1.7 becomes about 2.1 pixels
    // in a 30-pixel box; the chevron gets the heavier stroke.
    const qreal line = symbol == Symbol::chevronDown ? 2.6 : 1.7;
    painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (symbol) {
        case Symbol::mic:
            microphone(painter);
            break;
        case Symbol::gearshape:
            gear(painter);
            break;
        case Symbol::questionmarkCircle:
            questionMark(painter);
            break;
        case Symbol::bubbleLeft:
            bubble(painter);
            break;
        case Symbol::chevronDown:
            chevron(painter);
            break;
    }
    painter.restore();
}

}  // namespace DesktopSymbols
