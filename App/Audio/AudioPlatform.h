#pragma once

// What the audio model needs of the platform, injectable so that tests drive it: the clock and
// its timers, system sleep and wake, and the microphone permission.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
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

// System sleep and wake. willSleep is emitted before the system suspends; the sleep is held off
// until readyForSleep() is called (or the system's own delay runs out). didWake follows resume.
class SleepWatcher : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    // The model has stopped what must not run across the sleep.
    virtual void readyForSleep() {}

  signals:
    void willSleep();
    void didWake();
};

// logind's PrepareForSleep signal, with a delay inhibitor taken while awake, on the system bus
// (or the bus given). Without a bus or logind it never emits.
class LogindSleepWatcher final : public SleepWatcher {
    Q_OBJECT

  public:
    explicit LogindSleepWatcher(QObject* parent = nullptr);
    LogindSleepWatcher(const QDBusConnection& bus, QObject* parent = nullptr);

    // A delay inhibitor is held.
    bool inhibiting() const { return inhibitor_.isValid(); }

    void readyForSleep() override;

  private slots:
    void prepareForSleep(bool sleeping);

  private:
    void takeInhibitor();

    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
};

// Microphone permission, with the platform's status values; 3 is authorized.
enum class MicrophoneAuthorization {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3
};
using AuthorizationQuery = std::function<MicrophoneAuthorization()>;

// A desktop Linux application has no microphone permission to ask for: always authorized.
MicrophoneAuthorization systemMicrophoneAuthorization();
