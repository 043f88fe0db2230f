// The desktop window as the shell routes to it.
#include <QWidget>

#include "DesktopWindowController.h"
#include "ShellWindows.h"

namespace {

// Adapts DesktopWindowController to DesktopWindowHost. It owns the controller and forwards each
// query and action to it.
class DesktopWindow final : public DesktopWindowHost {
  public:
    DesktopWindow(AudioAppModel& model, SetupModel& setup,
                  quorvane::updates::ReleaseUpdates& updates, QSettings& settings,
                  std::function<void()> showSetup, std::function<void()> quit)
        : controller_(model, setup, updates, settings, std::move(showSetup)) {
        // showSetup goes into the controller's constructor; quit is attached afterwards as the
        // controller's onQuit.
        controller_.onQuit = std::move(quit);
        // Reads the host's onVisibilityChange at each call, so a handler the shell assigns after
        // construction still receives the controller's notices. The lambda captures this; the
        // controller that holds it is a member and ends with this object.
        controller_.onVisibilityChange = [this] {
            if (onVisibilityChange) {
                onVisibilityChange();
            }
        };
    }

    bool isPresented() const override { return controller_.isPresented(); }
    bool controlsVisible() const override { return controller_.controlsVisible(); }
    void show() override { controller_.show(); }
    void refreshVisibility() override { controller_.refreshVisibility(); }
    void close() override {
        // Does nothing while the controller has no window. Otherwise it calls the window's
        // close(), the same path as a user closing it.
        if (QWidget* window = controller_.window()) {
            window->close();
        }
    }

  private:
    DesktopWindowController controller_;
};

}  // namespace

std::unique_ptr<DesktopWindowHost> makeDesktopWindowHost(AudioAppModel& model, SetupModel& setup,
                                                         quorvane::updates::ReleaseUpdates& updates,
                                                         QSettings& settings,
                                                         std::function<void()> showSetup,
                                                         std::function<void()> quit) {
    return std::make_unique<DesktopWindow>(model, setup, updates, settings, std::move(showSetup),
                                           std::move(quit));
}
