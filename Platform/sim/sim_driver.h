// The virtual microphone's driver on the simulated host: its per-user installed state
// (driver_state.h), which every simulated host reads. Removing writes that state and moves
// nothing to the trash.
#pragma once

#include <memory>

#include "hal/driver.h"

namespace quorvane::sim {

std::unique_ptr<hal::Driver> make_driver();

}  // namespace quorvane::sim
