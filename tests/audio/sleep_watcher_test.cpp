// The logind sleep watcher on a private message bus, against a stand-in login manager that hands
// out delay inhibitors and announces PrepareForSleep.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QSignalSpy>

#include "SleepWatcher.h"
#include "audio_fakes.h"
#include "private_session_bus.h"

namespace {

// ExportAllSlots in SetUp makes each public slot callable over the bus under the interface named
// in Q_CLASSINFO.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

  public:
    // Closes the read ends still held, so no pipe descriptors outlive a test.
    ~FakeLoginManager() override {
        for (int fd : readEnds) {
            ::close(fd);
        }
    }

    // One read end per Inhibit call, in call order; a test counts calls by its size.
    std::vector<int> readEnds;  // the manager's side of each inhibitor
    QStringList modes;

  public slots:
    // Each call records "what:mode" and returns the write end of a new pipe, which the caller
    // holds as its inhibitor.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&,
                                    const QString& mode) {
        modes << what + QLatin1Char(':') + mode;
        int fds[2];
        if (::pipe(fds) != 0) {
            // On pipe failure an invalid descriptor is returned and nothing is added to readEnds.
            return {};
        }
        readEnds.push_back(fds[0]);
        QDBusUnixFileDescriptor handed(fds[1]);  // keeps its own copy
        ::close(fds[1]);
        return handed;
    }
};

// True once every holder of the inhibitor's write end has closed it.
bool released(int readEnd) {
    // A zero timeout keeps poll from blocking. With a writer still open and no data, poll returns
    // 0; a readable end whose read returns 0 bytes means end of file.
    pollfd p{readEnd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::read(readEnd, &byte, 1) == 0;
}

class LogindSleepWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped when no private bus can be run; TearDown then finds manager empty.
        if (!PrivateSessionBus::available()) {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        address = bus.start();
        ASSERT_FALSE(address.isEmpty());
        manager = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("login-manager")));
        ASSERT_TRUE(manager->isConnected());
        // The service name and object path let the watcher's calls reach the member login.
        ASSERT_TRUE(manager->registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(manager->registerObject(QStringLiteral("/org/freedesktop/login1"), &login,
                                            QDBusConnection::ExportAllSlots));
    }
    void TearDown() override {
        if (manager) {
            manager.reset();
            // Connections opened by name stay registered until dropped by name, so both names are
            // freed for the next test.
            QDBusConnection::disconnectFromBus(QStringLiteral("login-manager"));
            QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
        }
    }

    void announce(bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        // true announces going to sleep, false announces waking.
        signal << sleeping;
        manager->send(signal);
    }

    // Members are destroyed in reverse order, so the connection and login object go before the bus
    // they use.
    PrivateSessionBus bus;
    QString address;
    FakeLoginManager login;
    std::unique_ptr<QDBusConnection> manager;
};

TEST_F(LogindSleepWatcherTest, HoldsSleepUntilReadyAndTakesANewDelayLockAfterWake) {
    LogindSleepWatcher watcher(QDBusConnection::connectToBus(address, QStringLiteral("watcher")));
    // The watcher asks for its delay lock on its own, and processUntil pumps events until that
    // reply arrives.
    ASSERT_TRUE(processUntil([&] { return watcher.inhibiting(); }));
    EXPECT_EQ(login.modes, QStringList{QStringLiteral("sleep:delay")});
    ASSERT_EQ(login.readEnds.size(), 1u);
    EXPECT_FALSE(released(login.readEnds[0]));

    QSignalSpy sleeps(&watcher, &SleepWatcher::willSleep);
    QSignalSpy wakes(&watcher, &SleepWatcher::didWake);
    announce(true);
    ASSERT_TRUE(processUntil([&] { return sleeps.count() == 1; }));
    EXPECT_FALSE(released(login.readEnds[0])) << "the sleep waits for the model";
    watcher.readyForSleep();
    EXPECT_FALSE(watcher.inhibiting());
    // The read end reports end of file right after readyForSleep, with no event processing in
    // between, so the watcher drops its descriptor synchronously.
    EXPECT_TRUE(released(login.readEnds[0]));

    announce(false);
    ASSERT_TRUE(processUntil([&] { return wakes.count() == 1; }));
    ASSERT_TRUE(processUntil([&] { return watcher.inhibiting(); }));
    // After the wake the watcher calls Inhibit again, so a second pipe exists.
    EXPECT_EQ(login.readEnds.size(), 2u);
}

}  // namespace

#include "sleep_watcher_test.moc"
