// Room dereverb: per-bin weighted-prediction-error dereverberation on a 1024-point short-time
// Fourier transform (hop 480). Each bin predicts its late reverberation from the spectra 3 to 18
// frames back with a recursively updated 16-tap filter and subtracts part of the prediction.
// The stage delays the signal by 544 samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio_format.h"
#include "result.h"

namespace quorvane::dereverb {

inline constexpr std::size_t kHopSamples = kProcessingHop;
inline constexpr std::size_t kFrameSamples = 1024;
inline constexpr std::size_t kOverlapSamples = kFrameSamples - kHopSamples;  // 544
inline constexpr std::size_t kBins = kFrameSamples / 2 + 1;                  // 513
inline constexpr std::size_t kTaps = 16;
inline constexpr std::size_t kPredictionDelay = 3;
inline constexpr std::size_t kHistoryFrames = kTaps + kPredictionDelay;  // 19
inline constexpr std::size_t kFirstAdaptedBin = 2;
inline constexpr std::size_t kLastAdaptedBin = 510;
inline constexpr std::uint64_t kWarmupFrames = 19;
// The stage's delay: output sample n is the input sample 544 samples earlier.
inline constexpr std::size_t kDelaySamples = kOverlapSamples;

struct Complex {
    float re = 0.0f;
    float im = 0.0f;
};

// In-place radix-2 decimation-in-time transform of 1024 complex values; the inverse scales by
// 1/1024. `twiddles` holds e^(-2*pi*i*j/1024) for j = 0 .. 511.
void fft_1024(std::span<Complex, kFrameSamples> data,
              std::span<const Complex, kFrameSamples / 2> twiddles, bool inverse);

class RoomDereverb {
  public:
    RoomDereverb();

    // Always writes 480 samples. On non-finite input or output the stage resets itself, the
    // output is silent and the error text is returned.
    Result<void> process(std::span<const float, kHopSamples> input,
                         std::span<float, kHopSamples> output);

    void reset();

    std::uint64_t frames() const { return frame_counter_; }
    // Diagonal element `index` of bin `bin`'s inverse correlation matrix (real part).
    float p_diagonal(std::size_t bin, std::size_t index) const;

  private:
    struct BinState {
        std::array<Complex, kTaps> g;
        std::array<Complex, kTaps * kTaps> p;  // row-major
        float lambda;
    };

    void fail_silently(std::span<float, kHopSamples> output);

    std::array<float, kFrameSamples> window_{};
    std::array<Complex, kFrameSamples / 2> twiddles_{};
    std::array<float, kFrameSamples> frame_{};
    std::array<Complex, kFrameSamples> spectrum_{};
    std::vector<Complex> history_;  // kHistoryFrames x kBins
    std::vector<BinState> bins_;
    std::array<float, kFrameSamples> numerator_{};
    std::array<float, kFrameSamples> denominator_{};
    std::size_t position_ = 0;  // history slot of the current frame
    std::uint64_t frame_counter_ = 0;
};

}  // namespace quorvane::dereverb
