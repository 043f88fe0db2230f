#include "studio_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace quorvane::studio_voice;
using quorvane::options::StudioVoiceProfile;

constexpr std::size_t kHop = 480;
constexpr double kFs = 48000.0;

std::vector<float> sine(double hz, double amplitude, std::size_t count, std::size_t offset = 0) {
    std::vector<float> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        out[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                         static_cast<double>(n + offset) / kFs));
    }
    return out;
}

// Runs the whole signal through `voice` hop by hop.
void run(StudioVoice& voice, std::vector<float>& signal, bool enabled, StudioVoiceProfile profile) {
    for (std::size_t start = 0; start < signal.size(); start += kHop) {
        voice.process(signal.data() + start, std::min(kHop, signal.size() - start), enabled,
                      profile);
    }
}

// Amplitude of the component at `hz` over a window holding whole periods.
double amplitude_at(const float* x, std::size_t count, double hz) {
    double s = 0.0, c = 0.0;
    for (std::size_t n = 0; n < count; ++n) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / kFs;
        s += x[n] * std::sin(phase);
        c += x[n] * std::cos(phase);
    }
    return 2.0 / static_cast<double>(count) * std::hypot(s, c);
}

std::complex<double> response(const Biquad& q, double hz) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / kFs);
    return (q.b0 + q.b1 * z + q.b2 * z * z) / (1.0 + q.a1 * z + q.a2 * z * z);
}

double response_db(const Biquad& q, double hz) {
    return 20.0 * std::log10(std::abs(response(q, hz)));
}

// The equaliser's gain in dB at `hz`.
double equaliser_db(StudioVoiceProfile profile, double hz) {
    const ProfileProcessor design(profile);
    double sum = 0.0;
    for (const auto& f : design.equaliser()) {
        sum += response_db(f, hz);
    }
    return sum;
}

double db(double gain) {
    return 20.0 * std::log10(gain);
}

constexpr StudioVoiceProfile kAllProfiles[] = {
    StudioVoiceProfile::Studio, StudioVoiceProfile::Natural, StudioVoiceProfile::Broadcast,
    StudioVoiceProfile::Clarity};

struct EqualiserRow {
    StudioVoiceProfile profile;
    double high_pass_hz, low_shelf_db, peak_hz, peak_db, high_shelf_db;
};

// Each profile's equaliser hits the corner values its design promises: -3 dB at the high-pass
// cut-off, half the shelf gain at the shelf frequency, the full gains far from it and at the
// peak's centre.
TEST(StudioVoiceDesign, EqualiserHitsItsCornerValues) {
    const EqualiserRow rows[] = {
        {StudioVoiceProfile::Studio, 70, 0.342, 500, -1.3075, 2.092},
        {StudioVoiceProfile::Natural, 70, 0.8, 350, -1.5, 0.8},
        {StudioVoiceProfile::Broadcast, 60, 2.2, 280, -2.0, 1.2},
        {StudioVoiceProfile::Clarity, 100, -1.0, 400, -2.0, 1.8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.profile));
        const ProfileProcessor processor(r.profile);
        const auto& eq = processor.equaliser();
        EXPECT_NEAR(response_db(eq[0], r.high_pass_hz), -3.0103, 0.01);
        EXPECT_NEAR(response_db(eq[0], 0.5 * r.high_pass_hz), -12.3, 0.1);  // second order
        EXPECT_NEAR(response_db(eq[0], 20000.0), 0.0, 0.01);
        EXPECT_NEAR(response_db(eq[1], 5.0), r.low_shelf_db, 0.02);
        EXPECT_NEAR(response_db(eq[1], 160.0), r.low_shelf_db / 2.0, 0.01);
        EXPECT_NEAR(response_db(eq[1], 20000.0), 0.0, 0.01);
        EXPECT_NEAR(response_db(eq[2], r.peak_hz), r.peak_db, 1e-9);
        EXPECT_NEAR(response_db(eq[2], 20000.0), 0.0, 0.01);
        EXPECT_NEAR(response_db(eq[3], 3500.0), r.high_shelf_db / 2.0, 0.01);
        EXPECT_NEAR(response_db(eq[3], 23900.0), r.high_shelf_db, 0.05);
        EXPECT_NEAR(response_db(eq[3], 10.0), 0.0, 0.01);
    }
}

// A quiet steady sine: level control sits at its +3 dB limit (or the fixed studio gain), the
// compressor and de-esser stay idle, so the output is the equaliser's response times fixed gains.
TEST(StudioVoiceProfiles, SteadyStateResponseFollowsTheDesign) {
    const double kAmplitude = 0.015;
    for (auto profile : kAllProfiles) {
        const ProfileParameters& p = profile_parameters(profile);
        const double fixed_db = (p.level_and_deess ? 3.0 : db(kStudioFixedGain)) + p.makeup_db;
        for (double hz : {150.0, 500.0, 1000.0, 3000.0}) {
            SCOPED_TRACE(testing::Message()
                         << "profile " << static_cast<int>(profile) << " at " << hz << " Hz");
            StudioVoice voice(profile);
            auto signal = sine(hz, kAmplitude, 6 * 48000);
            run(voice, signal, true, profile);
            const std::size_t window = 4800;
            const double measured =
                db(amplitude_at(signal.data() + signal.size() - window, window, hz) / kAmplitude);
            EXPECT_NEAR(measured, fixed_db + equaliser_db(profile, hz), 0.05);
        }
    }
}

TEST(StudioVoiceSwitch, OffFromTheStartIsBitExact) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(48000);
    for (auto& v : input) {
        v = dist(rng);
    }
    auto output = input;
    StudioVoice voice(StudioVoiceProfile::Broadcast);
    run(voice, output, false, StudioVoiceProfile::Broadcast);
    EXPECT_EQ(output, input);
}

TEST(StudioVoiceSwitch, OnFadesInAndOffReturnsToTheInput) {
    const auto input = sine(440.0, 0.3, kHop * 40);
    StudioVoice voice(StudioVoiceProfile::Natural);
    auto hop = [&](std::size_t index, bool enabled) {
        std::vector<float> block(input.begin() + index * kHop, input.begin() + (index + 1) * kHop);
        voice.process(block.data(), kHop, enabled, StudioVoiceProfile::Natural);
        return block;
    };
    const auto& proc = voice.processor(StudioVoiceProfile::Natural);

    auto first = hop(0, true);
    EXPECT_NEAR(proc.wet_mix(), 0.5, 1e-9);
    EXPECT_NE(first, std::vector<float>(input.begin(), input.begin() + kHop));
    hop(1, true);
    EXPECT_DOUBLE_EQ(proc.wet_mix(), 1.0);
    for (std::size_t i = 2; i < 30; ++i) {
        hop(i, true);
    }
    // Off: the hold keeps the chain fading out for 960 samples, then resets it.
    hop(30, false);
    EXPECT_GT(proc.wet_mix(), 0.0);
    hop(31, false);
    EXPECT_EQ(proc.wet_mix(), 0.0);
    EXPECT_EQ(proc.level_gain(), 1.0);
    const auto third = hop(32, false);
    EXPECT_EQ(third, std::vector<float>(input.begin() + 32 * kHop, input.begin() + 33 * kHop));
}

TEST(StudioVoiceSwitch, ProfileChangeWarmsUpThenCrossfadesLinearly) {
    const std::size_t kLead = 100 * kHop;
    const std::size_t kAfter = 10 * kHop;
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> input(kLead + kAfter);
    for (std::size_t n = 0; n < input.size(); ++n) {
        input[n] = dist(rng) * 0.3f +
                   static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 220.0 * n / kFs));
    }

    StudioVoice switching(StudioVoiceProfile::Natural);
    StudioVoice natural(StudioVoiceProfile::Natural);
    StudioVoice broadcast(StudioVoiceProfile::Broadcast);  // starts fresh at the change
    std::vector<float> out(input), ref_a(input), ref_t(input.begin() + kLead, input.end());
    for (std::size_t h = 0; h < input.size() / kHop; ++h) {
        const bool after = h * kHop >= kLead;
        switching.process(out.data() + h * kHop, kHop, true,
                          after ? StudioVoiceProfile::Broadcast : StudioVoiceProfile::Natural);
        natural.process(ref_a.data() + h * kHop, kHop, true, StudioVoiceProfile::Natural);
        if (after) {
            broadcast.process(ref_t.data() + h * kHop - kLead, kHop, true,
                              StudioVoiceProfile::Broadcast);
        }
    }
    for (std::size_t i = 0; i < kAfter; ++i) {
        const double w = std::min((static_cast<double>(i) - 960.0 + 1.0) / 1920.0, 1.0);
        const double a = ref_a[kLead + i];
        const double expected = i < 960 ? a : a + (ref_t[i] - a) * w;
        ASSERT_NEAR(out[kLead + i], expected, 1e-6) << "sample " << i;
    }
    EXPECT_EQ(switching.active_profile(), StudioVoiceProfile::Broadcast);
    EXPECT_FALSE(switching.switching());

    // No step during the change is larger than the steps the two profiles make on their own.
    auto max_step = [](const float* x, std::size_t count) {
        double m = 0.0;
        for (std::size_t i = 1; i < count; ++i) {
            m = std::max(m, std::abs(static_cast<double>(x[i]) - x[i - 1]));
        }
        return m;
    };
    const double own = std::max(max_step(ref_a.data() + kLead, 2880), max_step(ref_t.data(), 2880));
    EXPECT_LE(max_step(out.data() + kLead - 1, 2881), 1.02 * own);
}

TEST(StudioVoiceSwitch, ChangeDuringWarmupRestartsTheSwitch) {
    StudioVoice voice(StudioVoiceProfile::Studio);
    auto signal = sine(300.0, 0.2, kHop);
    voice.process(signal.data(), kHop, true, StudioVoiceProfile::Studio);
    voice.process(signal.data(), kHop, true, StudioVoiceProfile::Natural);
    EXPECT_EQ(voice.target_profile(), StudioVoiceProfile::Natural);
    voice.process(signal.data(), kHop, true, StudioVoiceProfile::Clarity);  // still warming up
    EXPECT_EQ(voice.target_profile(), StudioVoiceProfile::Clarity);
    for (int i = 0; i < 2; ++i) {  // finishes the new warm-up, crossfade starts
        voice.process(signal.data(), kHop, true, StudioVoiceProfile::Clarity);
    }
    voice.process(signal.data(), kHop, true, StudioVoiceProfile::Broadcast);  // mid-crossfade
    EXPECT_EQ(voice.target_profile(), StudioVoiceProfile::Clarity);
    for (int i = 0; i < 3; ++i) {
        voice.process(signal.data(), kHop, true, StudioVoiceProfile::Clarity);
    }
    EXPECT_EQ(voice.active_profile(), StudioVoiceProfile::Clarity);
    EXPECT_FALSE(voice.switching());
}

TEST(StudioVoiceLimiter, FullScaleInputStaysBelowTheCeiling) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coin(0, 1);
    for (auto profile : kAllProfiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        // Silence (the chain fully on, gains relaxed), then a sudden full-scale sine and
        // full-scale random square noise.
        std::vector<float> signal(24000, 0.0f);
        const auto loud = sine(1000.0, 1.0, 24000);
        signal.insert(signal.end(), loud.begin(), loud.end());
        for (std::size_t n = 0; n < 24000; ++n) {
            signal.push_back(coin(rng) ? 1.0f : -1.0f);
        }
        StudioVoice voice(profile);
        run(voice, signal, true, profile);
        double peak = 0.0;
        for (float v : signal) {
            peak = std::max(peak, std::abs(static_cast<double>(v)));
        }
        EXPECT_LE(peak, kLimiterCeiling + 1e-7);
        EXPECT_GT(peak, kLimiterCeiling - 1e-3);  // the onset drives the limiter
    }
}

TEST(StudioVoiceLevel, QuietInputLeavesLevelGainAtOneAndBadSamplesCountAsSilence) {
    StudioVoice voice(StudioVoiceProfile::Natural);
    auto signal = sine(1000.0, 0.002, 3 * 48000);  // about -57 dBFS RMS
    signal[1000] = std::numeric_limits<float>::quiet_NaN();
    signal[2000] = std::numeric_limits<float>::infinity();
    run(voice, signal, true, StudioVoiceProfile::Natural);
    EXPECT_NEAR(voice.processor(StudioVoiceProfile::Natural).level_gain(), 1.0, 1e-6);
    for (float v : signal) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

// Output level in dBFS of a steady 1 kHz sine of `amplitude` once the chain has settled.
double settled_level_db(StudioVoiceProfile profile, double amplitude) {
    StudioVoice voice(profile);
    auto signal = sine(1000.0, amplitude, 3 * 48000);
    run(voice, signal, true, profile);
    const std::size_t window = 4800;
    return db(amplitude_at(signal.data() + signal.size() - window, window, 1000.0));
}

// The compressor's static curve: 6 dB more input gives 6 dB more output below the knee (with the
// level control at its +3 dB limit) and 6/ratio dB above it (level control at its -6 dB limit).
TEST(StudioVoiceCompressor, StaticCurveIsOneToOneBelowTheKneeAndOneToRatioAbove) {
    for (auto profile : kAllProfiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const double ratio = profile_parameters(profile).ratio;
        const double below = settled_level_db(profile, 0.04) - settled_level_db(profile, 0.02);
        EXPECT_NEAR(below, db(2.0), 0.01);
        const double above = settled_level_db(profile, 1.0) - settled_level_db(profile, 0.5);
        EXPECT_NEAR(above, db(2.0) / ratio, 0.01);
    }
}

// The compressor's gain after a 6 dB step of a 1 kHz sine, both levels above the knee: it settles
// within a few attack times when the level rises and takes a few release times when it falls.
TEST(StudioVoiceCompressor, AttackIsFastAndReleaseSlow) {
    for (auto profile : kAllProfiles) {
        const ProfileParameters& p = profile_parameters(profile);
        for (bool rising : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "profile " << static_cast<int>(profile) << (rising ? " up" : " down"));
            const double before = rising ? 0.5 : 1.0;
            const double after = rising ? 1.0 : 0.5;
            const std::size_t step = 3 * 48000;
            auto signal = sine(1000.0, before, step);
            const auto tail = sine(1000.0, after, 2 * 48000, step);
            signal.insert(signal.end(), tail.begin(), tail.end());
            StudioVoice voice(profile);
            run(voice, signal, true, profile);

            // Gain in dB per millisecond (one period of the sine).
            auto gain_db = [&](std::size_t at, std::size_t count, double amplitude) {
                return db(amplitude_at(signal.data() + at, count, 1000.0) / amplitude);
            };
            const double start = gain_db(step - 480, 480, before);
            const double end = gain_db(signal.size() - 480, 480, after);
            ASSERT_GT(std::abs(end - start), 1.0);
            double ms_to_90 = -1.0;
            for (std::size_t k = 0; k * 48 + 48 <= signal.size() - step; ++k) {
                if (std::abs(gain_db(step + k * 48, 48, after) - end) <=
                    0.1 * std::abs(end - start)) {
                    ms_to_90 = static_cast<double>(k);
                    break;
                }
            }
            if (rising) {
                EXPECT_GE(ms_to_90, 3.0 * p.attack_ms);
                EXPECT_LE(ms_to_90, 8.0 * p.attack_ms);
            } else {
                EXPECT_GE(ms_to_90, 2.0 * p.release_ms);
                EXPECT_LE(ms_to_90, 4.5 * p.release_ms);
            }
        }
    }
}

// The de-esser takes the band above the 4500 Hz split down by up to the profile's maximum while
// the 6000 Hz detector band is loud (above -34 dBFS) and not masked by the rest of the voice
// (more than 0.35 of the full-band envelope). Measured on a 1 kHz + 6 kHz pair: the common gains
// cancel in the level difference of the two tones, the equaliser's part is taken out.
TEST(StudioVoiceDeesser, ReducesOnlyLoudUnmaskedSibilanceUpToItsMaximum) {
    Biquad splitter;  // the 4500 Hz low-pass
    splitter.b0 = splitter.b2 = 0.06049850763094057;
    splitter.b1 = 0.12099701526188114;
    splitter.a1 = -1.1939133677205782;
    splitter.a2 = 0.4359073982443405;
    // Level of the split signal low + g * high at `hz`, for a de-ess gain g.
    auto split_db = [&](double hz, double g) {
        const auto low = response(splitter, hz);
        return db(std::abs(low + g * (1.0 - low)));
    };

    // Sibilance level difference (6 kHz against 1 kHz, equaliser removed) in dB.
    auto sibilance_db = [](StudioVoiceProfile profile, double voiced, double sibilant) {
        std::vector<float> signal = sine(1000.0, voiced, 3 * 48000);
        const auto s = sine(6000.0, sibilant, signal.size());
        for (std::size_t i = 0; i < signal.size(); ++i) {
            signal[i] += s[i];
        }
        StudioVoice voice(profile);
        run(voice, signal, true, profile);
        const std::size_t window = 4800;
        const float* end = signal.data() + signal.size() - window;
        return db(amplitude_at(end, window, 6000.0) / sibilant) - equaliser_db(profile, 6000.0) -
               db(amplitude_at(end, window, 1000.0) / voiced) + equaliser_db(profile, 1000.0);
    };

    for (auto profile : kAllProfiles) {
        SCOPED_TRACE(static_cast<int>(profile));
        const double g_max = std::pow(10.0, -profile_parameters(profile).max_deess_db / 20.0);
        const double full = split_db(6000.0, g_max) - split_db(1000.0, g_max);
        EXPECT_NEAR(sibilance_db(profile, 0.1, 0.3), full, 0.01) << "loud sibilance";
        EXPECT_NEAR(sibilance_db(profile, 0.005, 0.005), 0.0, 0.01) << "below -34 dBFS";
        EXPECT_NEAR(sibilance_db(profile, 0.5, 0.02), 0.0, 0.01) << "masked by the voice";
        if (!profile_parameters(profile).level_and_deess) {
            EXPECT_EQ(full, 0.0);
            continue;
        }
        // In between the reduction grows with the sibilance level.
        double previous = 0.0;
        for (double sibilant : {0.02, 0.025, 0.03}) {
            const double partial = sibilance_db(profile, 0.01, sibilant);
            EXPECT_LT(partial, previous - 0.3) << sibilant;
            EXPECT_GT(partial, full + 0.3) << sibilant;
            previous = partial;
        }
    }
}

// The de-esser clamps down within milliseconds of a sibilance onset and lets go over hundreds
// of milliseconds once the sibilance has gone (its band envelope and gain both release over
// 80 ms). Measured per millisecond as the 6 kHz level against the 1 kHz level.
TEST(StudioVoiceDeesser, ClampsDownFastAndLetsGoSlowly) {
    const double kVoiced = 0.1;
    for (auto profile : kAllProfiles) {
        if (!profile_parameters(profile).level_and_deess) {
            continue;
        }
        for (bool onset : {true, false}) {
            SCOPED_TRACE(testing::Message() << "profile " << static_cast<int>(profile)
                                            << (onset ? " onset" : " release"));
            const double before = onset ? 0.002 : 0.3;
            const double after = onset ? 0.3 : 0.002;
            const std::size_t step = 2 * 48000;
            const std::size_t n = step + 48000;
            std::vector<float> signal = sine(1000.0, kVoiced, n);
            const auto sibilance = sine(6000.0, 1.0, n);
            for (std::size_t i = 0; i < n; ++i) {
                signal[i] += static_cast<float>((i < step ? before : after) * sibilance[i]);
            }
            StudioVoice voice(profile);
            run(voice, signal, true, profile);
            auto relative_db = [&](std::size_t at, std::size_t count, double sibilant) {
                return db(amplitude_at(signal.data() + at, count, 6000.0) / sibilant) -
                       db(amplitude_at(signal.data() + at, count, 1000.0) / kVoiced);
            };
            const double start = relative_db(step - 480, 480, before);
            const double end = relative_db(n - 480, 480, after);
            ASSERT_GT(std::abs(end - start), 1.0);
            double ms_to_90 = -1.0;
            for (std::size_t k = 0; step + k * 48 + 48 <= n; ++k) {
                if (std::abs(relative_db(step + k * 48, 48, after) - end) <=
                    0.1 * std::abs(end - start)) {
                    ms_to_90 = static_cast<double>(k);
                    break;
                }
            }
            if (onset) {
                EXPECT_GE(ms_to_90, 0.0);
                EXPECT_LE(ms_to_90, 8.0);
            } else {
                EXPECT_GE(ms_to_90, 200.0);
                EXPECT_LE(ms_to_90, 600.0);
            }
        }
    }
}

}  // namespace
