#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

// The line symbols of the desktop window, drawn as paths so that they stay crisp at every scale:
// a microphone, a gear, a question mark in a circle, a speech bubble and a downward chevron.
namespace DesktopSymbols {

enum class Symbol { mic, gearshape, questionmarkCircle, bubbleLeft, chevronDown };

// Draws `symbol` centred in `box` (as large as its shorter side allows) in `color`.
void draw(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

}  // namespace DesktopSymbols
