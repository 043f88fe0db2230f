// The cycles one of the PipeWire host's streams lost on the graph clock (pw_streams.cpp).
#pragma once

#include <cstdint>

namespace quorvane::pipewire {

// Follows the graph clock over one stream's cycles and tells which ticks went by without it
// (a missed deadline of ours or the graph's: what the source captured then never reached us,
// and the sink played silence for what we would have played). A cycle that ran late, after the
// graph's next one had begun, sees the next cycle's clock and is followed by a second run on
// the same clock: a jump forward and one back, with nothing lost. So a jump only counts once a
// cycle follows on the clock, with the jumps back taken off.
class CycleClock {
  public:
    // A cycle at clock position `ticks` that spans `cycle_ticks`: the ticks lost before it
    // (0 when none, or while a jump waits for a cycle that follows on the clock).
    std::uint64_t cycle(std::uint64_t ticks, std::uint64_t cycle_ticks);

  private:
    bool started_ = false;
    std::uint64_t next_ = 0;    // where the next cycle starts on the clock
    std::int64_t jumped_ = 0;   // the jumps since the last cycle that followed on
};

}  // namespace quorvane::pipewire
