// quorvane-denoise: runs one denoiser model (0 = DPDFNet8 "quality", 1 = DPDFNet2 "efficient")
// through DpdfNet over a 48 kHz mono float WAV file and writes the result aligned to the input.
//
//   quorvane-denoise [--model 0|1] [--base DIR] INPUT.wav OUTPUT.wav
//
// --base loads the model from DIR (laid out like the resource folder: model files and runtime/)
// instead of the executable's resource folder; the benchmark times an identity model this way.
// Prints the model, the hop count and the mean and longest time of one DpdfNet::process call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dpdfnet.h"
#include "sys/sound_file.h"

namespace {

using quorvane::dpdfnet::DpdfNet;
using quorvane::dpdfnet::kHopSamples;
using quorvane::dpdfnet::kSampleRate;

// The streaming model returns each hop's input one hop later.
constexpr std::size_t kModelLatency = quorvane::dpdfnet::kModelDelaySamples;

int usage() {
    std::fprintf(stderr,
                 "usage: quorvane-denoise [--model 0|1] [--base DIR] INPUT.wav OUTPUT.wav\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int variant = 0;
    std::string base;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value != "0" && value != "1") {
                return usage();
            }
            variant = value == "1" ? 1 : 0;
        } else if (arg == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        return usage();
    }

    SF_INFO info{};
    std::string open_error;
    const auto in = quorvane::sys::open_sound_file(files[0].c_str(), info, open_error);
    if (!in) {
        std::fprintf(stderr, "cannot read %s: %s\n", files[0].c_str(), open_error.c_str());
        return 1;
    }
    if (info.samplerate != static_cast<int>(kSampleRate) || info.channels != 1) {
        std::fprintf(stderr, "%s: need 48000 Hz mono, got %d Hz with %d channels\n",
                     files[0].c_str(), info.samplerate, info.channels);
        return 1;
    }
    const auto frames = static_cast<std::size_t>(info.frames);
    // Room for the model latency, then whole hops.
    const std::size_t hops = (frames + kModelLatency + kHopSamples - 1) / kHopSamples;
    std::vector<float> input(hops * kHopSamples, 0.0f);
    const sf_count_t got = sf_readf_float(in.get(), input.data(), info.frames);
    if (got != info.frames) {
        std::fprintf(stderr, "%s: short read\n", files[0].c_str());
        return 1;
    }

    auto model = base.empty() ? DpdfNet::create(variant) : DpdfNet::create_in(base, variant);
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().c_str());
        return 1;
    }
    std::vector<float> output(input.size(), 0.0f);
    double total_ms = 0.0;
    double longest_ms = 0.0;
    for (std::size_t h = 0; h < hops; ++h) {
        const float* hop_in = input.data() + h * kHopSamples;
        float* hop_out = output.data() + h * kHopSamples;
        const auto start = std::chrono::steady_clock::now();
        auto done = model->process(hop_in, kHopSamples, hop_out, kHopSamples);
        const auto end = std::chrono::steady_clock::now();
        if (!done) {
            std::fprintf(stderr, "hop %zu: %s\n", h, done.error().c_str());
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        total_ms += ms;
        longest_ms = std::max(longest_ms, ms);
    }

    const auto written = quorvane::sys::write_float_wav(
        files[1], std::span<const float>(output).subspan(kModelLatency, frames), kSampleRate);
    if (!written) {
        std::fprintf(stderr, "cannot write %s: %s\n", files[1].c_str(), written.error().c_str());
        return 1;
    }
    std::printf("model=%d name=\"%s\" hops=%zu mean_hop_ms=%.4f max_hop_ms=%.4f\n", variant,
                quorvane::dpdfnet::model_name(variant), hops,
                hops > 0 ? total_ms / static_cast<double>(hops) : 0.0, longest_ms);
    return 0;
}
