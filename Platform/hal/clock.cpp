#include "hal/clock.h"

#include <time.h>

namespace quorvane::hal {

std::uint64_t host_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace quorvane::hal
