// Host time: one monotonic nanosecond clock for capture buffers, tap buffers and "now".
// Converting host time to nanoseconds is the identity. A host running on virtual time makes
// host_time_now() follow its virtual clock while it is the process's host.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvane::hal {

// Lock-free: safe on real-time threads.
std::uint64_t host_time_now();

inline std::uint64_t host_time_to_nanos(std::uint64_t host_time) {
    return host_time;
}

// The monotonic clock itself, whatever the host.
std::uint64_t monotonic_now();

// Makes host_time_now() read this clock (null: the monotonic clock). The clock must outlive
// its use; install_host() manages this for the installed host.
void use_virtual_clock(const std::atomic<std::uint64_t>* clock);

}  // namespace quorvane::hal
