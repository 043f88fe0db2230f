// The token lookup in the desktop's secret store, on a private session bus of its own (never the
// user's): first without any secret service, then with gnome-keyring holding the token. Locked
// items yield nothing and nothing is ever unlocked or prompted for.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include "HttpsSession.h"
#include "ReleaseUpdates.h"
#include "SecretToken.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using testing::waitUntil;

class PrivateSessionBus {
  public:
    explicit PrivateSessionBus(const TempDir& dir) {
        const auto config = dir / "bus.conf";
        QFile file(QString::fromStdString(config));
        file.open(QIODevice::WriteOnly);
        file.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
            QByteArray::fromStdString(dir.path().string()) +
            "</listen><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        daemon_.start("dbus-daemon", {"--nofork", "--print-address=1",
                                      "--config-file=" + QString::fromStdString(config)});
        if (daemon_.waitForStarted() && waitUntil([&] { return daemon_.canReadLine(); })) {
            address_ = daemon_.readLine().trimmed();
        }
    }
    ~PrivateSessionBus() {
        daemon_.terminate();
        daemon_.waitForFinished();
    }
    const QByteArray& address() const { return address_; }

  private:
    QProcess daemon_;
    QByteArray address_;
};

// Runs a helper program to its end with the given standard input.
// With expectedOutput, a different standard output counts as failure (1).
int run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
        const QByteArray& expectedOutput = {}) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        return -1;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (!expectedOutput.isEmpty() && process.readAllStandardOutput().trimmed() != expectedOutput) {
        return 1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(SecretStoreToken, ReadsAnUnlockedItemAndNeverUnlocksOrPrompts) {
    testing::ensureApplication();
    if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty() ||
        QStandardPaths::findExecutable("secret-tool").isEmpty() ||
        QStandardPaths::findExecutable("gdbus").isEmpty()) {
        GTEST_SKIP() << "gnome-keyring-daemon, secret-tool or gdbus is not installed";
    }
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "data");
    PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().isEmpty());
    // This process and every helper use the private bus and a keyring under the temp folder.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    qputenv("HOME", QByteArray::fromStdString((dir / "home").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").string()));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path().string()));
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");

    // No secret service on the bus: nothing, at once.
    EXPECT_EQ(readSecretStoreToken("team/app"), std::nullopt);

    QProcess keyring;
    keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    ASSERT_TRUE(keyring.waitForStarted());
    keyring.write("test-password");
    keyring.closeWriteChannel();
    const QStringList store = {"store", "--label=Quorvane updates", "service",
                               "audio.opentavik.updates.github", "account"};
    // Ready once the login keyring exists and is unlocked (storing earlier would ask for one).
    ASSERT_TRUE(waitUntil([&] {
        return run("gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets/collection/login", "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                    "Locked"},
                   {}, "(<false>,)") == 0;
    })) << keyring.readAllStandardError().toStdString()
        << keyring.readAllStandardOutput().toStdString();
    ASSERT_EQ(run("secret-tool", store + QStringList{"team/app"}, " ghp_fromKeyring\n"), 0);
    ASSERT_EQ(run("secret-tool", store + QStringList{"team/binary"}, "\xff\xfe"), 0);
    ASSERT_EQ(run("secret-tool",
                  {"store", "--label=other", "service", "another.service", "account", "team/other"},
                  "ghp_elsewhere"),
              0);

    EXPECT_EQ(readSecretStoreToken("team/app"), " ghp_fromKeyring\n");  // as stored
    EXPECT_EQ(readSecretStoreToken("team/missing"), std::nullopt);
    EXPECT_EQ(readSecretStoreToken("team/other"), std::nullopt);   // another service's item
    EXPECT_EQ(readSecretStoreToken("team/binary"), std::nullopt);  // not UTF-8

    // The model's default token source: trimmed and sent to the releases service.
    testing::HttpsTestServer server;
    server.respond("/repos/team/app/releases/latest",
                   testing::CannedResponse::ok(testing::releaseJson("1.0")));
    QSettings settings(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
    ReleaseUpdatesSetup setup;
    setup.repository = "team/app";
    setup.currentVersion = "1.0";
    setup.defaults = &settings;
    setup.session = std::make_shared<HttpsSession>(
        systemUpdateClock(), QList<QSslCertificate>{testing::testCertificate().certificate});
    setup.apiBase = server.url("");
    ReleaseUpdates model(std::move(setup));
    bool done = false;
    model.check(true, 1e9, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(model.checkState(), ReleaseCheckState::upToDate);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer ghp_fromKeyring");

    // Locked: the item is found but its secret is not read, and nothing asks to unlock it.
    ASSERT_EQ(
        run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                      "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                      "[objectpath '/org/freedesktop/secrets/collection/login']"}),
        0);
    EXPECT_EQ(readSecretStoreToken("team/app"), std::nullopt);

    keyring.terminate();
    keyring.waitForFinished();
}

}  // namespace
}  // namespace quorvane::updates
