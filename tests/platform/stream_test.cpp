// The stream layer on simulated hosts: default configurations, paused 128-frame streams, data
// in and out in each sample format, host times, disconnect detection and build errors.
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

#include "driver_status.h"
#include "hal/clock.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace {

namespace hal = quorvane::hal;
using namespace quorvane::stream;
using quorvane::sim::DeviceSpec;
using quorvane::sim::ScopedHost;
using quorvane::sim::SignalSpec;
namespace sim = quorvane::sim;

// A device that also offers 48 kHz and captures a sine.
DeviceSpec sine_device(std::string uid, std::uint32_t in, std::uint32_t out, double rate = 48000) {
    DeviceSpec d = quorvane::sim_rig::device(std::move(uid), in, out, rate);
    d.available_rates = {rate, 48000};
    d.signal = {SignalSpec::Kind::sine, 440, 0.5, 1, {}};
    return d;
}

// Each case builds a fresh host with a device whose input format varies while its output stays
// f32, so the output checks are the same in every case.
TEST(StreamLayer, DefaultConfigurationsFollowTheDevice) {
    struct Case {
        sim::SampleFormat device;
        SampleFormat expected;
    };
    const Case cases[] = {
        {sim::SampleFormat::i16, SampleFormat::i16},
        {sim::SampleFormat::i32, SampleFormat::i32},
        {sim::SampleFormat::f32, SampleFormat::f32},
        {sim::SampleFormat::other, SampleFormat::other},
    };
    for (const auto& c : cases) {
        ScopedHost host;
        // The nominal rate 44100.4 has a fraction, and the default configuration must report the
        // whole number 44100.
        auto spec = sine_device("dev", 2, 6, 44100.4);
        spec.input_format = c.device;
        spec.output_format = sim::SampleFormat::f32;
        auto id = host->add_device(spec);
        auto in = default_input_config({id});
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(in->sample_rate, 44100u);
        EXPECT_EQ(in->channels, 2u);
        EXPECT_EQ(in->sample_format, c.expected);
        auto out = default_output_config({id});
        EXPECT_EQ(out->channels, 6u);
        EXPECT_EQ(out->sample_format, SampleFormat::f32);
    }
    // A device removed after its ID was handed out must make the default configuration fail with
    // the unplugged message, not return stale values.
    ScopedHost host;
    auto id = host->add_device(sine_device("gone", 1, 0));
    host->remove_device(id);
    auto gone = default_input_config({id});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().description(),
              "The requested device is no longer available. For example, it has been unplugged.");
}

// Collects up to 64 input callbacks in fixed arrays, so the audio thread never allocates. Each
// slot keeps the first 256 samples, the full length and the capture time. Slot data is written
// before count is stored, so a test thread that reads count only sees slots that are already
// filled.
struct Capture {
    static constexpr std::size_t kMax = 64;
    std::array<std::array<float, 256>, kMax> f32{};
    std::array<std::array<std::int16_t, 256>, kMax> i16{};
    std::array<std::uint64_t, kMax> capture_ns{};
    std::array<std::size_t, kMax> len{};
    std::atomic<std::size_t> count{0};
    std::atomic<int> errors{0};
    std::string last_error;  // written on the listener thread before errors is raised

    void take(const InputData& data, const InputInfo& info) {
        // Only the stream's callback thread writes here. The load and store are separate, so two
        // writers at once would share a slot.
        auto i = count.load();
        // Once 64 buffers are held, later ones are dropped and count stays at kMax.
        if (i >= kMax) {
            return;
        }
        len[i] = data.len;
        capture_ns[i] = info.capture_ns;
        // len keeps the true length, but only the first 256 samples are copied. Formats other than
        // f32 and i16 record only the length and the time.
        for (std::size_t k = 0; k < std::min<std::size_t>(data.len, 256); ++k) {
            if (data.format == SampleFormat::f32) {
                f32[i][k] = data.as<float>()[k];
            } else if (data.format == SampleFormat::i16) {
                i16[i][k] = data.as<std::int16_t>()[k];
            }
        }
        count.store(i + 1);
    }
};

// Builds an input stream whose callbacks fill the given Capture by reference, so the Capture must
// outlive the stream. The tests declare it first, so it is destroyed last.
std::unique_ptr<Stream> input_stream(hal::ObjectID id, StreamConfig config, Capture& capture) {
    auto built = build_input_stream(
        Device{id}, config, [&](const InputData& d, const InputInfo& i) { capture.take(d, i); },
        [&](const Error& e) {
            // The text is written before errors is raised, so a reader that sees a nonzero count
            // also sees the message.
            capture.last_error = e.description();
            ++capture.errors;
        });
    // On failure the error text is added to the test output and null is returned, which the
    // callers' ASSERT_TRUE on the pointer then stops at.
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().description());
    return built.ok() ? std::move(built).value() : nullptr;
}

TEST(StreamLayer, InputStreamsArePausedUntilPlayedAndConvertEachFormat) {
    // With virtual time the clock moves only inside advance(), so callback counts and host times
    // are exact.
    ScopedHost host({.virtual_time = true});
    auto mic = host->add_device(sine_device("mic", 2, 0, 44100));
    Capture as_float, as_i16;
    auto a = input_stream(mic, {2, 44100, SampleFormat::f32}, as_float);
    auto b = input_stream(mic, {2, 44100, SampleFormat::i16}, as_i16);
    ASSERT_TRUE(a && b);
    std::uint32_t frames = 0;
    // Built streams leave the device at 128 frames per cycle, which the length and timing checks
    // below depend on.
    ASSERT_EQ(hal::read_u32(mic, hal::global(hal::kBufferFrameSize), &frames), 0);
    EXPECT_EQ(frames, 128u);
    // 50 ms pass before play() with no callbacks, which shows a built stream starts paused.
    host->advance(std::chrono::milliseconds(50));
    EXPECT_EQ(as_float.count.load(), 0u);

    // Under virtual time nothing moves between here and the first cycle, so the first buffer's
    // capture time equals start.
    const auto start = hal::host_time_now();
    ASSERT_TRUE(a->play().ok());
    ASSERT_TRUE(b->play().ok());
    host->advance(std::chrono::milliseconds(30));
    // 30 ms at 44100 Hz is 1323 frames, about 10 cycles of 128, so at least 5 buffers is a safe
    // floor.
    ASSERT_GE(as_float.count.load(), 5u);
    ASSERT_EQ(as_i16.count.load(), as_float.count.load());
    for (std::size_t i = 0; i < as_float.count.load(); ++i) {
        EXPECT_EQ(as_float.len[i], 256u);  // 128 interleaved stereo frames
        const auto first_frame =
            start + static_cast<std::uint64_t>(std::llround(i * 128 * 1e9 / 44100));
        EXPECT_EQ(as_float.capture_ns[i], first_frame);  // the instant of the first frame
        for (std::size_t k = 0; k < 256; ++k) {
            const float x = as_float.f32[i][k];
            // The i16 stream must equal the float sample scaled by 32768 and rounded, so 0.5
            // becomes 16384.
            EXPECT_EQ(as_i16.i16[i][k], static_cast<std::int16_t>(std::lrint(x * 32768.0f)));
        }
    }
    EXPECT_EQ(as_float.f32[1][0], as_float.f32[1][1]);  // both channels carry the signal
    ASSERT_TRUE(a->pause().ok());
    // After pause() a further 30 ms must add no callbacks.
    const auto paused = as_float.count.load();
    host->advance(std::chrono::milliseconds(30));
    EXPECT_EQ(as_float.count.load(), paused);
}

// A device whose buffer another client made larger than a stream's own still has every frame
// taken in and played out, in chunks of at most 4096 frames.
TEST(StreamLayer, LargeDeviceBuffersArePassedOnWhole) {
    ScopedHost host({.virtual_time = true});
    auto mic = host->add_device(sine_device("mic", 1, 0));
    auto speakers = host->add_device(sine_device("spk", 0, 1));
    Capture capture;
    auto in = input_stream(mic, {1, 48000, SampleFormat::f32}, capture);
    auto out = build_output_stream(
        Device{speakers}, {1, 48000, SampleFormat::f32},
        [](OutputData& data, const OutputInfo&) { std::fill_n(data.as<float>(), data.len, 0.5f); },
        [](const Error&) {});
    ASSERT_TRUE(in && out.ok());
    // The streams are already built here. Raising both devices to 8192 frames acts like another
    // client enlarging the buffer behind the streams' backs.
    const std::uint32_t large = 8192;
    for (auto id : {mic, speakers}) {
        ASSERT_EQ(hal::set_property_data(id, hal::global(hal::kBufferFrameSize), 0, nullptr,
                                         sizeof large, &large),
                  0);
    }
    // The recording holds exactly one 8192-sample cycle of the one-channel speakers.
    host->start_recording(speakers, large);
    EXPECT_FALSE(in->is_playing());
    ASSERT_TRUE(in->play().ok() && (*out)->play().ok());
    EXPECT_TRUE(in->is_playing());
    // 8192 frames at 48 kHz take 170.67 ms, so 171 ms runs exactly one full device cycle on each
    // side.
    host->advance(std::chrono::milliseconds(171));  // one 8192-frame cycle each

    // The 8192-frame cycle reaches the callback as two 4096-frame buffers, not one large one.
    ASSERT_EQ(capture.count.load(), 2u);
    EXPECT_EQ(capture.len[0], 4096u);
    EXPECT_EQ(capture.len[1], 4096u);
    // The second chunk starts 4096 frames later: 4096/48000 s is 85333333.3 ns.
    EXPECT_EQ(capture.capture_ns[1] - capture.capture_ns[0], 85'333'333u);  // 4096 frames
    const auto recorded = host->recording(speakers);
    ASSERT_EQ(recorded.size(), large);
    // Every recorded sample is 0.5, so each of the two output chunks was filled and none was left
    // silent.
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0.5f), large);
    ASSERT_TRUE(in->pause().ok());
    EXPECT_FALSE(in->is_playing());
}

// Cycles a device went on without calling its streams (stalled here) reach them as the length
// of the gap, with the next buffer; a pause is not a gap. A playback stream converted to another
// device rate counts the gap in its own frames.
TEST(StreamLayer, CyclesTheDeviceWentOnWithoutArePassedOnAsGaps) {
    // At 24000 the playback stream still runs at 48 kHz and is converted to the device rate, so
    // its gap must be counted in stream frames.
    for (const double speaker_rate : {48000.0, 24000.0}) {
        SCOPED_TRACE(speaker_rate);
        ScopedHost host({.virtual_time = true});
        auto mic = host->add_device(sine_device("mic", 1, 0));
        auto speakers = host->add_device(sine_device("spk", 0, 1, speaker_rate));
        std::atomic<std::uint64_t> lost{0}, missed{0}, captured{0}, played{0};
        auto in = build_input_stream(
            Device{mic}, {1, 48000, SampleFormat::f32},
            [&](const InputData& d, const InputInfo& i) {
                lost += i.frames_lost;
                captured += d.len;
            },
            [](const Error&) {});
        auto out = build_output_stream(
            Device{speakers}, {1, 48000, SampleFormat::f32},
            [&](OutputData& d, const OutputInfo& i) {
                missed += i.frames_missed;
                played += d.len;
            },
            [](const Error&) {});
        ASSERT_TRUE(in.ok() && out.ok());
        ASSERT_TRUE((*in)->play().ok() && (*out)->play().ok());
        // 100 ms running, 40 ms stalled and 100 ms running again make 240 ms, which is 11520
        // frames at 48 kHz.
        host->advance(std::chrono::milliseconds(100));
        for (auto id : {mic, speakers}) {
            host->set_stalled(id, true);
        }
        host->advance(std::chrono::milliseconds(40));
        for (auto id : {mic, speakers}) {
            host->set_stalled(id, false);
        }
        host->advance(std::chrono::milliseconds(100));
        // 48 kHz stream frames on either side: what came, and the gap, add up to the clock.
        EXPECT_GT(lost.load(), 0u);
        // On the input side frames delivered plus frames reported lost must equal the clock
        // exactly.
        EXPECT_EQ(captured + lost, 240u * 48);
        EXPECT_GT(missed.load(), 0u);
        // Playback is allowed one 128-frame chunk of slack, since whole chunks are asked for ahead
        // of the device.
        EXPECT_NEAR(static_cast<double>(played + missed), 240.0 * 48, 128.0);

        // Paused and played again: the time in between is no gap.
        const auto lost_before = lost.load();
        // The totals before the pause are kept, so any gap counted across pause and play shows up
        // as a change.
        const auto missed_before = missed.load();
        ASSERT_TRUE((*in)->pause().ok() && (*out)->pause().ok());
        // The 50 ms spent paused must not be reported as lost or missed frames after play()
        // resumes.
        host->advance(std::chrono::milliseconds(50));
        ASSERT_TRUE((*in)->play().ok() && (*out)->play().ok());
        host->advance(std::chrono::milliseconds(50));
        EXPECT_EQ(lost.load(), lost_before);
        EXPECT_EQ(missed.load(), missed_before);
    }
}

TEST(StreamLayer, OutputStreamsPlayIntoTheDevice) {
    struct Case {
        SampleFormat format;
        float expected_left;
    };
    // Each format writes half of full scale: 0.5, 16384 (0.5*32768) and 1<<30 (0.5*2^31), so all
    // three should reach the device as 0.5.
    const Case cases[] = {
        {SampleFormat::f32, 0.5f}, {SampleFormat::i16, 0.5f}, {SampleFormat::i32, 0.5f}};
    for (const auto& c : cases) {
        ScopedHost host({.virtual_time = true});
        // The device has two channels and the streams have one, so the second channel shows
        // whether unused channels stay silent.
        auto speakers = host->add_device(sine_device("spk", 0, 2));
        host->start_recording(speakers, 1024);
        auto stream = build_output_stream(
            Device{speakers}, {1, 48000, c.format},
            [](OutputData& out, const OutputInfo&) {
                for (std::size_t k = 0; k < out.len; ++k) {
                    switch (out.format) {
                        case SampleFormat::f32:
                            out.as<float>()[k] = 0.5f;
                            break;
                        case SampleFormat::i16:
                            out.as<std::int16_t>()[k] = 16384;
                            break;
                        case SampleFormat::i32:
                            out.as<std::int32_t>()[k] = 1 << 30;
                            break;
                        default:
                            break;
                    }
                }
            },
            [](const Error&) {});
        ASSERT_TRUE(stream.ok());
        ASSERT_TRUE((*stream)->play().ok());
        // 10 ms at 48 kHz is 480 stereo frames, 960 samples, well over the 256 checked.
        host->advance(std::chrono::milliseconds(10));
        auto recorded = host->recording(speakers);
        ASSERT_GE(recorded.size(), 256u);
        EXPECT_EQ(recorded[0], c.expected_left);
        EXPECT_EQ(recorded[1], 0.0f);  // the stream has one channel; the second stays silent
    }
}

TEST(StreamLayer, PlaybackAtAnotherRateIsConvertedNotSwitched) {
    ScopedHost host({.virtual_time = true});
    auto headset = host->add_device(sine_device("headset", 2, 2, 44100));
    // 4410 interleaved stereo samples are 2205 frames, 50 ms at 44100 Hz.
    host->start_recording(headset, 4410);
    std::atomic<int> calls{0};
    // next rises by 1e-5 per stream frame across callbacks, so any dropped or repeated frame
    // breaks the constant step.
    double next = 0;  // a ramp: linear interpolation must reproduce it exactly
    auto stream = build_output_stream(
        Device{headset}, {1, 48000, SampleFormat::f32},
        [&](OutputData& out, const OutputInfo&) {
            ++calls;
            // The callback always gets 128 stream frames, whatever rate the device runs at.
            EXPECT_EQ(out.len, 128u);
            for (std::size_t k = 0; k < out.len; ++k) {
                out.as<float>()[k] = static_cast<float>(next);
                next += 1e-5;
            }
        },
        [](const Error&) {});
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->play().ok());
    host->advance(std::chrono::milliseconds(50));
    double rate = 0;
    ASSERT_EQ(hal::read_f64(headset, hal::global(hal::kNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, 44100.0);  // the device keeps its rate
    auto recorded = host->recording(headset);
    ASSERT_GT(recorded.size(), 400u);
    for (std::size_t i = 2; i + 2 < recorded.size(); i += 2) {
        // Each device frame advances 48000/44100 stream frames, so the left channel rises about
        // 1.088e-5 per step. The stride is 2 because samples are interleaved stereo, and the right
        // channel must stay 0.
        EXPECT_NEAR(recorded[i + 2] - recorded[i], 1e-5 * 48000 / 44100, 1e-6) << i;
        EXPECT_EQ(recorded[i + 1], 0.0f);
    }
    // About 48000 stream frames per second are asked for: 50 ms is 18 or 19 chunks.
    EXPECT_GE(calls.load(), 17);
    EXPECT_LE(calls.load(), 20);
}

// Our process reads a device only through capture streams: playing into the virtual
// microphone does not count us among its readers, capturing from it does.
TEST(StreamLayer, OnlyCaptureStreamsMakeOurProcessAReader) {
    ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    const auto vm = host->virtual_microphone();
    const auto own = host->own_process();
    // A process ID other than ours, passed to driver_status to ask how the virtual microphone
    // looks from another process.
    const std::int32_t other_pid = 4242;
    // Checks three views of whether our process reads the virtual microphone and requires them to
    // agree: the running-input flag, our input device list and the status another process sees. It
    // returns whether the device is listed.
    auto reading = [&] {
        std::uint32_t running_input = 0;
        EXPECT_EQ(hal::read_u32(own, hal::global(hal::kProcessIsRunningInput), &running_input), 0);
        std::array<hal::ObjectID, 4> devices{};
        // size goes in as the array's capacity in bytes and comes back as the bytes filled, so
        // size / 4 is the number of IDs returned.
        std::uint32_t size = sizeof devices;
        EXPECT_EQ(hal::get_property_data(own, {hal::kProcessDevices, hal::kScopeInput, 0}, 0,
                                         nullptr, &size, devices.data()),
                  0);
        const bool listed = std::find(devices.begin(), devices.begin() + size / 4, vm) !=
                            devices.begin() + size / 4;
        const auto status = driver_status(vm, other_pid);
        // value_or(-1) makes a missing status fail whichever answer is expected.
        EXPECT_EQ(status.value_or(-1), listed ? 1 : 0);
        EXPECT_EQ(running_input != 0, listed);
        return listed;
    };
    auto played = build_output_stream(
        Device{vm}, {2, 48000, SampleFormat::f32},
        [](OutputData& out, const OutputInfo&) { std::fill_n(out.as<float>(), out.len, 0.25f); },
        [](const Error&) {});
    ASSERT_TRUE(played.ok());
    ASSERT_TRUE((*played)->play().ok());
    host->advance(std::chrono::milliseconds(10));
    // Playing into the virtual microphone alone must not list us as a reader.
    EXPECT_FALSE(reading());

    Capture capture;
    auto captured = input_stream(vm, {2, 48000, SampleFormat::f32}, capture);
    ASSERT_TRUE(captured);
    ASSERT_TRUE(captured->play().ok());
    host->advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(reading());
    // The last captured buffer begins with the 0.25 the playback stream writes, because audio
    // played into this device comes back out as its input.
    EXPECT_EQ(capture.f32[capture.count.load() - 1][0], 0.25f);  // what is played loops back
    ASSERT_TRUE(captured->pause().ok());
    // Pausing the capture stream must remove us from the readers again.
    EXPECT_FALSE(reading());
}

TEST(StreamLayer, UnplugReachesTheErrorCallbackExactlyOnce) {
    ScopedHost host;
    // Every listener notification is delivered twice, so the stream itself must make sure one
    // unplug reports one error.
    host->set_listener_repeat(2);  // every notification arrives twice
    auto mic = host->add_device(sine_device("mic", 1, 0));
    Capture capture;
    auto stream = input_stream(mic, {1, 48000, SampleFormat::f32}, capture);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play().ok());
    // A liveness notification while the device is still present must be checked and ignored, not
    // reported as an error.
    host->notify(mic, hal::global(hal::kDeviceIsAlive));  // still alive: ignored
    // Listeners run on another thread, so the counts are read only after they finish.
    host->wait_listeners_idle();
    EXPECT_EQ(capture.errors.load(), 0);
    host->remove_device(mic);
    host->wait_listeners_idle();
    EXPECT_EQ(capture.errors.load(), 1);
    EXPECT_EQ(capture.last_error,
              "The requested device is no longer available. For example, it has been unplugged.");
    // Destroying the stream must unregister its liveness listener on the device.
    stream.reset();
    EXPECT_EQ(host->listener_count(mic, hal::kDeviceIsAlive), 0u);
}

TEST(StreamLayer, BufferWithoutHostTimeReportsAnError) {
    ScopedHost host({.virtual_time = true});
    auto mic = host->add_device(sine_device("mic", 1, 0));
    Capture capture;
    auto stream = input_stream(mic, {1, 48000, SampleFormat::f32}, capture);
    ASSERT_TRUE(stream);
    // Invalid host times are set before play(), so the first cycle already has no usable
    // timestamp.
    host->set_host_time_valid(mic, false);
    ASSERT_TRUE(stream->play().ok());
    // 3 ms at 48 kHz is 144 frames, just over one 128-frame cycle, so exactly one buffer is
    // attempted and yields one error and no data.
    host->advance(std::chrono::milliseconds(3));
    EXPECT_EQ(capture.count.load(), 0u);
    EXPECT_EQ(capture.errors.load(), 1);
    EXPECT_EQ(capture.last_error, kInvalidHostTimeText);
}

TEST(StreamLayer, BuildErrors) {
    ScopedHost host;
    auto mic = host->add_device(sine_device("mic", 2, 0, 44100));
    auto gone = host->add_device(sine_device("gone", 1, 0));
    host->remove_device(gone);
    struct Case {
        const char* label;
        hal::ObjectID id;
        StreamConfig config;
        Error::Kind kind;
    };
    // The mic offers 2 channels at 44100 or 48000 Hz, so 3 channels, 0 channels, the other format
    // and 32000 Hz each fall outside what it supports.
    const Case cases[] = {
        {"removed device", gone, {1, 48000, SampleFormat::f32}, Error::Kind::device_not_available},
        {"too many channels",
         mic,
         {3, 44100, SampleFormat::f32},
         Error::Kind::configuration_not_supported},
        {"no channel",
         mic,
         {0, 44100, SampleFormat::f32},
         Error::Kind::configuration_not_supported},
        {"unknown sample format",
         mic,
         {2, 44100, SampleFormat::other},
         Error::Kind::configuration_not_supported},
        {"rate the device does not offer",
         mic,
         {2, 32000, SampleFormat::f32},
         Error::Kind::configuration_not_supported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto built = build_input_stream(
            Device{c.id}, c.config, [](const InputData&, const InputInfo&) {}, [](const Error&) {});
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind, c.kind);
    }
    // A rate the device offers switches the device to it.
    Capture capture;
    // The mic runs at 44100 but also offers 48000, so building at 48000 must succeed and change
    // the device's nominal rate.
    auto stream = input_stream(mic, {2, 48000, SampleFormat::f32}, capture);
    ASSERT_TRUE(stream);
    double rate = 0;
    ASSERT_EQ(hal::read_f64(mic, hal::global(hal::kNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, 48000.0);
}

TEST(StreamLayer, StatusesBecomeStreamErrors) {
    // The two format statuses both map to configuration_not_supported, and bad-object and
    // permission statuses both map to device_not_available. Device in use keeps its own message.
    EXPECT_EQ(error_from_status(hal::kUnsupportedFormatError).kind,
              Error::Kind::configuration_not_supported);
    EXPECT_EQ(error_from_status(hal::kFormatNotSupportedError).kind,
              Error::Kind::configuration_not_supported);
    EXPECT_EQ(error_from_status(hal::kBadObjectError).kind, Error::Kind::device_not_available);
    EXPECT_EQ(error_from_status(hal::kPermissionsError).kind, Error::Kind::device_not_available);
    EXPECT_EQ(error_from_status(hal::kDeviceInUseError).description(), kDeviceInUseText);
}

}  // namespace
