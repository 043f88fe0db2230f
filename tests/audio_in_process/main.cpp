// Runs the application's audio control over the engine built into this test program, inside one
// QCoreApplication (no display): the engine, the application's own calls of the object model and
// the test share one simulated host, which the tests change as a user would (unplugging a
// microphone). Settings go to a private folder, never the user's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvaneTests"));
    QCoreApplication::setApplicationName(QStringLiteral("audio_in_process_tests"));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
