// Runs WebRTC's audio processing module with only noise suppression enabled (highest level) over a
// 48 kHz WAV file in 10 ms frames, for the denoiser benchmark.
// Usage: quorvane-bench-webrtc-ns IN.wav OUT.wav [LEVEL]
//   LEVEL: 0 low, 1 moderate, 2 high, 3 very high (default), "off" for a pass through the module.
#include <modules/audio_processing/include/audio_processing.h>

#include <cstdio>
#include <cstring>

#include "bench_wav.h"

using namespace quorvane::bench;

int main(int argc, char** argv) {
    using Level = webrtc::AudioProcessing::Config::NoiseSuppression::Level;
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s IN.wav OUT.wav [0|1|2|3|off]\n", argv[0]);
        return 2;
    }
    bool enabled = true;
    Level level = Level::kVeryHigh;
    // The optional third argument must be "off" or a single digit from 0 to 3; anything else, such
    // as "4" or "12", gives exit code 2 before any file is read.
    if (argc == 4) {
        if (std::strcmp(argv[3], "off") == 0) {
            // With "off" the module is still created and every frame still passes through it, now
            // with no stage enabled, which gives a pass-through baseline for the timing.
            enabled = false;
        } else if (argv[3][0] >= '0' && argv[3][0] <= '3' && argv[3][1] == '\0') {
            // The digit is converted straight to the level enum's value.
            level = static_cast<Level>(argv[3][0] - '0');
        } else {
            std::fprintf(stderr, "level must be 0, 1, 2, 3 or off\n");
            return 2;
        }
    }
    std::vector<float> in;
    std::string error;
    if (!read_mono_48k(argv[1], in, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    webrtc::AudioProcessing::Config config;
    // Every other stage is switched off explicitly, so noise suppression alone can change the
    // signal and the measured time.
    config.pipeline.multi_channel_capture = false;
    config.high_pass_filter.enabled = false;
    config.echo_canceller.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    config.transient_suppression.enabled = false;
    config.noise_suppression.enabled = enabled;
    config.noise_suppression.level = level;
    // The builder applies the configuration at creation; a null result means no module, and the
    // run stops before any processing.
    rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
    if (!apm) {
        std::fprintf(stderr, "cannot create the WebRTC audio processing module\n");
        return 1;
    }
    // Input and output share one 48 kHz mono stream description, and each call hands over one
    // kHop-sample frame.
    const webrtc::StreamConfig stream(kRate, 1);
    std::vector<float> out(in.size(), 0.0f);
    float frame[kHop];
    HopTimer timer;
    // Whole hops only, as in the other runner: samples after the last full hop stay zero in out.
    for (std::size_t pos = 0; pos + kHop <= in.size(); pos += kHop) {
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + kHop), frame);
        float* channels[1] = {frame};
        timer.start();
        // Processing happens in place: the same one-channel pointer array serves as source and
        // destination, so frame holds the processed hop once the call returns.
        const int rc = apm->ProcessStream(channels, stream, stream, channels);
        timer.stop();
        // A frame that fails aborts the run before the output file is written, so no partial
        // result is left behind.
        if (rc != webrtc::AudioProcessing::kNoError) {
            std::fprintf(stderr, "ProcessStream failed (%d)\n", rc);
            return 1;
        }
        std::copy(frame, frame + kHop, out.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    if (!write_mono_48k(argv[2], out, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    timer.print("webrtc-ns");
    return 0;
}
