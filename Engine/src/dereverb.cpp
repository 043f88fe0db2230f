/*
 * Turns each 480-sample hop into one 1024-sample sine-windowed frame, transforms it with fft_1024,
 * and for every bin runs a recursive least-squares filter over that bin's earlier spectra to
 * predict and partly remove reverberation. Each call to process slides frame_, stores the current
 * spectrum in the circular history_, updates bins_ after a warm-up, then inverts the spectrum and
 * overlap-adds it into numerator_ and denominator_, whose first hop becomes the output. The
 * constructor must build window_ and twiddles_ before calling reset, which returns every buffer
 * and filter to its start state.
 */
#include "dereverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane::dereverb {

namespace {

constexpr float kPowerSmoothing = 0.96f;
constexpr float kPowerUpdate = 0.04f;  // not 1 - 0.96f, which is a different float
constexpr float kPowerFloor = 1e-5f;
constexpr float kForgetting = 0.995f;
constexpr float kInverseForgetting = 1.0050251f;
constexpr float kMinUpdateDenominator = 1e-8f;
constexpr float kFilterNormLimit = 4.0f;
constexpr float kPDiagonalMin = 1e-7f;
constexpr float kPDiagonalMax = 10000.0f;
constexpr float kSubtractionFactor = 0.35f;
constexpr float kSubtractionLimit = 0.4f;
constexpr float kPredictionPowerEpsilon = 1e-12f;
constexpr float kOverlapAddFloor = 1e-8f;

inline Complex add(Complex a, Complex b) {
    return {a.re + b.re, a.im + b.im};
}
inline Complex sub(Complex a, Complex b) {
    return {a.re - b.re, a.im - b.im};
}
inline Complex mul(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex conj(Complex a) {
    return {a.re, -a.im};
}
inline Complex scale(Complex a, float s) {
    return {a.re * s, a.im * s};
}
inline float norm(Complex a) {
    return a.re * a.re + a.im * a.im;
}

// Reverses the low 10 bits, the index width of a 1024-point transform: 1 becomes 512 and 3 becomes
// 768.
std::size_t bit_reverse_10(std::size_t v) {
    std::size_t r = 0;
    for (int b = 0; b < 10; ++b) {
        r = (r << 1) | ((v >> b) & 1u);
    }
    return r;
}

}  // namespace

void fft_1024(std::span<Complex, kFrameSamples> data,
              std::span<const Complex, kFrameSamples / 2> twiddles, bool inverse) {
    // Bit-reversal permutation; swapping only when j > i moves each pair once, since a second swap
    // would undo the first.
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const std::size_t j = bit_reverse_10(i);
        if (j > i) {
            std::swap(data[i], data[j]);
        }
    }
    // Butterfly stages of size 2, 4, ..., 1024; stride takes every (1024/span)-th twiddle, so span
    // 2 uses only twiddles[0] and span 1024 uses all 512.
    for (std::size_t span = 2; span <= kFrameSamples; span *= 2) {
        const std::size_t half = span / 2;
        const std::size_t stride = kFrameSamples / span;
        for (std::size_t start = 0; start < kFrameSamples; start += span) {
            for (std::size_t j = 0; j < half; ++j) {
                Complex w = twiddles[j * stride];
                if (inverse) {
                    w = conj(w);
                }
                const Complex t = mul(w, data[start + j + half]);
                const Complex u = data[start + j];
                data[start + j] = add(u, t);
                data[start + j + half] = sub(u, t);
            }
        }
    }
    if (inverse) {
        const float s = 1.0f / static_cast<float>(kFrameSamples);
        for (auto& v : data) {
            v = scale(v, s);
        }
    }
}

RoomDereverb::RoomDereverb() : history_(kHistoryFrames * kBins), bins_(kBins) {
    // The same sine window weights the frame before the forward transform and after the inverse,
    // so each sample carries the squared window that denominator_ tracks.
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        window_[n] = static_cast<float>(
            std::sin((static_cast<double>(n) + 0.5) * std::numbers::pi / kFrameSamples));
    }
    for (std::size_t j = 0; j < kFrameSamples / 2; ++j) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / kFrameSamples;
        twiddles_[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
    }
    reset();
}

void RoomDereverb::reset() {
    frame_.fill(0.0f);
    spectrum_.fill(Complex{});
    numerator_.fill(0.0f);
    denominator_.fill(0.0f);
    std::fill(history_.begin(), history_.end(), Complex{});
    for (auto& bin : bins_) {
        bin.g.fill(Complex{});
        bin.p.fill(Complex{});
        // Every bin's matrix starts as the identity and its filter at zero, so its first
        // prediction is zero.
        for (std::size_t k = 0; k < kTaps; ++k) {
            bin.p[k * kTaps + k] = {1.0f, 0.0f};
        }
        bin.lambda = 0.0f;
    }
    position_ = 0;
    frame_counter_ = 0;
}

float RoomDereverb::p_diagonal(std::size_t bin, std::size_t index) const {
    return bins_[bin].p[index * kTaps + index].re;
}

void RoomDereverb::fail_silently(std::span<float, kHopSamples> output) {
    reset();
    std::fill(output.begin(), output.end(), 0.0f);
}

Result<void> RoomDereverb::process(std::span<const float, kHopSamples> input,
                                   std::span<float, kHopSamples> output) {
    for (float v : input) {
        if (!std::isfinite(v)) {
            fail_silently(output);
            return err("Non-finite room dereverb input");
        }
    }

    // Slides the frame left by one hop: samples 480..1023 move to 0..543, and the new hop fills
    // 544..1023.
    std::copy(frame_.begin() + kHopSamples, frame_.end(), frame_.begin());
    std::copy(input.begin(), input.end(), frame_.begin() + kOverlapSamples);

    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        spectrum_[n] = {frame_[n] * window_[n], 0.0f};
    }
    fft_1024(spectrum_, twiddles_, false);

    // Filters adapt only after 19 frames have been stored, so every history slot read below holds
    // a real spectrum rather than the zeros from reset.
    const bool adapting = frame_counter_ >= kWarmupFrames;
    std::array<Complex, kTaps> x;
    std::array<Complex, kTaps> u;
    for (std::size_t i = 0; i < kBins; ++i) {
        const Complex y = spectrum_[i];
        // Reads the spectra 3 to 18 frames back before the current frame overwrites its slot; with
        // position_ 5, tap 0 reads slot (5+16)%19 = 2 and tap 15 reads slot 6.
        for (std::size_t k = 0; k < kTaps; ++k) {
            const std::size_t slot =
                (position_ + kHistoryFrames - kPredictionDelay - k) % kHistoryFrames;
            x[k] = history_[slot * kBins + i];
        }
        history_[position_ * kBins + i] = y;

        BinState& bin = bins_[i];
        Complex p{};
        for (std::size_t k = 0; k < kTaps; ++k) {
            p = add(p, mul(conj(bin.g[k]), x[k]));
        }
        const Complex e = sub(y, p);
        // The error power moves 4% toward the new value each hop: lambda 1 and |e|^2 of 2 give
        // 0.96 + 0.08 = 1.04.
        bin.lambda = kPowerSmoothing * bin.lambda + kPowerUpdate * norm(e);

        // Bins outside 2..510, and all bins during warm-up, keep their filters unchanged; outside
        // that range the taps stay zero, so y passes through unchanged.
        if (i < kFirstAdaptedBin || i > kLastAdaptedBin || !adapting) {
            continue;
        }

        // Computes u = P x and xhu = Re(x^H P x); d adds the forgetting-weighted error power,
        // which is floored at 1e-5 so that a silent bin still gives a positive term.
        float xhu = 0.0f;
        for (std::size_t r = 0; r < kTaps; ++r) {
            Complex acc{};
            const Complex* row = &bin.p[r * kTaps];
            for (std::size_t c = 0; c < kTaps; ++c) {
                acc = add(acc, mul(row[c], x[c]));
            }
            u[r] = acc;
            xhu += mul(conj(x[r]), acc).re;
        }
        const float d = kForgetting * std::max(bin.lambda, kPowerFloor) + xhu;

        if (std::isfinite(d) && d > kMinUpdateDenominator) {
            // P becomes (P - u u^H / d) / kForgetting, and each tap moves by (u / d) times the
            // conjugate error.
            for (std::size_t r = 0; r < kTaps; ++r) {
                for (std::size_t c = 0; c < kTaps; ++c) {
                    Complex& m = bin.p[r * kTaps + c];
                    const Complex uu = mul(u[r], conj(u[c]));
                    m = scale(sub(m, {uu.re / d, uu.im / d}), kInverseForgetting);
                }
            }
            const Complex ce = conj(e);
            float gnorm = 0.0f;
            for (std::size_t k = 0; k < kTaps; ++k) {
                const Complex step{u[k].re / d, u[k].im / d};
                bin.g[k] = add(bin.g[k], mul(step, ce));
                gnorm += norm(bin.g[k]);
            }
            // Rescales the taps so their squared magnitudes sum to the limit: a gnorm of 16 gives
            // s = 0.5 and a new sum of 4.
            if (gnorm > kFilterNormLimit) {
                const float s = std::sqrt(kFilterNormLimit / gnorm);
                for (auto& g : bin.g) {
                    g = scale(g, s);
                }
            }
            // Clamps each diagonal into [1e-7, 1e4] with a zero imaginary part, then averages each
            // mirrored pair so P stays Hermitian despite rounding.
            for (std::size_t k = 0; k < kTaps; ++k) {
                Complex& diag = bin.p[k * kTaps + k];
                diag = {std::clamp(diag.re, kPDiagonalMin, kPDiagonalMax), 0.0f};
            }
            for (std::size_t r = 1; r < kTaps; ++r) {
                for (std::size_t c = 0; c < r; ++c) {
                    Complex& lower = bin.p[r * kTaps + c];
                    Complex& upper = bin.p[c * kTaps + r];
                    const Complex mean = scale(add(lower, conj(upper)), 0.5f);
                    lower = mean;
                    upper = conj(mean);
                }
            }
        }

        // Subtracts a level-dependent fraction of the prediction: |y| = 1 and |p| = 2 give s =
        // 0.35 * 0.5 = 0.175, equal magnitudes give 0.35, and the 0.4 cap applies once |y| exceeds
        // about 1.14 |p|. The epsilon keeps a zero prediction finite.
        const float s =
            std::min(kSubtractionFactor * std::sqrt(norm(y) / (norm(p) + kPredictionPowerEpsilon)),
                     kSubtractionLimit);
        spectrum_[i] = sub(y, scale(p, s));
    }
    // Fills bins 513..1023 with the conjugates of bins 511..1, so the inverse transform gives a
    // real signal up to rounding; only its real part is used.
    for (std::size_t i = 1; i < kFrameSamples / 2; ++i) {
        spectrum_[kFrameSamples - i] = conj(spectrum_[i]);
    }

    position_ = (position_ + 1) % kHistoryFrames;
    if (frame_counter_ != UINT64_MAX) {
        ++frame_counter_;
    }

    fft_1024(spectrum_, twiddles_, true);
    // Weighted overlap-add: dividing the summed windowed frames by the summed squared windows
    // undoes the window weighting on every sample.
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        numerator_[n] += spectrum_[n].re * window_[n];
        denominator_[n] += window_[n] * window_[n];
    }
    for (std::size_t n = 0; n < kHopSamples; ++n) {
        output[n] = denominator_[n] > kOverlapAddFloor ? numerator_[n] / denominator_[n] : 0.0f;
        if (!std::isfinite(output[n])) {
            fail_silently(output);
            return err("Room dereverb numerical failure");
        }
    }
    // Shifts both accumulators left by one hop and zeroes them from 544 onward, ready for the next
    // frame's contribution.
    std::copy(numerator_.begin() + kHopSamples, numerator_.end(), numerator_.begin());
    std::copy(denominator_.begin() + kHopSamples, denominator_.end(), denominator_.begin());
    std::fill(numerator_.begin() + kOverlapSamples, numerator_.end(), 0.0f);
    std::fill(denominator_.begin() + kOverlapSamples, denominator_.end(), 0.0f);
    return {};
}

}  // namespace quorvane::dereverb
