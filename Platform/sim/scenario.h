// Describing a simulated host in a small JSON file: devices, defaults, processes, signals.
//
// {
//   "virtual_time": false, "process_list": true, "virtual_microphone": true,
//   "taps_supported": true, "power_source": "mains", "low_power_mode": false,
//   "thermal_state": 0,
//   "devices": [{"uid": "mic", "name": "Desk Mic", "transport": "usb ",
//                "sample_rate": 44100, "available_rates": [44100, 48000],
//                "input_channels": 2, "output_channels": 0,
//                "input_format": "f32", "output_format": "f32", "alive": true,
//                "buffer_frames": 512,
//                "signal": {"kind": "speech", "frequency": 150, "amplitude": 0.3, "seed": 2}}],
//   "defaults": {"input": "mic", "output": "speakers"},
//   "processes": [{"pid": 4242, "bundle_id": "com.example.Chat", "running_input": true,
//                  "input_devices": ["OpenTavik2ch_UID"], "running_output": true,
//                  "output_device": "speakers",
//                  "output_signal": {"kind": "wav", "path": "far_end.wav"}}]
// }
//
// Formats are "i16", "i32", "f32" or "other"; a transport is four characters or a number;
// signal kinds are "silence", "sine", "noise", "speech" and "wav" (a relative path is taken
// from the scenario file's folder).
#pragma once

#include <memory>
#include <string>

#include "sim/sim_host.h"

namespace quorvane::sim {

// Builds a host from scenario text; null with a message on a malformed description.
std::shared_ptr<SimHost> host_from_scenario_text(const std::string& text,
                                                 const std::string& base_folder,
                                                 std::string* error);
std::shared_ptr<SimHost> load_scenario(const std::string& path, std::string* error);

}  // namespace quorvane::sim
