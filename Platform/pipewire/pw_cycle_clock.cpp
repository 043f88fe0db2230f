/*
 * Measures each cycle against where the previous one said the next would start, and holds
 * off-tolerance jumps until a cycle lands on time.
 */
#include "pipewire/pw_cycle_clock.h"

namespace quorvane::pipewire {

std::uint64_t CycleClock::cycle(std::uint64_t ticks, std::uint64_t cycle_ticks) {
    std::uint64_t lost = 0;
    if (started_) {
        const std::int64_t off = static_cast<std::int64_t>(ticks - next_);
        const auto tolerance = static_cast<std::int64_t>(cycle_ticks / 2);
        if (off > tolerance || off < -tolerance) {
            jumped_ += off;
        } else {
            // With cycle_ticks 1024, a jump of +2048 followed by an on-time cycle returns 2048,
            // while +1024 then -1024 nets 0; a net backward jump returns 0.
            lost = jumped_ > tolerance ? static_cast<std::uint64_t>(jumped_) : 0;
            jumped_ = 0;
        }
    }
    started_ = true;
    next_ = ticks + cycle_ticks;
    return lost;
}

}  // namespace quorvane::pipewire
