// The processing chain: one echo-cancelled 480-sample hop at 48 kHz in, the hop that leaves the
// engine out. Stages in order: voice isolation (optional), room dereverb (optional), the dry-path
// delay, the neural denoiser crossfaded against the dry signal, a clamp, studio voice and the
// output fade-in. It also owns the chain's reaction to `enabled` and `muted`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio_format.h"
#include "dereverb.h"
#include "options.h"
#include "result.h"
#include "selectable_denoiser.h"
#include "studio_voice.h"

namespace quorvane::pipeline {

inline constexpr std::size_t kHopSamples = kProcessingHop;
inline constexpr std::size_t kDryDelaySamples = dpdfnet::kModelDelaySamples;  // 50 ms
inline constexpr std::size_t kDereverbDelaySamples = 544;         // room dereverb's delay
inline constexpr std::size_t kVoiceIsolationDelaySamples = 2748;  // voice isolation's lookahead

// The chain's own delay: the dry-path delay plus that of the optional stages. The settle length
// after a denoiser reset is the same sum; the inference worker and the offline jobs add their
// resampler and echo delays to it.
constexpr std::uint64_t chain_delay_samples(bool dereverb, bool voice_isolation) {
    return kDryDelaySamples + (dereverb ? kDereverbDelaySamples : 0) +
           (voice_isolation ? kVoiceIsolationDelaySamples : 0);
}

// The first stage of the chain, keeping only the enrolled speaker's voice.
class VoiceIsolationStage {
  public:
    virtual ~VoiceIsolationStage() = default;
    virtual Result<void> process(std::span<const float, kHopSamples> input,
                                 std::span<float, kHopSamples> output) = 0;
    virtual Result<void> reset() = 0;
};

using VoiceIsolationBuilder =
    Result<std::unique_ptr<VoiceIsolationStage>> (*)(const std::string& enrollment_path);

// Builds the voice isolation stage from the enrollment recording at `enrollment_path`.
Result<std::unique_ptr<VoiceIsolationStage>> build_voice_isolation(
    const std::string& enrollment_path);

class Pipeline {
  public:
    // Builds the chain for `options`: both denoiser models, the optional stages it asks for,
    // studio voice and the initial mix state.
    static Result<Pipeline> create(const options::ProcessingOptions& options);
    // The same with the voice isolation stage built by `build`.
    static Result<Pipeline> create(const options::ProcessingOptions& options,
                                   VoiceIsolationBuilder build);

    // One hop. `input` is left unchanged (it may be the same memory as `output`).
    Result<void> process(std::span<const float, kHopSamples> input,
                         std::span<float, kHopSamples> output,
                         const options::ProcessingOptions& options);

    // Restarts the stages and the dry path; the counters and the output fade stay.
    Result<void> reset();

    bool has_dereverb() const { return dereverb_ != nullptr; }
    bool has_voice_isolation() const { return voice_isolation_ != nullptr; }
    std::uint64_t settle_length() const {
        return chain_delay_samples(has_dereverb(), has_voice_isolation());
    }
    selectable_denoiser::SelectableDenoiser& denoiser() { return denoiser_; }
    const selectable_denoiser::SelectableDenoiser& denoiser() const { return denoiser_; }

    std::uint64_t neural_inference_calls() const { return neural_inference_calls_; }
    std::uint64_t bypass_hops() const { return bypass_hops_; }
    float wet_gain() const { return wet_gain_; }
    float output_gain() const { return output_gain_; }
    std::uint64_t settle_samples() const { return settle_samples_; }

  private:
    Pipeline(selectable_denoiser::SelectableDenoiser denoiser,
             std::unique_ptr<dereverb::RoomDereverb> dereverb,
             std::unique_ptr<VoiceIsolationStage> voice_isolation,
             options::StudioVoiceProfile profile);

    void clear_dry_path();
    void reset_denoiser();

    // The dry path: a ring holding the last 2400 samples of the stage input.
    std::array<float, kDryDelaySamples> dry_delay_{};
    std::size_t dry_position_ = 0;
    std::array<float, kHopSamples> work_{};
    std::array<float, kHopSamples> stage_output_{};
    std::array<float, kHopSamples> dry_{};

    std::unique_ptr<dereverb::RoomDereverb> dereverb_;
    std::unique_ptr<VoiceIsolationStage> voice_isolation_;
    selectable_denoiser::SelectableDenoiser denoiser_;
    std::unique_ptr<studio_voice::StudioVoice> studio_voice_;

    std::uint64_t settle_samples_ = 0;
    std::uint64_t neural_inference_calls_ = 0;
    std::uint64_t bypass_hops_ = 0;
    float wet_gain_ = 0.0f;
    float output_gain_ = 0.0f;
    bool muted_reset_done_ = false;
    bool denoiser_needs_reset_ = false;
};

}  // namespace quorvane::pipeline
