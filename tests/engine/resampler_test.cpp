// The capture resampler: limits, passband, image and alias rejection, timing, output count and
// reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "resampler.h"

namespace quorvane::resampler {
namespace {

constexpr std::uint32_t kOut = 48000;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

Resampler make(std::uint32_t rate, std::size_t chunk) {
    auto r = Resampler::create(rate, kOut, chunk);
    EXPECT_TRUE(r.ok()) << rate << ": " << (r.ok() ? "" : r.error());
    return std::move(r.value());
}

Resampler make(std::uint32_t rate) {
    return make(rate, rate / 100);
}

// Runs whole chunks of `input` (a partial last chunk is dropped); `counts` receives the total
// output after every chunk.
std::vector<float> run(Resampler& r, const std::vector<float>& input,
                       std::vector<std::size_t>* counts = nullptr) {
    std::vector<float> out;
    std::vector<float> buffer(r.max_output_frames());
    for (std::size_t i = 0; i + r.chunk_frames() <= input.size(); i += r.chunk_frames()) {
        auto n = r.process(input.data() + i, buffer.data(), buffer.size());
        EXPECT_TRUE(n.ok());
        if (!n.ok())
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (counts != nullptr)
            counts->push_back(out.size());
    }
    return out;
}

std::vector<float> tone(double freq, std::uint32_t rate, std::size_t samples, double amp = 0.5) {
    std::vector<float> x(samples);
    for (std::size_t n = 0; n < samples; ++n)
        x[n] = static_cast<float>(amp * std::sin(kTwoPi * freq * static_cast<double>(n) / rate));
    return x;
}

struct ToneFit {
    double amplitude;
    double residual_db;  // everything but the tone, relative to the tone's power
};

// Least-squares fit of one sinusoid at `freq` to x[from, to) sampled at `rate`.
ToneFit fit_tone(const std::vector<float>& x, double freq, double rate, std::size_t from,
                 std::size_t to) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double w = kTwoPi * freq * static_cast<double>(n) / rate;
        const double c = std::cos(w), s = std::sin(w);
        cc += c * c, ss += s * s, cs += c * s, xc += x[n] * c, xs += x[n] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    double error = 0, power = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double w = kTwoPi * freq * static_cast<double>(n) / rate;
        const double model = a * std::cos(w) + b * std::sin(w);
        error += (x[n] - model) * (x[n] - model);
        power += model * model;
    }
    return {std::hypot(a, b), 10.0 * std::log10(error / power)};
}

double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

TEST(Resampler, LimitsAndSizes) {
    // Delay = integer part of ratio x 64; capacity = integer part of ratio x chunk x 1.01 + 10.
    const struct {
        std::uint32_t rate;
        std::size_t delay;
        std::size_t capacity;
    } cases[] = {{44100, 69, 494}, {8000, 384, 494},  {16000, 192, 494},
                 {96000, 32, 494}, {192000, 16, 494}, {22050, 139, 493}};
    for (const auto& c : cases) {
        auto r = make(c.rate);
        EXPECT_EQ(r.chunk_frames(), c.rate / 100) << c.rate;
        EXPECT_EQ(r.delay(), c.delay) << c.rate;
        EXPECT_EQ(r.max_output_frames(), c.capacity) << c.rate;
    }

    const struct {
        std::uint32_t in, out;
        std::size_t chunk;
        const char* error;
    } refused[] = {{7999, kOut, 80, "Unsupported resampling rate"},
                   {192001, kOut, 1920, "Unsupported resampling rate"},
                   {44100, 0, 441, "Unsupported resampling rate"},
                   {44100, kOut, 0, "Unsupported resampling chunk size"},
                   {44100, kOut, kMaxChunkFrames + 1, "Unsupported resampling chunk size"}};
    for (const auto& c : refused) {
        auto r = Resampler::create(c.in, c.out, c.chunk);
        ASSERT_FALSE(r.ok()) << c.in << " " << c.chunk;
        EXPECT_EQ(r.error(), c.error);
    }

    // An output buffer below the capacity is refused before anything is consumed.
    auto r = make(44100);
    std::vector<float> in(441, 0.25f), out(r.max_output_frames());
    auto small = r.process(in.data(), out.data(), out.size() - 1);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error(), "Resampling output buffer too small");
    auto fresh = make(44100);
    EXPECT_EQ(run(r, std::vector<float>(4410, 0.25f)), run(fresh, std::vector<float>(4410, 0.25f)));
}

// Tones across the passband keep their level within 0.05 dB; the level is half (-6 dB) at the
// cutoff, 0.95 of the lower Nyquist frequency (for 96 and 192 kHz the output's, not the
// input's). The 128 taps span fewer output samples the higher the input rate, so the flat band
// narrows: measured within 0.011 dB up to 0.88 of the Nyquist frequency when upsampling, within
// 0.005 dB up to 19.2 kHz from 96 kHz and up to 14.4 kHz from 192 kHz.
TEST(Resampler, PassbandIsFlatAndCutoffSitsAt95PercentOfTheLowerNyquist) {
    const struct {
        std::uint32_t rate;
        double flat_to;  // highest flat frequency, relative to the lower Nyquist frequency
    } cases[] = {{44100, 0.88}, {16000, 0.88}, {8000, 0.88}, {96000, 0.80}, {192000, 0.60}};
    for (const auto& c : cases) {
        const double nyquist = std::min(c.rate, kOut) / 2.0;
        auto r = make(c.rate);
        for (double rel : {0.02, 0.25, 0.5, c.flat_to * 0.8, c.flat_to, 0.95}) {
            const double freq = rel * nyquist;
            r.reset();
            auto out = run(r, tone(freq, c.rate, c.rate / 2));
            ASSERT_GT(out.size(), 20000u);
            const double gain = db(fit_tone(out, freq, kOut, 1000, out.size()).amplitude / 0.5);
            if (rel == 0.95)
                EXPECT_NEAR(gain, -6.02, 0.1) << c.rate << " Hz at " << freq;
            else
                EXPECT_NEAR(gain, 0.0, 0.05) << c.rate << " Hz at " << freq;
        }
    }
}

// Upsampling: whatever else comes out with a passband tone (images at k x rate +- f, spurs of
// the interpolation between table phases, rounding) stays 85 dB below it. Measured: -92 dB at
// 0.88 of the input Nyquist frequency, below -110 dB under 2 kHz.
TEST(Resampler, UpsamplingAddsNoImages) {
    for (std::uint32_t rate : {44100u, 16000u, 8000u}) {
        auto r = make(rate);
        for (double freq : {997.0, 0.5 * rate / 2, 0.88 * rate / 2}) {
            r.reset();
            auto out = run(r, tone(freq, rate, rate / 2));
            EXPECT_LT(fit_tone(out, freq, kOut, 1000, out.size()).residual_db, -85.0)
                << rate << " Hz at " << freq;
        }
    }
}

// Downsampling: a tone above the output's Nyquist frequency, beyond the transition band, does
// not fold back: the whole output stays 120 dB below the input (measured: below -140 dB).
TEST(Resampler, DownsamplingRejectsAliases) {
    const struct {
        std::uint32_t rate;
        double freq;  // folds to 48000 - freq
    } cases[] = {{96000, 30000},  {96000, 36000},  {96000, 47000},
                 {192000, 36000}, {192000, 50000}, {192000, 90000}};
    for (const auto& c : cases) {
        auto r = make(c.rate);
        auto out = run(r, tone(c.freq, c.rate, c.rate / 2));
        double power = 0;
        for (std::size_t n = 1000; n < out.size(); ++n)
            power += static_cast<double>(out[n]) * out[n];
        power /= static_cast<double>(out.size() - 1000);
        EXPECT_LT(10.0 * std::log10(power / 0.125), -120.0) << c.rate << " Hz at " << c.freq;
    }
}

// A band-limited click, half the lower Nyquist frequency wide, centred at `centre` seconds.
double click(double t, double centre, double nyquist) {
    const double duration = 64.0 / nyquist;
    const double u = t - centre;
    if (std::abs(u) >= duration / 2)
        return 0.0;
    const double x = nyquist * u;  // sinc of bandwidth nyquist / 2
    const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return s * 0.5 * (1.0 + std::cos(kTwoPi * u / duration));
}

// Timing: output sample m holds the input at time m / 48000, within one sample of the coarser
// rate; and the newest output lags the newest input by delay(), plus up to two input samples and
// one output sample (the filter needs its whole window, and a chunk ends between two output
// positions). Measured lag: 71.0 at 44.1 kHz (delay 69), 197.0 at 16 kHz (192), 396.0 at 8 kHz
// (384), 33.0 at 96 kHz (32), 17.0 at 192 kHz (16).
TEST(Resampler, TimingFollowsTheInputAndTheDelayIsTheLatency) {
    for (std::uint32_t rate : {44100u, 16000u, 8000u, 96000u, 192000u}) {
        auto r = make(rate);
        const double ratio = static_cast<double>(kOut) / rate;
        const double nyquist = std::min(rate, kOut) / 2.0;
        const double centre = 0.3 + 0.37 / rate;  // between two input samples
        std::vector<float> in(rate);
        for (std::size_t n = 0; n < in.size(); ++n)
            in[n] = static_cast<float>(click(static_cast<double>(n) / rate, centre, nyquist));
        std::vector<std::size_t> counts;
        auto out = run(r, in, &counts);

        // Cross-correlate with the ideal click at 48 kHz: coarse search by whole samples, then
        // golden-section refinement. shift > 0 means the output comes late.
        const auto middle = static_cast<std::size_t>(centre * kOut);
        ASSERT_GT(out.size(), middle + 1000);
        auto correlation = [&](double shift) {
            double sum = 0;
            for (std::size_t m = middle - 1000; m < middle + 1000; ++m)
                sum += out[m] * click((static_cast<double>(m) - shift) / kOut, centre, nyquist);
            return sum;
        };
        double best = 0;
        for (double s = -50; s <= 50; s += 1)
            if (correlation(s) > correlation(best))
                best = s;
        double lo = best - 1, hi = best + 1;
        const double g = (std::sqrt(5.0) - 1) / 2;
        while (hi - lo > 1e-4) {
            const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
            if (correlation(a) > correlation(b))
                hi = b;
            else
                lo = a;
        }
        const double shift = (lo + hi) / 2;
        EXPECT_LT(std::abs(shift), std::max(1.0, ratio)) << rate;

        // Lag of the newest output behind the newest input after every chunk, in output samples.
        double sum = 0, low = 1e9, high = -1e9;
        for (std::size_t k = 1; k < counts.size(); ++k) {
            const double newest_in = static_cast<double>((k + 1) * r.chunk_frames() - 1);
            const double newest_out = static_cast<double>(counts[k] - 1) - shift;
            const double lag = newest_in * ratio - newest_out;
            sum += lag, low = std::min(low, lag), high = std::max(high, lag);
        }
        const double mean = sum / static_cast<double>(counts.size() - 1);
        const double delay = static_cast<double>(r.delay());
        EXPECT_GE(low, delay - 1.0) << rate << " mean " << mean;
        EXPECT_LE(high, delay + 2.0 * ratio + 1.0) << rate << " mean " << mean;
    }
}

// The read position carries its fraction from chunk to chunk: every chunk yields chunk x ratio
// samples rounded one way or the other, and the total never drifts from the ratio.
TEST(Resampler, OutputCountTracksTheRatioWithoutDrift) {
    const struct {
        std::uint32_t rate;
        std::size_t chunk;
    } cases[] = {{44100, 441}, {44100, 512}, {11025, 110},   {22050, 333},
                 {8000, 80},   {96000, 960}, {192000, 1920}, {192000, 7}};
    for (const auto& c : cases) {
        auto r = make(c.rate, c.chunk);
        const double per_chunk = static_cast<double>(c.chunk) * kOut / c.rate;
        const std::size_t chunks = 20 * c.rate / c.chunk;  // 20 s
        std::vector<std::size_t> counts;
        run(r, std::vector<float>(chunks * c.chunk, 0.0f), &counts);
        ASSERT_EQ(counts.size(), chunks);
        const std::size_t settled = 200 / c.chunk + 1;  // first chunk that outputs every time
        for (std::size_t k = settled + 1; k < chunks; ++k) {
            const double produced = static_cast<double>(counts[k] - counts[k - 1]);
            ASSERT_LE(std::abs(produced - per_chunk), 1.0) << c.rate << "/" << c.chunk << " " << k;
            ASSERT_LE(counts[k] - counts[k - 1], r.max_output_frames());
        }
        const double total = static_cast<double>(counts.back() - counts[settled]);
        EXPECT_LE(std::abs(total - static_cast<double>(chunks - 1 - settled) * per_chunk), 1.0)
            << c.rate << "/" << c.chunk;
    }
}

TEST(Resampler, ResetGivesTheOutputOfANewInstance) {
    for (std::uint32_t rate : {44100u, 96000u}) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::vector<float> first(rate / 2), second(rate / 4);
        for (auto& x : first)
            x = noise(rng);
        for (auto& x : second)
            x = noise(rng);
        auto used = make(rate);
        run(used, first);
        used.reset();
        auto fresh = make(rate);
        EXPECT_EQ(run(used, second), run(fresh, second)) << rate;
    }
}

}  // namespace
}  // namespace quorvane::resampler
