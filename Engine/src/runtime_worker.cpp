// The inference worker: takes the capture ring in hops through the echo stage and the chain into
// the output ring, steers the model choice and publishes its figures.
#include "runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "aec_bridge.h"
#include "dpdfnet.h"
#include "echo.h"
#include "hal/hal.h"
#include "pipeline.h"
#include "resampler.h"
#include "runtime_internal.h"
#include "selectable_denoiser.h"
#include "worker_class.h"

namespace quorvane::runtime {

namespace {

constexpr std::uint64_t kDeadlineNs = 9'999'999;
constexpr std::uint64_t kReportIntervalNs = 200'000'000;
// Backlog too small: the worker naps until the capture could have brought what is missing at
// the stream's rate, at least kWaitNs and at most kLongestWaitNs. A fixed 0.5 ms nap woke the
// worker 1500 times a second for nothing between a large quantum's buffers, about 50 us of CPU
// each on a virtual machine; the longest nap bounds how late a hop can start after its samples
// arrived.
constexpr std::uint64_t kWaitNs = 500'000;
constexpr std::uint64_t kLongestWaitNs = 2'000'000;
// Capture suspended: nothing to do until the housekeeping tick resumes it, and the first pass
// after that drains what arrived meanwhile. A longer nap keeps an idle engine from waking its
// worker 200 times a second (most of an idle tray application's CPU on PipeWire).
constexpr std::uint64_t kSuspendedNs = 50'000'000;

}  // namespace

// --- inference worker ---

namespace {

// A FIFO of 48 kHz samples waiting to form hops, in a fixed window: hops leave from its front
// and what is left (less than a hop) moves back to the start only when an append would pass
// the end, so nothing allocates and no sample moves more than once per hop.
class HopQueue {
  public:
    // The most one append may bring: a pass hands over less than a hop more than its chunk.
    static constexpr std::size_t kMaxAppend = 3 * kHop;

    void append(std::span<const float> values) {
        const std::size_t n = std::min(values.size(), kMaxAppend);
        if (end_ + n > window_.size()) {
            std::copy(window_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      window_.begin() + static_cast<std::ptrdiff_t>(end_), window_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        std::copy_n(values.begin(), n, window_.begin() + static_cast<std::ptrdiff_t>(end_));
        end_ += n;
    }
    std::size_t size() const { return end_ - begin_; }
    void clear() { begin_ = end_ = 0; }
    // Moves the first hop out.
    void take_hop(std::span<float, kHop> hop) {
        std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(begin_), kHop, hop.begin());
        begin_ += kHop;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

  private:
    // Less than a hop waits between passes, so one append always fits behind it.
    std::array<float, kHop + kMaxAppend> window_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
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
        if ((resampler_ ? resampled_capacity : chunk_) > HopQueue::kMaxAppend) {
            return "capture rate " + std::to_string(rate_) + " Hz brings more per pass than " +
                   "the hop queue takes";
        }
        // Asked on the worker itself, once the chain is built and warm (loading models runs
        // long without blocking, which a real-time thread may not) and before any audio flows
        // (the answer may take a round trip on the system bus).
        std::string priority = pacing_.raise(*in_.sleeper);
        {
            std::lock_guard lock(in_.report->mutex);
            auto& r = in_.report->report;
            r.worker_priority = std::move(priority);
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
            nap(kSuspendedNs);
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
            const std::uint64_t missing_ns =
                (wait_threshold_ - backlog) * kNanosPerSecond / rate_;
            nap(std::clamp(missing_ns, kWaitNs, kLongestWaitNs));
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
            // A worker that falls behind works through its backlog without waiting; at
            // real-time priority it naps now and then all the same, and the resynchronisation
            // above sheds what it cannot catch up with.
            pacing_.nap_if_due(*in_.sleeper);
            if (auto fault = process_hop()) {
                return fault;
            }
        }
        return std::nullopt;
    }

    void nap(std::uint64_t ns) {
        in_.sleeper->sleep_for(ns);
        pacing_.woke(in_.sleeper->now());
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

        // A hop without room is an overrun only while the playback is driven. On PipeWire the
        // virtual microphone's loopback runs only while something reads it: unread, the
        // playback is not called and the ring fills up, and nothing is lost (Test Mode, which
        // keeps the engine running then, has heard the hop already).
        const std::uint64_t playback_cycles = s.output_callbacks.load(std::memory_order_relaxed);
        if (kOutputRingSamples - in_.output.occupancy() < kHop) {
            if (playback_cycles != playback_cycles_seen_) {
                s.output_overruns.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            in_.output.push_slice(hop_out_);
        }
        playback_cycles_seen_ = playback_cycles;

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
    std::uint64_t playback_cycles_seen_ = 0;  // the playback's callbacks at the last hop
    std::uint64_t last_suspend_generation_ = 0;
    std::uint64_t last_options_generation_ = 0;
    std::uint64_t report_timer_ = 0;
    int last_active_ = 0;
    std::uint64_t profile_switches_ = 0;
    selectable_denoiser::ModelControl control_;
    worker_class::Pacing pacing_;
    HopQueue hop_queue_;
    std::vector<float> chunk_buffer_;
    std::vector<float> resampled_;
    std::array<float, kHop> hop_in_{};
    std::array<float, kHop> echo_out_{};
    std::array<float, kHop> hop_out_{};
};

}  // namespace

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

}  // namespace quorvane::runtime
