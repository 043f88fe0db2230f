// Prints the per-hop time of the processing chain (and of its DSP stages alone) for each
// combination of the optional stages. Usage: quorvane-pipeline-bench [hops]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dereverb.h"
#include "pipeline.h"
#include "studio_voice.h"

namespace {

using namespace quorvane;
using Hop = std::array<float, pipeline::kHopSamples>;
using Clock = std::chrono::steady_clock;

// A 180 Hz tone of amplitude 0.2, scaled between 0.2 and 1.0 by a 3 Hz wobble, plus Gaussian noise
// with a standard deviation of 0.03. The fixed seed makes every run time the same input. The
// sample counter runs across hops, so there is no phase jump at hop boundaries.
std::vector<Hop> make_signal(std::size_t hops) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<Hop> out(hops);
    std::uint64_t n = 0;
    for (auto& hop : out) {
        for (auto& v : hop) {
            const double t = static_cast<double>(n++) / 48000.0;
            v = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 180.0 * t) *
                                   (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t))) +
                noise(rng);
        }
    }
    return out;
}

// Times `hop_fn` once per hop after a short warm-up and prints mean, median, 99th percentile
// and maximum in microseconds, and the share of the 10 ms hop budget the mean takes.
bool measure(const std::string& name, const std::vector<Hop>& signal,
             const std::function<bool(const Hop&, Hop&)>& hop_fn) {
    Hop out{};
    // Fifty untimed calls first, reusing the signal through i % size when it has fewer hops. A
    // failure here ends the row before anything is timed.
    for (std::size_t i = 0; i < 50; ++i) {
        if (!hop_fn(signal[i % signal.size()], out)) {
            return false;
        }
    }
    std::vector<double> us;
    us.reserve(signal.size());
    for (const Hop& in : signal) {
        const auto start = Clock::now();
        if (!hop_fn(in, out)) {
            return false;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double sum = 0.0;
    for (double v : us) {
        sum += v;
    }
    const double mean = sum / static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    // Nearest-rank percentile on the sorted times, truncating the index: for 2000 hops, p = 0.99
    // gives index 1979.
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    std::printf("%-44s %9.1f %9.1f %9.1f %9.1f %8.2f%%\n", name.c_str(), mean, pct(0.5), pct(0.99),
                us.back(), mean / 100.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t hops = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 2000;
    // A non-numeric argument parses as 0 and is refused here.
    if (hops == 0) {
        std::fprintf(stderr, "usage: %s [hops]\n", argv[0]);
        return 2;
    }
    const auto signal = make_signal(hops);
    std::printf("per-hop time over %zu hops of 480 samples (10 ms budget), microseconds\n", hops);
    std::printf("%-44s %9s %9s %9s %9s %9s\n", "configuration", "mean", "median", "p99", "max",
                "budget");

    int failures = 0;
    {
        // The stage lives only in this block, so it is destroyed before the next row is timed.
        dereverb::RoomDereverb stage;
        if (!measure("room dereverb alone", signal,
                     [&](const Hop& in, Hop& out) { return stage.process(in, out).ok(); })) {
            std::printf("%-44s failed\n", "room dereverb alone");
            ++failures;
        }
    }
    for (auto profile :
         {options::StudioVoiceProfile::Studio, options::StudioVoiceProfile::Natural}) {
        studio_voice::StudioVoice voice(profile);
        // The lambda always returns true, so studio voice rows are never counted as failures.
        measure(std::string("studio voice alone (") +
                    std::string(options::studio_voice_profile_name(profile)) + ")",
                signal, [&](const Hop& in, Hop& out) {
                    // The studio voice works in place, so each hop's input is first copied into
                    // out.
                    out = in;
                    voice.process(out.data(), out.size(), true, profile);
                    return true;
                });
    }

    struct Config {
        const char* name;
        options::PerformanceMode mode;
        bool enabled, dereverb, studio;
    };
    const Config configs[] = {
        {"chain, denoiser off (bypass)", options::PerformanceMode::Quality, false, false, false},
        {"chain, quality denoiser", options::PerformanceMode::Quality, true, false, false},
        {"chain, quality + dereverb", options::PerformanceMode::Quality, true, true, false},
        {"chain, quality + studio voice", options::PerformanceMode::Quality, true, false, true},
        {"chain, quality + dereverb + studio voice", options::PerformanceMode::Quality, true, true,
         true},
        {"chain, efficient denoiser", options::PerformanceMode::Efficient, true, false, false},
        {"chain, efficient + dereverb + studio voice", options::PerformanceMode::Efficient, true,
         true, true},
    };
    for (const auto& c : configs) {
        options::ProcessingOptions o;
        o.performance_mode = c.mode;
        o.enabled = c.enabled;
        o.room_reverb_enabled = c.dereverb;
        o.studio_voice_enabled = c.studio;
        // Every chain row uses the Natural profile; only the alone rows above compare the two
        // profiles.
        o.studio_voice_profile = options::StudioVoiceProfile::Natural;
        auto p = pipeline::Pipeline::create(o);
        if (!p) {
            std::printf("%-44s failed: %s\n", c.name, p.error().c_str());
            ++failures;
            continue;
        }
        std::string error;
        // The lambda stores the pipeline's last error message so that a failed row can print why
        // it failed.
        const bool ok = measure(c.name, signal, [&](const Hop& in, Hop& out) {
            auto r = p->process(in, out, o);
            if (!r) {
                error = r.error();
            }
            return r.ok();
        });
        if (!ok) {
            std::printf("%-44s failed: %s\n", c.name, error.c_str());
            ++failures;
        }
    }
    // Exits with 1 if any counted row failed to build or process.
    return failures == 0 ? 0 : 1;
}
