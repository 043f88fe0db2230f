// The running engine's supervision: power state, the device-format watch, idle suspension and
// resumption, Test Mode subscriptions and the route ticks.
#include "runtime.h"

#include <algorithm>

#include "devices.h"
#include "hal/hal.h"
#include "runtime_internal.h"

namespace quorvane::runtime {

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

// A changed format is a fault once the same change has been seen a whole tick apart: a device
// that is being removed (or reconfigured) drops its ports one at a time, and a tick between two
// of them reads a channel count it never had.
void watch_format(Engine& engine, std::string_view uid, const char* which, bool capture_side,
                  std::uint32_t expected_rate, std::uint32_t expected_channels,
                  std::optional<Engine::FormatSighting>& sighting, std::uint64_t now) {
    const auto seen = observe(uid, capture_side);
    const bool rate_changed = seen && seen->rate != 0 && seen->rate != expected_rate;
    const bool channels_changed =
        seen && seen->channels != 0 && seen->channels != expected_channels;
    if (!rate_changed && !channels_changed) {
        sighting.reset();
        return;
    }
    if (!sighting || sighting->rate != seen->rate || sighting->channels != seen->channels) {
        sighting = Engine::FormatSighting{seen->rate, seen->channels, now};
        return;
    }
    if (now - sighting->since_ns < kTickInterval) {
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
                 s.capture_channels.load(std::memory_order_relaxed),
                 engine.capture_format_change, now);
    watch_format(engine, devices::kVirtualMicUID, "output", false,
                 s.output_rate.load(std::memory_order_relaxed),
                 s.output_channels.load(std::memory_order_relaxed),
                 engine.output_format_change, now);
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

}  // namespace quorvane::runtime
