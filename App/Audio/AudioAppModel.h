#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AudioClock.h"
#include "AudioControlling.h"
#include "AudioHealth.h"
#include "AudioTypes.h"
#include "MicrophoneAuthorization.h"
#include "SleepWatcher.h"

class QSettings;

// The application's single audio state. Every control surface reads it and changes it only
// through its writable properties and its operations; it drives the engine through the worker
// only. It polls once a second, resolves the microphone, starts and stops the engine as
// `desiredRunning`, the permission, the virtual microphone and system sleep allow, judges the
// running engine's health and restarts it after a growing back-off. Main thread only.
//
// Every property notifies only when its value changes, except `stats` and `health`, which
// notify at every write.
class AudioAppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<AudioDevice> microphones READ microphones NOTIFY microphonesChanged)
    Q_PROPERTY(QString selectedMicrophoneUID READ selectedMicrophoneUID NOTIFY
                   selectedMicrophoneUIDChanged)
    Q_PROPERTY(QString microphoneSelectionUID READ microphoneSelectionUID NOTIFY
                   microphoneSelectionUIDChanged)
    Q_PROPERTY(QString preferredMicrophoneName READ preferredMicrophoneName NOTIFY
                   preferredMicrophoneNameChanged)
    Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled WRITE setMicrophoneEnabled NOTIFY
                   microphoneEnabledChanged)
    Q_PROPERTY(bool studioVoiceEnabled READ studioVoiceEnabled NOTIFY studioVoiceEnabledChanged)
    Q_PROPERTY(QString studioVoiceProfile READ studioVoiceProfile WRITE setStudioVoiceProfile NOTIFY
                   studioVoiceProfileChanged)
    Q_PROPERTY(QString performanceMode READ performanceMode WRITE setPerformanceMode NOTIFY
                   performanceModeChanged)
    Q_PROPERTY(bool testModeEnabled READ testModeEnabled NOTIFY testModeEnabledChanged)
    Q_PROPERTY(std::optional<QString> monitorError READ monitorError NOTIFY monitorErrorChanged)
    Q_PROPERTY(bool microphoneRunning READ microphoneRunning NOTIFY microphoneRunningChanged)
    Q_PROPERTY(bool controlsVisible READ controlsVisible WRITE setControlsVisible NOTIFY
                   controlsVisibleChanged)
    Q_PROPERTY(bool desktopControlsVisible READ desktopControlsVisible WRITE
                   setDesktopControlsVisible NOTIFY desktopControlsVisibleChanged)
    Q_PROPERTY(bool quickControlsVisible READ quickControlsVisible WRITE setQuickControlsVisible
                   NOTIFY quickControlsVisibleChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool virtualAvailable READ virtualAvailable NOTIFY virtualAvailableChanged)
    Q_PROPERTY(std::optional<AudioStats> stats READ stats NOTIFY statsChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool pollInFlight READ pollInFlight NOTIFY pollInFlightChanged)
    Q_PROPERTY(bool desiredRunning READ desiredRunning WRITE setDesiredRunning NOTIFY
                   desiredRunningChanged)
    Q_PROPERTY(bool sleeping READ sleeping NOTIFY sleepingChanged)
    Q_PROPERTY(
        QString activeMicrophoneUID READ activeMicrophoneUID NOTIFY activeMicrophoneUIDChanged)
    Q_PROPERTY(bool recoveryPending READ recoveryPending NOTIFY recoveryChanged)
    Q_PROPERTY(qint64 recoveryAttempts READ recoveryAttempts NOTIFY recoveryAttemptsChanged)
    Q_PROPERTY(qint64 healthyPolls READ healthyPolls NOTIFY healthyPollsChanged)
    Q_PROPERTY(bool receivedSnapshot READ receivedSnapshot NOTIFY receivedSnapshotChanged)
    Q_PROPERTY(AudioHealth health READ health NOTIFY healthChanged)
    Q_PROPERTY(bool needsSetup READ needsSetup NOTIFY statusTextChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool metersLive READ metersLive NOTIFY metersLiveChanged)

  public:
    // Saved settings.
    static constexpr const char* kMicrophoneUIDKey = "microphoneUID";
    static constexpr const char* kMicrophoneSelectionUIDKey = "microphoneSelectionUID";
    static constexpr const char* kPreferredMicrophoneNameKey = "preferredMicrophoneName";
    static constexpr const char* kNoiseOnlyEnabledKey = "noiseOnlyEnabled";
    static constexpr const char* kStudioVoiceEnabledKey = "studioVoiceEnabled";
    static constexpr const char* kStudioVoiceProfileKey = "studioVoiceProfile";
    static constexpr const char* kPerformanceModeKey = "performanceMode";
    static constexpr const char* kAudioPassthroughEnabledKey = "audioPassthroughEnabled";

    static const QStringList& studioVoiceProfiles();  // studio, natural, broadcast, clarity
    static const QStringList& performanceModes();     // auto, quality, efficient

    // What the model is wired to. `worker`, `settings`, `clock` and `sleepWatcher` are kept, not
    // owned, and must outlive the model.
    struct Environment {
        AudioControlling* worker = nullptr;
        QSettings* settings = nullptr;
        AuthorizationQuery authorization = systemMicrophoneAuthorization;
        AudioClock* clock = nullptr;           // null: the system's clock
        SleepWatcher* sleepWatcher = nullptr;  // optional
    };

    // Reads the saved settings. With `supervise` it also installs the worker's demand handler,
    // polls once, polls every second from then on, follows system sleep and wake, and stops the
    // engine synchronously when the application is about to quit. `desiredRunning` starts false.
    AudioAppModel(const Environment& environment, bool supervise, QObject* parent = nullptr);
    ~AudioAppModel() override;

    const std::vector<AudioDevice>& microphones() const { return microphones_; }
    QString selectedMicrophoneUID() const { return selectedMicrophoneUID_; }
    QString microphoneSelectionUID() const { return microphoneSelectionUID_; }
    QString preferredMicrophoneName() const { return preferredMicrophoneName_; }
    bool microphoneEnabled() const { return microphoneEnabled_; }
    bool studioVoiceEnabled() const { return studioVoiceEnabled_; }
    QString studioVoiceProfile() const { return studioVoiceProfile_; }
    QString performanceMode() const { return performanceMode_; }
    bool testModeEnabled() const { return testModeEnabled_; }
    std::optional<QString> monitorError() const { return monitorError_; }
    bool microphoneRunning() const { return microphoneRunning_; }
    bool controlsVisible() const { return controlsVisible_; }
    bool desktopControlsVisible() const { return desktopControlsVisible_; }
    bool quickControlsVisible() const { return quickControlsVisible_; }
    bool busy() const { return busy_; }
    bool virtualAvailable() const { return virtualAvailable_; }
    const std::optional<AudioStats>& stats() const { return stats_; }
    std::optional<QString> error() const { return error_; }
    bool pollInFlight() const { return pollInFlight_; }
    bool desiredRunning() const { return desiredRunning_; }
    bool sleeping() const { return sleeping_; }
    QString activeMicrophoneUID() const { return activeMicrophoneUID_; }
    bool recoveryPending() const { return recovery_ != 0; }
    qint64 recoveryAttempts() const { return recoveryAttempts_; }
    qint64 healthyPolls() const { return healthyPolls_; }
    bool receivedSnapshot() const { return receivedSnapshot_; }
    AudioHealth health() const { return health_; }
    QSettings* settings() const { return settings_; }

    // These setters store and notify only; callers then call applyProcessingSettings.
    void setMicrophoneEnabled(bool value);
    void setStudioVoiceProfile(const QString& value);
    void setPerformanceMode(const QString& value);
    void setDesiredRunning(bool value);
    void setControlsVisible(bool value);
    void setDesktopControlsVisible(bool value);
    void setQuickControlsVisible(bool value);

    // The options of the next start or update, from the fields as they are now.
    EngineOptions makeEngineOptions() const;

    // Requests one poll unless one is in flight (then the request is dropped).
    void refresh();

    // True after the first poll when the permission is missing or the virtual microphone is.
    bool needsSetup() const;
    // English; the caller translates it.
    QString statusText() const;
    // The meters read live levels while the microphone runs and a control surface is visible.
    bool metersLive() const { return microphoneRunning_ && controlsVisible_; }

    // User actions.
    void applyProcessingSettings(bool refreshAfterwards);
    void readMeterLevels(std::function<void(const AudioLevels&)> done);
    void setStudioVoiceEnabled(bool value);
    void setTestModeEnabled(bool value);
    void selectMicrophone(const QString& uid);
    // A profile or mode picked in the interface: ignored unless valid and different; otherwise
    // stored, saved and applied.
    void chooseStudioVoiceProfile(const QString& profile);
    void choosePerformanceMode(const QString& mode);
    // Stops the engine synchronously, then asks the application to quit.
    void quit();

    // System sleep and wake (normally reached through the sleep watcher).
    void handleWillSleep();
    void handleDidWake();

  signals:
    void microphonesChanged();
    void selectedMicrophoneUIDChanged();
    void microphoneSelectionUIDChanged();
    void preferredMicrophoneNameChanged();
    void microphoneEnabledChanged();
    void studioVoiceEnabledChanged();
    void studioVoiceProfileChanged();
    void performanceModeChanged();
    void testModeEnabledChanged();
    void monitorErrorChanged();
    void microphoneRunningChanged();
    void controlsVisibleChanged();
    void desktopControlsVisibleChanged();
    void quickControlsVisibleChanged();
    void busyChanged();
    void virtualAvailableChanged();
    void statsChanged();
    void errorChanged();
    void pollInFlightChanged();
    void desiredRunningChanged();
    void sleepingChanged();
    void activeMicrophoneUIDChanged();
    void recoveryChanged();
    void recoveryAttemptsChanged();
    void healthyPollsChanged();
    void receivedSnapshotChanged();
    void healthChanged();
    void statusTextChanged();
    void metersLiveChanged();

  private:
    class Batch;
    friend class Batch;

    template <typename T>
    void assign(T& field, T value, void (AudioAppModel::*changed)());

    void readSettings();
    bool authorized() const;
    void applySnapshot(AudioSnapshot snapshot);
    void startEngine();
    void startCompleted(const QString& uid, AudioControlling::Result result);
    void stopCompleted();
    void sleepStopCompleted();
    void checkHealth(const std::optional<AudioStats>& stats);
    // `healthCheck`: scheduled by an unhealthy verdict (dropped again by a healthy one) rather
    // than by a failed start or update.
    void scheduleRecovery(bool healthCheck = false);
    void recoveryFired();
    void cancelRecovery();
    void updateCompleted(AudioControlling::Result result, bool refreshAfterwards);
    void updateDerived();
    void save(const char* key, const QVariant& value);

    std::vector<AudioDevice> microphones_;
    QString selectedMicrophoneUID_;
    QString microphoneSelectionUID_;
    QString preferredMicrophoneName_;
    bool microphoneEnabled_ = true;
    bool studioVoiceEnabled_ = false;
    QString studioVoiceProfile_;
    QString performanceMode_;
    bool testModeEnabled_ = false;
    std::optional<QString> monitorError_;
    bool microphoneRunning_ = false;
    bool controlsVisible_ = false;
    bool desktopControlsVisible_ = false;
    bool quickControlsVisible_ = false;
    bool busy_ = false;
    bool virtualAvailable_ = false;
    bool audioSystemAvailable_ = true;
    std::optional<AudioStats> stats_;
    std::optional<QString> error_;
    AudioControlling* worker_;
    QSettings* settings_;
    AuthorizationQuery authorization_;
    std::unique_ptr<SystemAudioClock> systemClock_;  // when no clock was given
    AudioClock* clock_;
    SleepWatcher* sleepWatcher_;
    bool pollInFlight_ = false;
    bool desiredRunning_ = false;
    bool sleeping_ = false;
    QString activeMicrophoneUID_;
    AudioClock::Handle recovery_ = 0;
    bool recoveryFromHealthCheck_ = false;
    qint64 recoveryAttempts_ = 0;
    qint64 healthyPolls_ = 0;
    bool receivedSnapshot_ = false;
    AudioHealth health_;

    // What the derived properties last announced.
    QString lastStatusText_;
    bool lastNeedsSetup_ = false;
    bool lastMetersLive_ = false;
    int batchDepth_ = 0;
};
