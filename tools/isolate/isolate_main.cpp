// quorvane-isolate: runs the voice isolation stage, enrolled with ENROLLMENT.wav, over a 48 kHz
// mono WAV file and writes the result aligned to the input (the stage's 2748-sample lookahead
// removed).
//
//   quorvane-isolate [--root DIR] ENROLLMENT.wav INPUT.wav OUTPUT.wav
//
// Prints the hop count and the mean and longest time of one stage call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "pipeline.h"
#include "sys/sound_file.h"
#include "voice_isolation.h"

namespace {

using quorvane::voice_isolation::kHopSamples;
using quorvane::voice_isolation::VoiceIsolation;

// The stage's delay in samples: the output for input sample i appears at output sample i +
// kLookahead, so the input is padded by this much and the output is cut by this much.
constexpr std::size_t kLookahead = quorvane::pipeline::kVoiceIsolationDelaySamples;

int usage() {
    std::fprintf(stderr,
                 "usage: quorvane-isolate [--root DIR] ENROLLMENT.wav INPUT.wav OUTPUT.wav\n");
    return 2;
}

}  // namespace

// Unknown flags are not rejected here: anything other than --root, -h or --help is taken as a file
// name, so a mistyped option fails only through the file count below.
int main(int argc, char** argv) {
    std::string root;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 3) {
        return usage();
    }

    SF_INFO info{};
    std::string open_error;
    const auto in = quorvane::sys::open_sound_file(files[1].c_str(), info, open_error);
    if (!in) {
        std::fprintf(stderr, "cannot read %s: %s\n", files[1].c_str(), open_error.c_str());
        return 1;
    }
    // No resampling or downmixing is done; the input must already be 48 kHz mono or the run stops.
    if (info.samplerate != 48000 || info.channels != 1) {
        std::fprintf(stderr, "%s: need 48000 Hz mono\n", files[1].c_str());
        return 1;
    }
    const auto frames = static_cast<std::size_t>(info.frames);
    // Enough whole hops to cover the input plus the lookahead, rounded up. With 480-sample hops, a
    // 2748-sample lookahead and 48000 frames, (48000 + 2748 + 479) / 480 = 106 hops.
    const std::size_t hops = (frames + kLookahead + kHopSamples - 1) / kHopSamples;
    // Zero-filled, so that everything past the file's frames is silence; that silence pushes the
    // last kLookahead samples of real input out through the stage.
    std::vector<float> input(hops * kHopSamples, 0.0f);
    const sf_count_t got = sf_readf_float(in.get(), input.data(), info.frames);
    if (got != info.frames) {
        std::fprintf(stderr, "%s: short read\n", files[1].c_str());
        return 1;
    }

    // Without --root the stage locates its files from the enrollment alone; with it, from the
    // given directory.
    auto stage = root.empty() ? VoiceIsolation::from_enrollment(files[0])
                              : VoiceIsolation::from_root(root, files[0]);
    if (!stage) {
        std::fprintf(stderr, "%s\n", stage.error().c_str());
        return 1;
    }
    std::vector<float> output(input.size(), 0.0f);
    double total_ms = 0.0;
    double longest_ms = 0.0;
    // Hops go through in order on the one stage, and each call is timed on its own; the first
    // error ends the run with nothing written.
    for (std::size_t h = 0; h < hops; ++h) {
        std::span<const float, kHopSamples> hop_in(input.data() + h * kHopSamples, kHopSamples);
        std::span<float, kHopSamples> hop_out(output.data() + h * kHopSamples, kHopSamples);
        const auto start = std::chrono::steady_clock::now();
        auto done = (*stage)->process(hop_in, hop_out);
        const auto end = std::chrono::steady_clock::now();
        if (!done) {
            std::fprintf(stderr, "hop %zu: %s\n", h, done.error().c_str());
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        total_ms += ms;
        longest_ms = std::max(longest_ms, ms);
    }

    // Skipping the first kLookahead output samples lines the result up with the input. The output
    // buffer holds hops * kHopSamples >= frames + kLookahead samples, so the subspan stays in
    // range.
    const auto written = quorvane::sys::write_float_wav(
        files[2], std::span<const float>(output).subspan(kLookahead, frames), 48000);
    if (!written) {
        std::fprintf(stderr, "cannot write %s: %s\n", files[2].c_str(), written.error().c_str());
        return 1;
    }
    // If hops is 0, the mean prints as 0 instead of dividing by zero.
    std::printf("hops=%zu mean_hop_ms=%.4f max_hop_ms=%.4f\n", hops,
                hops > 0 ? total_ms / static_cast<double>(hops) : 0.0, longest_ms);
    return 0;
}
