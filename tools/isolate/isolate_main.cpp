// quorvane-isolate: runs the voice isolation stage, enrolled with ENROLLMENT.wav, over a 48 kHz
// mono WAV file and writes the result aligned to the input (the stage's 2748-sample lookahead
// removed).
//
//   quorvane-isolate [--root DIR] ENROLLMENT.wav INPUT.wav OUTPUT.wav
//
// Prints the hop count and the mean and longest time of one stage call.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline.h"
#include "voice_isolation.h"

namespace {

using quorvane::voice_isolation::kHopSamples;
using quorvane::voice_isolation::VoiceIsolation;

constexpr std::size_t kLookahead = quorvane::pipeline::kVoiceIsolationDelaySamples;

int usage() {
    std::fprintf(stderr,
                 "usage: quorvane-isolate [--root DIR] ENROLLMENT.wav INPUT.wav OUTPUT.wav\n");
    return 2;
}

}  // namespace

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
    SNDFILE* in = sf_open(files[1].c_str(), SFM_READ, &info);
    if (in == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", files[1].c_str(), sf_strerror(nullptr));
        return 1;
    }
    if (info.samplerate != 48000 || info.channels != 1) {
        std::fprintf(stderr, "%s: need 48000 Hz mono\n", files[1].c_str());
        sf_close(in);
        return 1;
    }
    const auto frames = static_cast<std::size_t>(info.frames);
    const std::size_t hops = (frames + kLookahead + kHopSamples - 1) / kHopSamples;
    std::vector<float> input(hops * kHopSamples, 0.0f);
    const sf_count_t got = sf_readf_float(in, input.data(), info.frames);
    sf_close(in);
    if (got != info.frames) {
        std::fprintf(stderr, "%s: short read\n", files[1].c_str());
        return 1;
    }

    auto stage = root.empty() ? VoiceIsolation::from_enrollment(files[0])
                              : VoiceIsolation::from_root(root, files[0]);
    if (!stage) {
        std::fprintf(stderr, "%s\n", stage.error().c_str());
        return 1;
    }
    std::vector<float> output(input.size(), 0.0f);
    double total_ms = 0.0;
    double longest_ms = 0.0;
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

    SF_INFO out_info{};
    out_info.samplerate = 48000;
    out_info.channels = 1;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(files[2].c_str(), SFM_WRITE, &out_info);
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", files[2].c_str(), sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t written =
        sf_writef_float(out, output.data() + kLookahead, static_cast<sf_count_t>(frames));
    sf_close(out);
    if (written != static_cast<sf_count_t>(frames)) {
        std::fprintf(stderr, "%s: short write\n", files[2].c_str());
        return 1;
    }
    std::printf("hops=%zu mean_hop_ms=%.4f max_hop_ms=%.4f\n", hops,
                hops > 0 ? total_ms / static_cast<double>(hops) : 0.0, longest_ms);
    return 0;
}
