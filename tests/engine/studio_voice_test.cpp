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

double response_db(const Biquad& q, double hz) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / kFs);
    const auto h = (q.b0 + q.b1 * z + q.b2 * z * z) / (1.0 + q.a1 * z + q.a2 * z * z);
    return 20.0 * std::log10(std::abs(h));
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
            double expected = fixed_db;
            const ProfileProcessor design(profile);
            for (const auto& f : design.equaliser()) {
                expected += response_db(f, hz);
            }
            EXPECT_NEAR(measured, expected, 0.05);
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

}  // namespace
