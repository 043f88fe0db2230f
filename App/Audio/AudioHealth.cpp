/*
 * Judges each statistics sample against the last: an idle sample resets, and the first sample only
 * sets a baseline.
 */
#include "AudioHealth.h"

bool AudioHealth::update(const AudioStats& s, double now) {
    if (s.state == "idle") {
        *this = AudioHealth{};
        return false;
    }
    const std::uint64_t sum = s.faultSum();
    if (!frames) {
        frames = s.frames;
        faults = sum;
        lastProgress = now;
        return s.failed;
    }
    if (s.frames != *frames) {
        frames = s.frames;
        lastProgress = now;
    }
    // Counts consecutive growing sums: 5,6,7,8 gives bursts 1,2,3, unhealthy at the third.
    faultBursts = faults < sum ? faultBursts + 1 : 0;
    faults = sum;
    return s.failed || now - lastProgress >= kStallSeconds || faultBursts > kMaxFaultBursts;
}
