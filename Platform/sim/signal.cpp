/*
 * Generates test samples from a SignalSpec: load resets all running state and, for a WAV, reads
 * the whole file into memory once; next produces one mono sample and render fills an interleaved
 * buffer. phase_, position_, sample_ and rng_ carry the signal from one call to the next, so
 * output depends only on the spec and on how many frames were asked for. Noise and the speech
 * signal's breath come from a seeded splitmix generator, so the same seed repeats the same
 * samples.
 */
#include "sim/signal.h"

#include <cmath>
#include <numbers>

#include "sys/sound_file.h"

namespace quorvane::sim {

namespace {

// Advances state by a fixed step and mixes the result; each call changes state, so successive
// calls give new values.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double uniform(std::uint64_t& state) {
    // Shifting out 11 of the 64 bits leaves 53, which are scaled into [0, 2) and then moved down
    // by 1.
    return static_cast<double>(splitmix(state) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

}  // namespace

bool Signal::load(const SignalSpec& spec, std::string* error) {
    spec_ = spec;
    wav_.reset();
    phase_ = 0;
    position_ = 0;
    sample_ = 0;
    // The generator is reseeded from the spec's seed on every load, so reloading the same spec
    // restarts the identical sequence.
    rng_ = 0x5EED0000ull + spec.seed;
    if (spec.kind != SignalSpec::Kind::wav) {
        return true;
    }
    SF_INFO info{};
    std::string open_error;
    const sys::SoundFile file = sys::open_sound_file(spec.path.c_str(), info, open_error);
    if (!file) {
        if (error) {
            *error = "Cannot read signal file " + spec.path + ": " + open_error;
        }
        // An unreadable file turns the signal into silence and reports false; an empty file also
        // becomes silence, but load returns true.
        spec_.kind = SignalSpec::Kind::silence;
        return false;
    }
    auto wav = std::make_shared<Wav>();
    wav->channels = static_cast<std::uint32_t>(std::max(info.channels, 1));
    // A file with no channel count is treated as mono, and a non-positive rate as 48000.
    wav->rate = info.samplerate > 0 ? info.samplerate : 48000;
    wav->samples.resize(static_cast<std::size_t>(info.frames) * wav->channels);
    wav->frames =
        static_cast<std::uint64_t>(sf_readf_float(file.get(), wav->samples.data(), info.frames));
    if (wav->frames == 0) {
        spec_.kind = SignalSpec::Kind::silence;
        return true;
    }
    wav_ = std::move(wav);
    return true;
}

float Signal::speech(double rate) {
    // A voice-like test signal: a harmonic tone whose pitch glides, shaped into syllables of
    // about 200 ms, with pauses between phrases and a little breath noise.
    const double t = static_cast<double>(sample_) / rate;
    const double syllable_rate = 4.5;
    const double syllable_pos = t * syllable_rate;
    // At 4.5 syllables per second each syllable lasts about 222 ms. Hashing the syllable index
    // with the seed makes roughly one syllable in six a pause, the same one every time.
    const auto syllable = static_cast<std::uint64_t>(syllable_pos);
    std::uint64_t h = syllable * 0x9E3779B97F4A7C15ull + spec_.seed;
    const bool pause = (splitmix(h) % 6) == 0;
    const double frac = syllable_pos - static_cast<double>(syllable);
    // sin² of the position within the syllable rises from 0 to 1 and back, so every syllable
    // starts and ends silent.
    double envelope = pause ? 0.0 : std::pow(std::sin(std::numbers::pi * frac), 2.0);
    // The multiplier stays within 0.8 ± 0.2, so a 150 Hz base glides between 90 and 150 Hz.
    const double f0 = spec_.frequency * (0.8 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t) +
                                         0.05 * std::sin(2 * std::numbers::pi * 3.1 * t));
    // The phase advances even through pauses, so the pitch carries on smoothly when the voice
    // returns.
    phase_ += f0 / rate;
    if (phase_ >= 1.0) {
        phase_ -= std::floor(phase_);
    }
    double voiced = 0;
    for (int k = 1; k <= 10; ++k) {
        // A rough vowel colour: harmonics near 700 Hz and 1200 Hz are stronger.
        const double f = f0 * k;
        const double formant = 1.0 + 1.5 * std::exp(-std::pow((f - 700) / 250, 2)) +
                               std::exp(-std::pow((f - 1200) / 300, 2));
        voiced += std::sin(2 * std::numbers::pi * k * phase_) * formant / k;
    }
    const double breath = 0.05 * uniform(rng_);
    return static_cast<float>(spec_.amplitude * envelope * (0.3 * voiced + breath));
}

float Signal::next(double rate) {
    float value = 0.0f;
    switch (spec_.kind) {
        case SignalSpec::Kind::silence:
            break;
        case SignalSpec::Kind::sine:
            // The value is taken before the phase advances, so the first sample is always 0.
            value = static_cast<float>(spec_.amplitude * std::sin(2 * std::numbers::pi * phase_));
            phase_ += spec_.frequency / rate;
            phase_ -= std::floor(phase_);
            break;
        case SignalSpec::Kind::noise:
            value = static_cast<float>(spec_.amplitude * uniform(rng_));
            break;
        case SignalSpec::Kind::speech:
            value = speech(rate);
            break;
        case SignalSpec::Kind::wav:
            if (wav_) {
                // No interpolation: the integer part of position_ picks the frame, and only its
                // first channel is used.
                auto frame = static_cast<std::uint64_t>(position_) % wav_->frames;
                value = static_cast<float>(spec_.amplitude * wav_->samples[frame * wav_->channels]);
                // The step is the source rate over the output rate, e.g. a 44100 Hz file played at
                // 48000 Hz moves 0.91875 source frames per output frame.
                position_ += wav_->rate / rate;
                if (position_ >= static_cast<double>(wav_->frames)) {
                    position_ -= static_cast<double>(wav_->frames);
                }
            }
            break;
    }
    ++sample_;
    return value;
}

void Signal::render(float* out, std::uint32_t frames, std::uint32_t channels, double rate) {
    // Only a WAV with more than one channel takes this path. Output channel c reads source channel
    // c modulo the source count, e.g. a stereo file rendered to four channels gives L R L R.
    if (spec_.kind == SignalSpec::Kind::wav && wav_ && wav_->channels > 1) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            auto frame = static_cast<std::uint64_t>(position_) % wav_->frames;
            for (std::uint32_t c = 0; c < channels; ++c) {
                out[i * channels + c] = static_cast<float>(
                    spec_.amplitude * wav_->samples[frame * wav_->channels + c % wav_->channels]);
            }
            position_ += wav_->rate / rate;
            if (position_ >= static_cast<double>(wav_->frames)) {
                position_ -= static_cast<double>(wav_->frames);
            }
            ++sample_;
        }
        return;
    }
    // Every other signal is computed once per frame and copied to all channels.
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = next(rate);
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[i * channels + c] = v;
        }
    }
}

}  // namespace quorvane::sim
