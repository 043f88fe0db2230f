// Runs the live engine on the simulated host for a stretch of simulated capture per
// configuration (capture format, denoiser model, echo cancellation on or off) and prints the
// worker's per-hop time (from the engine's own hop counters, on the real clock), deadline
// misses, the latency from capture to the virtual microphone and the resident memory.
// Usage: quorvane-live-bench [seconds] [text of the labels to run, e.g. "i16   quality"]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "runtime.h"
#include "sim/scoped_host.h"

namespace {

using namespace quorvane;

// One benchmark row: the simulated microphone's rate, channel count and sample format, the
// denoiser mode and whether echo cancellation is on.
struct Config {
    const char* label;
    double rate;
    std::uint32_t channels;
    sim::SampleFormat format;
    options::PerformanceMode mode;
    bool echo;
};

// mean_ms and p99_ms come from per-hop times recovered in run(). max_ms, misses, underruns and
// overruns are read from the engine's own counters after the run.
struct Figures {
    double mean_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    std::uint64_t misses = 0;
    std::uint64_t hops = 0;
    double latency_ms = 0;
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
};

// Returns the number after the given /proc/self/status key (for example "VmRSS:"), which the
// kernel reports in kB; strtoull skips the padding. Returns 0 when the key is absent.
std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtoull(line.c_str() + std::string(key).size(), nullptr, 10);
        }
    }
    return 0;
}

// The lag of the recording's channel 0 behind the speech the microphone captured (generated
// again at 48 kHz), where their correlation peaks, in milliseconds. Both devices start at the
// same virtual instant, so the lag is the whole way from capture to the virtual microphone.
double latency_ms(const std::vector<float>& recording, std::uint32_t channels,
                  const sim::SignalSpec& spec) {
    sim::Signal speech;
    speech.load(spec);
    // The first second is skipped, one second is correlated, and lags up to 9600 samples (200 ms
    // at 48 kHz) are tried.
    const std::size_t from = 48000;
    const std::size_t count = 48000;
    const std::size_t max_lag = 9600;
    // A recording too short for the search reports a latency of 0. This needs 48000 + 48000 + 9600
    // = 105600 frames, 2.2 s at 48 kHz.
    if (recording.size() / channels < from + count + max_lag) {
        return 0;
    }
    std::vector<float> input(from + count);
    for (auto& x : input) {
        x = speech.next(48000.0);
    }
    double best = -1;
    std::size_t lag_at = 0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double c = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            // The recording is interleaved, so frame i + lag of channel 0 is at index (i + lag) *
            // channels.
            c += static_cast<double>(input[i]) * recording[(i + lag) * channels];
        }
        if (c > best) {
            best = c;
            lag_at = lag;
        }
    }
    // 48 samples make one millisecond at 48 kHz; a peak at lag 2400 reads as 50 ms.
    return static_cast<double>(lag_at) / 48.0;
}

Figures run(const Config& c, int seconds) {
    sim::SimHost::Options host_options;
    host_options.virtual_time = true;
    host_options.virtual_microphone = true;
    host_options.real_timing = true;
    sim::ScopedHost host(host_options);
    sim::DeviceSpec mic;
    mic.uid = "bench-mic";
    mic.name = "Bench Microphone";
    mic.transport = hal::kTransportUSB;
    mic.sample_rate = c.rate;
    mic.input_channels = c.channels;
    mic.input_format = c.format;
    // One capture buffer of 128 frames; the loop below advances the host by exactly this much per
    // step.
    mic.buffer_frames = 128;
    mic.signal.kind = sim::SignalSpec::Kind::speech;
    mic.signal.frequency = 140.0;
    mic.signal.amplitude = 0.3;
    host->add_device(mic);
    sim::ProcessSpec reader;
    reader.pid = 4242;
    reader.running_input = true;
    reader.input_device_uids = {std::string(sim::kVirtualMicUID)};
    host->add_process(reader);
    const auto vm = host->virtual_microphone();
    // Room for seconds worth of 48 kHz frames from the virtual microphone, which latency_ms later
    // reads.
    host->start_recording(vm, static_cast<std::size_t>(48000) * static_cast<std::size_t>(seconds));

    options::ProcessingOptions o;
    o.input_uid = mic.uid;
    o.performance_mode = c.mode;
    o.echo_enabled = c.echo;
    auto engine = runtime::start(o);
    if (!engine) {
        std::fprintf(stderr, "%s: %s\n", c.label, engine.error().c_str());
        std::exit(1);
    }
    runtime::Shared& s = *(*engine)->shared;

    // Advance one capture buffer at a time; whenever exactly one hop ran in a step, the growth
    // of the hop time sum is that hop's time.
    const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(128.0 / c.rate * 1e9));
    // A 60 s run at 48 kHz gives 60e9 / 2666666 = 22500 steps.
    const auto steps = static_cast<std::int64_t>(seconds * 1e9 / static_cast<double>(step.count()));
    std::vector<double> hop_ms;
    hop_ms.reserve(static_cast<std::size_t>(seconds) * 100);
    std::uint64_t hops = s.hops.load();
    std::uint64_t sum = s.hop_time_sum_ns.load();
    for (std::int64_t i = 0; i < steps; ++i) {
        host->advance(step);
        const std::uint64_t h = s.hops.load();
        const std::uint64_t t = s.hop_time_sum_ns.load();
        if (h > hops) {
            // When several hops ran in one step, the growth of the sum is split evenly between
            // them. Such hops then share a mean, so the list can hide a single slow hop; max_ms is
            // therefore taken from the engine's longest-hop counter instead.
            const double each = static_cast<double>(t - sum) / 1e6 / static_cast<double>(h - hops);
            for (std::uint64_t k = hops; k < h; ++k) {
                hop_ms.push_back(each);
            }
        }
        hops = h;
        sum = t;
    }
    Figures f;
    f.hops = hop_ms.size();
    if (!hop_ms.empty()) {
        std::sort(hop_ms.begin(), hop_ms.end());
        double total = 0;
        for (double v : hop_ms) {
            total += v;
        }
        f.mean_ms = total / static_cast<double>(hop_ms.size());
        // The 99th percentile index is clamped to the last element; with 5999 hops it is 5999 * 99
        // / 100 = 5939.
        f.p99_ms = hop_ms[std::min(hop_ms.size() - 1, hop_ms.size() * 99 / 100)];
        f.max_ms = static_cast<double>(s.longest_hop_ns.load()) / 1e6;
    }
    f.misses = s.deadline_misses.load();
    f.underruns = s.output_underruns.load();
    f.overruns = s.output_overruns.load() + s.input_overruns.load();
    // Replacing the result with an error drops the engine's pointer, so the engine is destroyed
    // before the recording is read.
    engine = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));
    // The virtual microphone's recording is read as two interleaved channels, of which only
    // channel 0 is correlated.
    f.latency_ms = latency_ms(host->recording(vm), 2, mic.signal);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // The floor of 3 s leaves enough recording for latency_ms, which needs 2.2 s at 48 kHz.
    const int seconds = argc > 1 ? std::max(std::atoi(argv[1]), 3) : 60;
    using Mode = options::PerformanceMode;
    const Config configs[] = {
        {"48k mono f32   quality    echo on ", 48000, 1, sim::SampleFormat::f32, Mode::Quality,
         true},
        {"48k mono f32   quality    echo off", 48000, 1, sim::SampleFormat::f32, Mode::Quality,
         false},
        {"48k mono f32   efficient  echo on ", 48000, 1, sim::SampleFormat::f32, Mode::Efficient,
         true},
        {"48k mono f32   efficient  echo off", 48000, 1, sim::SampleFormat::f32, Mode::Efficient,
         false},
        {"44.1k st i16   quality    echo on ", 44100, 2, sim::SampleFormat::i16, Mode::Quality,
         true},
        {"44.1k st i16   quality    echo off", 44100, 2, sim::SampleFormat::i16, Mode::Quality,
         false},
        {"44.1k st i16   efficient  echo on ", 44100, 2, sim::SampleFormat::i16, Mode::Efficient,
         true},
        {"44.1k st i16   efficient  echo off", 44100, 2, sim::SampleFormat::i16, Mode::Efficient,
         false},
    };
    std::printf("%d s of simulated capture per configuration; hop times on the real clock\n",
                seconds);
    std::printf("%-36s %7s %7s %7s %6s %7s %11s %5s %5s %9s\n", "configuration", "mean_ms",
                "p99_ms", "max_ms", "misses", "hops", "latency_ms", "under", "over", "rss_MiB");
    // With no filter the text is empty, and find("") matches every label. Labels are padded with
    // spaces, so a filter must use the same spacing, e.g. "i16   quality".
    const std::string_view only = argc > 2 ? argv[2] : "";
    for (const auto& c : configs) {
        if (std::string_view(c.label).find(only) == std::string_view::npos) {
            continue;
        }
        const Figures f = run(c, seconds);
        std::printf("%-36s %7.3f %7.3f %7.3f %6llu %7llu %11.1f %5llu %5llu %9.1f\n", c.label,
                    f.mean_ms, f.p99_ms, f.max_ms, static_cast<unsigned long long>(f.misses),
                    static_cast<unsigned long long>(f.hops), f.latency_ms,
                    static_cast<unsigned long long>(f.underruns),
                    static_cast<unsigned long long>(f.overruns),
                    static_cast<double>(status_kib("VmRSS:")) / 1024.0);
    }
    // VmRSS above is read after each run in the same process. VmHWM is the highest resident size
    // over all runs.
    std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    return 0;
}
