#pragma once

// Lets GoogleTest print Qt texts and colours readably in failure messages.
#include <QColor>
#include <ostream>

#include "qt_text_printers.h"

inline void PrintTo(const QColor& color, std::ostream* out) {
    *out << color.name(QColor::HexArgb).toStdString();
}
