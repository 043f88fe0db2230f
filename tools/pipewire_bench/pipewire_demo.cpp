// The live path on a PipeWire daemon with the virtual microphone loaded: a talker plays
// NOISY.wav (48 kHz mono) twice as a microphone, the engine cleans it into "Quorvane
// Microphone", a pw-record call records that, and the second time through (the engine has
// heard the room's noise by then, as with a microphone that has been open for a while), moved
// back by the measured latency, is written to LIVE.wav, lined up with NOISY.wav for measuring.
// Usage: scripts/pipewire-private --virtual-microphone --
//     build/bin/quorvane-pipewire-demo NOISY.wav LIVE.wav
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "hal/hal.h"
#include "pipewire/pw_host.h"
#include "pipewire_rig.h"
#include "temp_dir.h"

using namespace quorvane;

namespace {

// 10 ms energies of `x` every millisecond, from a prefix sum.
std::vector<double> envelope(const std::vector<float>& x) {
    std::vector<double> sum(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum[i + 1] = sum[i] + static_cast<double>(x[i]) * x[i];
    }
    std::vector<double> out;
    for (std::size_t at = 0; at + 480 <= x.size(); at += 48) {
        out.push_back(sum[at + 480] - sum[at]);
    }
    return out;
}

// Where `part` starts in `whole` within `reach_ms` of `guess`, by the best match of their
// speech envelopes.
std::size_t refine(const std::vector<float>& part, const std::vector<float>& whole,
                   std::size_t guess, std::size_t reach_ms) {
    const auto a = envelope(part);
    const auto b = envelope(whole);
    const std::size_t g = guess / 48;
    double best = -1.0;
    std::size_t best_at = guess;
    for (std::size_t l = g > reach_ms ? g - reach_ms : 0; l <= g + reach_ms && l < b.size(); ++l) {
        double c = 0.0;
        for (std::size_t k = 0; k < a.size() && l + k < b.size(); ++k) {
            c += a[k] * b[l + k];
        }
        if (c > best) {
            best = c;
            best_at = l * 48;
        }
    }
    return best_at;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvane-pipewire-demo NOISY.wav LIVE.wav\n");
        return 2;
    }
    int rate = 0;
    const auto channels = pipewire_rig::read_channels(argv[1], &rate);
    if (rate != 48000 || channels.empty()) {
        std::fprintf(stderr, "%s: not a 48 kHz recording\n", argv[1]);
        return 1;
    }
    std::string error;
    auto host = pipewire::connect_host(&error);
    if (!host) {
        std::fprintf(stderr, "PipeWire: %s\n", error.c_str());
        return 1;
    }
    hal::install_host(host);
    // A folder of this run's own: runs side by side (several users' first runs on one machine)
    // once shared a fixed name, and the first to finish removed the others' recordings.
    std::optional<TempDir> work(std::in_place);
    const auto dir = work->path();
    options::ProcessingOptions o;
    o.echo_enabled = false;  // no speaker reference on PipeWire yet
    std::vector<float> twice = channels[0];
    twice.insert(twice.end(), channels[0].begin(), channels[0].end());
    const auto both = dir / "both.wav";
    // A machine busy enough to starve the talker, the recorder or the daemon for seconds can
    // spoil one run; the demo says why and runs once more before it gives up.
    auto check = pipewire_rig::run_live_check(twice, dir, o, both);
    if (!check.failure.empty()) {
        std::fprintf(stderr, "live path: %s; running it once more\n", check.failure.c_str());
        check = pipewire_rig::run_live_check(twice, dir, o, both);
    }
    std::vector<std::vector<float>> live;
    if (check.failure.empty()) {
        live = pipewire_rig::read_channels(both.string(), &rate);
    }
    work.reset();
    hal::install_host(nullptr);
    if (!check.failure.empty()) {
        std::fprintf(stderr, "live path: %s\n", check.failure.c_str());
        return 1;
    }
    // The second time through, lined up half a second at a time: a glitch of the player or an
    // underrun moves what follows by a few milliseconds.
    std::vector<float> second;
    if (!live.empty()) {
        const auto& source = channels[0];
        std::size_t at = refine(source, live[0], source.size(), 300);
        constexpr std::size_t kBlock = 24000;
        for (std::size_t from = 0; from < source.size(); from += kBlock) {
            const std::size_t n = std::min(kBlock, source.size() - from);
            const std::vector<float> block(source.begin() + static_cast<std::ptrdiff_t>(from),
                                           source.begin() + static_cast<std::ptrdiff_t>(from + n));
            const std::size_t window_start = at > 48000 ? at - 48000 : 0;
            const std::vector<float> window(live[0].begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  window_start, live[0].size())),
                                            live[0].begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  at + n + 48000, live[0].size())));
            const std::size_t found = window_start + refine(block, window, at - window_start, 30);
            for (std::size_t i = 0; i < n; ++i) {
                second.push_back(found + i < live[0].size() ? live[0][found + i] : 0.0f);
            }
            at = found + n;
        }
    }
    if (second.empty() || !pipewire_rig::write_wav(argv[2], second, 48000, 1)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf(
        "Live engine on PipeWire: state %s, %s, capture-to-virtual-microphone latency "
        "%.0f ms, %llu deadline misses, %llu underruns.\n",
        check.stats.value("state", std::string("?")).c_str(),
        check.stats.value("model_name", std::string("?")).c_str(), check.latency_ms,
        static_cast<unsigned long long>(check.stats.value("deadline_misses", 0ull)),
        static_cast<unsigned long long>(check.stats.value("output_underruns", 0ull)));
    std::printf("Recorded from \"Quorvane Microphone\" by pw-record: %s\n", argv[2]);
    return 0;
}
