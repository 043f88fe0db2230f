// The speaker route: the system-output tap (everything played on the default output but our own
// sound) writing the process-wide render ring that the echo stage reads, and the tick that keeps
// it alive: built while echo cancellation is wanted, torn down when the output changes, the
// speaker audio stalls or echo is no longer wanted, rebuilt after a back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "playback_tap.h"
#include "reference.h"
#include "result.h"
#include "retry.h"

namespace quorvane::playback {

// One running route. Destroying it tears the route down: the tap first (its callback has
// stopped when that returns), then the writer, then the claim on the render ring.
class PlaybackTap {
  public:
    static Result<std::unique_ptr<PlaybackTap>> start();
    ~PlaybackTap();
    PlaybackTap(const PlaybackTap&) = delete;
    PlaybackTap& operator=(const PlaybackTap&) = delete;

    // The tapped output device's name.
    const std::string& name() const { return name_; }
    // Buffers written into the render ring so far.
    std::uint64_t callbacks() const;
    bool matches_output() const;
    std::int32_t tap_error() const;
    TapMetrics metrics() const;

  private:
    PlaybackTap() = default;

    PlaybackTapHandle* tap_ = nullptr;
    std::unique_ptr<reference::RenderWriter> writer_;
    reference::RenderClaim claim_;
    std::string name_;
};

inline constexpr const char* kStalledMessage =
    "Speaker audio stopped. Echo cancellation is reconnecting.";
inline constexpr const char* kIncomingActiveMessage =
    "Speaker echo cancellation is unavailable while experimental incoming cleanup is active.";
inline constexpr std::uint64_t kStallNs = 5'000'000'000;

// The engine's speaker-route fields, used only by the thread that holds the engine.
struct EchoRouteState {
    std::unique_ptr<PlaybackTap> echo_route;
    std::optional<std::string> echo_error;
    retry::RetryBackoff echo_retry;
    bool echo_route_attempted = false;
    std::optional<std::uint32_t> echo_output_seen;  // default output at the last tick
    std::uint64_t echo_generation_seen = 0;
    std::uint64_t echo_callbacks_seen = 0;  // the route's callback count at its last progress
    std::uint64_t echo_progress_at = 0;     // host time (ns) when that count last moved
};

struct EchoTickInputs {
    std::uint64_t now_ns = 0;           // host time at the tick's start
    std::uint64_t echo_generation = 0;  // the shared echo generation
    bool echo_wanted = false;           // echo enabled and not muted (true if the lock broke)
    bool capture_suspended = false;     // the capture is idle
    bool incoming_route_active = false;
};

// One step of route supervision (runtime start and the housekeeping tick).
void echo_reference_tick(EchoRouteState& state, const EchoTickInputs& in);

// Takes the route out and tears it down (nothing when there is none).
void drop_route(EchoRouteState& state);

// For the statistics while the route exists: the tapped output's name, and the tap's counters
// as the 21-key "echo_tap" object.
std::optional<std::string> route_output_name(const EchoRouteState& state);
std::optional<nlohmann::json> route_tap_metrics(const EchoRouteState& state);

// The "echo_tap" object of one metrics record.
nlohmann::json tap_metrics_json(const TapMetrics& m);

}  // namespace quorvane::playback
