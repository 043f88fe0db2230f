// The speaker route: the system-output tap and its counters, the route's start and teardown,
// the tick that keeps it alive and its back-off, on the simulated host in virtual time.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "hal/hal.h"
#include "playback.h"
#include "playback_tap.h"
#include "reference.h"
#include "retry.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"
#include "temp_dir.h"

namespace quorvane::playback {
namespace {

using namespace std::chrono_literals;
// Host times in these tests are in nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

constexpr const char* kSpeakersName = "Built-in Speakers";

// A fault that only replaces the property's status, so reading or writing that property fails with
// `status`.
sim::Fault failing(hal::Status status) {
    sim::Fault fault;
    fault.status = status;
    return fault;
}

// Our own playback on a device: a constant level on every channel.
struct ConstantPlayer {
    float level = 0.5f;
    // Fills the first output buffer with `level`. `byte_size / 4` counts float samples, so every
    // interleaved channel gets the same value.
    static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                            const hal::TimeStamp*, hal::AudioBufferList* out, const hal::TimeStamp*,
                            void* client) {
        auto* self = static_cast<ConstantPlayer*>(client);
        if (out && out->count && out->buffers[0].data) {
            auto* d = static_cast<float*>(out->buffers[0].data);
            std::fill(d, d + out->buffers[0].byte_size / 4, self->level);
        }
        return 0;
    }
};

// Records the frame count and the end host time of each tap callback, and the largest absolute
// sample seen.
struct Capture {
    std::vector<std::uint32_t> frames;
    std::vector<std::uint64_t> end_ns;
    float peak = 0;
    static void callback(void* context, const float* samples, std::uint32_t frames,
                         std::uint64_t end_host_ns) {
        auto* self = static_cast<Capture*>(context);
        self->frames.push_back(frames);
        self->end_ns.push_back(end_host_ns);
        for (std::uint32_t i = 0; i < frames; ++i) {
            self->peak = std::max(self->peak, std::fabs(samples[i]));
        }
    }
};

class SpeakerRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with the speakers as the output and a second process playing a sine
        // whose 0.25 peak is what the tap is expected to hear.
        speakers = sim_rig::add_speakers(*host, kSpeakersName);
        host->add_process(sim_rig::player(4100, {sim::SignalSpec::Kind::sine, 500, 0.25, 1, {}}));
    }

    // Builds the tick input with the current host time, so each call stands for one tick of the
    // route at the host's virtual now.
    void tick(EchoRouteState& s, bool wanted = true, std::uint64_t generation = 0,
              bool suspended = false, bool incoming = false) {
        echo_reference_tick(s, {hal::host_time_now(), generation, wanted, suspended, incoming});
    }

    // An id of 0 never counts as alive. Otherwise the device exists only while its alive property
    // can still be read.
    static bool aggregate_exists(hal::ObjectID id) {
        std::uint32_t alive = 0;
        return id != 0 && hal::read_u32(id, hal::global(hal::kDeviceIsAlive), &alive) == 0;
    }

    // With virtual time, host time moves only when a test calls `advance`, so callback counts and
    // back-off waits are exact.
    sim::ScopedHost host{{.virtual_time = true}};
    hal::ObjectID speakers = 0;
};

std::string create_error(std::size_t len = 1024) {
    // The buffer is filled with 'x' so the test relies on the tap writing a terminator into it.
    // For `len == 0` nothing is read back.
    std::vector<char> err(len, 'x');
    std::uint32_t rate = 0;
    PlaybackTapHandle* tap = tv_playback_tap_create(&rate, err.data(), err.size());
    EXPECT_EQ(tap, nullptr);
    tv_playback_tap_destroy(tap);
    // A null handle is passed to destroy on purpose; a refused create must leave nothing to free.
    return len ? std::string(err.data()) : std::string();
}

// The refusal text the route reports, with the numeric code the create produced.
std::string unavailable(int code) {
    return "Speaker echo cancellation unavailable (" + std::to_string(code) +
           "). Allow Open Tavik in System Settings > Privacy & Security > Screen & System Audio "
           "Recording, and select physical speakers as the system output.";
}

TEST_F(SpeakerRoute, TapCreationRefusals) {
    const hal::ObjectID devices_before = static_cast<hal::ObjectID>(host->device_list().size());
    // Without process tap support, create refuses with a version message and no code.
    host->set_process_taps_supported(false);
    EXPECT_EQ(create_error(), "Speaker echo cancellation requires macOS 14.2 or later.");
    host->set_process_taps_supported(true);

    struct Case {
        const char* name;
        std::function<void(sim::SimHost&, hal::ObjectID)> setup;
        int code;
    };
    // Each case breaks one thing the create checks: the output's transport, the tap's sample
    // format or rate, the output's uid, or the lookup of our own process object. The last two
    // report the host status they hit.
    const Case cases[] = {
        {"virtual output", [](auto& h, auto d) { h.set_transport(d, hal::kTransportVirtual); }, -5},
        {"aggregate output", [](auto& h, auto d) { h.set_transport(d, hal::kTransportAggregate); },
         -5},
        {"unreadable transport",
         [](auto& h, auto d) {
             h.set_fault(d, hal::kTransportType, failing(hal::kUnspecifiedError));
         },
         -5},
        {"16-bit tap",
         [](auto& h, auto d) { h.set_formats(d, sim::SampleFormat::f32, sim::SampleFormat::i16); },
         -6},
        {"4000 Hz tap", [](auto& h, auto d) { h.set_nominal_rate(d, 4000); }, -6},
        {"unreadable uid",
         [](auto& h, auto d) { h.set_fault(d, hal::kDeviceUID, failing(hal::kBadObjectError)); },
         hal::kBadObjectError},
        {"no process object",
         [](auto& h, auto) {
             h.set_fault(hal::kSystemObject, hal::kTranslatePIDToProcessObject,
                         failing(hal::kPermissionsError));
         },
         hal::kPermissionsError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own host, so a fault set here cannot reach the fixture's host or the
        // next case.
        sim::ScopedHost local({.virtual_time = true});
        auto out = sim_rig::add_speakers(*local, kSpeakersName);
        c.setup(*local, out);
        EXPECT_EQ(create_error(), unavailable(c.code));
        // Nothing is left behind: no tap, no aggregate.
        EXPECT_EQ(local->device_list().size(), 1u);
    }
    {
        // The virtual microphone as the default output.
        sim::ScopedHost local({.virtual_time = true, .virtual_microphone = true});
        // An output that is our own virtual microphone is refused with the same code as a virtual
        // transport.
        local->set_default_output(local->virtual_microphone());
        EXPECT_EQ(create_error(), unavailable(-5));
    }
    // The message is cut to the caller's buffer.
    host->set_transport(speakers, hal::kTransportVirtual);
    // A 12-byte buffer holds 11 characters and the terminator.
    EXPECT_EQ(create_error(12), unavailable(-5).substr(0, 11));
    EXPECT_EQ(host->device_list().size(), devices_before);
}

TEST_F(SpeakerRoute, TapMixesToMonoWithEndTimesAndCounts) {
    // Playback runs for 50 ms before the tap exists, so audio is already flowing when it starts.
    host->advance(50ms);  // the music is playing
    std::uint32_t rate = 0;
    std::array<char, 256> err{};
    PlaybackTapHandle* tap = tv_playback_tap_create(&rate, err.data(), err.size());
    ASSERT_NE(tap, nullptr) << err.data();
    EXPECT_EQ(rate, 48000u);
    EXPECT_STREQ(tv_playback_tap_name(tap), "Built-in Speakers");
    TapMetrics m{};
    tv_playback_tap_metrics(tap, &m);
    std::string name;
    ASSERT_EQ(hal::read_string(m.aggregate_device_id, hal::global(hal::kName), &name), 0);
    EXPECT_EQ(name, "Open Tavik private echo reference");
    ASSERT_EQ(hal::read_string(m.tap_id, hal::global(hal::kName), &name), 0);
    EXPECT_EQ(name, "Open Tavik speaker echo reference");
    std::uint32_t frames_setting = 0;
    ASSERT_EQ(
        hal::read_u32(m.aggregate_device_id, hal::global(hal::kBufferFrameSize), &frames_setting),
        0);
    // The private aggregate is set to 256-frame buffers.
    EXPECT_EQ(frames_setting, 256u);
    EXPECT_EQ(m.excluded_pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(m.excluded_process_id, host->own_process());
    EXPECT_EQ(m.output_device_id, speakers);
    EXPECT_EQ(m.callbacks, 0u);  // nothing runs before the start

    Capture capture;
    ASSERT_EQ(tv_playback_tap_start(tap, &Capture::callback, &capture), 0);
    host->advance(100ms);
    // At 48 kHz, 100 ms is 4800 frames, about 18 buffers of 256, so at least 15 callbacks are
    // expected.
    ASSERT_GE(capture.frames.size(), 15u);
    for (std::size_t i = 1; i < capture.frames.size(); ++i) {
        EXPECT_EQ(capture.frames[i], 256u);
        // 256 frames at 48000 Hz last 5.333 ms, so consecutive end times are 5,333,333 ns apart,
        // within 1 ns.
        EXPECT_NEAR(static_cast<double>(capture.end_ns[i] - capture.end_ns[i - 1]), 5'333'333.0,
                    1.0);
    }
    EXPECT_NEAR(capture.peak, 0.25f, 0.005f);
    tv_playback_tap_metrics(tap, &m);
    EXPECT_EQ(m.callbacks, capture.frames.size());
    // `raw_samples` counts samples before the two channels are mixed to mono, so it is twice
    // `samples`.
    EXPECT_EQ(m.samples, 256u * m.callbacks);
    EXPECT_EQ(m.raw_samples, 2 * m.samples);
    EXPECT_GT(m.nonzero_samples, m.samples * 99 / 100);
    EXPECT_EQ(m.frames, 256u);
    EXPECT_EQ(m.channels, 2u);
    EXPECT_EQ(m.sample_rate, 48000u);
    EXPECT_EQ(m.last_end_ns, capture.end_ns.back());
    // The proc runs when its buffer has been captured: it arrives at its end.
    EXPECT_LE(std::llabs(m.timestamp_age_ns), 1);
    EXPECT_NEAR(m.peak, 0.25f, 0.005f);
    // The RMS of a sine with peak 0.25 is 0.25 / √2 ≈ 0.177. The mono mix of equal channels keeps
    // the raw RMS.
    EXPECT_NEAR(m.rms, 0.25f / std::sqrt(2.0f), 0.01f);
    EXPECT_NEAR(m.raw_rms, m.rms, 1e-4f);
    EXPECT_EQ(tv_playback_tap_error(tap), 0);
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 1);

    // After destroy, the aggregate device is gone and no more callbacks arrive.
    tv_playback_tap_destroy(tap);
    EXPECT_FALSE(aggregate_exists(m.aggregate_device_id));
    const auto calls = capture.frames.size();
    host->advance(50ms);
    EXPECT_EQ(capture.frames.size(), calls);  // nothing after the destroy

    TapMetrics zero;
    // The 0xFF fill shows that a null handle still zeroes every field of the metrics.
    std::memset(&zero, 0xFF, sizeof zero);
    tv_playback_tap_metrics(nullptr, &zero);
    EXPECT_EQ(zero.callbacks, 0u);
    EXPECT_EQ(zero.aggregate_device_id, 0u);
    // Null handles and null outputs are accepted without effect.
    tv_playback_tap_metrics(nullptr, nullptr);
    tv_playback_tap_destroy(nullptr);
}

// A stereo buffer becomes (left + right) / 2; a non-finite sample makes its frame 0 and is left
// out of the raw figures.
TEST_F(SpeakerRoute, StereoMixAndNonFiniteSamples) {
    TempDir dir;
    const auto path = (dir / "stereo.wav").string();
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> frames(480 * 2);
        for (std::size_t i = 0; i < 480; ++i) {
            // Each 480-frame loop of the file has one NaN on the left channel at frame 100. The
            // right channel is a constant -0.1.
            frames[2 * i] = i == 100 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
            frames[2 * i + 1] = -0.1f;
        }
        sf_writef_float(file, frames.data(), 480);
        sf_close(file);
    }
    // A two-channel device becomes the default output, and a second process plays the file to it.
    auto stereo = host->add_device(sim_rig::device("stereo", 0, 2));
    host->set_default_output(stereo);
    sim::ProcessSpec player;
    player.pid = 4200;
    player.running_output = true;
    player.output_device_uid = "stereo";
    player.output_signal.kind = sim::SignalSpec::Kind::wav;
    player.output_signal.amplitude = 1.0;
    player.output_signal.path = path;
    host->add_process(player);
    host->advance(50ms);

    struct Mono {
        std::vector<float> samples;
        static void callback(void* context, const float* s, std::uint32_t frames, std::uint64_t) {
            auto* self = static_cast<Mono*>(context);
            self->samples.insert(self->samples.end(), s, s + frames);
        }
    } mono;
    // Create accepts a null rate, a null error buffer and a zero length.
    PlaybackTapHandle* tap = tv_playback_tap_create(nullptr, nullptr, 0);
    ASSERT_NE(tap, nullptr);
    ASSERT_EQ(tv_playback_tap_start(tap, &Mono::callback, &mono), 0);
    host->advance(100ms);
    ASSERT_GT(mono.samples.size(), 4000u);
    std::uint64_t zero = 0;
    for (float v : mono.samples) {
        // Every mono sample is either (0.5 + -0.1) / 2 = 0.2 or exactly 0 for the frame holding
        // the NaN.
        ASSERT_TRUE(v == 0.0f || std::fabs(v - 0.2f) < 1e-6f) << v;
        zero += v == 0.0f ? 1 : 0;
    }
    EXPECT_GE(zero, mono.samples.size() / 480);  // one frame in every 480
    TapMetrics m{};
    tv_playback_tap_metrics(tap, &m);
    EXPECT_EQ(m.samples, mono.samples.size());
    EXPECT_EQ(m.nonzero_samples, m.samples - zero);
    EXPECT_EQ(m.raw_samples, 2 * m.samples);
    // Only the NaN sample is left out of the raw counts; the finite right sample of that frame is
    // still counted.
    EXPECT_EQ(m.raw_nonzero_samples, m.raw_samples - zero);
    EXPECT_FLOAT_EQ(m.peak, 0.2f);
    // The raw peak is the larger channel (0.5). The mono peak is the mix (0.2).
    EXPECT_FLOAT_EQ(m.raw_peak, 0.5f);
    EXPECT_TRUE(std::isfinite(m.raw_rms));
    // The raw RMS is taken over both channels: √((0.5² + 0.1²) / 2) = √0.13 ≈ 0.36.
    EXPECT_NEAR(m.raw_rms, std::sqrt((0.25f + 0.01f) / 2), 0.01f);
    tv_playback_tap_destroy(tap);
}

// Each fault is applied to the running tap's aggregate. From then on no buffer reaches the
// callback, and the tap keeps the status the test expects for that fault.
TEST_F(SpeakerRoute, BufferFaultsSetTheStatusAndDropTheBuffer) {
    struct Case {
        const char* name;
        std::function<void(sim::SimHost&, hal::ObjectID)> fault;
        int status;
    };
    const Case cases[] = {
        {"no host time", [](auto& h, auto a) { h.set_host_time_valid(a, false); }, -3},
        {"4097 frames",
         [](auto&, auto a) {
             const std::uint32_t frames = 4097;
             // Sets the buffer size to 4097 frames while running, which the tap refuses per
             // buffer.
             hal::set_property_data(a, hal::global(hal::kBufferFrameSize), 0, nullptr,
                                    sizeof frames, &frames);
         },
         -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 256> err{};
        PlaybackTapHandle* tap = tv_playback_tap_create(nullptr, err.data(), err.size());
        ASSERT_NE(tap, nullptr) << err.data();
        TapMetrics m{};
        tv_playback_tap_metrics(tap, &m);
        Capture capture;
        ASSERT_EQ(tv_playback_tap_start(tap, &Capture::callback, &capture), 0);
        host->advance(20ms);
        const auto before = capture.frames.size();
        ASSERT_GT(before, 0u);
        c.fault(*host, m.aggregate_device_id);
        host->advance(200ms);
        EXPECT_EQ(capture.frames.size(), before);
        EXPECT_EQ(tv_playback_tap_error(tap), c.status);
        tv_playback_tap_destroy(tap);
    }
}

TEST_F(SpeakerRoute, OutputCheckFollowsTheDefaultAndItsRate) {
    PlaybackTapHandle* tap = tv_playback_tap_create(nullptr, nullptr, 0);
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 1);
    // A 0.05 Hz difference in the output's rate still matches, but 0.11 Hz does not, so the
    // tolerance lies between the two.
    host->set_nominal_rate(speakers, 48000.05);
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 1);
    host->set_nominal_rate(speakers, 48000.11);
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 0);
    host->set_nominal_rate(speakers, 48000);
    auto headphones = host->add_device(sim_rig::device("headphones", 0, 2));
    host->set_default_output(headphones);
    // Another default output no longer matches, and neither does an output whose rate cannot be
    // read.
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 0);
    host->set_default_output(speakers);
    host->set_fault(speakers, hal::kNominalSampleRate, failing(hal::kUnspecifiedError));
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 0);
    tv_playback_tap_destroy(tap);
}

// The tap hears every other process on the output but never our own playback. The control
// tap, which forgets to exclude us, shows the simulated host would catch a tap that hears us.
TEST_F(SpeakerRoute, OurOwnPlaybackIsLeftOutOfTheTap) {
    ConstantPlayer own;
    hal::IOProcID proc = 0;
    // Our own process plays 0.5 on the speakers through its own IO proc.
    ASSERT_EQ(hal::create_io_proc(speakers, &ConstantPlayer::proc, &own, &proc), 0);
    ASSERT_EQ(hal::device_start(speakers, proc), 0);

    PlaybackTapHandle* tap = tv_playback_tap_create(nullptr, nullptr, 0);
    ASSERT_NE(tap, nullptr);
    Capture heard;
    ASSERT_EQ(tv_playback_tap_start(tap, &Capture::callback, &heard), 0);

    hal::TapDescription everything;
    everything.exclusive = true;  // excludes nobody
    everything.device_uid = "speakers";
    hal::ObjectID control_tap = 0;
    ASSERT_EQ(hal::create_process_tap(everything, &control_tap), 0);
    // The control aggregate is built from a dictionary giving its uid and a one-entry tap list
    // that names the control tap by its uuid.
    std::vector<cf::Ptr> entry{cf::Ptr::adopt(
        cf::dictionary_create({{"uid", cf::Ptr::adopt(cf::string_create(everything.uuid))}}))};
    cf::Ptr description =
        cf::Ptr::adopt(cf::dictionary_create({{"uid", cf::Ptr::adopt(cf::string_create("control"))},
                                              {"taps", cf::Ptr::adopt(cf::array_create(entry))}}));
    hal::ObjectID control = 0;
    ASSERT_EQ(hal::create_aggregate_device(description.get(), &control), 0);
    Capture control_heard;
    struct Forward {
        // Reads only the input buffer and keeps its peak in the `Capture` passed as client.
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*,
                                const hal::AudioBufferList* in, const hal::TimeStamp*,
                                hal::AudioBufferList*, const hal::TimeStamp*, void* client) {
            auto* c = static_cast<Capture*>(client);
            if (in && in->count && in->buffers[0].data) {
                const auto* d = static_cast<const float*>(in->buffers[0].data);
                for (std::uint32_t i = 0; i < in->buffers[0].byte_size / 4; ++i) {
                    c->peak = std::max(c->peak, std::fabs(d[i]));
                }
            }
            return 0;
        }
    };
    hal::IOProcID control_proc = 0;
    ASSERT_EQ(hal::create_io_proc(control, &Forward::proc, &control_heard, &control_proc), 0);
    ASSERT_EQ(hal::device_start(control, control_proc), 0);

    host->advance(200ms);
    // The two levels add at the output: 0.25 + 0.5 = 0.75 is heard by the control tap, 0.25 by
    // ours.
    EXPECT_NEAR(heard.peak, 0.25f, 0.005f);          // the music only
    EXPECT_NEAR(control_heard.peak, 0.75f, 0.005f);  // the music and our 0.5

    hal::device_stop(control, control_proc);
    hal::destroy_io_proc(control, control_proc);
    hal::destroy_aggregate_device(control);
    hal::destroy_process_tap(control_tap);
    tv_playback_tap_destroy(tap);
    hal::device_stop(speakers, proc);
    hal::destroy_io_proc(speakers, proc);
}

TEST(RetryBackoff, WaitsFiveTenTwentyFortyThenSixtySeconds) {
    retry::RetryBackoff backoff;
    // The wait doubles from 5 s and stops at 60 s: 5, 10, 20, 40, 60, 60, 60.
    const std::uint64_t waits[] = {5, 10, 20, 40, 60, 60, 60};
    std::uint64_t now = 1000 * kSecond;
    for (auto wait : waits) {
        backoff.failed(now);
        ASSERT_TRUE(backoff.next);
        EXPECT_EQ(*backoff.next - now, wait * kSecond);
        EXPECT_TRUE(backoff.waiting(now + wait * kSecond - 1));
        EXPECT_FALSE(backoff.waiting(now + wait * kSecond));
        // Each failure is reported at the moment the last wait ended, so the waits add up to 5,
        // 15, 35, … seconds.
        now = *backoff.next;
    }
    EXPECT_EQ(backoff.failures, 7u);
    backoff.reset();
    EXPECT_FALSE(backoff.next);
    backoff.failed(now);
    EXPECT_EQ(*backoff.next - now, 5 * kSecond);
    // At the largest count another failure neither wraps the counter nor changes the 60 s wait.
    backoff.failures = UINT32_MAX;
    backoff.failed(now);
    EXPECT_EQ(backoff.failures, UINT32_MAX);
    EXPECT_EQ(*backoff.next - now, 60 * kSecond);
}

TEST_F(SpeakerRoute, BuiltFedAndTornDownWhenTheOutputChanges) {
    auto bus = reference::shared_bus();
    EchoRouteState state;
    // One tick with echo wanted builds the route on the default output and claims the shared
    // render bus.
    tick(state);
    ASSERT_TRUE(state.echo_route) << state.echo_error.value_or("");
    EXPECT_FALSE(state.echo_error);
    EXPECT_EQ(route_output_name(state), "Built-in Speakers");
    EXPECT_TRUE(bus->claimed.load());
    const auto first_aggregate = state.echo_route->metrics().aggregate_device_id;

    // The route feeds the render ring, aligned by host time.
    host->advance(300ms);
    reference::ReferenceReader reader(bus);
    std::array<float, reference::kBlockSamples> block{};
    // Reads a block ending 50 ms in the past, well inside the 300 ms just fed, so it holds the
    // sine's peak.
    const auto status = reader.read_block(hal::host_time_now() - 50'000'000, block.data());
    EXPECT_TRUE(status.valid);
    EXPECT_NEAR(*std::max_element(block.begin(), block.end()), 0.25f, 0.01f);

    auto metrics = route_tap_metrics(state);
    ASSERT_TRUE(metrics);
    std::vector<std::string> keys;
    for (const auto& [key, value] : metrics->items()) {
        keys.push_back(key);
    }
    // The metric keys come out in sorted order, with the timestamp age in milliseconds.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "aggregate_device_id", "callbacks", "channels", "excluded_pid",
                        "excluded_process_id", "frames", "last_arrival_ns", "last_end_ns",
                        "nonzero_samples", "output_device_id", "peak", "raw_nonzero_samples",
                        "raw_peak", "raw_rms", "raw_samples", "rms", "sample_rate", "samples",
                        "stream_index", "tap_id", "timestamp_age_ms"}));
    EXPECT_EQ((*metrics)["aggregate_device_id"], first_aggregate);
    EXPECT_EQ((*metrics)["sample_rate"], 48000);
    EXPECT_EQ((*metrics)["stream_index"], 0);
    EXPECT_TRUE((*metrics)["peak"].is_number_float());
    EXPECT_TRUE((*metrics)["timestamp_age_ms"].is_number_float());
    EXPECT_GT((*metrics)["callbacks"].get<std::uint64_t>(), 50u);

    // Another default output: torn down and rebuilt on it in the same tick.
    const auto epoch = bus->epoch.load();
    host->add_device(sim_rig::device("headphones", 0, 2));
    host->set_default_output(*host->find_device("headphones"));
    tick(state);
    ASSERT_TRUE(state.echo_route);
    EXPECT_EQ(route_output_name(state), "headphones");
    EXPECT_FALSE(aggregate_exists(first_aggregate));
    // Rebuilding on the new output releases the bus and claims it again, which moves the epoch by
    // two.
    EXPECT_EQ(bus->epoch.load(), epoch + 2);  // released, claimed again

    // Echo not wanted: gone, the ring released.
    tick(state, false);
    EXPECT_FALSE(state.echo_route);
    EXPECT_FALSE(route_output_name(state));
    EXPECT_FALSE(route_tap_metrics(state));
    // When echo is no longer wanted, the route, its name and its metrics are gone and the bus is
    // unclaimed.
    EXPECT_FALSE(bus->claimed.load());
}

TEST_F(SpeakerRoute, FailedStartsWaitFiveTenAndTwentySeconds) {
    host->set_transport(speakers, hal::kTransportVirtual);
    EchoRouteState state;
    const std::uint64_t t0 = hal::host_time_now();
    std::vector<std::uint64_t> attempts;
    std::uint32_t failures = 0;
    // Ticks once a second. The speakers are made usable again at 34 s, so the attempt due at 35 s
    // (after waits of 5, 10 and 20) is the one that succeeds.
    for (int second = 0; second <= 40 && !state.echo_route; ++second) {
        if (second == 34) {
            host->set_transport(speakers, hal::kTransportBuiltIn);
        }
        tick(state);
        // An attempt shows as a change in the failure count or as a new route.
        if (state.echo_retry.failures != failures || state.echo_route) {
            attempts.push_back((hal::host_time_now() - t0) / kSecond);
            failures = state.echo_retry.failures;
            if (!state.echo_route) {
                EXPECT_EQ(state.echo_error, unavailable(-5));
            }
        }
        host->advance(1s);
    }
    EXPECT_EQ(attempts, (std::vector<std::uint64_t>{0, 5, 15, 35}));
    ASSERT_TRUE(state.echo_route);
    EXPECT_FALSE(state.echo_error);
    // A success clears the failure count and the next retry time.
    EXPECT_EQ(state.echo_retry.failures, 0u);
    EXPECT_FALSE(state.echo_retry.next);
}

TEST_F(SpeakerRoute, StalledSpeakerAudioReconnectsAfterTheBackOff) {
    EchoRouteState state;
    tick(state);
    ASSERT_TRUE(state.echo_route);
    const auto aggregate = state.echo_route->metrics().aggregate_device_id;
    host->advance(1s);
    tick(state);  // progress seen
    // The aggregate stops delivering buffers, but the route stays up through four ticks without
    // progress.
    host->set_stalled(aggregate, true);
    for (int second = 1; second <= 4; ++second) {
        host->advance(1s);
        tick(state);
        ASSERT_TRUE(state.echo_route) << second;
    }
    host->advance(1s);
    tick(state);  // five whole seconds without a buffer
    EXPECT_FALSE(state.echo_route);
    EXPECT_FALSE(aggregate_exists(aggregate));
    EXPECT_EQ(state.echo_error, kStalledMessage);
    // The stall counts as a failure, so the next build waits 5 s.
    EXPECT_EQ(state.echo_retry.failures, 1u);
    // Ticks at 1 to 4 s after the teardown are still inside the 5 s back-off.
    for (int second = 1; second <= 4; ++second) {
        host->advance(1s);
        tick(state);
        EXPECT_FALSE(state.echo_route) << second;
    }
    host->advance(1s);
    tick(state);
    ASSERT_TRUE(state.echo_route);
    EXPECT_FALSE(state.echo_error);
}

TEST_F(SpeakerRoute, TapStatusRebuildsAtOnceWithoutBackOff) {
    EchoRouteState state;
    tick(state);
    ASSERT_TRUE(state.echo_route);
    const auto aggregate = state.echo_route->metrics().aggregate_device_id;
    host->set_host_time_valid(aggregate, false);
    host->advance(100ms);
    // A bad tap status shows on the running route before any tick.
    EXPECT_EQ(state.echo_route->tap_error(), -3);
    // The tick rebuilds at once on a fresh aggregate, without counting a failure or starting a
    // back-off.
    tick(state);
    ASSERT_TRUE(state.echo_route);
    EXPECT_NE(state.echo_route->metrics().aggregate_device_id, aggregate);
    EXPECT_EQ(state.echo_retry.failures, 0u);
    EXPECT_FALSE(state.echo_error);
}

// A jump of the tap's host time starts a new epoch of the render ring; the route itself goes on.
TEST_F(SpeakerRoute, HostTimeJumpStartsANewEpochAndTheRouteGoesOn) {
    auto bus = reference::shared_bus();
    EchoRouteState state;
    tick(state);
    ASSERT_TRUE(state.echo_route);
    const auto aggregate = state.echo_route->metrics().aggregate_device_id;
    host->advance(200ms);
    const auto epoch = bus->epoch.load();
    // The aggregate's time stamps jump 50 ms ahead while the audio goes on.
    host->jump_time_stamps(aggregate, 50'000'000);
    host->advance(200ms);
    // The tap itself starts one new bus epoch; the tick after it keeps the same aggregate.
    EXPECT_EQ(bus->epoch.load(), epoch + 1);
    tick(state);
    ASSERT_TRUE(state.echo_route);
    EXPECT_EQ(state.echo_route->metrics().aggregate_device_id, aggregate);
    EXPECT_FALSE(state.echo_error);
    // The stamps now run 50 ms ahead of the audio: the end of the last buffer lies in the future.
    const auto m = state.echo_route->metrics();
    // The last end time now lies 50 ms ahead of host time, so the age is negative.
    EXPECT_NEAR(static_cast<double>(m.timestamp_age_ns), -50e6, 1.0);
}

TEST_F(SpeakerRoute, StartFailuresLeaveNothingBehind) {
    auto bus = reference::shared_bus();
    const auto devices = host->device_list();
    {
        // A refused aggregate start gives the permissions message with the host status, leaves the
        // device list as it was and does not claim the bus.
        host->refuse_aggregate_starts(hal::kPermissionsError);
        EchoRouteState state;
        tick(state);
        EXPECT_FALSE(state.echo_route);
        EXPECT_EQ(state.echo_error,
                  "Allow system audio recording for Open Tavik to cancel speaker echo (audio "
                  "status " +
                      std::to_string(hal::kPermissionsError) + ").");
        EXPECT_FALSE(bus->claimed.load());
        EXPECT_EQ(host->device_list(), devices);
        host->refuse_aggregate_starts(0);
    }
    {
        // Another owner holds the render bus, so the route cannot claim it. This counts as one
        // failure and leaves no device behind.
        auto other = reference::claim_render(48000);
        ASSERT_TRUE(other.ok());
        EchoRouteState state;
        tick(state);
        EXPECT_FALSE(state.echo_route);
        EXPECT_EQ(state.echo_error, "A speaker route already owns the render reference");
        EXPECT_EQ(host->device_list(), devices);
        EXPECT_EQ(state.echo_retry.failures, 1u);
    }
    // Once `other` has left its scope, the bus reads as unclaimed.
    EXPECT_FALSE(bus->claimed.load());
}

TEST_F(SpeakerRoute, NotWantedIdleIncomingAndGenerationChanges) {
    EchoRouteState state;
    host->set_transport(speakers, hal::kTransportVirtual);
    // A virtual output makes the first build fail and sets an error.
    tick(state);
    ASSERT_TRUE(state.echo_error);
    host->set_transport(speakers, hal::kTransportBuiltIn);

    // A new echo generation clears the error and the back-off and tries at once.
    tick(state, true, 1);
    ASSERT_TRUE(state.echo_route);
    EXPECT_FALSE(state.echo_error);
    const auto aggregate = state.echo_route->metrics().aggregate_device_id;
    // A new generation number drops the working route and builds a new one on a different
    // aggregate.
    tick(state, true, 2);
    ASSERT_TRUE(state.echo_route);
    EXPECT_NE(state.echo_route->metrics().aggregate_device_id, aggregate);

    // While capture is idle the route is dropped and no error is set.
    tick(state, true, 2, true);  // capture idle
    EXPECT_FALSE(state.echo_route);
    EXPECT_FALSE(state.echo_error);

    // While incoming cleanup is active the route is dropped with its own message, and later ticks
    // keep it down.
    tick(state, true, 2, false, true);  // incoming cleanup
    EXPECT_FALSE(state.echo_route);
    EXPECT_EQ(state.echo_error, kIncomingActiveMessage);
    tick(state, true, 2, false, true);
    EXPECT_FALSE(state.echo_route);

    // Not wanting echo clears that message; wanting it again builds at once.
    tick(state, false, 2);
    EXPECT_FALSE(state.echo_error);
    tick(state, true, 2);
    EXPECT_TRUE(state.echo_route);
    // `drop_route` removes the route and releases the shared bus.
    drop_route(state);
    EXPECT_FALSE(state.echo_route);
    EXPECT_FALSE(reference::shared_bus()->claimed.load());
}

}  // namespace
}  // namespace quorvane::playback
