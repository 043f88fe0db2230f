// Speech in noise, from the simulated host's own signals: a 140 Hz talker at 0.3 over noise at
// 0.05 (seed 7).
#pragma once

#include <cstddef>
#include <vector>

#include "sim/signal.h"

namespace quorvane {

// `seconds` of it at `rate`, mono. With `pauses` the talker is heard in the odd seconds only
// (the noise goes on throughout).
inline std::vector<float> noisy_speech(std::size_t seconds, double rate = 48000,
                                       bool pauses = true) {
    sim::SignalSpec speech_spec;
    speech_spec.kind = sim::SignalSpec::Kind::speech;
    speech_spec.frequency = 140;
    speech_spec.amplitude = 0.3;
    sim::SignalSpec noise_spec;
    noise_spec.kind = sim::SignalSpec::Kind::noise;
    noise_spec.amplitude = 0.05;
    noise_spec.seed = 7;
    sim::Signal speech;
    speech.load(speech_spec);
    sim::Signal noise;
    noise.load(noise_spec);
    const auto per_second = static_cast<std::size_t>(rate);
    std::vector<float> out(per_second * seconds);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool on = !pauses || (i / per_second) % 2 == 1;
        const float s = speech.next(rate);
        out[i] = (on ? s : 0.0f) + noise.next(rate);
    }
    return out;
}

}  // namespace quorvane
