// The audio model's supervision against a recording worker and virtual time: device resolution,
// starting and stopping, health and the back-off restarts, sleep and wake, the status line, the
// saved settings and the user actions.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include "audio_fakes.h"

namespace {

// Test devices are mono at 48000 Hz and are named after their uid unless a name is given, so a
// start's input_name equals its uid.
AudioDevice device(const char* uid, bool isDefault = false, const char* name = nullptr) {
    return AudioDevice{name != nullptr ? name : uid, uid, 48000, 1, isDefault};
}

// Only the frame count and the state are set. "processing" is a state the model judges for health,
// unlike "idle" (see the idle case below).
AudioStats stats(std::uint64_t frames, const char* state = "processing") {
    AudioStats s;
    s.frames = frames;
    s.state = state;
    return s;
}

// The fake worker keeps each call pending until the test answers it, and the fake clock moves only
// when advanced, so every test fixes the order of replies and timer firings itself.
class AudioModelTest : public ::testing::Test {
  protected:
    std::unique_ptr<AudioAppModel> makeModel(bool supervise = true) {
        AudioAppModel::Environment env;
        env.worker = &worker;
        env.settings = settings.get();
        // The callback reads the member each time it is called, so a test can withdraw permission
        // while the model runs.
        env.authorization = [this] { return authorization; };
        env.clock = &clock;
        env.sleepWatcher = &sleepWatcher;
        return std::make_unique<AudioAppModel>(env, supervise);
    }

    // Statistics are attached only while the fake reports its engine running, so a snapshot after
    // a stop carries none. By default "builtin" is the system default and "usb" is also listed.
    AudioSnapshot snapshot(std::vector<AudioDevice> devices = {device("builtin", true),
                                                               device("usb")},
                           bool virtualAvailable = true) {
        AudioSnapshot s;
        s.microphones = std::move(devices);
        s.virtualAvailable = virtualAvailable;
        if (worker.engineRunning) {
            s.stats = nextStats;
        }
        return s;
    }

    // A model that wants to run, with the engine started on "builtin".
    std::unique_ptr<AudioAppModel> runningModel() {
        // The first poll answered is the one the model sends when it is built; since the model
        // wants to run, the start follows from it.
        auto model = makeModel();
        model->setDesiredRunning(true);
        worker.answerPoll(snapshot());
        worker.answerStart();
        worker.answerPoll(snapshot());  // the poll the start completion requests
        EXPECT_TRUE(model->microphoneRunning());
        return model;
    }

    // One timer tick and its poll's answer.
    void tick(AudioAppModel&) {
        clock.advance(1.0);
        worker.answerPoll(snapshot());
    }

    FakeWorker worker;
    FakeClock clock;
    FakeSleepWatcher sleepWatcher;
    TestSettings settings;
    MicrophoneAuthorization authorization = MicrophoneAuthorization::Authorized;
    AudioStats nextStats = stats(0);
};

// The cases walk the resolution order: the saved explicit choice if it is listed, else the system
// default, else the previously resolved device, else the first listed. An empty list changes
// nothing.
TEST_F(AudioModelTest, ResolvesTheDeviceInItsOrderAndKeepsAnUnpluggedChoice) {
    struct Case {
        const char* what;
        const char* choice;
        const char* previous;
        std::vector<AudioDevice> devices;
        const char* resolved;
    };
    const Case cases[] = {
        {"explicit choice wins over the default",
         "usb",
         "",
         {device("a", true), device("usb")},
         "usb"},
        {"unplugged choice: system default", "usb", "", {device("a"), device("b", true)}, "b"},
        {"no default: the previous device", "", "b", {device("a"), device("b")}, "b"},
        {"previous gone: the first listed", "", "gone", {device("a"), device("b")}, "a"},
        {"empty list keeps the previous", "", "b", {}, "b"},
    };
    for (const Case& c : cases) {
        // Settings are cleared for each case, so one case's resolved device is not read as the
        // next case's previous one.
        settings.get()->clear();
        settings.get()->setValue("microphoneSelectionUID", c.choice);
        settings.get()->setValue("microphoneUID", c.previous);
        // Without supervision the model sends no poll of its own, so refresh asks for the one
        // answered next.
        auto model = makeModel(false);
        model->refresh();
        worker.answerPoll(snapshot(c.devices));
        EXPECT_EQ(model->selectedMicrophoneUID(), c.resolved) << c.what;
        EXPECT_EQ(model->microphoneSelectionUID(), c.choice) << c.what;
        // The resolved uid is written back under microphoneUID, while the explicit choice stays as
        // it was saved.
        EXPECT_EQ(settings.get()->value("microphoneUID").toString(), c.resolved) << c.what;
    }

    // The explicit choice comes back: resolved again, and its new name is saved.
    settings.get()->clear();
    settings.get()->setValue("microphoneSelectionUID", "usb");
    auto model = makeModel(false);
    model->refresh();
    // "usb" is saved but absent, so the default "a" is resolved. When "usb" is listed again, named
    // "Headset 2", it wins and its new name is stored.
    worker.answerPoll(snapshot({device("a", true)}));
    EXPECT_EQ(model->selectedMicrophoneUID(), "a");
    model->refresh();
    worker.answerPoll(snapshot({device("a", true), device("usb", false, "Headset 2")}));
    EXPECT_EQ(model->selectedMicrophoneUID(), "usb");
    EXPECT_EQ(model->preferredMicrophoneName(), "Headset 2");
    EXPECT_EQ(settings.get()->value("preferredMicrophoneName").toString(), "Headset 2");
}

// Each case leaves exactly one condition unmet, and the model must start nothing and name that
// condition in the status line.
TEST_F(AudioModelTest, StartsOnlyWhenEveryConditionHoldsAndSaysWhy) {
    struct Case {
        const char* what;
        MicrophoneAuthorization authorization;
        bool virtualAvailable;
        std::vector<AudioDevice> devices;
        const char* status;
    };
    const Case cases[] = {
        {"permission missing",
         MicrophoneAuthorization::Denied,
         true,
         {device("a", true)},
         "Microphone access needed"},
        {"permission not asked",
         MicrophoneAuthorization::NotDetermined,
         true,
         {device("a", true)},
         "Microphone access needed"},
        {"no virtual microphone",
         MicrophoneAuthorization::Authorized,
         false,
         {device("a", true)},
         "Finish setup"},
        {"no capture device",
         MicrophoneAuthorization::Authorized,
         true,
         {},
         "Waiting for a microphone"},
    };
    for (const Case& c : cases) {
        // A fresh fake for each case, so start counts do not carry over between cases.
        worker = FakeWorker{};
        authorization = c.authorization;
        auto model = makeModel();
        EXPECT_EQ(model->statusText(), "Getting ready…") << c.what;
        model->setDesiredRunning(true);
        worker.answerPoll(snapshot(c.devices, c.virtualAvailable));
        EXPECT_EQ(worker.count("start"), 0u) << c.what;
        EXPECT_EQ(model->statusText(), c.status) << c.what;
    }
    {
        // The sound server restarting lists nothing, yet no setup is missing.
        worker = FakeWorker{};
        authorization = MicrophoneAuthorization::Authorized;
        auto model = makeModel();
        model->setDesiredRunning(true);
        AudioSnapshot away = snapshot({}, false);
        // With the sound server reported away, the status names that, even though the snapshot
        // also lacks devices and the virtual microphone.
        away.audioSystemAvailable = false;
        worker.answerPoll(away);
        EXPECT_EQ(worker.count("start"), 0u);
        EXPECT_EQ(model->statusText(), "Audio system unavailable");
    }

    worker = FakeWorker{};
    authorization = MicrophoneAuthorization::Authorized;
    auto model = makeModel();
    // This answers the poll sent at construction; the model does not want to run yet, so nothing
    // starts.
    worker.answerPoll(snapshot());
    EXPECT_EQ(worker.count("start"), 0u) << "not before desiredRunning";
    model->setDesiredRunning(true);
    model->refresh();
    worker.answerPoll(snapshot());
    ASSERT_EQ(worker.starts.size(), 1u);
    EXPECT_EQ(worker.starts[0].input_uid, "builtin");
    // input_name is the device's name, which the device() helper made equal to its uid.
    EXPECT_EQ(worker.starts[0].input_name, "builtin");
    // Between the start request and its answer the model is busy and keeps the initial status.
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->statusText(), "Getting ready…");
    worker.answerStart();
    EXPECT_TRUE(model->microphoneRunning());
    EXPECT_EQ(model->activeMicrophoneUID(), "builtin");
    EXPECT_EQ(model->statusText(), "Noise cancellation on");
}

// Permission is read at each poll. A denial found while running stops the engine, the model stays
// busy until the stop is answered, and the statistics are cleared.
TEST_F(AudioModelTest, LosingPermissionStopsTheRunningEngine) {
    auto model = runningModel();
    authorization = MicrophoneAuthorization::Denied;
    clock.advance(1.0);
    worker.answerPoll(snapshot());
    EXPECT_EQ(worker.count("stop"), 1u);
    EXPECT_TRUE(model->busy());
    worker.answerStop();
    EXPECT_FALSE(model->microphoneRunning());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->stats());
    EXPECT_EQ(model->statusText(), "Microphone access needed");
}

TEST_F(AudioModelTest, AFailedStartShowsItsErrorRetriesAfterTheBackOffAndClearsAtTheNextStart) {
    auto model = makeModel();
    model->setDesiredRunning(true);
    // The answer to the construction poll triggers the start, which the fake then fails with the
    // engine's text.
    worker.answerPoll(snapshot());
    worker.answerStart(QStringLiteral("Virtual microphone is not installed"));
    EXPECT_FALSE(model->microphoneRunning());
    // The user sees a generic reconnecting text, while the engine's own text goes to
    // recordRecovery with attempt 1 and a 1-second delay.
    EXPECT_EQ(model->error(), "Reconnecting microphone…");
    EXPECT_EQ(model->statusText(), "Reconnecting…");
    ASSERT_EQ(worker.recoveries.size(), 1u);
    EXPECT_EQ(worker.recoveries[0],
              (FakeWorker::Recovery{"Virtual microphone is not installed", 1, 1}));

    // Snapshots while the recovery waits start nothing.
    worker.answerPoll(snapshot());
    EXPECT_EQ(worker.count("start"), 1u);

    clock.advance(1.0);  // the recovery fires (and the poll timer ticks)
    EXPECT_EQ(worker.count("start"), 2u);
    EXPECT_FALSE(model->error()) << "a start clears the error";
    worker.answerStart();
    EXPECT_TRUE(model->microphoneRunning());
    EXPECT_FALSE(model->error());
}

// Each round fails the pending start, answers any polls, and steps the clock to half a second
// before the scheduled delay and then past it. The expected records show the attempt capped at 4
// and the delay doubling until it stays at 16 s: 1, 2, 4, 8, 16, 16, 16.
TEST_F(AudioModelTest, AStartFailingEveryTimeBacksOffOneTwoFourEightSixteen) {
    auto model = makeModel();
    model->setDesiredRunning(true);
    worker.answerPoll(snapshot());
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(worker.pendingStarts.size(), 1u) << i;
        worker.answerStart(QStringLiteral("boom"));
        while (!worker.pendingPolls.empty()) {
            worker.answerPoll(snapshot());
        }
        // Run the clock until the recovery starts the engine again.
        const double delay = clock.delays().back();
        clock.advance(delay - 0.5);
        while (!worker.pendingPolls.empty()) {
            worker.answerPoll(snapshot());
        }
        EXPECT_TRUE(worker.pendingStarts.empty()) << "no start before the delay " << delay;
        clock.advance(0.5);
        // Draining stops as soon as a start is pending, leaving that start for the next round to
        // answer.
        while (!worker.pendingPolls.empty() && worker.pendingStarts.empty()) {
            worker.answerPoll(snapshot());
        }
    }
    const std::vector<FakeWorker::Recovery> expected{
        {"boom", 1, 1},  {"boom", 2, 2},  {"boom", 3, 4}, {"boom", 4, 8},
        {"boom", 4, 16}, {"boom", 4, 16}, {"boom", 4, 16}};
    EXPECT_EQ(worker.recoveries, expected);
}

TEST_F(AudioModelTest, AFailedEngineKeepsRunningUntilItsRestartAndTwentyHealthyPollsResetTheCount) {
    auto model = runningModel();
    // A first healthy tick with 100 frames gives the health check a baseline before the failure.
    nextStats = stats(100);
    tick(*model);

    // The device is unplugged under the engine: it reports failure.
    nextStats = stats(100, "failed");
    nextStats.failed = true;
    nextStats.error = "capture stream: The requested device is no longer available.";
    tick(*model);
    EXPECT_TRUE(model->recoveryPending());
    EXPECT_EQ(model->recoveryAttempts(), 1);
    EXPECT_EQ(worker.count("stop"), 0u) << "kept running until the restart";
    EXPECT_EQ(worker.recoveries.back().reason,
              "capture stream: The requested device is no longer available.");
    EXPECT_EQ(model->statusText(), "Reconnecting…");

    // Further unhealthy polls schedule nothing more.
    tick(*model);
    EXPECT_EQ(worker.recoveries.size(), 1u);

    // One second later the recovery restarts it (the worker stops the old engine first).
    clock.advance(0.0);
    // The recovery's start is the second start of the run; the first came from runningModel.
    EXPECT_EQ(worker.count("start"), 2u);
    nextStats = stats(0);
    worker.answerStart();
    worker.answerPoll(snapshot());

    // It fails again soon: two seconds this time.
    nextStats = stats(0, "failed");
    nextStats.failed = true;
    tick(*model);
    // The second failure doubles the delay to 2 s, because the successful restart did not reset
    // the attempt count.
    EXPECT_EQ(worker.recoveries.back().delay, 2);
    // Two one-second steps, with a poll answered in between, reach the 2-second delay.
    clock.advance(1.0);
    worker.answerPoll(snapshot());
    clock.advance(1.0);
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    nextStats = stats(0);
    worker.answerStart();
    while (!worker.pendingPolls.empty()) {
        worker.answerPoll(snapshot());
    }
    // Attempts stay at 2 after the second restart; only a run of healthy polls clears them.
    EXPECT_EQ(model->recoveryAttempts(), 2);

    // 20 healthy polls reset the attempts; the next failure waits 1 second again.
    // (The first poll after the restart was healthy already.)
    std::uint64_t frames = 0;
    ASSERT_EQ(model->healthyPolls(), 1);
    // Frames grow by 100 each tick, so every poll is healthy. 1 + 18 = 19 healthy polls leave the
    // attempts at 2, and the 20th resets them to 0.
    for (int i = 0; i < 18; ++i) {
        nextStats = stats(frames += 100);
        tick(*model);
    }
    EXPECT_EQ(model->healthyPolls(), 19);
    EXPECT_EQ(model->recoveryAttempts(), 2);
    nextStats = stats(frames += 100);
    tick(*model);
    EXPECT_EQ(model->healthyPolls(), 20);
    EXPECT_EQ(model->recoveryAttempts(), 0);
    // The failure after the reset waits 1 second, the first step of the back-off again.
    nextStats.failed = true;
    tick(*model);
    EXPECT_EQ(worker.recoveries.back().delay, 1);
}

// Four separate cases: stalled frames, growing underruns, missing statistics and an idle engine.
TEST_F(AudioModelTest, StalledOverrunningOrUnreadableStatisticsAreJudgedUnhealthy) {
    {
        auto model = runningModel();
        nextStats = stats(500);
        tick(*model);  // the last progress
        // Frames stay at 500. After these 4 ticks there has been no progress for 4 s; the next
        // tick reaches 5 s and triggers the health check's restart with its fixed reason.
        for (int i = 0; i < 4; ++i) {
            tick(*model);
        }
        EXPECT_FALSE(model->recoveryPending()) << "4 seconds without progress";
        tick(*model);
        EXPECT_TRUE(model->recoveryPending()) << "5 seconds without progress";
        ASSERT_EQ(worker.recoveries.size(), 1u);
        EXPECT_EQ(worker.recoveries[0].reason, "Microphone health check requested restart");
    }
    {
        worker = FakeWorker{};
        auto model = runningModel();
        std::uint64_t frames = 0;
        // Frames keep growing, so only the underruns are judged. They go 0, 1, 2, which is two
        // growths and still healthy; the 3 at the next tick is a third consecutive growth and
        // schedules a recovery.
        for (std::uint64_t overruns : {0, 1, 2}) {
            nextStats = stats(frames += 100);
            nextStats.output_underruns = overruns;
            tick(*model);
        }
        EXPECT_FALSE(model->recoveryPending()) << "grew at two consecutive polls";
        nextStats = stats(frames += 100);
        nextStats.output_underruns = 3;
        tick(*model);
        EXPECT_TRUE(model->recoveryPending()) << "grew at a third";
    }
    {
        worker = FakeWorker{};
        auto model = runningModel();
        // A running engine whose snapshot lacks statistics is judged as if its statistics could
        // not be read.
        clock.advance(1.0);
        AudioSnapshot withoutStats = snapshot();
        withoutStats.stats.reset();
        worker.answerPoll(withoutStats);
        EXPECT_TRUE(model->recoveryPending()) << "statistics that could not be read";
    }
    {
        worker = FakeWorker{};
        auto model = runningModel();
        // Frames stay at 7 for eight seconds, longer than the 5-second stall limit, yet the idle
        // state is not judged.
        nextStats = stats(7, "idle");
        for (int i = 0; i < 8; ++i) {
            tick(*model);
        }
        EXPECT_FALSE(model->recoveryPending()) << "an idle engine is never judged";
        EXPECT_EQ(model->statusText(), "Ready for your next call");
    }
}

// Nothing reading the virtual microphone (Test Mode without a call): on PipeWire its loopback
// then does not run, and what the engine's output counters say of it is no fault. Once a call
// reads it they count again. A restart the check asked for is dropped when the engine is
// healthy again before it fires: it must not restart the engine under a call begun meanwhile.
TEST_F(AudioModelTest, AnUnreadVirtualMicrophoneIsNoFaultAndARestartWhoseCauseIsGoneIsDropped) {
    // grow adds 100 frames and raises both output counters by one on each call, with the given
    // number of consumers.
    auto model = runningModel();
    std::uint64_t frames = 0;
    std::uint64_t faults = 0;
    const auto grow = [&](std::uint64_t consumers) {
        nextStats = stats(frames += 100);
        nextStats.consumers = consumers;
        nextStats.output_overruns = ++faults;
        nextStats.output_underruns = faults;
    };
    // Six ticks of growing counters with no consumer schedule nothing.
    for (int i = 0; i < 6; ++i) {
        grow(0);
        tick(*model);
    }
    EXPECT_FALSE(model->recoveryPending()) << "the unread microphone's counters";

    // With one consumer, three consecutive growths schedule a restart.
    for (int i = 0; i < 3; ++i) {
        grow(1);
        tick(*model);
    }
    ASSERT_TRUE(model->recoveryPending()) << "a read microphone's counters grew three times";
    EXPECT_EQ(model->error(), std::optional<QString>(QStringLiteral("Reconnecting microphone…")));
    // The start count is kept to show later that the dropped restart never runs.
    const auto starts = worker.count("start");

    // Half a second later the counters stand still: the restart is dropped.
    clock.advance(0.5);
    // Frames still advance but both counters hold at their last value. The next poll is therefore
    // healthy and clears both the pending recovery and the error.
    nextStats = stats(frames += 50);
    nextStats.consumers = 1;
    nextStats.output_overruns = faults;
    nextStats.output_underruns = faults;
    model->refresh();
    worker.answerPoll(snapshot());
    EXPECT_FALSE(model->recoveryPending());
    EXPECT_EQ(model->error(), std::nullopt);
    // Twenty seconds is past every delay in the back-off, so a start here would show the restart
    // had only been postponed.
    clock.advance(20.0);
    EXPECT_EQ(worker.count("start"), starts) << "no restart under the call";

    // A failed engine stays unhealthy: its restart is not dropped.
    nextStats.failed = true;
    tick(*model);
    ASSERT_TRUE(model->recoveryPending());
    clock.advance(0.5);
    model->refresh();
    worker.answerPoll(snapshot());
    EXPECT_TRUE(model->recoveryPending());
}

// The engine has failed and a recovery is waiting when sleep comes.
TEST_F(AudioModelTest, SleepStopsTheEngineAndWakeStartsItAgain) {
    auto model = runningModel();
    nextStats.failed = true;
    tick(*model);
    ASSERT_TRUE(model->recoveryPending());

    sleepWatcher.sleep();
    QCoreApplication::processEvents();  // the handler runs as its own main-thread task
    EXPECT_TRUE(model->sleeping());
    EXPECT_FALSE(model->recoveryPending()) << "sleep cancels the pending recovery";
    EXPECT_EQ(model->statusText(), "Ready when your computer wakes");
    ASSERT_EQ(worker.count("stop"), 1u);
    // The watcher's ready call is held back until the stop has been answered.
    EXPECT_EQ(sleepWatcher.readyCalls, 0);
    worker.answerStop();
    EXPECT_FALSE(model->microphoneRunning());
    EXPECT_EQ(sleepWatcher.readyCalls, 1) << "the system may sleep once the engine stopped";

    // Polls while asleep start nothing.
    clock.advance(5.0);
    worker.answerPoll(snapshot());
    EXPECT_EQ(worker.count("start"), 1u);

    sleepWatcher.wake();
    QCoreApplication::processEvents();
    EXPECT_FALSE(model->sleeping());
    // Wake clears the attempts and the error, so the failure before sleep does not lengthen the
    // next delay.
    EXPECT_EQ(model->recoveryAttempts(), 0);
    EXPECT_FALSE(model->error());
    nextStats.failed = false;
    // The first poll after wake, with healthy statistics, starts the engine again.
    worker.answerPoll(snapshot());
    EXPECT_EQ(worker.count("start"), 2u);
}

TEST_F(AudioModelTest, SleepDuringAStartEndsStoppedAndARecoveryWhileBusyStartsNothing) {
    auto model = makeModel();
    model->setDesiredRunning(true);
    // The start is still pending when sleep arrives.
    worker.answerPoll(snapshot());
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    sleepWatcher.sleep();
    QCoreApplication::processEvents();
    worker.answerStart();  // the start's completion comes first, then the stop's
    worker.answerStop();
    // The start that completed after sleep is followed by the stop for sleep, so the model ends
    // stopped and not busy.
    EXPECT_FALSE(model->microphoneRunning());
    EXPECT_FALSE(model->busy());
    sleepWatcher.wake();
    QCoreApplication::processEvents();

    // After wake, the queued polls are answered until one starts the engine, and the poll after
    // the start confirms it is running.
    while (!worker.pendingPolls.empty()) {
        worker.answerPoll(snapshot());
    }
    worker.answerStart();
    worker.answerPoll(snapshot());
    ASSERT_TRUE(model->microphoneRunning());

    // An update is refused while a restart on another device is under way: the recovery it
    // schedules fires while the model is busy and starts nothing.
    model->applyProcessingSettings(true);
    model->selectMicrophone("usb");
    worker.answerPoll(snapshot());
    ASSERT_TRUE(model->busy());
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    worker.answerUpdate(QStringLiteral("restart_required: microphone changed"));
    ASSERT_TRUE(model->recoveryPending());
    clock.advance(1.0);
    EXPECT_FALSE(model->recoveryPending());
    EXPECT_EQ(worker.pendingStarts.size(), 1u) << "no second start while one is under way";
}

// The key set first lets the test show that building the model removes audioPassthroughEnabled.
TEST_F(AudioModelTest, SettingsAreSavedUnderTheirKeysAndReadBackByANewModel) {
    settings.get()->setValue("audioPassthroughEnabled", true);
    {
        auto model = makeModel(false);
        EXPECT_FALSE(settings.get()->contains("audioPassthroughEnabled"));
        model->refresh();
        worker.answerPoll(snapshot({device("builtin", true), device("usb", false, "Headset")}));
        model->selectMicrophone("usb");
        model->setStudioVoiceEnabled(true);
        model->chooseStudioVoiceProfile("clarity");
        model->choosePerformanceMode("efficient");
        // noiseOnlyEnabled is the key that holds the microphone-enabled choice: it is still "true"
        // here and becomes "false" once the settings are applied.
        model->setMicrophoneEnabled(false);
        EXPECT_EQ(settings.get()->value("noiseOnlyEnabled").toString(), "true")
            << "the setter alone saves nothing";
        model->applyProcessingSettings(true);
        // Test mode is not persisted: the file gets no key for it, and a new model starts with it
        // off.
        model->setTestModeEnabled(true);
    }
    // Every save reaches the disk at once: a logout or a crash right after a choice keeps it.
    QFile file(settings.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    EXPECT_TRUE(onDisk.contains("studioVoiceProfile=clarity")) << onDisk.toStdString();
    EXPECT_TRUE(onDisk.contains("performanceMode=efficient")) << onDisk.toStdString();
    // A separate QSettings on the same file is used, so the values come from disk and not from the
    // model's own object.
    QSettings reread(settings.path(), QSettings::IniFormat);
    EXPECT_EQ(reread.value("microphoneSelectionUID").toString(), "usb");
    EXPECT_EQ(reread.value("preferredMicrophoneName").toString(), "Headset");
    // microphoneUID stays "builtin" because no snapshot was answered after "usb" was chosen, so
    // "usb" was never resolved.
    EXPECT_EQ(reread.value("microphoneUID").toString(), "builtin");
    EXPECT_EQ(reread.value("noiseOnlyEnabled").toString(), "false");
    EXPECT_EQ(reread.value("studioVoiceEnabled").toString(), "true");
    EXPECT_EQ(reread.value("studioVoiceProfile").toString(), "clarity");
    EXPECT_EQ(reread.value("performanceMode").toString(), "efficient");
    EXPECT_FALSE(reread.contains("testModeEnabled"));

    // A new model reads everything back, taking the resolved device from microphoneUID.
    auto model = makeModel(false);
    EXPECT_EQ(model->microphoneSelectionUID(), "usb");
    EXPECT_EQ(model->preferredMicrophoneName(), "Headset");
    EXPECT_EQ(model->selectedMicrophoneUID(), "builtin");
    EXPECT_FALSE(model->microphoneEnabled());
    EXPECT_TRUE(model->studioVoiceEnabled());
    EXPECT_EQ(model->studioVoiceProfile(), "clarity");
    EXPECT_EQ(model->performanceMode(), "efficient");
    EXPECT_FALSE(model->testModeEnabled());
}

// Unknown profile and mode values give way to "studio" and "auto", and the text "yes" leaves the
// microphone enabled. The stored text is left as it was.
TEST_F(AudioModelTest, UnusableSavedValuesFallBackWithoutBeingRewritten) {
    settings.get()->setValue("studioVoiceProfile", "loud");
    settings.get()->setValue("performanceMode", "turbo");
    settings.get()->setValue("noiseOnlyEnabled", "yes");
    auto model = makeModel(false);
    EXPECT_EQ(model->studioVoiceProfile(), "studio");
    EXPECT_EQ(model->performanceMode(), "auto");
    EXPECT_TRUE(model->microphoneEnabled());
    EXPECT_FALSE(model->studioVoiceEnabled());
    // With no saved name, the placeholder name is shown.
    EXPECT_EQ(model->preferredMicrophoneName(), "Selected microphone");
    EXPECT_EQ(settings.get()->value("studioVoiceProfile").toString(), "loud");
    EXPECT_EQ(settings.get()->value("performanceMode").toString(), "turbo");
    EXPECT_TRUE(worker.calls.empty()) << "without supervision no worker call at all";
}

// Turning the microphone off and applying sends one live update with enabled off, echo on and not
// muted.
TEST_F(AudioModelTest, ARefusedLiveUpdateSurfacesItsTextAndHandsTheEngineToRecovery) {
    auto model = runningModel();
    model->setMicrophoneEnabled(false);
    model->applyProcessingSettings(true);
    ASSERT_EQ(worker.updates.size(), 1u);
    EXPECT_FALSE(worker.updates[0].enabled);
    EXPECT_TRUE(worker.updates[0].echo_enabled);
    EXPECT_FALSE(worker.updates[0].muted);
    // The refusal text becomes the recovery reason. The engine is not stopped, and the model polls
    // once.
    worker.answerUpdate(QStringLiteral("restart_required: microphone changed"));
    ASSERT_EQ(worker.recoveries.size(), 1u);
    EXPECT_EQ(worker.recoveries[0].reason, "restart_required: microphone changed");
    EXPECT_EQ(model->error(), "Reconnecting microphone…");
    EXPECT_EQ(model->statusText(), "Reconnecting…");
    EXPECT_EQ(worker.count("stop"), 0u);
    EXPECT_EQ(worker.pendingPolls.size(), 1u) << "a refused update polls";

    // A successful update clears the error of the pending recovery.
    worker.answerPoll(snapshot());
    model->applyProcessingSettings(true);
    worker.answerUpdate();
    EXPECT_FALSE(model->error());
}

// On a running engine the test-mode switch is a single live update and nothing more.
TEST_F(AudioModelTest, TestModeOnARunningEngineSendsOneUpdateAndNoPoll) {
    auto model = runningModel();
    model->setTestModeEnabled(true);
    ASSERT_EQ(worker.updates.size(), 1u);
    EXPECT_TRUE(worker.updates[0].test_mode);
    worker.answerUpdate();
    EXPECT_TRUE(worker.pendingPolls.empty());

    // Without an engine the same switch polls after the update.
    auto stopped = makeModel(false);
    stopped->setTestModeEnabled(true);
    worker.answerUpdate();
    EXPECT_EQ(worker.pendingPolls.size(), 1u);
}

TEST_F(AudioModelTest, ChoosingAMicrophoneResetsRecoveryAndPolls) {
    auto model = runningModel();
    nextStats.failed = true;
    tick(*model);
    ASSERT_TRUE(model->recoveryPending());
    const size_t polls = worker.count("poll");

    // An unlisted uid, and the automatic choice while already automatic, are both ignored.
    model->selectMicrophone("not-listed");
    model->selectMicrophone("");  // already automatic
    EXPECT_EQ(worker.count("poll"), polls) << "ignored choices do not even poll";

    // A listed device resets the recovery and the attempts and sends a poll. The snapshot then
    // resolves the device and the engine restarts on it.
    model->selectMicrophone("usb");
    EXPECT_FALSE(model->recoveryPending());
    EXPECT_EQ(model->recoveryAttempts(), 0);
    EXPECT_EQ(model->selectedMicrophoneUID(), "builtin") << "resolved by the next snapshot";
    nextStats.failed = false;
    worker.answerPoll(snapshot());
    EXPECT_EQ(model->selectedMicrophoneUID(), "usb");
    ASSERT_EQ(worker.starts.size(), 2u) << "restarted on the new device";
    EXPECT_EQ(worker.starts[1].input_uid, "usb");

    // Going back to automatic returns the preferred name to the placeholder.
    model->selectMicrophone("");
    EXPECT_EQ(model->preferredMicrophoneName(), "Selected microphone");
}

// Construction sends one poll. While it waits for its answer, 3 s of timer ticks and a demand from
// the worker add none; the next tick after the answer sends the second poll.
TEST_F(AudioModelTest, PollsInFlightAreDroppedNotQueued) {
    auto model = makeModel();
    EXPECT_EQ(worker.count("poll"), 1u);
    clock.advance(3.0);
    worker.demandHandler();
    EXPECT_EQ(worker.count("poll"), 1u);
    worker.answerPoll(snapshot());
    clock.advance(1.0);
    EXPECT_EQ(worker.count("poll"), 2u);
}

// Statistics notify at every snapshot, so two snapshots give 2. The device list is identical both
// times, so it notifies only once.
TEST_F(AudioModelTest, PropertiesNotifyOnlyOnChangeExceptStatistics) {
    auto model = makeModel();
    QSignalSpy statsSpy(model.get(), &AudioAppModel::statsChanged);
    QSignalSpy devicesSpy(model.get(), &AudioAppModel::microphonesChanged);
    QSignalSpy statusSpy(model.get(), &AudioAppModel::statusTextChanged);
    QSignalSpy enabledSpy(model.get(), &AudioAppModel::microphoneEnabledChanged);
    worker.answerPoll(snapshot());
    model->refresh();
    worker.answerPoll(snapshot());
    EXPECT_EQ(statsSpy.count(), 2);
    EXPECT_EQ(devicesSpy.count(), 1);
    EXPECT_EQ(statusSpy.count(), 0) << "still \"Getting ready…\"";
    // The microphone is already enabled, so setting it again notifies nothing.
    model->setMicrophoneEnabled(true);
    EXPECT_EQ(enabledSpy.count(), 0);
    model->setMicrophoneEnabled(false);
    EXPECT_EQ(enabledSpy.count(), 1);
}

// While the controls are hidden the meters are not live: the callback gets zero levels at once and
// the worker is not asked.
TEST_F(AudioModelTest, MetersReadLevelsOnlyWhileLiveAndSayWhenThatChanges) {
    auto model = runningModel();
    QSignalSpy liveSpy(model.get(), &AudioAppModel::metersLiveChanged);
    std::vector<AudioLevels> got;
    model->readMeterLevels([&](const AudioLevels& l) { got.push_back(l); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], AudioLevels{});
    EXPECT_EQ(worker.count("levels"), 0u);

    // Showing the controls makes the meters live, signalled once, and the next read goes to the
    // worker, whose answer reaches the callback.
    model->setControlsVisible(true);
    EXPECT_EQ(liveSpy.count(), 1);
    model->readMeterLevels([&](const AudioLevels& l) { got.push_back(l); });
    ASSERT_EQ(worker.pendingLevels.size(), 1u);
    worker.pendingLevels.front()(AudioLevels{0.5f, 0.25f, true});
    EXPECT_EQ(got.back(), (AudioLevels{0.5f, 0.25f, true}));
}

// quit runs queued inside exec, as in the live test, so the check at aboutToQuit sees how many
// synchronous stops ran before the application ended.
TEST_F(AudioModelTest, QuitCancelsRecoveryAndStopsTheEngineBeforeTheApplicationEnds) {
    auto model = runningModel();
    nextStats.failed = true;
    tick(*model);
    ASSERT_TRUE(model->recoveryPending());

    size_t stopsWhenEnding = 0;
    // guard is the connection's context object. When it is destroyed at the end of the test, the
    // lambda that refers to this test's locals is removed with it.
    QObject guard;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &guard,
                     [&] { stopsWhenEnding = worker.count("stopSynchronously"); });
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { model->quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();

    EXPECT_GE(stopsWhenEnding, 1u) << "stopped before the application ended";
    EXPECT_FALSE(model->desiredRunning());
    EXPECT_FALSE(model->recoveryPending());
    // No one-shot timer is left on the clock, so the cancelled recovery cannot fire later.
    EXPECT_EQ(clock.pendingOnce(), 0u);
    EXPECT_FALSE(worker.engineRunning);
    // quit stopped the engine; the termination stop ran again inside the application's end.
    EXPECT_EQ(worker.count("stopSynchronously"), 2u);
    EXPECT_EQ(worker.count("start"), 1u) << "no restart follows";
}

}  // namespace
