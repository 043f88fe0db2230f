#include "hal/clock.h"

#include <time.h>

namespace quorvane::hal {

namespace {
std::atomic<const std::atomic<std::uint64_t>*> g_virtual_clock{nullptr};
}

std::uint64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t host_time_now() {
    if (auto clock = g_virtual_clock.load(std::memory_order_acquire)) {
        return clock->load(std::memory_order_acquire);
    }
    return monotonic_now();
}

void use_virtual_clock(const std::atomic<std::uint64_t>* clock) {
    g_virtual_clock.store(clock, std::memory_order_release);
}

}  // namespace quorvane::hal
