// The first-run setup window in the states a user meets, over an audio model whose polls answer
// at once with fixed devices and a desktop whose answers are fixed: nothing is installed or
// started for real.
#include "setup_window_shots.h"
#include "still_clock.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>

#include "AudioAppModel.h"
#include "AudioControlling.h"
#include "SetupModel.h"
#include "SetupWindowController.h"

namespace {

// Stands in for the audio worker. start never calls back, while update, stop, poll and levels call
// their callback before returning, so a refresh sees the set snapshot at once.
class FixedWorker final : public AudioControlling {
  public:
    // What each poll hands back. It is filled in for every shot before the model is built and
    // refreshed.
    AudioSnapshot snapshot;

    void start(const EngineOptions&, std::function<void(Result)>) override {}  // never answers
    void update(const EngineOptions&, std::function<void(Result)> done) override {
        done(std::nullopt);
    }
    void stop(std::function<void()> done) override { done(); }
    void stopSynchronously() override {}
    void poll(std::function<void(AudioSnapshot)> done) override { done(snapshot); }
    void levels(std::function<void(AudioLevels)> done) override { done({}); }
    void recordRecovery(const QString&, int, int) override {}
    void setDemandHandler(std::function<void()>) override {}
};

// Fixed desktop answers. The driver reports as installed and the login item as not registered, and
// opening settings or the driver package returns false. requestAccess drops its callback, so a
// permission request stays pending.
class FixedDesktop final : public SetupSystem {
  public:
    MicrophoneAuthorization authorization = MicrophoneAuthorization::Authorized;
    // driverPackageAvailable returns this, so false makes installDriver end in the state the
    // missing-installer shot shows.
    bool packageAvailable = true;

    MicrophoneAuthorization authorizationStatus() override { return authorization; }
    void requestAccess(std::function<void()>) override {}  // the prompt stays open
    bool openPrivacySettings() override { return false; }
    LoginItemStatus loginItemStatus() override { return LoginItemStatus::NotRegistered; }
    std::optional<QString> registerLoginItem() override { return std::nullopt; }
    std::optional<QString> unregisterLoginItem() override { return std::nullopt; }
    bool runsFromInstallLocation() override { return false; }
    QString driverPath() override { return {}; }
    bool driverInstalled() override { return true; }
    bool driverPackageAvailable() override { return packageAvailable; }
    bool openDriverPackage() override { return false; }
    void recycleDriver(std::function<void(std::optional<QString>)> done) override {
        done(std::nullopt);
    }
};

// Builds a device with the given display name and uid. The other fields are the same for both
// microphones.
AudioDevice microphone(const char* name, const char* uid) {
    return AudioDevice{name, uid, 48000, 1, true};
}

}  // namespace

bool saveSetupWindowShots(const QDir& dir) {
    // Each row describes one picture: what the worker and desktop answer, then which setup actions
    // run before the window is grabbed.
    struct Shot {
        const char* name;
        bool virtualAvailable;
        bool withMicrophone;
        MicrophoneAuthorization authorization;
        bool requestPermission;
        bool packageAvailable;  // false: pressing Install shows the missing-installer message
        bool finish;
    };
    const Shot shots[] = {
        {"setup-window", false, false, MicrophoneAuthorization::Authorized, false, true, false},
        {"setup-window-ready", true, true, MicrophoneAuthorization::Authorized, false, true, false},
        {"setup-window-finishing", true, true, MicrophoneAuthorization::Authorized, false, true,
         true},
        {"setup-window-permission", false, true, MicrophoneAuthorization::NotDetermined, true,
         false, false},
        {"setup-window-denied", true, true, MicrophoneAuthorization::Denied, false, true, true},
    };
    // Stays true only if every PNG is written. A failed shot does not stop the loop, so the
    // remaining shots are still saved.
    bool ok = true;
    for (const Shot& shot : shots) {
        // Each shot gets a fresh INI file, so settings that one state writes, for example through
        // finishSetup, cannot carry into the next. The directory is removed at the end of each
        // pass.
        QTemporaryDir settingsDir;
        QSettings settings(settingsDir.filePath(QStringLiteral("setup.ini")), QSettings::IniFormat);
        FixedWorker worker;
        worker.snapshot.virtualAvailable = shot.virtualAvailable;
        if (shot.withMicrophone) {
            worker.snapshot.microphones = {microphone("Built-in Microphone", "builtin"),
                                           microphone("USB Headset & Mic <2>", "usb")};
        }
        StillClock clock;
        auto desktop = std::make_shared<FixedDesktop>();
        desktop->authorization = shot.authorization;
        desktop->packageAvailable = shot.packageAvailable;
        AudioAppModel::Environment environment;
        environment.worker = &worker;
        environment.settings = &settings;
        // The lambda holds the shared_ptr, so the audio model reads the same authorization the
        // desktop reports.
        environment.authorization = [desktop] { return desktop->authorization; };
        environment.clock = &clock;
        AudioAppModel audio(environment, false);
        // The worker answers the poll synchronously, so the devices are in the model before
        // SetupModel reads it.
        audio.refresh();
        SetupModel setup(audio, desktop, settings, &clock);
        // The actions run in this order. For example, "setup-window-permission" asks for access
        // while authorization is NotDetermined, which never answers, and then tries installDriver
        // with no package available.
        if (shot.requestPermission) {
            setup.requestPermission();
        }
        if (!shot.packageAvailable) {
            setup.installDriver();
        }
        if (shot.finish) {
            setup.finishSetup();
        }
        // The controller is built after the actions so the window opens on the state they left.
        SetupWindowController controller(setup);
        controller.showWindow();
        // Lets the window lay out and paint before it is grabbed.
        QApplication::processEvents();
        const QString path = dir.filePath(QString::fromUtf8(shot.name) + ".png");
        // save takes the image format from the .png suffix. Failures are reported on stderr.
        const bool saved = controller.window()->grab().save(path);
        std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "could not write",
                     qPrintable(path));
        ok &= saved;
    }
    return ok;
}
