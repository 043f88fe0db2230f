// The audio worker against a scripted engine: the order of engine calls on the control queue,
// the text discipline (every engine string released once), the fixed failure texts and the
// strict decoding of what a poll reads.
#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AudioWorker.h"
#include "audio_fakes.h"
#include "stub_engine.h"

namespace {

// The handler captures this, so a Completion must outlive the worker's call; each helper below
// waits on it before returning.
template <typename T>
struct Completion {
    std::optional<T> value;
    QThread* thread = nullptr;
    auto handler() {
        return [this](T v) {
            value = std::move(v);
            thread = QThread::currentThread();
        };
    }
    bool wait() {
        // Pumps the main thread's events until the handler has run and returns processUntil's
        // verdict.
        return processUntil([this] { return value.has_value(); });
    }
};

// worker is declared last, so it is destroyed first, before calls and engine, which it refers to.
class AudioWorkerTest : public ::testing::Test {
  protected:
    AudioControlling::Result start(EngineOptions options = {}) {
        Completion<AudioControlling::Result> done;
        worker.start(options, done.handler());
        EXPECT_TRUE(done.wait());
        // Completions must arrive on the thread running the test, not the control thread.
        EXPECT_EQ(done.thread, QThread::currentThread()) << "completions run on the main thread";
        return *done.value;
    }
    AudioControlling::Result update(EngineOptions options = {}) {
        Completion<AudioControlling::Result> done;
        worker.update(options, done.handler());
        EXPECT_TRUE(done.wait());
        return *done.value;
    }
    AudioSnapshot poll() {
        Completion<AudioSnapshot> done;
        worker.poll(done.handler());
        EXPECT_TRUE(done.wait());
        return *done.value;
    }

    StubEngine engine;
    FailingStart calls{engine};
    AudioWorker worker{calls};
};

TEST_F(AudioWorkerTest, AStartStopsThePreviousEngineFirstOnTheControlQueue) {
    EXPECT_EQ(start(), std::nullopt);
    engine.takeCalls();
    EngineOptions options;
    options.input_uid = "usb";
    options.test_mode = true;
    EXPECT_EQ(start(options), std::nullopt);
    // (The Test Mode player then asks for its reader on its own queue.)
    const auto calls = engine.takeCalls();
    // At least three, not exactly three, because the Test Mode player may add monitor_enable from
    // its own thread.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "monitor_cancel");
    EXPECT_EQ(calls[1], "stop 1");
    // encodeEngineOptions leaves test_mode out, so this text matches whatever the worker sent for
    // these options.
    EXPECT_EQ(calls[2], "start " + encodeEngineOptions(options));
    EXPECT_EQ(engine.callingThread.load(), worker.controlThread());
    EXPECT_EQ(worker.controlThread()->objectName(), "audio.opentavik.microphone.control");
}

TEST_F(AudioWorkerTest, FailedStartsReportTheEnginesTextOrTheFixedSentence) {
    engine.startError = "";
    // A failure without text turns into the fixed sentence.
    EXPECT_EQ(start(), "Could not start the microphone.");
    engine.startError = "Virtual microphone is not installed";
    EXPECT_EQ(start(), "Virtual microphone is not installed");
    // The engine's text was copied and its string released.
    EXPECT_EQ(engine.live.load(), 0) << "every engine string is released";

    // After a failed start no engine exists: a poll reads no statistics.
    engine.takeCalls();
    EXPECT_FALSE(poll().stats);
    // Without an engine only the list and availability are asked; no stats call is made.
    EXPECT_EQ(engine.takeCalls(), (std::vector<std::string>{"devices", "virtual"}));
}

TEST_F(AudioWorkerTest, UpdatesWithoutAnEngineSucceedAndRefusalsKeepTheirText) {
    EXPECT_EQ(update(), std::nullopt);
    // With no engine the update succeeds at once and the engine is never called.
    EXPECT_TRUE(engine.takeCalls().empty()) << "nothing is sent without an engine";

    ASSERT_EQ(start(), std::nullopt);
    // An empty refusal becomes the fixed sentence; a non-empty one is passed on unchanged.
    engine.configureError = "";
    EXPECT_EQ(update(), "Could not update microphone processing.");
    engine.configureError = "restart_required: microphone changed";
    EXPECT_EQ(update(), "restart_required: microphone changed");
    engine.configureError.reset();
    EXPECT_EQ(update(), std::nullopt);
    EXPECT_EQ(engine.live.load(), 0);
}

TEST_F(AudioWorkerTest, BadStatisticsOrDeviceTextFromTheEngineIsDiscarded) {
    ASSERT_EQ(start(), std::nullopt);
    engine.devicesText =
        R"([{"name":"A","uid":"a","sample_rate":48000,"channels":1,"is_default":true},
            {"name":"B","uid":"b","sample_rate":48000,"channels":1}])";
    engine.statsText = R"({"frames":-1})";
    engine.virtualPresent = true;
    AudioSnapshot s = poll();
    // One entry without is_default empties the whole list, but virtualAvailable is still reported.
    EXPECT_TRUE(s.microphones.empty());
    EXPECT_TRUE(s.virtualAvailable);
    // A negative frames count discards the whole statistics record.
    EXPECT_FALSE(s.stats);

    engine.devicesText =
        R"([{"name":"A","uid":"a","sample_rate":48000,"channels":1,"is_default":true}])";
    engine.statsText = R"({"error":"Microphone is stopped","failed":true})";
    s = poll();
    ASSERT_EQ(s.microphones.size(), 1u);
    EXPECT_FALSE(s.stats) << "the two-key object of a stopped engine is not a statistics record";
    EXPECT_EQ(engine.live.load(), 0);
}

TEST_F(AudioWorkerTest, StopSynchronouslyReturnsOnlyOnceTheEngineIsReleased) {
    ASSERT_EQ(start(), std::nullopt);
    engine.takeCalls();
    worker.stopSynchronously();
    const auto calls = engine.takeCalls();
    ASSERT_FALSE(calls.empty());
    // The last call before stopSynchronously returned is the release of engine 1.
    EXPECT_EQ(calls.back(), "stop 1");

    // Levels without an engine: zero and inactive, no engine call.
    Completion<AudioLevels> levels;
    worker.levels(levels.handler());
    ASSERT_TRUE(levels.wait());
    // Levels without an engine give a default AudioLevels and make no "levels" call.
    EXPECT_EQ(*levels.value, AudioLevels{});
    EXPECT_TRUE(engine.takeCalls().empty());
}

}  // namespace

namespace {

// A Test Mode player that records what it is asked, on which thread, and answers as told. A start
// can be held until the test lets it go.
class FakeMonitor final : public AudioMonitoring {
  public:
    // Shared through a shared_ptr, so the test keeps reading it after the worker takes ownership
    // of the player.
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::optional<std::string> startError;  // under `mutex`, as the player reads them
        std::optional<std::string> pollError;
        // Atomics, because the player thread spins on them while the test thread sets them.
        std::atomic<bool> holdStart{false};
        std::atomic<bool> released{false};
        std::atomic<QThread*> thread{nullptr};
        // Guarded by mutex: the player writes it and the test reads it.
        Reader* lastReader = nullptr;

        void record(std::string call) {
            thread = QThread::currentThread();
            std::lock_guard guard(mutex);
            calls.push_back(std::move(call));
        }
        void setErrors(std::optional<std::string> start, std::optional<std::string> poll) {
            std::lock_guard guard(mutex);
            startError = std::move(start);
            pollError = std::move(poll);
        }
        size_t count(const std::string& call) {
            std::lock_guard guard(mutex);
            return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
        }
    };

    explicit FakeMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::optional<std::string> start(const std::shared_ptr<MonitorStartRequest>&,
                                     const OpenReader& openReader) override {
        shared_->record("start");
        // A held start spins here until released is set, so the test can change the options while
        // a start is running.
        while (shared_->holdStart && !shared_->released) {
            QThread::yieldCurrentThread();
        }
        Reader* reader = openReader();
        std::lock_guard guard(shared_->mutex);
        shared_->lastReader = reader;
        // A null reader is itself a failure; otherwise the configured startError, possibly none,
        // becomes the player's error.
        error_ = reader == nullptr ? std::optional<std::string>("no reader") : shared_->startError;
        return error_;
    }
    void poll() override {
        shared_->record("poll");
        std::lock_guard guard(shared_->mutex);
        // A poll can only set an error; only stop clears it.
        if (shared_->pollError) {
            error_ = shared_->pollError;
        }
    }
    void stop() override {
        shared_->record("stop");
        error_.reset();
    }
    std::optional<std::string> error() const override { return error_; }

  private:
    std::shared_ptr<Shared> shared_;
    std::optional<std::string> error_;
};

class AudioWorkerTestModeTest : public ::testing::Test {
  protected:
    AudioWorkerTestModeTest() {
        // Counts each demand for a poll that the worker sends to the main thread.
        worker.setDemandHandler([this] { ++demands; });
    }

    AudioControlling::Result run(bool start, bool testMode) {
        EngineOptions options;
        options.test_mode = testMode;
        std::optional<AudioControlling::Result> result;
        auto done = [&](AudioControlling::Result r) { result = std::move(r); };
        if (start) {
            worker.start(options, done);
        } else {
            worker.update(options, done);
        }
        EXPECT_TRUE(processUntil([&] { return result.has_value(); }));
        return *result;
    }
    AudioSnapshot poll() {
        std::optional<AudioSnapshot> snapshot;
        worker.poll([&](AudioSnapshot s) { snapshot = std::move(s); });
        EXPECT_TRUE(processUntil([&] { return snapshot.has_value(); }));
        return *snapshot;
    }

    StubEngine engine;
    std::shared_ptr<FakeMonitor::Shared> monitor = std::make_shared<FakeMonitor::Shared>();
    // The engine is passed without the FailingStart wrapper, so start failures here carry no text.
    AudioWorker worker{engine, std::make_unique<FakeMonitor>(monitor)};
    int demands = 0;
};

TEST_F(AudioWorkerTestModeTest, StartsOnceOnTheTestModeQueueAndAsksForAPoll) {
    ASSERT_EQ(run(true, true), std::nullopt);
    ASSERT_TRUE(processUntil([&] { return demands == 1; })) << "the outcome is announced";
    EXPECT_EQ(monitor->count("start"), 1u);
    // The player's start ran on the Test Mode thread, not on the control thread.
    EXPECT_EQ(monitor->thread.load(), worker.monitorThread());
    EXPECT_EQ(worker.monitorThread()->objectName(), "audio.opentavik.monitor.playback");
    {
        std::lock_guard guard(monitor->mutex);
        EXPECT_NE(monitor->lastReader, nullptr);
    }

    ASSERT_EQ(run(false, true), std::nullopt);
    poll();
    // The update kept Test Mode on, and the player was not started a second time.
    EXPECT_EQ(monitor->count("start"), 1u) << "an update with Test Mode on starts no second player";

    ASSERT_EQ(run(false, false), std::nullopt);
    worker.stopSynchronously();
    // Off at the start, twice in the update (before and after the engine applied it), at the stop.
    EXPECT_EQ(monitor->count("stop"), 4u)
        << "the player has stopped when stopSynchronously returns";
}

TEST_F(AudioWorkerTestModeTest, AFailedStartIsReportedByEveryPollUntilTestModeIsSwitchedOff) {
    monitor->setErrors("Connect a physical audio output to hear Test Mode.", std::nullopt);
    // Start succeeds though the player failed: the player's error is reported by polls, not by
    // start's result.
    ASSERT_EQ(run(true, true), std::nullopt);
    ASSERT_TRUE(processUntil([&] { return demands == 1; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(poll().monitorError, "Connect a physical audio output to hear Test Mode.");
    }
    ASSERT_EQ(run(false, false), std::nullopt);
    // Switching Test Mode off stops the player, and stop clears its error.
    EXPECT_FALSE(poll().monitorError);

    // A player that fails later is reported from the check after it.
    monitor->setErrors(std::nullopt, std::nullopt);
    ASSERT_EQ(run(false, true), std::nullopt);
    ASSERT_TRUE(processUntil([&] { return demands == 2; }));
    EXPECT_FALSE(poll().monitorError);
    monitor->setErrors(
        std::nullopt,
        "Audio output changed. Check your headphones, then turn Test Mode off and on.");
    // The new poll error shows only once a player check runs, so polls repeat until one reports
    // it.
    ASSERT_TRUE(processUntil([&] { return poll().monitorError.has_value(); }));
    // The count is unchanged at 2 because that check sent no demand.
    EXPECT_EQ(demands, 2) << "a check sends no demand";
}

TEST_F(AudioWorkerTestModeTest, AStartThatEndsAfterTestModeWasSwitchedOffChangesNothing) {
    monitor->holdStart = true;
    ASSERT_EQ(run(true, true), std::nullopt);
    ASSERT_TRUE(processUntil([&] { return monitor->count("start") == 1; }));
    // Test Mode goes off while the player's start is still held.
    ASSERT_EQ(run(false, false), std::nullopt);  // switched off while the player starts
    // Only now does the held start go on to openReader.
    monitor->released = true;
    worker.stopSynchronously();
    {
        std::lock_guard guard(monitor->mutex);
        // openReader returned null because the start had been cancelled.
        EXPECT_EQ(monitor->lastReader, nullptr) << "a cancelled start gets no reader";
        // The start itself stopped the player first; what counts is a stop after the start.
        const auto start = std::find(monitor->calls.begin(), monitor->calls.end(), "start");
        ASSERT_NE(start, monitor->calls.end());
        EXPECT_NE(std::find(start, monitor->calls.end(), "stop"), monitor->calls.end())
            << "the player has stopped when stopSynchronously returns";
    }
    // Delivers any demand still queued; a count of 0 shows the late start announced nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(demands, 0);
    // Its "no reader" error is not reported, because Test Mode was already off.
    EXPECT_FALSE(poll().monitorError);
}

}  // namespace
