// Which host the process uses when nothing was installed: the PipeWire host, whether or not a
// daemon answers yet (without one it is unavailable, lists nothing and connects by itself once
// one appears). The simulated host only when asked for by name: QUORVANE_AUDIO_HOST=simulated,
// or a simulated scenario named in QUORVANE_AUDIO_SCENARIO (unless QUORVANE_AUDIO_HOST=pipewire)
// — the tests and tools that want it, in a program that registered it (hal::Fallback).
#pragma once

#include <memory>
#include <string>

#include "hal/hal.h"

namespace quorvane::pipewire {

inline constexpr const char* kHostVariable = "QUORVANE_AUDIO_HOST";
inline constexpr const char* kScenarioVariable = "QUORVANE_AUDIO_SCENARIO";

// True when this process's environment asks for the simulated host by name.
bool simulated_host_named();

// "pipewire", "simulated", or "none" for a null host.
std::string host_kind(const hal::Host* host);

}  // namespace quorvane::pipewire
