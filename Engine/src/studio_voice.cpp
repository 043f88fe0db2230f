/*
 * Runs a speech signal in place through one of four fixed processing chains and switches between
 * chains without clicks. Each ProfileProcessor takes its row of kProfiles and builds a four-filter
 * equaliser from it. Per sample it applies level control and de-essing (or a fixed gain), a
 * soft-knee compressor, make-up gain and a peak limiter, then mixes the result with the dry input
 * by a ramped wet amount. StudioVoice keeps one processor per profile and feeds it blocks of at
 * most kBlockSamples. On a profile change it warms the new processor up on the live signal before
 * crossfading to it, and an enable hold keeps processing briefly after disabling so the wet mix
 * can fade out.
 */
#include "studio_voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane::studio_voice {

namespace {

// Rows are in profile order and are read through profile_index; columns follow the
// ProfileParameters fields. Only the first row has level_and_deess false, so it takes the
// fixed-gain path in process.
constexpr std::array<ProfileParameters, 4> kProfiles{{
    // hp   ls     pk_hz  pk_db    hs     thr    ratio knee att  rel    mk   deess tgt   lvl
    {70.0, 0.342, 500.0, -1.3075, 2.092, -18.0, 2.0, 6.0, 10.0, 50.0, 2.0, 0.0, 0.0, false},
    {70.0, 0.8, 350.0, -1.5, 0.8, -20.0, 1.7, 8.0, 15.0, 120.0, 1.0, 3.0, -24.0, true},
    {60.0, 2.2, 280.0, -2.0, 1.2, -22.0, 3.0, 8.0, 8.0, 140.0, 2.0, 5.0, -23.0, true},
    {100.0, -1.0, 400.0, -2.0, 1.8, -21.0, 2.0, 6.0, 10.0, 100.0, 1.2, 4.0, -24.0, true},
}};

constexpr double kLowShelfHz = 160.0;
constexpr double kHighShelfHz = 3500.0;
constexpr double kPeakQ = 0.8;
constexpr double kButterworthQ = 0.70710678118654752;  // 1/sqrt(2)

constexpr double kLevelFloorRms = 0.005623413251903491;  // -45 dBFS
constexpr std::uint64_t kLevelHoldSamples = 12000;       // 250 ms
constexpr double kLevelGainMin = 0.5011872336272722;     // -6 dB
constexpr double kLevelGainMax = 1.4125375446227544;     // +3 dB
// The level, de-ess and compressor targets are recomputed once every 16 samples, while the
// smoothed gains still move every sample.
constexpr std::uint32_t kControlInterval = 16;

// Any enum value past the table maps to the last row, so the index can never go out of bounds.
std::size_t profile_index(StudioVoiceProfile profile) {
    return std::min<std::size_t>(static_cast<std::size_t>(profile), kProfiles.size() - 1);
}

// Gives exp(-1/(seconds*rate)); values closer to 1 smooth more slowly. At 48 kHz, 1 ms gives
// exp(-1/48) ≈ 0.979.
double one_pole(double seconds) {
    return std::exp(-1.0 / (seconds * kSampleRate));
}

double db_to_gain(double db) {
    return std::pow(10.0, db / 20.0);
}

// Divides by a0 so that step can assume a0 is 1; a0 itself is not stored.
Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    Biquad q;
    q.b0 = b0 / a0;
    q.b1 = b1 / a0;
    q.b2 = b2 / a0;
    q.a1 = a1 / a0;
    q.a2 = a2 / a0;
    return q;
}

Biquad band_pass_detector() {
    Biquad q;
    q.b0 = 0.2275772385642042;
    q.b1 = 0.0;
    q.b2 = -0.2275772385642042;
    q.a1 = -1.09237074510818;
    q.a2 = 0.5448455228715916;
    return q;
}

Biquad low_pass_splitter() {
    Biquad q;
    q.b0 = 0.06049850763094057;
    q.b1 = 0.12099701526188114;
    q.b2 = 0.06049850763094057;
    q.a1 = -1.1939133677205782;
    q.a2 = 0.4359073982443405;
    return q;
}

// e <- c*e + (1-c)*value, with the attack coefficient while the value rises above e.
double follow(double e, double value, double c_up, double c_down) {
    const double c = value > e ? c_up : c_down;
    return c * e + (1.0 - c) * value;
}

}  // namespace

const ProfileParameters& profile_parameters(StudioVoiceProfile profile) {
    return kProfiles[profile_index(profile)];
}

// In transposed direct form II the output uses only the input and s1; both states are then updated
// from x and y.
double Biquad::step(double x) {
    double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    // A non-finite value would poison every later sample, so the state is cleared and this sample
    // comes out silent.
    if (!std::isfinite(y) || !std::isfinite(s1) || !std::isfinite(s2)) {
        s1 = s2 = 0.0;
        return 0.0;
    }
    // Snaps tiny states to zero so that a decaying tail does not linger in slow subnormal numbers.
    if (std::abs(s1) < 1e-24) {
        s1 = 0.0;
    }
    if (std::abs(s2) < 1e-24) {
        s2 = 0.0;
    }
    return y;
}

Biquad design_high_pass(double hz, double q) {
    const double w0 = 2.0 * std::numbers::pi * hz / kSampleRate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    return normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw,
                      1.0 - alpha);
}

// a is 10^(dB/40), the square root of the linear gain, so the full gain_db is reached well below
// hz. With gain_db 0, a is 1, numerator and denominator match, and the filter passes the signal
// unchanged.
Biquad design_low_shelf(double hz, double gain_db) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * hz / kSampleRate;
    const double cw = std::cos(w0);
    // Shelf slope S = 1 reduces the cookbook term sqrt((a + 1/a)(1/S - 1) + 2) to sqrt(2).
    const double alpha = std::sin(w0) / 2.0 * std::sqrt(2.0);  // shelf slope 1
    const double k = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * cw + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                      a * ((a + 1.0) - (a - 1.0) * cw - k), (a + 1.0) + (a - 1.0) * cw + k,
                      -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - k);
}

// Mirrors the low shelf with the cw signs flipped, so the gain applies above hz.
Biquad design_high_shelf(double hz, double gain_db) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * hz / kSampleRate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / 2.0 * std::sqrt(2.0);
    const double k = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * cw + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                      a * ((a + 1.0) + (a - 1.0) * cw - k), (a + 1.0) - (a - 1.0) * cw + k,
                      2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - k);
}

// Sets gain_db at hz with a bandwidth set by q; every profile row has a negative peak gain, so
// each one makes a dip.
Biquad design_peaking(double hz, double q, double gain_db) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * hz / kSampleRate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    return normalised(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw,
                      1.0 - alpha / a);
}

// Members initialise in declaration order, so params_ must stay declared before eq_ and every
// member that reads it. Attack and release are converted from milliseconds to seconds for
// one_pole.
ProfileProcessor::ProfileProcessor(StudioVoiceProfile profile)
    : params_(profile_parameters(profile)),
      eq_{design_high_pass(params_.high_pass_hz, kButterworthQ),
          design_low_shelf(kLowShelfHz, params_.low_shelf_db),
          design_peaking(params_.peak_hz, kPeakQ, params_.peak_db),
          design_high_shelf(kHighShelfHz, params_.high_shelf_db)},
      band_pass_(band_pass_detector()),
      low_pass_(low_pass_splitter()),
      c_attack_(one_pole(params_.attack_ms / 1000.0)),
      c_release_(one_pole(params_.release_ms / 1000.0)),
      c_100ms_(one_pole(0.100)),
      c_750ms_(one_pole(0.750)),
      c_150ms_(one_pole(0.150)),
      c_1ms_(one_pole(0.001)),
      c_80ms_(one_pole(0.080)),
      makeup_gain_(db_to_gain(params_.makeup_db)),
      level_target_(db_to_gain(params_.level_target_dbfs)) {}

// Keeps the coefficients and sets wet_ to 0, so the next enabled block fades in from dry.
void ProfileProcessor::reset() {
    for (auto& f : eq_) {
        f.clear();
    }
    band_pass_.clear();
    low_pass_.clear();
    mean_square_ = 0.0;
    level_gain_ = 1.0;
    level_target_gain_ = 1.0;
    env_full_ = 0.0;
    env_band_ = 0.0;
    deess_gain_ = 1.0;
    deess_target_ = 1.0;
    comp_env_ = 0.0;
    comp_gain_ = 1.0;
    comp_target_ = 1.0;
    limiter_gain_ = 1.0;
    wet_ = 0.0;
    level_hold_ = 0;
    control_counter_ = 0;
}

void ProfileProcessor::process(float* block, std::size_t count, bool enabled) {
    // When disabled and already fully dry, the block is left untouched and no state advances.
    if (!enabled && wet_ == 0.0) {
        return;
    }
    const ProfileParameters& p = params_;
    for (std::size_t i = 0; i < count; ++i) {
        // A non-finite input counts as 0 in the dry mix as well as the wet one.
        const double x = std::isfinite(block[i]) ? static_cast<double>(block[i]) : 0.0;
        double y = x;
        for (auto& f : eq_) {
            y = f.step(y);
        }
        // The first sample after reset is a control step. Because 2^32 is a multiple of 16, the
        // 32-bit counter keeps this cadence when it wraps.
        const bool control_step = control_counter_ % kControlInterval == 0;

        if (p.level_and_deess) {
            mean_square_ = c_100ms_ * mean_square_ + (1.0 - c_100ms_) * y * y;
            const double d = band_pass_.step(y);
            env_full_ = follow(env_full_, std::abs(y), c_1ms_, c_80ms_);
            env_band_ = follow(env_band_, std::abs(d), c_1ms_, c_80ms_);
            if (control_step) {
                const double rms = std::sqrt(std::max(mean_square_, 0.0));
                // Each loud-enough control step re-arms the hold, so the level gain keeps tracking
                // for 12000 samples after the signal falls below the floor.
                if (rms >= kLevelFloorRms) {
                    level_hold_ = kLevelHoldSamples;
                }
                if (rms >= kLevelFloorRms || level_hold_ > 0) {
                    // With a target of -24 dBFS (about 0.063) and an RMS of 0.1, the result is
                    // 0.63, about -4 dB, which lies inside the -6 to +3 dB range.
                    level_target_gain_ = std::clamp(level_target_ / std::max(rms, 1e-12),
                                                    kLevelGainMin, kLevelGainMax);
                } else {
                    level_target_gain_ = 1.0;
                }
                double reduction = 0.0;
                // Acts only when the band envelope exceeds 0.35 of the full envelope. A band level
                // of -40 dBFS gives 0.6*(-40+34) = -3.6, which clamps to 0 dB. A band level of -20
                // dBFS gives 8.4 dB, which clamps to max_deess_db (5 in the third row).
                if (env_band_ > 0.35 * env_full_) {
                    reduction =
                        std::clamp(0.6 * (20.0 * std::log10(std::max(env_band_, 1e-12)) + 34.0),
                                   0.0, p.max_deess_db);
                }
                deess_target_ = db_to_gain(-reduction);
            }
            if (level_hold_ > 0) {
                --level_hold_;
            }
            // The level gain rises slowly (750 ms) and falls faster (150 ms).
            const double c_lvl = level_target_gain_ > level_gain_ ? c_750ms_ : c_150ms_;
            level_gain_ = c_lvl * level_gain_ + (1.0 - c_lvl) * level_target_gain_;
            const double low = low_pass_.step(y);
            // y - high*(1 - g) equals low + g*high, so only the band above the splitter is scaled
            // by the de-ess gain.
            const double high = y - low;
            // The de-ess gain drops within about 1 ms and recovers over 80 ms.
            const double c_de = deess_target_ > deess_gain_ ? c_80ms_ : c_1ms_;
            deess_gain_ = c_de * deess_gain_ + (1.0 - c_de) * deess_target_;
            y = level_gain_ * (y - high * (1.0 - deess_gain_));
        } else {
            y *= kStudioFixedGain;
        }

        comp_env_ = follow(comp_env_, std::abs(y), c_attack_, c_release_);
        if (control_step) {
            // The soft knee is knee_db wide around the threshold. In the first row (threshold -18,
            // ratio 2, knee 6), an envelope at -10 dBFS is 8 dB over and gets 4 dB of reduction.
            // At the threshold itself, t is 3 and the reduction is 0.5*9/12 = 0.375 dB; below -21
            // dBFS there is none.
            const double over = 20.0 * std::log10(std::max(comp_env_, 1e-12)) - p.threshold_dbfs;
            const double slope = 1.0 - 1.0 / p.ratio;
            double reduction = 0.0;
            if (over >= p.knee_db / 2.0) {
                reduction = slope * over;
            } else if (over > -p.knee_db / 2.0) {
                const double t = over + p.knee_db / 2.0;
                reduction = slope * t * t / (2.0 * p.knee_db);
            }
            comp_target_ = db_to_gain(-reduction);
        }
        ++control_counter_;
        // A rising gain, meaning less reduction, follows the release time; a falling gain follows
        // the attack time.
        const double c_comp = comp_target_ > comp_gain_ ? c_release_ : c_attack_;
        comp_gain_ = c_comp * comp_gain_ + (1.0 - c_comp) * comp_target_;

        y = y * makeup_gain_ * comp_gain_;

        // The limiter gain drops at once to whatever holds this sample at the ceiling and recovers
        // with the compressor release. The clamp catches anything the smoothed gain still lets
        // through.
        const double want = std::min(kLimiterCeiling / std::max(std::abs(y), 1e-12), 1.0);
        if (want < limiter_gain_) {
            limiter_gain_ = want;
        } else {
            limiter_gain_ = c_release_ * limiter_gain_ + (1.0 - c_release_) * want;
        }
        y = std::clamp(y * limiter_gain_, -kLimiterCeiling, kLimiterCeiling);

        // At 1/960 per sample, a full fade in or out takes 960 samples, however the calls split
        // them.
        if (enabled) {
            wet_ = std::min(wet_ + 1.0 / 960.0, 1.0);
        } else {
            wet_ = std::max(wet_ - 1.0 / 960.0, 0.0);
        }
        block[i] = static_cast<float>(x + (y - x) * wet_);
    }
    // Once fully faded out, the state is cleared so that the next enable starts fresh.
    if (!enabled && wet_ == 0.0) {
        reset();
    }
}

// Processors are looked up by the profile's numeric value, so this order must match those values.
StudioVoice::StudioVoice(StudioVoiceProfile profile)
    : active_(profile_index(profile)),
      target_(active_),
      processors_{ProfileProcessor(StudioVoiceProfile::Studio),
                  ProfileProcessor(StudioVoiceProfile::Natural),
                  ProfileProcessor(StudioVoiceProfile::Broadcast),
                  ProfileProcessor(StudioVoiceProfile::Clarity)} {}

// Every processor ends up dry with wet_ at 0, and any pending switch is dropped.
void StudioVoice::reset_all_to(std::size_t profile) {
    for (auto& p : processors_) {
        p.reset();
    }
    active_ = target_ = profile;
    switching_ = false;
    warmup_ = 0;
    crossfade_position_ = 0;
}

void StudioVoice::reset() {
    reset_all_to(target_);
    enable_hold_ = 0;
}

void StudioVoice::process(float* buffer, std::size_t count, bool enabled,
                          StudioVoiceProfile profile) {
    const std::size_t wanted = profile_index(profile);
    // Each enabled call re-arms the hold. Disabled calls then keep processing, with enabled false,
    // until the hold is used up, which gives the processors time to fade out.
    if (enabled) {
        enable_hold_ = kEnableHoldSamples;
    } else if (enable_hold_ == 0) {
        // Once fully disabled the buffer passes through untouched. A pending switch or a new
        // profile is applied at once by resetting, since there is nothing audible to crossfade.
        if (!switching_ && wanted == active_) {
            return;
        }
        reset_all_to(wanted);
        return;
    }

    // A change during the warm-up replaces the pending switch; one during the crossfade waits.
    if (switching_ && crossfade_position_ == 0 && wanted != target_) {
        processors_[target_].reset();
        switching_ = false;
        warmup_ = 0;
        // Setting target_ back to active_ lets the next check start a switch to wanted in the same
        // call.
        target_ = active_;
    }
    if (!switching_ && wanted != active_) {
        target_ = wanted;
        // The target processor starts from reset, so its wet_ ramps from 0. The 960-sample warm-up
        // matches that 960-sample fade, so an enabled target is fully wet when the crossfade
        // begins.
        processors_[target_].reset();
        warmup_ = kWarmupSamples;
        crossfade_position_ = 0;
        switching_ = true;
    }

    for (std::size_t start = 0; start < count; start += kBlockSamples) {
        const std::size_t n = std::min(kBlockSamples, count - start);
        float* block = buffer + start;
        if (!switching_) {
            processors_[active_].process(block, n, enabled);
            continue;
        }
        // The active processor runs on a copy and the target on the buffer, so both see the same
        // input.
        std::copy(block, block + n, scratch_.begin());
        processors_[active_].process(scratch_.data(), n, enabled);
        processors_[target_].process(block, n, enabled);
        // During warm-up the target's output is discarded and the block keeps the active
        // processor's output.
        if (warmup_ > 0) {
            warmup_ -= std::min(warmup_, n);
            std::copy(scratch_.begin(), scratch_.begin() + n, block);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float a = scratch_[i];
            const float t = block[i];
            // Position 0 gives a weight of 1/1920 and position 1919 gives 1, so the last crossfade
            // sample is the target alone.
            const double w = std::min(static_cast<double>(crossfade_position_ + 1) /
                                          static_cast<double>(kCrossfadeSamples),
                                      1.0);
            block[i] = static_cast<float>(a + (t - a) * w);
            ++crossfade_position_;
        }
        // A profile change that waited during the crossfade starts on the next call.
        if (crossfade_position_ >= kCrossfadeSamples) {
            processors_[active_].reset();
            active_ = target_;
            switching_ = false;
            crossfade_position_ = 0;
        }
    }

    if (enabled) {
        return;
    }
    // When this call covered what was left of the hold, everything is reset to the wanted profile.
    const std::size_t previous_hold = enable_hold_;
    enable_hold_ -= std::min(enable_hold_, count);
    if (count >= previous_hold) {
        reset_all_to(wanted);
    }
}

}  // namespace quorvane::studio_voice
