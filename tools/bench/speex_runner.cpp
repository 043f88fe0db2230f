// Runs the speexdsp preprocessor (noise suppression only) over a 48 kHz WAV file, in 480-sample
// hops, for the denoiser benchmark. Usage: quorvane-bench-speex IN.wav OUT.wav [SUPPRESS_DB]
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_wav.h"

using namespace quorvane::bench;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s IN.wav OUT.wav [NOISE_SUPPRESS_DB]\n", argv[0]);
        return 2;
    }
    std::vector<float> in;
    std::string error;
    if (!read_mono_48k(argv[1], in, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The state is sized to one hop, so every speex_preprocess_run call must be given exactly kHop
    // samples at 48 kHz.
    SpeexPreprocessState* st = speex_preprocess_state_init(static_cast<int>(kHop), kRate);
    int on = 1, off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // Only the denoiser stays on: with AGC and dereverberation off, noise suppression is the only
    // change made to the signal.
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    if (argc == 4) {
        int db = std::atoi(argv[3]);
        speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
    }

    std::vector<float> out(in.size(), 0.0f);
    spx_int16_t frame[kHop];
    HopTimer timer;
    // Only whole hops are processed, and a trailing partial hop stays silent in out; for example,
    // 1000 input samples give two hops, and samples 960..999 are written as zero.
    for (std::size_t pos = 0; pos + kHop <= in.size(); pos += kHop) {
        for (std::size_t i = 0; i < kHop; ++i) {
            // Samples are scaled to 16-bit, rounded and clamped, so 1.0 becomes 32768 and is
            // clipped to 32767, and -1.0 stays -32768.
            const float v = std::round(in[pos + i] * 32768.0f);
            frame[i] = static_cast<spx_int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
        }
        // The timer covers only the preprocessor call, leaving out the conversions before and
        // after it.
        timer.start();
        speex_preprocess_run(st, frame);
        timer.stop();
        for (std::size_t i = 0; i < kHop; ++i) out[pos + i] = static_cast<float>(frame[i]) / 32768.0f;
    }
    speex_preprocess_state_destroy(st);
    if (!write_mono_48k(argv[2], out, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    timer.print("speexdsp");
    return 0;
}
