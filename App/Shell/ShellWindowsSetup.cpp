// The setup window as the shell routes to it.
#include <QWidget>

#include "SetupWindowController.h"
#include "ShellWindows.h"

namespace {

class SetupWindow final : public SetupWindowHost {
  public:
    // The controller gets the setup model, and quit becomes the controller's onQuit.
    SetupWindow(SetupModel& setup, std::function<void()> quit) : controller_(setup) {
        controller_.onQuit = std::move(quit);
        // Reads the host's onClose at each call, so a handler set later by the shell still runs.
        controller_.onClose = [this] {
            if (onClose) {
                onClose();
            }
        };
    }

    void show() override { controller_.showWindow(); }
    bool isVisible() const override {
        // A controller without a window counts as not visible.
        return controller_.window() != nullptr && controller_.window()->isVisible();
    }
    void close() override {
        // Only a window on screen is closed; otherwise the call does nothing.
        if (isVisible()) {
            controller_.window()->close();
        }
    }

  private:
    SetupWindowController controller_;
};

}  // namespace

std::unique_ptr<SetupWindowHost> makeSetupWindowHost(SetupModel& setup,
                                                     std::function<void()> quit) {
    return std::make_unique<SetupWindow>(setup, std::move(quit));
}
