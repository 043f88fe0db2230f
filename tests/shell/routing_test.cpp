// The launch and the routing between the tray icon, the quick controls, the setup window and the
// desktop window: the first-run gate, the desktop window one event-loop turn after launch (never
// at a login launch), finishing setup, reopening, the tray icon's appearance, the visibility the
// audio model is told, and the diagnostics files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>

#include "../setup/setup_fakes.h"
#include "DesktopTheme.h"
#include "MenuBarController.h"
#include "QuickControlsPanel.h"
#include "StatusItem.h"
#include "shell_fakes.h"
#include "shell_fixture.h"

using quorvane::shell::LaunchOptions;
using quorvane::shell::MenuBarController;
using quorvane::updates::ReleaseUpdates;
using quorvane::updates::ReleaseUpdatesSetup;

namespace {

class RoutingTest : public ShellFixture {
  protected:
    void SetUp() override {
        makeModel();
        setup = std::make_unique<SetupModel>(*model, system, *settings.get(), &clock);
        ReleaseUpdatesSetup updateSetup;
        updateSetup.currentVersion = QStringLiteral("1.0");
        updateSetup.defaults = settings.get();
        updateSetup.automaticDriver = std::make_unique<LoggingUpdateDriver>(log);
        updates = std::make_unique<ReleaseUpdates>(std::move(updateSetup));
    }

    MenuBarController& launch(QStringList arguments = {}) {
        MenuBarController::Parts parts;
        parts.model = model.get();
        parts.setup = setup.get();
        parts.updates = updates.get();
        parts.settings = settings.get();
        parts.statusItem = &tray;
        parts.makeDesktopWindow = [this](std::function<void()> showSetup) {
            ++desktopWindowsMade;
            openSetup = std::move(showSetup);
            auto window = std::make_unique<FakeDesktopWindow>(log);
            desktop = window.get();
            return window;
        };
        parts.makeSetupWindow = [this] {
            ++setupWindowsMade;
            auto window = std::make_unique<FakeSetupWindow>(log);
            setupWindow = window.get();
            return window;
        };
        parts.quit = [this] { log.push_back("quit"); };
        parts.diagnosticsDirectory = diagnostics.path();
        parts.cursorPosition = [] { return QPoint(300, 300); };
        arguments.prepend("quorvane");
        controller =
            std::make_unique<MenuBarController>(std::move(parts), LaunchOptions::parse(arguments));
        controller->launch();
        return *controller;
    }

    void completeSetup() { settings.get()->setValue(SetupModel::kOnboardingCompletedKey, true); }

    // The audio model with a listed, selected microphone and the virtual microphone.
    void microphoneReady() { poll({microphone("builtin", "Built-in Microphone", true)}); }

    bool fileWritten(const char* name) const { return QFile::exists(diagnostics.filePath(name)); }
    QJsonObject readFile(const char* name) const {
        QFile file(diagnostics.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    EventLog log;
    std::shared_ptr<FakeSetupSystem> system = std::make_shared<FakeSetupSystem>();
    std::unique_ptr<SetupModel> setup;
    std::unique_ptr<ReleaseUpdates> updates;
    FakeStatusItem tray;
    QTemporaryDir diagnostics;
    std::unique_ptr<MenuBarController> controller;
    FakeDesktopWindow* desktop = nullptr;
    FakeSetupWindow* setupWindow = nullptr;
    std::function<void()> openSetup;
    int desktopWindowsMade = 0;
    int setupWindowsMade = 0;
};

TEST_F(RoutingTest, IncompleteSetupOverridesEveryFlag) {
    for (const char* flag : {"", "--background", "--login-launch", "--setup", "--diagnostics"}) {
        SCOPED_TRACE(flag);
        log.clear();
        setupWindow = nullptr;
        launch(QString::fromUtf8(flag).isEmpty() ? QStringList() : QStringList{flag});
        QCoreApplication::processEvents();

        EXPECT_EQ(log, EventLog{"setup.show"});
        EXPECT_FALSE(model->desiredRunning());
        EXPECT_FALSE(updates->automaticStarted());
        EXPECT_EQ(desktop, nullptr);
        EXPECT_FALSE(fileWritten(MenuBarController::kStartupFileName));
        EXPECT_EQ(tray.shows, 1);  // the tray icon stands before the gate

        // The tray icon, the desktop window's requests and a reopen all lead to setup.
        setupWindow->visible = false;
        tray.click();
        EXPECT_TRUE(setupWindow->visible);
        EXPECT_FALSE(controller->popoverShown());
        controller->showDesktopWindow();
        controller->handleMessage("reopen");
        EXPECT_EQ(desktop, nullptr);
        tray.shows = 0;
    }
}

TEST_F(RoutingTest, TheDesktopWindowOpensOneTurnAfterLaunchUnlessAtLoginOrInTheBackground) {
    struct Case {
        const char* flag;
        bool trayAvailable;
        bool desktop;
    };
    const Case cases[] = {
        {"", true, true},
        {"", false, true},
        {"--background", true, false},
        // Without a tray nothing else would show the application.
        {"--background", false, true},
        // A login launch waits for the panel to bring the tray.
        {"--login-launch", true, false},
        {"--login-launch", false, false},
    };
    completeSetup();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + (c.trayAvailable ? " with tray" : " without tray"));
        desktop = nullptr;
        log.clear();
        tray.available_ = c.trayAvailable;
        launch(QString::fromUtf8(c.flag).isEmpty() ? QStringList() : QStringList{c.flag});

        EXPECT_TRUE(model->desiredRunning());
        EXPECT_TRUE(updates->automaticStarted());
        EXPECT_EQ(desktop, nullptr) << "never inside the launch itself";
        QCoreApplication::processEvents();
        EXPECT_EQ(desktop != nullptr, c.desktop);
        EXPECT_EQ(controller->showsDesktopAtLaunch(), c.desktop);
        EXPECT_EQ(setupWindow, nullptr);
    }
}

TEST_F(RoutingTest, SetupAfterCompletionWaitsForTheUserBeforeStartingAnything) {
    completeSetup();
    launch({"--setup"});
    QCoreApplication::processEvents();
    EXPECT_EQ(log, EventLog{"setup.show"});
    EXPECT_FALSE(model->desiredRunning());
    EXPECT_FALSE(updates->automaticStarted());

    // Closed without finishing: the quick controls and the desktop window work, the audio does
    // not start.
    setupWindow->close();
    EXPECT_FALSE(controller->setupVisible());
    tray.click();
    EXPECT_TRUE(controller->popoverShown());
    controller->showDesktopWindow();
    EXPECT_TRUE(desktop->presented);
    EXPECT_FALSE(controller->popoverShown());
    EXPECT_FALSE(model->desiredRunning());
}

TEST_F(RoutingTest, FinishingSetupClosesItStartsUpdatesAndAudioThenOpensTheDesktopWindow) {
    system->loginStatus = SetupSystem::LoginItemStatus::NotRegistered;
    launch();
    microphoneReady();
    log.clear();

    setup->finishSetup();
    clock.advance(0);
    microphoneReady();
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    worker.answerStart();
    microphoneReady();
    clock.advance(0.1);

    EXPECT_EQ(log, (EventLog{"setup.close", "updates.start", "desktop.show"}));
    EXPECT_TRUE(model->desiredRunning());
    EXPECT_FALSE(controller->setupVisible());
    // Launch at login is on by default once setup completes, and the completion is on disk.
    EXPECT_EQ(system->registrations, 1);
    EXPECT_TRUE(settings.get()->value(SetupModel::kLaunchAtLoginKey).toBool());
    QSettings onDisk(settings.path(), QSettings::IniFormat);
    EXPECT_TRUE(onDisk.value(SetupModel::kOnboardingCompletedKey).toBool());
}

TEST_F(RoutingTest, LaunchAtLoginDefaultOnlyWhenNoChoiceIsStored) {
    completeSetup();
    settings.get()->setValue(SetupModel::kLaunchAtLoginKey, false);
    launch();
    EXPECT_EQ(system->registrations, 0);
    EXPECT_EQ(system->loginStatus, SetupSystem::LoginItemStatus::NotRegistered);
}

TEST_F(RoutingTest, TheTrayIconTogglesTheQuickControlsAndTheModelHearsWhatIsShown) {
    completeSetup();
    launch({"--background"});
    EXPECT_FALSE(model->controlsVisible());

    tray.click();
    ASSERT_TRUE(controller->popoverShown());
    EXPECT_TRUE(model->quickControlsVisible());
    EXPECT_TRUE(model->controlsVisible());
    EXPECT_EQ(controller->popover()->size(), QSize(344, 290));

    tray.click();
    EXPECT_FALSE(controller->popoverShown());
    EXPECT_FALSE(model->quickControlsVisible());
    EXPECT_FALSE(model->controlsVisible());

    // With the desktop window on screen, closing the popover keeps the controls visible;
    // opening the desktop window from the popover closes the popover.
    tray.click();
    controller->popover()->panel()->openButton()->click();
    EXPECT_FALSE(controller->popoverShown());
    EXPECT_TRUE(model->desktopControlsVisible());
    EXPECT_TRUE(model->controlsVisible());
    EXPECT_FALSE(model->quickControlsVisible());
    desktop->minimise();
    EXPECT_FALSE(model->controlsVisible());

    // The power button asks the application to quit.
    tray.click();
    controller->popover()->panel()->quitButton()->click();
    EXPECT_EQ(log.back(), "quit");
}

TEST_F(RoutingTest, ClosingOnlyHidesAndTheSameWindowsComeBack) {
    completeSetup();
    launch();
    QCoreApplication::processEvents();
    ASSERT_NE(desktop, nullptr);
    desktop->close();
    EXPECT_FALSE(model->desktopControlsVisible());
    controller->handleMessage("reopen");
    EXPECT_TRUE(desktop->presented);
    EXPECT_EQ(desktopWindowsMade, 1);

    // The desktop window's "Open Setup", a second launch with "--setup", and a reopen while
    // setup is on screen all raise the one setup window.
    openSetup();
    setupWindow->close();
    controller->handleMessage("setup");
    controller->handleMessage("reopen");
    EXPECT_EQ(setupWindowsMade, 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "setup.show"), 3);
}

TEST_F(RoutingTest, BecomingActiveWithSetupIncompleteReopensSetup) {
    launch();
    setupWindow->close();
    controller->applicationBecameActive();
    EXPECT_TRUE(setupWindow->visible);

    completeSetup();
    setupWindow->close();
    controller->applicationBecameActive();
    EXPECT_FALSE(setupWindow->visible);
}

TEST_F(RoutingTest, TheTrayIconShowsTheStateAndFollowsTheLanguage) {
    completeSetup();
    launch({"--background"});
    ASSERT_FALSE(tray.appearances.empty());
    EXPECT_FALSE(tray.appearances.back().bright);

    run();
    EXPECT_TRUE(tray.appearances.back().bright);
    EXPECT_EQ(tray.appearances.back().toolTip, QStringLiteral("Quorvane — Noise cancellation on"));

    // Switched off: dimmed. Unchanged state is not set again.
    model->setMicrophoneEnabled(false);
    EXPECT_FALSE(tray.appearances.back().bright);
    const size_t sets = tray.appearances.size();
    poll(lastDevices);
    EXPECT_EQ(tray.appearances.size(), sets);

    // A language change alone redraws the tooltip; the prefix is never translated.
    for (const char* code : {"ja", "ar", "de"}) {
        SCOPED_TRACE(code);
        AppLanguage::shared().set(code);
        const QString tip = tray.appearances.back().toolTip;
        EXPECT_TRUE(tip.startsWith(QStringLiteral("Quorvane — ")));
        EXPECT_NE(tip, QStringLiteral("Quorvane — Noise cancellation off"));
    }
}

// The icon is drawn for panels of either brightness: on a white and on a black panel it holds
// pixels far from the panel's colour, bright or dimmed, at every size a tray asks for.
TEST(TrayIcon, StandsOutOnLightAndDarkPanels) {
    for (const bool bright : {true, false}) {
        const QIcon icon = TrayStatusItem::icon(bright);
        for (const int size : {16, 22, 32}) {
            for (const QColor panel : {QColor(Qt::white), QColor(Qt::black)}) {
                SCOPED_TRACE(testing::Message() << "bright " << bright << ", size " << size
                                                << ", panel " << panel.name().toStdString());
                QImage shown(size, size, QImage::Format_ARGB32);
                shown.fill(panel);
                QPainter painter(&shown);
                painter.drawPixmap(0, 0, icon.pixmap(QSize(size, size)));
                painter.end();
                int standing = 0;
                for (int y = 0; y < size; ++y) {
                    for (int x = 0; x < size; ++x) {
                        const int difference = std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb()));
                        standing += difference > 100 ? 1 : 0;
                    }
                }
                EXPECT_GE(standing, size * size / 10);
            }
        }
    }
}

TEST_F(RoutingTest, DiagnosticsFilesOnlyWithTheFlag) {
    completeSetup();
    launch({"--background"});
    tray.click();
    EXPECT_FALSE(fileWritten(MenuBarController::kStartupFileName));
    EXPECT_FALSE(fileWritten(MenuBarController::kPanelStateFileName));

    launch({"--login-launch", "--diagnostics"});
    const QJsonObject startup = readFile(MenuBarController::kStartupFileName);
    EXPECT_EQ(startup.keys(),
              (QStringList{"automatic_audio", "launch_at_login_status", "login_error",
                           "login_launch", "show_controls_at_launch"}));
    EXPECT_TRUE(startup["login_launch"].toBool());
    EXPECT_FALSE(startup["show_controls_at_launch"].toBool());
    // Written after the launch-at-login default registered the login item.
    EXPECT_EQ(startup["launch_at_login_status"].toInt(), 1);

    tray.click();
    const QJsonObject panel = readFile(MenuBarController::kPanelStateFileName);
    EXPECT_TRUE(panel["visible"].toBool());
    EXPECT_TRUE(panel["controls_visible"].toBool());
    EXPECT_FALSE(panel["desktop_visible"].toBool());
    EXPECT_GT(panel["checked_at"].toDouble(), 1.7e9);
}

}  // namespace
