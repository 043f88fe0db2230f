#pragma once

// The engine's JSON records on the application side: the options written for every start and
// live update, the statistics read at every poll, the capture devices, and the token through
// which the control queue cancels a Test Mode start.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AudioLevels.h"

// The options of one engine start or live update. `test_mode` is read by the worker only and is
// never written to the options JSON.
struct EngineOptions {
    std::string input_uid;
    std::string input_name;
    bool enabled = true;
    bool muted = false;
    bool echo_enabled = true;
    std::string performance_mode = "auto";
    bool test_mode = false;
    bool room_reverb_enabled = false;
    bool voice_isolation_enabled = false;
    std::string enrollment_path;
    bool incoming_enabled = false;
    std::string incoming_bundle_id;
    bool studio_voice_enabled = false;
    std::string studio_voice_profile = "studio";

    bool operator==(const EngineOptions&) const = default;
};

// The options JSON: one compact object with the thirteen engine keys, every key present.
// Cannot fail (text that is not valid UTF-8 is written with replacement characters).
std::string encodeEngineOptions(const EngineOptions& options);

// One statistics object of a running engine. Only the members the application reads; the
// engine writes many more, which are ignored.
struct AudioStats {
    std::uint64_t frames = 0;
    double mean_ms = 0;
    double max_ms = 0;
    std::uint64_t deadline_misses = 0;
    std::uint64_t input_overruns = 0;
    std::uint64_t output_underruns = 0;
    std::uint64_t output_overruns = 0;
    bool failed = false;
    std::optional<std::string> error;
    bool enabled = false;
    bool muted = false;
    float input_peak = 0;
    float output_peak = 0;
    std::int64_t input_rate = 0;
    std::int64_t input_channels = 0;
    std::string input_uid;
    std::string output_uid;
    std::string model_name;
    std::string active_profile;
    std::uint64_t profile_switches = 0;
    std::string state;
    std::uint64_t neural_inference_calls = 0;
    std::uint64_t bypass_hops = 0;
    bool echo_enabled = false;
    std::string echo_state;
    std::optional<std::string> echo_output;
    std::optional<std::string> echo_error;
    bool echo_reference_valid = false;
    std::optional<bool> room_reverb_enabled;
    std::optional<bool> voice_isolation_enabled;
    std::optional<std::string> incoming_state;
    std::optional<std::string> incoming_error;
    std::optional<std::string> incoming_app;
    std::optional<bool> performance_transitioning;
    std::optional<double> processing_load;
    // How many processes read the virtual microphone; none when the engine could not tell.
    std::optional<std::uint64_t> consumers;

    bool operator==(const AudioStats&) const = default;

    // input_overruns + output_underruns + output_overruns, wrapping on overflow; the output's
    // counters only while something may read the virtual microphone (an unread one is not
    // driven on every system, and what it would have played nobody misses).
    std::uint64_t faultSum() const {
        const bool unread = consumers && *consumers == 0;
        return input_overruns + (unread ? 0 : output_underruns + output_overruns);
    }
};

// Reads the text of tv_stats. One missing required member, one member of another JSON type or
// one number outside its field's range discards the whole record.
std::optional<AudioStats> decodeAudioStats(std::string_view text);

// One selectable capture device as the engine lists it. Its identity is `uid`; two records are
// equal only when all five fields are.
struct AudioDevice {
    std::string name;
    std::string uid;
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    bool is_default = false;

    bool operator==(const AudioDevice&) const = default;
};

// Reads the text of tv_devices. Anything but an array of complete device objects discards the
// whole list.
std::optional<std::vector<AudioDevice>> decodeAudioDevices(std::string_view text);

// The cancellation token of one Test Mode start, shared by the control queue and the Test Mode
// queue. The flag is set once and never reset; each access holds the lock for that access only.
class MonitorStartRequest {
  public:
    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

  private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// One poll's result, handed from the worker to the model.
struct AudioSnapshot {
    std::vector<AudioDevice> microphones;
    bool virtualAvailable = false;
    bool audioSystemAvailable = true;
    std::optional<AudioStats> stats;
    std::optional<std::string> monitorError;
};
