// WAV in/out and hop timing shared by the benchmark's peer runners.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/sound_file.h"

namespace quorvane::bench {

constexpr int kRate = 48000;
constexpr std::size_t kHop = 480;

// Reads a 48 kHz WAV file as mono float (channels averaged). Returns false with a message.
inline bool read_mono_48k(const std::string& path, std::vector<float>& out, std::string& error) {
    SF_INFO info{};
    std::string open_error;
    const sys::SoundFile f = sys::open_sound_file(path.c_str(), info, open_error);
    if (!f) {
        error = path + ": " + open_error;
        return false;
    }
    if (info.samplerate != kRate || info.channels < 1) {
        error = path + ": expected 48000 Hz audio, got " + std::to_string(info.samplerate) + " Hz";
        return false;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> inter(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(f.get(), inter.data(), info.frames);
    out.assign(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float s = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) s += inter[i * channels + c];
        out[i] = s / static_cast<float>(channels);
    }
    return true;
}

inline bool write_mono_48k(const std::string& path, const std::vector<float>& data, std::string& error) {
    const auto written = sys::write_float_wav(path, data, kRate);
    if (!written) error = path + ": " + written.error();
    return written.ok();
}

// Accumulates the processing time of each hop and prints one summary line:
// "per-hop: mean X us, p95 Y us, max Z us (N hops)".
class HopTimer {
public:
    void start() { t0_ = Clock::now(); }
    void stop() { us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0_).count()); }
    void print(const char* name) const {
        if (us_.empty()) return;
        std::vector<double> s = us_;
        std::sort(s.begin(), s.end());
        double sum = 0.0;
        for (double v : s) sum += v;
        std::printf("%s per-hop: mean %.1f us, p95 %.1f us, max %.1f us (%zu hops)\n", name, sum / static_cast<double>(s.size()),
                    s[s.size() * 95 / 100], s.back(), s.size());
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point t0_{};
    std::vector<double> us_;
};

}  // namespace quorvane::bench
