// The engine's real-time callbacks: capture, the playback backlog's limits and drift, playback,
// and the stream error callbacks. Nothing here locks, allocates or blocks.
#include "runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "runtime_internal.h"

namespace quorvane::runtime {

namespace {

// The stream layer's description of an error without allocating (for the real-time path).
std::string_view describe(const stream::Error& error) noexcept {
    switch (error.kind) {
        case stream::Error::Kind::device_not_available:
            return stream::kDeviceNotAvailableText;
        case stream::Error::Kind::configuration_not_supported:
            return stream::kConfigurationNotSupportedText;
        case stream::Error::Kind::invalid_argument:
            return stream::kInvalidArgumentText;
        case stream::Error::Kind::other:
            break;
    }
    return error.text;
}

}  // namespace

// --- capture callback ---

CaptureCallback::CaptureCallback(ring::Producer<float> ring, std::shared_ptr<Shared> shared,
                                 std::uint32_t channels, std::uint32_t rate)
    : ring_(std::move(ring)),
      shared_(std::move(shared)),
      channels_(std::max(channels, 1u)),
      rate_(std::max(rate, 1u)) {}

void CaptureCallback::operator()(const stream::InputData& data,
                                 const stream::InputInfo& info) noexcept {
    switch (data.format) {
        case stream::SampleFormat::f32:
            run(data.as<float>(), data.len, info);
            break;
        case stream::SampleFormat::i32:
            run(data.as<std::int32_t>(), data.len, info);
            break;
        case stream::SampleFormat::i16:
            run(data.as<std::int16_t>(), data.len, info);
            break;
        case stream::SampleFormat::other:
            break;
    }
}

namespace {
// Frames the capture callback mixes down before it hands them to the ring.
constexpr std::size_t kCaptureBlock = 256;

inline float to_float(float x) {
    return x;
}
inline float to_float(std::int32_t x) {
    return static_cast<float>(x) * (1.0f / 2147483648.0f);
}
inline float to_float(std::int16_t x) {
    return static_cast<float>(x) / 32768.0f;
}
}  // namespace

// Real-time safe: bounded by the buffer, no locks, no allocation.
template <class T>
void CaptureCallback::run(const T* samples, std::size_t len,
                          const stream::InputInfo& info) noexcept {
    Shared& s = *shared_;
    if (s.suspended.load(std::memory_order_acquire)) {
        return;
    }
    const std::size_t frames = len / channels_;
    s.input_samples.fetch_add(frames, std::memory_order_relaxed);
    s.input_callbacks.fetch_add(1, std::memory_order_relaxed);
    atomic_max(s.max_input_callback, frames);

    float peak = 0.0f;
    double sum_of_squares = 0.0;
    bool overran = false;
    std::size_t last_pushed = 0;
    const auto divisor = static_cast<float>(channels_);
    // Mixed down into a block on the stack, which enters the ring as one slice.
    std::array<float, kCaptureBlock> block;
    // Cycles the device went on without us enter as silence of their length, so that every
    // later sample keeps its place on the device's clock: the call hears a gap where they were
    // instead of a time line moved forward by them. A gap longer than the ring holds is an
    // overrun like any other.
    if (info.frames_lost > 0) {
        block.fill(0.0f);
        for (std::uint64_t left = info.frames_lost; left > 0 && !overran;) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            const std::size_t pushed =
                ring_.push_slice(std::span<const float>(block.data(), count));
            pushed_ += pushed;
            left -= count;
            overran = pushed < count;
        }
    }
    for (std::size_t start = 0; start < frames; start += block.size()) {
        const std::size_t count = std::min(frames - start, block.size());
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = start + k;
            float sum = -0.0f;
            for (std::uint32_t c = 0; c < channels_; ++c) {
                sum += to_float(samples[i * channels_ + c]);
            }
            float x = sum / divisor;
            x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
            peak = std::max(peak, std::fabs(x));
            sum_of_squares += static_cast<double>(x) * static_cast<double>(x);
            block[k] = x;
        }
        const std::size_t pushed = ring_.push_slice(std::span<const float>(block.data(), count));
        pushed_ += pushed;
        if (pushed > 0) {
            last_pushed = start + pushed;
        }
        if (pushed < count) {
            overran = true;
        }
    }
    if (overran) {
        s.input_overruns.fetch_add(1, std::memory_order_relaxed);
        s.suspend_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (last_pushed > 0) {
        const __int128 end = static_cast<__int128>(info.capture_ns) +
                             static_cast<__int128>(last_pushed) * kNanosPerSecond / rate_;
        s.capture_sequence.fetch_add(1, std::memory_order_acq_rel);
        s.capture_pushed_total.store(pushed_, std::memory_order_release);
        s.capture_end_ns.store(saturate(end), std::memory_order_release);
        s.capture_sequence.fetch_add(1, std::memory_order_release);
    }
    s.input_peak.store(peak, std::memory_order_relaxed);
    s.levels_ns.store(info.capture_ns, std::memory_order_relaxed);
    s.input_mean_square.store(
        static_cast<float>(sum_of_squares / static_cast<double>(std::max<std::size_t>(frames, 1))),
        std::memory_order_relaxed);
}

// --- backlog limits ---

OutputBacklogLimits output_backlog_limits(std::size_t configured_reserve,
                                          std::size_t largest_output_callback,
                                          std::size_t largest_capture_callback) noexcept {
    OutputBacklogLimits limits;
    limits.reserve = std::max(configured_reserve, largest_output_callback + kHop);
    const std::size_t margin =
        std::max({limits.reserve, static_cast<std::size_t>(kDefaultReserve),
                  largest_capture_callback + largest_output_callback + kHop});
    limits.trim_above = limits.reserve + margin;
    return limits;
}

std::size_t capture_resync_threshold(std::uint32_t rate, std::size_t wait_threshold,
                                     std::size_t largest_capture_callback) noexcept {
    const std::size_t capacity = rate / 5;
    const std::size_t sized = std::min(wait_threshold + 2 * largest_capture_callback,
                                       capacity > 0 ? capacity - 1 : 0);
    return std::max<std::size_t>(rate / 10, sized);
}

// --- playback callback ---

void BacklogDrift::restart() noexcept {
    *this = BacklogDrift{};
}

double BacklogDrift::update(std::size_t queued, std::size_t frames, std::size_t highest_level,
                            std::size_t window_frames) noexcept {
    sum_ += static_cast<double>(queued) * static_cast<double>(frames);
    frames_ += frames;
    if (frames_ < std::max<std::size_t>(window_frames, 1)) {
        return drift_;
    }
    const double mean = sum_ / static_cast<double>(frames_);
    sum_ = 0.0;
    frames_ = 0;
    if (target_ < 0.0) {
        target_ = std::min(mean, static_cast<double>(highest_level));
    }
    const double deviation = mean - target_;
    if (!correcting_ && std::fabs(deviation) > kStartAbove) {
        correcting_ = true;
    } else if (correcting_ && std::fabs(deviation) < kSettledWithin) {
        correcting_ = false;
    }
    drift_ = correcting_ ? std::clamp(deviation / 96000.0, -0.002, 0.002) : 0.0;
    return drift_;
}

RenderCallback::RenderCallback(ring::Consumer<float> ring, std::shared_ptr<Shared> shared,
                               std::uint32_t channels, std::uint32_t rate)
    : ring_(std::move(ring)),
      shared_(std::move(shared)),
      channels_(std::max(channels, 1u)),
      rate_(std::max(rate, 1u)),
      base_step_(static_cast<double>(kOutputRate) / static_cast<double>(std::max(rate, 1u))) {}

// Real-time safe: every loop is bounded by the buffer or by 9600 discards.
void RenderCallback::operator()(stream::OutputData& data, const stream::OutputInfo& info) noexcept {
    Shared& s = *shared_;
    s.output_callbacks.fetch_add(1, std::memory_order_relaxed);

    const std::uint64_t generation = s.suspend_generation.load(std::memory_order_acquire);
    if (generation != last_generation_) {
        ring_.discard(kMaxDiscard);
        primed_ = false;
        reader_.clear();
        fade_ = 0.0f;
        phase_ = 0.0;
        last_generation_ = generation;
        owed_ = 0;
        after_underrun_ = false;
    }

    const bool suspended = s.suspended.load(std::memory_order_acquire);
    std::size_t queued = ring_.occupancy();
    const std::size_t frames = data.len / channels_;
    const std::uint32_t capture_rate = s.capture_rate.load(std::memory_order_relaxed);
    const std::size_t capture_burst =
        capture_rate == 0 ? 0
                          : static_cast<std::size_t>(
                                s.max_input_callback.load(std::memory_order_relaxed) *
                                kOutputRate / capture_rate);
    const auto limits = output_backlog_limits(s.output_reserve.load(std::memory_order_relaxed),
                                              largest_callback_, capture_burst);
    const std::size_t reserve = limits.reserve;
    s.output_reserve_in_effect.store(static_cast<std::uint32_t>(reserve),
                                     std::memory_order_relaxed);
    // Cycles the device went on without us played silence where our samples belonged: those
    // samples are owed like the ones an underrun played as silence, and the sound comes back
    // with a fade-in after the hole.
    if (info.frames_missed > 0 && !suspended && (primed_ || after_underrun_)) {
        owed_ = std::min<std::size_t>(
            owed_ + static_cast<std::size_t>(static_cast<double>(info.frames_missed) * base_step_ +
                                             0.5),
            kOutputRingSamples);
        fade_ = 0.0f;
    }
    // Owed samples are dropped once they are here (as far as the reserve allows), so that the
    // call hears a gap rather than a time line moved by it; what the reserve does not allow yet
    // is dropped as it comes. After an underrun the drift correction keeps the level it had
    // before.
    if (owed_ > 0 && queued > reserve) {
        const std::size_t dropped = ring_.discard(std::min(owed_, queued - reserve));
        queued -= dropped;
        owed_ -= dropped;
    }
    if (queued > limits.trim_above) {
        std::size_t pops = 0;
        while (pops < kMaxDiscard) {
            const std::size_t now = ring_.occupancy();
            if (now <= reserve) {
                break;
            }
            pops += ring_.discard(std::min(now - reserve, kMaxDiscard - pops));
        }
        queued = ring_.occupancy();
        primed_ = false;
        phase_ = 0.0;
        fade_ = 0.0f;
        owed_ = 0;
        after_underrun_ = false;
        s.output_overruns.fetch_add(1, std::memory_order_relaxed);
    }
    s.queued.store(static_cast<std::uint32_t>(queued), std::memory_order_relaxed);

    std::size_t missing = 0;  // samples the ring did not have
    const auto pop_or_zero = [this, &missing](bool& underrun) {
        float value = 0.0f;
        if (!ring_.pop(value)) {
            underrun = true;
            ++missing;
            return 0.0f;
        }
        return value;
    };
    bool underrun = false;
    if (suspended) {
        ring_.discard(kMaxDiscard);
        primed_ = false;
        fade_ = 0.0f;
        owed_ = 0;
        after_underrun_ = false;
    } else if (!primed_ && queued >= reserve) {
        bool ignored = false;
        reader_.clear();
        for (std::size_t i = 0; i < kPrimeSamples; ++i) {
            reader_.push(pop_or_zero(ignored));
        }
        primed_ = true;
        if (!after_underrun_) {
            drift_.restart();
        }
        after_underrun_ = false;
    } else if (!primed_ && after_underrun_) {
        owed_ = std::min<std::size_t>(
            owed_ + static_cast<std::size_t>(static_cast<double>(frames) * base_step_ + 0.5),
            kOutputRingSamples);
    }

    // A level within one capture buffer and a hop above the reserve is where priming lands in
    // the swing; more is latency a burst left behind.
    const double drift =
        !suspended && primed_
            ? drift_.update(queued, frames, reserve + capture_burst + kHop, rate_)
            : 0.0;
    const double step = (1.0 + drift) * base_step_;
    const float fade_step = static_cast<float>(1.0 / (static_cast<double>(rate_) * 0.02));

    float* out = data.as<float>();
    float peak = 0.0f;
    double sum_of_squares = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        float y = 0.0f;
        if (!suspended && primed_) {
            fade_ = std::min(fade_ + fade_step, 1.0f);
            y = reader_.read(phase_) * fade_;
            phase_ += step;
            while (phase_ >= 1.0) {
                phase_ -= 1.0;
                reader_.push(pop_or_zero(underrun));
            }
            y = std::clamp(y, -1.0f, 1.0f);
            peak = std::max(peak, std::fabs(y));
            sum_of_squares += static_cast<double>(y) * static_cast<double>(y);
        }
        for (std::uint32_t c = 0; c < channels_; ++c) {
            out[i * channels_ + c] = y;
        }
    }
    // The limits of the next callback take this buffer into account.
    largest_callback_ = std::max(largest_callback_, frames);
    if (underrun) {
        s.output_underruns.fetch_add(1, std::memory_order_relaxed);
        // The reader had played on through what it held; the samples it found missing are the
        // gap, less the ones a new priming holds again.
        owed_ = std::min(owed_ + (missing > kPrimeSamples ? missing - kPrimeSamples : 0),
                         kOutputRingSamples);
        after_underrun_ = true;
        primed_ = false;
        phase_ = 0.0;
        fade_ = 0.0f;
    }
    s.output_peak.store(peak, std::memory_order_relaxed);
    s.output_mean_square.store(
        static_cast<float>(sum_of_squares / static_cast<double>(std::max<std::size_t>(frames, 1))),
        std::memory_order_relaxed);
}

// --- stream errors ---

// Lock-free: the slot and the marker are compare-and-swap guarded, so this never waits, on the
// listener thread or inside a data callback.
void StreamErrorCallback::operator()(const stream::Error& error) noexcept {
    Shared& s = *shared_;
    ErrorSlot& slot = which_ == FailedStream::capture ? s.capture_error : s.output_error;
    slot.fill(describe(error));
    std::uint32_t none = 0;
    s.first_failed_stream.compare_exchange_strong(none, static_cast<std::uint32_t>(which_),
                                                  std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
    s.monitor->switch_off();
    s.failed.store(true, std::memory_order_release);
}

}  // namespace quorvane::runtime
