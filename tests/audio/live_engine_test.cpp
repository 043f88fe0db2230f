// The audio model and its worker over the engine library, on the simulated host the scenario of
// the test environment describes (a calling application reads the virtual microphone). Real
// pace: each wait runs the main event loop until the worker's answer arrives.
#include <gtest/gtest.h>

#include "AudioWorker.h"
#include "audio_fakes.h"

namespace {

// The worker here is the real one over the engine library, so every answer arrives through the
// event loop rather than on demand.
class LiveEngineTest : public ::testing::Test {
  protected:
    std::unique_ptr<AudioAppModel> makeModel() {
        AudioAppModel::Environment env;
        env.worker = &worker;
        env.settings = settings.get();
        env.clock = &clock;
        // true is the same supervise flag the model tests pass, so the model polls and starts the
        // engine on its own.
        return std::make_unique<AudioAppModel>(env, true);
    }

    // Polls until `done` holds, one poll at a time.
    template <typename Condition>
    bool pollUntil(AudioAppModel& model, Condition done) {
        // Refreshing only when no poll is in flight and the model is not busy keeps to one poll at
        // a time while the loop waits for done.
        return processUntil([&] {
            if (!model.pollInFlight() && !model.busy()) {
                model.refresh();
            }
            return done();
        });
    }

    AudioWorker worker;
    FakeClock clock;
    TestSettings settings;
};

TEST_F(LiveEngineTest, StartsTheDefaultMicrophoneReportsItsStatisticsAndQuitStopsIt) {
    auto model = makeModel();
    // Building the model sends its first poll, so a snapshot arrives without any other request.
    ASSERT_TRUE(processUntil([&] { return model->receivedSnapshot(); }));
    EXPECT_TRUE(model->virtualAvailable());
    ASSERT_EQ(model->microphones().size(), 2u);
    EXPECT_EQ(model->selectedMicrophoneUID(), "BuiltInMicrophoneDevice");
    EXPECT_FALSE(model->microphoneRunning()) << "nothing starts before desiredRunning";

    model->setDesiredRunning(true);
    ASSERT_TRUE(pollUntil(*model, [&] { return model->microphoneRunning(); }));
    EXPECT_EQ(model->activeMicrophoneUID(), "BuiltInMicrophoneDevice");
    ASSERT_TRUE(pollUntil(*model, [&] { return model->stats() && model->stats()->frames > 0; }))
        << "the engine's statistics decode";
    EXPECT_EQ(model->stats()->input_uid, "BuiltInMicrophoneDevice");
    EXPECT_EQ(model->stats()->output_uid, "OpenTavik2ch_UID");
    EXPECT_FALSE(model->stats()->failed);
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->statusText(), "Noise cancellation on");

    model->setControlsVisible(true);
    std::optional<AudioLevels> levels;
    // Levels are asked for again whenever the last answer was missing or inactive, until the
    // engine reports active meters; each answer arrives later through the callback.
    ASSERT_TRUE(processUntil([&] {
        if (!levels || !levels->active) {
            levels.reset();
            model->readMeterLevels([&](const AudioLevels& l) { levels = l; });
        }
        return levels && levels->active;
    }));
    EXPECT_GT(levels->input, 0.0f);

    // quit is queued so that it runs only once exec's loop is running. exec returns when the
    // application ends, after quit has stopped the engine.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { model->quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();

    // No engine is left: a poll reads no statistics.
    std::optional<AudioSnapshot> after;
    worker.poll([&](AudioSnapshot s) { after = std::move(s); });
    ASSERT_TRUE(processUntil([&] { return after.has_value(); }));
    EXPECT_FALSE(after->stats);
    EXPECT_EQ(after->microphones.size(), 2u);
}

TEST_F(LiveEngineTest, AStartOnAnUnknownDeviceReportsTheEnginesTextAndTheNextStartSucceeds) {
    std::optional<AudioControlling::Result> result;
    EngineOptions options;
    options.input_uid = "UnpluggedMicrophone";
    worker.start(options, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    // The engine's own message comes back unchanged as the start's result.
    EXPECT_EQ(*result, "Selected input device is unavailable");

    result.reset();
    // A start on a listed device then succeeds, so the failed start left the worker able to start
    // again.
    options.input_uid = "USBHeadset-0x1130-0x1620";
    worker.start(options, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    worker.stopSynchronously();
}

}  // namespace
