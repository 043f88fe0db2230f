#include "runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <utility>

#include "aec_bridge.h"
#include "devices.h"
#include "dpdfnet.h"
#include "echo.h"
#include "hal/hal.h"
#include "pipeline.h"
#include "property_listener.h"
#include "resampler.h"
#include "selectable_denoiser.h"

namespace quorvane::runtime {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ull;
constexpr std::size_t kHop = kProcessingHop;
constexpr std::size_t kMaxDiscard = kOutputRingSamples;
constexpr std::uint64_t kDeadlineNs = 9'999'999;
constexpr std::uint64_t kReportIntervalNs = 200'000'000;
constexpr std::uint64_t kWaitNs = 500'000;       // backlog too small
// Capture suspended: nothing to do until the housekeeping tick resumes it, and the first pass
// after that drains what arrived meanwhile. A longer nap keeps an idle engine from waking its
// worker 200 times a second (most of an idle tray application's CPU on PipeWire).
constexpr std::uint64_t kSuspendedNs = 50'000'000;

constexpr const char* kInstallVirtualMicrophone = "Install the virtual microphone first";
constexpr const char* kUnsupportedRate = "Unsupported audio sample rate";
constexpr const char* kVirtualFormat = "Virtual microphone must use 48 kHz float PCM";
constexpr const char* kNoChannel = "Selected capture channel is unavailable";
constexpr const char* kUnsupportedFormat = "Unsupported capture PCM format";
constexpr const char* kWorkerFailed = "Inference worker failed to initialize";

void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) noexcept {
    std::uint64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen &&
           !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

std::uint64_t saturate(__int128 value) {
    if (value < 0) {
        return 0;
    }
    if (value > static_cast<__int128>(UINT64_MAX)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(value);
}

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

// The first `count` Unicode scalars of a UTF-8 text.
std::string first_scalars(std::string text, std::size_t count) {
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (scalars == count) {
                text.resize(i);
                break;
            }
            ++scalars;
        }
    }
    return text;
}

}  // namespace

// --- error slots ---

void ErrorWriter::write(std::string_view piece) noexcept {
    if (truncated_) {
        return;
    }
    const std::size_t room = capacity_ - written_;
    std::size_t take = std::min(room, piece.size());
    if (take < piece.size()) {
        while (take > 0 && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80) {
            --take;
        }
    }
    std::memcpy(area_ + written_, piece.data(), take);
    written_ += take;
    if (take < piece.size()) {
        truncated_ = true;
    }
}

bool ErrorSlot::fill(std::string_view message) noexcept {
    std::uint32_t empty = 0;
    if (!state_.compare_exchange_strong(empty, 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return false;
    }
    ErrorWriter writer(text_.data(), text_.size());
    writer.write(message);
    length_.store(static_cast<std::uint32_t>(writer.written()), std::memory_order_relaxed);
    state_.store(2, std::memory_order_release);
    return true;
}

std::optional<std::string> ErrorSlot::read() const {
    if (state_.load(std::memory_order_acquire) != 2) {
        return std::nullopt;
    }
    return std::string(text_.data(), length_.load(std::memory_order_relaxed));
}

// --- faults and power ---

void record_fault(Shared& shared, ReportCell& report, std::string message) {
    shared.monitor->switch_off();
    {
        std::lock_guard lock(report.mutex);
        if (!report.report.error) {
            report.report.error = first_scalars(std::move(message), kErrorSlotBytes);
        }
    }
    shared.failed.store(true, std::memory_order_release);
}

std::uint32_t power_state_bits() {
    std::uint32_t bits = 0;
    if (hal::power_source() == hal::PowerSource::battery) {
        bits |= 1u;
    }
    if (hal::low_power_mode()) {
        bits |= 2u;
    }
    bits |= (hal::thermal_state() & 3u) << 2;
    return bits;
}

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
            run(data.as<float>(), data.len, info.capture_ns);
            break;
        case stream::SampleFormat::i32:
            run(data.as<std::int32_t>(), data.len, info.capture_ns);
            break;
        case stream::SampleFormat::i16:
            run(data.as<std::int16_t>(), data.len, info.capture_ns);
            break;
        case stream::SampleFormat::other:
            break;
    }
}

namespace {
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
void CaptureCallback::run(const T* samples, std::size_t len, std::uint64_t capture_ns) noexcept {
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
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = -0.0f;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            sum += to_float(samples[i * channels_ + c]);
        }
        float x = sum / divisor;
        x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
        peak = std::max(peak, std::fabs(x));
        sum_of_squares += static_cast<double>(x) * static_cast<double>(x);
        if (ring_.push(x)) {
            ++pushed_;
            last_pushed = i + 1;
        } else {
            overran = true;
        }
    }
    if (overran) {
        s.input_overruns.fetch_add(1, std::memory_order_relaxed);
        s.suspend_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (last_pushed > 0) {
        const __int128 end = static_cast<__int128>(capture_ns) +
                             static_cast<__int128>(last_pushed) * kNanosPerSecond / rate_;
        s.capture_sequence.fetch_add(1, std::memory_order_acq_rel);
        s.capture_pushed_total.store(pushed_, std::memory_order_release);
        s.capture_end_ns.store(saturate(end), std::memory_order_release);
        s.capture_sequence.fetch_add(1, std::memory_order_release);
    }
    s.input_peak.store(peak, std::memory_order_relaxed);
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
void RenderCallback::operator()(stream::OutputData& data, const stream::OutputInfo&) noexcept {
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
        s.output_overruns.fetch_add(1, std::memory_order_relaxed);
    }
    s.queued.store(static_cast<std::uint32_t>(queued), std::memory_order_relaxed);

    const auto pop_or_zero = [this](bool& underrun) {
        float value = 0.0f;
        if (!ring_.pop(value)) {
            underrun = true;
            return 0.0f;
        }
        return value;
    };
    bool underrun = false;
    if (suspended) {
        ring_.discard(kMaxDiscard);
        primed_ = false;
        fade_ = 0.0f;
    } else if (!primed_ && queued >= reserve) {
        bool ignored = false;
        reader_.clear();
        for (std::size_t i = 0; i < kPrimeSamples; ++i) {
            reader_.push(pop_or_zero(ignored));
        }
        primed_ = true;
        drift_.restart();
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

// --- inference worker ---

namespace {

using StartupPromise = std::promise<std::optional<std::string>>;

struct WorkerInputs {
    ring::Consumer<float> capture;
    ring::Producer<float> output;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ConfigCell> config;
    std::shared_ptr<ReportCell> report;
    std::shared_ptr<hal::Sleeper> sleeper;
    StartupPromise startup;
};

// A FIFO of 48 kHz samples waiting to form hops.
class HopQueue {
  public:
    HopQueue() { samples_.reserve(4096); }
    void append(std::span<const float> values) {
        samples_.insert(samples_.end(), values.begin(), values.end());
    }
    std::size_t size() const { return samples_.size(); }
    void clear() { samples_.clear(); }
    // Moves the first hop out.
    void take_hop(std::span<float, kHop> hop) {
        std::copy_n(samples_.begin(), kHop, hop.begin());
        samples_.erase(samples_.begin(), samples_.begin() + kHop);
    }

  private:
    std::vector<float> samples_;
};

class InferenceWorker {
  public:
    explicit InferenceWorker(WorkerInputs inputs) : in_(std::move(inputs)) {}

    void run() {
        std::optional<std::string> failure;
        try {
            failure = start_up();
        } catch (const std::bad_alloc&) {
            std::abort();
        } catch (const std::exception& e) {
            // The start-up channel carries the same text as the recorded fault.
            failure = std::string(e.what());
        }
        if (failure) {
            record_fault(*in_.shared, *in_.report, *failure);
            in_.startup.set_value(std::move(failure));
            return;
        }
        in_.startup.set_value(std::nullopt);
        const std::optional<std::string> fault = loop();
        if (fault) {
            record_fault(*in_.shared, *in_.report, *fault);
        }
    }

  private:
    Shared& shared() { return *in_.shared; }

    std::optional<std::string> start_up() {
        // Asked here, on the worker itself and before any audio flows, because the answer may
        // take a round trip on the system bus.
        if (const auto granted = hal::set_current_thread_user_interactive()) {
            std::fprintf(stderr, "Quorvane inference worker: %s\n", granted->c_str());
        }
        {
            std::lock_guard lock(in_.config->mutex);
            options_ = in_.config->options;
        }
        auto built = pipeline::Pipeline::create(options_);
        if (!built) {
            return built.error();
        }
        pipeline_.emplace(std::move(built).value());
        if (auto warmed = warm_up(); !warmed) {
            return warmed.error();
        }
        auto echo_built = echo::EchoStage::create();
        if (!echo_built) {
            return echo_built.error();
        }
        echo_.emplace(std::move(echo_built).value());

        rate_ = shared().capture_rate.load(std::memory_order_relaxed);
        chunk_ = rate_ / 100;
        wait_threshold_ = chunk_ + rate_ / 50;
        resync_threshold_ = rate_ / 10;
        resync_target_ = 2 * chunk_;
        drain_limit_ = rate_ / 5;
        std::size_t resampled_capacity = kHop;
        if (rate_ != static_cast<std::uint32_t>(kProcessingRate)) {
            auto made = resampler::Resampler::create(rate_, kProcessingRate, chunk_);
            if (!made) {
                return made.error();
            }
            resampler_.emplace(std::move(made).value());
            resampler_delay_ = resampler_->delay();
            resampled_capacity = resampler_->max_output_frames();
        }
        {
            std::lock_guard lock(in_.report->mutex);
            auto& r = in_.report->report;
            const int model = pipeline_->denoiser().active();
            r.model_name = dpdfnet::model_name(model);
            r.active_profile = dpdfnet::model_profile(model);
            r.algorithmic_delay_samples = pipeline::chain_delay_samples(
                                              pipeline_->has_dereverb(),
                                              pipeline_->has_voice_isolation()) +
                                          resampler_delay_ + tv_aec_algorithmic_delay_samples();
        }
        consumed_ = in_.capture.discard(drain_limit_);

        chunk_buffer_.assign(chunk_, 0.0f);
        resampled_.assign(resampled_capacity, 0.0f);
        last_suspend_generation_ = shared().suspend_generation.load(std::memory_order_acquire);
        last_options_generation_ = shared().options_generation.load(std::memory_order_acquire);
        report_timer_ = in_.sleeper->now();
        last_active_ = pipeline_->denoiser().active();
        return std::nullopt;
    }

    // Eight hops of a quiet tone through the chain with the default switches, then a reset, so
    // that the first real hop finds every stage loaded and warm.
    Result<void> warm_up() {
        std::array<float, kHop> hop{};
        for (std::size_t n = 0; n < kHop; ++n) {
            hop[n] = 0.01f * std::sin(0.371f * static_cast<float>(n));
        }
        options::ProcessingOptions warm;
        warm.enabled = true;
        warm.muted = false;
        warm.echo_enabled = true;
        warm.performance_mode = options::PerformanceMode::Quality;
        warm.studio_voice_profile = options::StudioVoiceProfile::Studio;
        std::array<float, kHop> out{};
        for (int i = 0; i < 8; ++i) {
            if (auto step = pipeline_->process(hop, out, warm); !step) {
                return step;
            }
        }
        return pipeline_->reset();
    }

    // Drops queued audio and restarts the resampler, the echo stage and the chain.
    std::optional<std::string> restart_clean() {
        hop_queue_.clear();
        if (resampler_) {
            resampler_->reset();
        }
        if (auto reset = echo_->reset(); !reset) {
            return reset.error();
        }
        if (auto reset = pipeline_->reset(); !reset) {
            return reset.error();
        }
        return std::nullopt;
    }

    std::optional<std::string> loop() {
        while (!shared().stop.load(std::memory_order_acquire)) {
            if (auto fault = pass()) {
                return fault;
            }
        }
        return std::nullopt;
    }

    // One pass of the loop; a fault ends the thread.
    std::optional<std::string> pass() {
        Shared& s = shared();
        const std::uint64_t generation = s.suspend_generation.load(std::memory_order_acquire);
        if (generation != last_suspend_generation_) {
            consumed_ += in_.capture.discard(drain_limit_);
            if (auto fault = restart_clean()) {
                return fault;
            }
            last_suspend_generation_ = generation;
        }
        if (s.suspended.load(std::memory_order_acquire)) {
            consumed_ += in_.capture.discard(drain_limit_);
            in_.sleeper->sleep_for(kSuspendedNs);
            return std::nullopt;
        }
        const std::uint64_t options_generation =
            s.options_generation.load(std::memory_order_acquire);
        if (options_generation != last_options_generation_) {
            std::lock_guard lock(in_.config->mutex);
            options_ = in_.config->options;
            last_options_generation_ = options_generation;
        }
        options_.enabled = s.enabled.load(std::memory_order_relaxed);

        const std::size_t backlog = in_.capture.occupancy();
        if (backlog < wait_threshold_) {
            in_.sleeper->sleep_for(kWaitNs);
            return std::nullopt;
        }
        // Sized again for the largest capture buffer so far, which a daemon may change.
        resync_threshold_ = capture_resync_threshold(
            rate_, wait_threshold_, s.max_input_callback.load(std::memory_order_relaxed));
        if (backlog > resync_threshold_) {
            while (in_.capture.occupancy() > resync_target_) {
                consumed_ += in_.capture.discard(1);
            }
            s.input_overruns.fetch_add(1, std::memory_order_relaxed);
            if (auto fault = restart_clean()) {
                return fault;
            }
            last_suspend_generation_ =
                s.suspend_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
        }
        const std::size_t popped = in_.capture.pop_slice(chunk_buffer_);
        std::fill(chunk_buffer_.begin() + static_cast<std::ptrdiff_t>(popped), chunk_buffer_.end(),
                  0.0f);
        consumed_ += popped;

        if (!resampler_) {
            hop_queue_.append(chunk_buffer_);
        } else {
            auto produced =
                resampler_->process(chunk_buffer_.data(), resampled_.data(), resampled_.size());
            if (!produced) {
                return produced.error();
            }
            hop_queue_.append(std::span<const float>(resampled_.data(), *produced));
        }
        while (hop_queue_.size() >= kHop) {
            if (auto fault = process_hop()) {
                return fault;
            }
        }
        return std::nullopt;
    }

    // The host time of the hop's last sample, from the capture timestamp: 0 when unknown.
    std::uint64_t capture_host_ns() {
        Shared& s = shared();
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint64_t before = s.capture_sequence.load(std::memory_order_acquire);
            if (before % 2 != 0) {
                continue;
            }
            const std::uint64_t end = s.capture_end_ns.load(std::memory_order_acquire);
            const std::uint64_t pushed = s.capture_pushed_total.load(std::memory_order_acquire);
            if (s.capture_sequence.load(std::memory_order_acquire) != before) {
                continue;
            }
            if (end == 0) {
                return 0;
            }
            const __int128 ring_ns =
                (static_cast<__int128>(pushed) - static_cast<__int128>(consumed_)) *
                kNanosPerSecond / rate_;
            const __int128 queue_ns =
                static_cast<__int128>(resampler_delay_ + hop_queue_.size()) * kNanosPerSecond /
                kProcessingRate;
            return saturate(static_cast<__int128>(end) - (ring_ns + queue_ns));
        }
        return 0;
    }

    std::optional<std::string> process_hop() {
        Shared& s = shared();
        hop_queue_.take_hop(hop_in_);
        const std::uint64_t t0 = in_.sleeper->now();
        const std::uint64_t captured_at = capture_host_ns();
        const bool echo_active = options_.echo_enabled && !options_.muted;
        if (auto step = echo_->process(hop_in_.data(), echo_out_.data(), echo_active, captured_at);
            !step) {
            return step.error();
        }
        if (auto step = pipeline_->process(echo_out_, hop_out_, options_); !step) {
            return step.error();
        }
        auto& denoiser = pipeline_->denoiser();
        if (denoiser.active() != last_active_) {
            ++profile_switches_;
            last_active_ = denoiser.active();
        }
        const std::uint32_t power = s.power_state_bits.load(std::memory_order_relaxed);
        const bool pressure = (power & 2u) != 0 || (power & 8u) != 0;
        const std::uint64_t now = in_.sleeper->now();
        const std::uint64_t hop_ns = now >= t0 ? now - t0 : 0;
        if (auto wanted =
                control_.after_hop(static_cast<double>(hop_ns) / 1e6, options_,
                                   {denoiser.active(), denoiser.requested()}, pressure)) {
            denoiser.request(*wanted);
        }
        if (hop_ns > kDeadlineNs) {
            s.deadline_misses.fetch_add(1, std::memory_order_relaxed);
        }
        s.hops.fetch_add(1, std::memory_order_relaxed);
        s.hop_time_sum_ns.fetch_add(hop_ns, std::memory_order_relaxed);
        atomic_max(s.longest_hop_ns, hop_ns);

        float level = 0.0f;
        for (float y : hop_out_) {
            if (!std::isnan(y)) {
                level = std::max(level, std::fabs(y));
            }
        }
        s.output_meter_level.store(level, std::memory_order_relaxed);
        s.monitor->write_hop(hop_out_);

        if (kOutputRingSamples - in_.output.occupancy() < kHop) {
            s.output_overruns.fetch_add(1, std::memory_order_relaxed);
        } else {
            in_.output.push_slice(hop_out_);
        }

        if (now - report_timer_ >= kReportIntervalNs) {
            publish_report();
            report_timer_ = now;
        }
        return std::nullopt;
    }

    void publish_report() {
        echo_->update_statistics();
        const auto& status = echo_->last_status();
        const auto& denoiser = pipeline_->denoiser();
        const int model = denoiser.active();
        std::lock_guard lock(in_.report->mutex);
        auto& r = in_.report->report;
        r.erle_db = echo_->erle_db();
        r.residual_likelihood = echo_->residual_likelihood();
        r.estimated_delay_ms.reset();
        if (auto delay = echo_->estimated_delay_ms()) {
            r.estimated_delay_ms = static_cast<std::uint32_t>(std::max(*delay, 0));
        }
        r.reset_count = echo_->reset_count();
        r.valid_hops = echo_->valid_hops();
        r.missing_hops = echo_->missing_hops();
        r.engaged = echo_->engaged();
        r.reference_valid = status.valid;
        r.reference_active = status.active;
        r.reference_delta_ms = status.delta_ms;
        r.reference_underruns = status.underruns;
        r.reference_overruns = status.overruns;
        r.reference_epoch = status.epoch;
        r.lag_diagnostics_enabled = echo_->diagnostics_enabled();
        r.reference_lag_ms.reset();
        r.reference_correlation.reset();
        if (echo_->diagnostics_found()) {
            r.reference_lag_ms = echo_->diag_lag_ms();
            r.reference_correlation = echo_->diag_correlation();
        }
        r.model_name = dpdfnet::model_name(model);
        r.active_profile = dpdfnet::model_profile(model);
        r.profile_switches = profile_switches_;
        r.neural_inference_calls = pipeline_->neural_inference_calls();
        r.bypass_hops = pipeline_->bypass_hops();
        r.performance_transitioning = denoiser.transitioning();
        r.processing_load = control_.load_average();
    }

    WorkerInputs in_;
    options::ProcessingOptions options_;
    std::optional<pipeline::Pipeline> pipeline_;
    std::optional<echo::EchoStage> echo_;
    std::optional<resampler::Resampler> resampler_;
    std::uint32_t rate_ = kProcessingRate;
    std::size_t chunk_ = 0;
    std::size_t wait_threshold_ = 0;
    std::size_t resync_threshold_ = 0;
    std::size_t resync_target_ = 0;
    std::size_t drain_limit_ = 0;
    std::size_t resampler_delay_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t last_suspend_generation_ = 0;
    std::uint64_t last_options_generation_ = 0;
    std::uint64_t report_timer_ = 0;
    int last_active_ = 0;
    std::uint64_t profile_switches_ = 0;
    selectable_denoiser::ModelControl control_;
    HopQueue hop_queue_;
    std::vector<float> chunk_buffer_;
    std::vector<float> resampled_;
    std::array<float, kHop> hop_in_{};
    std::array<float, kHop> echo_out_{};
    std::array<float, kHop> hop_out_{};
};

// The thread body: a fault that escapes as an exception is recorded like any other.
void inference_worker_main(WorkerInputs inputs) {
    auto shared = inputs.shared;
    auto report = inputs.report;
    try {
        InferenceWorker worker(std::move(inputs));
        worker.run();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        record_fault(*shared, *report, e.what());
    } catch (...) {
        record_fault(*shared, *report, "Inference worker failed");
    }
}

}  // namespace

// --- start and shutdown ---

Engine::~Engine() {
    if (shared) {
        shared->monitor->switch_off();
        shared->stop.store(true, std::memory_order_release);
        shared->suspended.store(true, std::memory_order_release);
    }
    incoming::drop_route(incoming);
    playback::drop_route(echo);
    if (capture_stream) {
        (void)capture_stream->pause();
    }
    if (output_stream) {
        (void)output_stream->pause();
    }
    if (worker_sleeper) {
        worker_sleeper->interrupt();
    }
    if (worker.joinable()) {
        worker.join();
    }
    capture_stream.reset();
    output_stream.reset();
}

namespace {

std::uint64_t host_now() {
    return hal::host_time_to_nanos(hal::host_time_now());
}

// The system-audio routes: incoming cleanup first, then the speaker echo reference (refused
// while an incoming route exists).
void route_ticks(Engine& engine, const options::ProcessingOptions& options) {
    const Shared& s = *engine.shared;
    incoming::incoming_tick(engine.incoming,
                            {s.incoming_generation.load(std::memory_order_acquire),
                             options.incoming_enabled, options.incoming_bundle_id});
    playback::EchoTickInputs in;
    in.now_ns = host_now();
    in.echo_generation = s.echo_generation.load(std::memory_order_acquire);
    in.echo_wanted = options.echo_enabled && !options.muted;
    in.capture_suspended = s.suspended.load(std::memory_order_acquire);
    in.incoming_route_active = engine.incoming.incoming_route != nullptr;
    playback::echo_reference_tick(engine.echo, in);
}

Result<stream::StreamConfig> default_config(const stream::Device& device, bool input) {
    auto config = input ? stream::default_input_config(device)
                        : stream::default_output_config(device);
    if (!config) {
        return err(config.error().description());
    }
    return *config;
}

bool rate_supported(std::uint32_t rate) {
    return rate >= kMinRate && rate <= kMaxRate;
}

}  // namespace

Result<std::unique_ptr<Engine>> start(options::ProcessingOptions options) {
    const auto virtual_id = devices::device_id(devices::kVirtualMicUID);
    if (!virtual_id) {
        return err(kInstallVirtualMicrophone);
    }
    auto input = devices::resolve_input(options.input_uid.empty() ? options.input_name
                                                                  : options.input_uid);
    if (!input) {
        return err(input.error());
    }
    options.input_uid = input->uid;
    options.input_name = input->name;

    auto capture_device = devices::cpal_device(input->id);
    if (!capture_device) {
        return err(capture_device.error());
    }
    auto output_device = devices::cpal_device(*virtual_id);
    if (!output_device) {
        return err(output_device.error());
    }
    auto capture_config = default_config(*capture_device, true);
    if (!capture_config) {
        return err(capture_config.error());
    }
    auto output_config = default_config(*output_device, false);
    if (!output_config) {
        return err(output_config.error());
    }
    if (!rate_supported(capture_config->sample_rate) ||
        !rate_supported(output_config->sample_rate)) {
        return err(kUnsupportedRate);
    }
    if (output_config->sample_rate != kOutputRate ||
        output_config->sample_format != stream::SampleFormat::f32) {
        return err(kVirtualFormat);
    }
    if (capture_config->channels == 0 || output_config->channels == 0) {
        return err(kNoChannel);
    }

    const auto consumers = devices::consumer_count(devices::kVirtualMicName);
    const bool idle = consumers.has_value() && *consumers == 0;

    auto engine = std::make_unique<Engine>();
    auto shared = std::make_shared<Shared>();
    shared->power_state_bits.store(power_state_bits(), std::memory_order_relaxed);
    shared->output_reserve.store(options.voice_isolation_enabled ? kIsolationReserve
                                                                 : kDefaultReserve,
                                 std::memory_order_relaxed);
    shared->output_reserve_in_effect.store(shared->output_reserve.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    shared->enabled.store(options.enabled, std::memory_order_relaxed);
    shared->suspended.store(idle, std::memory_order_release);
    shared->capture_rate.store(capture_config->sample_rate, std::memory_order_relaxed);
    shared->capture_channels.store(capture_config->channels, std::memory_order_relaxed);
    shared->output_channels.store(output_config->channels, std::memory_order_relaxed);
    engine->shared = shared;

    auto [capture_producer, capture_consumer] =
        ring::make<float>(capture_config->sample_rate / 5);
    auto [output_producer, output_consumer] = ring::make<float>(kOutputRingSamples);

    switch (capture_config->sample_format) {
        case stream::SampleFormat::i16:
        case stream::SampleFormat::i32:
        case stream::SampleFormat::f32:
            break;
        case stream::SampleFormat::other:
            return err(kUnsupportedFormat);
    }
    stream::StreamConfig capture_stream_config = *capture_config;
    auto capture_stream = stream::build_input_stream(
        *capture_device, capture_stream_config,
        CaptureCallback(std::move(capture_producer), shared, capture_config->channels,
                        capture_config->sample_rate),
        StreamErrorCallback(shared, FailedStream::capture));
    if (!capture_stream) {
        return err(capture_stream.error().description());
    }
    engine->capture_stream = std::move(capture_stream).value();
    if (auto paused = engine->capture_stream->pause(); !paused) {
        return err(paused.error().description());
    }

    stream::StreamConfig output_stream_config{output_config->channels, kOutputRate,
                                              stream::SampleFormat::f32};
    auto output_stream = stream::build_output_stream(
        *output_device, output_stream_config,
        RenderCallback(std::move(output_consumer), shared, output_config->channels, kOutputRate),
        StreamErrorCallback(shared, FailedStream::output));
    if (!output_stream) {
        return err(output_stream.error().description());
    }
    engine->output_stream = std::move(output_stream).value();
    if (auto paused = engine->output_stream->pause(); !paused) {
        return err(paused.error().description());
    }

    engine->config = std::make_shared<ConfigCell>();
    engine->config->options = std::move(options);
    engine->report = std::make_shared<ReportCell>();
    engine->worker_sleeper = hal::make_sleeper();

    WorkerInputs inputs{std::move(capture_consumer), std::move(output_producer), shared,
                        engine->config, engine->report, engine->worker_sleeper, {}};
    auto startup = inputs.startup.get_future();
    auto spawned = sys::Thread::spawn(
        kWorkerThreadName, kWorkerStackBytes,
        [inputs = std::make_shared<WorkerInputs>(std::move(inputs))]() mutable {
            inference_worker_main(std::move(*inputs));
        });
    if (!spawned) {
        return err(spawned.error());
    }
    engine->worker = std::move(spawned).value();

    engine->last_consumers = consumers;
    engine->last_housekeeping_ns = host_now();

    std::optional<std::string> failure;
    try {
        failure = startup.get();
    } catch (const std::future_error&) {
        failure = kWorkerFailed;
    }
    if (failure) {
        return err(*failure);  // the engine's destructor joins the worker
    }
    {
        options::ProcessingOptions copy;
        {
            std::lock_guard lock(engine->config->mutex);
            copy = engine->config->options;
        }
        route_ticks(*engine, copy);
    }

    if (!idle) {
        if (auto played = engine->capture_stream->play(); !played) {
            return err(played.error().description());
        }
    }
    if (auto played = engine->output_stream->play(); !played) {
        return err(played.error().description());
    }
    return engine;
}

// --- live update ---

namespace {
constexpr const char* kIsolationNeedsEfficient =
    "Voice isolation requires Efficient processing on this build";
constexpr const char* kMicrophoneChanged = "restart_required: microphone changed";
constexpr const char* kVoiceProcessingChanged = "restart_required: voice processing changed";
}  // namespace

Result<void> configure(Engine& engine, options::ProcessingOptions next) {
    if (next.voice_isolation_enabled &&
        next.performance_mode != options::PerformanceMode::Efficient) {
        return err(kIsolationNeedsEfficient);
    }
    Shared& s = *engine.shared;
    std::lock_guard lock(engine.config->mutex);
    options::ProcessingOptions& current = engine.config->options;
    if (!next.input_uid.empty() ? next.input_uid != current.input_uid
                                : !next.input_name.empty() && next.input_name != current.input_name) {
        return err(kMicrophoneChanged);
    }
    if (next.room_reverb_enabled != current.room_reverb_enabled ||
        next.voice_isolation_enabled != current.voice_isolation_enabled ||
        next.enrollment_path != current.enrollment_path) {
        return err(kVoiceProcessingChanged);
    }
    if (next.incoming_enabled != current.incoming_enabled ||
        next.incoming_bundle_id != current.incoming_bundle_id) {
        s.incoming_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (next.echo_enabled != current.echo_enabled) {
        s.echo_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    next.input_uid = std::move(current.input_uid);
    next.input_name = std::move(current.input_name);
    current = std::move(next);
    s.enabled.store(current.enabled, std::memory_order_relaxed);
    s.options_generation.fetch_add(1, std::memory_order_release);
    return {};
}

// --- housekeeping ---

namespace {

constexpr std::uint64_t kTickInterval = kNanosPerSecond;
constexpr std::uint64_t kIdleSeconds = 2;

// The device's rate and channel count as the system reports them now, when it is alive and
// readable; none otherwise (which is never a change).
struct ObservedFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};
std::optional<ObservedFormat> observe(std::string_view uid, bool capture_side) {
    const auto id = devices::device_id(uid);
    if (!id || property_listener::device_is_alive(*id) == 0) {
        return std::nullopt;
    }
    const bool has_input = devices::channel_count(*id, true) > 0;
    const auto info = devices::device_info(*id, has_input);
    if (!info) {
        return std::nullopt;
    }
    return ObservedFormat{info->sample_rate, devices::channel_count(*id, capture_side)};
}

void watch_format(Engine& engine, std::string_view uid, const char* which, bool capture_side,
                  std::uint32_t expected_rate, std::uint32_t expected_channels) {
    const auto seen = observe(uid, capture_side);
    if (!seen) {
        return;
    }
    const bool rate_changed = seen->rate != 0 && seen->rate != expected_rate;
    const bool channels_changed = seen->channels != 0 && seen->channels != expected_channels;
    if (!rate_changed && !channels_changed) {
        return;
    }
    std::string message = "restart_required: ";
    message += which;
    message += " audio device sample rate or channels changed; expected_client_rate=" +
               std::to_string(expected_rate) +
               ", expected_client_channels=" + std::to_string(expected_channels) +
               ", observed_hardware_rate=" + std::to_string(seen->rate) +
               ", observed_hardware_channels=" + std::to_string(seen->channels) +
               ", uid=" + first_scalars(std::string(uid), 256);
    record_fault(*engine.shared, *engine.report, std::move(message));
}

// Pauses the capture after two whole seconds without demand, resumes it as soon as there is
// demand again. Each change of the suspended flag steps the suspend generation, so the worker
// and the playback callback start clean.
void idle_decision(Engine& engine, std::uint64_t now) {
    Shared& s = *engine.shared;
    const bool idle = engine.last_consumers.has_value() && *engine.last_consumers == 0 &&
                      !s.monitor->active();
    const bool suspended = s.suspended.load(std::memory_order_acquire);
    if (!idle) {
        engine.idle_since_ns.reset();
        if (suspended) {
            s.suspended.store(false, std::memory_order_release);
            s.suspend_generation.fetch_add(1, std::memory_order_acq_rel);
            if (auto played = engine.capture_stream->play(); !played) {
                record_fault(s, *engine.report, played.error().description());
            }
        }
        return;
    }
    if (suspended) {
        return;
    }
    if (!engine.idle_since_ns) {
        engine.idle_since_ns = now;
    }
    const std::uint64_t elapsed =
        now >= *engine.idle_since_ns ? (now - *engine.idle_since_ns) / kNanosPerSecond : 0;
    if (elapsed < kIdleSeconds) {
        return;
    }
    s.suspended.store(true, std::memory_order_release);
    s.suspend_generation.fetch_add(1, std::memory_order_acq_rel);
    auto paused = engine.capture_stream->pause();
    for (auto* level : {&s.input_peak, &s.input_mean_square, &s.output_peak,
                        &s.output_meter_level, &s.output_mean_square}) {
        level->store(0.0f, std::memory_order_relaxed);
    }
    if (!paused) {
        record_fault(s, *engine.report, paused.error().description());
    }
}

}  // namespace

void housekeeping_tick(Engine& engine) {
    Shared& s = *engine.shared;
    const auto observation = devices::consumer_count(devices::kVirtualMicName);
    const std::uint64_t now = host_now();
    const bool changed = observation != engine.last_consumers;
    if (!changed && now - engine.last_housekeeping_ns < kTickInterval) {
        return;
    }
    engine.last_housekeeping_ns = now;
    s.power_state_bits.store(power_state_bits(), std::memory_order_relaxed);
    options::ProcessingOptions options;
    {
        std::lock_guard lock(engine.config->mutex);
        options = engine.config->options;
    }
    watch_format(engine, options.input_uid, "capture", true,
                 s.capture_rate.load(std::memory_order_relaxed),
                 s.capture_channels.load(std::memory_order_relaxed));
    watch_format(engine, devices::kVirtualMicUID, "output", false,
                 s.output_rate.load(std::memory_order_relaxed),
                 s.output_channels.load(std::memory_order_relaxed));
    engine.last_consumers = observation;
    idle_decision(engine, now);
    route_ticks(engine, options);
}

void refresh_demand(Engine& engine) {
    Shared& s = *engine.shared;
    if (s.monitor->active() && !s.failed.load(std::memory_order_acquire) &&
        !s.stop.load(std::memory_order_acquire) && s.suspended.load(std::memory_order_acquire)) {
        s.suspend_generation.fetch_add(1, std::memory_order_acq_rel);
        s.suspended.store(false, std::memory_order_release);
        if (auto played = engine.capture_stream->play(); played) {
            engine.idle_since_ns.reset();
        } else {
            s.suspended.store(true, std::memory_order_release);
            s.monitor->switch_off();
            record_fault(s, *engine.report, played.error().description());
        }
    }
    engine.last_housekeeping_ns = host_now() - kTickInterval;
}

std::unique_ptr<monitor::Reader> monitor_enable(Engine& engine) {
    Shared& s = *engine.shared;
    if (s.failed.load(std::memory_order_acquire) || s.stop.load(std::memory_order_acquire)) {
        return nullptr;
    }
    auto reader = std::make_unique<monitor::Reader>(monitor::Reader{s.monitor, s.monitor->open()});
    refresh_demand(engine);
    if (s.failed.load(std::memory_order_acquire)) {
        s.monitor->close(reader->generation);
        return nullptr;
    }
    return reader;
}

// --- statistics ---

namespace {

double rms_db(float mean_square) {
    if (std::isfinite(mean_square) && mean_square > 0.0f) {
        return std::max(10.0 * std::log10(static_cast<double>(mean_square)), -160.0);
    }
    return -160.0;
}

const char* echo_rule(bool echo_enabled, bool suspended, bool muted, const Engine& engine,
                      const WorkerReport& report) {
    if (!echo_enabled) {
        return "disabled";
    }
    if (suspended || muted) {
        return "idle";
    }
    if (engine.echo.echo_error) {
        return "unavailable";
    }
    return report.engaged ? "active" : "waiting_reference";
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json stats(Engine& engine) {
    housekeeping_tick(engine);
    const Shared& s = *engine.shared;
    const bool failed = s.failed.load(std::memory_order_acquire);
    const std::uint64_t hops = s.hops.load(std::memory_order_relaxed);
    options::ProcessingOptions options;
    {
        std::lock_guard lock(engine.config->mutex);
        options = engine.config->options;
    }
    WorkerReport report;
    {
        std::lock_guard lock(engine.report->mutex);
        report = engine.report->report;
    }
    const auto capture_error = s.capture_error.read();
    const auto output_error = s.output_error.read();
    const auto first = s.first_failed_stream.load(std::memory_order_acquire);

    nlohmann::json error = nullptr;
    if (first == static_cast<std::uint32_t>(FailedStream::capture) && capture_error) {
        error = "capture stream: " + *capture_error;
    } else if (first == static_cast<std::uint32_t>(FailedStream::output) && output_error) {
        error = "output stream: " + *output_error;
    } else if (report.error) {
        error = *report.error;
    }

    const bool suspended = s.suspended.load(std::memory_order_acquire);
    const bool enabled = s.enabled.load(std::memory_order_relaxed);
    const char* state = "bypass";
    const char* echo_state = nullptr;
    if (failed) {
        state = "failed";
    } else if (suspended) {
        state = "idle";
        echo_state = options.echo_enabled ? "idle" : "disabled";
    } else if (options.muted) {
        state = "muted";
        echo_state = options.echo_enabled ? "idle" : "disabled";
    } else if (enabled) {
        state = "processing";
    }
    if (echo_state == nullptr) {
        echo_state = echo_rule(options.echo_enabled, suspended, options.muted, engine, report);
    }
    const char* incoming_state = !options.incoming_enabled         ? "disabled"
                                 : engine.incoming.incoming_error  ? "unavailable"
                                 : !engine.incoming.incoming_route ? "waiting"
                                                                   : "active";

    const auto widen = [](const std::atomic<float>& value) {
        return static_cast<double>(value.load(std::memory_order_relaxed));
    };
    nlohmann::json j = nlohmann::json::object();
    j["active_profile"] = report.active_profile;
    j["algorithmic_delay_samples"] = report.algorithmic_delay_samples;
    j["bypass_hops"] = report.bypass_hops;
    j["capture_stream_error"] = or_null(capture_error);
    j["consumers"] = or_null(engine.last_consumers);
    j["deadline_misses"] = s.deadline_misses.load(std::memory_order_relaxed);
    j["echo_enabled"] = options.echo_enabled;
    j["echo_erle_db"] = or_null(report.erle_db);
    j["echo_error"] = or_null(engine.echo.echo_error);
    j["echo_estimated_delay_ms"] = or_null(report.estimated_delay_ms);
    j["echo_lag_diagnostics_enabled"] = report.lag_diagnostics_enabled;
    j["echo_missing_hops"] = report.missing_hops;
    j["echo_output"] = or_null(playback::route_output_name(engine.echo));
    j["echo_reference_active"] = report.reference_active;
    j["echo_reference_correlation"] =
        report.reference_correlation
            ? nlohmann::json(static_cast<double>(*report.reference_correlation))
            : nlohmann::json(nullptr);
    j["echo_reference_delta_ms"] = report.reference_delta_ms;
    j["echo_reference_epoch"] = report.reference_epoch;
    j["echo_reference_lag_convention"] =
        "positive=capture follows render; negative=capture leads render; signed 1ms box averages";
    j["echo_reference_lag_ms"] = or_null(report.reference_lag_ms);
    j["echo_reference_overruns"] = report.reference_overruns;
    j["echo_reference_source"] = "physical output, external processes only";
    j["echo_reference_underruns"] = report.reference_underruns;
    j["echo_reference_valid"] = report.reference_valid;
    j["echo_reset_count"] = report.reset_count;
    j["echo_residual_likelihood"] = or_null(report.residual_likelihood);
    j["echo_state"] = echo_state;
    const auto tap = playback::route_tap_metrics(engine.echo);
    j["echo_tap"] = tap ? *tap : nlohmann::json(nullptr);
    j["echo_timestamp_basis"] = "CoreAudio buffer-start host time";
    j["echo_valid_hops"] = report.valid_hops;
    j["enabled"] = enabled;
    j["error"] = error;
    j["failed"] = failed;
    j["frames"] = hops;
    j["incoming_app"] = options.incoming_bundle_id;
    j["incoming_details"] = engine.incoming.incoming_route
                                ? engine.incoming.incoming_route->status()
                                : nlohmann::json(nullptr);
    j["incoming_error"] = or_null(engine.incoming.incoming_error);
    j["incoming_state"] = incoming_state;
    j["input_callbacks"] = s.input_callbacks.load(std::memory_order_relaxed);
    j["input_channels"] = s.capture_channels.load(std::memory_order_relaxed);
    j["input_overruns"] = s.input_overruns.load(std::memory_order_relaxed);
    j["input_peak"] = widen(s.input_peak);
    j["input_rate"] = s.capture_rate.load(std::memory_order_relaxed);
    j["input_rms_db"] = rms_db(s.input_mean_square.load(std::memory_order_relaxed));
    j["input_samples"] = s.input_samples.load(std::memory_order_relaxed);
    j["input_uid"] = options.input_uid;
    j["max_input_callback"] = s.max_input_callback.load(std::memory_order_relaxed);
    j["max_ms"] = static_cast<double>(s.longest_hop_ns.load(std::memory_order_relaxed)) / 1e6;
    j["mean_ms"] = static_cast<double>(s.hop_time_sum_ns.load(std::memory_order_relaxed)) /
                   static_cast<double>(std::max<std::uint64_t>(hops, 1)) / 1e6;
    j["model_name"] = report.model_name;
    j["muted"] = options.muted;
    j["neural_inference_calls"] = report.neural_inference_calls;
    j["output_callbacks"] = s.output_callbacks.load(std::memory_order_relaxed);
    j["output_overruns"] = s.output_overruns.load(std::memory_order_relaxed);
    j["output_peak"] = widen(s.output_peak);
    j["output_rate"] = kOutputRate;
    j["output_reserve_ms"] =
        static_cast<double>(s.output_reserve_in_effect.load(std::memory_order_relaxed)) / 48.0;
    j["output_rms_db"] = rms_db(s.output_mean_square.load(std::memory_order_relaxed));
    j["output_stream_error"] = or_null(output_error);
    j["output_uid"] = devices::kVirtualMicUID;
    j["output_underruns"] = s.output_underruns.load(std::memory_order_relaxed);
    j["performance_transitioning"] = report.performance_transitioning;
    j["power_state_bits"] = s.power_state_bits.load(std::memory_order_relaxed);
    j["processing_load"] = static_cast<double>(report.processing_load);
    j["profile_switches"] = report.profile_switches;
    j["queued"] = s.queued.load(std::memory_order_relaxed);
    j["reference_reserve_ms"] = 20;
    j["requested_profile"] = options::performance_mode_name(options.performance_mode);
    j["room_reverb_enabled"] = options.room_reverb_enabled;
    j["state"] = state;
    j["voice_isolation_enabled"] = options.voice_isolation_enabled;
    return j;
}

bool meter_levels(const Shared& shared, float& input, float& output) {
    input = 0.0f;
    output = 0.0f;
    if (shared.suspended.load(std::memory_order_acquire) ||
        shared.failed.load(std::memory_order_acquire) ||
        shared.stop.load(std::memory_order_acquire)) {
        return false;
    }
    const auto sanitise = [](float value) {
        if (!std::isfinite(value) || value < 0.0f) {
            return 0.0f;
        }
        return std::min(value, 1.0f);
    };
    input = sanitise(shared.input_peak.load(std::memory_order_relaxed));
    output = sanitise(shared.output_meter_level.load(std::memory_order_relaxed));
    return true;
}

}  // namespace quorvane::runtime
