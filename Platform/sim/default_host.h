// The simulated host the process uses when nothing else is installed. With no scenario named in
// QUORVANE_AUDIO_SCENARIO it has a built-in microphone (48 kHz mono), a USB headset (44.1 kHz
// stereo, microphone and earphones), built-in speakers and, while the driver counts as
// installed, the virtual microphone.
#pragma once

#include <memory>

#include "sim/sim_host.h"

namespace quorvane::sim {

inline constexpr const char* kScenarioVariable = "QUORVANE_AUDIO_SCENARIO";

std::shared_ptr<SimHost> make_default_host();

// The per-user installed state of the virtual microphone driver (a small file in the user's
// configuration folder; installed when nothing was recorded). Setting it also adds or removes
// the device on the process's host when that is a simulated one.
bool driver_installed();
bool set_driver_installed(bool installed);

}  // namespace quorvane::sim
