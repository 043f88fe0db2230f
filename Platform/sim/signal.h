// Test signals the simulated host feeds into input devices and plays from simulated processes:
// silence, a sine, white noise, a speech-like voice, or a WAV file looped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::sim {

struct SignalSpec {
    enum class Kind { silence, sine, noise, speech, wav };
    Kind kind = Kind::silence;
    double frequency = 440.0;  // sine; base pitch of speech
    double amplitude = 0.25;   // peak level (sine, noise, speech); gain for WAV
    std::uint32_t seed = 1;    // noise and speech
    std::string path;          // WAV
};

// A running signal. Rendering is deterministic for a given spec and never allocates.
class Signal {
  public:
    Signal() = default;
    // Fails (returns false, with a message) only for an unreadable WAV file.
    bool load(const SignalSpec& spec, std::string* error = nullptr);
    const SignalSpec& spec() const { return spec_; }

    // Writes frames x channels interleaved samples at the given rate; every channel carries the
    // same mono signal, except for a multi-channel WAV whose channels are mapped in turn.
    void render(float* out, std::uint32_t frames, std::uint32_t channels, double rate);
    // One mono sample (advances the signal by one frame).
    float next(double rate);

  private:
    struct Wav {
        std::vector<float> samples;  // interleaved
        std::uint32_t channels = 1;
        double rate = 48000;
        std::uint64_t frames = 0;
    };

    float speech(double rate);

    SignalSpec spec_;
    std::shared_ptr<const Wav> wav_;
    double phase_ = 0;     // sine, speech
    double position_ = 0;  // WAV read position in source frames
    std::uint64_t sample_ = 0;
    std::uint64_t rng_ = 1;
};

}  // namespace quorvane::sim
