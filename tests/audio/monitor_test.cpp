// Test Mode playback on the simulated host's physical output, on its virtual clock: the output
// screening, a start that plays the engine's Test Mode audio into the headphones, settling,
// bounded retries inside the 2.5 s budget, cancellation, the render callback and the
// diagnostics file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "AudioMonitor.h"
#include "AudioWorker.h"
#include "DiagnosticsFiles.h"
#include "audio_fakes.h"
#include "hal/types.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"
#include "stub_engine.h"

namespace {

using namespace std::chrono_literals;
namespace sim = quorvane::sim;
namespace hal = quorvane::hal;
namespace sim_rig = quorvane::sim_rig;

// Expected text whenever the output changes while settling, or a change or stall is seen after the
// 2.5 s retry budget has run out; several tests compare against it.
const std::string kOutputChanged =
    "Audio output changed. Check your headphones, then turn Test Mode off and on.";

// Builds a USB output with the same 0, 2 channel arguments that the screening cases restore with
// set_channels, so it passes the physical-output screening unless a case changes it.
sim::DeviceSpec output(std::string uid, std::string name) {
    sim::DeviceSpec spec = sim_rig::device(std::move(uid), 0, 2);
    spec.name = std::move(name);
    spec.transport = hal::kTransportUSB;
    return spec;
}

class MonitorTest : public ::testing::Test {
  protected:
    // The headphones are the default output. Waiting for the listeners means no notification from
    // this setup is still pending when a test starts.
    MonitorTest() {
        headphones = host->add_device(output("HeadphonesUID", "Headphones"));
        speakers = host->add_device(output("SpeakersUID", "Speakers"));
        host->set_default_output(headphones);
        host->wait_listeners_idle();
    }

    // Each call asks the engine for a new reader through monitorEnable. When readersAvailable is
    // false, the screening case expects the "Could not prepare processed audio playback." text.
    AudioMonitor::OpenReader opener() {
        return [this]() -> Reader* { return engine.monitorEnable(nullptr); };
    }

    // Runs `work` on a thread of its own (the Test Mode queue) and moves the host's clock in
    // 10 ms steps whenever that thread waits for it; `step` runs before each move with the
    // time passed so far. Returns the virtual time the work took.
    template <typename Work>
    std::chrono::milliseconds drive(Work work,
                                    std::function<void(std::chrono::milliseconds)> step = {}) {
        // std::async with launch::async gives the work its own thread, so the loop below can move
        // the clock while that thread sleeps.
        auto done = std::async(std::launch::async, std::move(work));
        std::chrono::milliseconds waited{0};
        for (;;) {
            // Spins until the work ends or some thread sleeps on the virtual clock. The clock
            // moves only here, so a sleeping thread would otherwise never wake.
            while (done.wait_for(0ms) != std::future_status::ready &&
                   host->sleeping_threads() == 0) {
                std::this_thread::yield();
            }
            // Checked again because the work may finish while the loop spins. get() rethrows any
            // exception the work raised.
            if (done.wait_for(0ms) == std::future_status::ready) {
                done.get();
                return waited;
            }
            // `step` runs before the clock moves, so its change is already in place when the
            // sleeping thread wakes.
            if (step) {
                step(waited);
            }
            // For example, a start with one settle wait and one verification wait takes twelve 10
            // ms steps, which is the 120 ms the first test expects.
            host->advance(10ms);
            waited += 10ms;
        }
    }
    // `result` is captured by reference from the worker thread. This is sound because drive
    // returns only after that thread has finished. The virtual time taken is stored in `elapsed`.
    std::optional<std::string> start(std::function<void(std::chrono::milliseconds)> step = {}) {
        std::optional<std::string> result;
        elapsed = drive([&] { result = monitor.start(request, opener()); }, std::move(step));
        return result;
    }
    void poll(std::function<void(std::chrono::milliseconds)> step = {}) {
        drive([&] { monitor.poll(); }, std::move(step));
    }
    // The same headphones reconnected: a new audio object with the same UID.
    hal::ObjectID reconnect() {
        host->remove_device(headphones);
        headphones = host->add_device(output("HeadphonesUID", "Headphones"));
        host->set_default_output(headphones);
        return headphones;
    }
    // Returns an empty list when the file is absent, for instance when diagnostics are off.
    // Otherwise it returns the "stage" of each logged event in file order.
    std::vector<std::string> stages() {
        std::ifstream in(
            (diagnosticsDir.path() + "/quorvane-monitor-diagnostics.json").toStdString());
        std::vector<std::string> out;
        if (!in) {
            return out;
        }
        for (const auto& event : nlohmann::json::parse(in)) {
            out.push_back(event["stage"]);
        }
        return out;
    }

    // The virtual microphone is needed by the screening case that picks it as the default output.
    sim::ScopedHost host{{.virtual_time = true, .virtual_microphone = true}};
    hal::ObjectID headphones = 0;
    hal::ObjectID speakers = 0;
    StubEngine engine;
    QTemporaryDir diagnosticsDir;
    // Read through a lambda each time the monitor asks, so a test can switch diagnostics on or off
    // between starts.
    bool diagnosticsOn = true;
    // Declared after `engine` and `diagnosticsDir` because members initialise in declaration
    // order, and the monitor uses both.
    AudioMonitor monitor{engine, {[this] { return diagnosticsOn; }, diagnosticsDir.path()}};
    // Tests assign a fresh request before each later start.
    std::shared_ptr<MonitorStartRequest> request = std::make_shared<MonitorStartRequest>();
    std::chrono::milliseconds elapsed{0};
};

TEST_F(MonitorTest, PlaysTheEnginesTestModeAudioOnTheHeadphones) {
    EXPECT_EQ(start(), std::nullopt);
    // 120 ms is twelve 10 ms steps of drive.
    EXPECT_EQ(elapsed, 120ms) << "one settle wait and one verification wait";
    EXPECT_TRUE(monitor.playing());
    EXPECT_EQ(monitor.outputDevice(), headphones);
    EXPECT_EQ(stages(), (std::vector<std::string>{"before_capture_wake", "after_capture_wake",
                                                  "playback_started", "ready"}));

    host->start_recording(headphones, 4800);
    host->advance(100ms);
    const auto played = host->recording(headphones);
    // Checks that at least two 4096-sample buffers were played.
    ASSERT_GE(played.size(), 2 * 4096u);
    for (std::size_t i = 0; i < played.size(); ++i) {
        // 0.5 × 0.2 = 0.1 on every sample.
        ASSERT_FLOAT_EQ(played[i], 0.1f) << "the engine's 0.5 at the fixed gain 0.2, sample " << i;
    }
    EXPECT_EQ(host->recording(speakers).size(), 0u);

    poll();
    EXPECT_EQ(monitor.error(), std::nullopt);
    // Discards the calls made so far, so the next takeCalls holds only what stop() did.
    engine.takeCalls();
    monitor.stop();
    EXPECT_FALSE(monitor.playing());
    EXPECT_EQ(engine.takeCalls(), (std::vector<std::string>{"monitor_disable"}))
        << "stopping ends the engine's subscription";
}

TEST_F(MonitorTest, OutputsThatAreRefusedOrCannotBeMeasured) {
    const std::string connect = "Connect a physical audio output to hear Test Mode.";
    const std::string physical =
        "Select headphones or a physical speaker as your audio output before using Test Mode.";
    const std::string format = "Could not read the selected audio output format.";
    struct Case {
        const char* label;
        std::function<void(sim::SimHost&, hal::ObjectID)> change;
        std::string error;
    };
    // Each case breaks one property of the headphones or the engine and names the text start()
    // must return for it.
    const Case cases[] = {
        {"not alive", [](sim::SimHost& h, hal::ObjectID d) { h.set_alive(d, false); }, connect},
        {"unreadable transport",
         [](sim::SimHost& h, hal::ObjectID d) {
             h.set_fault(d, hal::kTransportType, sim::Fault{hal::kUnspecifiedError, {}, 0});
         },
         connect},
        {"aggregate with an ordinary name",
         [](sim::SimHost& h, hal::ObjectID d) { h.set_transport(d, hal::kTransportAggregate); },
         physical},
        {"virtual transport",
         [](sim::SimHost& h, hal::ObjectID d) { h.set_transport(d, hal::kTransportVirtual); },
         physical},
        {"name with loopback",
         [](sim::SimHost& h, hal::ObjectID d) { h.set_name(d, "Studio Loopback Pro"); }, physical},
        {"the virtual microphone itself",
         [](sim::SimHost& h, hal::ObjectID) { h.set_default_output(h.virtual_microphone()); },
         physical},
        {"unreadable rate",
         [](sim::SimHost& h, hal::ObjectID d) {
             h.set_fault(d, hal::kNominalSampleRate, sim::Fault{hal::kUnspecifiedError, {}, 0});
         },
         format},
        {"empty stream configuration",
         [](sim::SimHost& h, hal::ObjectID d) {
             h.set_fault(d, hal::kStreamConfiguration, sim::Fault{{}, 0u, 0});
         },
         "The selected output cannot play Test Mode audio."},
        {"no playback channels", [](sim::SimHost& h, hal::ObjectID d) { h.set_channels(d, 0, 0); },
         "The selected output has no playback channels."},
        {"no reader from the engine",
         [this](sim::SimHost&, hal::ObjectID) { engine.readersAvailable = false; },
         "Could not prepare processed audio playback."},
    };
    // All cases share one host, so the reader flag and faults are reset first and the headphones
    // restored afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        engine.readersAvailable = true;
        host->clear_faults();
        c.change(*host, headphones);
        request = std::make_shared<MonitorStartRequest>();
        EXPECT_EQ(start(), c.error);
        EXPECT_EQ(monitor.error(), c.error);
        EXPECT_FALSE(monitor.playing());
        // 0 here means the monitor holds no output device.
        EXPECT_EQ(monitor.outputDevice(), 0u);
        // Put the headphones back as they were.
        host->set_alive(headphones, true);
        host->set_transport(headphones, hal::kTransportUSB);
        host->set_name(headphones, "Headphones");
        host->set_channels(headphones, 0, 2);
        host->set_default_output(headphones);
    }

    // A UID in capital letters is found all the same.
    sim::ScopedHost other({.virtual_time = true});
    // This host has its own single default output, whose UID is in capital letters. The screening
    // still refuses it with the "physical" text.
    other->set_default_output(other->add_device(output("BLACKHOLE16ch_UID", "Sixteen")));
    // Diagnostics are off and the path is empty, so these starts write no diagnostics file.
    AudioMonitor fresh{engine, {[] { return false; }, {}}};
    EXPECT_EQ(fresh.start(std::make_shared<MonitorStartRequest>(), opener()), physical);

    // No output at all.
    sim::ScopedHost empty({.virtual_time = true});
    // While `empty` is in scope the monitor sees a host with no output at all.
    EXPECT_EQ(fresh.start(std::make_shared<MonitorStartRequest>(), opener()), connect);
}

TEST_F(MonitorTest, AnOutputThatKeepsChangingOrIsReplacedWhileSettling) {
    // The rate moves at every step: six comparisons, then the "still changing" text.
    double rate = 48000;
    // No two reads of the rate agree, so settling never completes.
    EXPECT_EQ(start([&](auto) { host->set_nominal_rate(headphones, rate += 100); }),
              "Audio output is still changing. Turn Test Mode off and on after your headphones "
              "connect.");
    auto seen = stages();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "format_settling"), 6);
    // Running out of comparisons gives the "still changing" text without a settle_failed stage.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "settle_failed"), 0);

    // Switching to other speakers while settling fails at once.
    host->set_nominal_rate(headphones, 48000);
    request = std::make_shared<MonitorStartRequest>();
    // The default output moves to the speakers at the first settle wait.
    EXPECT_EQ(start([&](auto) { host->set_default_output(speakers); }), kOutputChanged);
    seen = stages();
    // The last two stages are settle_failed followed by startup_error.
    EXPECT_EQ(seen[seen.size() - 2], "settle_failed");
    EXPECT_EQ(seen.back(), "startup_error");
}

TEST_F(MonitorTest, TheSameHeadphonesReconnectingAreRetriedOnlyWithinTheBudget) {
    ASSERT_EQ(start(), std::nullopt);
    const auto first = headphones;
    // The reconnected headphones have the same UID but a new ObjectID, which poll must retry onto.
    reconnect();
    poll();
    EXPECT_EQ(monitor.error(), std::nullopt);
    EXPECT_TRUE(monitor.playing());
    EXPECT_EQ(monitor.outputDevice(), headphones);
    EXPECT_NE(headphones, first);
    auto seen = stages();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "poll_retry"), seen.end());

    // A second change still retries; a third one inside 2.5 s ends Test Mode.
    reconnect();
    poll();
    EXPECT_EQ(monitor.error(), std::nullopt);
    // The third change within the budget of the start.
    reconnect();
    poll();
    EXPECT_EQ(monitor.error(), kOutputChanged);
    EXPECT_FALSE(monitor.playing());

    // After 3 s even the first change ends it: the deadline has passed.
    request = std::make_shared<MonitorStartRequest>();
    // A new start begins a new budget.
    ASSERT_EQ(start(), std::nullopt);
    // 3 s is past the 2.5 s budget, so the next change is not retried.
    host->advance(3s);
    reconnect();
    poll();
    EXPECT_EQ(monitor.error(), kOutputChanged);
    seen = stages();
    // Stages end with poll_failed and then poll_error.
    EXPECT_EQ(seen.back(), "poll_error");
    EXPECT_EQ(seen[seen.size() - 2], "poll_failed");
}

TEST_F(MonitorTest, PlaybackThatStopsIsRestartedWithinTheBudgetOnly) {
    ASSERT_EQ(start(), std::nullopt);
    // The device stops running, and the next poll must notice it.
    host->set_stalled(headphones, true);
    // The poll sees it stopped, retries, and the device runs again meanwhile.
    poll([&](auto) { host->set_stalled(headphones, false); });
    EXPECT_EQ(monitor.error(), std::nullopt);
    EXPECT_TRUE(monitor.playing());

    // Moves past the budget, so the next stall ends Test Mode with no retry.
    host->advance(3s);
    host->set_stalled(headphones, true);
    poll();
    EXPECT_EQ(monitor.error(), kOutputChanged);
    EXPECT_FALSE(monitor.playing());

    // A device that refuses to start: the platform's own text after the retries.
    host->set_stalled(headphones, false);
    // Every start attempt on the headphones now fails with this error code.
    host->refuse_start(headphones, hal::kPermissionsError);
    request = std::make_shared<MonitorStartRequest>();
    EXPECT_EQ(start(),
              "The requested device is no longer available. For example, it has been unplugged.");
    const auto seen = stages();
    // Three failed attempts with two retries between them, all inside the budget.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "playback_start_error"), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "startup_retry"), 2);
}

TEST_F(MonitorTest, CancellingEndsTheStartWithinOneSliceAndSilently) {
    engine.takeCalls();
    // The cancel comes at the third step, when 20 ms have passed.
    EXPECT_EQ(start([&](std::chrono::milliseconds at) {
                  if (at == 20ms) {
                      request->cancel();
                  }
              }),
              std::nullopt);
    EXPECT_LE(elapsed, 40ms) << "at most one more 10 ms slice after the cancel";
    EXPECT_EQ(monitor.error(), std::nullopt);
    EXPECT_FALSE(monitor.playing());
    EXPECT_EQ(monitor.outputDevice(), 0u);
    const auto calls = engine.takeCalls();
    // The reader opened before the cancel is given back exactly once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "monitor_disable"), 1);

    // A cancelled request without a reader: no startup error, nothing in `error`.
    engine.readersAvailable = false;
    request = std::make_shared<MonitorStartRequest>();
    // The opener cancels and then returns no reader. Because of the cancel, the missing reader is
    // reported neither as a startup error nor through error().
    EXPECT_EQ(monitor.start(request,
                            [&]() -> Reader* {
                                request->cancel();
                                return nullptr;
                            }),
              std::nullopt);
    EXPECT_EQ(monitor.error(), std::nullopt);
    // Nothing is logged after the first stage.
    EXPECT_EQ(stages().back(), "before_capture_wake");
}

TEST(MonitorRender, SilenceOutsideItsRangeAndTheSameSamplesOnEveryBuffer) {
    StubEngine engine;
    engine.monitorLevel = 0.5f;
    // The state pairs the engine with one reader. renderTestMode fills buffer lists from it.
    MonitorRenderState state(engine, engine.monitorEnable(nullptr));
    std::vector<float> left(512, 9.0f), right(512, 9.0f), tooSmall(100, 9.0f);
    // An 8-byte header followed by three buffers, laid out in raw storage to match the list's
    // shape.
    std::vector<std::uint8_t> storage(8 + 3 * sizeof(hal::AudioBuffer));
    auto* list = reinterpret_cast<hal::AudioBufferList*>(storage.data());
    list->count = 3;
    // Each buffer is one channel of 512 floats, 4 bytes each, filled with 9.0 so that writes can
    // be detected.
    list->buffers[0] = {1, 512 * 4, left.data()};
    list->buffers[1] = {1, 512 * 4, right.data()};
    // This buffer holds only 100 frames.
    list->buffers[2] = {1, 100 * 4, tooSmall.data()};
    // 0 frames and 70,000 frames are both outside the accepted range. Each must silence every
    // buffer without reading the engine.
    for (std::uint32_t frames : {0u, 70'000u}) {
        SCOPED_TRACE(frames);
        const int reads = engine.monitorReads.load();
        renderTestMode(state, frames, list);
        EXPECT_EQ(engine.monitorReads.load(), reads) << "no engine read";
        EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f), 512);
        EXPECT_EQ(std::count(tooSmall.begin(), tooSmall.end(), 0.0f), 100);
    }
    // A 512-frame render gives 0.5 × 0.2 = 0.1 in each buffer that has room.
    renderTestMode(state, 512, list);
    EXPECT_EQ(std::count(left.begin(), left.end(), 0.1f), 512);
    EXPECT_EQ(right, left);
    // 100 floats are too few for 512 frames, so that buffer stays silent.
    EXPECT_EQ(std::count(tooSmall.begin(), tooSmall.end(), 0.0f), 100) << "no room: silent";
}

TEST_F(MonitorTest, DiagnosticsKeepTheNewest24EventsWithSortedKeysAndOnlyWhenAsked) {
    // With diagnostics off, the start leaves no file behind.
    diagnosticsOn = false;
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_FALSE(QFile::exists(diagnosticsDir.path() + "/quorvane-monitor-diagnostics.json"));
    diagnosticsOn = true;
    // Eight starts of four events each make 32 events. Keeping the newest 24 drops the first two
    // starts, so the file begins with the third start's before_capture_wake.
    for (int i = 0; i < 8; ++i) {  // four events each
        request = std::make_shared<MonitorStartRequest>();
        ASSERT_EQ(start(), std::nullopt);
    }
    std::ifstream in((diagnosticsDir.path() + "/quorvane-monitor-diagnostics.json").toStdString());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto events = nlohmann::json::parse(text);
    ASSERT_EQ(events.size(), 24u);
    EXPECT_EQ(events.back()["stage"], "ready");
    EXPECT_EQ(events.front()["stage"], "before_capture_wake") << "the newest 24 of 32";
    // ObjectIDs are logged as numbers, so they compare with the fixture's IDs directly.
    EXPECT_EQ(events.back()["default_device"], headphones);
    EXPECT_EQ(events.back()["unit_device"], headphones);
    EXPECT_EQ(events.back()["playback_running"], true);
    // Compact, keys in ascending order.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // In ascending key order, "channels" comes before "default_device" and "stage" before
    // "uptime".
    EXPECT_LT(text.find("\"channels\""), text.find("\"default_device\""));
    EXPECT_LT(text.find("\"stage\""), text.find("\"uptime\""));
}

// The worker with the real player: Test Mode plays on the headphones and an output change
// mid-play comes back as the snapshot's Test Mode error.
TEST_F(MonitorTest, TheWorkerPlaysTestModeAndReportsAnOutputChangeMidPlay) {
    AudioWorker worker(engine);
    int demands = 0;
    // Counts each demand the worker raises. The first one marks the player's start.
    worker.setDemandHandler([&] { ++demands; });
    // Runs the main loop, moving the clock whenever the Test Mode queue waits for it.
    auto run = [&](auto done) {
        // Runs the main loop until `done` holds, advancing the clock only while a thread sleeps on
        // it, so the virtual time stays tied to real waits.
        return processUntil([&] {
            if (host->sleeping_threads() > 0) {
                host->advance(10ms);
            }
            return done();
        });
    };
    EngineOptions options;
    // Asks the worker to start in Test Mode.
    options.test_mode = true;
    std::optional<AudioControlling::Result> started;
    worker.start(options, [&](AudioControlling::Result r) { started = r; });
    ASSERT_TRUE(run([&] { return demands == 1; })) << "the worker announces the player's start";
    // An empty result means the start succeeded.
    ASSERT_EQ(*started, std::nullopt);
    // Records the headphones' output; the 0.1 below is the same level the first test checks.
    host->start_recording(headphones, 960);
    host->advance(20ms);
    const auto played = host->recording(headphones);
    ASSERT_FALSE(played.empty());
    EXPECT_FLOAT_EQ(played.back(), 0.1f);

    // Requests a snapshot, runs the loop until it arrives, and returns it. An empty snapshot comes
    // back if the wait fails.
    auto poll = [&] {
        std::optional<AudioSnapshot> snapshot;
        worker.poll([&](AudioSnapshot s) { snapshot = std::move(s); });
        EXPECT_TRUE(run([&] { return snapshot.has_value(); }));
        return snapshot.value_or(AudioSnapshot{});
    };
    EXPECT_FALSE(poll().monitorError);
    // Switches the default output away from the headphones mid-play.
    host->set_default_output(speakers);
    poll();  // its check runs after the poll's own answer
    // Keeps polling until a snapshot carries the Test Mode error.
    ASSERT_TRUE(run([&] { return poll().monitorError.has_value(); }));
    EXPECT_EQ(*poll().monitorError, kOutputChanged);
    // Stops the worker and waits for it before the fixture is torn down.
    worker.stopSynchronously();
}

}  // namespace
