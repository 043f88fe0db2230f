// WAV in/out and hop timing shared by the benchmark's peer runners.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvane::bench {

constexpr int kRate = 48000;
constexpr std::size_t kHop = 480;

// Reads a 48 kHz WAV file as mono float (channels averaged). Returns false with a message.
inline bool read_mono_48k(const std::string& path, std::vector<float>& out, std::string& error) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.samplerate != kRate || info.channels < 1) {
        error = path + ": expected 48000 Hz audio, got " + std::to_string(info.samplerate) + " Hz";
        sf_close(f);
        return false;
    }
    std::vector<float> inter(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    out.assign(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float s = 0.0f;
        for (int c = 0; c < info.channels; ++c) s += inter[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        out[i] = s / static_cast<float>(info.channels);
    }
    return true;
}

inline bool write_mono_48k(const std::string& path, const std::vector<float>& data, std::string& error) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    const auto n = static_cast<sf_count_t>(data.size());
    const bool ok = sf_writef_float(f, data.data(), n) == n;
    sf_close(f);
    if (!ok) error = path + ": short write";
    return ok;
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
