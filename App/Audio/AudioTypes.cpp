/*
 * Converts between the engine's JSON text and the application's records. Options are written as
 * one object. Statistics and the device list are read through FieldReader, which checks each
 * member's JSON type and numeric range. Parsing never throws: text that is not JSON becomes a
 * discarded value, which fails the object or array check. Each decoder stops at the first bad
 * field and returns nullopt rather than a partial record.
 */
#include "AudioTypes.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

std::string encodeEngineOptions(const EngineOptions& o) {
    // test_mode is left out, so the object has the thirteen engine keys only.
    const json object = {
        {"input_uid", o.input_uid},
        {"input_name", o.input_name},
        {"enabled", o.enabled},
        {"muted", o.muted},
        {"echo_enabled", o.echo_enabled},
        {"performance_mode", o.performance_mode},
        {"room_reverb_enabled", o.room_reverb_enabled},
        {"voice_isolation_enabled", o.voice_isolation_enabled},
        {"enrollment_path", o.enrollment_path},
        {"incoming_enabled", o.incoming_enabled},
        {"incoming_bundle_id", o.incoming_bundle_id},
        {"studio_voice_enabled", o.studio_voice_enabled},
        {"studio_voice_profile", o.studio_voice_profile},
    };
    // Compact with no indentation, non-ASCII written as UTF-8 rather than escaped, and invalid
    // UTF-8 replaced with U+FFFD instead of throwing.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Reads the members of one JSON object into typed fields; the first member that is missing (when
// required) or malformed marks the whole record bad.
class FieldReader {
  public:
    explicit FieldReader(const json& object) : object_(object) {}

    bool ok() const { return ok_; }

    void read(const char* key, std::uint64_t& out) { take(key, out, &FieldReader::unsignedValue); }
    void read(const char* key, std::int64_t& out) { take(key, out, &FieldReader::signedValue); }
    void read(const char* key, double& out) { take(key, out, &FieldReader::doubleValue); }
    void read(const char* key, float& out) { take(key, out, &FieldReader::floatValue); }
    void read(const char* key, bool& out) { take(key, out, &FieldReader::boolValue); }
    void read(const char* key, std::string& out) { take(key, out, &FieldReader::textValue); }

    template <typename T>
    void read(const char* key, std::optional<T>& out) {
        // Reset first, so a missing or null member leaves the field empty without marking the
        // record bad, while a present member that fails to convert does mark it bad.
        out.reset();
        const json* value = member(key);
        if (value == nullptr || value->is_null()) {
            return;
        }
        T field{};
        // Goes to the required-field overload for T, which looks the key up again and converts it.
        read(key, field);
        if (ok_) {
            out = std::move(field);
        }
    }

  private:
    const json* member(const char* key) const {
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    template <typename T>
    void take(const char* key, T& out, bool (*convert)(const json&, T&)) {
        // After the first failure, later reads are skipped and their fields keep their defaults;
        // the record is discarded anyway.
        if (!ok_) {
            return;
        }
        const json* value = member(key);
        // A null member counts as missing for a required field.
        if (value == nullptr || value->is_null() || !convert(*value, out)) {
            ok_ = false;
        }
    }

    static bool unsignedValue(const json& v, std::uint64_t& out) {
        if (v.is_number_unsigned()) {
            out = v.get<std::uint64_t>();
            return true;
        }
        // A number stored as unsigned is taken as it is; a signed one only when it is not
        // negative, e.g. 5 is accepted, -1 is refused, and 2.0 is refused because it is stored as
        // a float.
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
            out = static_cast<std::uint64_t>(v.get<std::int64_t>());
            return true;
        }
        return false;  // negative, fractional or too large
    }
    static bool signedValue(const json& v, std::int64_t& out) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // An unsigned value above INT64_MAX is refused rather than wrapped, e.g.
            // 9223372036854775808 is rejected.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return false;
            }
            out = static_cast<std::int64_t>(u);
            return true;
        }
        // Only signed integers reach here, since unsigned ones were handled above; floats fail
        // this test.
        if (v.is_number_integer()) {
            out = v.get<std::int64_t>();
            return true;
        }
        return false;
    }
    static bool doubleValue(const json& v, double& out) {
        if (!v.is_number()) {
            return false;
        }
        // Integers are accepted too and widened to double; a non-finite result is refused.
        out = v.get<double>();
        return std::isfinite(out);
    }
    static bool floatValue(const json& v, float& out) {
        double wide = 0;
        // Refused rather than turned into infinity by the cast, e.g. 1e39 is beyond the float
        // maximum of about 3.4e38.
        if (!doubleValue(v, wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
            return false;
        }
        out = static_cast<float>(wide);
        return true;
    }
    static bool boolValue(const json& v, bool& out) {
        if (!v.is_boolean()) {
            return false;
        }
        out = v.get<bool>();
        return true;
    }
    static bool textValue(const json& v, std::string& out) {
        if (!v.is_string()) {
            return false;
        }
        out = v.get<std::string>();
        return true;
    }

    const json& object_;
    bool ok_ = true;
};

json parse(std::string_view text) {
    // With exceptions off, malformed text returns a discarded value, which is neither an object
    // nor an array.
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::optional<AudioStats> decodeAudioStats(std::string_view text) {
    const json object = parse(text);
    if (!object.is_object()) {
        return std::nullopt;
    }
    AudioStats s;
    FieldReader r(object);
    // Plain fields are required and std::optional fields may be absent or null; members the record
    // does not name are ignored.
    r.read("frames", s.frames);
    r.read("mean_ms", s.mean_ms);
    r.read("max_ms", s.max_ms);
    r.read("deadline_misses", s.deadline_misses);
    r.read("input_overruns", s.input_overruns);
    r.read("output_underruns", s.output_underruns);
    r.read("output_overruns", s.output_overruns);
    r.read("failed", s.failed);
    r.read("error", s.error);
    r.read("enabled", s.enabled);
    r.read("muted", s.muted);
    r.read("input_peak", s.input_peak);
    r.read("output_peak", s.output_peak);
    r.read("input_rate", s.input_rate);
    r.read("input_channels", s.input_channels);
    r.read("input_uid", s.input_uid);
    r.read("output_uid", s.output_uid);
    r.read("model_name", s.model_name);
    r.read("active_profile", s.active_profile);
    r.read("profile_switches", s.profile_switches);
    r.read("state", s.state);
    r.read("neural_inference_calls", s.neural_inference_calls);
    r.read("bypass_hops", s.bypass_hops);
    r.read("echo_enabled", s.echo_enabled);
    r.read("echo_state", s.echo_state);
    r.read("echo_output", s.echo_output);
    r.read("echo_error", s.echo_error);
    r.read("echo_reference_valid", s.echo_reference_valid);
    r.read("room_reverb_enabled", s.room_reverb_enabled);
    r.read("voice_isolation_enabled", s.voice_isolation_enabled);
    r.read("incoming_state", s.incoming_state);
    r.read("incoming_error", s.incoming_error);
    r.read("incoming_app", s.incoming_app);
    r.read("performance_transitioning", s.performance_transitioning);
    r.read("processing_load", s.processing_load);
    r.read("consumers", s.consumers);
    // One bad field discards the whole record.
    if (!r.ok()) {
        return std::nullopt;
    }
    return s;
}

std::optional<std::vector<AudioDevice>> decodeAudioDevices(std::string_view text) {
    const json list = parse(text);
    if (!list.is_array()) {
        return std::nullopt;
    }
    std::vector<AudioDevice> devices;
    // Reserves one slot per entry; an empty array yields an empty list, not nullopt.
    devices.reserve(list.size());
    for (const json& entry : list) {
        if (!entry.is_object()) {
            // One entry that is not an object discards the whole list.
            return std::nullopt;
        }
        AudioDevice d;
        FieldReader r(entry);
        r.read("name", d.name);
        r.read("uid", d.uid);
        r.read("sample_rate", d.sample_rate);
        r.read("channels", d.channels);
        r.read("is_default", d.is_default);
        if (!r.ok()) {
            // One incomplete or mistyped device discards the whole list, including devices already
            // read.
            return std::nullopt;
        }
        devices.push_back(std::move(d));
    }
    return devices;
}
