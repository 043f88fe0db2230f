/*
 * Runs the two possible ends of a quit against each other: the worker's stop callback and the
 * clock's time limit. Whichever fires first sets ended_ and writes the settings; the other then
 * returns without acting.
 */
#include "ApplicationQuit.h"

#include "AudioAppModel.h"
#include "AudioControlling.h"

namespace quorvane::shell {

ApplicationQuit::ApplicationQuit(AudioAppModel& model, AudioControlling& worker,
                                 QSettings& settings, AudioClock& clock, Hooks hooks)
    : model_(model),
      worker_(worker),
      settings_(settings),
      clock_(clock),
      hooks_(std::move(hooks)) {}

// Clearing the pending timer here keeps the clock from calling back into a destroyed object.
ApplicationQuit::~ApplicationQuit() {
    *alive_ = false;
    if (limit_ != 0) {
        clock_.cancel(limit_);
    }
}

void ApplicationQuit::quit() {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    if (hooks_.hideInterface) {
        hooks_.hideInterface();
    }
    model_.setDesiredRunning(false);
    settings_.sync();

    // Both callbacks hold only a weak copy of alive_, which expires once this object is destroyed,
    // so a late callback returns without touching its members.
    const std::weak_ptr<bool> alive = alive_;
    worker_.stop([this, alive] {
        if (alive.expired() || ended_) {
            return;
        }
        ended_ = true;
        // The engine stopped first, so the time limit is cancelled and abandon can never run.
        clock_.cancel(limit_);
        limit_ = 0;
        settings_.sync();
        if (hooks_.finish) {
            hooks_.finish();
        }
    });
    limit_ = clock_.after(kTimeLimitSeconds, [this, alive] {
        if (alive.expired() || ended_) {
            return;
        }
        ended_ = true;
        // The timer has already fired; zeroing the handle keeps the destructor from cancelling it
        // again.
        limit_ = 0;
        settings_.sync();
        if (hooks_.abandon) {
            hooks_.abandon();
        }
    });
}

}  // namespace quorvane::shell
