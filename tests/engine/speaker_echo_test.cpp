// Live echo: another process plays speech on the speakers, the microphone hears it through the
// room, the speaker route feeds the echo stage, and the virtual microphone carries the echo far
// quieter while a near-end talker comes through.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "hal/hal.h"
#include "options.h"
#include "playback.h"
#include "reference.h"
#include "runtime.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

struct Levels {
    double far_end_db = 0;   // the echo alone, after convergence
    double near_end_db = 0;  // the near-end talker alone, after the far end stopped
};

double rms_db(const std::vector<float>& interleaved, std::size_t channels, double from_s,
              double to_s) {
    const auto a = static_cast<std::size_t>(from_s * 48000) * channels;
    const auto b = std::min(static_cast<std::size_t>(to_s * 48000) * channels, interleaved.size());
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = a; i < b; i += channels) {
        sum += static_cast<double>(interleaved[i]) * interleaved[i];
        ++n;
    }
    return 10.0 * std::log10(std::max(sum / std::max<std::size_t>(n, 1), 1e-20));
}

// 0-6 s: the far end talks on the speakers, the microphone hears only its echo (20 ms, half
// level). 6-9 s: the far end is silent and a near-end talker speaks into the microphone. Both
// voices sit at a talker's pitch: the test voice set to 120 is a 96 Hz buzz with nothing above
// 1 kHz, which the denoiser takes for mains hum, and the echo must reach it as speech.
Levels run(bool echo_enabled) {
    sim::ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    const auto speakers_id = sim_rig::add_speakers(*host);
    const auto mic_id = sim_rig::add_microphone(*host, 128);
    host->set_room_response(speakers_id, mic_id, 960, {0.5f});

    const auto far_end_id =
        host->add_process(sim_rig::player(5100, {sim::SignalSpec::Kind::speech, 160, 0.3, 3, {}}));
    host->add_process(sim_rig::call(5200));
    const auto vm = host->virtual_microphone();
    host->start_recording(vm, 48000 * 10);

    options::ProcessingOptions o;
    o.input_uid = "mic";
    o.echo_enabled = echo_enabled;
    auto started = runtime::start(o);
    EXPECT_TRUE(started) << started.error();
    if (!started) {
        return {};
    }
    auto& engine = **started;
    // Polled once a second like the application does: each statistics call runs the
    // housekeeping tick, which keeps the speaker route.
    for (int second = 0; second < 9; ++second) {
        const auto stats = runtime::stats(engine);
        if (second >= 1 && second <= 6) {
            EXPECT_EQ(stats["echo_state"], echo_enabled ? "active" : "disabled") << second;
            EXPECT_EQ(stats["echo_output"].is_string(), echo_enabled) << second;
            EXPECT_EQ(stats["echo_tap"].is_object(), echo_enabled) << second;
        }
        if (second == 6) {
            host->set_process_output(far_end_id, false, "");
            host->set_signal(mic_id, {sim::SignalSpec::Kind::speech, 210, 0.15, 11, {}});
        }
        host->advance(1s);
    }
    const auto recorded = host->recording(vm);
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));
    EXPECT_FALSE(reference::shared_bus()->claimed.load());  // the shutdown released the route
    return {rms_db(recorded, 2, 3.0, 6.0), rms_db(recorded, 2, 7.0, 9.0)};
}

TEST(SpeakerEcho, LiveEngineCancelsTheSpeakersAndKeepsTheNearEnd) {
    const Levels off = run(false);
    const Levels on = run(true);
    // The echo reaches the virtual microphone without cancellation...
    EXPECT_GT(off.far_end_db, -40.0);
    // ... and at least 10 dB quieter with it, while the near end stays within 4 dB.
    EXPECT_LE(on.far_end_db, off.far_end_db - 10.0)
        << "off " << off.far_end_db << " dB, on " << on.far_end_db << " dB";
    EXPECT_NEAR(on.near_end_db, off.near_end_db, 4.0)
        << "off " << off.near_end_db << " dB, on " << on.near_end_db << " dB";
    std::printf("echo: %.1f dB -> %.1f dB; near end: %.1f dB -> %.1f dB\n", off.far_end_db,
                on.far_end_db, off.near_end_db, on.near_end_db);
}

}  // namespace
}  // namespace quorvane
