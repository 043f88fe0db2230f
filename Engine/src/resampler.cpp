#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quorvane::resampler {
namespace {

constexpr std::size_t kHistory = 2 * kSincLength;

// Periodic Blackman-Harris window of n points, squared.
double squared_blackman_harris(std::size_t x, std::size_t n) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(x) / static_cast<double>(n);
    const double w = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2.0 * phase) -
                     0.01168 * std::cos(3.0 * phase);
    return w * w;
}

double sinc(double x) {
    if (x == 0.0)
        return 1.0;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

// The windowed sinc sampled kOversampling times per input sample over kSincLength samples,
// centred on point kSincLength x kOversampling / 2 and scaled to unity gain at 0 Hz. It is cut
// into one row per phase: row s, tap j is point kOversampling x j + (kOversampling - 1 - s), so
// that a window of input samples starting at index i, weighed by row s, gives the band-limited
// signal at i + kSincLength / 2 - 1 + (s + 1) / kOversampling.
std::vector<float> make_table(float cutoff) {
    constexpr std::size_t total = kSincLength * kOversampling;
    std::vector<double> points(total);
    double sum = 0.0;
    for (std::size_t x = 0; x < total; ++x) {
        const double offset = static_cast<double>(x) - static_cast<double>(total / 2);
        points[x] = squared_blackman_harris(x, total) *
                    sinc(offset * static_cast<double>(cutoff) / kOversampling);
        sum += points[x];
    }
    sum /= kOversampling;
    std::vector<float> table(total);
    for (std::size_t j = 0; j < kSincLength; ++j)
        for (std::size_t n = 0; n < kOversampling; ++n)
            table[(kOversampling - 1 - n) * kSincLength + j] =
                static_cast<float>(points[kOversampling * j + n] / sum);
    return table;
}

// Dot product of N samples with one table row (N a multiple of 8). Eight independent partial
// sums let the compiler keep them in vector registers without reordering a single sum.
template <std::size_t N>
inline float dot(const float* samples, const float* taps) {
    float acc[8] = {};
    for (std::size_t j = 0; j < N; j += 8)
        for (std::size_t k = 0; k < 8; ++k)
            acc[k] += samples[j + k] * taps[j + k];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

Result<Resampler> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                    std::size_t chunk_frames) {
    if (input_rate < kMinRate || input_rate > kMaxRate || output_rate < kMinRate ||
        output_rate > kMaxRate)
        return err("Unsupported resampling rate");
    if (chunk_frames == 0 || chunk_frames > kMaxChunkFrames)
        return err("Unsupported resampling chunk size");

    Resampler r;
    r.ratio_ = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    r.step_ = 1.0 / r.ratio_;
    r.chunk_ = chunk_frames;
    r.max_output_ = static_cast<std::size_t>(
        static_cast<double>(chunk_frames) * r.ratio_ * kMaxRelativeRatio + 10.0);
    r.delay_ = static_cast<std::size_t>(static_cast<double>(kSincLength) * r.ratio_ / 2.0);
    // The last position of a chunk must leave room for the second table point (one sample
    // further at most) and its whole window inside the buffer.
    r.end_index_ = static_cast<std::ptrdiff_t>(chunk_frames) -
                   static_cast<std::ptrdiff_t>(kSincLength + 1) -
                   static_cast<std::ptrdiff_t>(std::ceil(r.step_));
    // Downsampling lowers the cutoff to the output's Nyquist frequency.
    const float cutoff = r.ratio_ >= 1.0 ? kCutoff : kCutoff * static_cast<float>(r.ratio_);
    r.table_ = make_table(cutoff);
    r.buffer_.assign(chunk_frames + kHistory, 0.0f);
    r.last_index_ = -static_cast<double>(kSincLength / 2);
    return r;
}

Result<std::size_t> Resampler::process(const float* input, float* output,
                                       std::size_t output_capacity) {
    if (input == nullptr || output == nullptr || output_capacity < max_output_)
        return err("Resampling output buffer too small");

    float* buffer = buffer_.data();
    // Keep the last 2 x kSincLength samples as history, then append the chunk.
    std::memmove(buffer, buffer + chunk_, kHistory * sizeof(float));
    std::memcpy(buffer + kHistory, input, chunk_ * sizeof(float));

    const float* table = table_.data();
    const auto phases = static_cast<std::ptrdiff_t>(kOversampling);
    const auto end = static_cast<double>(end_index_);
    // Positions count input samples from the start of the chunk. Position p weighs the window
    // of samples from floor(p) on and stands for the input at p + kSincLength / 2 - 1 + 1 /
    // kOversampling; the first position of a new instance stands for the input's first sample.
    double index = last_index_;
    std::size_t produced = 0;
    // A chunk yields at most ratio x chunk + 1 samples, well within the capacity; the bound only
    // guards the output buffer.
    while (index < end && produced < output_capacity) {
        index += step_;
        // The two table points around the position: (sample, phase) and the next phase.
        const double whole = std::floor(index);
        std::ptrdiff_t sample = static_cast<std::ptrdiff_t>(whole);
        std::ptrdiff_t phase = static_cast<std::ptrdiff_t>(std::floor((index - whole) * phases));
        const float* first = buffer + (sample + static_cast<std::ptrdiff_t>(kHistory));
        const float a =
            dot<kSincLength>(first, table + phase * static_cast<std::ptrdiff_t>(kSincLength));
        if (++phase == phases) {
            phase = 0;
            ++sample;
        }
        const float* second = buffer + (sample + static_cast<std::ptrdiff_t>(kHistory));
        const float b =
            dot<kSincLength>(second, table + phase * static_cast<std::ptrdiff_t>(kSincLength));
        const double scaled = index * phases;
        const auto weight = static_cast<float>(scaled - std::floor(scaled));
        output[produced++] = (1.0f - weight) * a + weight * b;
    }
    last_index_ = index - static_cast<double>(chunk_);
    return produced;
}

void Resampler::reset() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    last_index_ = -static_cast<double>(kSincLength / 2);
}

// --- the drift correction's interpolator ---

namespace {

constexpr double kKaiserBeta = 8.0;
constexpr std::size_t kTaps = SincInterpolator::kTaps;
constexpr std::size_t kPhases = SincInterpolator::kPhases;
constexpr std::size_t kCentre = kTaps / 2 - 1;  // "a"

// Row p weighs the held samples for the position p / kPhases past "a", each row scaled to unity
// gain at 0 Hz; rows 0 and kPhases are the samples "a" and "b" themselves.
std::vector<float> make_interpolator_table() {
    std::vector<float> table((kPhases + 1) * kTaps, 0.0f);
    const double norm = std::cyl_bessel_i(0.0, kKaiserBeta);
    for (std::size_t p = 0; p <= kPhases; ++p) {
        float* row = table.data() + p * kTaps;
        if (p == 0 || p == kPhases) {
            row[kCentre + (p == 0 ? 0 : 1)] = 1.0f;
            continue;
        }
        const double offset = static_cast<double>(p) / static_cast<double>(kPhases);
        std::array<double, kTaps> weights{};
        double sum = 0.0;
        for (std::size_t j = 0; j < kTaps; ++j) {
            const double x = static_cast<double>(j) - static_cast<double>(kCentre) - offset;
            const double t = x / static_cast<double>(kTaps / 2);
            const double window =
                std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - t * t))) / norm;
            weights[j] = sinc(x) * window;
            sum += weights[j];
        }
        for (std::size_t j = 0; j < kTaps; ++j) {
            row[j] = static_cast<float>(weights[j] / sum);
        }
    }
    return table;
}

}  // namespace

SincInterpolator::SincInterpolator() {
    static const std::vector<float> table = make_interpolator_table();
    table_ = table.data();
}

void SincInterpolator::clear() {
    history_.fill(0.0f);
    oldest_ = 0;
}

float SincInterpolator::read(double phase) const {
    const float* window = history_.data() + oldest_;
    const double scaled = phase * static_cast<double>(kPhases);
    const double whole = std::floor(scaled);
    const auto row = std::min(static_cast<std::size_t>(whole), kPhases - 1);
    const auto weight = static_cast<float>(scaled - whole);
    if (row == 0 && weight == 0.0f) {
        return window[kCentre];
    }
    const float first = dot<kTaps>(window, table_ + row * kTaps);
    const float second = dot<kTaps>(window, table_ + (row + 1) * kTaps);
    return first + (second - first) * weight;
}

}  // namespace quorvane::resampler
