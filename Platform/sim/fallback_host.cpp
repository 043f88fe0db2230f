// Makes the simulated default host (default_host.h) and its driver (sim_driver.h) the process's
// fallback. Nothing names
// this file: a program that wants the fallback links its library whole (Platform/CMakeLists.txt),
// and the registration runs as the program or library is loaded.
#include "hal/driver.h"
#include "hal/hal.h"
#include "sim/default_host.h"
#include "sim/sim_driver.h"

namespace quorvane::sim {

namespace {

std::shared_ptr<hal::Host> make_fallback_host() {
    return make_default_host();
}

[[maybe_unused]] const bool kRegistered = [] {
    hal::set_fallback({&make_fallback_host, &make_driver});
    return true;
}();

}  // namespace

}  // namespace quorvane::sim
