// Incoming cleanup: the process list, the selection by bundle identifier, the I/O exchange's
// priming and faults, and the route under its tick on the simulated host in virtual time: an
// application's noisy sound replaced on the output by its denoised version.
#include "incoming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "hal/hal.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace quorvane::incoming {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bundle id that tick() selects unless told otherwise.
constexpr const char* kApp = "com.example.call";

// A first call with a null buffer returns the needed size, terminating NUL included. The second
// call must report the same size, and resize drops the NUL.
std::string list_text() {
    const std::size_t n = tv_incoming_processes(nullptr, 0);
    std::string text(n, '\0');
    EXPECT_EQ(tv_incoming_processes(text.data(), n), n);
    text.resize(n - 1);
    return text;
}

// RMS over samples [from, to), with `to` clamped to the size; an empty range gives 0.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

struct Rig {
    Rig() { speakers = sim_rig::add_speakers(*host); }

    hal::ObjectID add_app(std::int32_t pid, sim::SignalSpec signal, std::string bundle = kApp,
                          bool playing = true) {
        sim::ProcessSpec p = sim_rig::player(pid, signal, std::move(bundle));
        p.running_output = playing;
        return host->add_process(p);
    }

    // The generation stands for the toggle state: after a refusal or a fault, ticks with the same
    // generation do not try again.
    void tick(bool enabled = true, std::string bundle = kApp) {
        incoming_tick(state, {generation, enabled, std::move(bundle)});
    }

    sim::ScopedHost host{{.virtual_time = true}};
    hal::ObjectID speakers = 0;
    // Persists across ticks and holds the current route and the last reported error.
    IncomingRouteState state;
    std::uint64_t generation = 0;
};

const sim::SignalSpec kSine{sim::SignalSpec::Kind::sine, 300, 0.25, 1, {}};
// Uniform noise of peak 0.1, whose rms is 0.1 / √3 ≈ 0.058.
const sim::SignalSpec kNoise{sim::SignalSpec::Kind::noise, 0, 0.1, 7, {}};
const sim::SignalSpec kSpeech{sim::SignalSpec::Kind::speech, 160, 0.5, 3, {}};

class Incoming : public ::testing::Test, protected Rig {};

TEST_F(Incoming, ProcessListNamesTheOtherAudioProcesses) {
    const auto a = add_app(5100, kSine);
    const auto b = add_app(5101, kSine, "org.example.music", false);
    // pid 0 stands for a process without a pid, which the list leaves out.
    add_app(0, kSine, "com.example.nopid");
    const json list = json::parse(list_text());
    ASSERT_TRUE(list.is_array());
    // Our own process and the one without a pid are left out.
    ASSERT_EQ(list.size(), 2u);
    // Entries keep the order of addition; an application not running output shows as "playing":
    // false.
    EXPECT_EQ(list[0], (json{{"id", a}, {"pid", 5100}, {"bundleId", kApp}, {"playing", true}}));
    EXPECT_EQ(
        list[1],
        (json{{"id", b}, {"pid", 5101}, {"bundleId", "org.example.music"}, {"playing", false}}));
    EXPECT_EQ(list_text().find(' '), std::string::npos);  // compact

    // A buffer too small is left untouched; the size is still reported.
    const std::size_t n = tv_incoming_processes(nullptr, 0);
    // One byte short: the call reports the full size and writes nothing.
    std::string small(n - 1, 'x');
    EXPECT_EQ(tv_incoming_processes(small.data(), small.size()), n);
    EXPECT_EQ(small, std::string(n - 1, 'x'));

    // Empty without process taps, without a process list, or above 1 MiB.
    host->set_process_taps_supported(false);
    EXPECT_EQ(list_text(), "[]");
    host->set_process_taps_supported(true);
    host->set_process_list_present(false);
    EXPECT_EQ(list_text(), "[]");
    host->set_process_list_present(true);
    sim::Fault huge;
    // A reported list size of 2 MiB is over the 1 MiB limit, so the text is an empty array.
    huge.size = 2 * 1024 * 1024;
    host->set_fault(hal::kSystemObject, hal::kProcessObjectList, huge);
    EXPECT_EQ(list_text(), "[]");
    host->clear_faults();
    // The structured reader must yield the same list as the text.
    auto read = processes();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, list);
}

TEST(IncomingSelection, BundleIdentifierAndPlayingDecide) {
    const json list = json::parse(R"([
        {"id": 1, "pid": 10, "bundleId": "com.example.call", "playing": true},
        {"id": 2, "pid": 11, "bundleId": "com.example.call.helper", "playing": true},
        {"id": 3, "pid": 12, "bundleId": "com.example.caller", "playing": true},
        {"id": 4, "pid": 13, "bundleId": "com.example.call", "playing": false},
        {"id": -5, "pid": 14, "bundleId": "com.example.call", "playing": true},
        {"id": 4294967296, "pid": 15, "bundleId": "com.example.call", "playing": true},
        {"id": "6", "pid": 16, "bundleId": "com.example.call", "playing": true},
        {"id": 7, "pid": 17, "bundleId": 5, "playing": true},
        {"id": 4294967295, "pid": 18, "bundleId": "com.example.call.gpu", "playing": true}
    ])");
    // Matches are the exact bundle id or a dotted suffix of it ("com.example.caller" is not one).
    // Entries that are not playing, and ids that are negative, over 32 bits or strings, are
    // dropped, as are non-string bundle ids. 4294967295 is the largest id kept.
    EXPECT_EQ(find_processes_by_bundle_id(list, "com.example.call"),
              (std::vector<std::uint32_t>{1, 2, 4294967295u}));
    EXPECT_TRUE(find_processes_by_bundle_id(list, "com.example.cal").empty());
    // A list that is not an array selects nothing.
    EXPECT_TRUE(find_processes_by_bundle_id(json::object(), "com.example.call").empty());
    EXPECT_EQ(fault_text(0), std::string("none"));
    EXPECT_EQ(fault_text(2), std::string("output backlog exceeded100ms"));
    // Codes past the known ones read as "unknown".
    EXPECT_EQ(fault_text(8), std::string("unknown"));
}

// The I/O side alone, with the worker played by the test.
struct Exchange {
    Exchange() {
        // Each ring::make returns a producer and a consumer. The I/O side gets the input producer
        // and the output consumer.
        auto [ip, ic] = ring::make<Frame>(kRingFrames);
        auto [op, oc] = ring::make<Frame>(kRingFrames);
        context.input = std::move(ip);
        context.output = std::move(oc);
        context.state = state;
        worker_in = std::move(ic);
        worker_out = std::move(op);
    }
    // One I/O cycle of `frames` frames of constant input; the output's first left sample.
    bool cycle(std::uint32_t frames, float* first = nullptr) {
        // The output is pre-filled with 9.0, so a sample the exchange never wrote would show.
        std::vector<float> in(frames * 2, 0.25f), out(frames * 2, 9.0f);
        const bool ok = incoming_exchange(&context, in.data(), out.data(), frames);
        if (first) {
            *first = out[0];
        }
        return ok;
    }
    void produce(std::size_t frames, float value) {
        for (std::size_t i = 0; i < frames; ++i) {
            // Left carries +value and right -value, so the two channels can be told apart.
            worker_out.push({value, -value});
        }
    }
    std::shared_ptr<State> state = std::make_shared<State>();
    IoContext context;
    ring::Consumer<Frame> worker_in;
    ring::Producer<Frame> worker_out;
};

TEST(IncomingExchange, PrimesThenPlaysAndCountsUnderruns) {
    Exchange x;
    float first = 1;
    ASSERT_TRUE(x.cycle(512, &first));
    // Before priming, the output is silence even though input is queued.
    EXPECT_EQ(first, 0.0f);  // silence before priming
    EXPECT_EQ(x.worker_in.occupancy(), 512u);
    // 1439 frames are one short of the 1440 that prime the output.
    x.produce(1439, 0.5f);
    ASSERT_TRUE(x.cycle(512, &first));
    EXPECT_EQ(first, 0.0f);  // 1439 queued is not primed yet
    x.produce(1, 0.5f);
    ASSERT_TRUE(x.cycle(512, &first));
    EXPECT_EQ(first, 0.5f);
    EXPECT_EQ(x.state->output_queued.load(), 1440u);
    EXPECT_EQ(x.state->input_queued.load(), 1024u);
    // After 512 of 1440 frames, 928 remain. A 1024-frame cycle plays them and then 96 frames of
    // silence, counted as underrun.
    ASSERT_TRUE(x.cycle(1024));  // 928 left: 96 frames of silence
    EXPECT_EQ(x.state->underrun_samples.load(), 96u);
    // 4800 frames in a row with nothing to play fault the route (96 + 4 x 1024 + 512 + 96).
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(x.cycle(1024));
    }
    ASSERT_TRUE(x.cycle(512));
    EXPECT_FALSE(x.cycle(96));
    EXPECT_EQ(x.state->fault_reason.load(), kWorkerUnderrun);
    EXPECT_EQ(x.state->underrun_samples.load(), 4800u);
}

TEST(IncomingExchange, Faults) {
    {
        SCOPED_TRACE("never primed within 1 s");
        Exchange x;
        std::uint64_t frames = 0;
        // 99 cycles of 480 make 47520 frames. The next one reaches 48000, one second unprimed, and
        // fails.
        while (frames + 480 < 48000) {
            ASSERT_TRUE(x.cycle(480));
            // Draining the input keeps the queue from filling, so only the priming timeout can
            // fault.
            x.worker_in.discard(480);
            frames += 480;
        }
        EXPECT_FALSE(x.cycle(480));
        EXPECT_EQ(x.state->fault_reason.load(), kNotPrimed);
    }
    {
        SCOPED_TRACE("input queue full");
        Exchange x;
        // 1440 frames prime the output. The worker then refills the output after each cycle but
        // never drains the input, so after 16384 queued frames a 1-frame cycle finds the input
        // queue full.
        x.produce(1440, 0.1f);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(x.cycle(4096));
            x.produce(4096, 0.1f);
        }
        EXPECT_FALSE(x.cycle(1));
        EXPECT_EQ(x.state->fault_reason.load(), kInputQueueFull);
    }
    {
        SCOPED_TRACE("output backlog above 100 ms");
        Exchange x;
        // 4801 frames is one frame over 100 ms at 48 kHz, so the first cycle faults on the
        // backlog.
        x.produce(4801, 0.1f);
        EXPECT_FALSE(x.cycle(128));
        EXPECT_EQ(x.state->fault_reason.load(), kOutputBacklog);
    }
    {
        SCOPED_TRACE("stop, failed worker, oversized cycle, missing buffers");
        Exchange x;
        // 4097 frames is refused, while cycles of 4096 are accepted above.
        EXPECT_FALSE(x.cycle(4097));
        std::vector<float> buffer(8);
        EXPECT_FALSE(incoming_exchange(&x.context, nullptr, buffer.data(), 4));
        EXPECT_FALSE(incoming_exchange(nullptr, buffer.data(), buffer.data(), 4));
        x.state->failed = true;
        EXPECT_FALSE(x.cycle(4));
        // fault_reason is still kNoFault after all of these refusals.
        EXPECT_EQ(x.state->fault_reason.load(), kNoFault);
    }
}

// The output's two channels over [from, to) seconds of a recording.
double level(const std::vector<float>& rec, double from, double to) {
    return rms(rec, static_cast<std::size_t>(from * 48000) * 2,
               static_cast<std::size_t>(to * 48000) * 2);
}

TEST_F(Incoming, NoisyApplicationIsReplacedByItsDenoisedSound) {
    // The application plays noise from one process; speech from another joins later.
    add_app(5100, kNoise);
    host->advance(20ms);
    tick();
    ASSERT_NE(state.incoming_route, nullptr) << state.incoming_error.value_or("");
    host->start_recording(speakers, 48000 * 4);
    host->advance(3s);
    const auto noise_only = host->recording(speakers);
    // RMS of uniform noise is its peak over √3.
    const double noise_in = 0.1 / std::sqrt(3.0);  // uniform noise of peak 0.1
    // The last second of the recording is the one measured.
    const double noise_out = level(noise_only, 2.0, 3.0);
    // The noise must come out at least four times lower.
    EXPECT_LT(noise_out, noise_in / 4) << "noise in " << noise_in << ", out " << noise_out;

    const json details = state.incoming_route->status();
    EXPECT_EQ(details.size(), 14u);
    EXPECT_EQ(details["workerPriority"], "");  // the simulated host gives no classes
    EXPECT_GT(details["hops"].get<std::uint64_t>(), 250u);
    EXPECT_EQ(details["active"], true);
    EXPECT_EQ(details["errorCode"], 0);
    EXPECT_EQ(details["fault"], "none");
    EXPECT_EQ(details["route"], "private process tap to physical output");
    EXPECT_EQ(details["sampleRate"], 48000);
    EXPECT_EQ(details["stereo"], true);

    // Speech from a second process of the application: the route is no longer current and is
    // rebuilt with both; the speech comes through.
    add_app(5101, kSpeech, std::string(kApp) + ".voice");
    tick();
    ASSERT_NE(state.incoming_route, nullptr);
    EXPECT_EQ(state.incoming_route->process_ids().size(), 2u);
    host->start_recording(speakers, 48000 * 4);
    host->advance(3s);
    const auto with_speech = host->recording(speakers);
    // Speech over 1–3 s must stand at least four times above the denoised noise.
    EXPECT_GT(level(with_speech, 1.0, 3.0), 4 * noise_out);
    EXPECT_EQ(state.incoming_error, std::nullopt);

    // Off: the route goes and the application is heard as it is.
    tick(false);
    EXPECT_EQ(state.incoming_route, nullptr);
    host->start_recording(speakers, 48000);
    host->advance(500ms);
    // At 90 % or more of the input level, the noise is back unprocessed.
    EXPECT_GT(level(host->recording(speakers), 0.1, 0.5), noise_in * 0.9);
}

TEST_F(Incoming, WaitsForTheApplicationAndRefusesWithoutTaps) {
    tick();
    EXPECT_EQ(state.incoming_route, nullptr);
    // A missing application is waited for and not reported.
    EXPECT_EQ(state.incoming_error, std::nullopt);  // not reported: tried at every tick
    add_app(5100, kSine, kApp, false);
    // A process that is not playing is not selected, so there is still no route.
    tick();
    EXPECT_EQ(state.incoming_route, nullptr);
    const auto app = add_app(5101, kSine);
    tick();
    ASSERT_NE(state.incoming_route, nullptr);
    EXPECT_EQ(state.incoming_route->process_ids(), std::vector<std::uint32_t>{app});

    // Another application: dropped and tried for the new one.
    tick(true, "org.example.other");
    EXPECT_EQ(state.incoming_route, nullptr);
    EXPECT_EQ(state.incoming_error, std::nullopt);
    // An empty bundle id is reported and not waited for.
    tick(true, "");
    EXPECT_EQ(state.incoming_error, "Select an incoming audio app first");

    // Without process taps the list is empty: waiting, no error.
    Rig old;
    old.host->set_process_taps_supported(false);
    old.add_app(5100, kSine);
    old.tick();
    EXPECT_EQ(old.state.incoming_route, nullptr);
    EXPECT_EQ(old.state.incoming_error, std::nullopt);
}

TEST_F(Incoming, SixtyFourProcessesAndASixtyFifth) {
    for (int i = 0; i < 64; ++i) {
        add_app(6000 + i, kSine);
    }
    tick();
    ASSERT_NE(state.incoming_route, nullptr) << state.incoming_error.value_or("");
    EXPECT_EQ(state.incoming_route->process_ids().size(), 64u);
    // A 65th matching process makes the route stale; the rebuild with 65 is refused.
    add_app(6064, kSine);
    tick();  // not current any more: rebuilt, refused
    EXPECT_EQ(state.incoming_route, nullptr);
    EXPECT_EQ(state.incoming_error, "Select between 1 and 64 audio processes");
    tick();  // no new attempt until an option changes
    EXPECT_EQ(state.incoming_route, nullptr);
    // A new generation allows one new attempt, which meets the same limit.
    ++generation;
    tick();
    EXPECT_EQ(state.incoming_error, "Select between 1 and 64 audio processes");
}

TEST_F(Incoming, RunTimeFaultsRestoreTheApplicationUntilToggled) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> fault;
        int code;
    };
    const Case cases[] = {
        {"output changed",
         [](Rig& r) {
             sim::DeviceSpec d = sim_rig::device("headphones", 0, 2);
             d.name = "Headphones";
             // A new default output named Headphones moves the output away from the speakers.
             r.host->set_default_output(r.host->add_device(d));
         },
         -14},
        {"stall",
         [](Rig& r) {
             // Stalls every aggregate, which here is the route's.
             for (auto id : r.host->device_list()) {
                 std::uint32_t transport = 0;
                 if (hal::read_u32(id, hal::global(hal::kTransportType), &transport) == 0 &&
                     transport == hal::kTransportAggregate) {
                     r.host->set_stalled(id, true);
                 }
             }
         },
         -15},
        {"buffer without data",
         [](Rig& r) {
             for (auto id : r.host->device_list()) {
                 std::uint32_t transport = 0;
                 if (hal::read_u32(id, hal::global(hal::kTransportType), &transport) == 0 &&
                     transport == hal::kTransportAggregate) {
                     r.host->set_buffer_layout(
                         id,
                         {.input = {}, .output = {1, 1}, .missing_output = 0, .short_input = {}});
                 }
             }
         },
         -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.add_app(5100, kSine);
        r.tick();
        ASSERT_NE(r.state.incoming_route, nullptr);
        // 200 ms of healthy running, then 300 ms for the fault and teardown, before the tick
        // reports it.
        r.host->advance(200ms);
        c.fault(r);
        r.host->advance(300ms);
        r.tick();
        EXPECT_EQ(r.state.incoming_route, nullptr);
        EXPECT_EQ(r.state.incoming_error, "Original app audio restored (audio status " +
                                              std::to_string(c.code) +
                                              "). Toggle incoming cleanup off and on to retry.");
        // The application is heard as it is.
        r.host->start_recording(r.host->find_device("speakers").value(), 48000);
        r.host->advance(200ms);
        EXPECT_GT(level(r.host->recording(r.host->find_device("speakers").value()), 0.05, 0.2),
                  0.1);
        // The same generation: the fault is not retried.
        r.tick();
        EXPECT_EQ(r.state.incoming_route, nullptr);  // no retry on its own
        // Toggled off and on (a new incoming generation): built again.
        ++r.generation;
        r.tick();
        EXPECT_NE(r.state.incoming_route, nullptr) << r.state.incoming_error.value_or("");
        EXPECT_EQ(r.state.incoming_error, std::nullopt);
        // The route is dropped and the listeners are settled before this case's Rig is destroyed.
        drop_route(r.state);
        r.host->wait_listeners_idle();
    }
}

}  // namespace
}  // namespace quorvane::incoming
