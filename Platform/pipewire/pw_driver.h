// The virtual microphone's driver on PipeWire: the configuration drop-in in the user's
// pipewire.conf.d folder. Installing runs the virtual-microphone script that ships with the
// application (a copy of the drop-in renamed into place, and the loopback brought up at once);
// removing moves the drop-in to the trash and takes down the loopback that script started (one
// the daemon loaded from the drop-in stays until it restarts).
#pragma once

#include <filesystem>
#include <memory>

#include "hal/driver.h"

namespace quorvane::pipewire {

struct DriverPaths {
    std::filesystem::path config;          // the user's configuration folder
    std::filesystem::path script;          // the virtual-microphone script
    std::filesystem::path drop_in_source;  // the drop-in it installs

    // The user's configuration folder, and the script and drop-in beside the executable.
    static DriverPaths from_environment();
};

std::unique_ptr<hal::Driver> make_driver(DriverPaths paths);

}  // namespace quorvane::pipewire
