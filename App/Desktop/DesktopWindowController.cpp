#include "DesktopWindowController.h"

DesktopWindowController::~DesktopWindowController() = default;
