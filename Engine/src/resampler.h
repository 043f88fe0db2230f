// Asynchronous sinc resampler for one channel with a fixed input chunk: the capture path brings
// every capture rate other than 48000 Hz to the processing rate with it.
//
// Band-limited interpolation with a windowed sinc of 128 taps (squared Blackman-Harris window,
// cutoff 0.95 of the input Nyquist frequency, lowered by the ratio when downsampling). The sinc
// is tabulated at 128 sub-sample phases; an output sample is the linear interpolation between
// the two table phases around its position. The read position is kept as a fraction of an input
// sample and carried from chunk to chunk, so the output count follows the ratio without drift.
//
// Timing: output sample m holds the input at time m x input_rate / output_rate, within one
// sample of the coarser rate. A chunk yields only the output whose filter window it completes,
// so the newest output lags the newest input by about half the filter: delay() output samples,
// plus up to two input samples and one output sample (71 instead of 69 at 44.1 -> 48 kHz).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "result.h"

namespace quorvane::resampler {

inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 192000;
inline constexpr std::size_t kMaxChunkFrames = 65536;
inline constexpr std::size_t kSincLength = 128;
inline constexpr std::size_t kOversampling = 128;  // table phases per input sample
inline constexpr float kCutoff = 0.95f;            // relative to the lower Nyquist frequency
inline constexpr double kMaxRelativeRatio = 1.01;  // headroom of the output capacity

class Resampler {
  public:
    // Rates in [kMinRate, kMaxRate], chunk_frames in [1, kMaxChunkFrames]. Makes every buffer.
    static Result<Resampler> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                    std::size_t chunk_frames);

    double ratio() const { return ratio_; }  // output rate / input rate
    // Input frames every process() call takes.
    std::size_t chunk_frames() const { return chunk_; }
    // Output capacity process() needs: the integer part of ratio x chunk x 1.01 + 10.
    std::size_t max_output_frames() const { return max_output_; }
    // Output delay in output samples: the integer part of ratio x 128 / 2 (69 at 44.1 -> 48 kHz).
    std::size_t delay() const { return delay_; }

    // Consumes exactly chunk_frames() samples from `input` and writes the output samples they
    // complete to `output`; returns their count. `output_capacity` must be at least
    // max_output_frames(). Real-time safe: no allocation, no lock, no system call.
    Result<std::size_t> process(const float* input, float* output, std::size_t output_capacity);

    // Back to the state of a new instance: silent history, start position.
    void reset();

  private:
    Resampler() = default;

    double ratio_ = 1.0;
    double step_ = 1.0;  // input samples per output sample
    std::size_t chunk_ = 0;
    std::size_t max_output_ = 0;
    std::size_t delay_ = 0;
    std::ptrdiff_t end_index_ = 0;  // positions below it have their whole window in the buffer
    // Position of the latest output relative to the start of the current chunk, in input
    // samples. Starts at minus half the sinc length.
    double last_index_ = 0.0;
    // kOversampling rows of kSincLength taps; row s holds the phase (kOversampling - 1 - s).
    std::vector<float> table_;
    // The previous 2 x kSincLength input samples followed by the current chunk.
    std::vector<float> buffer_;
};

// Reads a stream at a fractional position that moves by about one sample per output: the
// playback callback's drift correction. Band-limited (a Kaiser-windowed sinc of 32 taps, beta 8,
// cut off at the Nyquist frequency, tabulated at 128 phases with linear interpolation between
// them), so that it stays flat to within a few thousandths of a dB up to 18 kHz at 48 kHz,
// where reading between two samples on a straight line loses 3 dB. At phase 0 it hands back the
// sample itself. It holds 32 samples: the read position lies between the 16th ("a") and the
// 17th ("b"), and the 15 after "b" are its look-ahead. Real-time safe once built.
class SincInterpolator {
  public:
    static constexpr std::size_t kTaps = 32;
    static constexpr std::size_t kPhases = 128;
    static constexpr std::size_t kLookahead = kTaps / 2 - 1;

    // Shares one table between every instance (built by the first one).
    SincInterpolator();

    // Silence in every held sample.
    void clear();
    // Appends the newest sample: the read position moves one sample on ("b" becomes "a").
    void push(float x) {
        history_[oldest_] = x;
        history_[oldest_ + kTaps] = x;
        oldest_ = (oldest_ + 1) % kTaps;
    }
    // The signal between "a" (phase 0) and "b" (phase 1); phase in [0, 1).
    float read(double phase) const;

  private:
    const float* table_;  // (kPhases + 1) rows of kTaps weights
    // Every sample twice, so that the window from the oldest one on is contiguous.
    std::array<float, 2 * kTaps> history_{};
    std::size_t oldest_ = 0;
};

}  // namespace quorvane::resampler
