#pragma once

// The clock and its timers as the audio model needs them, injectable so that tests drive it.

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>

// Time as the audio model reads it: seconds of uptime for the health tracker, a repeating timer
// for the polls and cancellable one-shot waits for recovery restarts. Main thread only.
class AudioClock {
  public:
    using Handle = std::uint64_t;  // 0 is never a valid handle

    virtual ~AudioClock() = default;

    // Monotonic seconds; only differences matter.
    virtual double uptime() = 0;
    // Runs `tick` every `seconds` until the clock is destroyed.
    virtual void repeat(double seconds, std::function<void()> tick) = 0;
    // Runs `fire` once after `seconds`, unless cancelled first.
    virtual Handle after(double seconds, std::function<void()> fire) = 0;
    virtual void cancel(Handle handle) = 0;
};

// The system's clocks on the main event loop: uptime and the repeating timer on the monotonic
// clock (which stands still while the system sleeps); one-shot waits on the boot-time clock,
// which keeps counting through sleep.
class SystemAudioClock final : public QObject, public AudioClock {
  public:
    using QObject::QObject;
    ~SystemAudioClock() override;

    double uptime() override;
    void repeat(double seconds, std::function<void()> tick) override;
    Handle after(double seconds, std::function<void()> fire) override;
    void cancel(Handle handle) override;

  private:
    struct Wait {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
    };
    void finish(Handle handle);

    Handle next_ = 0;
    std::map<Handle, Wait> pending_;
};
