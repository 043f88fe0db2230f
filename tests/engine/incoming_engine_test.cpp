// Incoming cleanup in the running engine: an application plays noise and then speech on the
// speakers; with incoming cleanup on, the speakers carry its denoised sound in its place, the
// statistics report the route, and a change of output tears it down until it is toggled.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hal/hal.h"
#include "options.h"
#include "runtime.h"
#include "sim/scoped_host.h"
#include "sim/signal.h"
#include "sim_rig.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "com.example.call";

double rms(const std::vector<float>& x, double from_s, double to_s) {
    const auto a = static_cast<std::size_t>(from_s * 48000) * 2;
    const auto b = std::min(static_cast<std::size_t>(to_s * 48000) * 2, x.size());
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0;
}

double db(double x) {
    return 20.0 * std::log10(std::max(x, 1e-10));
}

// The incoming-cleanup worker asks for the inference worker's scheduling class, and the
// statistics say what each was given (here as a real host would give it).
TEST(IncomingEngine, TheIncomingWorkerHasTheInferenceWorkersClass) {
    sim::ScopedHost host(
        {.virtual_time = true, .virtual_microphone = true, .real_thread_classes = true});
    sim_rig::add_speakers(*host);
    sim_rig::add_microphone(*host);
    host->add_process(sim_rig::player(5100, {sim::SignalSpec::Kind::noise, 0, 0.1, 7, {}}, kApp));
    host->add_process(sim_rig::call(5200));

    options::ProcessingOptions o;
    o.input_uid = "mic";
    o.echo_enabled = false;
    o.incoming_enabled = true;
    o.incoming_bundle_id = kApp;
    testing::internal::CaptureStderr();
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    (void)runtime::stats(engine);
    host->advance(1s);
    // What was granted goes to the statistics, not to the host process's stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("priority"), std::string::npos);
    const auto stats = runtime::stats(engine);
    ASSERT_TRUE(stats["incoming_details"].is_object()) << stats;
    const auto inference = stats["worker_priority"].get<std::string>();
    EXPECT_FALSE(inference.empty());
    EXPECT_EQ(stats["incoming_details"]["workerPriority"], inference);
}

TEST(IncomingEngine, SpeakersCarryTheApplicationDenoisedInItsPlace) {
    sim::ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    const auto speakers_id = sim_rig::add_speakers(*host);
    sim_rig::add_microphone(*host);

    const sim::SignalSpec noise{sim::SignalSpec::Kind::noise, 0, 0.1, 7, {}};
    const sim::SignalSpec speech{sim::SignalSpec::Kind::speech, 160, 0.5, 3, {}};
    sim::ProcessSpec app = sim_rig::player(5100, noise, kApp);
    const auto noise_id = host->add_process(app);
    // A call reads the virtual microphone, so the capture and the speaker route are wanted.
    host->add_process(sim_rig::call(5200));

    options::ProcessingOptions o;
    o.input_uid = "mic";
    o.echo_enabled = true;
    o.incoming_enabled = true;
    o.incoming_bundle_id = kApp;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;

    auto stats = runtime::stats(engine);
    EXPECT_EQ(stats["incoming_state"], "active");
    EXPECT_EQ(stats["incoming_app"], kApp);
    EXPECT_EQ(stats["incoming_error"], nullptr);
    EXPECT_EQ(stats["echo_error"],
              "Speaker echo cancellation is unavailable while experimental incoming cleanup is "
              "active.");

    // Noise alone for 3 s.
    host->start_recording(speakers_id, 48000 * 8);
    for (int second = 0; second < 3; ++second) {
        host->advance(1s);
        stats = runtime::stats(engine);
    }
    ASSERT_TRUE(stats["incoming_details"].is_object());
    const auto& details = stats["incoming_details"];
    EXPECT_GE(details["hops"].get<std::uint64_t>(), 280u);
    EXPECT_EQ(details["active"], true);
    EXPECT_EQ(details["faultReason"], 0);
    EXPECT_EQ(details.begin().key(), "active");  // sorted keys

    // Then speech from a second process of the application, in the same route after a rebuild.
    app.pid = 5101;
    app.bundle_id = std::string(kApp) + ".voice";
    app.output_signal = speech;
    const auto speech_id = host->add_process(app);
    for (int second = 0; second < 4; ++second) {
        stats = runtime::stats(engine);
        host->advance(1s);
    }
    EXPECT_EQ(stats["incoming_state"], "active");
    const auto played = host->recording(speakers_id);

    // What the application itself plays in those windows.
    sim::Signal noise_ref, speech_ref;
    noise_ref.load(noise);
    speech_ref.load(speech);
    std::vector<float> n(48000 * 2), s(48000 * 2);
    noise_ref.render(n.data(), 48000, 2, 48000);
    speech_ref.render(s.data(), 48000, 2, 48000);
    const double noise_in = rms(n, 0, 1);
    const double speech_in = rms(s, 0, 1);
    const double noise_out = rms(played, 2.0, 3.0);
    const double speech_out = rms(played, 4.5, 6.5);
    std::printf("incoming: noise %.1f dB -> %.1f dB; speech %.1f dB -> %.1f dB (with noise)\n",
                db(noise_in), db(noise_out), db(speech_in), db(speech_out));
    EXPECT_LT(db(noise_out), db(noise_in) - 12.0);
    EXPECT_NEAR(db(speech_out), db(speech_in), 6.0);

    // Another output: the route faults, the application is heard again, no retry until the
    // option is toggled.
    sim::DeviceSpec headphones = sim_rig::device("headphones", 0, 2);
    headphones.name = "Headphones";
    const auto headphones_id = host->add_device(headphones);
    host->set_default_output(headphones_id);
    host->advance(1s);
    stats = runtime::stats(engine);
    EXPECT_EQ(stats["incoming_state"], "unavailable");
    EXPECT_EQ(stats["incoming_error"],
              "Original app audio restored (audio status -14). Toggle incoming cleanup off and on "
              "to retry.");
    EXPECT_EQ(stats["incoming_details"], nullptr);
    o.incoming_enabled = false;
    ASSERT_TRUE(runtime::configure(engine, o));
    host->advance(1s);
    stats = runtime::stats(engine);
    EXPECT_EQ(stats["incoming_state"], "disabled");
    EXPECT_EQ(stats["incoming_error"], nullptr);
    // The application moves to the headphones; toggled on, the route is built there and the
    // headphones carry the denoised sound.
    host->set_process_output(noise_id, true, "headphones");
    host->set_process_output(speech_id, true, "headphones");
    o.incoming_enabled = true;
    ASSERT_TRUE(runtime::configure(engine, o));
    host->advance(1s);
    stats = runtime::stats(engine);
    EXPECT_EQ(stats["incoming_state"], "active");
    host->start_recording(headphones_id, 48000 * 3);
    host->advance(2s);
    EXPECT_NEAR(db(rms(host->recording(headphones_id), 1.0, 2.0)), db(speech_in), 6.0);
    EXPECT_GT(runtime::stats(engine)["incoming_details"]["hops"].get<std::uint64_t>(), 150u);
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));
}

}  // namespace
}  // namespace quorvane
