#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "AudioClock.h"
#include "MicrophoneAuthorization.h"

class AudioAppModel;
class QSettings;
class QTimer;

// What the first-run setup needs of the desktop: the microphone permission, the login item, the
// virtual microphone's driver and the trash. The real one lives in SetupSystem.cpp; tests give
// their own. Every call is made on the main thread; the two completions may run on any thread.
class SetupSystem {
  public:
    enum class LoginItemStatus {
        NotRegistered = 0,
        Enabled = 1,
        RequiresApproval = 2,
        NotFound = 3
    };

    virtual ~SetupSystem() = default;

    virtual MicrophoneAuthorization authorizationStatus() = 0;
    // Shows the system's prompt where one exists; `done` runs once, on any thread.
    virtual void requestAccess(std::function<void()> done) = 0;
    virtual bool openPrivacySettings() = 0;

    virtual LoginItemStatus loginItemStatus() = 0;
    // Each answers the error's description, or nothing on success.
    virtual std::optional<QString> registerLoginItem() = 0;
    virtual std::optional<QString> unregisterLoginItem() = 0;
    // Whether this copy runs from its install prefix (only an installed copy registers itself).
    virtual bool runsFromInstallLocation() = 0;

    // Where the installed driver lives (a file or folder); shown by the settings page.
    virtual QString driverPath() = 0;
    virtual bool driverInstalled() = 0;
    // Whether the driver's installer ships with this copy.
    virtual bool driverPackageAvailable() = 0;
    // Hands the installer over; false when it could not be opened.
    virtual bool openDriverPackage() = 0;
    // Moves the driver to the trash; `done` runs once, on any thread, with the error's
    // description or nothing.
    virtual void recycleDriver(std::function<void(std::optional<QString>)> done) = 0;
};

// The first-run setup's state and actions: permission, virtual microphone driver, launch at login
// and the finishing step that waits until the cleaned microphone runs. Refreshes itself once a
// second. Main thread only; every property notifies only when its value changes.
class SetupModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(MicrophoneAuthorization permission READ permission NOTIFY permissionChanged)
    Q_PROPERTY(
        bool requestingPermission READ requestingPermission NOTIFY requestingPermissionChanged)
    Q_PROPERTY(
        bool loginRequiresApproval READ loginRequiresApproval NOTIFY loginRequiresApprovalChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(std::optional<QString> loginError READ loginError NOTIFY loginErrorChanged)
    Q_PROPERTY(bool driverInstalled READ driverInstalled NOTIFY driverInstalledChanged)
    Q_PROPERTY(bool removingDriver READ removingDriver NOTIFY removingDriverChanged)
    Q_PROPERTY(
        bool driverRestartRequired READ driverRestartRequired NOTIFY driverRestartRequiredChanged)
    Q_PROPERTY(std::optional<QString> driverError READ driverError NOTIFY driverErrorChanged)
    Q_PROPERTY(bool finishing READ finishing NOTIFY finishingChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

  public:
    static constexpr const char* kOnboardingCompletedKey = "onboardingCompleted_2_3";
    static constexpr const char* kLaunchAtLoginKey = "launchAtLogin";
    static constexpr const char* kShowControlsAtLaunchKey = "showControlsAtLaunch";

    // `audio` and `settings` are kept, not owned, and must outlive the model. `clock` drives the
    // one-second refresh and the finishing wait (null: the system's clock).
    SetupModel(AudioAppModel& audio, std::shared_ptr<SetupSystem> system, QSettings& settings,
               AudioClock* clock = nullptr, QObject* parent = nullptr);
    ~SetupModel() override;

    // Whether setup has been completed (the saved key; absent means no).
    static bool onboardingCompleted(QSettings& settings);

    AudioAppModel& audio() const { return audio_; }
    SetupSystem& system() const { return *system_; }
    MicrophoneAuthorization permission() const { return permission_; }
    bool requestingPermission() const { return requestingPermission_; }
    bool loginRequiresApproval() const { return loginRequiresApproval_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    std::optional<QString> loginError() const { return loginError_; }
    bool driverInstalled() const { return driverInstalled_; }
    bool removingDriver() const { return removingDriver_; }
    bool driverRestartRequired() const { return driverRestartRequired_; }
    std::optional<QString> driverError() const { return driverError_; }
    bool finishing() const { return finishing_; }
    std::optional<QString> error() const { return error_; }
    QString driverPath() const;
    // What Done needs besides not finishing: microphone access, the virtual microphone and the
    // audio model's resolved microphone among the listed ones.
    bool readyToFinish() const;
    // Whether the audio model's resolved microphone is among the listed ones.
    static bool selectedMicrophoneListed(const AudioAppModel& audio);

    // Called once setup has finished (installed by the application).
    std::function<void()> onFinish;

    void refresh();
    void requestPermission();
    void openPrivacySettings();
    void installDriver();
    void uninstallDriver();
    void setLaunchAtLogin(bool enabled);
    void applyDefaultLaunchAtLogin();
    void finishSetup();

  signals:
    void permissionChanged();
    void requestingPermissionChanged();
    void loginRequiresApprovalChanged();
    void launchAtLoginChanged();
    void loginErrorChanged();
    void driverInstalledChanged();
    void removingDriverChanged();
    void driverRestartRequiredChanged();
    void driverErrorChanged();
    void finishingChanged();
    void errorChanged();

  private:
    template <typename T>
    void assign(T& field, T value, void (SetupModel::*changed)());
    void scheduleWaitPass(double delay, int pass);
    void waitForMicrophone(int pass);
    void endWait();

    AudioAppModel& audio_;
    std::shared_ptr<SetupSystem> system_;
    QSettings& settings_;
    AudioClock* clock_ = nullptr;
    std::unique_ptr<AudioClock> ownClock_;

    MicrophoneAuthorization permission_{};
    bool requestingPermission_ = false;
    bool loginRequiresApproval_ = false;
    bool launchAtLogin_ = false;
    std::optional<QString> loginError_;
    bool driverInstalled_ = false;
    bool removingDriver_ = false;
    bool driverRestartRequired_ = false;
    std::optional<QString> driverError_;
    bool finishing_ = false;
    std::optional<QString> error_;

    // The finishing wait: its next pass on the clock, and whether the audio model reported a
    // failure since the wait began.
    AudioClock::Handle waitPass_ = 0;
    bool freshAudioError_ = false;
    QMetaObject::Connection audioErrorWatch_;
};
