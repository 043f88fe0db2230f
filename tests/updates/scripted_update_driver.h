// An automatic update driver whose answers the test sets and whose calls it counts.
#pragma once

#include "ReleaseUpdates.h"

namespace quorvane::updates::testing {

class ScriptedUpdateDriver final : public AutomaticUpdateDriving {
  public:
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyDownloadsUpdates() const override { return automatic; }
    void setAutomaticallyDownloadsUpdates(bool value) override {
        if (!locked) {
            automatic = value;
        }
    }
    bool start() override {
        ++starts;
        return startSucceeds;
    }
    void checkForUpdates() override { ++userChecks; }
    void checkForUpdateInformation() override { ++backgroundChecks; }

    bool canCheck = false;
    bool automatic = false;
    bool locked = false;  // refuses every change of its setting
    bool startSucceeds = false;
    int starts = 0;
    int userChecks = 0;
    int backgroundChecks = 0;
};

}  // namespace quorvane::updates::testing
