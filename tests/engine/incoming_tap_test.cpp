// The incoming route's platform glue: the tap of chosen processes muted while it is read, the
// aggregate playing on the physical output in their place, the I/O proc's buffer checks and the
// watchdog, on the simulated host in virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hal/hal.h"
#include "incoming_tap.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The owner's side: copies the input to the output at a gain (0 silences), or refuses.
struct Exchange {
    // Every input sample is multiplied by this gain into the output, so setting it to 0 makes the
    // route play silence without counting as an error.
    float gain = 1.0f;
    // When set, the callback returns false; the route reports that refusal as status -12 (see
    // BufferFaults).
    bool refuse = false;
    std::uint64_t calls = 0;
    std::uint64_t frames = 0;
    // The context is the Exchange whose address create() passes to tv_incoming_create_many; input
    // and output are interleaved stereo, so one frame is two floats.
    static bool callback(void* context, const float* input, float* output, std::uint32_t frames) {
        auto* self = static_cast<Exchange*>(context);
        ++self->calls;
        self->frames += frames;
        // The loop runs over frames * 2 samples because each frame carries a left and a right
        // sample.
        for (std::uint32_t i = 0; i < frames * 2; ++i) {
            output[i] = input[i] * self->gain;
        }
        // The callback still fills the output before refusing, so refusing is kept apart from
        // silencing.
        return !self->refuse;
    }
};

// Root mean square of the samples from index `from` on. It returns 0 when nothing is left, for
// example when `from` is past the end. The application's 0.25-amplitude sine measures 0.25 / √2 ≈
// 0.177, which the level checks expect.
double rms(const std::vector<float>& x, std::size_t from = 0) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < x.size(); ++i, ++n) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Builds the full creation-refusal text around a negative status code, so each refusal case can
// compare the whole string.
std::string unavailable(int code) {
    return "Incoming cleanup unavailable (" + std::to_string(code) +
           "). Select a 48 kHz stereo physical output without input channels and an active audio "
           "app; system audio recording permission is required. Original playback restored.";
}

// An output with one application playing on it.
struct Rig {
    // Each Rig starts with the speakers and one playing application (pid 5100), so every test can
    // tap it at once.
    Rig() {
        speakers = sim_rig::add_speakers(*host);
        app = add_app(5100);
    }

    // Returns the host's process object id, which is the kind of id create() passes on.
    hal::ObjectID add_app(std::int32_t pid, const std::string& bundle = "com.example.call") {
        return host->add_process(
            sim_rig::player(pid, {sim::SignalSpec::Kind::sine, 300, 0.25, 1, {}}, bundle));
    }

    // Returns null when creation is refused, and the reason is then in the text buffer. The text
    // is copied out only when `err` is given.
    IncomingRouteHandle* create(std::vector<std::uint32_t> ids, std::string* err = nullptr) {
        // Zero-filled, so the text reads as empty when the route writes nothing into it.
        std::array<char, 1024> text{};
        IncomingRouteHandle* h = tv_incoming_create_many(
            ids.data(), ids.size(), &Exchange::callback, &exchange, text.data(), text.size());
        if (err) {
            *err = text.data();
        }
        return h;
    }

    // The route's aggregate device, if one exists.
    hal::ObjectID aggregate() const {
        // The route's aggregate is the first device that reports the aggregate transport type.
        // Devices whose transport can't be read are skipped, and 0 means no aggregate exists.
        for (auto id : host->device_list()) {
            std::uint32_t transport = 0;
            if (hal::read_u32(id, hal::global(hal::kTransportType), &transport) == 0 &&
                transport == hal::kTransportAggregate) {
                return id;
            }
        }
        return 0;
    }

    // What the speakers played over `d` (interleaved stereo).
    std::vector<float> played_over(std::chrono::milliseconds d) {
        host->start_recording(speakers, 48000);
        host->advance(d);
        return host->recording(speakers);
    }

    // Virtual time makes every advance() deterministic, so the frame counts and timeouts below are
    // exact.
    sim::ScopedHost host{{.virtual_time = true}};
    hal::ObjectID speakers = 0;
    hal::ObjectID app = 0;
    Exchange exchange;
};

// The fixture inherits Rig, so each test gets a fresh host, speakers and application.
class IncomingTap : public ::testing::Test, protected Rig {};

TEST_F(IncomingTap, PlaysTheOwnersOutputOnceInPlaceOfTheMutedApplication) {
    host->advance(20ms);
    IncomingRouteHandle* h = create({app});
    ASSERT_NE(h, nullptr);
    // The aggregate exists only while the route lives; the checks after destruction rely on that.
    const hal::ObjectID agg = aggregate();
    ASSERT_NE(agg, 0u);
    std::string name;
    ASSERT_EQ(hal::read_string(agg, hal::global(hal::kName), &name), 0);
    EXPECT_EQ(name, "Open Tavik private incoming route");

    // Passed through, the application is heard once (100 ms of play is 4800 frames, never the
    // aggregate's output recorded on top of the output's own cycle).
    auto through = played_over(100ms);
    // Half the sample count is the frame count: 100 ms at 48 kHz is 4800 frames, within 512. A
    // doubled stream would come out far above that.
    EXPECT_NEAR(static_cast<double>(through.size()) / 2, 4800.0, 512.0);
    // Skipping the first 2048 samples (1024 frames) leaves out the start of the recording.
    EXPECT_NEAR(rms(through, 2048), 0.25 / std::sqrt(2.0), 0.03);
    EXPECT_GT(exchange.calls, 5u);

    // Silenced by the owner: nothing of the application reaches the output.
    exchange.gain = 0.0f;
    // The 30 ms let the new gain reach the output before the recording starts.
    host->advance(30ms);
    EXPECT_LT(rms(played_over(100ms), 2048), 1e-6);
    // Silence chosen by the owner is not a fault.
    EXPECT_EQ(tv_incoming_error(h), 0);

    // Destroyed: the application is heard again, and tap and aggregate are gone.
    tv_incoming_destroy(h);
    EXPECT_EQ(aggregate(), 0u);
    EXPECT_NEAR(rms(played_over(100ms), 2048), 0.25 / std::sqrt(2.0), 0.03);
    // A null handle must be accepted without effect.
    tv_incoming_destroy(nullptr);
}

TEST_F(IncomingTap, CreationRefusals) {
    // Without process taps, creation fails with its own message and not with the unavailable()
    // text.
    host->set_process_taps_supported(false);
    std::string err;
    EXPECT_EQ(create({app}, &err), nullptr);
    EXPECT_EQ(err, "Incoming cleanup requires macOS 14.2 or later");
    host->set_process_taps_supported(true);

    struct Case {
        const char* name;
        std::function<std::vector<std::uint32_t>(Rig&)> setup;
        int code;
    };
    // Each case mutates a fresh Rig and returns the ids to pass. The wrong output rate gives -48,
    // an output with input channels -51, and the others -1.
    const Case cases[] = {
        {"no process", [](auto&) { return std::vector<std::uint32_t>{}; }, -1},
        {"65 processes",
         [](auto& t) {
             std::vector<std::uint32_t> ids;
             // 65 ids, one more than a route accepts.
             for (int i = 0; i < 65; ++i) {
                 ids.push_back(t.add_app(6000 + i));
             }
             return ids;
         },
         -1},
        {"exited process",
         [](auto& t) {
             // Removing the process first leaves a stale id behind.
             t.host->remove_process(t.app);
             return std::vector<std::uint32_t>{t.app};
         },
         -1},
        {"own process", [](auto& t) { return std::vector<std::uint32_t>{t.host->own_process()}; },
         -1},
        {"44.1 kHz output",
         [](auto& t) {
             t.host->set_nominal_rate(t.speakers, 44100);
             return std::vector<std::uint32_t>{t.app};
         },
         -48},
        {"headset",
         [](auto& t) {
             // One input channel turns the speakers into a device the message excludes.
             t.host->set_channels(t.speakers, 1, 2);
             return std::vector<std::uint32_t>{t.app};
         },
         -51},
        {"virtual output",
         [](auto& t) {
             t.host->set_transport(t.speakers, hal::kTransportVirtual);
             return std::vector<std::uint32_t>{t.app};
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig per case keeps one setup from leaking into the next.
        Rig t;
        auto ids = c.setup(t);
        // Counted after setup, so an aggregate left behind by the failed creation would raise the
        // count.
        const std::size_t devices = t.host->device_list().size();
        std::string text;
        EXPECT_EQ(t.create(ids, &text), nullptr);
        EXPECT_EQ(text, unavailable(c.code));
        EXPECT_EQ(t.host->device_list().size(), devices);  // nothing left behind
        // Pending host listeners must go quiet before the Rig and its host are destroyed.
        t.host->wait_listeners_idle();
    }
    {
        SCOPED_TRACE("virtual microphone as output");
        // A separate host that also provides the virtual microphone.
        sim::ScopedHost local({.virtual_time = true, .virtual_microphone = true});
        sim::ProcessSpec p;
        p.pid = 5200;
        p.running_output = true;
        p.output_device_uid = std::string(sim::kVirtualMicUID);
        const auto id = local->add_process(p);
        // The virtual microphone is made to look like a built-in, output-only default output, yet
        // it is still refused with -52.
        local->set_transport(local->virtual_microphone(), hal::kTransportBuiltIn);
        local->set_channels(local->virtual_microphone(), 0, 2);
        local->set_default_output(local->virtual_microphone());
        std::string text;
        EXPECT_EQ(create({id}, &text), nullptr);
        EXPECT_EQ(text, unavailable(-52));
    }
}

// Each buffer fault: the first code stays, the output is silent from then on, and nothing is
// written through a buffer without data.
TEST_F(IncomingTap, BufferFaults) {
    struct Case {
        const char* name;
        std::function<void(Rig&, hal::ObjectID)> inject;
        int code;
    };
    const Case cases[] = {
        {"output buffer without data",
         [](auto& t, auto agg) {
             // Marks one of two output buffers as having no data; the route must fault with -13
             // and not write through it.
             t.host->set_buffer_layout(
                 agg, {.input = {}, .output = {1, 1}, .missing_output = 1, .short_input = {}});
         },
         -13},
        {"input buffers of different lengths",
         [](auto& t, auto agg) {
             // Two input buffers, one of them short, give -10.
             t.host->set_buffer_layout(
                 agg, {.input = {1, 1}, .output = {}, .missing_output = {}, .short_input = 1});
         },
         -10},
        {"three input channels", [](auto& t, auto agg) { t.host->set_channels(agg, 3, 2); }, -11},
        {"refused by the owner", [](auto& t, auto) { t.exchange.refuse = true; }, -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        IncomingRouteHandle* h = t.create({t.app});
        ASSERT_NE(h, nullptr);
        const hal::ObjectID agg = t.aggregate();
        // 30 ms of healthy running first show that the code afterwards comes from the injection.
        t.host->advance(30ms);
        EXPECT_EQ(tv_incoming_error(h), 0);
        c.inject(t, agg);
        // 30 ms after the injection are enough for the fault and the watchdog's teardown.
        t.host->advance(30ms);
        EXPECT_EQ(tv_incoming_error(h), c.code);
        // The watchdog has torn the route down: the application is heard again.
        EXPECT_EQ(t.aggregate(), 0u);
        // Level above 0.1 means the application's own audio (about 0.177) is back on the speakers.
        EXPECT_GT(rms(t.played_over(50ms), 1024), 0.1);
        tv_incoming_destroy(h);  // after a fault: safe
        t.host->wait_listeners_idle();
    }
}

TEST_F(IncomingTap, SplitBuffersCarryTheStereoPair) {
    IncomingRouteHandle* h = create({app});
    ASSERT_NE(h, nullptr);
    // One channel per buffer on both sides: the pair must still arrive at full level with no
    // error.
    host->set_buffer_layout(
        aggregate(), {.input = {1, 1}, .output = {1, 1}, .missing_output = {}, .short_input = {}});
    host->advance(30ms);
    EXPECT_NEAR(rms(played_over(100ms), 2048), 0.25 / std::sqrt(2.0), 0.03);
    EXPECT_EQ(tv_incoming_error(h), 0);
    tv_incoming_destroy(h);
}

TEST_F(IncomingTap, WatchdogFaultsOnRouteChangesAndStalls) {
    struct Case {
        const char* name;
        std::function<void(Rig&, hal::ObjectID)> change;
        int code;
    };
    const Case cases[] = {
        {"another default output",
         [](auto& t, auto) {
             // An output-only device made the default output moves the route off the speakers.
             auto other = t.host->add_device(sim_rig::device("headphones", 0, 2));
             t.host->set_default_output(other);
         },
         -14},
        {"output rate", [](auto& t, auto) { t.host->set_nominal_rate(t.speakers, 44100); }, -14},
        {"output unplugged", [](auto& t, auto) { t.host->remove_device(t.speakers); }, -14},
        {"application quit", [](auto& t, auto) { t.host->remove_process(t.app); }, -14},
        {"application restarted under another pid",
         [](auto& t, auto) { t.host->set_process_pid(t.app, 5199); }, -14},
        {"stalled I/O", [](auto& t, auto agg) { t.host->set_stalled(agg, true); }, -15},
        {"stalled I/O, then the application quits: the stall is found in the same pass",
         [](auto& t, auto agg) {
             // 240 ms stays under the 250 ms stall threshold, so the stall is still unreported
             // when the process goes. Code -15 and not -14 shows the stall is found first.
             t.host->set_stalled(agg, true);
             t.host->advance(240ms);
             t.host->remove_process(t.app);
         },
         -15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        IncomingRouteHandle* h = t.create({t.app});
        ASSERT_NE(h, nullptr);
        t.host->advance(100ms);
        EXPECT_EQ(tv_incoming_error(h), 0);
        c.change(t, t.aggregate());
        // Only the plain stall case checks the threshold: silent at 240 ms, faulted by 280 ms.
        if (c.code == -15 && std::string(c.name) == "stalled I/O") {
            t.host->advance(240ms);  // a quiet I/O proc is not a stall before 250 ms
            EXPECT_EQ(tv_incoming_error(h), 0);
            t.host->advance(40ms);
        } else {
            // 25 ms suffice for the watchdog to notice the other changes.
            t.host->advance(25ms);
        }
        EXPECT_EQ(tv_incoming_error(h), c.code);
        EXPECT_EQ(t.aggregate(), 0u);
        tv_incoming_destroy(h);
        t.host->wait_listeners_idle();
    }
}

}  // namespace
}  // namespace quorvane
