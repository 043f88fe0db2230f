// Runs the audio-control tests inside one QCoreApplication (no display). Settings go to a
// private folder, never the user's own. The engine library's simulated host plays a call in
// progress unless the environment names another scenario.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QUORVANE_AUDIO_SCENARIO")) {
        qputenv("QUORVANE_AUDIO_SCENARIO",
                QUORVANE_TEST_DATA_DIR "/scenarios/call_in_progress.json");
    }
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvaneTests"));
    QCoreApplication::setApplicationName(QStringLiteral("audio_tests"));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
