// The audio object model on a PipeWire daemon. Devices are PipeWire nodes: "Audio/Source" and
// "Audio/Source/Virtual" nodes are inputs, "Audio/Sink" nodes outputs (monitors are not listed);
// a device's UID is its node.name, its name its node.description. The virtual microphone is one
// device made of the two ends of its loopback: the sink the engine plays into
// ("OpenTavik2ch_UID") and the source calling applications read ("quorvane_microphone").
// Processes are the PipeWire clients grouped by process id; a process reads a device while one
// of its nodes is linked from the device's source, and plays while one of its output streams is
// linked.
//
// All PipeWire objects live on one thread loop; the host's own model is kept under one mutex.
// I/O procs run on pw_streams (their real-time data thread) and see host time on the process
// clock (hal::real_time_now()). A process tap becomes a capture stream of ours while an
// aggregate device built on it runs: linked from the tapped streams (unmuted taps), or a sink
// of ours that the tapped streams are moved onto (muting taps); see pw_host.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hal/hal.h"

namespace quorvane::pipewire {

// The node name of the virtual microphone's capture end.
inline constexpr const char* kVirtualMicSourceNode = "quorvane_microphone";

class PwHost;

// Connects to the PipeWire daemon of this session (PIPEWIRE_REMOTE / the runtime folder) and
// reads its objects; null, with the reason in `error` when given, when no daemon answers.
std::shared_ptr<hal::Host> connect_host(std::string* error = nullptr);
// The same host, also where no daemon answers yet: it is then unavailable and lists nothing,
// and connects by itself when a daemon appears. Null only when PipeWire itself cannot be set up
// (no thread loop, no context).
std::shared_ptr<hal::Host> make_host(std::string* error = nullptr);

// True when `host` is a PipeWire host.
bool is_pipewire_host(const hal::Host* host);

// Graph cycles that went by without our capture streams on a PipeWire host (0 on any other):
// each is a gap in what was captured, also visible as a jump in the capture time stamps.
std::uint64_t lost_capture_cycles(const hal::Host* host);
// Graph cycles that went by without our playback streams (their sinks played silence for them).
std::uint64_t missed_playback_cycles(const hal::Host* host);

}  // namespace quorvane::pipewire
