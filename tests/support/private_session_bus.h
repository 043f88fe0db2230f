// A message bus of the test's own: a dbus-daemon with the session configuration, started for
// one test and killed after it, so that stand-in services never meet the desktop's.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

class PrivateSessionBus {
  public:
    ~PrivateSessionBus() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
    }

    // Whether dbus-daemon is installed at all (a test without it is skipped).
    static bool available() {
        return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
    }

    // Starts the daemon; its address, or an empty text when it did not come up.
    QString start() {
        daemon_.start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted() ||
            !QTest::qWaitFor([this] { return daemon_.canReadLine(); }, 10000)) {
            return {};
        }
        return QString::fromUtf8(daemon_.readLine()).trimmed();
    }

  private:
    QProcess daemon_;
};
