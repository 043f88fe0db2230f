// Runs the first-run setup tests inside one QApplication on the offscreen platform. Home,
// settings, configuration and data folders (the autostart entry, the driver's state, the trash)
// are private folders, never the user's own; the engine library runs its simulated host.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QUORVANE_AUDIO_HOST", "simulated");
    qunsetenv("QUORVANE_AUDIO_SCENARIO");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvaneTests"));
    QCoreApplication::setApplicationName(QStringLiteral("setup_tests"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
