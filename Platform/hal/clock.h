// Host time: one monotonic nanosecond clock for capture buffers, tap buffers and "now".
// Converting host time to nanoseconds is the identity.
#pragma once

#include <cstdint>

namespace quorvane::hal {

std::uint64_t host_time_now();

inline std::uint64_t host_time_to_nanos(std::uint64_t host_time) { return host_time; }

}  // namespace quorvane::hal
