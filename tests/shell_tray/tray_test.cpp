// The tray icon on a real X server: a status area (trayer) that starts after the application,
// as panels often do after the login items; the icon arrives in it; a click on the icon opens
// the quick controls next to it, and a second click closes them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include "../setup/setup_fakes.h"
#include "MenuBarController.h"
#include "QuickControlsPanel.h"

using quorvane::shell::LaunchOptions;
using quorvane::shell::MenuBarController;

namespace {

void clickAt(const QPoint& point) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QString::number(point.x()),
                   QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")});
    // The click is delivered to this process, so the event loop runs while xdotool does.
    ASSERT_TRUE(processUntil([&] { return xdotool.state() == QProcess::NotRunning; }));
    ASSERT_EQ(xdotool.exitCode(), 0);
}

class TrayTest : public SetupFixture {
  protected:
    void TearDown() override {
        if (trayer.state() != QProcess::NotRunning) {
            trayer.terminate();
            trayer.waitForFinished(5000);
        }
    }

    QProcess trayer;
};

TEST_F(TrayTest, ALateStatusAreaGetsTheIconAndAClickTogglesTheQuickControls) {
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    settings.get()->setValue(SetupModel::kOnboardingCompletedKey, true);
    makeSetup();
    TrayStatusItem tray;
    ASSERT_FALSE(tray.available()) << "no status area yet";

    MenuBarController::Parts parts;
    parts.model = audio.get();
    parts.setup = setup.get();
    parts.settings = settings.get();
    parts.statusItem = &tray;
    MenuBarController controller(std::move(parts),
                                 LaunchOptions::parse({"quorvane", "--login-launch"}));
    controller.launch();
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.showsDesktopAtLaunch());

    // The panel comes up after us, at the top right of the screen.
    trayer.start(QStringLiteral("trayer"),
                 {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                  "--SetDockType", "false", "--SetPartialStrut", "false"});
    ASSERT_TRUE(trayer.waitForStarted());
    ASSERT_TRUE(processUntil([&] { return tray.available(); }));
    // Embedded: the icon sits in the panel at the top right.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect panel(screen.center().x(), 0, screen.width() / 2, 40);
    ASSERT_TRUE(processUntil([&] { return panel.contains(tray.geometry()); }))
        << "icon at " << tray.geometry().x() << "," << tray.geometry().y();

    // A panel reports the icon's place before its embedding window takes clicks; on a loaded
    // machine the first click can land on the panel itself. A panel that sizes itself to its
    // icons also moves them once more after the first report, so every attempt asks where the
    // icon is now. Only a click the icon never heard is repeated, so a slow but delivered click
    // cannot toggle the controls twice.
    QSignalSpy activations(&tray, &StatusItem::activated);
    QRect icon;
    for (int attempt = 0; attempt < 3 && activations.isEmpty(); ++attempt) {
        icon = tray.geometry();
        clickAt(icon.center());
        processUntil([&] { return !activations.isEmpty(); });
    }
    ASSERT_EQ(activations.size(), 1) << "clicked at " << icon.center().x() << ","
                                     << icon.center().y() << "; the icon is at "
                                     << tray.geometry().x() << "," << tray.geometry().y();
    ASSERT_TRUE(processUntil([&] { return controller.popoverShown(); }));
    EXPECT_TRUE(audio->quickControlsVisible());
    const QRect popover = controller.popover()->frameGeometry();
    EXPECT_EQ(popover.size(), QSize(344, 290));
    EXPECT_TRUE(screen.contains(popover));
    // Below the icon of a panel at the top, and reaching towards it.
    EXPECT_GE(popover.top(), icon.bottom());
    EXPECT_LE(popover.top() - icon.bottom(), 40);
    EXPECT_LE(popover.left(), icon.center().x());
    EXPECT_GE(popover.right(), icon.center().x());

    // A second click on the icon closes the quick controls and does not open them again.
    clickAt(icon.center());
    ASSERT_TRUE(processUntil([&] { return !controller.popoverShown(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.popoverShown());
    EXPECT_FALSE(audio->quickControlsVisible());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QApplication::setOrganizationName(QStringLiteral("QuorvaneTests"));
    QApplication::setApplicationName(QStringLiteral("shell_tray_tests"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
