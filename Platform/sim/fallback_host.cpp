// Makes the simulated default host (default_host.h) the process's fallback host. Nothing names
// this file: a program that wants the fallback links its library whole (Platform/CMakeLists.txt),
// and the registration runs as the program or library is loaded.
#include "hal/hal.h"
#include "sim/default_host.h"

namespace quorvane::sim {

namespace {

std::shared_ptr<hal::Host> make_fallback() {
    return make_default_host();
}

[[maybe_unused]] const bool kRegistered = [] {
    hal::set_fallback_host_factory(&make_fallback);
    return true;
}();

}  // namespace

}  // namespace quorvane::sim
