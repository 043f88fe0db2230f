// The live engine on the simulated host, on virtual time: start refusals, a simulated headset
// cleaned end to end into the virtual microphone, statistics, unplugging and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <nlohmann/json.hpp>

#include "aec_bridge.h"
#include "json_text.h"
#include "noisy_speech.h"
#include "offline.h"
#include "options.h"
#include "reference.h"
#include "resampler.h"
#include "runtime.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"
#include "sound_files.h"
#include "stream/property_listener.h"
#include "synthetic_voice.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using sim::DeviceSpec;
using sim::ScopedHost;

constexpr const char* kHeadsetUid = "usb-headset";

DeviceSpec microphone(std::string uid, double rate, std::uint32_t channels,
                      sim::SampleFormat format = sim::SampleFormat::f32) {
    DeviceSpec d = sim_rig::device(std::move(uid), channels, 0, rate);
    d.name = "Microphone " + d.uid;
    d.transport = hal::kTransportUSB;
    d.input_format = format;
    d.buffer_frames = 128;
    d.signal.kind = sim::SignalSpec::Kind::sine;
    d.signal.amplitude = 0.1;
    return d;
}

// A calling application reading the virtual microphone.
void add_reader(sim::SimHost& host) {
    host.add_process(sim_rig::call(4242, "org.example.call"));
}

options::ProcessingOptions options_for(const std::string& uid) {
    options::ProcessingOptions o;
    o.input_uid = uid;
    return o;
}

nlohmann::json stats_of(runtime::Engine& engine) {
    return nlohmann::json::parse(json_text::compact_text(runtime::stats(engine)));
}

struct VirtualHost {
    static sim::SimHost::Options options() {
        sim::SimHost::Options o;
        o.virtual_time = true;
        o.virtual_microphone = true;
        return o;
    }
    VirtualHost() : host(options()) {}
    ScopedHost host;
};

TEST(LiveEngineStart, RefusalsCarryTheirTexts) {
    struct Case {
        const char* label;
        std::function<void(sim::SimHost&)> setup;
        std::string uid;
        const char* text;
    };
    const auto vm = [](sim::SimHost& h) { return h.virtual_microphone(); };
    const Case cases[] = {
        {"no virtual microphone, before the capture device is looked at",
         [](sim::SimHost& h) { h.set_driver_installed(false); }, "missing-device",
         "Install the virtual microphone first"},
        {"unknown capture device", [](sim::SimHost&) {}, "missing-device",
         "Selected input device is unavailable"},
        {"capture at 7999 Hz", [](sim::SimHost& h) { h.add_device(microphone("mic", 7999, 1)); },
         "mic", "Unsupported audio sample rate"},
        {"capture at 192001 Hz",
         [](sim::SimHost& h) { h.add_device(microphone("mic", 192001, 1)); }, "mic",
         "Unsupported audio sample rate"},
        {"virtual microphone at 44.1 kHz",
         [&](sim::SimHost& h) {
             h.add_device(microphone("mic", 48000, 1));
             h.set_nominal_rate(vm(h), 44100);
         },
         "mic", "Virtual microphone must use 48 kHz float PCM"},
        {"virtual microphone with 16-bit samples",
         [&](sim::SimHost& h) {
             h.add_device(microphone("mic", 48000, 1));
             h.set_formats(vm(h), sim::SampleFormat::i16, sim::SampleFormat::i16);
         },
         "mic", "Virtual microphone must use 48 kHz float PCM"},
        {"device without input channels",
         [](sim::SimHost& h) {
             auto d = microphone("speaker", 48000, 0);
             d.output_channels = 2;
             h.add_device(d);
         },
         "speaker", "Selected input device is unavailable"},
        {"unsupported capture format",
         [](sim::SimHost& h) {
             h.add_device(microphone("mic", 48000, 1, sim::SampleFormat::other));
         },
         "mic", "Unsupported capture PCM format"},
    };
    for (const auto& c : cases) {
        VirtualHost v;
        c.setup(*v.host);
        auto engine = runtime::start(options_for(c.uid));
        ASSERT_FALSE(engine) << c.label;
        EXPECT_EQ(engine.error(), c.text) << c.label;
    }
}

TEST(LiveEngineStart, RateBoundsStartAndRingsFollowTheRate) {
    for (double rate : {8000.0, 192000.0}) {
        VirtualHost v;
        v.host->add_device(microphone("mic", rate, 1));
        auto engine = runtime::start(options_for("mic"));
        ASSERT_TRUE(engine) << rate << ": " << engine.error();
        const auto stats = stats_of(**engine);
        EXPECT_EQ(stats["input_rate"], static_cast<std::uint32_t>(rate));
        EXPECT_EQ(stats["algorithmic_delay_samples"],
                  2830 + static_cast<int>(48000.0 / rate * 64.0));
    }
}

TEST(LiveEngineStart, AWorkerThatCannotBuildItsChainReportsAndLeavesNothingRunning) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    auto o = options_for("mic");
    o.voice_isolation_enabled = true;  // no enrollment recording: the chain cannot be built
    auto engine = runtime::start(o);
    ASSERT_FALSE(engine);
    EXPECT_FALSE(engine.error().empty());
    EXPECT_NE(engine.error(), "Inference worker failed to initialize");
    // No stream is left: the devices run no I/O procs.
    const auto before = v.host->io_cycles(*v.host->find_device("mic"));
    v.host->advance(100ms);
    EXPECT_EQ(v.host->io_cycles(*v.host->find_device("mic")), before);
}

// With an enrolled recording the live chain runs voice isolation first and counts its lookahead
// in the engine's delay.
TEST(LiveEngine, VoiceIsolationRunsInTheChainAndAddsItsLookahead) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, synthetic_voice(200.0, 4.0, 16000));
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    add_reader(*v.host);
    auto o = options_for("mic");
    o.echo_enabled = false;
    o.voice_isolation_enabled = true;
    o.performance_mode = options::PerformanceMode::Efficient;
    o.enrollment_path = (dir / "me.wav").string();
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    v.host->advance(std::chrono::seconds(1));
    const auto stats = stats_of(**started);
    EXPECT_EQ(stats["state"], "processing");
    EXPECT_EQ(stats["voice_isolation_enabled"], true);
    EXPECT_EQ(stats["algorithmic_delay_samples"], 2830 + 2748);
    EXPECT_GT(stats["frames"].get<int>(), 50);
    EXPECT_EQ(stats["error"], nullptr);
    EXPECT_EQ(stats["failed"], false);

    // The denoiser and voice isolation share one ONNX Runtime: the process maps one file of
    // that name from the resources (the kernel names a mapping by the file itself, whatever
    // link opened it).
    std::set<std::string> runtimes;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with("/libonnxruntime.so") &&
            line.find(QUORVANE_BUILD_SHARE_DIR) != std::string::npos) {
            runtimes.insert(line.substr(line.find('/')));
        }
    }
    EXPECT_EQ(runtimes.size(), 1u) << ::testing::PrintToString(runtimes);
}

TEST(LiveEngineStart, NameResolvesToTheDeviceAndIdleStartsSuspended) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    options::ProcessingOptions o;
    o.input_name = "Microphone mic";
    auto engine = runtime::start(o);
    ASSERT_TRUE(engine) << engine.error();
    const auto stats = stats_of(**engine);
    EXPECT_EQ(stats["input_uid"], "mic");
    // Nobody reads the virtual microphone: the capture is suspended, the meters not live.
    EXPECT_EQ(stats["state"], "idle");
    EXPECT_EQ(stats["consumers"], 0);
    v.host->advance(200ms);
    float in = -1.0f;
    float out = -1.0f;
    EXPECT_FALSE(runtime::meter_levels(*(*engine)->shared, in, out));
    EXPECT_EQ(stats_of(**engine)["input_callbacks"], 0);
}

// Interleaved channel 0 of a recording.
std::vector<float> channel0(const std::vector<float>& interleaved, std::size_t channels) {
    std::vector<float> out;
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
        out.push_back(interleaved[i]);
    }
    return out;
}

TEST(LiveEngine, CleansAHeadsetEndToEndLikeTheOfflineJob) {
    // A 44.1 kHz stereo 16-bit headset capturing speech in noise, and a call reading the virtual
    // microphone.
    constexpr double kRate = 44100;
    constexpr std::size_t kSeconds = 6;
    TempDir dir;
    std::vector<float> noisy = noisy_speech(kSeconds, kRate, false);
    for (auto& x : noisy) {
        // The headset delivers 16-bit samples: the reference sees the same quantisation.
        x = std::round(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)) / 32768.0f;
    }
    const auto source = dir / "noisy-44k.wav";
    // A mono float WAV file (the simulated headset loops it).
    ASSERT_NO_FATAL_FAILURE(
        write_with_library(source, kWavFloat, 1, static_cast<int>(kRate), noisy));

    VirtualHost v;
    auto spec = microphone(kHeadsetUid, kRate, 2, sim::SampleFormat::i16);
    spec.signal.kind = sim::SignalSpec::Kind::wav;
    spec.signal.amplitude = 1.0;
    spec.signal.path = source.string();
    v.host->add_device(spec);
    add_reader(*v.host);
    const auto vm = v.host->virtual_microphone();
    v.host->start_recording(vm, 48000 * (kSeconds + 1));

    auto o = options_for(kHeadsetUid);
    o.echo_enabled = false;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    v.host->advance(std::chrono::seconds(kSeconds));

    const auto stats = stats_of(engine);
    EXPECT_EQ(stats["state"], "processing");
    EXPECT_EQ(stats["input_rate"], 44100);
    EXPECT_EQ(stats["input_channels"], 2);
    EXPECT_EQ(stats["consumers"], 1);
    EXPECT_EQ(stats["algorithmic_delay_samples"], 2830 + 69);
    EXPECT_EQ(stats["input_overruns"], 0);
    EXPECT_EQ(stats["output_overruns"], 0);
    EXPECT_EQ(stats["output_underruns"], 0);
    EXPECT_EQ(stats["deadline_misses"], 0);
    EXPECT_EQ(stats["error"], nullptr);
    const auto input_samples = stats["input_samples"].get<std::uint64_t>();
    EXPECT_NEAR(static_cast<double>(input_samples), kRate * kSeconds, 256.0);
    EXPECT_EQ(stats["input_callbacks"].get<std::uint64_t>(), input_samples / 128);
    // Every captured sample but the last ~30 ms became a hop.
    EXPECT_NEAR(stats["frames"].get<double>(), kSeconds * 100.0, 5.0);
    float in = 0.0f;
    float out = 0.0f;
    EXPECT_TRUE(runtime::meter_levels(*engine.shared, in, out));
    EXPECT_GT(in, 0.0f);
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));  // stops the engine

    // The offline job on the same capture at 48 kHz.
    auto resampler = resampler::Resampler::create(44100, 48000, 441);
    ASSERT_TRUE(resampler);
    // The live chain sees the capture behind the echo stage's pass-through delay, so its hops
    // start that far into the signal: give the offline job the same framing.
    std::vector<float> at48(tv_aec_algorithmic_delay_samples(), 0.0f);
    std::vector<float> block(resampler->max_output_frames());
    for (std::size_t k = 0; k + 441 <= noisy.size(); k += 441) {
        auto n = resampler->process(noisy.data() + k, block.data(), block.size());
        ASSERT_TRUE(n);
        at48.insert(at48.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const auto input48 = dir / "input48.wav";
    ASSERT_TRUE(offline::write_wav(input48, at48));
    ASSERT_TRUE(offline::file_test(input48, dir / "offline", o));
    auto expected = offline::read_wav(dir / "offline" / "processed.wav");
    ASSERT_TRUE(expected);

    const auto live = channel0(v.host->recording(vm), 2);
    ASSERT_GT(live.size(), 48000u * (kSeconds - 1));
    // The offline output is delay-compensated; the live one lags by the chain, the resampler,
    // the echo stage and the output buffering. The live path also runs through the playback
    // callback's drift correction, which reads the output at a slowly changing fractional position:
    // compare gently low-passed signals, 100 ms at a time, each window aligned on its own, from 2 s
    // on (after the correction has mostly settled).
    const auto smooth = [](const std::vector<float>& x) {
        std::vector<double> y(x.begin(), x.end());
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<double> out(y.size(), 0.0);
            double sum = 0.0;
            for (std::size_t i = 0; i < y.size(); ++i) {
                sum += y[i] - (i >= 8 ? y[i - 8] : 0.0);
                out[i] = sum / 8.0;
            }
            y.swap(out);
        }
        return y;
    };
    const auto want = smooth(*expected);
    const auto got = smooth(live);
    const auto best_lag = [&](std::size_t start, std::size_t count, std::size_t low,
                              std::size_t high) {
        double best = -1e300;
        std::size_t lag = low;
        for (std::size_t l = low; l <= high; ++l) {
            double c = 0.0;
            for (std::size_t i = start; i < start + count; ++i) {
                c += want[i] * got[i + l];
            }
            if (c > best) {
                best = c;
                lag = l;
            }
        }
        return lag;
    };
    // Capture to virtual microphone: the chain with the resampler and the echo stage's
    // pass-through (2899), the capture backlog (20-30 ms) and the playback reserve with its
    // drift correction (30-60 ms).
    const std::size_t overall = best_lag(96000, 96000, 4000, 7200);
    const std::size_t latency = overall + tv_aec_algorithmic_delay_samples();
    EXPECT_GE(latency, 2899u + 960u + 1440u - 48u);
    EXPECT_LE(latency, 2899u + 1440u + 2880u);
    RecordProperty("latency_samples", static_cast<int>(latency));
    std::vector<double> match_db;
    for (std::size_t start = 96000;
         start + 4800 + overall + 200 < got.size() && start + 4800 < want.size(); start += 4800) {
        double level = 0.0;
        for (std::size_t i = start; i < start + 4800; ++i) {
            level += want[i] * want[i];
        }
        if (10.0 * std::log10(level / 4800.0 + 1e-30) < -45.0) {
            continue;  // near silence: nothing to compare
        }
        const std::size_t lag = best_lag(start, 4800, overall - 200, overall + 200);
        double difference = 0.0;
        for (std::size_t i = start; i < start + 4800; ++i) {
            difference += (want[i] - got[i + lag]) * (want[i] - got[i + lag]);
        }
        match_db.push_back(10.0 * std::log10(level / std::max(difference, 1e-30)));
    }
    ASSERT_GE(match_db.size(), 20u);
    for (double db : match_db) {
        EXPECT_GT(db, 18.0);
    }
    std::sort(match_db.begin(), match_db.end());
    EXPECT_GT(match_db[match_db.size() / 2], 24.0);
}

TEST(LiveEngine, UnpluggingTheCaptureDeviceFailsTheEngineOnce) {
    VirtualHost v;
    const auto mic = v.host->add_device(microphone("mic", 48000, 1));
    add_reader(*v.host);
    auto engine = runtime::start(options_for("mic"));
    ASSERT_TRUE(engine) << engine.error();
    v.host->advance(100ms);
    v.host->set_listener_repeat(3);
    v.host->remove_device(mic);
    v.host->wait_listeners_idle();
    v.host->advance(100ms);
    const auto stats = stats_of(**engine);
    EXPECT_EQ(stats["failed"], true);
    EXPECT_EQ(stats["state"], "failed");
    EXPECT_EQ(stats["capture_stream_error"],
              "The requested device is no longer available. For example, it has been "
              "unplugged.");
    EXPECT_EQ(stats["error"],
              "capture stream: The requested device is no longer available. For example, it has "
              "been unplugged.");
    EXPECT_EQ(stats["output_stream_error"], nullptr);
    float in = 0.0f;
    float out = 0.0f;
    EXPECT_FALSE(runtime::meter_levels(*(*engine)->shared, in, out));
}

TEST(LiveEngine, StatisticsKeysAreSortedAndStatesFollowTheSwitches) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    add_reader(*v.host);
    auto o = options_for("mic");
    o.muted = true;
    o.echo_enabled = false;
    auto engine = runtime::start(o);
    ASSERT_TRUE(engine) << engine.error();
    const std::string text = json_text::compact_text(runtime::stats(**engine));
    const auto stats = nlohmann::json::parse(text);
    // Every key the application reads, named, in the order the text lists them.
    const auto in_text_order = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : in_text_order.items()) {
        keys.push_back(key);
    }
    const std::vector<std::string> expected = {
        "active_profile", "algorithmic_delay_samples", "bypass_hops", "capture_stream_error",
        "consumers", "deadline_misses", "echo_enabled", "echo_erle_db", "echo_error",
        "echo_estimated_delay_ms", "echo_lag_diagnostics_enabled", "echo_missing_hops",
        "echo_output", "echo_reference_active", "echo_reference_correlation",
        "echo_reference_delta_ms", "echo_reference_epoch", "echo_reference_lag_convention",
        "echo_reference_lag_ms", "echo_reference_overruns", "echo_reference_source",
        "echo_reference_underruns", "echo_reference_valid", "echo_reset_count",
        "echo_residual_likelihood", "echo_state", "echo_tap", "echo_timestamp_basis",
        "echo_valid_hops", "enabled", "error", "failed", "frames", "incoming_app",
        "incoming_details", "incoming_error", "incoming_state", "input_callbacks",
        "input_channels", "input_overruns", "input_peak", "input_rate", "input_rms_db",
        "input_samples", "input_uid", "max_input_callback", "max_ms", "mean_ms", "model_name",
        "muted", "neural_inference_calls", "output_callbacks", "output_overruns", "output_peak",
        "output_rate", "output_reserve_ms", "output_rms_db", "output_stream_error", "output_uid",
        "output_underruns", "performance_transitioning", "power_state_bits", "processing_load",
        "profile_switches", "queued", "reference_reserve_ms", "requested_profile",
        "room_reverb_enabled", "state", "voice_isolation_enabled", "worker_priority"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(text.rfind(R"({"active_profile":"quality",)", 0), 0u) << text;
    // The simulated host gives its threads no scheduling class.
    EXPECT_NE(text.find(R"("voice_isolation_enabled":false,"worker_priority":""})"),
              std::string::npos);
    EXPECT_EQ(stats["state"], "muted");
    EXPECT_EQ(stats["echo_state"], "disabled");
    EXPECT_EQ(stats["frames"], 0);
    EXPECT_NE(text.find(R"("mean_ms":0.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("input_rms_db":-160.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("output_reserve_ms":30.0,)"), std::string::npos);
    EXPECT_EQ(stats["echo_output"], nullptr);
    EXPECT_EQ(stats["echo_tap"], nullptr);
    EXPECT_EQ(stats["incoming_state"], "disabled");
    EXPECT_EQ(stats["model_name"], "DPDFNet8 48 kHz HR");
    EXPECT_EQ(stats["output_uid"], "OpenTavik2ch_UID");
}

// The threads of this process.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// What a running engine holds of the process and the host: threads, I/O cycles, property
// listeners (on the host and in the stream layer's registry) and the speaker reference's claim.
struct Holdings {
    std::size_t threads = 0;
    std::size_t host_listeners = 0;
    std::size_t registered_callbacks = 0;
    bool render_claimed = false;
    bool operator==(const Holdings&) const = default;
};

Holdings holdings(sim::SimHost& host) {
    Holdings h;
    h.threads = thread_count();
    h.host_listeners = host.listener_count();
    {
        auto& registry = property_listener::callbacks();
        std::lock_guard lock(registry.mutex);
        h.registered_callbacks = registry.entries.size();
    }
    h.render_claimed = reference::shared_bus()->claimed.load();
    return h;
}

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.host_listeners << " host listeners, "
               << h.registered_callbacks << " registered callbacks, render "
               << (h.render_claimed ? "claimed" : "free");
}

TEST(LiveEngine, RepeatedStartAndStopLeavesNothingBehind) {
    VirtualHost v;
    const auto mic = v.host->add_device(microphone("mic", 44100, 2, sim::SampleFormat::i16));
    // Speakers as the default output: the engine's speaker reference route taps them.
    v.host->set_default_output(v.host->add_device(sim_rig::device("speakers", 0, 2)));
    add_reader(*v.host);
    v.host->wait_listeners_idle();
    const Holdings before = holdings(*v.host);
    ASSERT_FALSE(before.render_claimed);
    // What is left once every engine has stopped: threads end shortly after their join (the
    // kernel lists them a moment longer), the rest at once.
    const auto nothing_left = [&] {
        v.host->wait_listeners_idle();
        for (int i = 0; i < 1000 && holdings(*v.host).threads != before.threads; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(holdings(*v.host), before);
        // No callback runs any more: the devices' clocks stand still.
        const auto mic_cycles = v.host->io_cycles(mic);
        const auto vm_cycles = v.host->io_cycles(v.host->virtual_microphone());
        v.host->advance(50ms);
        EXPECT_EQ(v.host->io_cycles(mic), mic_cycles);
        EXPECT_EQ(v.host->io_cycles(v.host->virtual_microphone()), vm_cycles);
    };
    // 20 in the quick run; the full run's own entry asks for 200.
    const int cycles = std::getenv("QUORVANE_LIVE_CYCLES")
                           ? std::atoi(std::getenv("QUORVANE_LIVE_CYCLES"))
                           : 20;
    Holdings running;
    for (int i = 0; i < cycles; ++i) {
        auto engine = runtime::start(options_for("mic"));
        ASSERT_TRUE(engine) << i << ": " << engine.error();
        v.host->advance(std::chrono::milliseconds(i % 7));
        stats_of(**engine);  // the housekeeping tick builds the speaker reference route
        if (i == 0) {
            running = holdings(*v.host);
        }
    }
    // The checks below can fail: a running engine holds each of these.
    EXPECT_GT(running.threads, before.threads);
    EXPECT_GT(running.host_listeners, before.host_listeners);
    EXPECT_GT(running.registered_callbacks, before.registered_callbacks);
    EXPECT_TRUE(running.render_claimed);
    nothing_left();
    // Two engines at once are two independent engines.
    {
        auto first = runtime::start(options_for("mic"));
        auto second = runtime::start(options_for("mic"));
        ASSERT_TRUE(first && second);
        v.host->advance(50ms);
        EXPECT_GT(stats_of(**first)["frames"].get<int>(), 0);
        EXPECT_GT(stats_of(**second)["frames"].get<int>(), 0);
    }
    nothing_left();
}

TEST(LiveUpdate, AcceptsWhatTheRunningEngineCanTakeAndRefusesTheRest) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    auto started = runtime::start(options_for("mic"));
    ASSERT_TRUE(started) << started.error();
    runtime::Engine& engine = **started;
    const runtime::Shared& s = *engine.shared;
    const auto current = [&] {
        std::lock_guard lock(engine.config->mutex);
        return engine.config->options;
    };
    const auto name = current().input_name;
    struct Case {
        const char* label;
        std::function<void(options::ProcessingOptions&)> change;
        const char* refusal;  // null: accepted
        int echo_steps;
        int incoming_steps;
    };
    const Case cases[] = {
        {"same options", [](auto&) {}, nullptr, 0, 0},
        {"muted only", [](auto& o) { o.muted = true; }, nullptr, 0, 0},
        {"echo switched", [](auto& o) { o.echo_enabled = false; }, nullptr, 1, 0},
        {"incoming app", [](auto& o) { o.incoming_bundle_id = "org.example.music"; }, nullptr, 0,
         1},
        {"same uid, other name", [](auto& o) { o.input_name = "Another name"; }, nullptr, 0, 0},
        {"empty uid, other name",
         [](auto& o) {
             o.input_uid.clear();
             o.input_name = "Another name";
         },
         "restart_required: microphone changed", 0, 0},
        {"other uid", [](auto& o) { o.input_uid = "other"; },
         "restart_required: microphone changed", 0, 0},
        {"dereverb", [](auto& o) { o.room_reverb_enabled = true; },
         "restart_required: voice processing changed", 0, 0},
        {"isolation with efficient",
         [](auto& o) {
             o.voice_isolation_enabled = true;
             o.performance_mode = options::PerformanceMode::Efficient;
         },
         "restart_required: voice processing changed", 0, 0},
        {"isolation with quality", [](auto& o) { o.voice_isolation_enabled = true; },
         "Voice isolation requires Efficient processing on this build", 0, 0},
        {"refused record switching enabled off",
         [](auto& o) {
             o.enabled = false;
             o.room_reverb_enabled = true;
         },
         "restart_required: voice processing changed", 0, 0},
    };
    for (const auto& c : cases) {
        auto next = options_for("mic");
        c.change(next);
        const auto before = current();
        const auto options_generation = s.options_generation.load();
        const auto echo_generation = s.echo_generation.load();
        const auto incoming_generation = s.incoming_generation.load();
        auto applied = runtime::configure(engine, next);
        if (c.refusal) {
            ASSERT_FALSE(applied) << c.label;
            EXPECT_EQ(applied.error(), c.refusal) << c.label;
            EXPECT_EQ(current(), before) << c.label;
            EXPECT_EQ(s.options_generation.load(), options_generation) << c.label;
            EXPECT_TRUE(s.enabled.load()) << c.label;
        } else {
            ASSERT_TRUE(applied) << c.label << ": " << applied.error();
            EXPECT_EQ(s.options_generation.load(), options_generation + 1) << c.label;
            EXPECT_EQ(current().input_uid, "mic") << c.label;
            EXPECT_EQ(current().input_name, name) << c.label;  // the device in use stays named
        }
        EXPECT_EQ(s.echo_generation.load(), echo_generation + c.echo_steps) << c.label;
        EXPECT_EQ(s.incoming_generation.load(), incoming_generation + c.incoming_steps) << c.label;
        // Back to the first options for the next case.
        ASSERT_TRUE(runtime::configure(engine, options_for("mic")));
    }
}

TEST(LiveUpdate, EnabledTakesEffectAtTheNextPass) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    add_reader(*v.host);
    auto started = runtime::start(options_for("mic"));
    ASSERT_TRUE(started) << started.error();
    runtime::Engine& engine = **started;
    v.host->advance(300ms);
    EXPECT_EQ(stats_of(engine)["state"], "processing");
    EXPECT_EQ(stats_of(engine)["bypass_hops"], 0);
    auto off = options_for("mic");
    off.enabled = false;
    ASSERT_TRUE(runtime::configure(engine, off));
    EXPECT_EQ(stats_of(engine)["state"], "bypass");
    v.host->advance(400ms);  // the worker's report follows every 200 ms
    EXPECT_GT(stats_of(engine)["bypass_hops"].get<int>(), 0);
}

TEST(Housekeeping, PausesWithoutReadersAndResumesWhenOneOpens) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));
    sim::ProcessSpec call;
    call.pid = 4242;
    call.running_input = true;
    call.input_device_uids = {std::string(sim::kVirtualMicUID)};
    const auto reader = v.host->add_process(call);
    auto started = runtime::start(options_for("mic"));
    ASSERT_TRUE(started) << started.error();
    runtime::Engine& engine = **started;
    const runtime::Shared& s = *engine.shared;

    // Polled once a second: the reader closes just before a poll; the capture pauses at the
    // first poll at least two whole seconds after the poll that saw it gone.
    v.host->advance(1s);
    EXPECT_EQ(stats_of(engine)["state"], "processing");
    v.host->set_process_input(reader, false, {});
    std::vector<std::string> states;
    std::uint64_t generation = s.suspend_generation.load();
    for (int poll = 0; poll < 4; ++poll) {
        v.host->advance(1s);
        states.push_back(stats_of(engine)["state"].get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"processing", "processing", "idle", "idle"}));
    EXPECT_EQ(s.suspend_generation.load(), generation + 1);
    float in = -1.0f;
    float out = -1.0f;
    EXPECT_FALSE(runtime::meter_levels(s, in, out));
    EXPECT_EQ(s.input_peak.load(), 0.0f);
    const auto frames = stats_of(engine)["frames"].get<int>();
    v.host->advance(500ms);
    EXPECT_EQ(stats_of(engine)["frames"].get<int>(), frames);  // no hop while suspended

    // A reader opening: the next statistics call resumes at once (the observation changed).
    v.host->advance(200ms);
    v.host->set_process_input(reader, true, {std::string(sim::kVirtualMicUID)});
    EXPECT_EQ(stats_of(engine)["state"], "processing");
    EXPECT_EQ(s.suspend_generation.load(), generation + 2);
    v.host->advance(300ms);
    EXPECT_GT(stats_of(engine)["frames"].get<int>(), frames);

    // Two calls within a second with the same observation: the second runs no tick.
    const auto ticked = engine.last_housekeeping_ns;
    v.host->advance(100ms);
    (void)stats_of(engine);
    EXPECT_EQ(engine.last_housekeeping_ns, ticked);
}

// A changed rate is a fault once it has held from one tick to the next. A device being removed
// drops its ports one at a time, and a tick between two of them reads a format the device never
// had, gone by the next tick: no fault.
TEST(Housekeeping, ARateChangeOfEitherDeviceIsAFaultOnceItHolds) {
    struct Case {
        bool capture;
        const char* text;  // null: the change is taken back before the next tick, no fault
    };
    const Case cases[] = {
        {true,
         "restart_required: capture audio device sample rate or channels changed; "
         "expected_client_rate=48000, expected_client_channels=1, observed_hardware_rate=44100, "
         "observed_hardware_channels=1, uid=mic"},
        {false,
         "restart_required: output audio device sample rate or channels changed; "
         "expected_client_rate=48000, expected_client_channels=2, observed_hardware_rate=44100, "
         "observed_hardware_channels=2, uid=OpenTavik2ch_UID"},
        {true, nullptr},
    };
    for (const auto& c : cases) {
        VirtualHost v;
        const auto mic = v.host->add_device(microphone("mic", 48000, 1));
        add_reader(*v.host);
        auto started = runtime::start(options_for("mic"));
        ASSERT_TRUE(started) << started.error();
        v.host->advance(100ms);
        const auto device = c.capture ? mic : v.host->virtual_microphone();
        v.host->set_nominal_rate(device, 44100);
        v.host->wait_listeners_idle();
        v.host->advance(1s);
        EXPECT_EQ(stats_of(**started)["failed"], false);
        if (c.text == nullptr) {
            v.host->set_nominal_rate(device, 48000);
            v.host->wait_listeners_idle();
        }
        for (int tick = 0; tick < 3; ++tick) {
            v.host->advance(1s);
        }
        const auto stats = stats_of(**started);
        EXPECT_EQ(stats["failed"], c.text != nullptr);
        if (c.text != nullptr) {
            EXPECT_EQ(stats["error"], c.text);
        } else {
            EXPECT_EQ(stats["error"], nullptr);
        }
    }
}

TEST(TestMode, ReadsProcessedAudioAndKeepsTheCaptureRunning) {
    VirtualHost v;
    v.host->add_device(microphone("mic", 48000, 1));  // nobody reads the virtual microphone
    auto started = runtime::start(options_for("mic"));
    ASSERT_TRUE(started) << started.error();
    runtime::Engine& engine = **started;
    EXPECT_EQ(stats_of(engine)["state"], "idle");

    // Test Mode resumes the idle capture at once; the ring carries the processed hops.
    auto reader = runtime::monitor_enable(engine);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(engine.shared->suspended.load());
    v.host->advance(500ms);
    std::vector<float> out(4800);
    const auto delivered = reader->ring->read(reader->generation, out);
    EXPECT_GT(delivered, 1000u);
    // While Test Mode is on the capture never goes idle.
    for (int poll = 0; poll < 4; ++poll) {
        v.host->advance(1s);
        EXPECT_EQ(stats_of(engine)["state"], "processing") << poll;
    }
    // A new reader silences the old one; the old one's close leaves the new one on.
    auto second = runtime::monitor_enable(engine);
    ASSERT_TRUE(second);
    v.host->advance(100ms);
    EXPECT_EQ(reader->ring->read(reader->generation, out), 0u);
    reader->ring->close(reader->generation);
    EXPECT_TRUE(engine.shared->monitor->active());
    EXPECT_GT(second->ring->read(second->generation, out), 0u);

    // After the engine stops the reader outlives it and reads silence.
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));
    out.assign(out.size(), -1.0f);
    EXPECT_EQ(second->ring->read(second->generation, out), 0u);
    EXPECT_EQ(out[0], 0.0f);
    second->ring->close(second->generation);
}

}  // namespace
