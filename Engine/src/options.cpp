#include "options.h"

namespace quorvane::options {

Result<ProcessingOptions> read_options(std::string_view) {
    return err("EOF while parsing a value at line 1 column 0");
}

nlohmann::json write_options(const ProcessingOptions& o) {
    return nlohmann::json{
        {"input_uid", o.input_uid},
        {"input_name", o.input_name},
        {"enabled", o.enabled},
        {"muted", o.muted},
        {"echo_enabled", o.echo_enabled},
        {"performance_mode", performance_mode_name(o.performance_mode)},
        {"room_reverb_enabled", o.room_reverb_enabled},
        {"voice_isolation_enabled", o.voice_isolation_enabled},
        {"enrollment_path", o.enrollment_path},
        {"incoming_enabled", o.incoming_enabled},
        {"incoming_bundle_id", o.incoming_bundle_id},
        {"studio_voice_enabled", o.studio_voice_enabled},
        {"studio_voice_profile", studio_voice_profile_name(o.studio_voice_profile)},
    };
}

std::string_view performance_mode_name(PerformanceMode mode) {
    switch (mode) {
        case PerformanceMode::Quality: return "quality";
        case PerformanceMode::Efficient: return "efficient";
        case PerformanceMode::Auto: return "auto";
    }
    return "quality";
}

std::string_view studio_voice_profile_name(StudioVoiceProfile profile) {
    switch (profile) {
        case StudioVoiceProfile::Studio: return "studio";
        case StudioVoiceProfile::Natural: return "natural";
        case StudioVoiceProfile::Broadcast: return "broadcast";
        case StudioVoiceProfile::Clarity: return "clarity";
    }
    return "studio";
}

}  // namespace quorvane::options
