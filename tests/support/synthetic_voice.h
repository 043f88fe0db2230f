// A voiced, speech-like test signal: a harmonic series on a pitch contour around `pitch_hz`
// (a slow wobble of `wobble`, 5 % unless given), shaped by two fixed formants and cut into
// syllables by a 4 Hz envelope with short pauses.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

inline std::vector<float> synthetic_voice(double pitch_hz, double seconds, int rate,
                                          double level = 0.2, double phase_seed = 0.0,
                                          double wobble = 0.05) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    double phase = phase_seed;
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = pitch_hz * (1.0 + wobble * std::sin(two_pi * 0.7 * t + phase_seed));
        phase += two_pi * f0 / rate;
        double v = 0.0;
        for (int h = 1; h * f0 < 0.45 * rate && h <= 40; ++h) {
            const double f = h * f0;
            const double formants = 1.0 / (1.0 + std::pow((f - 600.0) / 300.0, 2.0)) +
                                    0.5 / (1.0 + std::pow((f - 1800.0) / 400.0, 2.0)) + 0.05;
            v += formants / std::sqrt(static_cast<double>(h)) * std::sin(h * phase);
        }
        const double syllable = std::sin(std::numbers::pi * std::fmod(t * 4.0, 1.0));
        const double gate = std::fmod(t, 1.5) < 1.25 ? 1.0 : 0.0;
        out[i] = static_cast<float>(level * 0.5 * v * syllable * syllable * gate);
    }
    return out;
}
