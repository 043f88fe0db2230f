// The statistics of a running engine and its live levels.
#include "runtime.h"

#include <algorithm>
#include <cmath>

#include "aec_bridge.h"
#include "devices.h"
#include "runtime_internal.h"

namespace quorvane::runtime {

// --- statistics ---

namespace {

// Converts a mean square to decibels as 10·log10, because a mean square is already a power. Zero,
// negative, NaN and infinite inputs all give the -160 dB floor, and so does anything quieter. For
// example, 0.01 gives -20 dB, while 1e-20 would give -200 and is raised to -160.
double rms_db(float mean_square) {
    if (std::isfinite(mean_square) && mean_square > 0.0f) {
        return std::max(10.0 * std::log10(static_cast<double>(mean_square)), -160.0);
    }
    return -160.0;
}

// The checks run in a fixed order. Disabled beats idle, and idle beats an echo route error. Only
// after those does the worker report's engaged flag choose between active and waiting_reference.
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

// Turns an empty optional into JSON null, so its key still appears in the output.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Runs a housekeeping tick first, so the consumer count, power bits, format faults and idle
// suspension are current before anything is read. The config and report are copied under their
// mutexes, and the locks are released before the JSON is built. Each atomic is loaded on its own,
// so the figures come from nearby moments rather than from one instant.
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

    // The stream recorded as first to fail wins, provided its error slot holds text. In every
    // other case, including a first-failed capture whose slot is empty, the worker report's error
    // is used; if that is empty too, the error stays null.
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
    // The state is chosen by precedence: failed, then idle (suspended), then muted, then
    // processing (enabled), and bypass otherwise. The idle and muted branches settle the echo
    // state here, without asking echo_rule.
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
    // In the failed, processing and bypass cases, echo_rule decides. A failed engine that is also
    // suspended or muted therefore still reports its echo state as idle.
    if (echo_state == nullptr) {
        echo_state = echo_rule(options.echo_enabled, suspended, options.muted, engine, report);
    }
    // The same precedence idea applies here: disabled, then an incoming route error, then a
    // missing route (waiting), and active only when a route exists.
    const char* incoming_state = !options.incoming_enabled         ? "disabled"
                                 : engine.incoming.incoming_error  ? "unavailable"
                                 : !engine.incoming.incoming_route ? "waiting"
                                                                   : "active";

    // Float atomics are widened to double before they are placed in the JSON.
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
    // Hop times are kept in nanoseconds and divided by 1e6 to give milliseconds.
    j["max_ms"] = static_cast<double>(s.longest_hop_ns.load(std::memory_order_relaxed)) / 1e6;
    // The mean divides by at least one hop, so an engine that has processed no hops reports 0 ms
    // instead of dividing by zero.
    j["mean_ms"] = static_cast<double>(s.hop_time_sum_ns.load(std::memory_order_relaxed)) /
                   static_cast<double>(std::max<std::uint64_t>(hops, 1)) / 1e6;
    j["model_name"] = report.model_name;
    j["muted"] = options.muted;
    j["neural_inference_calls"] = report.neural_inference_calls;
    j["output_callbacks"] = s.output_callbacks.load(std::memory_order_relaxed);
    j["output_overruns"] = s.output_overruns.load(std::memory_order_relaxed);
    j["output_peak"] = widen(s.output_peak);
    j["output_rate"] = kOutputRate;
    // The reserve in effect is a sample count written by the playback callback. Dividing it by 48
    // reads it at 48 samples per millisecond, so 960 samples show as 20 ms.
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
    j["worker_priority"] = report.worker_priority;
    return j;
}

// Uses the host clock as the current time. The four-argument form takes that time as a parameter
// instead.
bool meter_levels(const Shared& shared, float& input, float& output) {
    return meter_levels(shared, input, output, host_now());
}

// Both outputs are zeroed first, so every return leaves them defined. The function returns false
// while the engine is suspended, failed or stopping. It returns true with zeros when the levels
// are older than kLevelsHoldNs. levels_ns is the capture time written by the capture callback. A
// levels_ns later than now_ns counts as fresh.
bool meter_levels(const Shared& shared, float& input, float& output, std::uint64_t now_ns) {
    input = 0.0f;
    output = 0.0f;
    if (shared.suspended.load(std::memory_order_acquire) ||
        shared.failed.load(std::memory_order_acquire) ||
        shared.stop.load(std::memory_order_acquire)) {
        return false;
    }
    // NaN, infinity and negative values become 0, and anything above 1 is capped at 1.
    const auto sanitise = [](float value) {
        if (!std::isfinite(value) || value < 0.0f) {
            return 0.0f;
        }
        return std::min(value, 1.0f);
    };
    const std::uint64_t levels_ns = shared.levels_ns.load(std::memory_order_relaxed);
    if (now_ns > levels_ns && now_ns - levels_ns > kLevelsHoldNs) {
        return true;
    }
    input = sanitise(shared.input_peak.load(std::memory_order_relaxed));
    // The output side reads output_meter_level, not the output_peak that the playback callback
    // stores.
    output = sanitise(shared.output_meter_level.load(std::memory_order_relaxed));
    return true;
}

}  // namespace quorvane::runtime
