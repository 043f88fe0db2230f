/*
 * Switches between two streaming models without a gap. process always runs the active model into
 * the output. While another model is requested, process also runs that model into scratch: its
 * output is discarded for the warm-up hops, then blended into the output over kCrossfadeSamples,
 * and then that model becomes active. ModelControl picks the wanted model after each hop and hands
 * it back only while the denoiser is steady, for the caller to pass to request.
 */
#include "selectable_denoiser.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvane::selectable_denoiser {

// Any value other than 1 becomes 0. requested_ starts equal to active_, so the denoiser starts
// steady.
SelectableDenoiser::SelectableDenoiser(dpdfnet::DpdfNet model0, dpdfnet::DpdfNet model1, int active)
    : models_{std::move(model0), std::move(model1)},
      active_(active == 1 ? 1 : 0),
      requested_(active_) {}

// A failure loading model 0 returns at once, so model 1 is not loaded.
Result<SelectableDenoiser> SelectableDenoiser::create(int active) {
    auto model0 = dpdfnet::DpdfNet::create(0);
    if (!model0) {
        return err(model0.error());
    }
    auto model1 = dpdfnet::DpdfNet::create(1);
    if (!model1) {
        return err(model1.error());
    }
    return SelectableDenoiser(std::move(*model0), std::move(*model1), active);
}

Result<void> SelectableDenoiser::process(const float* input, std::size_t input_len, float* output,
                                         std::size_t output_len) {
    if (auto done = models_[active_].process(input, input_len, output, output_len); !done) {
        return done;
    }
    if (requested_ == active_) {
        return {};
    }
    // This runs on every transition hop, warm-up included, so the incoming model's streaming state
    // follows the same input as the heard one.
    if (auto done = models_[requested_].process(input, input_len, scratch_.data(), scratch_.size());
        !done) {
        return done;
    }
    if (warmup_hops_ > 0) {
        --warmup_hops_;
        return {};
    }
    // The weight rises by one step per sample, before it is used. With 480-sample hops, the
    // crossfade ends after 20 hops, and at position 4800 the output is half each model.
    const std::size_t count = std::min(output_len, dpdfnet::kHopSamples);
    for (std::size_t i = 0; i < count; ++i) {
        ++crossfade_position_;
        const float w = std::min(
            static_cast<float>(crossfade_position_) / static_cast<float>(kCrossfadeSamples), 1.0f);
        output[i] = output[i] + w * (scratch_[i] - output[i]);
    }
    // At this point the weight has reached 1, so this hop already ended fully on the new model.
    if (crossfade_position_ >= kCrossfadeSamples) {
        active_ = requested_;
        warmup_hops_ = 0;
        crossfade_position_ = 0;
    }
    return {};
}

void SelectableDenoiser::request(int model) {
    model = model == 1 ? 1 : 0;
    if (requested_ != active_ || model == active_) {
        return;
    }
    requested_ = model;
    warmup_hops_ = kWarmupHops;
    crossfade_position_ = 0;
}

void SelectableDenoiser::cancel_transition() {
    requested_ = active_;
    warmup_hops_ = 0;
    crossfade_position_ = 0;
}

void SelectableDenoiser::reset_models() {
    models_[0].reset();
    models_[1].reset();
}

void ModelControl::choose(int model) {
    chosen_ = model;
    high_load_run_ = 0;
    low_load_run_ = 0;
    hops_since_switch_ = 0;
}

std::optional<int> ModelControl::after_hop(double hop_ms, const options::ProcessingOptions& options,
                                           Denoiser denoiser, bool pressure) {
    const bool steady = denoiser.requested == denoiser.active;
    const auto saturating_inc = [](std::uint64_t& n) {
        if (n != UINT64_MAX) {
            ++n;
        }
    };
    if (options.performance_mode == options::PerformanceMode::Auto) {
        const bool eligible = options.enabled && !options.muted && steady;
        // A load of 1.0 means a 10 ms hop. An 8 ms hop gives 0.8, which moves an average of 0.5 to
        // 0.503.
        const float load = static_cast<float>(hop_ms) / 10.0f;
        if (eligible && std::isfinite(load) && load >= 0.0f) {
            load_average_ += (std::min(load, 10.0f) - load_average_) * 0.01f;
            saturating_inc(hops_since_switch_);
            if (load_average_ >= 0.7f || pressure) {
                saturating_inc(high_load_run_);
            } else {
                high_load_run_ = 0;
            }
            if (load_average_ < 0.32f && !pressure) {
                saturating_inc(low_load_run_);
            } else {
                low_load_run_ = 0;
            }
            // Pressure counts as a high-load hop. Under pressure a switch comes after 100 such
            // hops, otherwise after 200.
            if (chosen_ == Quality &&
                ((high_load_run_ >= 100 && pressure) || high_load_run_ >= 200)) {
                choose(Efficient);
            } else if (chosen_ == Efficient && hops_since_switch_ >= 3000 &&
                       low_load_run_ >= 3000) {
                choose(Quality);
            }
        }
    } else {
        // choose is called only on a change, so the counters are not reset on every hop.
        const int wanted =
            options.performance_mode == options::PerformanceMode::Efficient ? Efficient : Quality;
        if (wanted != chosen_) {
            choose(wanted);
        }
    }
    // No request is made while a transition is running.
    if (steady && denoiser.active != chosen_) {
        return chosen_;
    }
    return std::nullopt;
}

}  // namespace quorvane::selectable_denoiser
