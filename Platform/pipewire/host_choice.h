// Which host the process uses when nothing was installed: QUORVANE_AUDIO_HOST=pipewire or
// =simulated forces one; otherwise PipeWire when a daemon answers (and no simulated scenario is
// named in QUORVANE_AUDIO_SCENARIO), the simulated host otherwise (the program's fallback,
// hal::Fallback: none where the program links no simulated host).
#pragma once

#include <memory>
#include <string>

#include "hal/hal.h"

namespace quorvane::pipewire {

inline constexpr const char* kHostVariable = "QUORVANE_AUDIO_HOST";

// "pipewire", "simulated", or "none" for a null host.
std::string host_kind(const hal::Host* host);

}  // namespace quorvane::pipewire
