/*
 * Turns a JSON scenario into a configured SimHost: host-wide settings come first, then each
 * device, then the default input and output, which must name devices already added, then the
 * simulated processes. Missing optional keys fall back to fixed defaults. A missing required key,
 * a value of the wrong JSON type, an unknown format, transport or signal kind, or a parse error
 * throws inside host_from_scenario_text, which turns any such exception into a null host and a
 * message. load_scenario reads a file and passes its folder on, so relative WAV paths resolve
 * against it.
 */
#include "sim/scenario.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvane::sim {

namespace {

using nlohmann::json;

SampleFormat format_of(const json& j, const char* key) {
    // An absent key means "f32"; any other spelling throws, and the message names the bad value.
    std::string f = j.value(key, std::string("f32"));
    if (f == "i16")
        return SampleFormat::i16;
    if (f == "i32")
        return SampleFormat::i32;
    if (f == "f32")
        return SampleFormat::f32;
    if (f == "other")
        return SampleFormat::other;
    throw std::runtime_error(std::string("unknown sample format \"") + f + "\"");
}

// With no "transport" key the device counts as built in.
std::uint32_t transport_of(const json& j) {
    if (!j.contains("transport")) {
        return hal::kTransportBuiltIn;
    }
    const auto& t = j.at("transport");
    // An unsigned JSON number is taken as the transport code itself; anything else must be a
    // string, or get throws.
    if (t.is_number_unsigned()) {
        return t.get<std::uint32_t>();
    }
    std::string code = t.get<std::string>();
    // Exactly four characters are required, e.g. "usb " with its trailing space; "usb" throws.
    // They are copied into a terminated buffer for hal::fourcc.
    if (code.size() != 4) {
        throw std::runtime_error("a transport needs four characters: \"" + code + "\"");
    }
    char c[5] = {code[0], code[1], code[2], code[3], 0};
    return hal::fourcc(c);
}

SignalSpec signal_of(const json& j, const std::string& base) {
    SignalSpec s;
    // A missing or null signal object yields the default spec, which is silence.
    if (j.is_null()) {
        return s;
    }
    std::string kind = j.value("kind", std::string("silence"));
    if (kind == "silence")
        s.kind = SignalSpec::Kind::silence;
    else if (kind == "sine")
        s.kind = SignalSpec::Kind::sine;
    else if (kind == "noise")
        s.kind = SignalSpec::Kind::noise;
    else if (kind == "speech")
        s.kind = SignalSpec::Kind::speech;
    else if (kind == "wav")
        s.kind = SignalSpec::Kind::wav;
    else
        throw std::runtime_error("unknown signal kind \"" + kind + "\"");
    // Defaults depend on the kind: speech gets a 150 Hz base pitch and other kinds 440 Hz; a WAV
    // plays at gain 1.0 and the others at a 0.25 peak.
    s.frequency = j.value("frequency", s.kind == SignalSpec::Kind::speech ? 150.0 : 440.0);
    s.amplitude = j.value("amplitude", s.kind == SignalSpec::Kind::wav ? 1.0 : 0.25);
    s.seed = j.value("seed", 1u);
    s.path = j.value("path", std::string());
    // Only a relative WAV path with a known folder is prefixed, e.g. "far_end.wav" with base
    // "tests" becomes "tests/far_end.wav"; absolute paths and an empty base are left as written.
    if (s.kind == SignalSpec::Kind::wav && !s.path.empty() && s.path[0] != '/' && !base.empty()) {
        s.path = base + "/" + s.path;
    }
    return s;
}

}  // namespace

std::shared_ptr<SimHost> host_from_scenario_text(const std::string& text,
                                                 const std::string& base_folder,
                                                 std::string* error) {
    try {
        // Everything from parsing to the last process sits in one try block, so a failure at any
        // step discards the partly built host.
        json j = json::parse(text);
        SimHost::Options options;
        options.virtual_time = j.value("virtual_time", false);
        options.process_list = j.value("process_list", true);
        options.virtual_microphone = j.value("virtual_microphone", true);
        auto host = SimHost::create(options);
        host->set_process_taps_supported(j.value("taps_supported", true));
        host->set_power_source(j.value("power_source", std::string("mains")) == "battery"
                                   ? hal::PowerSource::battery
                                   : hal::PowerSource::mains);
        host->set_low_power_mode(j.value("low_power_mode", false));
        host->set_thermal_state(j.value("thermal_state", 0u));
        // Each "uid" is required (at throws without it); name defaults to the uid, rate to 48000,
        // both channel counts to 0 and the buffer to 512 frames.
        for (const auto& d : j.value("devices", json::array())) {
            DeviceSpec spec;
            spec.uid = d.at("uid").get<std::string>();
            spec.name = d.value("name", spec.uid);
            spec.transport = transport_of(d);
            spec.sample_rate = d.value("sample_rate", 48000.0);
            spec.available_rates = d.value("available_rates", std::vector<double>{});
            spec.input_channels = d.value("input_channels", 0u);
            spec.output_channels = d.value("output_channels", 0u);
            spec.input_format = format_of(d, "input_format");
            spec.output_format = format_of(d, "output_format");
            spec.alive = d.value("alive", true);
            spec.buffer_frames = d.value("buffer_frames", 512u);
            spec.signal = signal_of(d.value("signal", json()), base_folder);
            host->add_device(spec);
        }
        // Defaults are resolved only after all devices exist, because find_device looks them up by
        // uid; an unknown uid throws.
        if (j.contains("defaults")) {
            const auto& defaults = j.at("defaults");
            for (const char* key : {"input", "output"}) {
                if (!defaults.contains(key)) {
                    continue;
                }
                auto uid = defaults.at(key).get<std::string>();
                auto id = host->find_device(uid);
                if (!id) {
                    throw std::runtime_error("default " + std::string(key) + " device \"" + uid +
                                             "\" is not described");
                }
                std::string k = key;
                // The loop runs over exactly "input" and "output", so this picks the matching
                // setter.
                k == "input" ? host->set_default_input(*id) : host->set_default_output(*id);
            }
        }
        for (const auto& p : j.value("processes", json::array())) {
            ProcessSpec spec;
            spec.pid = p.at("pid").get<std::int32_t>();
            spec.bundle_id = p.value("bundle_id", std::string());
            spec.running_input = p.value("running_input", false);
            spec.input_device_uids = p.value("input_devices", std::vector<std::string>{});
            spec.running_output = p.value("running_output", false);
            spec.output_device_uid = p.value("output_device", std::string());
            spec.output_signal = signal_of(p.value("output_signal", json()), base_folder);
            host->add_process(spec);
        }
        // Waits for the host's listeners to go idle, so notifications caused by the setup above
        // are handled before the host is returned.
        host->wait_listeners_idle();
        return host;
    } catch (const std::exception& e) {
        if (error) {
            *error = std::string("Invalid audio scenario: ") + e.what();
        }
        return nullptr;
    }
}

std::shared_ptr<SimHost> load_scenario(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) {
            *error = "Cannot open audio scenario " + path;
        }
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The folder is the text before the last '/', e.g. "tests/a.json" gives "tests"; a bare name
    // gives "."; "/a.json" gives an empty base, which leaves relative WAV paths unprefixed.
    auto slash = path.find_last_of('/');
    return host_from_scenario_text(text.str(),
                                   slash == std::string::npos ? "." : path.substr(0, slash), error);
}

}  // namespace quorvane::sim
