/*
 * Wraps one WebRTC AudioProcessing instance behind plain C functions that return integer codes.
 * The instance does echo cancellation only, using the AEC3 canceller from EchoFactory.
 * tv_aec_create builds and initialises it for mono 48 kHz. Each tv_aec_process call then feeds one
 * 480-sample render frame, sets the delay, and cancels the matching capture frame, in that order.
 * Frames are checked before the library sees them, and every library call runs inside try blocks
 * so that no exception crosses the C boundary.
 */
#include "aec_bridge.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "aec_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kRate = 48000;
// 480 samples at 48000 Hz is 10 ms, the frame length the library handles per call.
constexpr std::size_t kFrame = 480;
constexpr std::int32_t kMaxDelayMs = 500;
// Where a capture impulse comes out of the canceller with a silent render: its largest tap, and
// the lag at which white noise correlates best (the band-split filters spread it over a few taps).
constexpr std::uint32_t kAlgorithmicDelaySamples = 430;

// Gives every stream slot (capture in and out, render in and out) the same mono 48 kHz layout.
webrtc::ProcessingConfig processing_config(const webrtc::StreamConfig& stream) {
    webrtc::ProcessingConfig config;
    for (auto& slot : config.streams) {
        slot = stream;
    }
    return config;
}

// Echo cancellation only: no noise suppression, no gain control, no high-pass filter. Every
// field is written so that the instance does not depend on the library's defaults.
webrtc::AudioProcessing::Config processing_settings() {
    webrtc::AudioProcessing::Config c;
    c.pipeline.maximum_internal_processing_rate = 48000;
    c.pipeline.multi_channel_render = false;
    c.pipeline.multi_channel_capture = false;

    c.pre_amplifier.enabled = false;
    c.pre_amplifier.fixed_gain_factor = 1.0f;

    c.capture_level_adjustment.enabled = false;
    c.capture_level_adjustment.pre_gain_factor = 1.0f;
    c.capture_level_adjustment.post_gain_factor = 1.0f;
    c.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
    c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;

    c.high_pass_filter.enabled = false;
    c.high_pass_filter.apply_in_full_band = true;

    // Echo cancellation is the only enabled stage. Because of the factory set in tv_aec_create, it
    // runs EchoFactory's tuned EchoCanceller3.
    c.echo_canceller.enabled = true;
    c.echo_canceller.mobile_mode = false;
    c.echo_canceller.export_linear_aec_output = false;
    c.echo_canceller.enforce_high_pass_filtering = false;

    c.noise_suppression.enabled = false;
    c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
    c.noise_suppression.analyze_linear_aec_output_when_available = false;

    c.transient_suppression.enabled = false;

    auto& agc1 = c.gain_controller1;
    agc1.enabled = false;
    agc1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
    agc1.target_level_dbfs = 3;
    agc1.compression_gain_db = 9;
    agc1.enable_limiter = true;
    auto& analog = agc1.analog_gain_controller;
    analog.enabled = true;
    analog.startup_min_volume = 0;
    analog.clipped_level_min = 70;
    analog.enable_digital_adaptive = true;
    analog.clipped_level_step = 15;
    analog.clipped_ratio_threshold = 0.1f;
    analog.clipped_wait_frames = 300;
    auto& predictor = analog.clipping_predictor;
    predictor.enabled = false;
    predictor.mode = webrtc::AudioProcessing::Config::GainController1::AnalogGainController::
        ClippingPredictor::kClippingEventPrediction;
    predictor.window_length = 5;
    predictor.reference_window_length = 5;
    predictor.reference_window_delay = 5;
    predictor.clipping_threshold = -1.0f;
    predictor.crest_factor_margin = 3.0f;
    predictor.use_predicted_step = true;

    auto& agc2 = c.gain_controller2;
    agc2.enabled = false;
    agc2.adaptive_digital.enabled = false;
    agc2.adaptive_digital.headroom_db = 5.0f;
    agc2.adaptive_digital.max_gain_db = 50.0f;
    agc2.adaptive_digital.initial_gain_db = 15.0f;
    agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
    agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
    agc2.fixed_digital.gain_db = 0.0f;
    return c;
}

// The library writes its log to stderr unless told otherwise; the engine has its own reporting.
void silence_library_log() {
    static std::once_flag once;
    // call_once sets the level a single time, even when several handles are created at once.
    std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

bool frame_ok(const float* samples) {
    for (std::size_t i = 0; i < kFrame; ++i) {
        const float s = samples[i];
        if (!std::isfinite(s) || std::fabs(s) > 1.0f) {
            return false;
        }
    }
    return true;
}

// A missing statistic becomes NaN, so callers can tell "no value yet" from a real 0.
double or_nan(const absl::optional<double>& value) {
    return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

struct WebrtcAec {
    rtc::scoped_refptr<webrtc::AudioProcessing> processing;
    webrtc::StreamConfig stream{kRate, 1};
    // Output buffer for the render frame that ProcessReverseStream writes, kFrame samples on one
    // channel.
    std::array<float, kFrame> scratch{};
};

extern "C" {

WebrtcAec* tv_aec_create(void) {
    // The unique_ptr frees the handle on every early return or exception. release() passes
    // ownership to the caller only after full success.
    std::unique_ptr<WebrtcAec> aec;
    try {
        silence_library_log();
        aec = std::make_unique<WebrtcAec>();
        aec->scratch.fill(0.0f);
        webrtc::AudioProcessingBuilder builder;
        // The factory is given to the builder before Create, so the instance's echo canceller
        // comes from EchoFactory::Create.
        builder.SetEchoControlFactory(std::make_unique<quorvane::aec::EchoFactory>());
        aec->processing = builder.Create();
        if (!aec->processing) {
            return nullptr;
        }
        // Settings are applied first; Initialize then sets the stream formats. A non-zero code
        // from Initialize fails the whole creation.
        aec->processing->ApplyConfig(processing_settings());
        aec->scratch.fill(0.0f);
        if (aec->processing->Initialize(processing_config(aec->stream)) != 0) {
            return nullptr;  // dropping the handle releases the instance
        }
        return aec.release();
    } catch (...) {
        return nullptr;
    }
}

int tv_aec_reset(WebrtcAec* aec) {
    if (aec == nullptr || !aec->processing) {
        return WEBRTC_AEC_ERR_ARGUMENT;
    }
    try {
        aec->scratch.fill(0.0f);
        // Initialising again with the same format starts the canceller over. The library's code is
        // returned unchanged.
        return aec->processing->Initialize(processing_config(aec->stream));
    } catch (...) {
        return WEBRTC_AEC_ERR_EXCEPTION;
    }
}

int tv_aec_process(WebrtcAec* aec, const float* render, const float* capture, float* out,
                   std::int32_t delay_ms) {
    if (aec == nullptr || !aec->processing || render == nullptr || capture == nullptr ||
        out == nullptr || static_cast<std::uint32_t>(delay_ms) > kMaxDelayMs) {
        return WEBRTC_AEC_ERR_ARGUMENT;
    }
    if (!frame_ok(render) || !frame_ok(capture)) {
        return WEBRTC_AEC_ERR_ARGUMENT;
    }
    try {
        const float* render_channels[1] = {render};
        float* scratch_channels[1] = {aec->scratch.data()};
        // Render goes first, so the canceller has the reference before it sees the capture that
        // holds its echo.
        int code = aec->processing->ProcessReverseStream(render_channels, aec->stream, aec->stream,
                                                         scratch_channels);
        if (code != 0) {
            return code;
        }
        // The delay is set on every frame, just before the ProcessStream call that uses it.
        code = aec->processing->set_stream_delay_ms(delay_ms);
        if (code != 0) {
            return code;
        }
        const float* capture_channels[1] = {capture};
        float* out_channels[1] = {out};
        return aec->processing->ProcessStream(capture_channels, aec->stream, aec->stream,
                                              out_channels);
    } catch (...) {
        return WEBRTC_AEC_ERR_EXCEPTION;
    }
}

int tv_aec_get_stats(WebrtcAec* aec, WebrtcAecStats* out) {
    if (aec == nullptr || !aec->processing || out == nullptr) {
        return WEBRTC_AEC_ERR_ARGUMENT;
    }
    try {
        const webrtc::AudioProcessingStats stats = aec->processing->GetStatistics();
        out->echo_return_loss = or_nan(stats.echo_return_loss);
        out->echo_return_loss_enhancement = or_nan(stats.echo_return_loss_enhancement);
        out->residual_echo_likelihood = or_nan(stats.residual_echo_likelihood);
        // Example: a reported delay of 12 ms comes out as 12; a missing one comes out as -1.
        out->delay_ms = stats.delay_ms ? *stats.delay_ms : -1;
        return 0;
    } catch (...) {
        return WEBRTC_AEC_ERR_EXCEPTION;
    }
}

void tv_aec_destroy(WebrtcAec* aec) {
    if (aec == nullptr) {
        return;
    }
    aec->processing = nullptr;  // drops our reference; the instance goes with its last one
    delete aec;
}

// A constant that needs no handle, so it can be read before any canceller is created.
std::uint32_t tv_aec_algorithmic_delay_samples(void) {
    return kAlgorithmicDelaySamples;
}

}  // extern "C"
