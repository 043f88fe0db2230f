// Incoming cleanup: every playing process of one chosen application is tapped and muted, its
// audio denoised channel by channel in 480-frame stereo blocks on the "incoming-cleanup" worker,
// and the result played on the physical output in its place. The housekeeping tick keeps at
// most one route alive for the options incoming_enabled and incoming_bundle_id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/clock.h"
#include "incoming_tap.h"
#include "result.h"
#include "ring.h"
#include "sys/thread.h"

extern "C" {
// The audio processes as a compact JSON array (id, pid, bundleId, playing); returns the text's
// length plus 1, and writes the text with its NUL into dst only when dst_len is at least that.
std::size_t tv_incoming_processes(char* dst, std::size_t dst_len);
}

namespace quorvane::incoming {

inline constexpr std::size_t kBlockFrames = 480;
inline constexpr std::size_t kRingFrames = 16384;
inline constexpr std::size_t kPrimeFrames = 1440;        // 30 ms queued before playing
inline constexpr std::size_t kBacklogFrames = 4800;      // 100 ms waiting for playback
inline constexpr std::uint64_t kUnderrunFrames = 4800;   // 100 ms in a row with nothing to play
inline constexpr std::uint64_t kPrimeDeadline = 48000;   // 1 s to prime
inline constexpr std::size_t kMaxListBytes = 1'048'576;  // 1 MiB

// Fault reasons of a route (0 none .. 7).
enum FaultReason : std::uint32_t {
    kNoFault = 0,
    kInputQueueFull = 1,
    kOutputBacklog = 2,
    kWorkerUnderrun = 3,
    kNotPrimed = 4,
    kLeftDenoiserFailed = 5,
    kRightDenoiserFailed = 6,
    kWorkerOutputFull = 7,
};

// The fault reason's text ("unknown" outside 0..7).
const char* fault_text(std::uint32_t reason);

// Shared by the route owner, the worker and the I/O callback.
struct State {
    std::atomic<std::uint64_t> hops{0};
    std::atomic<std::uint64_t> underrun_samples{0};
    std::atomic<std::uint64_t> input_queued{0};   // written by the I/O thread only
    std::atomic<std::uint64_t> output_queued{0};  // written by the I/O thread only
    std::atomic<std::uint64_t> max_stereo_inference_ns{0};
    std::atomic<std::uint32_t> fault_reason{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};

    // Records a fault reason unless one is recorded already (the first one stays).
    void fault(std::uint32_t reason);

    // What the worker was given when it asked for its scheduling class ("" until it has asked,
    // and where the host has no classes).
    void set_worker_priority(std::string granted) {
        std::lock_guard lock(priority_mutex_);
        worker_priority_ = std::move(granted);
    }
    std::string worker_priority() const {
        std::lock_guard lock(priority_mutex_);
        return worker_priority_;
    }

  private:
    mutable std::mutex priority_mutex_;
    std::string worker_priority_;
};

struct Frame {
    float left = 0.0f;
    float right = 0.0f;
};

// The I/O callback's context (its own heap block, handed to the route).
struct IoContext {
    ring::Producer<Frame> input;
    ring::Consumer<Frame> output;
    std::shared_ptr<State> state;
    std::uint64_t total_frames = 0;
    std::uint64_t missing_frames = 0;
    bool primed = false;
};

// The buffer exchange of the route's I/O thread (IncomingCallback): queues the input for the
// worker and plays processed frames once primed; false refuses (the route then faults).
bool incoming_exchange(void* context, const float* input, float* output, std::uint32_t frames);

// Reads the process list (tv_incoming_processes) as JSON.
Result<nlohmann::json> processes();

// The ids of the list's elements that belong to `bundle_id` (its own or a dotted sub-identifier)
// and are playing, in list order; none when the list is not an array.
std::vector<std::uint32_t> find_processes_by_bundle_id(const nlohmann::json& list,
                                                       const std::string& bundle_id);

class IncomingCleanup {
  public:
    static Result<std::unique_ptr<IncomingCleanup>> start_bundle_id(const std::string& bundle_id);
    static Result<std::unique_ptr<IncomingCleanup>> start_processes(
        const std::vector<std::uint32_t>& process_ids);
    // Stops and frees everything: stop flag, route destroyed (no more I/O callbacks, the
    // applications heard again), worker joined, context freed.
    ~IncomingCleanup();
    IncomingCleanup(const IncomingCleanup&) = delete;
    IncomingCleanup& operator=(const IncomingCleanup&) = delete;

    // The tapped set is still the set of playing processes of the application.
    bool is_current(const std::string& bundle_id) const;
    // The route's fault code (0 while healthy).
    std::int32_t route_error() const;
    // The 13-key details object of the statistics.
    nlohmann::json status() const;
    const std::vector<std::uint32_t>& process_ids() const { return process_ids_; }
    const State& state() const { return *state_; }

  private:
    IncomingCleanup() = default;

    std::vector<std::uint32_t> process_ids_;
    IncomingRouteHandle* route_ = nullptr;
    std::unique_ptr<IoContext> context_;
    std::shared_ptr<State> state_;
    std::shared_ptr<hal::Sleeper> sleeper_;
    sys::Thread worker_;
    std::uint32_t first_process_ = 0;
};

// The engine's incoming-route fields, used only by the thread that holds the engine.
struct IncomingRouteState {
    std::unique_ptr<IncomingCleanup> incoming_route;
    std::optional<std::string> incoming_error;
    std::optional<std::string> incoming_app_seen;
    bool incoming_attempted = false;
    std::uint64_t incoming_generation_seen = 0;
};

struct IncomingTickInputs {
    std::uint64_t incoming_generation = 0;  // the shared incoming generation (acquire)
    bool enabled = false;                   // incoming_enabled (false if the lock broke)
    std::string bundle_id;                  // incoming_bundle_id
};

// One step of route supervision (runtime start and the housekeeping tick).
void incoming_tick(IncomingRouteState& state, const IncomingTickInputs& in);

// Takes the route out and tears it down (nothing when there is none).
void drop_route(IncomingRouteState& state);

}  // namespace quorvane::incoming
