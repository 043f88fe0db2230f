// The desktop window as a user meets it, over an audio model whose worker answers at once with
// fixed devices and levels, a setup model over a desktop whose answers are fixed and an update
// model over a fixed driver: nothing is installed, started or checked for real. The
// compatibility section reads the simulated driver.
#include "desktop_window_shots.h"
#include "still_clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <cstdio>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "AudioControlling.h"
#include "DesktopCompatibilitySection.h"
#include "DesktopPanel.h"
#include "DesktopSettingsPanel.h"
#include "DesktopWindowController.h"
#include "MicrophoneCompatibility.h"
#include "ReleaseUpdates.h"
#include "SetupModel.h"

namespace {

using quorvane::updates::AutomaticUpdateDriving;
using quorvane::updates::ReleaseUpdates;
using quorvane::updates::ReleaseUpdatesSetup;

// Answers every request on the next turn of the event loop, as the real worker does from its
// queue.
class FixedWorker final : public AudioControlling {
  public:
    AudioSnapshot snapshot;
    Result updateResult;

    void start(const EngineOptions&, std::function<void(Result)> done) override {
        later([done] { done(std::nullopt); });
    }
    void update(const EngineOptions&, std::function<void(Result)> done) override {
        later([done, result = updateResult] { done(result); });
    }
    void stop(std::function<void()> done) override { later(done); }
    void stopSynchronously() override {}
    void poll(std::function<void(AudioSnapshot)> done) override {
        later([done, copy = snapshot] { done(copy); });
    }
    void levels(std::function<void(AudioLevels)> done) override {
        later([done] { done({0.42f, 0.18f, true}); });
    }
    void recordRecovery(const QString&, int, int) override {}
    void setDemandHandler(std::function<void()>) override {}

  private:
    static void later(std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                  Qt::QueuedConnection);
    }
};

class FixedDesktop final : public SetupSystem {
  public:
    bool installed = true;
    std::optional<QString> loginFailure;

    MicrophoneAuthorization authorizationStatus() override {
        return MicrophoneAuthorization::Authorized;
    }
    void requestAccess(std::function<void()> done) override { done(); }
    bool openPrivacySettings() override { return false; }
    LoginItemStatus loginItemStatus() override { return status_; }
    std::optional<QString> registerLoginItem() override {
        if (!loginFailure) {
            status_ = LoginItemStatus::Enabled;
        }
        return loginFailure;
    }
    std::optional<QString> unregisterLoginItem() override {
        status_ = LoginItemStatus::NotRegistered;
        return std::nullopt;
    }
    bool runsFromInstallLocation() override { return false; }
    QString driverPath() override { return QStringLiteral("/tmp/quorvane-driver"); }
    bool driverInstalled() override { return installed; }
    bool driverPackageAvailable() override { return true; }
    bool openDriverPackage() override { return false; }
    void recycleDriver(std::function<void(std::optional<QString>)> done) override {
        installed = false;
        done(std::nullopt);
    }

  private:
    LoginItemStatus status_ = LoginItemStatus::NotRegistered;
};

class FixedDriver final : public AutomaticUpdateDriving {
  public:
    bool starts = true;
    bool canCheckForUpdates() const override { return true; }
    bool automaticallyDownloadsUpdates() const override { return automatic_; }
    void setAutomaticallyDownloadsUpdates(bool value) override { automatic_ = value; }
    bool start() override { return starts; }
    void checkForUpdates() override {}
    void checkForUpdateInformation() override {}

  private:
    bool automatic_ = true;
};

AudioDevice microphone(const char* name, const char* uid, bool isDefault) {
    return AudioDevice{name, uid, 48000, 1, isDefault};
}

// Runs the event loop for a moment: meters take their first reading, the compatibility section
// its first read of the driver.
void settle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool save(QWidget* widget, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    const bool ok = widget->grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write",
                 qPrintable(path));
    return ok;
}

// One desktop window over its own models.
struct Scene {
    FixedWorker worker;
    StillClock clock;
    QSettings settings{QSettings::IniFormat, QSettings::UserScope,
                       QStringLiteral("QuorvaneScreenshots"), QStringLiteral("desktop")};
    std::shared_ptr<FixedDesktop> desktop = std::make_shared<FixedDesktop>();
    std::unique_ptr<AudioAppModel> audio;
    std::unique_ptr<SetupModel> setup;
    std::unique_ptr<ReleaseUpdates> updates;
    std::unique_ptr<DesktopWindowController> window;

    // `driverStarts`: the update driver starts; `updatesConfigured` false: there is no update
    // driver and no repository, as in a build without update settings.
    explicit Scene(bool driverStarts = true, bool updatesConfigured = true) {
        settings.clear();
        worker.snapshot.microphones = {microphone("MacroPhone USB Condenser", "usb", false),
                                       microphone("Built-in Microphone", "builtin", true)};
        worker.snapshot.virtualAvailable = true;
        AudioStats healthy;  // what a running engine reports
        healthy.state = "processing";
        worker.snapshot.stats = healthy;
        AudioAppModel::Environment environment;
        environment.worker = &worker;
        environment.settings = &settings;
        environment.clock = &clock;
        audio = std::make_unique<AudioAppModel>(environment, false);
        setup = std::make_unique<SetupModel>(*audio, desktop, settings, &clock);
        ReleaseUpdatesSetup config;
        config.currentVersion = QStringLiteral("2.3.1");
        config.defaults = &settings;
        if (updatesConfigured) {
            auto driver = std::make_unique<FixedDriver>();
            driver->starts = driverStarts;
            config.automaticDriver = std::move(driver);
        }
        updates = std::make_unique<ReleaseUpdates>(std::move(config));
        updates->start();
        window =
            std::make_unique<DesktopWindowController>(*audio, *setup, *updates, settings, [] {});
        // The engine runs and the window is on screen, so the meters are live.
        audio->setDesiredRunning(true);
        audio->refresh();
        window->show();
        audio->setDesktopControlsVisible(true);
        audio->setControlsVisible(true);
    }

    bool shoot(const QDir& dir, DesktopPage page, QSize size, const QString& name) {
        window->panel()->setPage(page);
        window->window()->resize(size);
        settle();
        return save(window->window(), dir, name);
    }
};

}  // namespace

bool saveDesktopWindowShots(const QDir& dir) {
    bool ok = true;
    const struct {
        DesktopPage page;
        const char* name;
    } pages[] = {{DesktopPage::microphone, "microphone"},
                 {DesktopPage::settings, "settings"},
                 {DesktopPage::help, "help"}};
    const QSize minimum(DesktopWindowController::kMinimumContentWidth,
                        DesktopWindowController::kMinimumContentHeight);
    const QSize large(1600, 1000);
    {
        Scene scene;
        for (const auto& page : pages) {
            ok &= scene.shoot(dir, page.page, minimum,
                              QStringLiteral("desktop-%1-minimum").arg(page.name));
            ok &= scene.shoot(dir, page.page, large,
                              QStringLiteral("desktop-%1-large").arg(page.name));
        }
    }
    {
        // Everything the microphone page warns about at once: the saved microphone unplugged,
        // a refused update, a Test Mode failure.
        Scene scene;
        settle();
        scene.audio->selectMicrophone(QStringLiteral("usb"));
        settle();
        scene.worker.snapshot.microphones.erase(scene.worker.snapshot.microphones.begin());
        scene.worker.snapshot.monitorError =
            "Select headphones or a physical speaker as your audio output before using Test Mode.";
        scene.worker.updateResult = QStringLiteral("restart_required: microphone changed");
        scene.audio->refresh();
        settle();
        scene.audio->setStudioVoiceEnabled(true);
        scene.audio->setTestModeEnabled(true);
        ok &= scene.shoot(dir, DesktopPage::microphone, minimum,
                          QStringLiteral("desktop-microphone-warnings"));
    }
    {
        // A build without update settings: the settings page's usual state for a new user.
        Scene scene(true, false);
        ok &= scene.shoot(dir, DesktopPage::settings, minimum,
                          QStringLiteral("desktop-settings-unconfigured"));
        // Right after removing the virtual microphone.
        scene.setup->uninstallDriver();
        scene.worker.snapshot.virtualAvailable = false;
        scene.audio->refresh();
        ok &= scene.shoot(dir, DesktopPage::settings, minimum,
                          QStringLiteral("desktop-settings-removed"));
    }
    {
        // A long saved microphone that is unplugged, while another one is captured.
        Scene scene;
        settle();
        scene.worker.snapshot.microphones.insert(
            scene.worker.snapshot.microphones.begin(),
            microphone("USB Headset Microphone with a Very Long Name", "headset", false));
        scene.audio->refresh();
        settle();
        scene.audio->selectMicrophone(QStringLiteral("headset"));
        settle();
        scene.worker.snapshot.microphones.erase(scene.worker.snapshot.microphones.begin());
        scene.audio->refresh();
        settle();
        ok &= scene.shoot(dir, DesktopPage::microphone, minimum,
                          QStringLiteral("desktop-microphone-unavailable"));
    }
    {
        // The virtual microphone removed while noise cancellation is on.
        Scene scene;
        settle();
        scene.worker.snapshot.virtualAvailable = false;
        scene.audio->refresh();
        settle();
        ok &= scene.shoot(dir, DesktopPage::microphone, minimum,
                          QStringLiteral("desktop-microphone-no-virtual"));
    }
    {
        // The settings page's notes: a refused login item, a removal waiting for a restart
        // beside an installer that did not open, an update driver that did not start.
        Scene scene(false);
        scene.desktop->loginFailure = QStringLiteral("The autostart folder is read-only.");
        scene.setup->setLaunchAtLogin(true);
        scene.setup->uninstallDriver();
        scene.setup->installDriver();
        ok &= scene.shoot(dir, DesktopPage::settings, minimum,
                          QStringLiteral("desktop-settings-notes"));
    }
    {
        Scene scene;
        scene.window->panel()->setPage(DesktopPage::settings);
        scene.window->window()->resize(minimum);
        settle();
        auto* uninstall = scene.window->window()->findChild<QAbstractButton*>("uninstall-driver");
        if (uninstall) {
            uninstall->click();
        }
        settle();
        auto* settingsPage = scene.window->window()->findChild<DesktopSettingsPanel*>();
        if (settingsPage && settingsPage->confirmation()) {
            ok &= save(settingsPage->confirmation(), dir,
                       QStringLiteral("desktop-uninstall-confirmation"));
            settingsPage->confirmation()->reject();
        } else {
            std::fprintf(stderr, "no removal confirmation to render\n");
            ok = false;
        }
    }
    return ok;
}
