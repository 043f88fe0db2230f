#pragma once

#include <QDir>

// Renders the desktop window's pages at its minimum and at a large size, and the states with
// warnings, notes and the removal confirmation, into DIR/desktop-*.png.
bool saveDesktopWindowShots(const QDir& dir);
