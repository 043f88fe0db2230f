// The processing options record and its JSON text: reader (strict, with exact error texts)
// and writer (for the offline reports).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace quorvane::options {

enum class PerformanceMode : std::uint8_t { Quality = 0, Efficient = 1, Auto = 2 };

enum class StudioVoiceProfile : std::uint8_t { Studio = 0, Natural = 1, Broadcast = 2, Clarity = 3 };

// Members in declaration order: the order the reader's error messages list the keys in.
struct ProcessingOptions {
    std::string input_uid;
    std::string input_name;
    bool enabled = true;
    bool muted = false;
    bool echo_enabled = true;
    PerformanceMode performance_mode = PerformanceMode::Quality;
    bool room_reverb_enabled = false;
    bool voice_isolation_enabled = false;
    std::string enrollment_path;
    bool incoming_enabled = false;
    std::string incoming_bundle_id;
    bool studio_voice_enabled = false;
    StudioVoiceProfile studio_voice_profile = StudioVoiceProfile::Studio;

    bool operator==(const ProcessingOptions&) const = default;
};

// Parses the whole text of one call. On failure the error text ends with
// " at line {} column {}".
Result<ProcessingOptions> read_options(std::string_view text);

// All 13 keys; nlohmann::json keeps object keys in ascending byte order.
nlohmann::json write_options(const ProcessingOptions& options);

std::string_view performance_mode_name(PerformanceMode mode);
std::string_view studio_voice_profile_name(StudioVoiceProfile profile);

}  // namespace quorvane::options
