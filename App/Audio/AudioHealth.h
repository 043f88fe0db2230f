#pragma once

#include <cstdint>
#include <optional>

#include "AudioTypes.h"

// Tracks a running engine's progress from one statistics sample to the next. The engine is
// unhealthy when it reports failure, when its frame counter has not moved for 5 seconds, or when
// its fault sum grew at three or more consecutive samples (the output's counters count only
// while something may read the virtual microphone, AudioStats::faultSum). An idle engine is
// never judged.
struct AudioHealth {
    std::optional<std::uint64_t> frames;  // none: no sample since the last reset
    std::uint64_t faults = 0;
    double lastProgress = 0;  // uptime seconds when `frames` last changed
    std::int64_t faultBursts = 0;

    static constexpr double kStallSeconds = 5.0;
    static constexpr std::int64_t kMaxFaultBursts = 2;

    // Takes one sample at `now` (uptime seconds); true when the engine is unhealthy.
    bool update(const AudioStats& stats, double now);

    bool operator==(const AudioHealth&) const = default;
};
