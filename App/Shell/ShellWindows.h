// The two windows the shell routes between, as the shell sees them: the desktop window and the
// first-run setup window. Both are created on first need, kept for the life of the process, and
// only hidden when closed.
#pragma once

#include <functional>
#include <memory>

class AudioAppModel;
class QSettings;
class SetupModel;
namespace quorvane::updates {
class ReleaseUpdates;
}

class DesktopWindowHost {
  public:
    virtual ~DesktopWindowHost() = default;

    // Called whenever isPresented() or controlsVisible() may have changed.
    std::function<void()> onVisibilityChange;

    // The user has the window open.
    virtual bool isPresented() const = 0;
    // The window is on screen and not minimised.
    virtual bool controlsVisible() const = 0;
    // Shows, raises and refits it.
    virtual void show() = 0;
    virtual void refreshVisibility() = 0;
    // Closes it as the user would (it stays available for the next show()).
    virtual void close() = 0;
};

class SetupWindowHost {
  public:
    virtual ~SetupWindowHost() = default;

    // Called when the window closes.
    std::function<void()> onClose;

    // Shows the window, raises it and gives it the focus.
    virtual void show() = 0;
    virtual bool isVisible() const = 0;
    virtual void close() = 0;
};

// The real setup window (SetupWindowController) behind the shell's view of it; its Ctrl+Q calls
// `quit`.
std::unique_ptr<SetupWindowHost> makeSetupWindowHost(SetupModel& setup, std::function<void()> quit);
// The real desktop window (DesktopWindowController) behind the shell's view of it; its Ctrl+Q
// calls `quit`.
std::unique_ptr<DesktopWindowHost> makeDesktopWindowHost(AudioAppModel& model, SetupModel& setup,
                                                         quorvane::updates::ReleaseUpdates& updates,
                                                         QSettings& settings,
                                                         std::function<void()> showSetup,
                                                         std::function<void()> quit);
