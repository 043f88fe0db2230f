// The virtual microphone's driver as an audio host has it: where it is installed, whether it
// is, and installing and removing it for the user. One implementation per host
// (pipewire/pw_driver.h, sim/sim_driver.h); make_process_driver() gives the one of the host this
// process's engine runs on, without connecting to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::hal {

class Driver {
  public:
    // Moves a file to the user's trash: the failure's description, or nothing.
    using Trash = std::function<std::optional<std::string>(const std::string& path)>;
    // Runs once, on any thread: the failure's description, or nothing.
    using Done = std::function<void(std::optional<std::string> failure)>;

    virtual ~Driver() = default;

    // Where the installed driver lives (a file).
    virtual std::string path() const = 0;
    virtual bool installed() const = 0;
    // Whether what an install needs ships with this copy of the application.
    virtual bool package_available() const = 0;
    // Starts installing; false when that could not be started. installed() tells when it is.
    virtual bool install() = 0;
    // Removes the driver, moving what the user installed to the trash through `trash`.
    virtual void remove(const Trash& trash, Done done) = 0;
};

// A new driver of the fallback host (hal::Fallback); null when the program registered none.
std::unique_ptr<Driver> make_fallback_driver();

// The driver of the host this process's engine picks (pipewire/host_choice.h): PipeWire's when
// its socket exists, the fallback's otherwise; null when the program registered no fallback.
std::unique_ptr<Driver> make_process_driver();

}  // namespace quorvane::hal
