/*
 * Watches logind on the D-Bus system bus for sleep and resume. While awake it holds a delay
 * inhibitor, which gives the application time to stop the microphone before the system suspends.
 * `readyForSleep` drops the inhibitor so the suspend can go on, and resume takes a new one before
 * `didWake` is emitted.
 */
#include "SleepWatcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

LogindSleepWatcher::LogindSleepWatcher(QObject* parent)
    : LogindSleepWatcher(QDBusConnection::systemBus(), parent) {}

LogindSleepWatcher::LogindSleepWatcher(const QDBusConnection& bus, QObject* parent)
    : SleepWatcher(parent), bus_(bus) {
    // Without a connected bus, no signal is subscribed to and no inhibitor is taken, so the
    // watcher stays silent.
    if (!bus_.isConnected()) {
        return;
    }
    bus_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                 this, SLOT(prepareForSleep(bool)));
    takeInhibitor();
}

void LogindSleepWatcher::takeInhibitor() {
    if (inhibitor_.isValid()) {
        return;
    }
    QDBusMessage inhibit = QDBusMessage::createMethodCall(
        kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    // Inhibit's arguments are what is held (sleep), who holds it, why, and the mode; "delay" only
    // postpones the sleep.
    inhibit << QStringLiteral("sleep") << QStringLiteral("Quorvane")
            << QStringLiteral("Stopping the microphone") << QStringLiteral("delay");
    // Asked without blocking: the answer arrives on the main event loop.
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(inhibit), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // If two requests overlap, the first valid reply is kept; a later one is not stored.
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
        // The inhibitor was released before sleeping, so a new one is taken for the next suspend.
        takeInhibitor();
        emit didWake();
    }
}
