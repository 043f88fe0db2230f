// Test doubles of the first-run setup: a desktop whose permission, login item and driver the
// test sets and whose slow answers (the permission prompt, the trash) the test gives, and a
// fixture that wires the setup model to an audio model over a recording worker, all on one
// virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <deque>
#include <memory>

#include "../audio/audio_fakes.h"
#include "SetupModel.h"

// Each call is answered from a public field and counted. The permission prompt and the trash
// operation keep their callbacks in queues, and the test answers them later, oldest first.
class FakeSetupSystem final : public SetupSystem {
  public:
    MicrophoneAuthorization authorizationStatus() override { return authorization; }
    void requestAccess(std::function<void()> done) override {
        ++accessRequests;
        pendingAccess.push_back(std::move(done));
    }
    // Always reports that the privacy pane could not be opened, and only counts the call.
    bool openPrivacySettings() override {
        ++privacyOpens;
        return false;
    }

    LoginItemStatus loginItemStatus() override {
        ++loginStatusReads;
        return loginStatus;
    }
    // When loginFailure is set, it is returned and loginStatus is left as it was. Otherwise
    // registering sets Enabled and unregistering sets NotRegistered.
    std::optional<QString> registerLoginItem() override {
        ++registrations;
        if (loginFailure) {
            return loginFailure;
        }
        loginStatus = LoginItemStatus::Enabled;
        return std::nullopt;
    }
    std::optional<QString> unregisterLoginItem() override {
        ++unregistrations;
        if (loginFailure) {
            return loginFailure;
        }
        loginStatus = LoginItemStatus::NotRegistered;
        return std::nullopt;
    }
    bool runsFromInstallLocation() override { return installed; }

    QString driverPath() override { return QStringLiteral("/drivers/quorvane"); }
    bool driverInstalled() override { return driverPresent; }
    bool driverPackageAvailable() override { return packageAvailable; }
    bool openDriverPackage() override {
        ++packageOpens;
        return packageOpenSucceeds;
    }
    void recycleDriver(std::function<void(std::optional<QString>)> done) override {
        ++recycles;
        pendingRecycles.push_back(std::move(done));
    }

    // Answers the oldest pending prompt or trash operation.
    void answerAccess() {
        // A call must already be pending, because front() on an empty deque is undefined.
        auto done = std::move(pendingAccess.front());
        pendingAccess.pop_front();
        done();
    }
    void answerRecycle(std::optional<QString> failure) {
        auto done = std::move(pendingRecycles.front());
        pendingRecycles.pop_front();
        // A successful removal clears driverPresent before the callback runs, so a re-read during
        // the completion already finds the driver gone.
        if (!failure) {
            driverPresent = false;
        }
        done(std::move(failure));
    }

    MicrophoneAuthorization authorization = MicrophoneAuthorization::Authorized;
    LoginItemStatus loginStatus = LoginItemStatus::NotRegistered;
    std::optional<QString> loginFailure;
    bool installed = true;
    bool driverPresent = true;
    bool packageAvailable = true;
    bool packageOpenSucceeds = true;

    int accessRequests = 0;
    int privacyOpens = 0;
    int loginStatusReads = 0;
    int registrations = 0;
    int unregistrations = 0;
    int packageOpens = 0;
    int recycles = 0;
    std::deque<std::function<void()>> pendingAccess;
    std::deque<std::function<void(std::optional<QString>)>> pendingRecycles;
};

// The constructor builds the audio model on the shared worker, settings and clock. Its
// authorization reads system at the time of each call, so a test that replaces system is followed.
// The setup model is created only by makeSetup, after the test has configured the desktop.
class SetupFixture : public ::testing::Test {
  protected:
    SetupFixture() {
        AudioAppModel::Environment env;
        env.worker = &worker;
        env.settings = settings.get();
        env.authorization = [this] { return system->authorization; };
        env.clock = &clock;
        audio = std::make_unique<AudioAppModel>(env, false);
    }

    SetupModel& makeSetup() {
        // Calling this again replaces the earlier setup model with a new one built on the current
        // system.
        setup = std::make_unique<SetupModel>(*audio, system, *settings.get(), &clock);
        return *setup;
    }

    static AudioDevice device(const char* uid, bool isDefault = false) {
        return AudioDevice{uid, uid, 48000, 1, isDefault};
    }

    // One answered poll of the audio model: the devices it lists and the virtual microphone.
    void poll(std::vector<AudioDevice> devices = {device("builtin", true)},
              bool virtualAvailable = true) {
        // If a poll is already outstanding, for example one the setup model asked for, it is
        // answered instead of starting another.
        if (!worker.pendingPolls.empty()) {
            answer(std::move(devices), virtualAvailable);
            return;
        }
        audio->refresh();
        answer(std::move(devices), virtualAvailable);
    }
    void answer(std::vector<AudioDevice> devices = {device("builtin", true)},
                bool virtualAvailable = true) {
        AudioSnapshot s;
        s.microphones = std::move(devices);
        s.virtualAvailable = virtualAvailable;
        // Stats in the "processing" state are attached only while the worker's engine runs.
        if (worker.engineRunning) {
            AudioStats stats;
            stats.state = "processing";
            s.stats = stats;
        }
        worker.answerPoll(std::move(s));
    }

    // Runs the main-thread hops of the completions.
    static void hop() { QCoreApplication::processEvents(); }

    FakeWorker worker;
    FakeClock clock;
    TestSettings settings;
    std::shared_ptr<FakeSetupSystem> system = std::make_shared<FakeSetupSystem>();
    std::unique_ptr<AudioAppModel> audio;
    std::unique_ptr<SetupModel> setup;
};
