// Runs the desktop window tests inside one QApplication on the offscreen platform, with two
// screens side by side: a large one first and, to its right, one smaller than the window's
// minimum size. Settings and the desktop's folders go to private folders, never the user's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "AppLanguage.h"

namespace {

// The offscreen platform cannot raise a window or pass on size hints, and says so at every show.
QtMessageHandler previousHandler = nullptr;
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support "))) {
        return;
    }
    previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    const QString screens = home.filePath(QStringLiteral("screens.json"));
    QFile layout(screens);
    if (layout.open(QIODevice::WriteOnly)) {
        layout.write(R"({"screens": [
            {"name": "Large", "x": 0, "y": 0, "width": 1600, "height": 1000},
            {"name": "Small", "x": 1600, "y": 0, "width": 900, "height": 560}]})");
        layout.close();
    }
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toUtf8());
    qputenv("QUORVANE_AUDIO_HOST", "simulated");
    QStandardPaths::setTestModeEnabled(true);
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    QApplication::setOrganizationName(QStringLiteral("QuorvaneTests"));
    QApplication::setApplicationName(QStringLiteral("desktop_tests"));
    previousHandler = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    AppLanguage::shared().set(QStringLiteral("en"));
    return RUN_ALL_TESTS();
}
