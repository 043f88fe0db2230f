/*
 * Tests the room dereverberation stage. Its 1024-point FFT is compared with a direct DFT and with
 * its own inverse. The stage should pass its input through delayed by kDelaySamples during warm-up
 * and keep silence exactly silent while its matrices grow to a cap. After a failed hop it should
 * restart as new, reset should match a fresh instance, and once adapted it should take more out of
 * reverberant tails than out of the bursts. The helpers feed whole hops through fixed-extent spans
 * and compare the outputs with delayed inputs.
 */
#include "dereverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace quorvane::dereverb;

constexpr std::size_t kHop = kHopSamples;

// A fixed seed makes every call with the same arguments return the same samples, so two runs can
// be compared exactly.
std::vector<float> noise(std::size_t count, unsigned seed, float scale = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> out(count);
    for (auto& v : out) {
        v = dist(rng);
    }
    return out;
}

// Runs `input` (a whole number of hops) through the stage and returns the output.
std::vector<float> run(RoomDereverb& stage, const std::vector<float>& input) {
    std::vector<float> out(input.size());
    // The integer division drops any partial trailing hop, and those output samples stay zero.
    for (std::size_t h = 0; h < input.size() / kHop; ++h) {
        auto r = stage.process(std::span<const float, kHop>(input.data() + h * kHop, kHop),
                               std::span<float, kHop>(out.data() + h * kHop, kHop));
        // EXPECT rather than ASSERT, so one failed hop does not stop the remaining hops from
        // running.
        EXPECT_TRUE(r.ok()) << r.error();
    }
    return out;
}

// The first delay samples must be zero and each later sample must match in[n − delay]. ASSERT
// stops at the first mismatch, so the report names a single sample.
void expect_delayed(const std::vector<float>& out, const std::vector<float>& in, std::size_t delay,
                    float tolerance) {
    for (std::size_t n = 0; n < out.size(); ++n) {
        const float expected = n < delay ? 0.0f : in[n - delay];
        ASSERT_NEAR(out[n], expected, tolerance) << "sample " << n;
    }
}

TEST(DereverbFft, MatchesTheDirectTransformAndInvertsItself) {
    // Twiddle j is e^(−2πij/N) for the first N/2 indices, the table that fft_1024 takes.
    std::array<Complex, kFrameSamples / 2> twiddles;
    for (std::size_t j = 0; j < twiddles.size(); ++j) {
        const double a = 2.0 * std::numbers::pi * j / kFrameSamples;
        twiddles[j] = {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
    }
    const auto re = noise(kFrameSamples, 1, 1.0f);
    const auto im = noise(kFrameSamples, 2, 1.0f);
    std::array<Complex, kFrameSamples> data;
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        data[n] = {re[n], im[n]};
    }
    fft_1024(data, twiddles, false);
    // The bins checked include DC, the Nyquist bin 512 and bins near both ends. Reducing k·n
    // modulo N keeps the angle small, so the double-precision reference stays accurate.
    for (std::size_t k : {0u, 1u, 17u, 511u, 512u, 1000u}) {
        std::complex<double> sum;
        for (std::size_t n = 0; n < kFrameSamples; ++n) {
            sum += std::complex<double>(re[n], im[n]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * double(k * n % kFrameSamples) /
                                       kFrameSamples);
        }
        EXPECT_NEAR(data[k].re, sum.real(), 1e-3) << k;
        EXPECT_NEAR(data[k].im, sum.imag(), 1e-3) << k;
    }
    // The inverse flag must bring back the original samples within 1e-5, so the round trip
    // includes the 1/N scaling.
    fft_1024(data, twiddles, true);
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        ASSERT_NEAR(data[n].re, re[n], 1e-5);
        ASSERT_NEAR(data[n].im, im[n], 1e-5);
    }
}

TEST(RoomDereverb, WarmupReproducesTheInputDelayedBy544) {
    RoomDereverb stage;
    const auto input = noise(kHop * 19, 5);
    expect_delayed(run(stage, input), input, kDelaySamples, 5e-5f);
}

// 1900 hops of zeros must give output that is exactly zero. The diagonal entries checked reach
// exactly 10000, showing that growth stops at a cap; entry (0, 0) stays at its starting 1.
TEST(RoomDereverb, SilenceStaysSilentWhileTheMatricesGrowToTheirLimit) {
    RoomDereverb stage;
    const std::vector<float> silence(kHop * 1900, 0.0f);
    const auto out = run(stage, silence);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(stage.p_diagonal(100, 0), 10000.0f);
    EXPECT_EQ(stage.p_diagonal(2, 15), 10000.0f);
    EXPECT_EQ(stage.p_diagonal(0, 0), 1.0f);  // never adapted
}

struct FailureCase {
    const char* name;
    float bad_value;
    const char* text;
};

TEST(RoomDereverb, FailuresSilenceTheHopAndRestartFromTheInitialState) {
    const FailureCase cases[] = {
        {"nan", std::numeric_limits<float>::quiet_NaN(), "Non-finite room dereverb input"},
        {"infinity", -std::numeric_limits<float>::infinity(), "Non-finite room dereverb input"},
        {"overflow", 3e38f, "Room dereverb numerical failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomDereverb stage;
        (void)run(stage, noise(kHop * 30, 9));  // adapting by now

        // In the overflow case every sample is 3e38, so the stage's arithmetic overflows although
        // each input is finite. The other cases use one non-finite sample at index 100 among 0.1s.
        std::vector<float> bad(kHop, c.bad_value == 3e38f ? 3e38f : 0.1f);
        bad[100] = c.bad_value;
        // The output is prefilled with 1.0, so the check below shows that the failed hop was
        // overwritten with zeros.
        std::vector<float> out(kHop, 1.0f);
        auto r = stage.process(std::span<const float, kHop>(bad.data(), kHop),
                               std::span<float, kHop>(out.data(), kHop));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(out, std::vector<float>(kHop, 0.0f));
        // frames() back at 0 shows a full restart. The next hops must then reproduce the warm-up
        // delay exactly, as a fresh stage does.
        EXPECT_EQ(stage.frames(), 0u);

        const auto next = noise(kHop * 4, 10);
        expect_delayed(run(stage, next), next, kDelaySamples, 5e-5f);
    }
}

// The vector comparison is exact, so reset must restore every piece of adaptive state, not just
// approximately.
TEST(RoomDereverb, ResetRestoresTheInitialState) {
    RoomDereverb used;
    (void)run(used, noise(kHop * 40, 12));
    used.reset();
    RoomDereverb fresh;
    const auto input = noise(kHop * 30, 13);
    EXPECT_EQ(run(used, input), run(fresh, input));
}

// Speech-like noise bursts in a room whose response is a train of reflections decaying
// exponentially (0.7 per 23.3 ms, about 0.45 s to -60 dB). Once adapted the stage takes clearly
// more energy out of the reverberant tail between the bursts than out of the bursts.
TEST(RoomDereverb, ReducesTheLateTailOfReverberantBursts) {
    // At 48 kHz these are 200 ms and 700 ms; sixteen periods give the stage time to adapt.
    const std::size_t kBurst = 9600, kPeriod = 33600;  // 200 ms bursts every 700 ms
    const std::size_t kLength = kPeriod * 16;
    // 1117 samples is the 23.3 ms spacing between reflections.
    const std::size_t kReflection = 1117;
    std::mt19937 rng(21);
    std::normal_distribution<double> dist(0.0, 1.0);

    std::vector<double> dry(kLength, 0.0);
    for (std::size_t n = 0; n < kLength; ++n) {
        const std::size_t t = n % kPeriod;
        if (t < kBurst) {
            // A half-sine envelope makes each burst rise and fall instead of starting abruptly.
            dry[n] = 0.2 * std::sin(std::numbers::pi * t / kBurst) * dist(rng);
        }
    }
    std::vector<float> wet(kLength, 0.0f);
    for (std::size_t n = 0; n < kLength; ++n) {
        double gain = 1.0;
        // Each of up to 26 echoes (m from 0 to 25) is 0.7 of the previous one, so the last is
        // about 0.7^25 ≈ 1.3e-4, near −77 dB. Echoes that would pass the end of the signal are
        // dropped.
        for (std::size_t m = 0; m <= 25 && n + m * kReflection < kLength; ++m, gain *= 0.7) {
            wet[n + m * kReflection] += static_cast<float>(gain * dry[n]);
        }
    }

    RoomDereverb stage;
    const auto out = run(stage, wet);

    // Energy from 50 to 300 ms after each burst ends, and over each burst, in the second half.
    auto energy = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
        double e = 0.0;
        for (std::size_t n = from; n < to; ++n) {
            e += double(x[n]) * x[n];
        }
        return e;
    };
    double tail_in = 0.0, tail_out = 0.0, burst_in = 0.0, burst_out = 0.0;
    // Only the second half counts, eight periods from kLength/2 onward, by which time the stage
    // has adapted.
    for (std::size_t start = kLength / 2; start + kPeriod <= kLength; start += kPeriod) {
        // From 2400 to 14400 samples after a burst ends, which is 50 to 300 ms.
        const std::size_t tail = start + kBurst + 2400, tail_end = start + kBurst + 14400;
        burst_in += energy(wet, start, start + kBurst);
        // The output windows are shifted by kDelaySamples so they line up with the same input
        // samples.
        burst_out += energy(out, start + kDelaySamples, start + kBurst + kDelaySamples);
        tail_in += energy(wet, tail, tail_end);
        tail_out += energy(out, tail + kDelaySamples, tail_end + kDelaySamples);
    }
    const double tail_drop_db = 10.0 * std::log10(tail_in / tail_out);
    const double burst_drop_db = 10.0 * std::log10(burst_in / burst_out);
    // Writes the measured drop into the test report, so it is visible even when the test passes.
    RecordProperty("tail_drop_db", std::to_string(tail_drop_db));
    EXPECT_GT(tail_drop_db, 2.5);
    EXPECT_GT(tail_drop_db, burst_drop_db + 1.5);
}

}  // namespace
