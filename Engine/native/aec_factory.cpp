/*
 * Supplies the echo canceller for the audio processing instance: a fixed AEC3 configuration,
 * validated on every Create, and an EchoCanceller3 built for the requested rate and channel
 * counts. If any check fails, Create returns null instead of a canceller.
 */
#include "aec_factory.h"

#include "modules/audio_processing/aec3/echo_canceller3.h"

namespace quorvane::aec {

webrtc::EchoCanceller3Config tuned_config() {
    webrtc::EchoCanceller3Config config;
    // Filter lengths and the values below replace the library defaults; every other field keeps
    // its default.
    config.filter.refined.length_blocks = 32;
    config.filter.coarse.length_blocks = 32;
    config.filter.refined_initial.length_blocks = 16;
    config.filter.coarse_initial.length_blocks = 16;
    config.filter.enable_coarse_filter_output_usage = false;
    config.ep_strength.default_gain = 0.03f;
    auto& tuning = config.suppressor.nearend_tuning;
    tuning.mask_lf.enr_transparent = 2.0f;
    tuning.mask_lf.enr_suppress = 3.0f;
    tuning.mask_lf.emr_transparent = 0.5f;
    tuning.mask_hf.enr_transparent = 0.5f;
    tuning.mask_hf.enr_suppress = 0.7f;
    tuning.mask_hf.emr_transparent = 0.5f;
    config.suppressor.dominant_nearend_detection.snr_threshold = 10.0f;
    config.suppressor.dominant_nearend_detection.trigger_threshold = 4;
    config.suppressor.conservative_hf_suppression = true;
    return config;
}

std::unique_ptr<webrtc::EchoControl> EchoFactory::Create(int sample_rate_hz,
                                                         int num_render_channels,
                                                         int num_capture_channels) {
    webrtc::EchoCanceller3Config config = tuned_config();
    // Validate clamps out-of-range fields in place and returns false when it changed something. A
    // false result refuses the canceller rather than running with an altered configuration.
    if (!webrtc::EchoCanceller3Config::Validate(&config)) {
        return nullptr;
    }
    // Non-positive rates or channel counts return null before the size_t casts below, which would
    // turn them into huge values.
    if (sample_rate_hz <= 0 || num_render_channels <= 0 || num_capture_channels <= 0) {
        return nullptr;
    }
    return std::make_unique<webrtc::EchoCanceller3>(config, absl::nullopt, sample_rate_hz,
                                                    static_cast<size_t>(num_render_channels),
                                                    static_cast<size_t>(num_capture_channels));
}

}  // namespace quorvane::aec
