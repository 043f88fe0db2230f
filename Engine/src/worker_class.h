// The user-interactive class of the engine's processing threads (the inference worker and the
// incoming-cleanup worker) and what it asks of them: a thread at real-time priority never runs
// the kernel's real-time limit's length without blocking, because the kernel ends the whole
// process when one does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hal/clock.h"

namespace quorvane::worker_class {

// The longest a real-time processing thread runs without blocking: a quarter of the process's
// RLIMIT_RTTIME, and no more than 50 ms (what one busy thread at real-time priority may keep
// from a core's other threads at a time).
inline constexpr std::uint64_t kLongestRunNs = 50'000'000;
// A nap's length: it blocks, which is all the kernel asks.
inline constexpr std::uint64_t kNapNs = 500'000;

// The run budget for a grant: none (no naps) at normal priority.
std::optional<std::uint64_t> run_budget_ns(bool realtime, std::optional<std::uint64_t> limit_ns);

// One processing thread's pacing. Use it on that thread only.
class Pacing {
  public:
    // Asks the host for the user-interactive class for the calling thread and returns what was
    // granted, for the statistics ("" where the host has no classes). Call it once the thread's
    // start-up work is done: the answer may take a round trip on the system bus, and loading
    // and warming models runs long without blocking.
    std::string raise(hal::Sleeper& sleeper);
    // Notes that the thread has just blocked (after each of its own waits).
    void woke(std::uint64_t now) { awake_since_ = now; }
    // Naps when the thread has run its budget since it last blocked; false when the sleeper was
    // interrupted.
    bool nap_if_due(hal::Sleeper& sleeper);

  private:
    std::optional<std::uint64_t> budget_ns_;
    std::uint64_t awake_since_ = 0;
};

}  // namespace quorvane::worker_class
