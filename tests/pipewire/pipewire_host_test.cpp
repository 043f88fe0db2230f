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
#include "runtime.h"
#include "sim/signal.h"
#include "stream/stream.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// A child process (pw-play, pw-record) ended with SIGINT, which lets it finish its file.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    // True once the child ended by itself.
    bool finished() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// The PipeWire host installed as the process's host for one test.
class PipeWire : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        host_ = pipewire::connect_host(&error);
        ASSERT_TRUE(host_) << "no private PipeWire daemon (run through scripts/pipewire-private): "
                           << error;
        previous_ = hal::install_host(host_);
    }
    void TearDown() override {
        hal::install_host(previous_);
        host_.reset();
    }

    std::shared_ptr<hal::Host> host_;
    std::shared_ptr<hal::Host> previous_;
};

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
    // Taps are not offered.
    EXPECT_FALSE(hal::process_taps_supported());
    hal::TapDescription tap;
    hal::ObjectID tap_id = 0;
    EXPECT_EQ(hal::create_process_tap(tap, &tap_id), hal::kUnsupportedOperationError);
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
    const auto* plugged = find(inputs(), "plug_microphone");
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

bool write_wav(const std::string& path, const std::vector<float>& samples, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    const auto frames = static_cast<sf_count_t>(samples.size() / channels);
    const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

// The channels of a sound file, each on its own.
std::vector<std::vector<float>> read_channels(const std::string& path, int* rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    std::vector<float> all(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    *rate = info.samplerate;
    std::vector<std::vector<float>> out(static_cast<std::size_t>(info.channels));
    for (std::size_t i = 0; i < all.size(); ++i) {
        out[i % out.size()].push_back(all[i]);
    }
    return out;
}

double level_db(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(count) + 1e-20);
}

nlohmann::json stats_of(runtime::Engine& engine) {
    return nlohmann::json::parse(offline::compact_text(runtime::stats(engine)));
}

// Speech in the odd seconds, noise all the time, at 48 kHz mono.
std::vector<float> noisy_speech(std::size_t seconds) {
    sim::SignalSpec speech_spec;
    speech_spec.kind = sim::SignalSpec::Kind::speech;
    speech_spec.frequency = 140;
    speech_spec.amplitude = 0.3;
    sim::SignalSpec noise_spec;
    noise_spec.kind = sim::SignalSpec::Kind::noise;
    noise_spec.amplitude = 0.05;
    noise_spec.seed = 7;
    sim::Signal speech;
    speech.load(speech_spec);
    sim::Signal noise;
    noise.load(noise_spec);
    std::vector<float> out(48000 * seconds);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool on = (i / 48000) % 2 == 1;
        const float s = speech.next(48000);
        out[i] = (on ? s : 0.0f) + noise.next(48000);
    }
    return out;
}

// The start of the first 50 ms from `from` on whose level exceeds `threshold_db` (1 ms steps);
// -1 when none. Fifty milliseconds pass over a click but not over a syllable.
std::int64_t onset(const std::vector<float>& x, std::size_t from, double threshold_db) {
    for (std::size_t at = from; at + 2400 <= x.size(); at += 48) {
        if (level_db(x, at, 2400) > threshold_db) {
            return static_cast<std::int64_t>(at);
        }
    }
    return -1;
}

TEST_F(PipeWire, TheLiveEngineCleansANoisySourceIntoTheVirtualMicrophone) {
    constexpr std::size_t kSeconds = 10;
    TempDir dir;
    const auto noisy = noisy_speech(kSeconds);
    const std::string source = (dir.path() / "noisy.wav").string();
    const std::string recorded = (dir.path() / "recorded.wav").string();
    ASSERT_TRUE(write_wav(source, noisy, 48000, 1));

    // The talker: a source whose sound pw-play plays into its other end.
    Child talker({"pw-loopback", "-c", "1", "-m", "[ MONO ]",
                  "--capture-props={ node.name = talker_in media.class = Audio/Sink }",
                  "--playback-props={ node.name = noisy_talker node.description = \"Noisy "
                  "Talker\" media.class = Audio/Source }"});
    ASSERT_TRUE(eventually([] { return find(inputs(), "noisy_talker") != nullptr; }));
    // A call reads the virtual microphone; the same recorder keeps what the talker said on its
    // other channel, so that both are on one time line.
    Child recorder({"pw-record", "--target", "0", "--rate", "48000", "--channels", "2", "--format",
                    "f32", "-P", "{ node.name = probe_recorder }", recorded});
    ASSERT_TRUE(eventually([] {
        return shell("pw-link noisy_talker:capture_MONO probe_recorder:input_FL 2>/dev/null") == 0;
    }));
    ASSERT_EQ(shell("pw-link quorvane_microphone:capture_FL probe_recorder:input_FR"), 0);
    ASSERT_TRUE(eventually([] {
        auto n = devices::consumer_count(devices::kVirtualMicUID);
        return n && *n == 1;
    }));

    options::ProcessingOptions o;
    o.input_uid = "noisy_talker";
    o.echo_enabled = false;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    auto& engine = **started;
    EXPECT_EQ(stats_of(engine)["state"], "processing");
    std::this_thread::sleep_for(300ms);

    // pw-play ends at the end of its file (later than the file's length when the machine is
    // busy and the daemon's cycles come late).
    Child player({"pw-play", "--target", "talker_in", source});
    EXPECT_TRUE(eventually([&] { return player.finished(); }, std::chrono::seconds(kSeconds * 3)));
    std::this_thread::sleep_for(700ms);
    const auto stats = stats_of(engine);
    EXPECT_EQ(stats["error"], nullptr) << stats.dump();
    EXPECT_EQ(stats["input_rate"], 48000);
    EXPECT_EQ(stats["consumers"], 1);
    EXPECT_GT(stats["input_samples"].get<std::uint64_t>(), 48000u * (kSeconds - 1));
    player.stop();
    recorder.stop();
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));

    int rate = 0;
    const auto channels = read_channels(recorded, &rate);
    ASSERT_EQ(rate, 48000);
    ASSERT_EQ(channels.size(), 2u);
    const auto& heard = channels[0];  // what the engine captured
    const auto& live = channels[1];   // the virtual microphone
    ASSERT_EQ(heard.size(), live.size());
    // The file starts where the talker's channel stops being digital silence; its first speech
    // second follows one second later, in the talker and then in the virtual microphone.
    std::int64_t file_start = -1;
    for (std::size_t i = 0; i < heard.size() && file_start < 0; ++i) {
        file_start = heard[i] != 0.0f ? static_cast<std::int64_t>(i) : -1;
    }
    ASSERT_GE(file_start, 0) << "the talker was never heard";
    const double threshold_db = level_db(noisy, 0, 48000) + 4.0;  // above the noise
    const std::int64_t said =
        onset(heard, static_cast<std::size_t>(file_start + 48000 - 2400), threshold_db);
    ASSERT_GE(said, file_start + 48000 - 2400) << "no speech from the talker";
    const std::int64_t cleaned = onset(live, static_cast<std::size_t>(said), threshold_db);
    ASSERT_GE(cleaned, said) << "no speech in the virtual microphone";
    const double latency_ms = static_cast<double>(cleaned - said) / 48.0;
    std::printf("capture-to-virtual-microphone latency: %.1f ms\n", latency_ms);
    RecordProperty("latency_ms", static_cast<int>(latency_ms));
    EXPECT_GT(latency_ms, 10.0);
    EXPECT_LT(latency_ms, 400.0) << stats.dump();

    // Pauses clearly quieter once the noise is learnt (after 4 s), speech kept. Pauses and
    // speech are told apart in the captured channel itself, 100 ms at a time (a pause frame
    // with pause on both sides), so that a glitch of the players shifts nothing.
    const std::size_t lag = static_cast<std::size_t>(cleaned - said);
    const double noise_db = level_db(noisy, 0, 48000);
    std::vector<double> frame_db;
    for (std::size_t at = 0; at + 4800 <= heard.size(); at += 4800) {
        frame_db.push_back(level_db(heard, at, 4800));
    }
    double pause_in = 0, pause_out = 0, speech_in = 0, speech_out = 0;
    std::size_t pauses = 0, speeches = 0;
    const std::size_t first = static_cast<std::size_t>(file_start) / 4800 + 40;
    for (std::size_t k = first; k + 1 < frame_db.size(); ++k) {
        const std::size_t at = k * 4800;
        if (at + lag + 4800 > live.size()) {
            break;
        }
        const double in = std::pow(10.0, level_db(heard, at, 4800) / 10.0);
        const double out = std::pow(10.0, level_db(live, at + lag, 4800) / 10.0);
        const bool quiet = frame_db[k] < noise_db + 1.0 && frame_db[k - 1] < noise_db + 1.0 &&
                           frame_db[k + 1] < noise_db + 1.0 && frame_db[k] > -100.0;
        if (quiet) {
            pause_in += in;
            pause_out += out;
            ++pauses;
        } else if (frame_db[k] > noise_db + 5.0) {
            speech_in += in;
            speech_out += out;
            ++speeches;
        }
    }
    ASSERT_GE(pauses, 10u);
    ASSERT_GE(speeches, 10u);
    const double pause_drop = 10.0 * std::log10(pause_in / std::max(pause_out, 1e-20));
    const double speech_drop = 10.0 * std::log10(speech_in / std::max(speech_out, 1e-20));
    std::printf("pauses %.1f dB quieter (%zu frames), speech %.1f dB quieter (%zu frames)\n",
                pause_drop, pauses, speech_drop, speeches);
    EXPECT_GT(pause_drop, 10.0) << stats.dump();
    EXPECT_LT(speech_drop, 4.0) << stats.dump();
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
    std::this_thread::sleep_for(300ms);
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

}  // namespace
