/*
 * Keeps the application's audio state and drives the engine through an asynchronous worker. A
 * one-second poll, plus any demand from the worker, fetches a snapshot; applySnapshot picks the
 * microphone and decides whether to start the engine, check its health or stop it. The start, stop
 * and update callbacks write their results back and usually poll again. Failures and unhealthy
 * verdicts schedule a restart on the clock with a doubling delay, sleep stops the engine, and wake
 * polls again. Batch holds back the derived status text and meter flag until a change to several
 * fields ends, and each choice is saved to QSettings when it is made.
 */
#include "AudioAppModel.h"

#include <QCoreApplication>
#include <QSettings>
#include <algorithm>
#include <cmath>

namespace {

const QString kSelectedMicrophoneFallback = QStringLiteral("Selected microphone");
const QString kReconnecting = QStringLiteral("Reconnecting microphone…");
const QString kHealthReason = QStringLiteral("Microphone health check requested restart");

// The settings store keeps no types in its files: a Boolean written by QSettings reads back as
// the text "true" or "false". Either form counts as a Boolean; anything else does not.
std::optional<bool> storedBoolean(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
    }
    return std::nullopt;
}

// Only a stored string counts; a missing key gives an invalid QVariant, so the caller's default
// applies.
std::optional<QString> storedText(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) {
        return value.toString();
    }
    return std::nullopt;
}

}  // namespace

// Holds the derived properties back while one operation writes several fields, so that they
// announce the outcome only, never a state in between.
class AudioAppModel::Batch {
  public:
    // Batches nest by depth, so only the outermost one to end recomputes the derived properties;
    // updateDerived returns early while the depth is above zero.
    explicit Batch(AudioAppModel& model) : model_(model) { ++model_.batchDepth_; }
    ~Batch() {
        if (--model_.batchDepth_ == 0) {
            model_.updateDerived();
        }
    }

  private:
    AudioAppModel& model_;
};

const QStringList& AudioAppModel::studioVoiceProfiles() {
    static const QStringList profiles{QStringLiteral("studio"), QStringLiteral("natural"),
                                      QStringLiteral("broadcast"), QStringLiteral("clarity")};
    return profiles;
}

const QStringList& AudioAppModel::performanceModes() {
    static const QStringList modes{QStringLiteral("auto"), QStringLiteral("quality"),
                                   QStringLiteral("efficient")};
    return modes;
}

// Fields get their defaults before readSettings runs, so a key that is missing or holds the wrong
// type leaves those defaults in place.
AudioAppModel::AudioAppModel(const Environment& environment, bool supervise, QObject* parent)
    : QObject(parent),
      preferredMicrophoneName_(kSelectedMicrophoneFallback),
      studioVoiceProfile_(QStringLiteral("studio")),
      performanceMode_(QStringLiteral("auto")),
      worker_(environment.worker),
      settings_(environment.settings),
      authorization_(environment.authorization ? environment.authorization
                                               : systemMicrophoneAuthorization),
      systemClock_(environment.clock != nullptr ? nullptr : std::make_unique<SystemAudioClock>()),
      clock_(environment.clock != nullptr ? environment.clock : systemClock_.get()),
      sleepWatcher_(environment.sleepWatcher) {
    readSettings();
    // Seeds what updateDerived last announced, so the first real change to the status text, setup
    // flag or meters is the first one signalled.
    lastStatusText_ = statusText();
    lastNeedsSetup_ = needsSetup();
    lastMetersLive_ = metersLive();

    // The derived properties follow every field they are made of.
    for (auto changed :
         {&AudioAppModel::microphonesChanged, &AudioAppModel::selectedMicrophoneUIDChanged,
          &AudioAppModel::microphoneEnabledChanged, &AudioAppModel::microphoneRunningChanged,
          &AudioAppModel::controlsVisibleChanged, &AudioAppModel::busyChanged,
          &AudioAppModel::virtualAvailableChanged, &AudioAppModel::statsChanged,
          &AudioAppModel::errorChanged, &AudioAppModel::sleepingChanged,
          &AudioAppModel::receivedSnapshotChanged}) {
        connect(this, changed, this, &AudioAppModel::updateDerived);
    }

    // Without supervision the model never polls on its own and follows no sleep or quit events.
    if (!supervise) {
        return;
    }
    // Each callback checks this QPointer, so a worker or clock callback that arrives after the
    // model is destroyed does nothing.
    QPointer<AudioAppModel> self(this);
    worker_->setDemandHandler([self] {
        if (self) {
            self->refresh();
        }
    });
    refresh();
    clock_->repeat(1.0, [self] {
        if (self) {
            self->refresh();
        }
    });
    if (sleepWatcher_ != nullptr) {
        // Queued connections run the sleep and wake handlers on a later pass of the event loop,
        // not inside the watcher's own signal emission.
        connect(sleepWatcher_, &SleepWatcher::willSleep, this, &AudioAppModel::handleWillSleep,
                Qt::QueuedConnection);
        connect(sleepWatcher_, &SleepWatcher::didWake, this, &AudioAppModel::handleDidWake,
                Qt::QueuedConnection);
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Runs inside the application's last moments, before exec() returns.
        connect(app, &QCoreApplication::aboutToQuit, this,
                [this] { worker_->stopSynchronously(); });
    }
}

AudioAppModel::~AudioAppModel() {
    // The check on clock_ keeps the destructor from calling through a null clock.
    if (recovery_ != 0 && clock_ != nullptr) {
        clock_->cancel(recovery_);
    }
}

// Stores the value and emits the given change signal only when the value differs. An equal value
// is still moved in, but silently, which gives the "notifies only when its value changes" rule in
// the header.
template <typename T>
void AudioAppModel::assign(T& field, T value, void (AudioAppModel::*changed)()) {
    if (field == value) {
        field = std::move(value);
        return;
    }
    field = std::move(value);
    emit(this->*changed)();
}

void AudioAppModel::readSettings() {
    if (settings_ == nullptr) {
        return;
    }
    QSettings& s = *settings_;
    // Each string field falls back to its own default when its key is missing or not a string.
    selectedMicrophoneUID_ = storedText(s.value(kMicrophoneUIDKey)).value_or(QString());
    microphoneSelectionUID_ = storedText(s.value(kMicrophoneSelectionUIDKey)).value_or(QString());
    preferredMicrophoneName_ =
        storedText(s.value(kPreferredMicrophoneNameKey)).value_or(kSelectedMicrophoneFallback);
    microphoneEnabled_ = storedBoolean(s.value(kNoiseOnlyEnabledKey)).value_or(true);
    studioVoiceEnabled_ = storedBoolean(s.value(kStudioVoiceEnabledKey)).value_or(false);
    const auto profile = storedText(s.value(kStudioVoiceProfileKey));
    // A stored profile or mode outside the fixed lists falls back to the first entry, so later
    // code only ever sees valid values.
    studioVoiceProfile_ =
        profile && studioVoiceProfiles().contains(*profile) ? *profile : QStringLiteral("studio");
    // The passthrough key is deleted on every read, so no value stays under that key.
    s.remove(kAudioPassthroughEnabledKey);
    const auto mode = storedText(s.value(kPerformanceModeKey));
    performanceMode_ = mode && performanceModes().contains(*mode) ? *mode : QStringLiteral("auto");
}

void AudioAppModel::save(const char* key, const QVariant& value) {
    if (settings_ != nullptr) {
        settings_->setValue(key, value);
        // One sync per write costs a disk write for each choice the user makes.
        settings_->sync();  // a logout or a crash never loses a choice
    }
}

bool AudioAppModel::authorized() const {
    return authorization_() == MicrophoneAuthorization::Authorized;
}

void AudioAppModel::setMicrophoneEnabled(bool value) {
    assign(microphoneEnabled_, value, &AudioAppModel::microphoneEnabledChanged);
}
void AudioAppModel::setStudioVoiceProfile(const QString& value) {
    assign(studioVoiceProfile_, value, &AudioAppModel::studioVoiceProfileChanged);
}
void AudioAppModel::setPerformanceMode(const QString& value) {
    assign(performanceMode_, value, &AudioAppModel::performanceModeChanged);
}
void AudioAppModel::setDesiredRunning(bool value) {
    assign(desiredRunning_, value, &AudioAppModel::desiredRunningChanged);
}
void AudioAppModel::setControlsVisible(bool value) {
    assign(controlsVisible_, value, &AudioAppModel::controlsVisibleChanged);
}
void AudioAppModel::setDesktopControlsVisible(bool value) {
    assign(desktopControlsVisible_, value, &AudioAppModel::desktopControlsVisibleChanged);
}
void AudioAppModel::setQuickControlsVisible(bool value) {
    assign(quickControlsVisible_, value, &AudioAppModel::quickControlsVisibleChanged);
}

EngineOptions AudioAppModel::makeEngineOptions() const {
    EngineOptions o;
    o.input_uid = selectedMicrophoneUID_.toStdString();
    // When the selected UID is not among the listed microphones, input_name is sent empty.
    const std::string uid = o.input_uid;
    const auto it = std::find_if(microphones_.begin(), microphones_.end(),
                                 [&](const AudioDevice& d) { return d.uid == uid; });
    o.input_name = it != microphones_.end() ? it->name : std::string();
    o.enabled = microphoneEnabled_;
    // The remaining engine options are fixed here and cannot be set from the model.
    o.muted = false;
    o.echo_enabled = true;
    o.performance_mode = performanceMode_.toStdString();
    o.test_mode = testModeEnabled_;
    o.room_reverb_enabled = false;
    o.voice_isolation_enabled = false;
    o.enrollment_path.clear();
    o.incoming_enabled = false;
    o.incoming_bundle_id.clear();
    o.studio_voice_enabled = studioVoiceEnabled_;
    o.studio_voice_profile = studioVoiceProfile_.toStdString();
    return o;
}

// ---- Poll cycle ----

void AudioAppModel::refresh() {
    // Only one poll runs at a time; a request made meanwhile is dropped, not queued. The next
    // timer tick or completion callback polls again.
    if (pollInFlight_) {
        return;
    }
    assign(pollInFlight_, true, &AudioAppModel::pollInFlightChanged);
    QPointer<AudioAppModel> self(this);
    worker_->poll([self](AudioSnapshot snapshot) {
        if (self) {
            self->applySnapshot(std::move(snapshot));
        }
    });
}

// The Batch makes the status text reflect the whole snapshot instead of each field as it is
// assigned.
void AudioAppModel::applySnapshot(AudioSnapshot snapshot) {
    Batch batch(*this);
    assign(pollInFlight_, false, &AudioAppModel::pollInFlightChanged);
    assign(receivedSnapshot_, true, &AudioAppModel::receivedSnapshotChanged);
    assign(microphones_, std::move(snapshot.microphones), &AudioAppModel::microphonesChanged);
    assign(virtualAvailable_, snapshot.virtualAvailable, &AudioAppModel::virtualAvailableChanged);
    // Assigned without a signal; the receivedSnapshot and microphone signals in the same batch
    // still lead updateDerived to reread it.
    audioSystemAvailable_ = snapshot.audioSystemAvailable;  // read with the status text

    // The explicit choice, the system default, the device resolved before, the first listed.
    const AudioDevice* resolved = nullptr;
    const std::string choice = microphoneSelectionUID_.toStdString();
    const std::string previous = selectedMicrophoneUID_.toStdString();
    auto first = [this](auto predicate) -> const AudioDevice* {
        const auto it = std::find_if(microphones_.begin(), microphones_.end(), predicate);
        return it == microphones_.end() ? nullptr : &*it;
    };
    // Example: choice "A" is not listed and device "B" is the default, so "B" is used even though
    // the previous device "C" is still listed. Only the explicit choice also updates and saves the
    // preferred name.
    if ((resolved = first([&](const AudioDevice& d) { return d.uid == choice; }))) {
        const QString name = QString::fromStdString(resolved->name);
        if (name != preferredMicrophoneName_) {
            assign(preferredMicrophoneName_, name, &AudioAppModel::preferredMicrophoneNameChanged);
            save(kPreferredMicrophoneNameKey, name);
        }
    } else if (!(resolved = first([](const AudioDevice& d) { return d.is_default; }))) {
        if (!(resolved = first([&](const AudioDevice& d) { return d.uid == previous; }))) {
            resolved = microphones_.empty() ? nullptr : &microphones_.front();
        }
    }
    // A change of device resets the back-off. A pending restart aimed at the old device is
    // cancelled, and attempts go back to zero.
    if (resolved != nullptr && resolved->uid != previous) {
        const QString uid = QString::fromStdString(resolved->uid);
        assign(selectedMicrophoneUID_, uid, &AudioAppModel::selectedMicrophoneUIDChanged);
        save(kMicrophoneUIDKey, uid);
        cancelRecovery();
        assign(recoveryAttempts_, qint64{0}, &AudioAppModel::recoveryAttemptsChanged);
    }

    stats_ = std::move(snapshot.stats);
    // stats is always signalled here, even when the values are the same.
    emit statsChanged();
    std::optional<QString> monitorError;
    if (snapshot.monitorError) {
        monitorError = QString::fromStdString(*snapshot.monitorError);
    }
    assign(monitorError_, monitorError, &AudioAppModel::monitorErrorChanged);

    // No engine decision while the engine is not wanted, an operation is in progress, or the
    // system is asleep.
    if (!desiredRunning_ || busy_ || sleeping_) {
        return;
    }
    const bool ready = authorized() && snapshot.virtualAvailable && resolved != nullptr;
    if (ready && microphoneRunning_) {
        if (activeMicrophoneUID_ == selectedMicrophoneUID_) {
            checkHealth(stats_);
        } else {
            startEngine();  // the worker stops the engine on the old device first
        }
    } else if (ready) {
        if (recovery_ == 0) {
            startEngine();
        }
    } else {
        cancelRecovery();
        if (microphoneRunning_) {
            assign(busy_, true, &AudioAppModel::busyChanged);
            QPointer<AudioAppModel> self(this);
            worker_->stop([self] {
                if (self) {
                    self->stopCompleted();
                }
            });
        }
    }
}

// Unlike the start path, this path does not poll again; the next tick reviews the state.
void AudioAppModel::stopCompleted() {
    Batch batch(*this);
    assign(microphoneRunning_, false, &AudioAppModel::microphoneRunningChanged);
    assign(busy_, false, &AudioAppModel::busyChanged);
    stats_.reset();
    emit statsChanged();
    assign(monitorError_, std::optional<QString>(), &AudioAppModel::monitorErrorChanged);
}

void AudioAppModel::startEngine() {
    Batch batch(*this);
    const std::string uid = selectedMicrophoneUID_.toStdString();
    const bool listed = std::any_of(microphones_.begin(), microphones_.end(),
                                    [&](const AudioDevice& d) { return d.uid == uid; });
    // Rechecks every condition, because a caller such as recoveryFired may arrive after the state
    // has changed. The selected device must still be listed.
    if (!desiredRunning_ || sleeping_ || busy_ || !authorized() || !virtualAvailable_ || !listed) {
        return;
    }
    assign(busy_, true, &AudioAppModel::busyChanged);
    assign(error_, std::optional<QString>(), &AudioAppModel::errorChanged);
    stats_.reset();
    emit statsChanged();
    // A fresh AudioHealth, so a new engine is not judged by the previous engine's history.
    health_ = AudioHealth{};
    emit healthChanged();
    // The UID is captured at request time, so activeMicrophoneUID records the device this start
    // opened, even if the selection changes before the callback.
    const QString captured = selectedMicrophoneUID_;
    QPointer<AudioAppModel> self(this);
    worker_->start(makeEngineOptions(), [self, captured](AudioControlling::Result result) {
        if (self) {
            self->startCompleted(captured, std::move(result));
        }
    });
}

// A Result that holds a value is an error message; an empty Result means the engine started.
void AudioAppModel::startCompleted(const QString& uid, AudioControlling::Result result) {
    Batch batch(*this);
    assign(busy_, false, &AudioAppModel::busyChanged);
    assign(microphoneRunning_, !result.has_value(), &AudioAppModel::microphoneRunningChanged);
    if (result) {
        assign(activeMicrophoneUID_, QString(), &AudioAppModel::activeMicrophoneUIDChanged);
        assign(error_, result, &AudioAppModel::errorChanged);
        scheduleRecovery();
    } else {
        assign(activeMicrophoneUID_, uid, &AudioAppModel::activeMicrophoneUIDChanged);
        assign(error_, std::optional<QString>(), &AudioAppModel::errorChanged);
    }
    // Polls straight away so the next decision, such as a health check or a restart for a newly
    // selected device, does not wait for the next timer tick.
    refresh();
}

// ---- Health and recovery ----

void AudioAppModel::checkHealth(const std::optional<AudioStats>& stats) {
    // Statistics are read only when present. A running engine that reports none counts as
    // unhealthy straight away.
    bool unhealthy = true;  // a running engine without readable statistics
    if (stats) {
        unhealthy = health_.update(*stats, clock_->uptime());
        emit healthChanged();
    }
    if (unhealthy) {
        assign(healthyPolls_, qint64{0}, &AudioAppModel::healthyPollsChanged);
        scheduleRecovery(true);
        return;
    }
    // What made the check ask for a restart is gone: the engine is not restarted under a call
    // that has begun meanwhile.
    if (recovery_ != 0 && recoveryFromHealthCheck_) {
        cancelRecovery();
        if (error_ == kReconnecting) {
            assign(error_, std::optional<QString>(), &AudioAppModel::errorChanged);
        }
    }
    assign(healthyPolls_, healthyPolls_ + 1, &AudioAppModel::healthyPollsChanged);
    // Twenty healthy checks in a row end the back-off: the next failure waits 1 second again.
    if (healthyPolls_ >= 20 && recoveryAttempts_ != 0) {
        assign(recoveryAttempts_, qint64{0}, &AudioAppModel::recoveryAttemptsChanged);
    }
}

void AudioAppModel::scheduleRecovery(bool healthCheck) {
    Batch batch(*this);
    // At most one restart is pending at a time. Nothing is scheduled while the engine is unwanted
    // or the system is asleep.
    if (recovery_ != 0 || !desiredRunning_ || sleeping_) {
        return;
    }
    recoveryFromHealthCheck_ = healthCheck;
    // Delay doubles with each attempt: attempts 0, 1, 2, 3 and 4 give 1, 2, 4, 8 and 16 seconds.
    // The attempt count is capped at 4, so later restarts stay at 16 seconds.
    const qint64 exponent = std::clamp<qint64>(recoveryAttempts_, 0, 4);
    const int delay = 1 << exponent;
    assign(recoveryAttempts_, std::min<qint64>(recoveryAttempts_ + 1, 4),
           &AudioAppModel::recoveryAttemptsChanged);
    // The recorded reason is the current error if there is one, otherwise the engine's own error,
    // otherwise the fixed health message. It is read before error_ is overwritten just below.
    QString reason = kHealthReason;
    if (error_) {
        reason = *error_;
    } else if (stats_ && stats_->error) {
        reason = QString::fromStdString(*stats_->error);
    }
    worker_->recordRecovery(reason, static_cast<int>(recoveryAttempts_), delay);
    // The error shows the reconnecting text until a start or update succeeds. checkHealth compares
    // against this exact text before clearing it.
    assign(error_, std::optional<QString>(kReconnecting), &AudioAppModel::errorChanged);
    QPointer<AudioAppModel> self(this);
    recovery_ = clock_->after(delay, [self] {
        if (self) {
            self->recoveryFired();
        }
    });
    emit recoveryChanged();
}

void AudioAppModel::recoveryFired() {
    // The handle is cleared first, so a start that fails can schedule the next restart and the
    // poll no longer sees one pending.
    recovery_ = 0;
    emit recoveryChanged();
    if (desiredRunning_ && !sleeping_ && !busy_) {
        startEngine();
    }
}

void AudioAppModel::cancelRecovery() {
    if (recovery_ == 0) {
        return;
    }
    clock_->cancel(recovery_);
    recovery_ = 0;
    emit recoveryChanged();
}

void AudioAppModel::handleWillSleep() {
    Batch batch(*this);
    // Test mode and monitor errors do not survive sleep.
    assign(testModeEnabled_, false, &AudioAppModel::testModeEnabledChanged);
    assign(monitorError_, std::optional<QString>(), &AudioAppModel::monitorErrorChanged);
    assign(sleeping_, true, &AudioAppModel::sleepingChanged);
    cancelRecovery();
    // busy_ stays true until the stop completes, which keeps polls and restarts from starting the
    // engine while it stops.
    assign(busy_, true, &AudioAppModel::busyChanged);
    QPointer<AudioAppModel> self(this);
    worker_->stop([self] {
        if (self) {
            self->sleepStopCompleted();
        }
    });
}

void AudioAppModel::sleepStopCompleted() {
    Batch batch(*this);
    assign(microphoneRunning_, false, &AudioAppModel::microphoneRunningChanged);
    assign(busy_, false, &AudioAppModel::busyChanged);
    stats_.reset();
    emit statsChanged();
    if (sleepWatcher_ != nullptr) {
        // The watcher is told that sleep may go ahead only after the engine has stopped.
        sleepWatcher_->readyForSleep();
    }
}

void AudioAppModel::handleDidWake() {
    Batch batch(*this);
    assign(sleeping_, false, &AudioAppModel::sleepingChanged);
    // Wake resets the back-off and error, then polls; applySnapshot restarts the engine if it is
    // still wanted.
    assign(recoveryAttempts_, qint64{0}, &AudioAppModel::recoveryAttemptsChanged);
    assign(error_, std::optional<QString>(), &AudioAppModel::errorChanged);
    refresh();
}

// ---- Status line and user actions ----

bool AudioAppModel::needsSetup() const {
    // Stays false until the first snapshot, so no setup prompt shows before anything is known.
    return receivedSnapshot_ && (!authorized() || !virtualAvailable_);
}

// The checks run in priority order and the first match wins. Example: with the permission granted,
// a listed device and the system asleep, the text is "Ready when your computer wakes", even while
// busy or reconnecting.
QString AudioAppModel::statusText() const {
    // Nothing is listed while the sound server restarts: no setup is missing then.
    if (receivedSnapshot_ && !audioSystemAvailable_) {
        return QStringLiteral("Audio system unavailable");
    }
    if (needsSetup()) {
        return authorized() ? QStringLiteral("Finish setup")
                            : QStringLiteral("Microphone access needed");
    }
    if (sleeping_) {
        return QStringLiteral("Ready when your computer wakes");
    }
    const std::string uid = selectedMicrophoneUID_.toStdString();
    const bool found = std::any_of(microphones_.begin(), microphones_.end(),
                                   [&](const AudioDevice& d) { return d.uid == uid; });
    if (!found) {
        return receivedSnapshot_ ? QStringLiteral("Waiting for a microphone")
                                 : QStringLiteral("Getting ready…");
    }
    if (busy_) {
        return QStringLiteral("Getting ready…");
    }
    if (error_) {
        return QStringLiteral("Reconnecting…");
    }
    if (stats_ && stats_->state == "idle") {
        return QStringLiteral("Ready for your next call");
    }
    if (microphoneRunning_) {
        return microphoneEnabled_ ? QStringLiteral("Noise cancellation on")
                                  : QStringLiteral("Noise cancellation off");
    }
    return QStringLiteral("Getting ready…");
}

void AudioAppModel::updateDerived() {
    if (batchDepth_ > 0) {
        return;
    }
    const QString text = statusText();
    const bool setup = needsSetup();
    // needsSetup has no signal of its own and shares statusTextChanged, so a change in either one
    // emits it.
    if (text != lastStatusText_ || setup != lastNeedsSetup_) {
        lastStatusText_ = text;
        lastNeedsSetup_ = setup;
        emit statusTextChanged();
    }
    if (metersLive() != lastMetersLive_) {
        lastMetersLive_ = metersLive();
        emit metersLiveChanged();
    }
}

void AudioAppModel::applyProcessingSettings(bool refreshAfterwards) {
    // The enabled flag is saved on every apply, because setMicrophoneEnabled itself only stores
    // and notifies.
    save(kNoiseOnlyEnabledKey, microphoneEnabled_);
    QPointer<AudioAppModel> self(this);
    worker_->update(makeEngineOptions(), [self, refreshAfterwards](AudioControlling::Result r) {
        if (self) {
            self->updateCompleted(std::move(r), refreshAfterwards);
        }
    });
}

void AudioAppModel::updateCompleted(AudioControlling::Result result, bool refreshAfterwards) {
    Batch batch(*this);
    // A success clears error_, including the reconnecting text. A failure shows the error until
    // scheduleRecovery replaces it.
    assign(error_, result, &AudioAppModel::errorChanged);
    if (result) {
        scheduleRecovery();
        refresh();
    } else if (refreshAfterwards || !microphoneRunning_) {
        refresh();
    }
}

void AudioAppModel::readMeterLevels(std::function<void(const AudioLevels&)> done) {
    // When the meters are not live, done runs at once with default-constructed levels and the
    // worker is not asked.
    if (!metersLive()) {
        done(AudioLevels{});
        return;
    }
    worker_->levels([done = std::move(done)](AudioLevels levels) { done(levels); });
}

void AudioAppModel::setStudioVoiceEnabled(bool value) {
    if (value == studioVoiceEnabled_) {
        return;
    }
    assign(studioVoiceEnabled_, value, &AudioAppModel::studioVoiceEnabledChanged);
    save(kStudioVoiceEnabledKey, value);
    applyProcessingSettings(true);
}

void AudioAppModel::setTestModeEnabled(bool value) {
    // The Batch is built before the early return; with nothing changed, it only recomputes the
    // derived properties.
    Batch batch(*this);
    if (value == testModeEnabled_) {
        return;
    }
    assign(testModeEnabled_, value, &AudioAppModel::testModeEnabledChanged);
    assign(monitorError_, std::optional<QString>(), &AudioAppModel::monitorErrorChanged);
    const bool runningCleanly = microphoneRunning_ && !busy_ && !error_;
    // An engine that is running with no error needs no poll after the update; in any other state
    // the update is followed by a poll.
    applyProcessingSettings(!runningCleanly);
}

void AudioAppModel::selectMicrophone(const QString& uid) {
    Batch batch(*this);
    const std::string wanted = uid.toStdString();
    const auto it = std::find_if(microphones_.begin(), microphones_.end(),
                                 [&](const AudioDevice& d) { return d.uid == wanted; });
    // An empty UID is accepted and clears the explicit choice, so applySnapshot falls back to the
    // system default. A non-empty UID that is not listed is ignored.
    if (!uid.isEmpty() && it == microphones_.end()) {
        return;
    }
    if (uid == microphoneSelectionUID_) {
        return;
    }
    assign(microphoneSelectionUID_, uid, &AudioAppModel::microphoneSelectionUIDChanged);
    const QString name =
        it != microphones_.end() ? QString::fromStdString(it->name) : kSelectedMicrophoneFallback;
    assign(preferredMicrophoneName_, name, &AudioAppModel::preferredMicrophoneNameChanged);
    save(kMicrophoneSelectionUIDKey, uid);
    save(kPreferredMicrophoneNameKey, name);
    // A new choice restarts the back-off from zero, and the poll applies the choice at once.
    cancelRecovery();
    assign(recoveryAttempts_, qint64{0}, &AudioAppModel::recoveryAttemptsChanged);
    refresh();
}

void AudioAppModel::chooseStudioVoiceProfile(const QString& profile) {
    // Invalid or unchanged values return before anything is saved or sent to the worker.
    if (!studioVoiceProfiles().contains(profile) || profile == studioVoiceProfile_) {
        return;
    }
    setStudioVoiceProfile(profile);
    save(kStudioVoiceProfileKey, profile);
    applyProcessingSettings(true);
}

void AudioAppModel::choosePerformanceMode(const QString& mode) {
    if (!performanceModes().contains(mode) || mode == performanceMode_) {
        return;
    }
    setPerformanceMode(mode);
    save(kPerformanceModeKey, mode);
    applyProcessingSettings(true);
}

void AudioAppModel::quit() {
    Batch batch(*this);
    // desiredRunning goes false first, so no poll or callback between here and the exit can start
    // the engine again.
    setDesiredRunning(false);
    cancelRecovery();
    worker_->stopSynchronously();
    QCoreApplication::quit();
}
