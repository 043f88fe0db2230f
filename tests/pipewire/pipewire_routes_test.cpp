// Taps, routes and demand on the PipeWire host against a private daemon, with pw-play and
// pw-record as the other applications: the speaker tap hears another client's playback and not
// our own, the incoming route takes one application's sound off the speakers and gives it
// back (also when our process dies), and the listeners that wake the application's poll fire
// when a call opens or closes the virtual microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "hal/hal.h"
#include "incoming.h"
#include "incoming_tap.h"
#include "options.h"
#include "pipewire/pw_host.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "playback_tap.h"
#include "runtime.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using pipewire_rig::Child;
using pipewire_rig::eventually;
using pipewire_rig::shell;
using pipewire_rig::stats_of;

constexpr double kPi = 3.14159265358979323846;
// Generous: the daemon and the session manager share a loaded machine.
constexpr auto kLong = 10000ms;

class PipeWireRoutes : public pipewire_test::HostFixture {};

// A stereo tone of `seconds` at 48 kHz, written as a float WAV file.
std::string tone_file(const std::filesystem::path& dir, double frequency, float amplitude,
                      std::size_t seconds) {
    std::vector<float> samples(48000 * seconds * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const auto x = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * i / 48000.0));
        samples[2 * i] = x;
        samples[2 * i + 1] = x;
    }
    const auto path = (dir / ("tone-" + std::to_string(static_cast<int>(frequency)) + ".wav"));
    EXPECT_TRUE(pipewire_rig::write_wav(path.string(), samples, 48000, 2));
    return path.string();
}

// The level of one frequency in a 48 kHz signal (Goertzel), as an amplitude.
double tone_level(const std::vector<float>& x, double frequency) {
    if (x.empty()) {
        return 0;
    }
    const double w = 2 * kPi * frequency / 48000.0;
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double peak(const std::vector<float>& x) {
    double p = 0;
    for (float v : x) {
        p = std::max(p, static_cast<double>(std::fabs(v)));
    }
    return p;
}

// The last samples a real-time callback handed over (relaxed atomics: no locks there).
class SampleTail {
  public:
    void push(const float* samples, std::size_t count, std::size_t stride = 1) {
        std::size_t at = written_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < count; ++i, ++at) {
            ring_[at % ring_.size()].store(samples[i * stride], std::memory_order_relaxed);
        }
        written_.store(at, std::memory_order_release);
    }
    std::size_t written() const { return written_.load(std::memory_order_acquire); }
    // The last `count` samples, once that many were written.
    std::vector<float> last(std::size_t count) const {
        const std::size_t end = written();
        std::vector<float> out;
        if (end < count) {
            return out;
        }
        for (std::size_t at = end - count; at < end; ++at) {
            out.push_back(ring_[at % ring_.size()].load(std::memory_order_relaxed));
        }
        return out;
    }

  private:
    std::array<std::atomic<float>, 48000> ring_{};
    std::atomic<std::size_t> written_{0};
};

// A sine on one output device through an I/O proc of this process.
class OwnTone {
  public:
    OwnTone(hal::ObjectID device, double frequency, float amplitude)
        : device_(device), step_(2 * kPi * frequency / 48000.0), amplitude_(amplitude) {
        EXPECT_EQ(hal::create_io_proc(device_, &OwnTone::proc, this, &id_), hal::kNoError);
        EXPECT_EQ(hal::device_start(device_, id_), hal::kNoError);
    }
    ~OwnTone() {
        hal::device_stop(device_, id_);
        hal::destroy_io_proc(device_, id_);
    }
    std::uint64_t cycles() const { return cycles_.load(); }

  private:
    static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                            const hal::TimeStamp*, hal::AudioBufferList* output,
                            const hal::TimeStamp*, void* data) {
        auto* self = static_cast<OwnTone*>(data);
        if (output == nullptr) {
            return hal::kNoError;
        }
        for (std::uint32_t b = 0; b < output->count; ++b) {
            auto& buffer = output->buffers[b];
            if (buffer.data == nullptr || buffer.channels == 0) {
                continue;
            }
            auto* out = static_cast<float*>(buffer.data);
            const std::uint32_t frames = buffer.byte_size / (4 * buffer.channels);
            for (std::uint32_t i = 0; i < frames; ++i) {
                const auto x = static_cast<float>(self->amplitude_ * std::sin(self->phase_));
                self->phase_ += self->step_;
                for (std::uint32_t c = 0; c < buffer.channels; ++c) {
                    out[i * buffer.channels + c] = x;
                }
            }
        }
        self->cycles_.fetch_add(1);
        return hal::kNoError;
    }

    hal::ObjectID device_;
    hal::IOProcID id_ = 0;
    double step_;
    double phase_ = 0;
    float amplitude_;
    std::atomic<std::uint64_t> cycles_{0};
};

void on_tap(void* context, const float* samples, std::uint32_t frames, std::uint64_t) {
    static_cast<SampleTail*>(context)->push(samples, frames);
}

TEST_F(PipeWireRoutes, TheSpeakerTapHearsAnotherClientsPlaybackAndNotOurOwn) {
    TempDir dir;
    const auto speakers = devices::device_id("test_speakers");
    ASSERT_TRUE(speakers);
    OwnTone own(*speakers, 1000.0, 0.5f);
    ASSERT_TRUE(eventually([&] { return own.cycles() > 10; }, kLong));

    char error[512] = {};
    std::uint32_t rate = 0;
    PlaybackTapHandle* tap = tv_playback_tap_create(&rate, error, sizeof error);
    ASSERT_NE(tap, nullptr) << error;
    EXPECT_EQ(rate, 48000u);
    EXPECT_STREQ(tv_playback_tap_name(tap), "Test Speakers");
    EXPECT_EQ(tv_playback_tap_matches_output(tap), 1);
    SampleTail heard;
    ASSERT_EQ(tv_playback_tap_start(tap, &on_tap, &heard), 0);

    // A silent system still runs the tap, and our own tone is not in it.
    ASSERT_TRUE(eventually([&] { return heard.written() > 48000; }, kLong));
    EXPECT_LT(peak(heard.last(9600)), 0.001);

    {
        Child player(
            {"pw-play", "--target", "test_speakers", tone_file(dir.path(), 440, 0.25f, 30)});
        // A loaded machine drops cycles of the player: its tone may come in pieces, but ours
        // (twice as loud) is never in it.
        EXPECT_TRUE(eventually([&] { return tone_level(heard.last(9600), 440) > 0.1; }, kLong));
        const auto mix = heard.last(9600);
        EXPECT_NEAR(peak(mix), 0.25, 0.03);
        EXPECT_LT(tone_level(mix, 1000), 0.01);
        EXPECT_EQ(tv_playback_tap_error(tap), 0);
        TapMetrics m{};
        tv_playback_tap_metrics(tap, &m);
        EXPECT_EQ(m.channels, 2u);
        EXPECT_EQ(m.sample_rate, 48000u);
        EXPECT_EQ(m.excluded_pid, static_cast<std::uint32_t>(getpid()));
        EXPECT_GT(m.nonzero_samples, 0u);
        EXPECT_GT(m.last_end_ns, 0u);
    }
    // The player gone, the tap is silent again and keeps running.
    EXPECT_TRUE(eventually([&] { return peak(heard.last(4800)) < 0.001; }, kLong));
    const std::size_t before = heard.written();
    EXPECT_TRUE(eventually([&] { return heard.written() > before + 4800; }, kLong));
    tv_playback_tap_destroy(tap);
}

// The daemon's graph quantum forced for one test (0 gives the choice back).
class ForcedQuantum {
  public:
    explicit ForcedQuantum(int frames) { set(frames); }
    ~ForcedQuantum() { set(0); }

  private:
    static void set(int frames) {
        EXPECT_EQ(shell("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames) +
                        " >/dev/null"),
                  0);
    }
};

TEST_F(PipeWireRoutes, AQuantumAboveTheTapsLimitReachesItInPieces) {
    TempDir dir;
    ForcedQuantum quantum(8192);
    char error[512] = {};
    std::uint32_t rate = 0;
    PlaybackTapHandle* tap = tv_playback_tap_create(&rate, error, sizeof error);
    ASSERT_NE(tap, nullptr) << error;
    SampleTail heard;
    ASSERT_EQ(tv_playback_tap_start(tap, &on_tap, &heard), 0);
    Child player({"pw-play", "--target", "test_speakers", tone_file(dir.path(), 440, 0.25f, 30)});
    EXPECT_TRUE(eventually([&] { return tone_level(heard.last(9600), 440) > 0.1; }, kLong));
    TapMetrics m{};
    tv_playback_tap_metrics(tap, &m);
    EXPECT_EQ(tv_playback_tap_error(tap), 0);
    EXPECT_EQ(m.frames, 4096u);
    tv_playback_tap_destroy(tap);
}

TEST_F(PipeWireRoutes, EchoCancellationGetsItsSpeakerReference) {
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    ASSERT_TRUE(eventually(
        [] {
            auto n = devices::consumer_count(devices::kVirtualMicUID);
            return n && *n == 1;
        },
        kLong));
    options::ProcessingOptions o;
    o.input_uid = "test_microphone";
    o.echo_enabled = true;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    EXPECT_TRUE(eventually(
        [&] {
            const auto stats = stats_of(engine);
            return stats["echo_output"] == "Test Speakers" &&
                   stats["echo_tap"]["callbacks"].get<std::uint64_t>() > 20;
        },
        kLong))
        << stats_of(engine).dump();
    const auto stats = stats_of(engine);
    EXPECT_EQ(stats["echo_error"], nullptr) << stats.dump();
    EXPECT_EQ(stats["error"], nullptr) << stats.dump();
}

// --- the incoming route ---

// What the speakers play on their left channel, as a recording of their monitor by pw-record:
// the last 0.2 s of about half a second.
std::vector<float> speakers_heard(const std::filesystem::path& dir) {
    static int count = 0;
    const auto path = (dir / ("monitor-" + std::to_string(++count) + ".wav")).string();
    {
        Child recorder({"pw-record", "--target", "test_speakers", "-P",
                        "{ stream.capture.sink = true node.name = monitor_recorder }", "--rate",
                        "48000", "--channels", "2", "--format", "f32", path});
        eventually(
            [&] {
                std::error_code ec;
                const auto size = std::filesystem::file_size(path, ec);
                return !ec && size > 4 * 48000 * 6 / 10;
            },
            kLong);
    }
    int rate = 0;
    auto channels = pipewire_rig::read_channels(path, &rate);
    if (channels.empty() || channels[0].size() < 9600) {
        return {};
    }
    return std::vector<float>(channels[0].end() - 9600, channels[0].end());
}

// What the speakers play from now on, recorded until stop().
class SpeakerRecording {
  public:
    SpeakerRecording(const std::filesystem::path& dir, const std::string& name)
        : path_((dir / (name + ".wav")).string()),
          recorder_({"pw-record", "--target", "test_speakers", "-P",
                     "{ stream.capture.sink = true node.name = monitor_recorder }", "--rate",
                     "48000", "--channels", "2", "--format", "f32", path_}) {}
    // Waits until the file holds `seconds` more than when this was called.
    bool grow(double seconds) {
        const auto size = [&] {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(path_, ec);
            return ec ? std::uintmax_t{0} : bytes;
        };
        const auto target = size() + static_cast<std::uintmax_t>(seconds * 48000 * 8);
        return eventually([&] { return size() >= target; }, kLong);
    }
    // The first channel of what was recorded.
    std::vector<float> stop() {
        recorder_.stop();
        int rate = 0;
        auto channels = pipewire_rig::read_channels(path_, &rate);
        return channels.empty() ? std::vector<float>{} : std::move(channels[0]);
    }

  private:
    std::string path_;
    Child recorder_;
};

// A recording across a switch from the tone `before` to the tone `now`, in windows of 0.2 s,
// from the first one in which `now` sounds (itself left out): how many, in how many `before` is
// still heard (a leak, however short), and in how many `now` is heard. On a loaded machine a
// late cycle can leave a window of `now` short of its level; `before` has no excuse.
struct Switch {
    std::size_t windows = 0;
    std::size_t leaks = 0;
    std::size_t heard = 0;
    std::string levels;  // of every window from the switch on: "before/now" amplitudes
};
Switch judge_after_switch(const std::vector<float>& x, double before, double now) {
    constexpr std::size_t kWindow = 9600;
    Switch judged;
    bool switched = false;
    for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
        const std::vector<float> window(x.begin() + static_cast<std::ptrdiff_t>(at),
                                        x.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        const double before_level = tone_level(window, before);
        const double now_level = tone_level(window, now);
        if (!switched) {
            switched = now_level > 0.1;
            if (!switched) {
                continue;
            }
        } else {
            ++judged.windows;
            judged.leaks += before_level >= 0.01 ? 1 : 0;
            judged.heard += now_level > 0.1 ? 1 : 0;
        }
        char text[64];
        std::snprintf(text, sizeof text, " %.3f/%.3f", before_level, now_level);
        judged.levels += text;
    }
    return judged;
}

// The process objects of pw-play that play, from the engine's process list.
std::vector<std::uint32_t> players() {
    auto list = incoming::processes();
    return list ? incoming::find_processes_by_bundle_id(*list, "pw-cat")
                : std::vector<std::uint32_t>{};
}

// The route's callback: a 1 kHz tone in place of what it is handed, whose level it keeps.
struct Replacement {
    SampleTail input;
    double phase = 0;
    static bool exchange(void* context, const float* input, float* output, std::uint32_t frames) {
        auto* self = static_cast<Replacement*>(context);
        self->input.push(input, frames, 2);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto x = static_cast<float>(0.3 * std::sin(self->phase));
            self->phase += 2 * kPi * 1000.0 / 48000.0;
            output[2 * i] = x;
            output[2 * i + 1] = x;
        }
        return true;
    }
};

// A route on the processes that hands their sound to `replacement`; null (and a failure) when
// it cannot be made.
IncomingRouteHandle* replace(const std::vector<std::uint32_t>& ids, Replacement& replacement) {
    char error[1024] = {};
    IncomingRouteHandle* route = tv_incoming_create_many(
        ids.data(), ids.size(), &Replacement::exchange, &replacement, error, sizeof error);
    EXPECT_NE(route, nullptr) << error;
    return route;
}

TEST_F(PipeWireRoutes, TheIncomingRouteReplacesOneApplicationsSoundAndRestoresIt) {
    TempDir dir;
    Child player({"pw-play", "--target", "test_speakers", tone_file(dir.path(), 440, 0.25f, 60)});
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    EXPECT_TRUE(
        eventually([&] { return tone_level(speakers_heard(dir.path()), 440) > 0.1; }, kLong));

    Replacement replacement;
    const auto ids = players();
    ASSERT_EQ(ids.size(), 1u);
    // Everything the speakers play from before the switch to well after it is judged: once the
    // route's tone is heard, the application's is never heard again, not even for a moment (and
    // the same for the way back).
    SpeakerRecording during(dir.path(), "during");
    IncomingRouteHandle* route = replace(ids, replacement);
    ASSERT_NE(route, nullptr);
    // The application's sound reaches the route, and the speakers play only the route's.
    EXPECT_TRUE(
        eventually([&] { return tone_level(replacement.input.last(9600), 440) > 0.1; }, kLong));
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = speakers_heard(dir.path());
            return tone_level(now, 1000) > 0.1 && tone_level(now, 440) < 0.01;
        },
        kLong));
    ASSERT_TRUE(during.grow(2.0));
    const Switch moved = judge_after_switch(during.stop(), 440, 1000);
    EXPECT_GE(moved.windows, 5u) << moved.levels;
    EXPECT_EQ(moved.leaks, 0u) << "windows from the switch on (440 Hz/1 kHz):" << moved.levels;
    EXPECT_GT(moved.heard, 0u) << moved.levels;
    EXPECT_EQ(tv_incoming_error(route), 0);
    // The moved player still counts as playing: the route stays current.
    EXPECT_EQ(players(), ids);

    SpeakerRecording after(dir.path(), "after");
    tv_incoming_destroy(route);
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = speakers_heard(dir.path());
            return tone_level(now, 440) > 0.1 && tone_level(now, 1000) < 0.01;
        },
        kLong));
    ASSERT_TRUE(after.grow(2.0));
    const Switch restored = judge_after_switch(after.stop(), 1000, 440);
    EXPECT_GE(restored.windows, 5u) << restored.levels;
    EXPECT_EQ(restored.leaks, 0u) << "windows from the switch on (1 kHz/440 Hz):"
                                  << restored.levels;
    EXPECT_GT(restored.heard, 0u) << restored.levels;
}

TEST_F(PipeWireRoutes, TheIncomingRouteFaultsWhenTheApplicationQuits) {
    TempDir dir;
    auto player = std::make_unique<Child>(std::vector<std::string>{
        "pw-play", "--target", "test_speakers", tone_file(dir.path(), 440, 0.25f, 60)});
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    Replacement replacement;
    const auto ids = players();
    IncomingRouteHandle* route = replace(ids, replacement);
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(eventually([&] { return replacement.input.written() > 4800; }, kLong));
    player.reset();
    EXPECT_TRUE(eventually(
        [&] { return tv_incoming_error(route) == TV_INCOMING_ERR_ROUTE_CHANGED; }, kLong));
    tv_incoming_destroy(route);
}

// Run by the next test in a child process of its own: holds a route on pw-play until killed.
TEST_F(PipeWireRoutes, DISABLED_HoldsAnIncomingRoute) {
    const char* ready = std::getenv("QUORVANE_ROUTE_READY");
    ASSERT_NE(ready, nullptr);
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    Replacement replacement;
    const auto ids = players();
    IncomingRouteHandle* route = replace(ids, replacement);
    ASSERT_NE(route, nullptr);
    std::ofstream(ready) << "ready\n";
    while (true) {
        std::this_thread::sleep_for(1s);
    }
}

TEST_F(PipeWireRoutes, AnApplicationMovedByAProcessThatDiesIsHeardAgain) {
    TempDir dir;
    Child player({"pw-play", "--target", "test_speakers", tone_file(dir.path(), 440, 0.25f, 60)});
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    const auto ready = (dir.path() / "route-ready").string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_t holder = fork();
    if (holder == 0) {
        setenv("QUORVANE_ROUTE_READY", ready.c_str(), 1);
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=PipeWireRoutes.DISABLED_HoldsAnIncomingRoute", nullptr);
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    const bool held = eventually([&] { return std::filesystem::exists(ready); }, kLong);
    if (held) {
        EXPECT_TRUE(eventually(
            [&] {
                const auto during = speakers_heard(dir.path());
                return tone_level(during, 1000) > 0.1 && tone_level(during, 440) < 0.01;
            },
            kLong));
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(held) << "the route holder did not start";
    EXPECT_TRUE(eventually(
        [&] {
            const auto after = speakers_heard(dir.path());
            return tone_level(after, 440) > 0.1 && tone_level(after, 1000) < 0.01;
        },
        kLong));
}

// --- demand ---

// One listener block and how often it ran.
struct Watch {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    hal::ListenerBlock block;
    Watch() {
        auto counter = calls;
        block = std::make_shared<
            const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
            [counter](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {
                counter->fetch_add(1);
            });
    }
    int count() const { return calls->load(); }
};

std::set<hal::ObjectID> process_list() {
    std::uint32_t size = 0;
    const auto address = hal::global(hal::kProcessObjectList);
    std::set<hal::ObjectID> out;
    if (hal::get_property_data_size(hal::kSystemObject, address, 0, nullptr, &size) !=
        hal::kNoError) {
        return out;
    }
    std::vector<hal::ObjectID> ids(size / 4);
    if (hal::get_property_data(hal::kSystemObject, address, 0, nullptr, &size, ids.data()) ==
        hal::kNoError) {
        out.insert(ids.begin(), ids.begin() + size / 4);
    }
    return out;
}

TEST_F(PipeWireRoutes, ACallOpeningAndClosingTheVirtualMicrophoneFiresTheDemandListeners) {
    const auto vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    const hal::PropertyAddress running = hal::global(hal::kProcessIsRunningInput);
    const hal::PropertyAddress reads{hal::kProcessDevices, hal::kScopeInput, hal::kElementMain};
    const hal::PropertyAddress status = hal::global(hal::kVirtualMicStatus);
    ASSERT_TRUE(hal::has_property(hal::kSystemObject, hal::global(hal::kProcessObjectList)));
    ASSERT_TRUE(hal::has_property(*vm, status));

    Watch list, state;
    ASSERT_EQ(hal::add_property_listener_block(hal::kSystemObject,
                                               hal::global(hal::kProcessObjectList), list.block),
              hal::kNoError);
    ASSERT_EQ(hal::add_property_listener_block(*vm, status, state.block), hal::kNoError);
    const auto known = process_list();

    // The call starts unconnected, so that its process is watched before it reads.
    Child call({"pw-record", "--target", "0", "-P", "{ node.name = demand_call }", "/dev/null"});
    ASSERT_TRUE(eventually([&] { return list.count() > 0 && process_list().size() > known.size(); },
                           kLong));
    std::set<hal::ObjectID> added;
    for (auto id : process_list()) {
        if (known.count(id) == 0) {
            added.insert(id);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    const hal::ObjectID process = *added.begin();
    Watch input;
    ASSERT_EQ(hal::add_property_listener_block(process, running, input.block), hal::kNoError);
    ASSERT_EQ(hal::add_property_listener_block(process, reads, input.block), hal::kNoError);

    const int list_before = list.count();
    ASSERT_TRUE(eventually(
        [] {
            return shell(
                       "pw-link quorvane_microphone:capture_FL demand_call:input_FL "
                       "2>/dev/null") == 0;
        },
        kLong));
    EXPECT_TRUE(eventually([&] { return input.count() > 0 && state.count() > 0; }, kLong));
    std::uint32_t reading = 0;
    EXPECT_EQ(hal::read_u32(process, running, &reading), hal::kNoError);
    EXPECT_EQ(reading, 1u);
    EXPECT_EQ(devices::consumer_count(devices::kVirtualMicUID), 1u);

    const int input_open = input.count();
    const int state_open = state.count();
    ASSERT_EQ(shell("pw-link -d quorvane_microphone:capture_FL demand_call:input_FL"), 0);
    EXPECT_TRUE(eventually([&] { return input.count() > input_open && state.count() > state_open; },
                           kLong));
    EXPECT_EQ(devices::consumer_count(devices::kVirtualMicUID), 0u);
    call.stop();
    EXPECT_TRUE(eventually([&] { return list.count() > list_before; }, kLong));

    hal::remove_property_listener_block(process, running, input.block);
    hal::remove_property_listener_block(process, reads, input.block);
    hal::remove_property_listener_block(*vm, status, state.block);
    hal::remove_property_listener_block(hal::kSystemObject, hal::global(hal::kProcessObjectList),
                                        list.block);
}

}  // namespace
