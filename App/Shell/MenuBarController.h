// The application's delegate: runs the launch once the models exist, routes between the tray
// icon with its quick controls, the first-run setup window and the desktop window, and tells the
// audio model which control surfaces are on screen. Main thread only; lives as long as the
// process.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "LaunchOptions.h"
#include "ShellWindows.h"
#include "StatusItem.h"

class AudioAppModel;
class QuickControlsPopover;
class SetupModel;

namespace quorvane::updates {
class ReleaseUpdates;
}

namespace quorvane::shell {

class MenuBarController : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kStartupFileName = "open-tavik-startup.json";
    static constexpr const char* kPanelStateFileName = "open-tavik-panel-state.json";

    // What the controller works with. The models, the settings and the status item are kept,
    // not owned, and must outlive it.
    struct Parts {
        AudioAppModel* model = nullptr;
        SetupModel* setup = nullptr;
        updates::ReleaseUpdates* updates = nullptr;
        QSettings* settings = nullptr;
        StatusItem* statusItem = nullptr;
        // Build the windows on first need; `showSetup` is what the desktop window's "Open Setup"
        // calls.
        std::function<std::unique_ptr<DesktopWindowHost>(std::function<void()> showSetup)>
            makeDesktopWindow;
        std::function<std::unique_ptr<SetupWindowHost>()> makeSetupWindow;
        // Ends the application (the power button of the quick controls).
        std::function<void()> quit;
        // Where the diagnostics files go (with "--diagnostics").
        QString diagnosticsDirectory;
        // The pointer's position, where the popover opens when the tray gives no geometry.
        std::function<QPoint()> cursorPosition;
    };

    MenuBarController(Parts parts, LaunchOptions options, QObject* parent = nullptr);
    ~MenuBarController() override;

    // The launch once the models exist: the tray icon and its live appearance, the first-run
    // gate, then launch at login, update checking, the audio and (one event-loop turn later) the
    // desktop window.
    void launch();

    // Routing.
    void showDesktopWindow();
    void showSetupWindow();
    void toggleControls();
    void showPopover();
    void closePopover();
    // Another launch asked this copy to come forward ("reopen") or to open setup ("setup").
    void handleMessage(const QString& message);
    void reopen();
    // The application became the active one.
    void applicationBecameActive();
    // Hides every window and the popover (before quitting).
    void hideInterface();

    bool setupCompleted() const;
    bool setupVisible() const { return setupVisible_; }
    bool popoverShown() const;
    QuickControlsPopover* popover() const { return popover_; }
    DesktopWindowHost* desktopWindow() const { return desktopWindow_.get(); }
    SetupWindowHost* setupWindow() const { return setupWindow_.get(); }
    // Whether the launch decided to show the desktop window.
    bool showsDesktopAtLaunch() const { return showDesktopAtLaunch_; }

  private:
    void setupFinished();
    void setupWindowClosed();
    void desktopVisibilityChanged();
    void syncVisibility();
    void writePanelState();
    void writeStartupState();
    void updateStatusIcon();

    Parts parts_;
    LaunchOptions options_;
    QuickControlsPopover* popover_ = nullptr;
    std::unique_ptr<DesktopWindowHost> desktopWindow_;
    std::unique_ptr<SetupWindowHost> setupWindow_;
    bool setupVisible_ = false;
    bool showDesktopAtLaunch_ = false;
    std::optional<StatusIconAppearance> appearance_;
};

}  // namespace quorvane::shell
