// The desktop's Reduce Motion setting on a private message bus, against a stand-in settings
// portal that answers ReadAll and announces SettingChanged; without a portal, KDE's settings
// file. Switches and meters leave their animations out while it asks for less motion.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "DesktopTheme.h"
#include "MotionPreference.h"
#include "private_session_bus.h"

using SettingsGroups = QMap<QString, QVariantMap>;
// Registers the group-to-settings map with Qt's meta-type system so that QVariant and QtDBus can
// carry it. SetUp then adds its D-Bus marshalling, which ReadAll needs for its nested map reply.
Q_DECLARE_METATYPE(SettingsGroups)

namespace {

// Runs the event loop until done returns true, giving up after 10 s. It returns false on timeout
// so that callers can ASSERT on the result instead of hanging.
bool processUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 10000);
}

class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

  public:
    // Group name to key/value map that ReadAll answers from. A test sets it before creating a
    // reader.
    SettingsGroups values;
    // Groups named by the most recent ReadAll call; each call overwrites it.
    QStringList asked;

  public slots:
    // Returns only the requested groups that values holds. Unknown groups are left out, so asking
    // only for unknown groups yields an empty map.
    SettingsGroups ReadAll(const QStringList& groups) {
        asked = groups;
        SettingsGroups answer;
        for (const QString& group : groups) {
            if (values.contains(group)) {
                answer.insert(group, values.value(group));
            }
        }
        return answer;
    }
};

class MotionPreferenceTest : public ::testing::Test {
  protected:
    // The marshalling is registered before any D-Bus traffic, and the test is skipped when no
    // dbus-daemon exists. kdeGlobals only names a file in a fresh temporary folder; nothing
    // creates it unless a test writes it.
    void SetUp() override {
        qDBusRegisterMetaType<SettingsGroups>();
        if (!PrivateSessionBus::available()) {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        address = bus.start();
        ASSERT_FALSE(address.isEmpty());
        ASSERT_TRUE(folder.isValid());
        kdeGlobals = folder.filePath(QStringLiteral("kdeglobals"));
    }
    // Both named connections are dropped so that the next connectToBus with the same name opens a
    // new connection rather than reusing this test's one. The portal's copy is released before its
    // name is disconnected.
    void TearDown() override {
        if (portalConnection) {
            portalConnection.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("reader"));
    }

    // Exports the portal at its path and claims the portal service name on the private bus. Tests
    // call this before creating a reader, so the portal is already present when the reader asks.
    void startPortal() {
        portalConnection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("portal")));
        ASSERT_TRUE(portalConnection->isConnected());
        ASSERT_TRUE(portalConnection->registerObject(QLatin1String(MotionPreference::kPortalPath),
                                                     &portal, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(
            portalConnection->registerService(QLatin1String(MotionPreference::kPortalService)));
    }

    // Emits SettingChanged from the portal's own connection. The value is wrapped in QDBusVariant
    // so that it travels as a D-Bus variant, the way a real portal sends it.
    void announce(const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QLatin1String(MotionPreference::kPortalPath),
            QLatin1String(MotionPreference::kSettingsInterface), QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        portalConnection->send(signal);
    }

    // Each reader uses the connection named "reader". A test must drop the reader and disconnect
    // that name before building another one that should start fresh.
    std::unique_ptr<MotionPreference> reader() {
        return std::make_unique<MotionPreference>(
            QDBusConnection::connectToBus(address, QStringLiteral("reader")), kdeGlobals);
    }

    // Truncating means the file holds exactly text; QFile closes it when it goes out of scope.
    void writeKdeGlobals(const QByteArray& text) {
        QFile file(kdeGlobals);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    PrivateSessionBus bus;
    QString address;
    QTemporaryDir folder;
    QString kdeGlobals;
    FakeSettingsPortal portal;
    // Null until startPortal runs; TearDown uses this to tell whether a portal connection exists.
    std::unique_ptr<QDBusConnection> portalConnection;
};

// For each desktop's key, the value offered by ReadAll sets the initial state, and later
// SettingChanged signals switch it. For example, the KDE factor 0.0 reduces motion and 0.5 turns
// animation back on.
TEST_F(MotionPreferenceTest, EachDesktopsSettingThroughThePortalAndItsChanges) {
    struct Case {
        const char* name;
        QString group;
        QString key;
        QVariant reduce;
        QVariant animate;
    };
    const std::vector<Case> cases = {
        {"standard key", QStringLiteral("org.freedesktop.appearance"),
         QStringLiteral("reduced-motion"), QVariant(1u), QVariant(0u)},
        {"GNOME", QStringLiteral("org.gnome.desktop.interface"),
         QStringLiteral("enable-animations"), QVariant(false), QVariant(true)},
        {"KDE", QStringLiteral("org.kde.kdeglobals.KDE"), QStringLiteral("AnimationDurationFactor"),
         QVariant(0.0), QVariant(0.5)},
    };
    startPortal();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the current case's group is offered, so the result can only come from that
        // desktop's key.
        portal.values = {{c.group, QVariantMap{{c.key, c.reduce}}}};
        auto preference = reader();
        // The reply arrives asynchronously, so nothing is asserted until the reader reports the
        // portal answered.
        ASSERT_TRUE(processUntil([&] { return preference->portalAnswered(); }));
        // contains rather than equality, because the reader may ask for several groups at once.
        EXPECT_TRUE(portal.asked.contains(c.group));
        EXPECT_TRUE(preference->reduceMotion());

        // Followed while running, both ways.
        QSignalSpy changes(preference.get(), &MotionPreference::reduceMotionChanged);
        announce(c.group, c.key, c.animate);
        ASSERT_TRUE(processUntil([&] { return changes.count() == 1; }));
        EXPECT_FALSE(preference->reduceMotion());
        announce(c.group, c.key, c.reduce);
        ASSERT_TRUE(processUntil([&] { return changes.count() == 2; }));
        EXPECT_TRUE(preference->reduceMotion());
        // Someone else's setting and a repeated value change nothing: the next change is the
        // third signal, and it turns the reduction off.
        announce(QStringLiteral("org.gnome.desktop.privacy"), QStringLiteral("remember-app-usage"),
                 QVariant(false));
        announce(c.group, c.key, c.reduce);
        announce(c.group, c.key, c.animate);
        ASSERT_TRUE(processUntil([&] { return changes.count() == 3; }));
        EXPECT_FALSE(preference->reduceMotion());
        // The reader and its named connection go before the next case, so the next reader() gets a
        // new connection and issues a new ReadAll.
        preference.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("reader"));
    }
}

// No portal is started, so portalAnswered stays false and the value comes from the file. The [KDE]
// group's AnimationDurationFactor=0 reduces motion, while the [General] lines play no part in the
// expected result.
TEST_F(MotionPreferenceTest, WithoutAPortalKdesSettingsFileIsReadAndFollowed) {
    writeKdeGlobals("[General]\nColorScheme=BreezeDark\n\n[KDE]\nAnimationDurationFactor=0\n");
    auto preference = reader();
    ASSERT_TRUE(processUntil([&] { return preference->reduceMotion(); }));
    EXPECT_FALSE(preference->portalAnswered());

    // KDE saves by replacing the file.
    QFile::remove(kdeGlobals);
    // A new file appears after the old one was removed. A factor of 1 asks for animation, and the
    // wait covers the asynchronous pick-up.
    writeKdeGlobals("[KDE]\nAnimationDurationFactor=1\n");
    ASSERT_TRUE(processUntil([&] { return !preference->reduceMotion(); }));
}

// The static reduced() follows a preference object parented to the application, and a switch
// created before that object obeys it. It moves its knob at once while motion is reduced and
// animates again once the portal reports animations on.
TEST_F(MotionPreferenceTest, TheInstalledPreferenceStopsTheSwitchesAnimation) {
    startPortal();
    portal.values = {{QStringLiteral("org.gnome.desktop.interface"),
                      QVariantMap{{QStringLiteral("enable-animations"), false}}}};
    DesktopSwitch control;
    control.show();
    EXPECT_FALSE(MotionPreference::reduced());
    // Parented to the application but deleted explicitly at the end, after which reduced() is
    // expected to read false again.
    auto* preference =
        new MotionPreference(QDBusConnection::connectToBus(address, QStringLiteral("reader")),
                             kdeGlobals, QCoreApplication::instance());
    ASSERT_TRUE(processUntil([&] { return preference->reduceMotion(); }));
    EXPECT_TRUE(MotionPreference::reduced());
    control.setChecked(true);
    EXPECT_FALSE(control.animating());
    // With no animation, the knob is already at its end position, 1.0.
    EXPECT_EQ(control.knobPosition(), 1.0);

    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
             QVariant(true));
    ASSERT_TRUE(processUntil([&] { return !preference->reduceMotion(); }));
    control.setChecked(false);
    EXPECT_TRUE(control.animating());
    delete preference;
    EXPECT_FALSE(MotionPreference::reduced());
}

}  // namespace

#include "motion_preference_test.moc"
