/*
 * Turns the host's priority grant into a run budget and naps the thread once it has run that long
 * without blocking; raise() starts the clock, woke() and each nap restart it.
 */
#include "worker_class.h"

#include <algorithm>

#include "hal/hal.h"

namespace quorvane::worker_class {

std::optional<std::uint64_t> run_budget_ns(bool realtime, std::optional<std::uint64_t> limit_ns) {
    if (!realtime) {
        return std::nullopt;
    }
    // Example: a 100 ms limit gives min(50 ms, 25 ms) = 25 ms; with no limit known the budget is
    // the full 50 ms.
    return limit_ns ? std::min(kLongestRunNs, *limit_ns / 4) : kLongestRunNs;
}

std::string Pacing::raise(hal::Sleeper& sleeper) {
    const auto granted = hal::set_current_thread_user_interactive();
    awake_since_ = sleeper.now();
    if (!granted) {
        budget_ns_.reset();
        return {};
    }
    budget_ns_ = run_budget_ns(granted->realtime, granted->run_limit_ns);
    return granted->description;
}

bool Pacing::nap_if_due(hal::Sleeper& sleeper) {
    if (!budget_ns_) {
        return true;
    }
    if (sleeper.now() < awake_since_ + *budget_ns_) {
        return true;
    }
    const bool slept = sleeper.sleep_for(kNapNs);
    awake_since_ = sleeper.now();
    return slept;
}

}  // namespace quorvane::worker_class
