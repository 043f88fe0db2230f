// Quitting the desktop application without freezing it: the interface goes away at once, the
// engine is asked to stop on the control queue (behind a start that may still be running), and
// the application ends when it has stopped, or after a time limit whatever the engine does.
// Settings are written to disk before either end.
#pragma once

#include <QSettings>
#include <functional>

#include "AudioClock.h"

class AudioAppModel;
class AudioControlling;

namespace quorvane::shell {

class ApplicationQuit {
  public:
    static constexpr double kTimeLimitSeconds = 3.0;

    struct Hooks {
        std::function<void()> hideInterface;
        // The engine has stopped: leave the event loop.
        std::function<void()> finish;
        // The engine did not stop in time: end the process as it is.
        std::function<void()> abandon;
    };

    // Everything is kept, not owned, and must outlive this object.
    ApplicationQuit(AudioAppModel& model, AudioControlling& worker, QSettings& settings,
                    AudioClock& clock, Hooks hooks);
    ~ApplicationQuit();

    // Starts quitting; later calls (a second signal, the power button again) change nothing.
    void quit();
    bool quitting() const { return quitting_; }

  private:
    AudioAppModel& model_;
    AudioControlling& worker_;
    QSettings& settings_;
    AudioClock& clock_;
    Hooks hooks_;
    bool quitting_ = false;
    bool ended_ = false;
    AudioClock::Handle limit_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvane::shell
