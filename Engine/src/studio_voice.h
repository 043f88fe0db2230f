// Studio voice: four fixed voice characters (equaliser, level control, de-essing, compressor,
// make-up gain, peak limiter) applied in place to the cleaned microphone, with an enable fade,
// an enable hold and a warmed-up crossfade between profiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio_format.h"
#include "options.h"

namespace quorvane::studio_voice {

using options::StudioVoiceProfile;

inline constexpr double kSampleRate = kProcessingRate;
inline constexpr std::size_t kBlockSamples = kProcessingHop;
inline constexpr std::size_t kEnableHoldSamples = 960;
inline constexpr std::size_t kWarmupSamples = 960;
inline constexpr std::uint64_t kCrossfadeSamples = 1920;
inline constexpr double kLimiterCeiling = 0.8912509381337456;  // -1 dBFS
inline constexpr double kStudioFixedGain = 1.144194879816986;  // +1.17 dB

// One row of the profile table.
struct ProfileParameters {
    double high_pass_hz;
    double low_shelf_db;  // at 160 Hz
    double peak_hz;
    double peak_db;
    double high_shelf_db;  // at 3500 Hz
    double threshold_dbfs;
    double ratio;
    double knee_db;
    double attack_ms;
    double release_ms;
    double makeup_db;
    double max_deess_db;
    double level_target_dbfs;
    bool level_and_deess;
};

const ProfileParameters& profile_parameters(StudioVoiceProfile profile);

// Transposed direct form II biquad, a0 normalised to 1.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;

    double step(double x);
    void clear() { s1 = s2 = 0.0; }
};

// Audio EQ Cookbook designs at 48 kHz.
Biquad design_high_pass(double hz, double q);
Biquad design_low_shelf(double hz, double gain_db);   // shelf slope 1
Biquad design_high_shelf(double hz, double gain_db);  // shelf slope 1
Biquad design_peaking(double hz, double q, double gain_db);

// The chain of one profile, with its own dynamic state.
class ProfileProcessor {
  public:
    explicit ProfileProcessor(StudioVoiceProfile profile);

    void process(float* block, std::size_t count, bool enabled);
    void reset();

    double wet_mix() const { return wet_; }
    double level_gain() const { return level_gain_; }
    // The four equaliser filters in series (high-pass, low shelf, peaking, high shelf).
    const std::array<Biquad, 4>& equaliser() const { return eq_; }

  private:
    ProfileParameters params_;
    std::array<Biquad, 4> eq_;
    Biquad band_pass_;  // 6000 Hz de-ess detector
    Biquad low_pass_;   // 4500 Hz splitter
    double c_attack_, c_release_, c_100ms_, c_750ms_, c_150ms_, c_1ms_, c_80ms_;
    double makeup_gain_;
    double level_target_;

    double mean_square_ = 0.0;
    double level_gain_ = 1.0;
    double level_target_gain_ = 1.0;
    double env_full_ = 0.0;
    double env_band_ = 0.0;
    double deess_gain_ = 1.0;
    double deess_target_ = 1.0;
    double comp_env_ = 0.0;
    double comp_gain_ = 1.0;
    double comp_target_ = 1.0;
    double limiter_gain_ = 1.0;
    double wet_ = 0.0;
    std::uint64_t level_hold_ = 0;
    std::uint32_t control_counter_ = 0;
};

class StudioVoice {
  public:
    explicit StudioVoice(StudioVoiceProfile profile);

    // Processes `count` samples in place, in blocks of at most 480.
    void process(float* buffer, std::size_t count, bool enabled, StudioVoiceProfile profile);

    // Back to the initial state; a pending target becomes the active profile.
    void reset();

    StudioVoiceProfile active_profile() const { return static_cast<StudioVoiceProfile>(active_); }
    StudioVoiceProfile target_profile() const { return static_cast<StudioVoiceProfile>(target_); }
    bool switching() const { return switching_; }
    const ProfileProcessor& processor(StudioVoiceProfile profile) const {
        return processors_[static_cast<std::size_t>(profile)];
    }

  private:
    void reset_all_to(std::size_t profile);

    std::size_t active_;
    std::size_t target_;
    std::size_t warmup_ = 0;
    std::uint64_t crossfade_position_ = 0;
    std::size_t enable_hold_ = 0;
    bool switching_ = false;
    std::array<ProfileProcessor, 4> processors_;
    std::array<float, kBlockSamples> scratch_{};
};

}  // namespace quorvane::studio_voice
