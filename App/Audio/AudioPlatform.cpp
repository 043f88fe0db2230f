/*
 * Supplies the platform side of the audio model: uptime read from CLOCK_MONOTONIC, Qt timers for
 * repeating ticks and for one-shot waits that can be cancelled, logind sleep notifications guarded
 * by a delay inhibitor, and the microphone permission. One-shot waits stay in pending_ under their
 * handle until they fire or are cancelled, and whichever happens first removes the entry. The
 * sleep watcher takes an inhibitor when it is built and again after each wake, and gives it up in
 * readyForSleep so the suspend can go ahead.
 */
#include "AudioPlatform.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <cmath>
#include <ctime>

double SystemAudioClock::uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds plus nanoseconds as a fraction, e.g. 12 s and 500,000,000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SystemAudioClock::repeat(double seconds, std::function<void()> tick) {
    // Parented to the clock and never stored, so it repeats until the clock is destroyed and
    // cannot be cancelled.
    auto* timer = new QTimer(this);
    // Rounded to whole milliseconds, e.g. 0.25 s becomes 250 ms and 0.0004 s becomes 0.
    timer->setInterval(static_cast<int>(std::lround(seconds * 1000)));
    connect(timer, &QTimer::timeout, this, std::move(tick));
    timer->start();
}

AudioClock::Handle SystemAudioClock::after(double seconds, std::function<void()> fire) {
    // Pre-increment, so the first handle is 1 and 0 stays invalid.
    const Handle handle = ++next_;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(std::lround(seconds * 1000)));
    connect(timer, &QTimer::timeout, this, [this, handle, fire = std::move(fire)] {
        // The entry is removed before fire runs, so cancel(handle) from inside fire or afterwards
        // finds nothing; deleteLater is used because the timer is still emitting.
        if (auto it = pending_.find(handle); it != pending_.end()) {
            it->second->deleteLater();
            pending_.erase(it);
        }
        fire();
    });
    pending_[handle] = timer;
    timer->start();
    return handle;
}

void SystemAudioClock::cancel(Handle handle) {
    if (auto it = pending_.find(handle); it != pending_.end()) {
        // Stopping before the deferred delete keeps the timer from firing in between.
        it->second->stop();
        it->second->deleteLater();
        pending_.erase(it);
    }
}

namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

LogindSleepWatcher::LogindSleepWatcher(QObject* parent)
    : LogindSleepWatcher(QDBusConnection::systemBus(), parent) {}

LogindSleepWatcher::LogindSleepWatcher(const QDBusConnection& bus, QObject* parent)
    : SleepWatcher(parent), bus_(bus) {
    // With no bus, neither the signal nor an inhibitor is set up.
    if (!bus_.isConnected()) {
        return;
    }
    bus_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                 this, SLOT(prepareForSleep(bool)));
    takeInhibitor();
}

void LogindSleepWatcher::takeInhibitor() {
    // At most one inhibitor is held, so a call made while one is held does nothing.
    if (inhibitor_.isValid()) {
        return;
    }
    QDBusMessage inhibit = QDBusMessage::createMethodCall(
        kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    // The inhibitor's what, who, why and mode; "delay" holds the sleep off without blocking it.
    inhibit << QStringLiteral("sleep") << QStringLiteral("Quorvane")
            << QStringLiteral("Stopping the microphone") << QStringLiteral("delay");
    // Asked without blocking: the answer arrives on the main event loop.
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(inhibit), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // Checked again on arrival because two requests can be in flight, e.g. one from
        // construction and one from a wake; the first valid reply is kept and later ones are
        // dropped.
        if (reply.isValid() && !inhibitor_.isValid()) {
            inhibitor_ = reply.value();
        }
        w->deleteLater();
    });
}

void LogindSleepWatcher::readyForSleep() {
    // Closing our copy of the descriptor releases the delay lock.
    inhibitor_ = QDBusUnixFileDescriptor();
}

void LogindSleepWatcher::prepareForSleep(bool sleeping) {
    if (sleeping) {
        emit willSleep();
    } else {
        // The previous inhibitor was released in readyForSleep before the sleep, so a new one is
        // needed for the next one.
        takeInhibitor();
        emit didWake();
    }
}

MicrophoneAuthorization systemMicrophoneAuthorization() {
    return MicrophoneAuthorization::Authorized;
}
