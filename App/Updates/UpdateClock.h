// Time for the update checks: the wall clock (throttle times are seconds since 1970) and
// single-shot timers. Every wait of the update code goes through one clock, so tests drive the
// hourly schedule and every time limit on a simulated clock instead of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvane::updates {

// A pending single-shot timer; destroying the handle cancels it.
class UpdateTimer {
  public:
    virtual ~UpdateTimer() = default;
};

class UpdateClock {
  public:
    virtual ~UpdateClock() = default;
    // Seconds since 1970-01-01 UTC.
    virtual double now() const = 0;
    // Calls fn once, on the calling thread's event loop, after delay.
    virtual std::unique_ptr<UpdateTimer> startTimer(std::chrono::milliseconds delay,
                                                    std::function<void()> fn) = 0;
};

// The real clock and Qt timers; shared by default.
std::shared_ptr<UpdateClock> systemUpdateClock();

}  // namespace quorvane::updates
