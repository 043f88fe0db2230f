// Simulated devices and processes as the tests describe them: one device() for every test, and
// the rig most engine tests start from, stereo speakers as the default output, a mono
// microphone, applications playing on the speakers and a call reading the virtual microphone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "hal/hal.h"
#include "sim/sim_host.h"

namespace quorvane::sim_rig {

inline constexpr const char* kSpeakersUid = "speakers";

// A device named after its uid, with `in` input and `out` output channels at `rate`.
inline sim::DeviceSpec device(std::string uid, std::uint32_t in, std::uint32_t out,
                              double rate = 48000) {
    sim::DeviceSpec d;
    d.uid = std::move(uid);
    d.name = d.uid;
    d.input_channels = in;
    d.output_channels = out;
    d.sample_rate = rate;
    return d;
}

// Stereo speakers, the default output.
inline hal::ObjectID add_speakers(sim::SimHost& host, std::string name = "Speakers") {
    auto d = device(kSpeakersUid, 0, 2);
    d.name = std::move(name);
    const auto id = host.add_device(d);
    host.set_default_output(id);
    return id;
}

// A mono microphone "mic".
inline hal::ObjectID add_microphone(sim::SimHost& host, std::uint32_t buffer_frames = 512) {
    auto d = device("mic", 1, 0);
    d.name = "Microphone";
    d.buffer_frames = buffer_frames;
    return host.add_device(d);
}

// An application playing `signal` on the speakers.
inline sim::ProcessSpec player(std::int32_t pid, sim::SignalSpec signal, std::string bundle = {}) {
    sim::ProcessSpec p;
    p.pid = pid;
    p.bundle_id = std::move(bundle);
    p.running_output = true;
    p.output_device_uid = kSpeakersUid;
    p.output_signal = std::move(signal);
    return p;
}

// A call reading the virtual microphone.
inline sim::ProcessSpec call(std::int32_t pid, std::string bundle = {}) {
    sim::ProcessSpec p;
    p.pid = pid;
    p.bundle_id = std::move(bundle);
    p.running_input = true;
    p.input_device_uids = {std::string(sim::kVirtualMicUID)};
    return p;
}

}  // namespace quorvane::sim_rig
