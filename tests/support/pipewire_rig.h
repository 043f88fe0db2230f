// A live check of the engine on a PipeWire daemon with real clients as the other applications:
// a talker (a pw-loopback source that pw-play speaks into), a call recording the virtual
// microphone with pw-record, and the engine between them. The recorder keeps the talker on a
// channel of its own beside both channels of the virtual microphone, so that what was said and
// what the call heard share one time line. Used by the PipeWire tests and the PipeWire
// benchmark; the process's host must be a PipeWire host.
#pragma once

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "json_text.h"
#include "noisy_speech.h"
#include "options.h"
#include "runtime.h"
#include "sim/signal.h"

namespace quorvane::pipewire_rig {

using namespace std::chrono_literals;

// Waits up to `limit` for `done`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline int shell(const std::string& command) {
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

// Whether this process may put a thread on real-time scheduling (root, or an rtprio limit).
inline bool may_run_real_time() {
    return shell("chrt -f 88 true 2>/dev/null") == 0;
}

inline bool write_wav(const std::string& path, const std::vector<float>& samples, int rate,
                      int channels) {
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
inline std::vector<std::vector<float>> read_channels(const std::string& path, int* rate) {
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

// What a sound file holds, for a failure message: its rate, channels and frames, or why it
// cannot be read and how large it is.
inline std::string describe_sound_file(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return path + ": " + ec.message();
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return path + " (" + std::to_string(size) + " bytes): " + sf_strerror(nullptr);
    }
    sf_close(file);
    return path + ": " + std::to_string(info.samplerate) + " Hz, " + std::to_string(info.channels) +
           " channels, " + std::to_string(info.frames) + " frames";
}

inline double level_db(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(count) + 1e-20);
}

inline nlohmann::json stats_of(runtime::Engine& engine) {
    return nlohmann::json::parse(json_text::compact_text(runtime::stats(engine)));
}

// The start of the first 50 ms from `from` on whose level exceeds `threshold_db` (1 ms steps);
// -1 when none. Fifty milliseconds pass over a click but not over a syllable.
inline std::int64_t onset(const std::vector<float>& x, std::size_t from, double threshold_db) {
    for (std::size_t at = from; at + 2400 <= x.size(); at += 48) {
        if (level_db(x, at, 2400) > threshold_db) {
            return static_cast<std::int64_t>(at);
        }
    }
    return -1;
}

// What one live check found. `failure` is empty when the run could be measured.
struct LiveCheck {
    std::string failure;
    nlohmann::json stats;       // the engine's statistics just before it stopped
    double latency_ms = 0;      // talker to virtual microphone, at the first speech onset
    double pause_drop_db = 0;   // how much quieter the pauses became
    double speech_drop_db = 0;  // how much quieter the speech became
    std::size_t pauses = 0;     // 100 ms frames measured
    std::size_t speeches = 0;
    // With an aligned output: what the engine was given, as the call's recorder heard it, from
    // the file's start on (a cycle a player or the recorder lost on a busy machine is missing
    // from it as it is from what the engine made).
    std::vector<float> heard;
    // CPU seconds of this whole process while the engine ran (from its started state, the
    // model loaded, to the statistics above): what the running engine and the host cost,
    // without the check's own work around it.
    double engine_cpu_s = 0;
    float input_meter = 0;  // the highest input level the meters showed while the talker spoke
};

// CPU seconds (user and system) of this whole process so far, from /proc/self/stat.
inline double process_cpu_seconds() {
    std::FILE* file = std::fopen("/proc/self/stat", "r");
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const char* close = std::strrchr(text, ')');
    if (n == 0 || close == nullptr) {
        return 0;
    }
    // Fields 14 and 15 (utime, stime) are the 12th and 13th after the name's ')'.
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The level of the noise floor of a 48 kHz recording: the 10th percentile of its 100 ms levels
// (digital silence left out).
inline double noise_floor_db(const std::vector<float>& x) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 4800 <= x.size(); at += 4800) {
        const double db = level_db(x, at, 4800);
        if (db > -100.0) {
            levels.push_back(db);
        }
    }
    if (levels.empty()) {
        return -100.0;
    }
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 10];
}

// Runs the engine while the talker says `noisy` (48 kHz mono) into it and a call records the
// virtual microphone; files go to `dir`. With `aligned_output` the call's recording is also
// written there, moved back by the measured latency so that it lines up with `noisy`, and the
// result keeps what the engine heard.
inline LiveCheck run_live_check(const std::vector<float>& noisy, const std::filesystem::path& dir,
                                options::ProcessingOptions o = {},
                                const std::filesystem::path& aligned_output = {}) {
    LiveCheck result;
    const auto fail = [&](std::string text) {
        result.failure = std::move(text);
        return result;
    };
    const std::size_t seconds = noisy.size() / 48000 + 1;
    const std::string source = (dir / "noisy.wav").string();
    const std::string recorded = (dir / "recorded.wav").string();
    if (!write_wav(source, noisy, 48000, 1)) {
        return fail("cannot write " + source);
    }
    const auto talker_listed = [] {
        auto list = devices::input_devices();
        return list && std::any_of(list->begin(), list->end(), [](const devices::DeviceInfo& d) {
                   return d.uid == "noisy_talker";
               });
    };
    // The talker stands for a microphone, whose node runs on the daemon's real-time thread;
    // pw-loopback's own threads run at normal priority, so on a busy machine the talker itself
    // fell silent for cycles (and the engine underran for want of input). Where the process
    // may, it runs at the daemon's real-time priority.
    std::vector<std::string> talker_command;
    if (may_run_real_time()) {
        talker_command = {"chrt", "-f", "88"};
    }
    for (const char* arg :
         {"pw-loopback", "-c", "1", "-m", "[ MONO ]",
          "--capture-props={ node.name = talker_in media.class = Audio/Sink }",
          "--playback-props={ node.name = noisy_talker node.description = \"Noisy Talker\" "
          "media.class = Audio/Source }"}) {
        talker_command.emplace_back(arg);
    }
    Child talker(talker_command);
    if (!eventually(talker_listed)) {
        return fail("the talker did not appear");
    }
    Child recorder({"pw-record", "--target", "0", "--rate", "48000", "--channels", "3",
                    "--channel-map", "FL,FR,FC", "--format", "f32", "-P",
                    "{ node.name = probe_recorder }", recorded});
    if (!eventually([] {
            return shell("pw-link noisy_talker:capture_MONO probe_recorder:input_FL 2>/dev/null") ==
                   0;
        }) ||
        shell("pw-link quorvane_microphone:capture_FL probe_recorder:input_FR") != 0 ||
        shell("pw-link quorvane_microphone:capture_FR probe_recorder:input_FC") != 0) {
        return fail("cannot link the recorder");
    }
    if (!eventually([] {
            auto n = devices::consumer_count(devices::kVirtualMicUID);
            return n && *n == 1;
        })) {
        return fail("the recorder does not count as a reader of the virtual microphone");
    }
    o.input_uid = "noisy_talker";
    auto started = runtime::start(o);
    if (!started) {
        return fail("the engine did not start: " + started.error());
    }
    const double cpu_at_start = process_cpu_seconds();
    // The talker speaks once the engine captures and plays into the virtual microphone.
    if (!eventually([&] {
            const auto stats = stats_of(**started);
            return stats["state"] == "processing" && stats["input_samples"] > 0 &&
                   stats["output_callbacks"] > 0;
        })) {
        return fail("the engine did not run: " + stats_of(**started).dump());
    }
    // pw-play ends at the end of its file (later than the file's length when the machine is
    // busy and the daemon's cycles come late).
    Child player({"pw-play", "--target", "talker_in", source});
    if (!eventually(
            [&] {
                float input = 0, output = 0;
                runtime::meter_levels(*(*started)->shared, input, output);
                result.input_meter = std::max(result.input_meter, input);
                return player.finished();
            },
            std::chrono::seconds(seconds * 3))) {
        return fail("the talker's player did not finish");
    }
    // The talker's last words reach the call: the engine captures 0.7 s more (the graph runs
    // the recorder in the same cycles), many times its latency.
    const auto captured = [&] { return stats_of(**started)["input_samples"].get<std::uint64_t>(); };
    const std::uint64_t at_end = captured();
    if (!eventually([&] { return captured() >= at_end + 48000 * 7 / 10; })) {
        return fail("the engine stopped capturing after the talker");
    }
    result.stats = stats_of(**started);
    result.engine_cpu_s = process_cpu_seconds() - cpu_at_start;
    player.stop();
    recorder.stop();
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));

    int rate = 0;
    const auto channels = read_channels(recorded, &rate);
    if (rate != 48000 || channels.size() != 3) {
        return fail("the recording is not 48 kHz with three channels: " +
                    describe_sound_file(recorded));
    }
    const auto& heard = channels[0];  // what the engine captured
    const auto& live = channels[1];   // the virtual microphone's first channel
    // Every channel of the virtual microphone carries the cleaned voice.
    float apart = 0.0f;
    for (std::size_t i = 0; i < live.size() && i < channels[2].size(); ++i) {
        apart = std::max(apart, std::fabs(live[i] - channels[2][i]));
    }
    if (apart > 1e-6f) {
        return fail("the virtual microphone's channels differ by up to " + std::to_string(apart));
    }
    // The file starts where the talker's channel stops being digital silence; its first speech
    // second follows one second later, in the talker and then in the virtual microphone.
    std::int64_t file_start = -1;
    for (std::size_t i = 0; i < heard.size() && file_start < 0; ++i) {
        file_start = heard[i] != 0.0f ? static_cast<std::int64_t>(i) : -1;
    }
    if (file_start < 0) {
        return fail("the talker was never heard");
    }
    const double noise_db = noise_floor_db(noisy);
    const double threshold_db = noise_db + 4.0;
    const std::int64_t first_word = onset(noisy, 0, threshold_db);
    if (first_word < 0) {
        return fail("the talker's recording has no speech");
    }
    const std::int64_t search = file_start + std::max<std::int64_t>(first_word - 2400, 0);
    const std::int64_t said = onset(heard, static_cast<std::size_t>(search), threshold_db);
    if (said < search) {
        return fail("no speech from the talker");
    }
    // The virtual microphone's lag: where its first two seconds of speech and pause match the
    // talker's best (up to half a second later). A single onset in the virtual microphone is
    // thrown by a click or a late cycle of a busy machine.
    std::int64_t cleaned = -1;
    {
        const auto from = static_cast<std::size_t>(said);
        double best = 0;
        for (std::size_t l = 0; l < 24000; l += 4) {
            double dot = 0, energy = 0;
            for (std::size_t i = from; i < from + 96000 && i + l < live.size(); i += 4) {
                dot += static_cast<double>(heard[i]) * live[i + l];
                energy += static_cast<double>(live[i + l]) * live[i + l];
            }
            const double score = energy > 0 ? dot / std::sqrt(energy) : 0;
            if (score > best) {
                best = score;
                cleaned = said + static_cast<std::int64_t>(l);
            }
        }
    }
    if (cleaned < said) {
        return fail("no speech in the virtual microphone");
    }
    result.latency_ms = static_cast<double>(cleaned - said) / 48.0;

    // Pauses and speech once the noise is learnt (after 4 s), told apart in the captured
    // channel itself, 100 ms at a time (a pause frame with pause on both sides), so that a
    // glitch of the players shifts nothing.
    const std::size_t lag = static_cast<std::size_t>(cleaned - said);
    std::vector<double> frame_db;
    for (std::size_t at = 0; at + 4800 <= heard.size(); at += 4800) {
        frame_db.push_back(level_db(heard, at, 4800));
    }
    // The lag followed from speech frame to speech frame (the best match within 50 ms of the
    // last one): on a busy machine a late cycle of the engine or of the daemon moves the virtual
    // microphone's timeline on by a few milliseconds at a time, and a fixed lag would compare
    // the speech with the pause next to it.
    std::size_t track = lag;
    const auto follow = [&](std::size_t at) {
        double best = -1.0;
        std::size_t best_lag = track;
        const std::size_t from = track > 2400 ? track - 2400 : 0;
        for (std::size_t l = from; l <= track + 2400 && at + l + 4800 <= live.size(); l += 24) {
            double score = 0;
            for (std::size_t i = 0; i < 4800; i += 2) {
                score += static_cast<double>(heard[at + i]) * live[at + l + i];
            }
            if (score > best) {
                best = score;
                best_lag = l;
            }
        }
        track = best_lag;
    };
    double pause_in = 0, pause_out = 0, speech_in = 0, speech_out = 0;
    const std::size_t first = static_cast<std::size_t>(file_start) / 4800 + 40;
    for (std::size_t k = first; k + 1 < frame_db.size(); ++k) {
        const std::size_t at = k * 4800;
        const bool speech = frame_db[k] > noise_db + 5.0;
        if (speech) {
            follow(at);
        }
        if (at + track + 4800 > live.size()) {
            break;
        }
        const double in = std::pow(10.0, level_db(heard, at, 4800) / 10.0);
        const double out = std::pow(10.0, level_db(live, at + track, 4800) / 10.0);
        const bool quiet = frame_db[k] < noise_db + 1.0 && frame_db[k - 1] < noise_db + 1.0 &&
                           frame_db[k + 1] < noise_db + 1.0 && frame_db[k] > -100.0;
        if (quiet) {
            pause_in += in;
            pause_out += out;
            ++result.pauses;
        } else if (speech) {
            speech_in += in;
            speech_out += out;
            ++result.speeches;
        }
    }
    result.pause_drop_db = 10.0 * std::log10(pause_in / std::max(pause_out, 1e-20) + 1e-20);
    result.speech_drop_db = 10.0 * std::log10(speech_in / std::max(speech_out, 1e-20) + 1e-20);
    if (!aligned_output.empty()) {
        std::vector<float> aligned(noisy.size(), 0.0f);
        const std::size_t from = static_cast<std::size_t>(file_start) + lag;
        for (std::size_t i = 0; i < aligned.size() && from + i < live.size(); ++i) {
            aligned[i] = live[from + i];
        }
        if (!write_wav(aligned_output.string(), aligned, 48000, 1)) {
            return fail("cannot write " + aligned_output.string());
        }
        result.heard.assign(heard.begin() + file_start, heard.end());
    }
    return result;
}

// The same for `seconds` of generated noisy speech (speech in the odd seconds).
inline LiveCheck run_live_check(std::size_t seconds, const std::filesystem::path& dir,
                                options::ProcessingOptions o = {}) {
    return run_live_check(noisy_speech(seconds), dir, std::move(o));
}

}  // namespace quorvane::pipewire_rig
