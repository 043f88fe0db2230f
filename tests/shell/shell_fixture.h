// An audio model over the recording worker and virtual time of the audio tests, with helpers
// that bring it into the states the shell's surfaces show.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <memory>

#include "AppLanguage.h"
#include "audio_fakes.h"

inline AudioDevice microphone(const char* uid, const char* name, bool isDefault = false) {
    return AudioDevice{name, uid, 48000, 1, isDefault};
}

class ShellFixture : public ::testing::Test {
  protected:
    void TearDown() override { AppLanguage::shared().set(QStringLiteral("en")); }

    // A model that has read the settings saved so far (call after saving a choice).
    AudioAppModel& makeModel() {
        AudioAppModel::Environment env;
        env.worker = &worker;
        env.settings = settings.get();
        env.authorization = [] { return MicrophoneAuthorization::Authorized; };
        env.clock = &clock;
        model = std::make_unique<AudioAppModel>(env, false);
        return *model;
    }

    // One poll answered with `devices` (and the virtual microphone present).
    void poll(std::vector<AudioDevice> devices) {
        lastDevices = devices;
        model->refresh();
        AudioSnapshot snapshot;
        snapshot.microphones = std::move(devices);
        snapshot.virtualAvailable = true;
        if (worker.engineRunning) {
            snapshot.stats = AudioStats{};
            snapshot.stats->state = "processing";
        }
        worker.answerPoll(std::move(snapshot));
    }

    // The engine started on the resolved device and running.
    void run(std::vector<AudioDevice> devices = {
                 microphone("builtin", "Built-in Microphone", true)}) {
        model->setDesiredRunning(true);
        poll(devices);
        worker.answerStart();
        poll(devices);
        ASSERT_TRUE(model->microphoneRunning());
    }

    void saveChoice(const char* uid, const char* name) {
        settings.get()->setValue(AudioAppModel::kMicrophoneSelectionUIDKey, QString::fromUtf8(uid));
        settings.get()->setValue(AudioAppModel::kPreferredMicrophoneNameKey,
                                 QString::fromUtf8(name));
    }

    FakeWorker worker;
    FakeClock clock;
    TestSettings settings;
    std::unique_ptr<AudioAppModel> model;
    std::vector<AudioDevice> lastDevices;
};
