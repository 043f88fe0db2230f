/*
 * Builds, supervises and reports the speaker route that feeds the echo stage's render ring. start
 * creates the platform tap, claims the render ring at the tap's sample rate, then starts the tap
 * with push_render writing through the route's writer, undoing what was built when a step fails.
 * echo_reference_tick works on EchoRouteState: it drops the route when the default output or echo
 * generation changes, echo is unwanted, incoming cleanup is active, callbacks stall or the tap
 * mismatches or errs, and otherwise rebuilds it subject to the retry back-off. The remaining
 * helpers turn the tap's counters into JSON.
 */
#include "playback.h"

#include <array>
#include <cmath>
#include <cstring>

#include "hal/hal.h"
#include "text.h"

namespace quorvane::playback {

namespace {

constexpr std::size_t kMessageBytes = 1024;

// A read failure counts as no default output, so losing the device also trips the output watch.
std::optional<std::uint32_t> default_output() {
    std::uint32_t device = 0;
    if (hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &device) !=
        hal::kNoError) {
        return std::nullopt;
    }
    return device;
}

}  // namespace

Result<std::unique_ptr<PlaybackTap>> PlaybackTap::start() {
    std::array<char, kMessageBytes> message{};
    std::uint32_t rate = 0;
    // The tap reports its sample rate through rate and, on failure, its message into the buffer;
    // strnlen bounds the read in case the message fills the buffer with no terminator.
    PlaybackTapHandle* tap = tv_playback_tap_create(&rate, message.data(), message.size());
    if (tap == nullptr) {
        return err(text::lossy_utf8(
            std::string_view(message.data(), strnlen(message.data(), message.size()))));
    }
    // Claimed at the tap's own rate; on failure the tap is destroyed here, as no route owns it
    // yet.
    auto claimed = reference::claim_render(rate);
    if (!claimed) {
        tv_playback_tap_destroy(tap);
        return err(claimed.error());
    }
    std::unique_ptr<PlaybackTap> route(new PlaybackTap());
    route->tap_ = tap;
    route->claim_ = std::move(claimed.value().claim);
    route->writer_ = std::move(claimed.value().writer);
    route->name_ = text::lossy_utf8(tv_playback_tap_name(tap));
    // push_render gets the route's writer as context, so the tap is started only after writer_ is
    // set.
    const std::int32_t status =
        tv_playback_tap_start(tap, &reference::push_render, route->writer_.get());
    if (status != 0) {
        // The destructor tears down in order: tap, writer, claim.
        return err(
            "Allow system audio recording for Open Tavik to cancel speaker echo (audio "
            "status " +
            std::to_string(status) + ").");
    }
    return route;
}

PlaybackTap::~PlaybackTap() {
    tv_playback_tap_destroy(tap_);  // the callback has stopped when this returns
    tap_ = nullptr;
    writer_.reset();
    claim_.release();
    name_.clear();
}

std::uint64_t PlaybackTap::callbacks() const {
    // A relaxed load is enough to see the count move between ticks; without a writer it is 0.
    return writer_ ? writer_->callbacks.load(std::memory_order_relaxed) : 0;
}

bool PlaybackTap::matches_output() const {
    return tv_playback_tap_matches_output(tap_) != 0;
}

std::int32_t PlaybackTap::tap_error() const {
    return tv_playback_tap_error(tap_);
}

TapMetrics PlaybackTap::metrics() const {
    TapMetrics m;
    tv_playback_tap_metrics(tap_, &m);
    return m;
}

void drop_route(EchoRouteState& state) {
    // Moved out first, so the state never refers to a route being torn down.
    std::unique_ptr<PlaybackTap> route = std::move(state.echo_route);
    route.reset();
}

void echo_reference_tick(EchoRouteState& s, const EchoTickInputs& in) {
    const std::uint64_t now = in.now_ns;

    // Output watch.
    const auto output = default_output();
    // Fires when the default output appears, disappears or changes id; clearing
    // echo_route_attempted lets a new route be tried in this same tick.
    if ((output && output != s.echo_output_seen) || (!output && s.echo_output_seen)) {
        drop_route(s);
        s.echo_route_attempted = false;
        s.echo_retry.reset();
        s.echo_output_seen = output;
    }

    // Generation watch.
    if (in.echo_generation != s.echo_generation_seen) {
        drop_route(s);
        s.echo_route_attempted = false;
        s.echo_error.reset();
        s.echo_retry.reset();
        s.echo_generation_seen = in.echo_generation;
    }

    // Nothing is tried while echo is unwanted or capture is idle; the state is cleared so a later
    // want starts without back-off.
    if (!in.echo_wanted || in.capture_suspended) {
        drop_route(s);
        s.echo_route_attempted = false;
        s.echo_error.reset();
        s.echo_retry.reset();
        return;
    }
    // The route stays down with this reason reported for as long as incoming cleanup runs.
    if (in.incoming_route_active) {
        drop_route(s);
        s.echo_route_attempted = false;
        s.echo_error = kIncomingActiveMessage;
        s.echo_retry.reset();
        return;
    }

    if (s.echo_route) {
        const std::uint64_t callbacks = s.echo_route->callbacks();
        if (callbacks != s.echo_callbacks_seen) {
            s.echo_callbacks_seen = callbacks;
            s.echo_progress_at = now;
        } else if (now >= s.echo_progress_at && now - s.echo_progress_at >= kStallNs) {
            drop_route(s);
            s.echo_route_attempted = true;
            s.echo_error = kStalledMessage;
            s.echo_retry.failed(now);
        }
        // A tap off the default output or reporting an error is rebuilt in this tick, as clearing
        // echo_route_attempted skips the back-off wait.
        if (s.echo_route && (!s.echo_route->matches_output() || s.echo_route->tap_error() != 0)) {
            drop_route(s);
            s.echo_route_attempted = false;  // rebuilt at once below
        }
        if (s.echo_route) {
            return;
        }
    }

    if (s.echo_route_attempted && s.echo_retry.waiting(now)) {
        return;
    }

    // Marked before trying, so a failed start makes later ticks wait for the back-off.
    s.echo_route_attempted = true;
    auto started = PlaybackTap::start();
    if (started) {
        s.echo_route = std::move(started.value());
        // The stall timer counts from the new route's current callback count and time.
        s.echo_callbacks_seen = s.echo_route->callbacks();
        s.echo_progress_at = now;
        s.echo_error.reset();
        s.echo_retry.reset();
    } else {
        s.echo_error = started.error();
        s.echo_retry.failed(now);
    }
}

std::optional<std::string> route_output_name(const EchoRouteState& state) {
    if (!state.echo_route) {
        return std::nullopt;
    }
    // Returned as a copy, so it stays valid after the route is dropped.
    return state.echo_route->name();
}

nlohmann::json tap_metrics_json(const TapMetrics& m) {
    // Floats widened to double; a non-finite value is written as null.
    auto number = [](float v) -> nlohmann::json {
        return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json();
    };
    nlohmann::json j = nlohmann::json::object();
    j["aggregate_device_id"] = m.aggregate_device_id;
    j["callbacks"] = m.callbacks;
    j["channels"] = m.channels;
    j["excluded_pid"] = m.excluded_pid;
    j["excluded_process_id"] = m.excluded_process_id;
    j["frames"] = m.frames;
    j["last_arrival_ns"] = m.last_arrival_ns;
    j["last_end_ns"] = m.last_end_ns;
    j["nonzero_samples"] = m.nonzero_samples;
    j["output_device_id"] = m.output_device_id;
    j["peak"] = number(m.peak);
    j["raw_nonzero_samples"] = m.raw_nonzero_samples;
    j["raw_peak"] = number(m.raw_peak);
    j["raw_rms"] = number(m.raw_rms);
    j["raw_samples"] = m.raw_samples;
    j["rms"] = number(m.rms);
    j["sample_rate"] = m.sample_rate;
    j["samples"] = m.samples;
    j["stream_index"] = m.stream_index;
    j["tap_id"] = m.tap_id;
    // Nanoseconds to milliseconds, e.g. 2,500,000 ns becomes 2.5.
    j["timestamp_age_ms"] = static_cast<double>(m.timestamp_age_ns) / 1'000'000.0;
    return j;
}

std::optional<nlohmann::json> route_tap_metrics(const EchoRouteState& state) {
    if (!state.echo_route) {
        return std::nullopt;
    }
    return tap_metrics_json(state.echo_route->metrics());
}

}  // namespace quorvane::playback
