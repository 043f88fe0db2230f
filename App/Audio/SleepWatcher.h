#pragma once

// Injectable, so that tests drive sleep and wake without logind.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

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
