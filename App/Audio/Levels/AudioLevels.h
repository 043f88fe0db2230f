#pragma once

// One meter sample: linear peak amplitudes (full scale 1.0) of the microphone input and of the
// processed signal, and whether the engine delivered them. The zero levels are the default.
struct AudioLevels {
    float input = 0;
    float output = 0;
    bool active = false;

    bool operator==(const AudioLevels&) const = default;
};
