#pragma once

#include <QDir>

// Renders the setup window in its main states into DIR/setup-window*.png.
bool saveSetupWindowShots(const QDir& dir);
