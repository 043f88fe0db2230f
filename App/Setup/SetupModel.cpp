/*
 * Keeps the first-run setup's state in step with the desktop and carries out its actions. The
 * constructor reads the permission, refreshes every field and then has the clock call refresh once
 * a second. Each field changes through assign, which emits its signal only on a real change.
 * Completions from SetupSystem may arrive on any thread, so they go back through onMainThread with
 * a QPointer guard before touching state. finishSetup starts a wait that checks the audio model
 * every 0.1 seconds through scheduleWaitPass and waitForMicrophone, and endWait closes its error
 * watch whichever way the wait ends.
 */
#include "SetupModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <algorithm>

#include "AudioAppModel.h"

namespace {

const QString kLoginErrorPrefix = QStringLiteral("Couldn’t change Launch at login. ");
const QString kInstallerError = QStringLiteral("Couldn’t open the driver installer. Try again.");
const QString kPackageMissing =
    QStringLiteral("Reinstall Quorvane to restore its virtual microphone.");
const QString kUninstallErrorPrefix = QStringLiteral("Couldn’t uninstall the driver. ");
const QString kPreconditionError =
    QStringLiteral("Allow microphone access and connect a microphone first.");
const QString kTimeoutError =
    QStringLiteral("Waiting for the microphone. Reconnect it to continue.");

// The finishing wait checks up to 300 times, 0.1 seconds apart, so it gives up about 30 seconds
// after its first check; refresh runs every second.
constexpr int kWaitPasses = 300;
constexpr double kWaitInterval = 0.1;
constexpr double kRefreshInterval = 1.0;

// Runs `work` on the main thread, later, unless the model is gone by then. Safe to call from any
// thread: the guard is only read on the main thread.
void onMainThread(QPointer<SetupModel> guard, std::function<void(SetupModel&)> work) {
    // Without an application object there is no event loop to queue on, so the work is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // A queued call on the application object runs the lambda from its event loop after the caller
    // returns, even when the caller is already on the main thread.
    QMetaObject::invokeMethod(
        app,
        [guard, work = std::move(work)] {
            if (guard) {
                work(*guard);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace

SetupModel::SetupModel(AudioAppModel& audio, std::shared_ptr<SetupSystem> system,
                       QSettings& settings, AudioClock* clock, QObject* parent)
    : QObject(parent), audio_(audio), system_(std::move(system)), settings_(settings) {
    // With no clock given, the model makes its own and keeps it in ownClock_, so it is destroyed
    // with the model; clock_ points at whichever clock is in use.
    if (clock == nullptr) {
        auto own = std::make_unique<SystemAudioClock>();
        clock_ = own.get();
        ownClock_ = std::move(own);
    } else {
        clock_ = clock;
    }
    permission_ = system_->authorizationStatus();
    settings_.remove(QLatin1String(kShowControlsAtLaunchKey));
    settings_.sync();
    refresh();
    QPointer<SetupModel> self(this);
    // The repeating refresh holds only a QPointer, so a tick that comes after the model is gone
    // does nothing.
    clock_->repeat(kRefreshInterval, [self] {
        if (self) {
            self->refresh();
        }
    });
}

SetupModel::~SetupModel() {
    // The clock may outlive the model: a pending pass of the wait must not run.
    if (waitPass_ != 0) {
        clock_->cancel(waitPass_);
    }
}

bool SetupModel::onboardingCompleted(QSettings& settings) {
    return settings.value(QLatin1String(kOnboardingCompletedKey), false).toBool();
}

QString SetupModel::driverPath() const {
    return system_->driverPath();
}

bool SetupModel::selectedMicrophoneListed(const AudioAppModel& audio) {
    const std::string uid = audio.selectedMicrophoneUID().toStdString();
    const auto& microphones = audio.microphones();
    return std::any_of(microphones.begin(), microphones.end(),
                       [&](const AudioDevice& device) { return device.uid == uid; });
}

bool SetupModel::readyToFinish() const {
    return permission_ == MicrophoneAuthorization::Authorized && audio_.virtualAvailable() &&
           selectedMicrophoneListed(audio_);
}

template <typename T>
void SetupModel::assign(T& field, T value, void (SetupModel::*changed)()) {
    // Values compare with ==, so assigning an equal value emits nothing; setting the same error
    // text twice, or empty over empty, is no change.
    if (field == value) {
        return;
    }
    field = std::move(value);
    emit(this->*changed)();
}

void SetupModel::refresh() {
    // Login status maps onto two flags: Enabled sets launchAtLogin only, RequiresApproval sets
    // both, and NotRegistered and NotFound set neither.
    assign(permission_, system_->authorizationStatus(), &SetupModel::permissionChanged);
    const SetupSystem::LoginItemStatus status = system_->loginItemStatus();
    const bool approval = status == SetupSystem::LoginItemStatus::RequiresApproval;
    assign(loginRequiresApproval_, approval, &SetupModel::loginRequiresApprovalChanged);
    assign(launchAtLogin_, status == SetupSystem::LoginItemStatus::Enabled || approval,
           &SetupModel::launchAtLoginChanged);
    assign(driverInstalled_, system_->driverInstalled(), &SetupModel::driverInstalledChanged);
    // Once the driver is reported installed again, a restart flag left by an uninstall is dropped.
    if (driverInstalled_) {
        assign(driverRestartRequired_, false, &SetupModel::driverRestartRequiredChanged);
    }
}

void SetupModel::requestPermission() {
    // Only an undetermined permission with no request pending asks. Otherwise, for example after a
    // denial, the button opens the privacy settings.
    if (permission_ != MicrophoneAuthorization::NotDetermined || requestingPermission_) {
        openPrivacySettings();
        return;
    }
    // The flag stays true until the completion reaches the main thread. With DesktopSetupSystem,
    // which calls done at once, that happens on the next pass of the event loop.
    assign(requestingPermission_, true, &SetupModel::requestingPermissionChanged);
    QPointer<SetupModel> self(this);
    system_->requestAccess([self] {
        onMainThread(self, [](SetupModel& model) {
            model.assign(model.requestingPermission_, false,
                         &SetupModel::requestingPermissionChanged);
            model.refresh();
        });
    });
}

void SetupModel::openPrivacySettings() {
    system_->openPrivacySettings();
}

void SetupModel::installDriver() {
    assign(driverError_, std::optional<QString>(), &SetupModel::driverErrorChanged);
    if (system_->driverPackageAvailable()) {
        if (!system_->openDriverPackage()) {
            assign(driverError_, std::optional<QString>(kInstallerError),
                   &SetupModel::driverErrorChanged);
        }
    } else {
        // A missing package is also a setup error with the same text; the onboarding view hides
        // its error line when that line matches the driver error.
        assign(error_, std::optional<QString>(kPackageMissing), &SetupModel::errorChanged);
        assign(driverError_, std::optional<QString>(kPackageMissing),
               &SetupModel::driverErrorChanged);
    }
    // An installer that finishes at once shows now rather than at the next tick.
    refresh();
}

void SetupModel::uninstallDriver() {
    // Ignored while nothing is installed or a removal is already running, so at most one recycle
    // is in flight.
    if (!driverInstalled_ || removingDriver_) {
        return;
    }
    assign(removingDriver_, true, &SetupModel::removingDriverChanged);
    assign(driverError_, std::optional<QString>(), &SetupModel::driverErrorChanged);
    QPointer<SetupModel> self(this);
    system_->recycleDriver([self](std::optional<QString> failure) {
        onMainThread(self, [failure = std::move(failure)](SetupModel& model) {
            model.assign(model.removingDriver_, false, &SetupModel::removingDriverChanged);
            // Refresh runs before the restart flag is set, so this refresh cannot clear it; a
            // later refresh clears it if the driver still reports installed.
            model.refresh();
            if (failure) {
                model.assign(model.driverError_,
                             std::optional<QString>(kUninstallErrorPrefix + *failure),
                             &SetupModel::driverErrorChanged);
            } else {
                model.assign(model.driverRestartRequired_, true,
                             &SetupModel::driverRestartRequiredChanged);
                // Whether the virtual microphone went at once shows at the next poll: now.
                model.audio_.refresh();
            }
        });
    });
}

void SetupModel::setLaunchAtLogin(bool enabled) {
    using Status = SetupSystem::LoginItemStatus;
    const Status status = system_->loginItemStatus();
    // RequiresApproval counts as registered, so enabling from that state calls nothing. Only a
    // real change of state registers or unregisters.
    const bool registered = status == Status::Enabled || status == Status::RequiresApproval;
    std::optional<QString> failure;
    if (enabled && !registered) {
        failure = system_->registerLoginItem();
    } else if (!enabled && registered) {
        failure = system_->unregisterLoginItem();
    }
    // On failure the saved choice is left alone and the error is shown; refresh brings the switch
    // back to the real status.
    if (failure) {
        assign(loginError_, std::optional<QString>(kLoginErrorPrefix + *failure),
               &SetupModel::loginErrorChanged);
        refresh();
        return;
    }
    settings_.setValue(QLatin1String(kLaunchAtLoginKey), enabled);
    settings_.sync();
    assign(loginError_, std::optional<QString>(), &SetupModel::loginErrorChanged);
    refresh();
}

void SetupModel::applyDefaultLaunchAtLogin() {
    if (!system_->runsFromInstallLocation()) {
        return;
    }
    // An earlier choice, on or off, is kept. Only when no key is saved is launch at login turned
    // on, which also saves the key.
    if (settings_.contains(QLatin1String(kLaunchAtLoginKey))) {
        refresh();
        return;
    }
    setLaunchAtLogin(true);
}

void SetupModel::finishSetup() {
    // A press while the wait runs changes nothing: the running wait reports for both.
    if (finishing_) {
        return;
    }
    // Refresh first, so the readiness check sees the current permission and driver state.
    refresh();
    if (!readyToFinish() || finishing_) {
        assign(error_, std::optional<QString>(kPreconditionError), &SetupModel::errorChanged);
        return;
    }
    assign(error_, std::optional<QString>(), &SetupModel::errorChanged);
    assign(finishing_, true, &SetupModel::finishingChanged);

    // Only a failure that arrives while we wait ends the wait: an error left from an earlier
    // start would otherwise fail Done at once with a text about something already over.
    freshAudioError_ = false;
    // The watch is tied to this model and removed by endWait. An error that later clears does not
    // reset the flag.
    audioErrorWatch_ = connect(&audio_, &AudioAppModel::errorChanged, this, [this] {
        if (audio_.error()) {
            freshAudioError_ = true;
        }
    });

    // The audio model is asked to run the microphone if it was not already meant to, then
    // refreshed so the first pass sees current state.
    if (!audio_.desiredRunning()) {
        audio_.setDesiredRunning(true);
    }
    audio_.refresh();
    scheduleWaitPass(0.0, 0);
}

void SetupModel::scheduleWaitPass(double delay, int pass) {
    QPointer<SetupModel> self(this);
    // The handle is kept so the destructor can cancel a pending pass. It is set back to 0 when the
    // pass fires, so a spent handle is never cancelled.
    waitPass_ = clock_->after(delay, [self, pass] {
        if (self) {
            self->waitPass_ = 0;
            self->waitForMicrophone(pass);
        }
    });
}

// One pass of the wait: `pass` passes (each with its 0.1-second sleep) came before it. The
// first check runs at once; after 300 passes the wait gives up.
void SetupModel::waitForMicrophone(int pass) {
    // Pass 300 comes only after passes 0 to 299 found no running microphone. The timeout sets an
    // error and makes Done available again.
    if (pass >= kWaitPasses) {
        endWait();
        assign(error_, std::optional<QString>(kTimeoutError), &SetupModel::errorChanged);
        assign(finishing_, false, &SetupModel::finishingChanged);
        return;
    }
    if (audio_.microphoneRunning()) {
        endWait();
        // On success the completed key is saved before onFinish runs, launch at login gets its
        // default and finishing is cleared.
        settings_.setValue(QLatin1String(kOnboardingCompletedKey), true);
        settings_.sync();
        applyDefaultLaunchAtLogin();
        assign(finishing_, false, &SetupModel::finishingChanged);
        if (onFinish) {
            onFinish();
        }
        return;
    }
    // An audio error ends the wait only once the audio model is not busy, and only if the error
    // arrived after this wait began; its text becomes the setup error.
    if (!audio_.busy() && audio_.error() && freshAudioError_) {
        endWait();
        assign(error_, audio_.error(), &SetupModel::errorChanged);
        assign(finishing_, false, &SetupModel::finishingChanged);
        return;
    }
    scheduleWaitPass(kWaitInterval, pass + 1);
}

void SetupModel::endWait() {
    disconnect(audioErrorWatch_);
    freshAudioError_ = false;
}
