// The two denoiser models of a pipeline: runs the active one on every hop and, when the other is
// requested, warms it up unheard and then crossfades to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dpdfnet.h"
#include "options.h"
#include "result.h"

namespace quorvane::selectable_denoiser {

inline constexpr std::uint64_t kWarmupHops = 100;
inline constexpr std::uint64_t kCrossfadeSamples = 9600;

class SelectableDenoiser {
  public:
    // Takes both models (index 0 = DPDFNet8, index 1 = DPDFNet2); `active` is 0 or 1.
    SelectableDenoiser(dpdfnet::DpdfNet model0, dpdfnet::DpdfNet model1, int active);

    // Loads both models from the resource directory with `active` as the heard model.
    static Result<SelectableDenoiser> create(int active);

    // One hop (the pipeline passes 480 and 480).
    Result<void> process(const float* input, std::size_t input_len, float* output,
                         std::size_t output_len);

    int active() const { return active_; }
    int requested() const { return requested_; }
    bool transitioning() const { return requested_ != active_; }
    std::uint64_t warmup_hops() const { return warmup_hops_; }
    std::uint64_t crossfade_position() const { return crossfade_position_; }

    // Starts a transition to `model` (100 warm-up hops, then a 9600-sample crossfade). Only made
    // while steady; a request during a transition, or for the active model, is ignored.
    void request(int model);

    // Ends a transition at once; the active model stays.
    void cancel_transition();

    // Resets both streaming models to their initial state.
    void reset_models();

    dpdfnet::DpdfNet& model(int index) { return models_[index == 0 ? 0 : 1]; }

  private:
    std::array<float, dpdfnet::kHopSamples> scratch_{};
    std::uint64_t warmup_hops_ = 0;
    std::uint64_t crossfade_position_ = 0;
    std::array<dpdfnet::DpdfNet, 2> models_;
    int active_ = 0;
    int requested_ = 0;
};

// The choice between the two models, made after every hop. "quality" and "efficient" name the
// model; "auto" moves to the efficient model after 200 steady hops whose load average (1.0 = a
// whole 10 ms hop) is at or above 0.7, or after 100 under power pressure (low-power mode or a
// serious thermal state), and back to quality no earlier than 3000 hops after the switch and only
// after 3000 steady hops in a row below 0.32 without pressure. Hops that are muted, disabled or
// inside a transition leave the figures alone.
class ModelControl {
  public:
    enum Model : std::uint8_t { Quality = 0, Efficient = 1 };

    struct Denoiser {
        int active;
        int requested;
    };
    // Runs after one hop that took hop_ms; returns the model to request from a steady denoiser
    // whose active model differs from the chosen one, or nothing.
    std::optional<int> after_hop(double hop_ms, const options::ProcessingOptions& options,
                                 Denoiser denoiser, bool pressure = false);

    int chosen() const { return chosen_; }
    float load_average() const { return load_average_; }

  private:
    int chosen_ = Quality;
    std::uint64_t hops_since_switch_ = 3000;
    std::uint64_t high_load_run_ = 0;
    std::uint64_t low_load_run_ = 0;
    float load_average_ = 0.0f;

    void choose(int model);
};

}  // namespace quorvane::selectable_denoiser
