/*
 * Implements the simulated virtual microphone driver on top of the per-user state file: installed
 * reads that file, and install and remove write it.
 */
#include "sim/sim_driver.h"

#include "sim/driver_state.h"

namespace quorvane::sim {

namespace {

class SimulatedDriver final : public hal::Driver {
  public:
    std::string path() const override { return driver_state_file().string(); }
    bool installed() const override { return read_driver_state(); }
    bool package_available() const override { return true; }
    bool install() override { return write_driver_state(true); }

    // The trash argument is ignored. done gets no message on success, or a message naming the
    // state file when the write fails.
    void remove(const Trash&, Done done) override {
        if (write_driver_state(false)) {
            done(std::nullopt);
        } else {
            done(path() + " could not be written.");
        }
    }
};

}  // namespace

std::unique_ptr<hal::Driver> make_driver() {
    return std::make_unique<SimulatedDriver>();
}

}  // namespace quorvane::sim
