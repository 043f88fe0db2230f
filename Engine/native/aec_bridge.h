// The echo canceller bridge: one WebRTC audio processing instance running AEC3 on mono 48 kHz
// frames of 480 samples. Plain functions with integer result codes; no exception leaves them.
#pragma once

#include <cstdint>

#define WEBRTC_AEC_ERR_ARGUMENT (-100)
#define WEBRTC_AEC_ERR_EXCEPTION (-101)

extern "C" {

// Opaque: the processing instance, its stream configuration and a render scratch frame.
struct WebrtcAec;

// Statistics as the library reports them; NaN (or -1 for delay_ms) where it has none.
struct WebrtcAecStats {
    double echo_return_loss;
    double echo_return_loss_enhancement;
    double residual_echo_likelihood;
    std::int32_t delay_ms;
};

// A new handle, or null on any failure.
WebrtcAec* tv_aec_create(void);

// Re-initialises the canceller as if freshly created.
int tv_aec_reset(WebrtcAec* aec);

// One frame: render (the speaker reference) and capture (the microphone), 480 samples each, every
// sample finite and within [-1, 1]; delay_ms in 0..500. On success out holds the echo-cancelled
// capture. A refused frame leaves the canceller and out untouched.
int tv_aec_process(WebrtcAec* aec, const float* render, const float* capture, float* out,
                   std::int32_t delay_ms);

int tv_aec_get_stats(WebrtcAec* aec, WebrtcAecStats* out);

// Null is ignored.
void tv_aec_destroy(WebrtcAec* aec);

// The delay, in samples at 48 kHz, of the processed capture against its input.
std::uint32_t tv_aec_algorithmic_delay_samples(void);

}  // extern "C"
