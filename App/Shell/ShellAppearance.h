// The application's dark appearance: Qt's Fusion style with the theme's palette, for every
// window, popup and dialog of the process.
#pragma once

#include <QPalette>

class QApplication;

namespace quorvane::shell {

QPalette darkPalette();
void applyDarkAppearance(QApplication& app);

}  // namespace quorvane::shell
