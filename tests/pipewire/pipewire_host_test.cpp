// The PipeWire host against a private daemon (scripts/pipewire-private --virtual-microphone):
// the device list, devices appearing and disappearing, and the live engine cleaning a noisy
// source played by pw-play into the virtual microphone that pw-record reads. The daemon runs in
// real time, so these tests wait for the daemon's answers with deadlines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "hal/hal.h"
#include "offline.h"
#include "options.h"
#include "pipewire/host_choice.h"
#include "pipewire/pw_host.h"
#include "pipewire/pw_cycle_clock.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "runtime.h"
#include "sim/signal.h"
#include "stream/stream.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using pipewire_rig::Child;
using pipewire_rig::eventually;
using pipewire_rig::shell;
using pipewire_rig::stats_of;

class PipeWire : public pipewire_test::HostFixture {};

std::vector<devices::DeviceInfo> inputs() {
    auto list = devices::input_devices();
    return list ? *list : std::vector<devices::DeviceInfo>{};
}

const devices::DeviceInfo* find(const std::vector<devices::DeviceInfo>& list,
                                const std::string& uid) {
    for (const auto& d : list) {
        if (d.uid == uid) {
            return &d;
        }
    }
    return nullptr;
}

TEST_F(PipeWire, ListsSourcesWithNamesUIDsAndFormatsAndHidesTheVirtualMicrophone) {
    EXPECT_EQ(pipewire::host_kind(hal::host().get()), "pipewire");
    ASSERT_TRUE(eventually([] { return find(inputs(), "test_microphone") != nullptr; }));
    const auto list = inputs();
    const auto* mic = find(list, "test_microphone");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->name, "Test Microphone");
    EXPECT_EQ(mic->sample_rate, 48000u);
    EXPECT_EQ(mic->channels, 1u);
    EXPECT_EQ(mic->transport, hal::kTransportBuiltIn);
    EXPECT_TRUE(mic->is_default);
    // Outputs and the virtual microphone are not capture choices; both ends of the loopback
    // make one device under the virtual microphone's UID.
    EXPECT_EQ(find(list, "test_speakers"), nullptr);
    EXPECT_EQ(find(list, "OpenTavik2ch_UID"), nullptr);
    EXPECT_EQ(find(list, "quorvane_microphone"), nullptr);
    EXPECT_FALSE(devices::resolve_input("Quorvane Microphone"));
    const auto vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    EXPECT_EQ(devices::channel_count(*vm, true), 2u);
    EXPECT_EQ(devices::channel_count(*vm, false), 2u);
    std::uint32_t transport = 0;
    EXPECT_EQ(hal::read_u32(*vm, hal::global(hal::kTransportType), &transport), hal::kNoError);
    EXPECT_EQ(transport, hal::kTransportVirtual);

    // The stream layer's view of the formats.
    auto config = stream::default_input_config(stream::Device{mic->id, false});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->channels, 1u);
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->sample_format, stream::SampleFormat::f32);
    auto out = stream::default_output_config(stream::Device{*vm, false});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->channels, 2u);
    EXPECT_EQ(out->sample_rate, 48000u);
    // The speakers are the default output.
    std::uint32_t dflt = 0;
    ASSERT_EQ(hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &dflt),
              hal::kNoError);
    EXPECT_EQ(devices::string_property(dflt, hal::kDeviceUID), "test_speakers");
    // Taps are offered on output devices only.
    EXPECT_TRUE(hal::process_taps_supported());
    hal::TapDescription tap;
    tap.device_uid = "test_microphone";
    hal::ObjectID tap_id = 0;
    EXPECT_EQ(hal::create_process_tap(tap, &tap_id), hal::kBadDeviceError);
}

// Counts the deliveries of one property's listener.
struct Counter {
    std::atomic<int> calls{0};
    static hal::Status proc(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*, void* data) {
        static_cast<Counter*>(data)->calls.fetch_add(1);
        return hal::kNoError;
    }
};

constexpr const char* kPlugCreate =
    "pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
    "node.name = plug_microphone node.description = \"Plug Microphone\" "
    "media.class = Audio/Source/Virtual audio.position = [ FL FR ] audio.rate = 44100 "
    "object.linger = true }' >/dev/null";
constexpr const char* kPlugDestroy =
    "pw-cli destroy $(pw-cli info plug_microphone | awk '/^\\tid:/{print $2}') >/dev/null";

TEST_F(PipeWire, ASourceAppearingAndDisappearingReachesTheListeners) {
    Counter list_changes;
    ASSERT_EQ(hal::add_property_listener(hal::kSystemObject, hal::global(hal::kDevices),
                                         &Counter::proc, &list_changes),
              hal::kNoError);
    ASSERT_EQ(shell(kPlugCreate), 0);
    ASSERT_TRUE(eventually([] { return find(inputs(), "plug_microphone") != nullptr; }));
    EXPECT_TRUE(eventually([&] { return list_changes.calls.load() >= 1; }));
    const auto listed = inputs();
    const auto* plugged = find(listed, "plug_microphone");
    ASSERT_NE(plugged, nullptr);
    const hal::ObjectID id = plugged->id;
    EXPECT_EQ(plugged->name, "Plug Microphone");
    EXPECT_EQ(plugged->channels, 2u);
    EXPECT_TRUE(eventually([&] {
        auto info = devices::device_info(id, true);
        return info && info->sample_rate == 44100u;
    }));

    Counter alive_changes;
    ASSERT_EQ(hal::add_property_listener(id, hal::global(hal::kDeviceIsAlive), &Counter::proc,
                                         &alive_changes),
              hal::kNoError);
    const int before = list_changes.calls.load();
    ASSERT_EQ(shell(kPlugDestroy), 0);
    EXPECT_TRUE(eventually([&] { return alive_changes.calls.load() >= 1; }));
    EXPECT_TRUE(eventually([&] { return list_changes.calls.load() > before; }));
    EXPECT_EQ(find(inputs(), "plug_microphone"), nullptr);
    std::uint32_t alive = 1;
    EXPECT_EQ(hal::read_u32(id, hal::global(hal::kDeviceIsAlive), &alive), hal::kBadObjectError);
    hal::remove_property_listener(id, hal::global(hal::kDeviceIsAlive), &Counter::proc,
                                  &alive_changes);
    hal::remove_property_listener(hal::kSystemObject, hal::global(hal::kDevices), &Counter::proc,
                                  &list_changes);
}

TEST_F(PipeWire, TheLiveEngineCleansANoisySourceIntoTheVirtualMicrophone) {
    TempDir dir;
    options::ProcessingOptions o;
    o.echo_enabled = false;
    const auto check = pipewire_rig::run_live_check(10, dir.path(), o);
    ASSERT_EQ(check.failure, "");
    const auto& stats = check.stats;
    EXPECT_EQ(stats["error"], nullptr) << stats.dump();
    EXPECT_EQ(stats["state"], "processing");
    EXPECT_EQ(stats["input_rate"], 48000);
    EXPECT_EQ(stats["consumers"], 1);
    EXPECT_GT(stats["input_samples"].get<std::uint64_t>(), 48000u * 9);
    EXPECT_GT(check.input_meter, 0.01f) << "the meters stamp levels on the daemon's clock";
    std::printf("capture-to-virtual-microphone latency: %.1f ms\n", check.latency_ms);
    std::printf("pauses %.1f dB quieter (%zu frames), speech %.1f dB quieter (%zu frames)\n",
                check.pause_drop_db, check.pauses, check.speech_drop_db, check.speeches);
    RecordProperty("latency_ms", static_cast<int>(check.latency_ms));
    EXPECT_GT(check.latency_ms, 10.0);
    EXPECT_LT(check.latency_ms, 400.0) << stats.dump();
    ASSERT_GE(check.pauses, 10u);
    ASSERT_GE(check.speeches, 10u);
    EXPECT_GT(check.pause_drop_db, 10.0) << stats.dump();
    EXPECT_LT(check.speech_drop_db, 4.0) << stats.dump();
}

TEST_F(PipeWire, AReaderOpeningAndClosingTheVirtualMicrophoneResumesAndSuspendsTheCapture) {
    ASSERT_EQ(devices::consumer_count(devices::kVirtualMicUID), 0u);
    options::ProcessingOptions o;
    o.input_uid = "test_microphone";
    o.echo_enabled = false;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    EXPECT_EQ(stats_of(engine)["state"], "idle");
    // Our own playback into the virtual microphone is no reader of it.
    EXPECT_EQ(devices::consumer_count(devices::kVirtualMicUID), 0u);

    {
        Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
        EXPECT_TRUE(eventually([&] { return stats_of(engine)["state"] == "processing"; }));
        const auto before = stats_of(engine)["input_samples"].get<std::uint64_t>();
        EXPECT_TRUE(eventually(
            [&] { return stats_of(engine)["input_samples"].get<std::uint64_t>() > before; }));
    }
    // Two seconds after the last reader left, the capture pauses.
    EXPECT_TRUE(eventually([&] { return stats_of(engine)["state"] == "idle"; }, 6000ms));
    EXPECT_EQ(stats_of(engine)["error"], nullptr);
}

TEST_F(PipeWire, UnpluggingTheCaptureSourceFailsTheEngine) {
    ASSERT_EQ(shell(kPlugCreate), 0);
    ASSERT_TRUE(eventually([] { return find(inputs(), "plug_microphone") != nullptr; }));
    Child recorder({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    ASSERT_TRUE(eventually([] {
        auto n = devices::consumer_count(devices::kVirtualMicUID);
        return n && *n == 1;
    }));
    options::ProcessingOptions o;
    o.input_uid = "plug_microphone";
    o.echo_enabled = false;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    // Running on the source before it goes: it captures and has no error.
    ASSERT_TRUE(eventually([&] {
        const auto stats = stats_of(engine);
        return stats["state"] == "processing" && stats["input_samples"].get<std::uint64_t>() > 0;
    })) << stats_of(engine).dump();
    EXPECT_EQ(stats_of(engine)["error"], nullptr);
    ASSERT_EQ(shell(kPlugDestroy), 0);
    EXPECT_TRUE(eventually([&] { return stats_of(engine)["failed"] == true; }));
    const auto stats = stats_of(engine);
    EXPECT_EQ(stats["capture_stream_error"],
              "The requested device is no longer available. For example, it has been unplugged.");
    EXPECT_EQ(stats["error"],
              "capture stream: The requested device is no longer available. For example, it has "
              "been unplugged.");
    EXPECT_EQ(stats["output_stream_error"], nullptr);
}

// The graph clock over a stream's cycles: the ticks lost before each cycle. A jump counts once
// a cycle follows on the clock; a late cycle (the next cycle's clock, then the same clock again)
// loses nothing.
TEST(CycleClock, CountsCyclesTheGraphWentOnWithout) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> ticks;  // each cycle's clock position
        std::uint64_t cycle;
        std::vector<std::uint64_t> lost;
    };
    const Case cases[] = {
        {"on the clock", {0, 256, 512, 768}, 256, {0, 0, 0, 0}},
        {"one cycle lost", {0, 256, 768, 1024}, 256, {0, 0, 0, 256}},
        {"two lost, then two more", {1000, 3048, 4072, 6120, 7144}, 1024,
         {0, 0, 1024, 0, 1024}},
        {"a late cycle and the one after it", {0, 256, 768, 768, 1024}, 256, {0, 0, 0, 0, 0}},
        {"a jump back (the clock's driver changed)", {0, 256, 256, 512}, 256, {0, 0, 0, 0}},
        {"the quantum grows", {0, 256, 512, 1536}, 256, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipewire::CycleClock clock;
        std::vector<std::uint64_t> lost;
        for (std::size_t k = 0; k < c.ticks.size(); ++k) {
            // "The quantum grows": the cycle at 512 spans 1024.
            const std::uint64_t span =
                std::string(c.name) == "the quantum grows" && k >= 2 ? 1024 : c.cycle;
            lost.push_back(clock.cycle(c.ticks[k], span));
        }
        EXPECT_EQ(lost, c.lost);
    }
}

// A client that misses cycles of the graph (here its data thread held up once in our own
// callback) hears their length with its next buffers, on both sides: what the streams were handed
// and the gaps add up to the graph clock between their first and last buffers.
TEST_F(PipeWire, StreamsAreToldTheLengthOfTheCyclesTheyMissed) {
    const auto listed = inputs();
    const auto* mic = find(listed, "test_microphone");
    ASSERT_NE(mic, nullptr);
    std::uint32_t speakers = 0;
    auto ids = devices::device_ids();
    ASSERT_TRUE(ids);
    for (auto id : *ids) {
        if (auto info = devices::device_info(id, false); info && info->uid == "test_speakers") {
            speakers = id;
        }
    }
    ASSERT_NE(speakers, 0u);
    struct Side {
        std::atomic<std::uint64_t> frames{0}, gaps{0}, first_ns{0}, last_ns{0}, last_frames{0};
        std::atomic<std::uint64_t> calls{0};
        void take(std::uint64_t n, std::uint64_t gap, std::uint64_t at) {
            if (calls++ == 0) {
                first_ns = at;
            } else {
                gaps += gap;
                frames += last_frames.load();
            }
            last_ns = at;
            last_frames = n;
        }
        // Frames on the clock from the first buffer to the last one, against what came and
        // the gaps.
        double unaccounted() const {
            const double clock = static_cast<double>(last_ns - first_ns) * 48000.0 / 1e9;
            return clock - static_cast<double>(frames + gaps);
        }
    };
    Side in, out;
    std::atomic<bool> hold_up{false};
    auto capture = stream::build_input_stream(
        stream::Device{mic->id}, {1, 48000, stream::SampleFormat::f32},
        [&](const stream::InputData& d, const stream::InputInfo& i) {
            in.take(d.len, i.frames_lost, i.capture_ns);
            if (hold_up.exchange(false)) {
                std::this_thread::sleep_for(100ms);  // the data thread misses cycles
            }
        },
        [](const stream::Error&) {});
    auto playback = stream::build_output_stream(
        stream::Device{speakers}, {2, 48000, stream::SampleFormat::f32},
        [&](stream::OutputData& d, const stream::OutputInfo& i) {
            out.take(d.len / 2, i.frames_missed, i.playback_ns);
        },
        [](const stream::Error&) {});
    ASSERT_TRUE(capture.ok() && playback.ok());
    ASSERT_TRUE((*capture)->play().ok() && (*playback)->play().ok());
    ASSERT_TRUE(eventually([&] { return in.calls > 20 && out.calls > 20; }));
    const auto lost_before = pipewire::lost_capture_cycles(hal::host().get());
    const auto missed_before = pipewire::missed_playback_cycles(hal::host().get());
    hold_up = true;
    ASSERT_TRUE(eventually([&] { return !hold_up && in.gaps > 0 && out.gaps > 0; }));
    const auto calls = in.calls.load();
    ASSERT_TRUE(eventually([&] { return in.calls > calls + 20; }));
    (void)(*capture)->pause();
    (void)(*playback)->pause();
    EXPECT_GE(pipewire::lost_capture_cycles(hal::host().get()), lost_before + 1);
    EXPECT_GE(pipewire::missed_playback_cycles(hal::host().get()), missed_before + 1);
    // Nothing the clock does not account for (within a cycle either way: a late last cycle is
    // still waiting to be told apart from a lost one).
    const double cycle = static_cast<double>(in.last_frames);
    EXPECT_NEAR(in.unaccounted(), 0.0, cycle * 1.5) << in.gaps << " lost";
    EXPECT_NEAR(out.unaccounted(), 0.0, cycle * 1.5) << out.gaps << " missed";
}

}  // namespace
