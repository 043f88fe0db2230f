// The setup window as the shell routes to it.
#include <QWidget>

#include "SetupWindowController.h"
#include "ShellWindows.h"

namespace {

class SetupWindow final : public SetupWindowHost {
  public:
    explicit SetupWindow(SetupModel& setup) : controller_(setup) {
        controller_.onClose = [this] {
            if (onClose) {
                onClose();
            }
        };
    }

    void show() override { controller_.showWindow(); }
    bool isVisible() const override {
        return controller_.window() != nullptr && controller_.window()->isVisible();
    }
    void close() override {
        if (isVisible()) {
            controller_.window()->close();
        }
    }

  private:
    SetupWindowController controller_;
};

}  // namespace

std::unique_ptr<SetupWindowHost> makeSetupWindowHost(SetupModel& setup) {
    return std::make_unique<SetupWindow>(setup);
}
