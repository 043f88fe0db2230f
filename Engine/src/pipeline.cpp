/*
 * Runs each hop of microphone audio through the chain, and builds the chain from the options.
 * create checks the options, loads the denoiser, builds the optional dereverb and voice isolation
 * stages and sets the starting mix state. process then takes the hop through voice isolation,
 * dereverb, the dry delay ring, the denoiser crossfade, studio voice and the output fade. The
 * gains, settle count and reset flags carry across hops and decide when the denoiser restarts, how
 * long its output is held back and how wet and dry are blended.
 */
#include "pipeline.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "voice_isolation.h"

namespace quorvane::pipeline {

namespace {

// Per-sample step of every gain ramp: a full 0-to-1 ramp takes 960 samples, two 480-sample hops
// (20 ms at 48 kHz).
constexpr float kMixStep = 1.0f / 960.0f;

}  // namespace

// Loads the enrolled speaker's stage and returns it behind the abstract stage interface; a load
// error's text passes through unchanged.
Result<std::unique_ptr<VoiceIsolationStage>> build_voice_isolation(
    const std::string& enrollment_path) {
    auto stage = voice_isolation::VoiceIsolation::from_enrollment(enrollment_path);
    if (!stage) {
        return err(stage.error());
    }
    return std::unique_ptr<VoiceIsolationStage>(std::move(*stage));
}

Pipeline::Pipeline(selectable_denoiser::SelectableDenoiser denoiser,
                   std::unique_ptr<dereverb::RoomDereverb> dereverb,
                   std::unique_ptr<VoiceIsolationStage> voice_isolation,
                   options::StudioVoiceProfile profile)
    : dereverb_(std::move(dereverb)),
      voice_isolation_(std::move(voice_isolation)),
      denoiser_(std::move(denoiser)),
      studio_voice_(std::make_unique<studio_voice::StudioVoice>(profile)) {}

Result<Pipeline> Pipeline::create(const options::ProcessingOptions& options) {
    return create(options, &build_voice_isolation);
}

Result<Pipeline> Pipeline::create(const options::ProcessingOptions& options,
                                  VoiceIsolationBuilder build) {
    using options::PerformanceMode;
    // Checked before any model loads, so this rejected combination costs no loading work.
    if (options.voice_isolation_enabled && options.performance_mode != PerformanceMode::Efficient) {
        return err("Voice isolation requires Efficient processing on this build");
    }
    // Index 1 runs first for Efficient; Quality and Auto both start on index 0.
    const int active = options.performance_mode == PerformanceMode::Efficient ? 1 : 0;
    // Loads model 0, then model 1; either's error text is the pipeline's.
    auto denoiser = selectable_denoiser::SelectableDenoiser::create(active);
    if (!denoiser) {
        return err(denoiser.error());
    }
    std::unique_ptr<dereverb::RoomDereverb> dereverb;
    if (options.room_reverb_enabled) {
        dereverb = std::make_unique<dereverb::RoomDereverb>();
    }
    std::unique_ptr<VoiceIsolationStage> voice_isolation;
    if (options.voice_isolation_enabled) {
        // An empty path is rejected only after the denoiser has loaded; a non-empty one goes to
        // the supplied builder.
        if (options.enrollment_path.empty()) {
            return err("Choose a clean voice recording before enabling voice isolation");
        }
        auto stage = build(options.enrollment_path);
        if (!stage) {
            return err(stage.error());
        }
        voice_isolation = std::move(*stage);
    }

    Pipeline pipeline(std::move(*denoiser), std::move(dereverb), std::move(voice_isolation),
                      options.studio_voice_profile);

    // A muted or disabled start is fully dry and leaves the denoiser reset to the first active
    // hop; only muting also starts the output fade at zero.
    const bool inactive = options.muted || !options.enabled;
    pipeline.wet_gain_ = inactive ? 0.0f : 1.0f;
    pipeline.output_gain_ = options.muted ? 0.0f : 1.0f;
    pipeline.denoiser_needs_reset_ = inactive;
    pipeline.muted_reset_done_ = false;
    pipeline.settle_samples_ = 0;
    pipeline.neural_inference_calls_ = 0;
    pipeline.bypass_hops_ = 0;
    return pipeline;
}

void Pipeline::clear_dry_path() {
    dry_delay_.fill(0.0f);
    dry_position_ = 0;
}

void Pipeline::reset_denoiser() {
    denoiser_.reset_models();
    denoiser_.cancel_transition();
}

Result<void> Pipeline::process(std::span<const float, kHopSamples> input,
                               std::span<float, kHopSamples> output,
                               const options::ProcessingOptions& options) {
    // Checked before any state changes, so a rejected hop leaves the chain as it was.
    for (float v : input) {
        if (!std::isfinite(v)) {
            return err("Non-finite microphone input");
        }
    }

    // Muted hops output silence; the stages and dry ring reset once per muted stretch, and the
    // denoiser reset waits for the next unmuted hop.
    if (options.muted) {
        if (!muted_reset_done_) {
            studio_voice_->reset();
            if (dereverb_) {
                dereverb_->reset();
            }
            if (voice_isolation_ && !voice_isolation_->reset()) {
                return err("Voice isolation reset failed");
            }
            clear_dry_path();
            muted_reset_done_ = true;
        }
        std::fill(output.begin(), output.end(), 0.0f);
        wet_gain_ = 0.0f;
        denoiser_needs_reset_ = true;
        ++bypass_hops_;
        return {};
    }
    muted_reset_done_ = false;

    // Copied first because input may share memory with output, which the denoiser overwrites.
    std::copy(input.begin(), input.end(), work_.begin());
    if (voice_isolation_) {
        if (auto r = voice_isolation_->process(work_, stage_output_); !r) {
            return r;
        }
        // Each stage writes to stage_output_ and the result is copied back, so the next stage
        // always reads work_.
        work_ = stage_output_;
    }
    if (dereverb_) {
        if (auto r = dereverb_->process(work_, stage_output_); !r) {
            return r;
        }
        work_ = stage_output_;
    }

    // Read before write: a sample stored in a slot comes back when the position returns there,
    // 2400 samples later.
    for (std::size_t i = 0; i < kHopSamples; ++i) {
        dry_[i] = dry_delay_[dry_position_];
        dry_delay_[dry_position_] = work_[i];
        dry_position_ = dry_position_ + 1 == kDryDelaySamples ? 0 : dry_position_ + 1;
    }

    // Bypass starts only once the wet signal has faded out; while wet_gain_ is above 0 the
    // denoiser keeps running with target 0.
    if (!options.enabled && wet_gain_ == 0.0f) {
        std::copy(dry_.begin(), dry_.end(), output.begin());
        denoiser_needs_reset_ = true;
        ++bypass_hops_;
    } else {
        // After a bypass or mute the denoiser restarts and is held at zero weight for
        // settle_length samples, e.g. 2400 + 544 = 2944 with dereverb: at 480 per hop, seven hops
        // run with target 0.
        if (denoiser_needs_reset_) {
            reset_denoiser();
            settle_samples_ = settle_length();
            wet_gain_ = 0.0f;
            denoiser_needs_reset_ = false;
        }
        if (auto r = denoiser_.process(work_.data(), kHopSamples, output.data(), kHopSamples); !r) {
            return r;
        }
        ++neural_inference_calls_;

        float target;
        if (settle_samples_ > 0) {
            settle_samples_ -= std::min<std::uint64_t>(settle_samples_, kHopSamples);
            target = 0.0f;
        } else {
            target = options.enabled ? 1.0f : 0.0f;
        }
        // wet_gain_ moves at most kMixStep per sample toward target, so a switch crossfades over
        // 960 samples.
        for (std::size_t i = 0; i < kHopSamples; ++i) {
            wet_gain_ += std::clamp(target - wet_gain_, -kMixStep, kMixStep);
            const float y = output[i] * wet_gain_ + dry_[i] * (1.0f - wet_gain_);
            output[i] = std::clamp(y, -1.0f, 1.0f);
        }
    }

    studio_voice_->process(output.data(), kHopSamples, options.studio_voice_enabled,
                           options.studio_voice_profile);

    // Only rises: from 0 after a muted create it reaches 1 after 960 samples and stays there.
    for (float& v : output) {
        output_gain_ = std::min(output_gain_ + kMixStep, 1.0f);
        v *= output_gain_;
    }
    return {};
}

Result<void> Pipeline::reset() {
    reset_denoiser();
    studio_voice_->reset();
    if (dereverb_) {
        dereverb_->reset();
    }
    if (voice_isolation_ && !voice_isolation_->reset()) {
        return err("Voice isolation reset failed");
    }
    muted_reset_done_ = false;
    clear_dry_path();
    // When a denoiser reset is still pending, the wet signal stays out and that first active hop
    // sets the settle count again.
    if (denoiser_needs_reset_) {
        wet_gain_ = 0.0f;
    }
    settle_samples_ = 0;
    return {};
}

}  // namespace quorvane::pipeline
